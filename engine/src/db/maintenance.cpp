// Maintenance: checkpoints, compaction (in place or into another file), export and restore, and the
// removal of what killed ones left behind.
//
// Replacing a file is always one atomic rename of a fully written and synced temporary file over
// the target (over the file a symbolic link names, never over the link), so the path names either
// the old or the new file at every moment, crash included. The temporary file is
// "<target name>.<operation>.<process id>.<nanoseconds>.tmp" beside the target; one whose process
// is gone is a leftover of a killed operation, which `remove_maintenance_leftovers` removes.
//
// Compaction in place never lets go of the path's locks: its new file is locked before the rename
// gives it the database's name, and then takes over the lock file's lock from the old store without
// releasing it. So no other process can open the path between the rename and the reopen, and no
// old file is ever renamed back over the path.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/segment_write.hpp"
#include "db/txn_staging.hpp"
#include "storage/file_store.hpp"
#include "storage/publish.hpp"
#include "zarnith/database.hpp"

namespace zarnith {
namespace {

constexpr std::size_t kCompactionRowsPerTransaction = 10000;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// The operations that write temporary files beside a target, and the suffixes of what a killed one
// leaves: its temporary file, or (from releases whose compaction and restore made one) a backup.
constexpr std::string_view kTemporaryFileOperations[] = {"compact", "restore", "export"};
constexpr std::string_view kLeftoverSuffixes[] = {"tmp", "bak"};

// The file name that temporary names beside `target` start with.
std::string temporary_name_stem(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "db.zarnith";
  return name;
}

// "<name>.<operation>.<pid>.<nanoseconds>.tmp" beside the target.
Result<std::filesystem::path> temporary_path(const std::filesystem::path& target, std::string_view operation) {
  if (!target.has_parent_path() && !target.has_filename()) return fail(io_error(IoKind::Other, "no parent"));
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return target.parent_path() / fmt::format("{}.{}.{}.{}.tmp", temporary_name_stem(target), operation,
                                            static_cast<std::uint32_t>(::getpid()), nanos);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The process that made `name`, when it is a temporary file or backup beside the target whose
// names start with `stem`.
std::optional<pid_t> temporary_file_owner(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() == stem.size() || name[stem.size()] != '.') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view rest = name.substr(stem.size() + 1);;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || !all_digits(parts[1]) || !all_digits(parts[2])) return std::nullopt;
  if (std::ranges::find(kTemporaryFileOperations, parts[0]) == std::end(kTemporaryFileOperations) ||
      std::ranges::find(kLeftoverSuffixes, parts[3]) == std::end(kLeftoverSuffixes)) {
    return std::nullopt;
  }
  std::uint32_t pid;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), pid);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether a process with this id exists (one of another user's counts too).
bool process_is_running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

CopyResult write_image(Store& destination, ByteView image) {
  if (auto written = destination.write_all_at(0, image); !written) return destination_failure(written.error());
  return {};
}

// Copies the whole file at `source` into `destination`, telling which side a failure came from.
CopyResult copy_file_into(FsOps& fs, const std::filesystem::path& source, Store& destination) {
  auto opened = fs.open_read(source);
  if (!opened) return source_failure(opened.error());
  RawFileStore from(std::move(*opened));
  auto total = from.len();
  if (!total) return source_failure(total.error());
  Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(*total, kCopyChunk)));
  for (std::uint64_t done = 0; done < *total;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), *total - done));
    if (auto read = from.read_exact_at(done, std::span(chunk.data(), n)); !read) return source_failure(read.error());
    if (auto written = destination.write_all_at(done, ByteView(chunk.data(), n)); !written) {
      return destination_failure(written.error());
    }
    done += n;
  }
  return {};
}

// Replaces `target` (the file a symbolic link names, when it is one) by a new file whose contents
// `fill` writes: under a temporary name beside the target, synced, then renamed over it.
CopyResult replace_file(FsOps& fs, const std::filesystem::path& target, std::string_view operation,
                        const std::function<CopyResult(Store&)>& fill) {
  std::filesystem::path resolved = canonical_db_path(target);
  auto temporary = temporary_path(resolved, operation);
  if (!temporary) return destination_failure(temporary.error());
  auto created = fs.open_read_write_create_new(*temporary);
  if (!created) return destination_failure(created.error());
  CopyResult replaced = [&]() -> CopyResult {
    FileStore store = FileStore::over_file(std::move(*created));
    CopyResult filled = fill(store);
    if (!filled) return filled;
    // The new contents reach the disk before the name does: a crash after the rename finds them whole.
    if (auto synced = store.sync(); !synced) return destination_failure(synced.error());
    if (auto renamed = fs.rename(*temporary, resolved); !renamed) return destination_failure(renamed.error());
    return {};
  }();
  if (!replaced) {
    (void)fs.remove_file(*temporary);
    return replaced;
  }
  // Makes the rename itself durable, so that a crash cannot bring the old file back.
  best_effort_fsync_parent_dir(fs, resolved);
  return {};
}

