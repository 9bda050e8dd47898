// Maintenance: checkpoints, compaction (in place or into another file), export and restore.
//
// Replacing a file is always one atomic rename of a fully written and synced temporary file over
// the target, so the path names either the old or the new file at every moment, crash included.
// A backup that a rollback may need is a second name (hard link, or a copy where links are not
// available) made before the rename, and removed after.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "../checkpoint.hpp"
#include "../file_store.hpp"
#include "../publish.hpp"
#include "../utf8.hpp"
#include "database.hpp"
#include "segment_write.hpp"

namespace zarnith {
namespace {

constexpr std::size_t kCompactionRowsPerTransaction = 10000;

struct SwapPaths {
  std::filesystem::path temporary;
  std::filesystem::path backup;
};

// "<name>.<operation>.<pid>.<nanoseconds>.tmp" and ".bak" beside the target.
Result<SwapPaths> swap_paths(const std::filesystem::path& target, std::string_view operation) {
  if (!target.has_parent_path() && !target.has_filename()) return fail(io_error(IoKind::Other, "no parent"));
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "db.zarnith";
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string stem = fmt::format("{}.{}.{}.{}", name, operation, static_cast<std::uint32_t>(::getpid()), nanos);
  auto dir = target.parent_path();
  return SwapPaths{dir / (stem + ".tmp"), dir / (stem + ".bak")};
}

Status make_backup(FsOps& fs, const std::filesystem::path& from, const std::filesystem::path& backup) {
  (void)fs.remove_file(backup);
  if (fs.hard_link(from, backup)) return {};
  if (auto copied = fs.copy(from, backup); !copied) return fail(copied.error());
  return {};
}

Status write_image(FileHandle file, ByteView image) {
  FileStore store = FileStore::over_file(std::move(file));
  ZARNITH_CHECK(store.write_all_at(0, image));
  ZARNITH_CHECK(store.truncate(image.size()));
  return store.sync();
}

}  // namespace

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

Result<Bytes> Database::compacted_image() const {
  // Compaction copies committed state only: an open transaction's staged rows must neither reach
  // the new file nor be dropped by the swap.
  if (staging_) return fail(TransactionError{TransactionError::Kind::NestedTransaction});
  Database image = ZARNITH_TRY(open_in_memory());
  for (const auto& info : committed_.catalog.collections()) {
    if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info->id));
    CollectionId id = ZARNITH_TRY(
        image.register_collection_with_indexes(info->name, info->fields, info->indexes, *info->primary_field));
    if (id != info->id) {
      return fail(SchemaError::mismatch(SchemaError::Kind::UnexpectedCollectionId, info->id, id));
    }
    // Versions 2 up to the current one, each with the current definitions.
    for (std::uint32_t v = 1; v < info->schema_version; ++v) {
      ZARNITH_CHECK(image.register_schema_version_with_indexes_force(id, info->fields, info->indexes));
    }
  }
  // Rows go in transactions of many rows: one transaction per row would frame every row with two
  // markers and a manifest and could leave the compacted file larger than the one it replaces.
  std::size_t in_batch = 0;
  for (auto [key, row] : committed_.latest) {
    if (in_batch == 0) ZARNITH_CHECK(image.begin_transaction());
    ZARNITH_CHECK(image.insert(collection_of_row_key(key), *row));
    if (++in_batch == kCompactionRowsPerTransaction) {
      ZARNITH_CHECK(image.commit_txn_staging());
      in_batch = 0;
    }
  }
  if (in_batch != 0) ZARNITH_CHECK(image.commit_txn_staging());
  return std::move(image).into_snapshot_bytes();
}

Result<std::uint64_t> Database::compacted_size() const { return ZARNITH_TRY(compacted_image()).size(); }

Status Database::compact_to_with_fsops(FsOps& fs, const std::filesystem::path& destination) const {
  Bytes image = ZARNITH_TRY(compacted_image());
  return write_image(ZARNITH_TRY(fs.open_read_write_create_truncate(destination)), image);
}

Status Database::compact_in_place_with_fsops(FsOps& fs) {
  ZARNITH_CHECK(check_writable());
  if (is_in_memory()) return fail(io_error(IoKind::InvalidInput, "compaction in place needs a database file"));
  Bytes image = ZARNITH_TRY(compacted_image());
  SwapPaths paths = ZARNITH_TRY(swap_paths(path_, "compact"));
  FileHandle temporary = ZARNITH_TRY(fs.open_read_write_create_new(paths.temporary));
  if (auto written = write_image(std::move(temporary), image); !written) {
    (void)fs.remove_file(paths.temporary);
    return written;
  }
  if (auto backed_up = make_backup(fs, path_, paths.backup); !backed_up) {
    (void)fs.remove_file(paths.temporary);
    return backed_up;
  }
  if (auto swapped = fs.rename(paths.temporary, path_); !swapped) {
    (void)fs.remove_file(paths.temporary);
    (void)fs.remove_file(paths.backup);
    return swapped;
  }
  best_effort_fsync_parent_dir(fs, path_);

  // Keep counting the path as open for writing in this process, but give up the storage locks so
  // that the new file can be locked.
  std::optional<WriterRegistryGuard> guard = std::move(writer_guard_);
  writer_guard_.reset();
  if (auto* file = dynamic_cast<FileStore*>(store_.get())) file->release_writer_lock();
  auto reopened = [&]() -> Result<Database> {
    auto store = ZARNITH_TRY(FileStore::open_locked(path_, true));
    return open_with_store(std::make_unique<FileStore>(std::move(store)), path_, RecoveryMode::AutoTruncate);
  }();
  if (!reopened) {
    // Put the old file back under its name and lock it again, so this database keeps working.
    (void)fs.rename(paths.backup, path_);
    if (auto relocked = FileStore::open_locked(path_, true)) store_ = std::make_unique<FileStore>(std::move(*relocked));
    writer_guard_ = std::move(guard);
    return fail(reopened.error());
  }
  (void)fs.remove_file(paths.backup);
  std::shared_ptr<SharedStateCell> cell = std::move(shared_);
  *this = std::move(*reopened);
  writer_guard_ = std::move(guard);
  shared_ = cell ? handle_registry_register(path_, SharedDbState{committed_, seg_start_, 0, format_minor_}) : nullptr;
  push_shared_mirror();
  return {};
}

Status Database::export_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& destination) {
  ZARNITH_CHECK(checkpoint());
  Bytes image = ZARNITH_TRY(read_bytes_at(*store_, 0, ZARNITH_TRY(store_->len())));
  ZARNITH_CHECK(fs.write(destination, image));
  if (auto written = fs.open_read(destination)) (void)written->sync();
  best_effort_fsync_parent_dir(fs, destination);
  return {};
}

Status restore_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& snapshot,
                                           const std::filesystem::path& destination) {
  SwapPaths paths = ZARNITH_TRY(swap_paths(destination, "restore"));
  if (auto copied = fs.copy(snapshot, paths.temporary); !copied) {
    (void)fs.remove_file(paths.temporary);
    return fail(copied.error());
  }
  if (auto copy = fs.open_read(paths.temporary)) (void)copy->sync();
  // The rename replaces the destination atomically; if it fails the destination is untouched, so
  // no backup is needed.
  if (auto swapped = fs.rename(paths.temporary, destination); !swapped) {
    (void)fs.remove_file(paths.temporary);
    return swapped;
  }
  best_effort_fsync_parent_dir(fs, destination);
  return {};
}

}  // namespace zarnith
