// The real-file-system entry points of the maintenance that needs no open database.
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/salvage.hpp"
#include "db/txn_staging.hpp"
#include "storage/file_store.hpp"
#include "zarnith/database.hpp"
#include "zarnith/maintenance.hpp"

namespace zarnith {

// Each entry point builds a StdFsOps on the stack and forwards to its FsOps-taking variant. These
// variants run the same maintenance against the real file system.
Result<SalvageReport> salvage_database_file(const std::filesystem::path& path) {
  StdFsOps fs;
  return salvage_database_file(fs, path);
}

CopyResult restore_snapshot_to_path(const std::filesystem::path& snapshot, const std::filesystem::path& destination) {
  StdFsOps fs;
  return restore_snapshot_to_path_with_fsops(fs, snapshot, destination);
}

Result<std::vector<std::filesystem::path>> remove_maintenance_leftovers(const std::filesystem::path& path) {
  StdFsOps fs;
  return remove_maintenance_leftovers(fs, path);
}

// The same forwarding applies to the open-database operations. compact_to is const and leaves this
// database untouched.
Status Database::compact_in_place() {
  StdFsOps fs;
  return compact_in_place_with_fsops(fs);
}

CopyResult Database::compact_to(const std::filesystem::path& destination) const {
  StdFsOps fs;
  return compact_to_with_fsops(fs, destination);
}

CopyResult Database::export_snapshot_to_path(const std::filesystem::path& destination) {
  StdFsOps fs;
  return export_snapshot_to_path_with_fsops(fs, destination);
}

// The path is canonicalized before the file is opened locked. The returned object owns the locked
// FileStore. An open failure is returned without creating a lock object.
Result<DatabaseFileLock> DatabaseFileLock::acquire(const std::filesystem::path& path) {
  FileStore locked = ZARNITH_TRY(FileStore::open_locked(canonical_db_path(path), true));
  return DatabaseFileLock(std::make_unique<FileStore>(std::move(locked)));
}

// The lock object takes ownership of the store. Moving the lock object transfers that ownership.
DatabaseFileLock::DatabaseFileLock(std::unique_ptr<FileStore> file) : file_(std::move(file)) {}
DatabaseFileLock::DatabaseFileLock(DatabaseFileLock&&) noexcept = default;
DatabaseFileLock& DatabaseFileLock::operator=(DatabaseFileLock&&) noexcept = default;
DatabaseFileLock::~DatabaseFileLock() = default;

}  // namespace zarnith
