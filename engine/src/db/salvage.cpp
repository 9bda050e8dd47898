#include "db/salvage.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/file_format.hpp"
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/txn_staging.hpp"
#include "storage/file_store.hpp"
#include "zarnith/database.hpp"

namespace zarnith {
namespace {

constexpr std::uint64_t kBackupChunk = 1 << 20;

// The minor of a file whose log salvage can scan (header and superblocks present), or nothing.
Result<std::optional<std::uint16_t>> log_minor(Store& store, std::uint64_t len) {
  if (len < kSegStart) return std::nullopt;
  auto header = decode_header(ZARNITH_TRY(read_bytes_at(store, 0, kFileHeaderLen)));
  if (!header || header->minor < kFormatMinorFirstWithSuperblocks) return std::nullopt;
  return header->minor;
}

// Copies the first `len` bytes of `store` to a new file "<path>.salvage.<nanoseconds>.bak".
Result<std::filesystem::path> write_backup(FsOps& fs, Store& store, const std::filesystem::path& path,
                                           std::uint64_t len) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::filesystem::path backup = fmt::format("{}.salvage.{}.bak", path.string(), std::max<std::int64_t>(nanos.count(), 0));
  FileStore copy = FileStore::over_file(ZARNITH_TRY(fs.open_read_write_create_new(backup)));
  Status written = [&]() -> Status {
    for (std::uint64_t at = 0; at < len; at += kBackupChunk) {
      ZARNITH_CHECK(copy.write_all_at(at, ZARNITH_TRY(read_bytes_at(store, at, std::min(kBackupChunk, len - at)))));
    }
    // The copy is on disk before the original is cut, so a crash in between leaves both.
    return copy.sync();
  }();
  if (!written) {
    (void)fs.remove_file(backup);
    return fail(std::move(written.error()));
  }
  best_effort_fsync_parent_dir(fs, backup);
  return backup;
}

}  // namespace

Result<SalvageReport> salvage_database_file(FsOps& fs, const std::filesystem::path& path) {
  // The writable open below creates a missing file; salvage never makes a new database.
  ZARNITH_CHECK(fs.open_read(path));
  auto store = std::make_unique<FileStore>(ZARNITH_TRY(FileStore::open_locked(path, true)));
  SalvageReport report;
  std::uint64_t len = ZARNITH_TRY(store->len());
  if (auto minor = ZARNITH_TRY(log_minor(*store, len))) {
    SalvageScan scan = ZARNITH_TRY(salvage_end_for_recovery(*store, *minor));
    report.damage = std::move(scan.damage);
    report.commit_markers_beyond = scan.commit_markers_beyond;
    if (scan.recovery.safe_end < len) {
      report.backup = ZARNITH_TRY(write_backup(fs, *store, path, len));
      report.cut_bytes = len - scan.recovery.safe_end;
      report.reason = scan.recovery.reason;
      ZARNITH_CHECK(store->truncate(scan.recovery.safe_end));
      // The cut is durable before the open below publishes a manifest behind it.
      ZARNITH_CHECK(store->sync());
    }
  }
  auto db = Database::open_with_store(std::move(store), path, RecoveryMode::AutoTruncate);
  if (!db) {
    if (!report.backup) return fail(std::move(db.error()));
    report.reopen_error = std::move(db.error());
    return report;
  }
  report.cut_bytes += db->truncated_bytes();
  if (!report.reason) report.reason = db->truncate_reason();
  return report;
}

}  // namespace zarnith
