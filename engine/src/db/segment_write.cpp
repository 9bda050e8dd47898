#include "db/segment_write.hpp"

#include <algorithm>
#include <array>

#include "base/file_format.hpp"
#include "storage/publish.hpp"
#include "storage/superblock.hpp"
#include "storage/txn.hpp"

namespace zarnith {
namespace {

Status raise_header_minor(Store& store, std::uint16_t& format_minor, std::uint16_t minor) {
  std::array<std::uint8_t, kFileHeaderLen> raw;
  ZARNITH_CHECK(store.read_exact_at(0, raw));
  FileHeader header = ZARNITH_TRY(decode_header(raw));
  header.minor = minor;
  ZARNITH_CHECK(store.write_all_at(0, header.encode()));
  format_minor = minor;
  return store.sync();
}

// What a commit may overwrite, saved so that a failed commit can be undone; the publication reuses
// what was read here instead of reading it again.
struct FileRestorePoint {
  std::uint64_t len;
  SuperblockSlot slot;
  Bytes slot_a, slot_b;

  const Bytes& slot_bytes() const { return slot == SuperblockSlot::A ? slot_a : slot_b; }
};

Result<FileRestorePoint> save_restore_point(Store& store) {
  FileRestorePoint point;
  point.len = ZARNITH_TRY(store.len());
  point.slot_a = ZARNITH_TRY(read_bytes_at(store, kSuperblockSlotA, kSuperblockLen));
  point.slot_b = ZARNITH_TRY(read_bytes_at(store, kSuperblockSlotB, kSuperblockLen));
  // The same choice the publication makes, on the same bytes.
  point.slot = choose_slot_to_write(decode_superblock(point.slot_a), decode_superblock(point.slot_b));
  return point;
}

Status restore(Store& store, const FileRestorePoint& point) {
  ZARNITH_CHECK(store.write_all_at(superblock_slot_offset(point.slot), point.slot_bytes()));
  ZARNITH_CHECK(store.truncate(point.len));
  return store.sync();
}

// Appends the transaction's frame at `start`, the end of the log (at least seg_start), and publishes
// it; `point` holds the superblock slots as they were read before the frame was written, which is
// how the publication would read them again.
Status write_and_publish(Store& store, std::uint64_t start, const FileRestorePoint& point, std::uint64_t txn_id,
                         std::span<const SegmentPayload> segments) {
  auto marker = encode_txn_payload_v0(txn_id);
  std::size_t frame_len = 2 * (kSegmentHeaderLen + marker.size());
  for (const auto& s : segments) frame_len += kSegmentHeaderLen + s.payload.size();
  Bytes frame;
  frame.reserve(frame_len);
  append_segment(frame, SegmentType::TxnBegin, marker);
  for (const auto& s : segments) append_segment(frame, s.type, s.payload);
  append_segment(frame, SegmentType::TxnCommit, marker);
  // One write for the whole frame: the bytes are those of writing each segment in turn.
  ZARNITH_CHECK(store.write_all_at(start, frame));
  // The frame ends the log, so the manifest goes right after it.
  ZARNITH_CHECK(append_manifest_and_publish_at(store, PublishBase{start + frame.size(), point.slot_a, point.slot_b},
                                               std::nullopt));
  return store.sync();
}

}  // namespace

std::vector<SegmentPayload> index_segments(std::span<const IndexEntry> entries) {
  std::vector<SegmentPayload> segments;
  for (Bytes& payload : encode_index_payloads_within_limits(entries)) {
    segments.push_back({SegmentType::Index, std::move(payload)});
  }
  return segments;
}

Status ensure_header_v0_5(Store& store, std::uint16_t& format_minor) {
  if (format_minor >= kFormatMinorFirstWithRows) return {};
  return raise_header_minor(store, format_minor, kFormatMinorFirstWithRows);
}

Status ensure_header_v0_6(Store& store, std::uint16_t& format_minor) {
  if (format_minor < kFormatMinorIntermediate) {
    ZARNITH_CHECK(raise_header_minor(store, format_minor, kFormatMinorIntermediate));
  }
  ZARNITH_CHECK(ensure_header_v0_5(store, format_minor));
  if (format_minor < kFormatMinorFirstWithTxnMarkers) {
    ZARNITH_CHECK(raise_header_minor(store, format_minor, kFormatMinorFirstWithTxnMarkers));
  }
  return {};
}

CommitResult write_restorably(Store& store, std::uint64_t seg_start,
                              const std::function<Status(std::uint64_t log_end)>& append_and_publish) {
  auto point = save_restore_point(store);
  if (!point) return std::unexpected(CommitFailure{point.error(), true});
  if (auto written = append_and_publish(std::max(point->len, seg_start)); !written) {
    bool restored = restore(store, *point).has_value();
    return std::unexpected(CommitFailure{written.error(), restored});
  }
  return {};
}

CommitResult commit_write_txn_v6(Store& store, std::uint64_t seg_start, std::uint16_t& format_minor,
                                 std::uint64_t txn_id, std::span<const SegmentPayload> segments) {
  // The writers build their payloads within the limits; this holds the line for all of them, since
  // one segment header above the limit would stop every later open of the file.
  for (const SegmentPayload& segment : segments) {
    if (auto fits = check_segment_payload_len(segment.payload.size()); !fits) {
      return std::unexpected(CommitFailure{fits.error(), true});
    }
  }
  if (auto raised = ensure_header_v0_6(store, format_minor); !raised) {
    return std::unexpected(CommitFailure{raised.error(), true});
  }
  // write_restorably, with the restore point handed to the publication as well.
  auto point = save_restore_point(store);
  if (!point) return std::unexpected(CommitFailure{point.error(), true});
  if (auto written = write_and_publish(store, std::max(point->len, seg_start), *point, txn_id, segments); !written) {
    bool restored = restore(store, *point).has_value();
    return std::unexpected(CommitFailure{written.error(), restored});
  }
  return {};
}

}  // namespace zarnith
