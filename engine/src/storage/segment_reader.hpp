// Strict scanning and payload reads. The strict scan is for logs already cut back to a clean end:
// every defect, a torn tail included, is an error. Payload checksums are verified in fixed 8 KiB
// chunks so that a long payload is never held in memory just to be checked.
#pragma once

#include <vector>

#include "storage/segment_header.hpp"
#include "storage/storage.hpp"

namespace zarnith {

inline constexpr std::size_t kScanChunk = 8192;

Result<std::vector<ScannedSegment>> scan_segments(Store& store, std::uint64_t start);

// CRC-32C of the payload of `segment`, read in kScanChunk pieces.
Result<std::uint32_t> payload_checksum(Store& store, const ScannedSegment& segment);

// The payload bytes; the checksum is not tested again here.
Result<Bytes> read_segment_payload(Store& store, const ScannedSegment& segment);

}  // namespace zarnith
