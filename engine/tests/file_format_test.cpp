/*
 * Checks the fixed-size file header, the format's size limits, the 4096-byte superblock, and how
 * one of the two superblock slots is chosen for reading and for writing. Encoders are pinned byte
 * for byte against hex images. Decoders are fed images with a single defect each, which fixes the
 * exact error text for every refusal. The selection tests build both slots, damage some of them,
 * and pass each through decode_superblock and peek_superblock_generation, the four inputs
 * select_superblock_from_pair takes.
 */
#include <gtest/gtest.h>

#include "base/file_format.hpp"
#include "storage/superblock.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// Builds a full encoded header in which only the version fields vary, so each decode case differs
// from a valid image in one place.
Bytes header_bytes(std::uint16_t major, std::uint16_t minor) {
  auto raw = FileHeader{.major = major, .minor = minor}.encode();
  return Bytes(raw.begin(), raw.end());
}

TEST(FileHeader, EncodesByteExact) {
  auto raw = FileHeader{}.encode();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), hex("54444230 0000 0600 20000000 0000000000000000 000000000000000000000000"));
}

// Only major 0 with minor 2 through 6 decodes. Minor 1, minor 7 and major 1 fail, and the version
// is printed as major.minor.
TEST(FileHeader, DecodeAcceptsMinorsTwoToSixAndRefusesTheRest) {
  for (std::uint16_t minor = 2; minor <= 6; ++minor) {
    auto h = decode_header(header_bytes(0, minor));
    ASSERT_TRUE(h) << minor;
    EXPECT_EQ(h->minor, minor);
  }
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // Setting byte 3 to '1' spoils the magic. The expected error lists the bytes actually received.
  Bytes bad_magic = header_bytes(0, 6);
  bad_magic[3] = '1';
  for (const auto& c : std::vector<Case>{
           {"short", Bytes(31), "format error: truncated header: got 31 bytes, expected 32"},
           {"magic", bad_magic, "format error: bad magic bytes: expected \"TDB0\", got [54, 44, 42, 31]"},
           {"minor 7", header_bytes(0, 7), "format error: unsupported format version 0.7"},
           {"minor 1", header_bytes(0, 1), "format error: unsupported format version 0.1"},
           {"major 1", header_bytes(1, 6), "format error: unsupported format version 1.6"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_header(c.in)), c.error);
  }
}

// Overwriting bytes 8 and 12 still decodes, and the new values appear in header_len and reserved:
// decode copies these fields without checking them.
TEST(FileHeader, HeaderLenAndReservedAreNotVerified) {
  Bytes raw = header_bytes(0, 5);
  raw[8] = 99;
  raw[12] = 1;
  auto h = decode_header(raw);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_len, 99u);
  EXPECT_EQ(h->reserved, 1u);
}

// Each limit is inclusive. The value itself passes, and one more fails with an invalid catalog
// payload error that names both numbers.
TEST(FormatLimits, BoundaryPassesOneMoreFails) {
  EXPECT_TRUE(check_field_bytes_len(16777216));
  EXPECT_EQ(error_text(check_field_bytes_len(16777217)),
            "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216");
  EXPECT_TRUE(check_decode_entry_count(1048576));
  EXPECT_EQ(error_text(check_decode_entry_count(1048577)),
            "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum 1048576");
  EXPECT_TRUE(check_segment_payload_len(67108864));
  EXPECT_EQ(error_text(check_segment_payload_len(67108865)),
            "format error: invalid catalog payload: segment payload length 67108865 exceeds maximum 67108864");
}

// Every field is distinct and nonzero, so the byte-exact comparison below would catch a field
// written at the wrong offset or left out.
const Superblock kSample{.generation = 5, .manifest_offset = 8224, .manifest_len = 18, .checkpoint_offset = 9000,
                         .checkpoint_len = 77};

TEST(Superblock, EncodesByteExactAndRoundTrips) {
  Bytes raw = kSample.encode();
  // The encoded superblock always fills 4096 bytes. Only the first 52 carry data; the rest must be
  // zero, and the round trip must restore kSample exactly.
  ASSERT_EQ(raw.size(), 4096u);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 52),
            hex("54534230010000000500000000000000202000000000000012000000000000000000000028230000000000004d000000c3292117"));
  EXPECT_TRUE(std::all_of(raw.begin() + 52, raw.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(*decode_superblock(raw), kSample);
}

TEST(Superblock, VersionZeroHasNoCheckpoint) {
  // A hand-written image in the version-0 layout, padded to full length. It decodes with the
  // checkpoint fields left at their defaults.
  Bytes raw = hex("5453423000000000030000000000000064000000000000001200000000000000523cf94c");
  raw.resize(4096);
  auto sb = decode_superblock(raw);
  ASSERT_TRUE(sb) << error_text(sb);
  EXPECT_EQ(*sb, (Superblock{.generation = 3, .manifest_offset = 100, .manifest_len = 18}));
}

// Each case overwrites one byte of a valid image and expects one specific error. Byte 20 is
// covered by the checksum, so changing it shows up as a checksum mismatch. Byte 28 is reported as
// an unsupported version 0.3.
TEST(Superblock, DecodeRefusesEachDefect) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"magic", 0, 'X', "format error: bad superblock magic bytes: expected \"TSB0\", got [58, 53, 42, 30]"},
           {"version 2", 4, 2, "format error: unsupported format version 0.2"},
           {"reserved byte", 28, 3, "format error: unsupported format version 0.3"},
           {"checksum", 48, 0, "format error: superblock checksum mismatch"},
           {"covered byte", 20, 1, "format error: superblock checksum mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes raw = kSample.encode();
    raw[c.at] = c.value;
    EXPECT_EQ(error_text(decode_superblock(raw)), c.error);
  }
  // An all-zero buffer one byte short of 4096 is reported as truncated, not as bad magic, so the
  // length is checked first.
  EXPECT_EQ(error_text(decode_superblock(Bytes(4095))), "format error: truncated superblock: got 4095 bytes, expected 4096");
  // Bytes past the checksum are not covered by it.
  Bytes raw = kSample.encode();
  // Offset 100 lies past the checksum, so changing it still decodes.
  raw[100] = 1;
  EXPECT_TRUE(decode_superblock(raw));
}

