// Truncated and randomly mutated headers, superblocks, segment logs and scalars: every decoder
// returns a clean error or a valid result, and never reads outside its input (run under the
// sanitizers in CI).
#include <gtest/gtest.h>

#include "file_format.hpp"
#include "manifest.hpp"
#include "publish.hpp"
#include "record/scalar.hpp"
#include "segments/reader.hpp"
#include "segments/writer.hpp"
#include "superblock.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

Bytes mutate(std::mt19937_64& rng, Bytes data) {
  if (data.empty()) return data;
  switch (rng() % 4) {
    case 0: data.resize(rng() % data.size()); break;
    case 1: data[rng() % data.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
    case 2:
      for (int i = 0; i < 8; ++i) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
      break;
    default: data.insert(data.begin() + static_cast<long>(rng() % data.size()), static_cast<std::uint8_t>(rng())); break;
  }
  return data;
}

// A small but realistic file image: header, superblocks, a few segments and publications.
Bytes sample_image() {
  VecStore store;
  (void)store.write_all_at(0, FileHeader{}.encode());
  (void)store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode());
  (void)store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode());
  (void)append_manifest_and_publish(store, kSegStart);
  for (int i = 0; i < 3; ++i) {
    SegmentWriter writer(store, *store.len());
    (void)writer.append(SegmentType::TxnBegin, Bytes(24, static_cast<std::uint8_t>(i)));
    (void)writer.append(SegmentType::Record, as_bytes("some row payload"));
    (void)writer.append(SegmentType::TxnCommit, Bytes(24, static_cast<std::uint8_t>(i)));
    (void)append_manifest_and_publish(store, kSegStart);
  }
  return store.bytes();
}

TEST(MalformedInput, MutatedFilesNeverCrashTheDecoders) {
  std::mt19937_64 rng(2026);
  Bytes image = sample_image();
  ASSERT_TRUE(scan_segments(*std::make_unique<VecStore>(image), kSegStart));
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = mutate(rng, image);
    VecStore store(bad);
    ByteView view(bad);
    (void)decode_header(view.first(std::min<std::size_t>(view.size(), 32)));
    (void)read_and_select_superblock(store);
    if (auto scanned = scan_segments(store, kSegStart)) {
      for (const auto& s : *scanned) {
        auto payload = read_segment_payload(store, s);
        ASSERT_TRUE(payload);
        if (s.header.segment_type == SegmentType::Manifest) (void)read_manifest(store, s.offset);
      }
    }
    if (bad.size() >= 32) (void)decode_segment_header(view.subspan(rng() % (bad.size() - 31), 32));
  }
}

TEST(MalformedInput, RandomScalarBytesNeverCrashTheDecoder) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    Bytes raw = testing::random_bytes(rng, rng() % 24);
    if (!raw.empty() && rng() % 2) raw[0] = static_cast<std::uint8_t>(rng() % 8);
    Cursor cursor(raw);
    auto declared = static_cast<TypeTag>(rng() % 12);
    auto value = decode_tagged_scalar(cursor, declared);
    if (value) {
      Bytes again;
      ASSERT_TRUE(encode_tagged_scalar(again, *value, declared));
    } else {
      EXPECT_EQ(cursor.position(), 0u);
    }
  }
}

}  // namespace
}  // namespace zarnith
