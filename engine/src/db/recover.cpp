/*
 * Works out how far the segment log can be trusted after a crash. A lenient scan walks segment
 * headers from kSegStart, accepting each segment whose payload fits inside the file and matches
 * its checksum, and stops at the first that does not. judge then places the safe end: from
 * kFormatMinorFirstWithTxnMarkers on it follows the transaction markers, before that it is the end
 * of the last accepted segment. Truncation fails on a bad header with nonzero bytes after it,
 * while salvage stops there, records the damage and counts the TxnCommit headers in the bytes past
 * the safe end. Nothing here writes to the store.
 */
#include "db/recover.hpp"

#include <array>
#include <vector>

#include "base/file_format.hpp"
#include "storage/segment_reader.hpp"
#include "storage/txn.hpp"

namespace zarnith {
namespace {

// Reads [from, len) in kScanChunk pieces and returns false at the first nonzero byte; an empty
// range counts as all zeros.
Result<bool> only_zeros_from(Store& store, std::uint64_t from, std::uint64_t len) {
  std::array<std::uint8_t, kScanChunk> chunk;
  for (std::uint64_t at = from; at < len;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, chunk.size()));
    ZARNITH_CHECK(store.read_exact_at(at, std::span(chunk.data(), n)));
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] != 0) return false;
    }
    at += n;
  }
  return true;
}

enum class OnDamage { Fail, Stop };

struct LenientScan {
  std::vector<ScannedSegment> segments;
  std::optional<SegmentDamage> damage;
};

// The segments of the log up to the first sign of a torn tail, or (OnDamage::Stop) of damage.
Result<LenientScan> lenient_scan(Store& store, std::uint64_t len, OnDamage on_damage) {
  LenientScan out;
  // A file too short to hold one segment header after kSegStart has no segments.
  if (len < kSegStart + kSegmentHeaderLen) return out;
  for (std::uint64_t p = kSegStart; p < len && len - p >= kSegmentHeaderLen;) {
    std::array<std::uint8_t, kSegmentHeaderLen> raw;
    ZARNITH_CHECK(store.read_exact_at(p, raw));
    auto header = decode_segment_header(raw);
    if (!header) {
      // A header that fails to decode but is followed only by zero bytes is taken as a
      // half-written header, so the scan just ends without damage.
      if (ZARNITH_TRY(only_zeros_from(store, p + kSegmentHeaderLen, len))) break;
      if (on_damage == OnDamage::Fail) return fail(header.error());
      out.damage = SegmentDamage{p, std::move(header.error())};
      break;
    }
    ScannedSegment segment{p, *header};
    // The check is written as a subtraction so it cannot overflow; the loop condition guarantees
    // len - p is at least kSegmentHeaderLen.
    if (header->payload_len > len - p - kSegmentHeaderLen) break;
    std::uint32_t crc = ZARNITH_TRY(payload_checksum(store, segment));
    // Exempt segments are kept whatever their checksum; any other mismatch ends the scan as a torn
    // tail.
    if (!header->payload_checksum_exempt() && crc != header->payload_crc) break;
    out.segments.push_back(segment);
    p = segment.end();
  }
  return out;
}

// Counts the TxnCommit headers that decode at any offset of [from, len). A segment found is
// skipped whole, so that bytes inside its payload are not taken for headers.
Result<std::uint64_t> count_commit_markers(Store& store, std::uint64_t from, std::uint64_t len) {
  std::uint64_t count = 0;
  // Each read takes up to kScanChunk + kSegmentHeaderLen - 1 bytes, so up to kScanChunk start
  // offsets have their whole header inside the chunk; with exactly kSegmentHeaderLen bytes left,
  // next is p + 1 and one offset is tried.
  for (std::uint64_t p = from; p <= len && len - p >= kSegmentHeaderLen;) {
    Bytes chunk = ZARNITH_TRY(read_bytes_at(store, p, std::min<std::uint64_t>(len - p, kScanChunk + kSegmentHeaderLen - 1)));
    // Headers starting at [p, next) lie wholly inside this chunk.
    std::uint64_t next = p + chunk.size() - kSegmentHeaderLen + 1;
    for (std::uint64_t at = p; at < next; ++at) {
      const std::uint8_t* raw = chunk.data() + (at - p);
      if (!std::equal(kSegmentMagic.begin(), kSegmentMagic.end(), raw)) continue;
      auto header = decode_segment_header(ByteView(raw, kSegmentHeaderLen));
      if (!header) continue;
      // The comparison adds 1 only for TxnCommit; other decoded headers are still skipped whole
      // below.
      count += header->segment_type == SegmentType::TxnCommit;
      std::uint64_t end = ScannedSegment{at, *header}.end();
      if (end > len) end = len;
      // A segment reaching past this chunk's last start offset moves the next read to its end,
      // clamped to len, so its payload is never scanned.
      if (end >= next) {
        next = end;
        break;
      }
      // After ++at the scan resumes exactly at the segment's end.
      at = end - 1;
    }
    p = next;
  }
  return count;
}

