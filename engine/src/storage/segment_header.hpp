// The segment: a 32-byte header followed by its payload. Segments follow each other with no gap
// from offset 8224 to the end of the file.
//
// Segment header (32 bytes, little-endian):
//   0   magic         "TSG0"
//   4   version u16   must be 0
//   6   type u16      SegmentType, 1..9
//   8   header_len    u32, must be 32
//   12  payload_len   u64, at most 64 MiB
//   20  payload_crc   u32, CRC-32C of the payload (checked by the scanners, not by decoding)
//   24  flags u8      must be 0
//   25  zero          3 bytes, not verified
//   28  header_crc    u32, CRC-32C of bytes 0..27
// Checkpoint and TempSpill payloads are exempt from the scanner's payload checksum test.
#pragma once

#include <array>
#include <string_view>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

inline constexpr std::uint64_t kSegmentHeaderLen = 32;
inline constexpr std::array<std::uint8_t, 4> kSegmentMagic{'T', 'S', 'G', '0'};

enum class SegmentType : std::uint16_t {
  Catalog = 1,
  Record = 2,
  Manifest = 3,
  Checkpoint = 4,
  Index = 5,
  TxnBegin = 6,
  TxnCommit = 7,
  TxnAbort = 8,
  TempSpill = 9,
};

std::string_view segment_type_name(SegmentType type);

struct SegmentHeader {
  SegmentType segment_type;
  std::uint64_t payload_len = 0;
  std::uint32_t payload_crc = 0;

  static std::array<std::uint8_t, kSegmentHeaderLen> encode(SegmentType type, std::uint64_t payload_len,
                                                            std::uint32_t payload_crc);
  bool payload_checksum_exempt() const {
    return segment_type == SegmentType::Checkpoint || segment_type == SegmentType::TempSpill;
  }
};

Result<SegmentHeader> decode_segment_header(ByteView bytes);

// A segment found by a scan: the offset of its header and the decoded header.
struct ScannedSegment {
  std::uint64_t offset;
  SegmentHeader header;
  std::uint64_t payload_offset() const { return offset + kSegmentHeaderLen; }
  std::uint64_t end() const { return offset + kSegmentHeaderLen + header.payload_len; }
};

// A segment's type and payload, before it is framed or after it was read.
struct SegmentPayload {
  SegmentType type;
  Bytes payload;
};

// The header and payload of one segment as they are written: header bytes then payload bytes.
Bytes encode_segment(SegmentType type, ByteView payload);
// The bytes encode_segment gives, appended to `out`.
void append_segment(Bytes& out, SegmentType type, ByteView payload);

}  // namespace zarnith
