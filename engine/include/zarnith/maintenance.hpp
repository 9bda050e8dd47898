// Maintenance of database files that needs no open database: salvage of a log that holds
// damage, removal of what killed maintenance left beside a file, restore of a snapshot, and the
// writer locks a command holds on a file it is about to replace. Compaction, checkpoints and export
// work on an open database and are members of Database.
//
// Every function here works on the real file system; the overloads that take an `FsOps` run the
// same operation through another one (tests inject failures with it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarnith/error.hpp"

namespace zarnith {

class FsOps;
class FileStore;

// A copy into a destination file that failed, and whether it failed at the destination (making,
// writing, syncing or renaming the destination's file) rather than at what was copied.
struct CopyFailure {
  DbError error;
  bool at_destination;
};

using CopyResult = std::expected<void, CopyFailure>;

// A complete segment header that does not decode, with data behind it.
struct SegmentDamage {
  std::uint64_t offset;
  DbError error;
};

// What salvage did: see `salvage_database_file`.
struct SalvageReport {
  std::uint64_t cut_bytes = 0;
  std::optional<std::string> reason;   // the recovery reason word of the cut
  std::optional<SegmentDamage> damage;  // the first undecodable segment header, if the log had one
  std::uint64_t commit_markers_beyond = 0;
  std::optional<std::filesystem::path> backup;  // the file as it was, kept whenever bytes were cut
  // Set when the file, once cut, still did not open; the backup holds it as it was.
  std::optional<DbError> reopen_error;
};

// Salvage of a database file whose log holds damage (what `zarnith recover --salvage` does).
// Recovery refuses a log in which a segment header that does not decode has data behind it: that
// is damage, not a torn write. Salvage cuts such a log at the end of the last complete transaction
// before the first undecodable header, after keeping a copy of the whole file beside it, reports
// what it cut and how many commit markers lay beyond the cut, and completes the recovery as an
// auto-truncating open does. A log without damage is recovered as usual. `path` must exist.
Result<SalvageReport> salvage_database_file(const std::filesystem::path& path);

// Atomically replaces `destination` (a symbolic link: the file it names) by a copy of the snapshot
// file; no database is involved.
CopyResult restore_snapshot_to_path(const std::filesystem::path& snapshot, const std::filesystem::path& destination);
CopyResult restore_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& snapshot,
                                               const std::filesystem::path& destination);

// Removes what killed compactions, restores and exports left beside the database file at `path`:
// their temporary files and backups, named "<file name>.<operation>.<process id>.<time>.tmp" or
// ".bak", of processes that are no longer running. Returns the paths removed.
Result<std::vector<std::filesystem::path>> remove_maintenance_leftovers(const std::filesystem::path& path);
Result<std::vector<std::filesystem::path>> remove_maintenance_leftovers(FsOps& fs, const std::filesystem::path& path);

// The writer locks of an existing database file, held for as long as the value lives: a command
// that replaces a database file holds them, so that no other process has that file open meanwhile.
// They are the locks of the file the path names (a symbolic link's target), the ones a process
// using the file holds.
class DatabaseFileLock {
 public:
  static Result<DatabaseFileLock> acquire(const std::filesystem::path& path);
  DatabaseFileLock(DatabaseFileLock&&) noexcept;
  DatabaseFileLock& operator=(DatabaseFileLock&&) noexcept;
  ~DatabaseFileLock();

 private:
  explicit DatabaseFileLock(std::unique_ptr<FileStore> file);
  std::unique_ptr<FileStore> file_;
};

}  // namespace zarnith
