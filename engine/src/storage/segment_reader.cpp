/*
 * Reads log segments back strictly. scan_segments walks headers from a start offset to the store's
 * end, checks each payload's bounds and CRC-32C through payload_checksum, and collects the
 * segments. read_segment_payload then loads one payload in full. The scan stops at the first
 * defect, so a caller gets either every segment up to the exact end or an error.
 */
#include "storage/segment_reader.hpp"

#include <array>

#include "base/checksum.hpp"
#include "base/file_format.hpp"

namespace zarnith {

Result<std::uint32_t> payload_checksum(Store& store, const ScannedSegment& segment) {
  std::array<std::uint8_t, kScanChunk> chunk;
  std::uint32_t crc = 0;
  std::uint64_t at = segment.payload_offset();
  // The payload is read in chunks, so memory stays at kScanChunk whatever its length: a 20000-byte
  // payload is read as 8192, 8192 and 3616 bytes, and an empty one returns 0 without any read.
  for (std::uint64_t left = segment.header.payload_len; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kScanChunk));
    ZARNITH_CHECK(store.read_exact_at(at, std::span(chunk.data(), n)));
    crc = crc32c_append(crc, ByteView(chunk.data(), n));
    at += n;
    left -= n;
  }
  return crc;
}

Result<std::vector<ScannedSegment>> scan_segments(Store& store, std::uint64_t start) {
  using K = FormatError::Kind;
  std::uint64_t len = ZARNITH_TRY(store.len());
  std::vector<ScannedSegment> out;
  // A start at or past the length yields an empty list.
  for (std::uint64_t p = start; p < len;) {
    if (len - p < kSegmentHeaderLen) return fail(FormatError::truncated(K::TruncatedSegmentHeader, len - p, kSegmentHeaderLen));
    std::array<std::uint8_t, kSegmentHeaderLen> raw;
    ZARNITH_CHECK(store.read_exact_at(p, raw));
    SegmentHeader header = ZARNITH_TRY(decode_segment_header(raw));
    ScannedSegment segment{p, header};
    // payload_len is at most 64 MiB, so the sum cannot overflow for any offset below the length.
    if (header.payload_len > len - p - kSegmentHeaderLen) return fail(FormatError::simple(K::SegmentPayloadPastEof));
    std::uint32_t crc = ZARNITH_TRY(payload_checksum(store, segment));
    // The checksum is computed even for exempt segments, so a read failure inside their payload
    // still ends the scan.
    if (!header.payload_checksum_exempt() && crc != header.payload_crc) {
      return fail(FormatError::simple(K::BadSegmentPayloadChecksum));
    }
    out.push_back(segment);
    p = segment.end();
  }
  return out;
}

Result<Bytes> read_segment_payload(Store& store, const ScannedSegment& segment) {
  // The length is checked before read_bytes_at allocates a buffer of that size.
  ZARNITH_CHECK(check_segment_payload_len(segment.header.payload_len));
  return read_bytes_at(store, segment.payload_offset(), segment.header.payload_len);
}

}  // namespace zarnith