Bytes superblock_with_generation(std::uint64_t g) { return Superblock{.generation = g, .manifest_len = 18}.encode(); }

// Decodes and peeks both slots, then hands the four results to the selector, in the same order for
// A and B.
Result<Superblock> select(const Bytes& a, const Bytes& b) {
  return select_superblock_from_pair(decode_superblock(a), decode_superblock(b), peek_superblock_generation(a),
                                     peek_superblock_generation(b));
}

// The newer valid slot wins in either order. If the slot that peeks as newer fails its checksum,
// selection fails rather than falling back. A slot with spoiled magic cannot be peeked, so the
// other slot wins. Damage in an older slot is ignored. Both slots damaged fails.
TEST(SuperblockSelection, PicksNewerValidSlotAndRefusesNewerLookingDamage) {
  Bytes a4 = superblock_with_generation(4), b5 = superblock_with_generation(5);
  Bytes b5_bad_crc = b5;
  b5_bad_crc[48] ^= 1;
  Bytes b5_bad_magic = b5;
  b5_bad_magic[0] = 0;
  Bytes b3_bad_crc = superblock_with_generation(3);
  b3_bad_crc[48] ^= 1;
  Bytes a4_bad_crc = a4;
  a4_bad_crc[48] ^= 1;

  EXPECT_EQ(select(a4, b5)->generation, 5u);
  EXPECT_EQ(select(b5, a4)->generation, 5u);
  EXPECT_EQ(error_text(select(a4, b5_bad_crc)), "format error: superblock checksum mismatch");
  EXPECT_EQ(error_text(select(b5_bad_crc, a4)), "format error: superblock checksum mismatch");
  EXPECT_EQ(select(a4, b5_bad_magic)->generation, 4u);
  EXPECT_EQ(select(a4, b3_bad_crc)->generation, 4u);
  EXPECT_EQ(error_text(select(a4_bad_crc, b5_bad_crc)), "format error: superblock checksum mismatch");

  // Equal generations: A wins.
  Superblock a{.generation = 7, .manifest_offset = 1}, b{.generation = 7, .manifest_offset = 2};
  // With equal generations slot A is returned, which shows as its manifest_offset of 1.
  EXPECT_EQ(select(a.encode(), b.encode())->manifest_offset, 1u);
}

// The slot chosen for writing never holds the current superblock. With 1 vs 0, or 3 vs 3, A is
// current, so B is written. With 2 vs 3, A is written. A damaged slot is chosen over a valid one,
// and with both damaged B is written.
TEST(SuperblockSelection, SlotToWriteIsNeverTheCurrentOne) {
  auto sb = [](std::uint64_t g) -> Result<Superblock> { return Superblock{.generation = g}; };
  Result<Superblock> bad = fail(FormatError::simple(FormatError::Kind::BadSuperblockChecksum));
  EXPECT_EQ(choose_slot_to_write(sb(1), sb(0)), SuperblockSlot::B);
  EXPECT_EQ(choose_slot_to_write(sb(3), sb(3)), SuperblockSlot::B);
  EXPECT_EQ(choose_slot_to_write(sb(2), sb(3)), SuperblockSlot::A);
  EXPECT_EQ(choose_slot_to_write(bad, sb(3)), SuperblockSlot::A);
  EXPECT_EQ(choose_slot_to_write(sb(3), bad), SuperblockSlot::B);
  EXPECT_EQ(choose_slot_to_write(bad, bad), SuperblockSlot::B);
}

TEST(SuperblockPeek, NeedsFullLengthMagicAndKnownVersion) {
  Bytes raw = superblock_with_generation(9);
  // Peek reads the magic, version and generation only, so a flipped checksum byte still yields 9.
  raw[48] ^= 1;  // the checksum is not verified
  EXPECT_EQ(peek_superblock_generation(raw), 9u);
  // A 4095-byte view, or an unknown version byte, gives no generation at all.
  EXPECT_EQ(peek_superblock_generation(ByteView(raw).first(4095)), std::nullopt);
  raw[4] = 2;
  EXPECT_EQ(peek_superblock_generation(raw), std::nullopt);
}

}  // namespace
}  // namespace zarnith
