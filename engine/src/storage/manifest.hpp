// The manifest: an 18-byte payload in a Manifest segment that ends every publication.
//   0   version u16       0
//   2   start_offset u64  offset of this manifest segment = length of the log before it
//   10  segment_len u64   50 (32-byte header + 18-byte payload)
// Nothing reads the two u64 fields back; opening decodes a manifest only to verify that the
// superblock points at a readable one. Bytes after the 18th are ignored.
#pragma once

#include <array>

#include "storage/storage.hpp"

namespace zarnith {

inline constexpr std::uint64_t kManifestPayloadLen = 18;
inline constexpr std::uint64_t kManifestSegmentLen = 50;

struct ManifestV0 {
  std::uint64_t start_offset = 0;
  std::uint64_t segment_len = 0;

  static std::array<std::uint8_t, kManifestPayloadLen> encode(std::uint64_t start_offset, std::uint64_t segment_len);
  bool operator==(const ManifestV0&) const = default;
};

Result<ManifestV0> decode_manifest_v0(ByteView bytes);

// Reads and decodes the manifest segment at `offset`; the payload checksum is not tested.
Result<ManifestV0> read_manifest(Store& store, std::uint64_t offset);

}  // namespace zarnith
