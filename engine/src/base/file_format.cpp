/*
 * Writes and checks the 32-byte file header and provides the format's size-limit checks. encode()
 * writes each field at its offset into a zeroed array, so the trailing bytes stay zero.
 * decode_header() checks length, magic and version in that order, and reads header_len and
 * reserved without checking them.
 */
#include "base/file_format.hpp"

#include <fmt/format.h>

namespace zarnith {

std::array<std::uint8_t, kFileHeaderLen> FileHeader::encode() const {
  std::array<std::uint8_t, kFileHeaderLen> out{};
  std::copy(kFileMagic.begin(), kFileMagic.end(), out.begin());
  store_le(out.data() + 4, major);
  store_le(out.data() + 6, minor);
  store_le(out.data() + 8, header_len);
  store_le(out.data() + 12, reserved);
  return out;
}

Result<FileHeader> decode_header(ByteView bytes) {
  using K = FormatError::Kind;
  // The length check comes first so that first_four and the loads below stay within `bytes`.
  if (bytes.size() < kFileHeaderLen) return fail(FormatError::truncated(K::TruncatedHeader, bytes.size(), kFileHeaderLen));
  if (first_four(bytes) != kFileMagic) return fail(FormatError::bad_magic(K::BadMagic, first_four(bytes)));
  FileHeader h;
  h.major = load_le<std::uint16_t>(bytes.data() + 4);
  h.minor = load_le<std::uint16_t>(bytes.data() + 6);
  // Major must match exactly and minor must lie in the inclusive range, so minor 1 or 7 is
  // refused.
  if (h.major != kFormatMajor || h.minor < kFormatMinorOldest || h.minor > kFormatMinorCurrent) {
    return fail(FormatError::unsupported_version(h.major, h.minor));
  }
  h.header_len = load_le<std::uint32_t>(bytes.data() + 8);
  h.reserved = load_le<std::uint64_t>(bytes.data() + 12);
  return h;
}

namespace {
Status check_limit(std::uint64_t n, std::uint64_t limit, const char* what) {
  // A value equal to the limit passes. Every limit's failure reports InvalidCatalogPayload, with a
  // message giving what was measured, the value and the limit.
  if (n <= limit) return {};
  return fail(FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                        fmt::format("{} {} exceeds maximum {}", what, n, limit)));
}
}  // namespace

Status check_field_bytes_len(std::uint64_t n) { return check_limit(n, kMaxFieldBytes, "field length"); }
Status check_decode_entry_count(std::uint64_t n) { return check_limit(n, kMaxDecodeEntries, "decode entry count"); }
Status check_segment_payload_len(std::uint64_t n) {
  return check_limit(n, kMaxSegmentPayload, "segment payload length");
}

}  // namespace zarnith