Result<std::uint64_t> marker_id(Store& store, const ScannedSegment& segment) {
  Bytes payload = ZARNITH_TRY(read_segment_payload(store, segment));
  return decode_txn_payload_v0(payload);
}

// `safe` follows the end of the last segment outside any open transaction; a TxnBegin pulls it
// back to its own offset until a matching commit or an abort moves it on.
Result<RecoveryScan> judge_framed(Store& store, const std::vector<ScannedSegment>& segments, std::uint64_t len) {
  if (segments.empty()) {
    // No accepted segment: a file ending at or before kSegStart is clean, anything longer is cut
    // back to kSegStart.
    if (len <= kSegStart) return RecoveryScan{len, std::nullopt};
    return RecoveryScan{kSegStart, "torn_tail"};
  }
  bool open = false;
  std::uint64_t begin_off = 0, open_id = 0;
  std::uint64_t safe = segments.front().end();
  for (const auto& s : segments) {
    switch (s.header.segment_type) {
      case SegmentType::TxnBegin: {
        if (open) return RecoveryScan{begin_off, "uncommitted_transaction"};
        open_id = ZARNITH_TRY(marker_id(store, s));
        open = true;
        begin_off = s.offset;
        safe = s.offset;
        break;
      }
      case SegmentType::TxnCommit: {
        std::uint64_t id = ZARNITH_TRY(marker_id(store, s));
        if (!open) return RecoveryScan{s.offset, "orphan_txn_commit"};
        if (id != open_id) return RecoveryScan{begin_off, "txn_id_mismatch"};
        open = false;
        safe = s.end();
        break;
      }
      // An abort closes the open transaction whatever its id; the id is decoded only so that a bad
      // payload fails.
      case SegmentType::TxnAbort: {
        ZARNITH_CHECK(marker_id(store, s));
        open = false;
        safe = s.end();
        break;
      }
      case SegmentType::Catalog:
      case SegmentType::Record:
      case SegmentType::Manifest:
      case SegmentType::Checkpoint:
      case SegmentType::Index:
      case SegmentType::TempSpill:
        // Data inside an open transaction does not move `safe`, so it is cut unless a matching
        // TxnCommit follows.
        if (!open) safe = s.end();
    }
  }
  if (open) return RecoveryScan{begin_off, "uncommitted_transaction"};
  // Example: if the last safe segment ends at 4096, a 4096-byte file is clean, while a 5000-byte
  // file is cut back to 4096 as "torn_tail".
  if (safe >= len) return RecoveryScan{len, std::nullopt};
  return RecoveryScan{safe, "torn_tail"};
}

Result<RecoveryScan> judge(Store& store, const std::vector<ScannedSegment>& segments, std::uint64_t len,
                           std::uint16_t format_minor) {
  // Older minors have no markers, so every accepted segment counts and the safe end is right after
  // the last one.
  if (format_minor >= kFormatMinorFirstWithTxnMarkers) return judge_framed(store, segments, len);
  std::uint64_t end = segments.empty() ? kSegStart : segments.back().end();
  if (end < len) return RecoveryScan{end, "torn_tail_pre_v6"};
  return RecoveryScan{len, std::nullopt};
}

}  // namespace

Result<RecoveryScan> truncate_end_for_recovery(Store& store, std::uint16_t format_minor) {
  std::uint64_t len = ZARNITH_TRY(store.len());
  LenientScan scan = ZARNITH_TRY(lenient_scan(store, len, OnDamage::Fail));
  return judge(store, scan.segments, len, format_minor);
}

Result<SalvageScan> salvage_end_for_recovery(Store& store, std::uint16_t format_minor) {
  std::uint64_t len = ZARNITH_TRY(store.len());
  LenientScan scan = ZARNITH_TRY(lenient_scan(store, len, OnDamage::Stop));
  // The damage offset is kept as found, while commit markers are counted from the safe end, which
  // may lie before the damage.
  SalvageScan out{ZARNITH_TRY(judge(store, scan.segments, len, format_minor)), std::move(scan.damage), 0};
  out.commit_markers_beyond = ZARNITH_TRY(count_commit_markers(store, out.recovery.safe_end, len));
  return out;
}

}  // namespace zarnith
