/*
 * Writes and reads the manifest payload: encode lays out version 0 and the two offsets in
 * little-endian, decode_manifest_v0 checks the length and version before taking them back, and
 * read_manifest wraps that decode in a segment header read from the store.
 */
#include "storage/manifest.hpp"

#include "storage/segment_header.hpp"

namespace zarnith {

std::array<std::uint8_t, kManifestPayloadLen> ManifestV0::encode(std::uint64_t start_offset,
                                                                 std::uint64_t segment_len) {
  std::array<std::uint8_t, kManifestPayloadLen> out{};
  store_le<std::uint16_t>(out.data(), 0);
  store_le(out.data() + 2, start_offset);
  store_le(out.data() + 10, segment_len);
  return out;
}

Result<ManifestV0> decode_manifest_v0(ByteView bytes) {
  if (bytes.size() < kManifestPayloadLen) {
    return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, bytes.size(), kManifestPayloadLen));
  }
  auto version = load_le<std::uint16_t>(bytes.data());
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  return ManifestV0{load_le<std::uint64_t>(bytes.data() + 2), load_le<std::uint64_t>(bytes.data() + 10)};
}

// Reads the fixed 32-byte header first, since only it gives payload_len; the payload is then read
// at offset + 32, and a segment whose type is not Manifest fails before any payload is read.
Result<ManifestV0> read_manifest(Store& store, std::uint64_t offset) {
  std::array<std::uint8_t, kSegmentHeaderLen> raw;
  ZARNITH_CHECK(store.read_exact_at(offset, raw));
  SegmentHeader header = ZARNITH_TRY(decode_segment_header(raw));
  if (header.segment_type != SegmentType::Manifest) return fail(FormatError::unsupported_version(0, 0));
  Bytes payload = ZARNITH_TRY(read_bytes_at(store, offset + kSegmentHeaderLen, header.payload_len));
  return decode_manifest_v0(payload);
}

}  // namespace zarnith
