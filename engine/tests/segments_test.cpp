/*
 * Tests the on-disk segment framing: a 32-byte header followed by a payload, written back to back
 * by SegmentWriter into a store and read back by scan_segments and read_segment_payload. Header
 * decoding runs its checks in a fixed order, and each case breaks one field, resealing the header
 * checksum where needed so only that field's check can fire. Damaged logs are built by copying a
 * written image and cutting, extending or flipping bytes.
 */
#include <gtest/gtest.h>

#include "base/checksum.hpp"
#include "base/file_format.hpp"
#include "storage/segment_reader.hpp"
#include "storage/segment_writer.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// Copies the fixed-size encoded header into a byte vector so it can be compared and edited.
Bytes header_of(SegmentType type, std::uint64_t len, std::uint32_t crc) {
  auto raw = SegmentHeader::encode(type, len, crc);
  return Bytes(raw.begin(), raw.end());
}

TEST(SegmentHeader, EncodesByteExact) {
  EXPECT_EQ(header_of(SegmentType::Record, 3, crc32c(as_bytes("abc"))),
            hex("5453473000000200200000000300000000000000b73f4b3600000000c94fa4bf"));
}

// Re-seals the header checksum after a field was changed on purpose.
Bytes resealed(Bytes raw) {
  // The header checksum is the CRC-32C of bytes 0..27 stored little-endian at byte 28, so any edit
  // to those bytes needs resealing to get past that check.
  store_le(raw.data() + 28, crc32c(ByteView(raw).first(28)));
  return raw;
}

TEST(SegmentHeader, DecodeRefusesEachDefectInOrder) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  Bytes good = header_of(SegmentType::Record, 3, 0);
  auto with = [&](std::size_t at, auto value) {
    Bytes raw = good;
    store_le(raw.data() + at, value);
    return resealed(raw);
  };
  // Not resealed: the magic check must run before the checksum check for this case to report the
  // magic.
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes bad_crc = good;
  bad_crc[28] ^= 1;
  // The type, header length and flags cases are all reported with the same unsupported format
  // version message as a bad version.
  for (const auto& c : std::vector<Case>{
           {"short", Bytes(31), "format error: truncated segment header: got 31 bytes, expected 32"},
           {"magic", bad_magic, "format error: bad segment magic bytes: expected \"TSG0\", got [58, 53, 47, 30]"},
           {"version", with(4, std::uint16_t{1}), "format error: unsupported format version 0.1"},
           {"type 0", with(6, std::uint16_t{0}), "format error: unsupported format version 0.0"},
           {"type 10", with(6, std::uint16_t{10}), "format error: unsupported format version 0.10"},
           {"header length", with(8, std::uint32_t{0x10021}), "format error: unsupported format version 0.33"},
           {"payload too long", with(12, std::uint64_t{67108865}),
            "format error: invalid catalog payload: segment payload length 67108865 exceeds maximum 67108864"},
           {"flags", with(24, std::uint8_t{4}), "format error: unsupported format version 0.4"},
           {"checksum", bad_crc, "format error: segment header checksum mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_segment_header(c.in)), c.error);
  }
  // 67108864 (2^26) is the largest payload length accepted; the case above shows one more is
  // refused.
  EXPECT_TRUE(decode_segment_header(with(12, std::uint64_t{67108864})));
  // Resealed, so the header checksum, which does cover these bytes, still matches.
  EXPECT_TRUE(decode_segment_header(with(25, std::uint8_t{9})));  // bytes 25..27 are not verified
}

struct Log {
  // The store begins with kSegStart zero bytes, and each append opens a writer at the store's
  // current end, so segments follow one another with no gap.
  VecStore store{Bytes(kSegStart, 0)};
  std::vector<std::uint64_t> offsets;
  void append(SegmentType type, std::string_view payload) {
    SegmentWriter writer(store, *store.len());
    offsets.push_back(*writer.append(type, as_bytes(payload)));
  }
};

TEST(SegmentWriter, AppendsBackToBackAndReadsBack) {
  Log log;
  log.append(SegmentType::Record, "abc");
  log.append(SegmentType::Catalog, "");
  log.append(SegmentType::Index, "xyz!");
  // Each offset is the previous one plus the 32-byte header and its payload: 8224 + 32 + 3 = 8259,
  // then 8259 + 32 + 0 = 8291.
  EXPECT_EQ(log.offsets, (std::vector<std::uint64_t>{8224, 8259, 8291}));
  auto scanned = scan_segments(log.store, kSegStart);
  ASSERT_TRUE(scanned) << error_text(scanned);
  ASSERT_EQ(scanned->size(), 3u);
  EXPECT_EQ((*scanned)[1].header.payload_len, 0u);
  // The CRC-32C of an empty payload is 0.
  EXPECT_EQ((*scanned)[1].header.payload_crc, 0u);
  EXPECT_EQ((*scanned)[2].header.segment_type, SegmentType::Index);
  EXPECT_EQ(*read_segment_payload(log.store, (*scanned)[2]), Bytes({'x', 'y', 'z', '!'}));
  // Scanning from the exact end of the store yields an empty list rather than an error.
  EXPECT_TRUE(scan_segments(log.store, *log.store.len())->empty());
}

TEST(SegmentWriter, OverflowingCursorFails) {
  VecStore store;
  SegmentWriter writer(store, UINT64_MAX - 31);
  // The 32-byte header alone would carry the cursor one past UINT64_MAX, so the append is refused.
  EXPECT_EQ(error_text(writer.append(SegmentType::Record, {})), "i/o error: overflow");
}

TEST(ScanSegments, ReportsTornAndDamagedLogs) {
  Log log;
  log.append(SegmentType::Record, "hello");
  log.append(SegmentType::Record, "world");
  Bytes image = log.store.bytes();
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // Dropping the last byte leaves the second segment's payload one byte short.
  Bytes cut_payload(image.begin(), image.end() - 1);
  Bytes stray = image;
  // Three trailing bytes are read as the start of another header, which is too short.
  stray.insert(stray.end(), {1, 2, 3});
  Bytes flipped = image;
  flipped.back() ^= 0x20;
  for (const auto& c : std::vector<Case>{
           {"payload cut short", cut_payload, "format error: segment payload extends past end of file"},
           {"stray bytes", stray, "format error: truncated segment header: got 3 bytes, expected 32"},
           {"flipped payload byte", flipped, "format error: segment payload checksum mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    VecStore store(c.in);
    EXPECT_EQ(error_text(scan_segments(store, kSegStart)), c.error);
  }
}

TEST(ScanSegments, CheckpointAndSpillPayloadsAreExemptFromChecksum) {
  for (SegmentType type : {SegmentType::Checkpoint, SegmentType::TempSpill}) {
    Log log;
    log.append(type, "payload");
    Bytes image = log.store.bytes();
    image.back() ^= 1;
    VecStore store(image);
    // These types pass the scan even with a corrupted payload byte, so their payload checksum is
    // not verified there.
    EXPECT_TRUE(scan_segments(store, kSegStart)) << segment_type_name(type);
  }
}

TEST(ReadSegmentPayload, RefusesOversizedLength) {
  VecStore store;
  // Refused by its length alone, although the store is empty.
  ScannedSegment huge{0, SegmentHeader{SegmentType::Record, 67108865, 0}};
  EXPECT_EQ(error_text(read_segment_payload(store, huge)),
            "format error: invalid catalog payload: segment payload length 67108865 exceeds maximum 67108864");
}

}  // namespace
}  // namespace zarnith