// The checkpoint payload of `state`, refused before anything is written when a decoder would refuse
// it: a checkpoint that cannot be loaded, or a segment header above the payload limit, would stop
// every later open.
Result<Bytes> checkpoint_payload(const DbState& state) {
  CheckpointV0 checkpoint = ZARNITH_TRY(checkpoint_from_state(state));
  Bytes payload = encode_checkpoint_payload_v0(checkpoint);
  ZARNITH_CHECK(check_checkpoint_limits(checkpoint, payload.size()));
  return payload;
}

// Writes the checkpoint segment at the end of the log and publishes it; a failure puts the file
// back as it was, as a failed commit does.
CommitResult append_checkpoint(Store& store, std::uint64_t seg_start, std::uint16_t& format_minor, Bytes payload) {
  if (auto raised = ensure_header_v0_6(store, format_minor); !raised) {
    return std::unexpected(CommitFailure{raised.error(), true});
  }
  return write_restorably(store, seg_start, [&](std::uint64_t log_end) -> Status {
    set_checkpoint_replay_from_offset(payload, log_end + kSegmentHeaderLen + payload.size());
    ZARNITH_CHECK(store.write_all_at(log_end, encode_segment(SegmentType::Checkpoint, payload)));
    ZARNITH_CHECK(append_manifest_and_publish_with_checkpoint(
        store, seg_start, CheckpointRef{log_end, static_cast<std::uint32_t>(payload.size())}));
    // The second sync of a commit: everything the publication wrote is durable before we return.
    return store.sync();
  });
}

}  // namespace

Status Database::checkpoint() {
  if (staging_) return fail(TransactionError{TransactionError::Kind::NestedTransaction});
  ZARNITH_CHECK(check_writable());
  return append_checkpoint_to_file(ZARNITH_TRY(checkpoint_payload(*committed_)));
}

Status Database::append_checkpoint_to_file(Bytes payload) {
  auto written = append_checkpoint(*store_, seg_start_, format_minor_, std::move(payload));
  if (!written) {
    refuse_writes_unless_restored(written.error());
    return fail(std::move(written.error().error));
  }
  return {};
}

Result<Bytes> Database::compacted_image() const {
  // Compaction copies committed state only: an open transaction's staged rows must neither reach
  // the new file nor be dropped by the swap.
  if (staging_) return fail(TransactionError{TransactionError::Kind::NestedTransaction});
  auto state = ZARNITH_TRY(view());
  Database image = ZARNITH_TRY(open_in_memory());
  for (const auto& info : state->catalog.collections()) {
    if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info->id));
    // Every version with its own fields, so that a row still at an older version (one a forced
    // version left as it was) keeps its form; the indexes come with the current version alone,
    // since an older version's fields may not hold their paths.
    auto fields_of = [&](std::uint32_t version) -> const std::vector<FieldDef>& {
      const std::vector<FieldDef>* fields = info->fields_of_version(version);
      return fields && version < info->schema_version ? *fields : info->fields;
    };
    auto indexes_of = [&](std::uint32_t version) {
      return version == info->schema_version ? info->indexes : std::vector<IndexDef>{};
    };
    CollectionId id = ZARNITH_TRY(
        image.register_collection_with_indexes(info->name, fields_of(1), indexes_of(1), *info->primary_field));
    if (id != info->id) {
      return fail(SchemaError::mismatch(SchemaError::Kind::UnexpectedCollectionId, info->id, id));
    }
    for (std::uint32_t version = 2; version <= info->schema_version; ++version) {
      ZARNITH_CHECK(image.register_schema_version_with_indexes_force(id, fields_of(version), indexes_of(version)));
    }
  }
  // Rows go in transactions of many rows: one transaction per row would frame every row with two
  // markers and a manifest and could leave the compacted file larger than the one it replaces.
  std::size_t in_batch = 0;
  for (auto [key, row] : state->latest) {
    if (in_batch == 0) ZARNITH_CHECK(image.begin_transaction());
    ZARNITH_CHECK(image.stage_stored_row(key, row));
    if (++in_batch == kCompactionRowsPerTransaction) {
      ZARNITH_CHECK(image.commit_txn_staging());
      in_batch = 0;
    }
  }
  if (in_batch != 0) ZARNITH_CHECK(image.commit_txn_staging());
  return std::move(image).into_snapshot_bytes();
}

Result<std::uint64_t> Database::compacted_size() const { return ZARNITH_TRY(compacted_image()).size(); }

CopyResult Database::compact_to_with_fsops(FsOps& fs, const std::filesystem::path& destination) const {
  auto image = compacted_image();
  if (!image) return source_failure(image.error());
  return replace_file(fs, destination, "compact", [&](Store& out) { return write_image(out, *image); });
}

