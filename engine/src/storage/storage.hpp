// Storage backends: a positional byte store with a length, reads and writes at absolute offsets,
// truncation and a durability barrier. Every database component is written against `Store`.
//
// Cross-process locking of a database path P (all locks are non-blocking flock):
//   writable FileStore   exclusive lock on P, and on "P.writer.lock" held once per process
//                        through the process-wide `writer_locks` table (reference counted);
//   read-only FileStore  shared lock on "P.writer.lock", unless this process is P's writer, in
//                        which case it takes no lock at all.
// So one process writes a path, a writer excludes readers of other processes and vice versa.
// Lock files are created on demand and never removed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::uint64_t> len() = 0;
  // Fills all of `dst` from [offset, offset + dst.size()); fails if any byte lies past the end.
  virtual Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) = 0;
  // Writes all bytes; the image grows (zero-filled) when offset lies past the end.
  virtual Status write_all_at(std::uint64_t offset, ByteView src) = 0;
  virtual Status truncate(std::uint64_t new_len) = 0;
  // Returns once everything written so far is on stable storage.
  virtual Status sync() = 0;
};

// Reads `n` bytes at `offset` into a new buffer.
Result<Bytes> read_bytes_at(Store& store, std::uint64_t offset, std::uint64_t n);

inline DbError io_error(IoKind kind, std::string message) { return IoError::custom(kind, std::move(message)); }
inline DbError errno_error(int err) { return IoError::from_errno(err); }

// Which file an open descriptor refers to (device and inode): two names of one file share it, and
// a file put in place of another under the same name has a different one.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `path` names now (following symbolic links).
Result<FileIdentity> identity_of_path(const std::filesystem::path& path);

// An owned POSIX file descriptor; closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  // open(2) with the given flags and mode 0666 (before the process mask).
  static Result<FileHandle> open(const std::filesystem::path& path, int flags);
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset();
  Result<std::uint64_t> len() const;
  Result<FileIdentity> identity() const;
  // Whether the descriptor was opened with write access (a write through one without it fails
  // before changing anything).
  bool writable() const;
  // fsync, or the platform's full-flush request where it has one.
  Status sync() const;

 private:
  int fd_ = -1;
};

// A growable in-memory image, exclusively owned.
class VecStore final : public Store {
 public:
  VecStore() = default;
  explicit VecStore(Bytes data) : data_(std::move(data)) {}
  Result<std::uint64_t> len() override { return data_.size(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override;
  Status write_all_at(std::uint64_t offset, ByteView src) override;
  Status truncate(std::uint64_t new_len) override;
  Status sync() override { return {}; }

  const Bytes& bytes() const { return data_; }
  Bytes take_bytes() && { return std::move(data_); }

 private:
  Bytes data_;
};

// One open file, read and written without caching; interrupted calls are retried.
class RawFileStore final : public Store {
 public:
  explicit RawFileStore(FileHandle file) : file_(std::move(file)) {}
  Result<std::uint64_t> len() override { return file_.len(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override;
  Status write_all_at(std::uint64_t offset, ByteView src) override;
  Status truncate(std::uint64_t new_len) override;
  Status sync() override { return file_.sync(); }
  const FileHandle& file() const { return file_; }

 private:
  FileHandle file_;
};

// Value of the process-wide writer lock table: how many writable stores of this process use the
// lock file, and the open lock file carrying the exclusive lock.
struct WriterLockState {
  std::uint64_t count = 0;
  FileHandle lock_file;
};

struct WriterLockTable {
  std::mutex mutex;
  std::map<std::filesystem::path, WriterLockState> entries;
};

// The process-wide writer lock table; created on first use and never destroyed.
WriterLockTable& writer_locks();

// A writable store's claim on its `writer_locks` entry; dropping it releases the claim.
class WriterLockGuard {
 public:
  explicit WriterLockGuard(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}
  WriterLockGuard(WriterLockGuard&& o) noexcept : lock_path_(std::move(o.lock_path_)), armed_(std::exchange(o.armed_, false)) {}
  WriterLockGuard(const WriterLockGuard&) = delete;
  WriterLockGuard& operator=(const WriterLockGuard&) = delete;
  WriterLockGuard& operator=(WriterLockGuard&&) = delete;
  ~WriterLockGuard();

 private:
  std::filesystem::path lock_path_;
  bool armed_ = true;
};

}  // namespace zarnith
