/*
 * Encodes, decodes and frames segment headers. encode writes the fields into a zeroed 32-byte
 * array and seals bytes 0..27 with a CRC-32C; decode_segment_header tests each field in order,
 * with the header checksum last, and returns the first failure; append_segment and encode_segment
 * compute the payload checksum and join the header and payload.
 */
#include "storage/segment_header.hpp"

#include "base/checksum.hpp"
#include "base/file_format.hpp"

namespace zarnith {
namespace {
}

std::string_view segment_type_name(SegmentType type) {
  switch (type) {
    case SegmentType::Catalog: return "Catalog";
    case SegmentType::Record: return "Record";
    case SegmentType::Manifest: return "Manifest";
    case SegmentType::Checkpoint: return "Checkpoint";
    case SegmentType::Index: return "Index";
    case SegmentType::TxnBegin: return "TxnBegin";
    case SegmentType::TxnCommit: return "TxnCommit";
    case SegmentType::TxnAbort: return "TxnAbort";
    case SegmentType::TempSpill: return "TempSpill";
  }
  // Reached for a value outside the enumerators, such as one cast from raw bytes.
  return "?";
}

std::array<std::uint8_t, kSegmentHeaderLen> SegmentHeader::encode(SegmentType type, std::uint64_t payload_len,
                                                                  std::uint32_t payload_crc) {
  // Zero-initialised, so the flags byte and the three zero bytes at 25..27 are written as zero.
  std::array<std::uint8_t, kSegmentHeaderLen> out{};
  std::copy(kSegmentMagic.begin(), kSegmentMagic.end(), out.begin());
  store_le<std::uint16_t>(out.data() + 4, 0);
  store_le(out.data() + 6, static_cast<std::uint16_t>(type));
  store_le<std::uint32_t>(out.data() + 8, kSegmentHeaderLen);
  store_le(out.data() + 12, payload_len);
  store_le(out.data() + 20, payload_crc);
  store_le(out.data() + 28, crc32c(ByteView(out.data(), 28)));
  return out;
}

Result<SegmentHeader> decode_segment_header(ByteView bytes) {
  using K = FormatError::Kind;
  if (bytes.size() < kSegmentHeaderLen) {
    return fail(FormatError::truncated(K::TruncatedSegmentHeader, bytes.size(), kSegmentHeaderLen));
  }
  if (first_four(bytes) != kSegmentMagic) return fail(FormatError::bad_magic(K::BadSegmentMagic, first_four(bytes)));
  auto version = load_le<std::uint16_t>(bytes.data() + 4);
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  auto type = load_le<std::uint16_t>(bytes.data() + 6);
  // A type outside 1..9 is reported through the unsupported-version error, with the raw type as
  // the value found.
  if (type == 0 || type > 9) return fail(FormatError::unsupported_version(0, type));
  auto header_len = load_le<std::uint32_t>(bytes.data() + 8);
  if (header_len != kSegmentHeaderLen) {
    // Only the low 16 bits of a wrong header length fit the error's version field, so 0x10020 is
    // reported as 32.
    return fail(FormatError::unsupported_version(0, static_cast<std::uint16_t>(header_len & 0xffff)));
  }
  auto payload_len = load_le<std::uint64_t>(bytes.data() + 12);
  ZARNITH_CHECK(check_segment_payload_len(payload_len));
  if (bytes[24] != 0) return fail(FormatError::unsupported_version(0, bytes[24]));
  // The checksum is tested after the field checks, so a damaged header can fail on a field first;
  // the payload checksum at byte 20 is only returned here, not tested.
  if (load_le<std::uint32_t>(bytes.data() + 28) != crc32c(bytes.first(28))) {
    return fail(FormatError::simple(K::BadSegmentHeaderChecksum));
  }
  return SegmentHeader{static_cast<SegmentType>(type), payload_len, load_le<std::uint32_t>(bytes.data() + 20)};
}

Bytes encode_segment(SegmentType type, ByteView payload) {
  Bytes out;
  out.reserve(kSegmentHeaderLen + payload.size());
  append_segment(out, type, payload);
  return out;
}

void append_segment(Bytes& out, SegmentType type, ByteView payload) {
  auto header = SegmentHeader::encode(type, payload.size(), crc32c(payload));
  out.insert(out.end(), header.begin(), header.end());
  append_bytes(out, payload);
}

}  // namespace zarnith
