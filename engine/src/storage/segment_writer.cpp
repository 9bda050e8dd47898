/*
 * Appends one framed segment: the header, built from the payload's length and CRC-32C, is written
 * at the cursor and the payload right after it.
 */
#include "storage/segment_writer.hpp"

#include "base/checksum.hpp"

namespace zarnith {

Result<std::uint64_t> SegmentWriter::append(SegmentType type, ByteView payload) {
  auto header = SegmentHeader::encode(type, payload.size(), crc32c(payload));
  std::uint64_t start = offset_;
  std::uint64_t payload_at;
  // The overflow check comes before any write, so an overflowing cursor changes neither the store
  // nor the cursor.
  if (!checked_add(start, kSegmentHeaderLen, payload_at)) return fail(io_error(IoKind::InvalidInput, "overflow"));
  ZARNITH_CHECK(store_.write_all_at(start, header));
  // Set between the two writes, so a failed payload write leaves the cursor just past the header
  // that was written.
  offset_ = payload_at;
  ZARNITH_CHECK(store_.write_all_at(payload_at, payload));
  offset_ = payload_at + payload.size();
  return start;
}

}  // namespace zarnith
