/*
 * Tests the manifest format and the publish step, which appends a manifest segment at the end of
 * the store and records it in one of two superblock slots. new_image writes a file header, seeds
 * slot A at generation 1 and slot B at generation 0, then publishes once. The tests then publish
 * again and read the slots back. They check slot alternation, generation counting, how the
 * checkpoint reference is carried, and the restart at generation 1 when neither slot decodes.
 */
#include <gtest/gtest.h>

#include "base/file_format.hpp"
#include "storage/manifest.hpp"
#include "storage/publish.hpp"
#include "storage/segment_reader.hpp"
#include "storage/segment_writer.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// Header, slot A at generation 1 and slot B at generation 0, then the first publication (to B).
VecStore new_image() {
  // A starts newer than B, so the first publication must go to B with generation 2, one above the
  // selected slot.
  VecStore store;
  auto header = FileHeader{}.encode();
  EXPECT_TRUE(store.write_all_at(0, header));
  EXPECT_TRUE(store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode()));
  EXPECT_TRUE(store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode()));
  auto first = append_manifest_and_publish(store, kSegStart);
  EXPECT_TRUE(first);
  EXPECT_EQ(first->generation, 2u);
  return store;
}

// Reads and decodes one slot and dereferences both results unchecked, so it is only used on slots
// the test has just published.
Superblock slot(VecStore& store, SuperblockSlot s) {
  return *decode_superblock(*read_bytes_at(store, superblock_slot_offset(s), kSuperblockLen));
}

TEST(Manifest, EncodesByteExactAndDecodes) {
  // encode takes the manifest's two values; the expected bytes pin the exact 18-byte layout.
  auto raw = ManifestV0::encode(8224, 50);
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), hex("0000 2020000000000000 3200000000000000"));
  Bytes longer(raw.begin(), raw.end());
  longer.push_back(7);  // bytes after the 18th are ignored
  EXPECT_EQ(*decode_manifest_v0(longer), (ManifestV0{8224, 50}));
  // Any view shorter than 18 bytes is refused as a truncated header.
  EXPECT_EQ(error_text(decode_manifest_v0(ByteView(raw).first(17))),
            "format error: truncated header: got 17 bytes, expected 18");
  // Changing the first byte turns the version into 0.1, which decode refuses.
  raw[0] = 1;
  EXPECT_EQ(error_text(decode_manifest_v0(raw)), "format error: unsupported format version 0.1");
}

TEST(Publish, FirstPublicationOfNewFileWritesTheManifestSegmentByteExact) {
  VecStore store = new_image();
  // One publication grows the store by 50 bytes, of which the manifest body is 18 (manifest_len
  // below).
  EXPECT_EQ(*store.len(), kSegStart + 50);
  EXPECT_EQ(*read_bytes_at(store, kSegStart, 50),
            hex("545347300000030020000000120000000000000055c66a37000000008bf5c0ec000020200000000000003200000000000000"));
  Superblock b = slot(store, SuperblockSlot::B);
  // manifest_offset points at the start of the appended segment, here kSegStart, and manifest_len
  // is the body length.
  EXPECT_EQ(b, (Superblock{.generation = 2, .manifest_offset = kSegStart, .manifest_len = 18}));
  EXPECT_EQ(slot(store, SuperblockSlot::A).generation, 1u);
}

TEST(Publish, AlternatesSlotsAndAppendsFiftyBytes) {
  VecStore store = new_image();
  std::uint64_t len = *store.len();
  ASSERT_TRUE(append_manifest_and_publish(store, kSegStart));
  EXPECT_EQ(*store.len(), len + 50);
  // The second publication goes to A with generation 3, at the old end of the store `len`. The
  // manifest read there holds `len` and 50.
  EXPECT_EQ(slot(store, SuperblockSlot::A), (Superblock{.generation = 3, .manifest_offset = len, .manifest_len = 18}));
  EXPECT_EQ(*read_manifest(store, len), (ManifestV0{len, 50}));
  ASSERT_TRUE(append_manifest_and_publish(store, kSegStart));
  EXPECT_EQ(slot(store, SuperblockSlot::B).generation, 4u);
  // The third publication is back in B at generation 4, and selection picks the higher generation.
  EXPECT_EQ(read_and_select_superblock(store)->generation, 4u);
  EXPECT_TRUE(scan_segments(store, kSegStart));
}

TEST(Publish, CheckpointIsReplacedOnlyWhenGiven) {
  VecStore store = new_image();
  // An explicit checkpoint is recorded. The following plain publication copies it forward instead
  // of clearing it, into slot B.
  ASSERT_TRUE(append_manifest_and_publish_with_checkpoint(store, kSegStart, CheckpointRef{9000, 123}));
  auto kept = append_manifest_and_publish(store, kSegStart);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->checkpoint_offset, 9000u);
  EXPECT_EQ(kept->checkpoint_len, 123u);
  EXPECT_EQ(slot(store, SuperblockSlot::B).checkpoint_offset, 9000u);
}

TEST(Publish, UnselectablePairRestartsAtGenerationOne) {
  VecStore store = new_image();
  // Zeroing both slots makes neither selectable, so publishing starts over at generation 1 and
  // writes slot B.
  ASSERT_TRUE(store.write_all_at(kSuperblockSlotA, Bytes(kSuperblockLen, 0)));
  ASSERT_TRUE(store.write_all_at(kSuperblockSlotB, Bytes(kSuperblockLen, 0)));
  auto sb = append_manifest_and_publish(store, kSegStart);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->generation, 1u);
  EXPECT_EQ(slot(store, SuperblockSlot::B).generation, 1u);
}

TEST(ReadManifest, RefusesOtherSegmentTypes) {
  VecStore store = new_image();
  std::uint64_t at = *store.len();
  SegmentWriter writer(store, at);
  // A Record segment at `at` is not a manifest, and read_manifest reports it as an unsupported
  // format version.
  ASSERT_TRUE(writer.append(SegmentType::Record, as_bytes("row")));
  EXPECT_EQ(error_text(read_manifest(store, at)), "format error: unsupported format version 0.0");
}

}  // namespace
}  // namespace zarnith
