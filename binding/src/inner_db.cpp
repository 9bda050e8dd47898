/*
 * Opens the engine database behind one Python handle, either file-backed or in memory, and checks
 * each kind-specific operation against the handle's kind. A call on the wrong kind returns a
 * ValueError CallError. Snapshot files are handled whole through POSIX descriptors:
 * open_snapshot_file reads the file into memory and opens from those bytes, and an in-memory
 * export writes its image with write_whole_file, synced before it returns. Engine results become
 * CallResults through CallError's DbError constructor. A failed copy result is first reduced to
 * its engine error.
 */
#include "inner_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarnith::py {
namespace {

// Reads errno at once, so it must run straight after the failing call, before anything else can
// overwrite errno.
DbError last_os_error() { return IoError::from_errno(errno); }

// Closes the descriptor when the scope ends, whatever path leaves it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a close can bring (a delayed write failure).
  Status close() {
    // Setting fd_ to -1 first keeps the destructor from closing the same descriptor again, whether
    // or not this close succeeds.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
  }

 private:
  int fd_;
};

Result<Bytes> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(last_os_error());
  Bytes contents;
  // Reads in 64 KiB chunks (1 << 16 bytes) held on the stack and appends each one to contents
  // until read returns 0 at end of file.
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than reported as an I/O error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) return contents;
    contents.insert(contents.end(), chunk, chunk + n);
  }
}

Status write_whole_file(const std::filesystem::path& path, ByteView contents) {
  // Creates the destination or truncates it; the process umask narrows mode 0666.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(last_os_error());
  // write may accept fewer bytes than asked, so done advances by each count until the whole view
  // is written. An empty view writes nothing but is still synced.
  for (std::size_t done = 0; done < contents.size();) {
    ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    done += static_cast<std::size_t>(n);
  }
  // The export is complete when the call returns: its bytes are on disk, as a file-backed export's are.
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  // Closing through close() rather than the destructor lets a failed close become the export's
  // error.
  return file.close();
}

CallResult<void> copy_result(CopyResult result) {
  // Only the engine error inside the copy failure is kept for the caller.
  if (!result) return std::unexpected(CallError(std::move(result.error().error)));
  return {};
}

}  // namespace

std::expected<RecoveryMode, std::string> resolve_recovery_mode(bool read_only,
                                                               std::optional<std::string_view> recovery) {
  if (!recovery) return read_only ? RecoveryMode::Strict : RecoveryMode::AutoTruncate;
  // The words are matched exactly and with case, so "Strict" falls through to the error.
  if (*recovery == "auto_truncate") return RecoveryMode::AutoTruncate;
  if (*recovery == "strict") return RecoveryMode::Strict;
  return std::unexpected("recovery must be 'strict' or 'auto_truncate', got " + debug_quote(*recovery));
}

Result<InnerDb> InnerDb::open_file(const std::filesystem::path& path, RecoveryMode mode, bool read_only) {
  // The engine takes a writable flag, which is the inverse of read_only.
  return InnerDb(Kind::FileBacked, ZARNITH_TRY(Database::open_with_options(path, mode, !read_only)));
}

Result<InnerDb> InnerDb::open_in_memory() { return InnerDb(Kind::InMemory, ZARNITH_TRY(Database::open_in_memory())); }

Result<InnerDb> InnerDb::open_snapshot_bytes(Bytes image) {
  return InnerDb(Kind::InMemory, ZARNITH_TRY(Database::from_snapshot_bytes(std::move(image))));
}

Result<InnerDb> InnerDb::open_snapshot_file(const std::filesystem::path& path) {
  // A failed read returns its I/O error before any database is opened.
  return open_snapshot_bytes(ZARNITH_TRY(read_whole_file(path)));
}

Status InnerDb::finish_transaction(bool rollback) {
  if (rollback) {
    // Rollback always reports success; only a commit can fail here.
    db_.rollback();
    return {};
  }
  return db_.commit_txn_staging();
}

CallResult<Bytes> InnerDb::snapshot_bytes() const {
  if (kind_ != Kind::InMemory) {
    return std::unexpected(CallError::value("snapshot_bytes is only supported for in-memory databases"));
  }
  return db_.snapshot_bytes();
}

CallResult<void> InnerDb::compact_in_place() {
  if (kind_ != Kind::FileBacked) {
    return std::unexpected(CallError::value("compact_in_place is only supported for file-backed databases"));
  }
  return db_.compact_in_place();
}

CallResult<void> InnerDb::compact_to(const std::filesystem::path& destination) const {
  if (kind_ != Kind::FileBacked) {
    return std::unexpected(CallError::value("compact_to is only supported for file-backed databases"));
  }
  return copy_result(db_.compact_to(destination));
}

CallResult<void> InnerDb::export_snapshot_to_path(const std::filesystem::path& destination) {
  switch (kind_) {
    case Kind::FileBacked:
      return copy_result(db_.export_snapshot_to_path(destination));
    case Kind::InMemory: {
      // The whole image is built before the destination is opened, so a snapshot failure leaves
      // the file untouched.
      Bytes image = ZARNITH_TRY(db_.snapshot_bytes());
      return write_whole_file(destination, image);
    }
  }
  // Reached only if kind_ holds a value that is neither enumerator.
  return {};
}

}  // namespace zarnith::py
