// The backend of a database file: the file behind its page cache, plus the locks that keep one
// writer per path (see storage.hpp for the protocol). `len` always asks the file system, never
// the cache; `sync` is a full flush of data and metadata. A writable store's locks are given up
// only when it is dropped, or handed to the store of a file that replaces its file under the same
// name, without a moment in which nobody holds them.
#pragma once

#include <filesystem>
#include <optional>

#include "storage/pager.hpp"
#include "storage/storage.hpp"

namespace zarnith {

// Opens a file as FileHandle::open does; a test puts its own in place to make an open fail.
using OpenFile = Result<FileHandle> (*)(const std::filesystem::path& path, int flags);

// The lock file on which a read-only store takes its shared lock: opened read-write and created
// when missing, or, where the file system refuses that (no write permission, a read-only file
// system), an existing lock file opened read-only, which locks just as well. A closed handle when
// there is no lock file and none can be created: a writer creates the lock file when it opens, so
// without one no writer can exist, and the reader needs no lock.
Result<FileHandle> open_reader_lock_file(const std::filesystem::path& lock_path, OpenFile open_file = FileHandle::open);

class FileStore final : public Store {
 public:
  // Opens `db_path` for writing (creating it) under the writer locks, or for reading under the
  // shared lock of its lock file.
  static Result<FileStore> open_locked(const std::filesystem::path& db_path, bool writable);
  // A store over an already opened file, with no locks and no lock bookkeeping.
  static FileStore over_file(FileHandle file);
  // A store over a new file that is to take the place of a database file under its name: the new
  // file is locked exclusively now, so that it is locked from the moment the name reaches it. It
  // takes over the replaced store's writer locks with `take_over_writer_locks`.
  static Result<FileStore> over_replacement_file(FileHandle file);
  static std::filesystem::path lock_path_for_db_path(const std::filesystem::path& db_path);

  FileStore(FileStore&&) noexcept = default;
  FileStore& operator=(FileStore&&) noexcept = default;

  Result<std::uint64_t> len() override { return paged_->len(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    return paged_->read_exact_at(offset, dst);
  }
  Status write_all_at(std::uint64_t offset, ByteView src) override { return paged_->write_all_at(offset, src); }
  Status truncate(std::uint64_t new_len) override { return paged_->truncate(new_len); }
  Status sync() override { return paged_->sync(); }

  // Moves `replaced`'s claim on the writer lock table (and so the lock file's exclusive lock) to
  // this store, without releasing it in between; `replaced` keeps only its own file's lock.
  void take_over_writer_locks(FileStore& replaced);
  bool holds_writer_lock() const { return guard_.has_value(); }
  // Whether the database file is open with write access.
  bool writable() const { return paged_->file().writable(); }
  Result<FileIdentity> identity() const { return paged_->file().identity(); }
  PagedStore& paged() { return *paged_; }

 private:
  FileStore(std::optional<WriterLockGuard> guard, PagedStore paged, FileHandle shared_lock_file)
      : shared_lock_file_(std::move(shared_lock_file)), guard_(std::move(guard)), paged_(std::move(paged)) {}

  // Declared in reverse order of release: the database file (and its lock) goes first, then the
  // writer-table claim, then the shared lock.
  FileHandle shared_lock_file_;
  std::optional<WriterLockGuard> guard_;
  std::optional<PagedStore> paged_;
};

}  // namespace zarnith
