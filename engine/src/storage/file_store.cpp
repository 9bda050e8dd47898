#include "storage/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>

namespace zarnith {
namespace {

bool try_flock(const FileHandle& file, int op, int& err) {
  int rc;
  do {
    rc = ::flock(file.fd(), op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  err = rc == 0 ? 0 : errno;
  return rc == 0;
}

DbError locked_by_another_process(int err) {
  return io_error(IoKind::WouldBlock,
                  fmt::format("database file is locked by another process: {}", IoError::from_errno(err).text()));
}

PagedStore paged_over(FileHandle file) { return PagedStore::with_max_pages(std::move(file), kPageSize, kCachedPages); }

// The file system will not let this process write or create the file: no permission, or a
// read-only file system.
bool refuses_writing(const DbError& error) {
  const IoError* io = error.as<IoError>();
  return io != nullptr && (io->os_errno == EACCES || io->os_errno == EPERM || io->os_errno == EROFS);
}

bool is_missing(const DbError& error) {
  const IoError* io = error.as<IoError>();
  return io != nullptr && io->os_errno == ENOENT;
}

}  // namespace

Result<FileHandle> open_reader_lock_file(const std::filesystem::path& lock_path, OpenFile open_file) {
  auto created = open_file(lock_path, O_RDWR | O_CREAT);
  if (created || !refuses_writing(created.error())) return created;
  auto existing = open_file(lock_path, O_RDONLY);
  if (existing) return existing;
  if (is_missing(existing.error())) return FileHandle();
  return created;
}

std::filesystem::path FileStore::lock_path_for_db_path(const std::filesystem::path& db_path) {
  return std::filesystem::path(db_path.native() + ".writer.lock");
}

FileStore FileStore::over_file(FileHandle file) { return FileStore(std::nullopt, paged_over(std::move(file)), {}); }

Result<FileStore> FileStore::over_replacement_file(FileHandle file) {
  int err;
  if (!try_flock(file, LOCK_EX, err)) return fail(locked_by_another_process(err));
  return over_file(std::move(file));
}

void FileStore::take_over_writer_locks(FileStore& replaced) {
  guard_.reset();
  // The moved-from guard is disarmed, so dropping it releases nothing.
  if (replaced.guard_) guard_.emplace(std::move(*replaced.guard_));
  replaced.guard_.reset();
}

Result<FileStore> FileStore::open_locked(const std::filesystem::path& db_path, bool writable) {
  auto lock_path = lock_path_for_db_path(db_path);
  auto& table = writer_locks();
  if (!writable) {
    FileHandle db = ZARNITH_TRY(FileHandle::open(db_path, O_RDONLY));
    {
      std::lock_guard lock(table.mutex);
      if (table.entries.contains(lock_path)) return FileStore(std::nullopt, paged_over(std::move(db)), {});
    }
    FileHandle lock_file = ZARNITH_TRY(open_reader_lock_file(lock_path));
    int err;
    if (lock_file.is_open() && !try_flock(lock_file, LOCK_SH, err)) {
      return fail(io_error(IoKind::WouldBlock, "database is locked by another process"));
    }
    return FileStore(std::nullopt, paged_over(std::move(db)), std::move(lock_file));
  }

  {
    std::lock_guard lock(table.mutex);
    if (table.entries.contains(lock_path)) {
      return fail(io_error(IoKind::AlreadyExists,
                           fmt::format("writable storage already open for this path in this process: {}",
                                       db_path.string())));
    }
  }
  int err;
  FileHandle db;
  for (;;) {
    db = ZARNITH_TRY(FileHandle::open(db_path, O_RDWR | O_CREAT));
    if (!try_flock(db, LOCK_EX, err)) return fail(locked_by_another_process(err));
    // Between our open and our lock, a compaction in another process may have renamed a new file
    // over the path and let go of its locks: the lock we hold is then on a file that no longer
    // has the name, and a commit to it would be lost. Whoever holds the lock on the file the
    // path names is the only one who may replace it, so once the two agree they stay agreed.
    if (ZARNITH_TRY(db.identity()) == ZARNITH_TRY(identity_of_path(db_path))) break;
  }
  {
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(lock_path); it != table.entries.end()) {
      it->second.count = saturating_add(it->second.count, 1);
    } else {
      // Opening and locking the lock file happens under the table mutex so that no other thread
      // of this process can race to create a second descriptor for it.
      FileHandle lock_file = ZARNITH_TRY(FileHandle::open(lock_path, O_RDWR | O_CREAT));
      if (!try_flock(lock_file, LOCK_EX, err)) return fail(errno_error(err));
      table.entries.insert_or_assign(lock_path, WriterLockState{1, std::move(lock_file)});
    }
  }
  return FileStore(WriterLockGuard(lock_path), paged_over(std::move(db)), {});
}

}  // namespace zarnith
