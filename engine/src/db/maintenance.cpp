// Maintenance: checkpoints.
#include "../checkpoint.hpp"
#include "../publish.hpp"
#include "database.hpp"
#include "segment_write.hpp"

namespace zarnith {

Status Database::checkpoint() {
  if (staging_) return fail(TransactionError{TransactionError::Kind::NestedTransaction});
  ZARNITH_CHECK(check_writable());
  ZARNITH_CHECK(ensure_header_v0_6(*store_, format_minor_));
  CheckpointV0 checkpoint = ZARNITH_TRY(checkpoint_from_state(committed_));
  Bytes payload = encode_checkpoint_payload_v0(checkpoint);
  // A checkpoint the decoder refuses could never be loaded, and a segment header above the payload
  // limit would stop every later open: refuse it before anything is written.
  ZARNITH_CHECK(check_checkpoint_limits(checkpoint, payload.size()));
  auto written = write_restorably(*store_, seg_start_, [&](std::uint64_t log_end) -> Status {
    set_checkpoint_replay_from_offset(payload, log_end + kSegmentHeaderLen + payload.size());
    ZARNITH_CHECK(store_->write_all_at(log_end, encode_segment(SegmentType::Checkpoint, payload)));
    ZARNITH_CHECK(append_manifest_and_publish_with_checkpoint(
        *store_, seg_start_, CheckpointRef{log_end, static_cast<std::uint32_t>(payload.size())}));
    return store_->sync();
  });
  if (!written) {
    if (!written.error().file_restored) store_damaged_ = true;
    return fail(std::move(written.error().error));
  }
  return {};
}

}  // namespace zarnith
