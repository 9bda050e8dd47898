/*
 * Implements the Store backends and file helpers. FileHandle owns a descriptor and wraps open,
 * fstat, fcntl and fsync, retrying on EINTR. VecStore serves reads and writes from a byte vector.
 * RawFileStore turns pread and pwrite into whole-buffer loops. WriterLockGuard gives back one
 * reference to a writer_locks entry under the table's mutex.
 */
#include "storage/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarnith {

Result<Bytes> read_bytes_at(Store& store, std::uint64_t offset, std::uint64_t n) {
  // The n-byte buffer is allocated before reading, so n must already be bounded by the caller.
  Bytes out(n);
  ZARNITH_CHECK(store.read_exact_at(offset, out));
  return out;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Self-move is skipped, because reset would otherwise close the descriptor this object is about
  // to keep.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptor is not inherited across exec; the call is
    // retried when a signal interrupts it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  return FileHandle(fd);
}

Result<std::uint64_t> FileHandle::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileIdentity> FileHandle::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileIdentity> identity_of_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error(errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool FileHandle::writable() const {
  int flags = ::fcntl(fd_, F_GETFL);
  // O_ACCMODE isolates the access mode, so O_WRONLY and O_RDWR both count as writable; a failing
  // fcntl counts as not writable.
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

Status FileHandle::sync() const {
#if defined(__APPLE__)
  // If the full-flush request fails, control falls through to plain fsync.
  if (::fcntl(fd_, F_FULLFSYNC) == 0) return {};
#endif
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno_error(errno));
  return {};
}

Status VecStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) {
  // saturating_add keeps an offset near the top of the range from wrapping around to a small end
  // that would pass the check.
  if (saturating_add(offset, dst.size()) > data_.size()) {
    return fail(io_error(IoKind::UnexpectedEof, "read past end of VecStore"));
  }
  if (!dst.empty()) std::memcpy(dst.data(), data_.data() + offset, dst.size());
  return {};
}

Status VecStore::write_all_at(std::uint64_t offset, ByteView src) {
  std::uint64_t end;
  if (!checked_add(offset, src.size(), end)) return fail(io_error(IoKind::InvalidInput, "overflow"));
  // Writing past the end zero-fills the gap: a 4-byte write at offset 10 into a 6-byte image
  // leaves bytes 6..9 zero and a length of 14.
  if (end > data_.size()) data_.resize(end, 0);
  if (!src.empty()) std::memcpy(data_.data() + offset, src.data(), src.size());
  return {};
}

Status VecStore::truncate(std::uint64_t new_len) {
  // This only shrinks; a new_len at or above the current size leaves the image as it is.
  if (new_len < data_.size()) data_.resize(new_len);
  return {};
}

Status RawFileStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) {
  std::size_t done = 0;
  while (done < dst.size()) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + done; a return of 0
    // means the file ended before dst was full.
    ssize_t n = ::pread(file_.fd(), dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail(io_error(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status RawFileStore::write_all_at(std::uint64_t offset, ByteView src) {
  std::size_t done = 0;
  while (done < src.size()) {
    ssize_t n = ::pwrite(file_.fd(), src.data() + done, src.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // A write that makes no progress would loop forever, so it is reported as WriteZero.
    if (n == 0) return fail(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status RawFileStore::truncate(std::uint64_t new_len) {
  int rc;
  do {
    // ftruncate both shrinks and extends the file.
    rc = ::ftruncate(file_.fd(), static_cast<off_t>(new_len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno_error(errno));
  return {};
}

WriterLockTable& writer_locks() {
  static auto* table = new WriterLockTable();  // never destroyed: stores may outlive static teardown
  return *table;
}

WriterLockGuard::~WriterLockGuard() {
  // A moved-from guard has armed_ false and gives back nothing.
  if (!armed_) return;
  auto& table = writer_locks();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(lock_path_);
  if (it == table.entries.end()) return;
  // Each armed guard takes back one reference. A count already at zero is not decremented below
  // it.
  if (it->second.count > 0) --it->second.count;
  if (it->second.count == 0) table.entries.erase(it);  // closes the lock file, releasing its lock
}

}  // namespace zarnith