Status Database::compact_in_place_with_fsops(FsOps& fs) {
  ZARNITH_CHECK(check_writable());
  auto* old_store = dynamic_cast<FileStore*>(store_.get());
  if (!old_store) return fail(io_error(IoKind::InvalidInput, "compaction in place needs a database file"));
  // Only the holder of the path's writer locks may put another file under its name.
  if (!old_store->holds_writer_lock()) return fail(io_error(IoKind::PermissionDenied, "database opened read-only"));
  Bytes image = ZARNITH_TRY(compacted_image());
  std::filesystem::path target = canonical_db_path(path_);
  // Leftovers only take space; failing to remove them is no reason not to compact.
  (void)remove_maintenance_leftovers(fs, target);

  std::filesystem::path temporary = ZARNITH_TRY(temporary_path(target, "compact"));
  auto created = fs.open_read_write_create_new(temporary);
  if (!created) return fail(created.error());
  auto placed = [&]() -> Result<std::pair<FileStore, FileIdentity>> {
    FileStore replacement = ZARNITH_TRY(FileStore::over_replacement_file(std::move(*created)));
    ZARNITH_CHECK(replacement.write_all_at(0, image));
    // The new file reaches the disk whole before its name becomes the database's.
    ZARNITH_CHECK(replacement.sync());
    FileIdentity identity = ZARNITH_TRY(replacement.identity());
    ZARNITH_CHECK(fs.rename(temporary, target));
    return std::pair{std::move(replacement), identity};
  }();
  if (!placed) {
    (void)fs.remove_file(temporary);
    return fail(placed.error());
  }
  // Makes the rename durable before the new file takes commits, so that a crash cannot bring the
  // old file back without them.
  best_effort_fsync_parent_dir(fs, target);

  auto reopened = open_with_store(std::make_unique<FileStore>(std::move(placed->first)), path_,
                                  RecoveryMode::AutoTruncate);
  if (!reopened) {
    // The path names a new file that this database cannot use, and its own file is no longer
    // reachable through the path. It keeps the path's locks (the lock file's stays with the old
    // store), so no other process opens the path until this database is dropped; its writes
    // would be lost, so it refuses them.
    writes_refused_ = WritesRefused::CompactedFileNotOpened;
    return fail(reopened.error());
  }
  static_cast<FileStore&>(reopened->store()).take_over_writer_locks(*old_store);
  std::unique_ptr<WriterRegistryGuard> guard = std::move(writer_guard_);
  SharedCellRef cell = std::move(*shared_);
  *this = std::move(*reopened);  // drops the old store, which no longer holds the lock file's lock
  writer_guard_ = std::move(guard);
  if (writer_guard_) writer_guard_->rebind(placed->second);
  *shared_ = std::move(cell);
  push_shared_mirror();
  return {};
}

CopyResult Database::export_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& destination) {
  if (staging_) return source_failure(TransactionError{TransactionError::Kind::NestedTransaction});
  if (auto writable = check_writable(); !writable) return source_failure(writable.error());
  auto len = store_->len();
  if (!len) return source_failure(len.error());
  auto bytes = read_bytes_at(*store_, 0, *len);
  if (!bytes) return source_failure(bytes.error());
  VecStore image(std::move(*bytes));
  // The checkpoint goes into the copy first, and into this database's file only once the copy is
  // in place: a failed export leaves the file as it was. A state no checkpoint can hold (above the
  // decoder's limits) is exported without one; the copy then replays its log when opened.
  auto payload = checkpoint_payload(*committed_);
  if (payload) {
    std::uint16_t image_minor = format_minor_;
    if (auto written = append_checkpoint(image, seg_start_, image_minor, *payload); !written) {
      return source_failure(std::move(written.error().error));
    }
  }
  CopyResult copied = replace_file(fs, destination, "export", [&](Store& out) { return write_image(out, image.bytes()); });
  if (!copied) return copied;
  // A file opened without write access (a plain read-only handle) is exported as it is.
  if (!payload || file_lacks_write_access()) return {};
  if (auto written = append_checkpoint_to_file(std::move(*payload)); !written) return source_failure(written.error());
  return {};
}

CopyResult restore_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& snapshot,
                                               const std::filesystem::path& destination) {
  return replace_file(fs, destination, "restore", [&](Store& out) { return copy_file_into(fs, snapshot, out); });
}

Result<std::vector<std::filesystem::path>> remove_maintenance_leftovers(FsOps& fs, const std::filesystem::path& path) {
  std::filesystem::path target = canonical_db_path(path);
  std::string stem = temporary_name_stem(target);
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::vector<std::filesystem::path> leftovers;
  std::error_code listed;
  for (std::filesystem::directory_iterator it(dir, listed), end; !listed && it != end; it.increment(listed)) {
    auto owner = temporary_file_owner(it->path().filename().string(), stem);
    if (owner && !process_is_running(*owner)) leftovers.push_back(it->path());
  }
  if (listed) return fail(errno_error(listed.value()));
  std::vector<std::filesystem::path> removed;
  for (auto& leftover : leftovers) {
    if (auto gone = fs.remove_file(leftover); !gone) {
      // Another process removing the same leftover is no failure.
      auto io = gone.error().as<IoError>();
      if (io && io->kind == IoKind::NotFound) continue;
      return fail(gone.error());
    }
    removed.push_back(std::move(leftover));
  }
  return removed;
}

}  // namespace zarnith
