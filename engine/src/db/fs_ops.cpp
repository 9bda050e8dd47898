/*
 * Implements FsOps with POSIX calls. Each failing system call is reported as an error built from
 * errno. Whole-file reads and writes go through RawFileStore.
 */
#include "db/fs_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zarnith {

Status StdFsOps::remove_file(const std::filesystem::path& path) {
  // Removes only the directory entry, and errno is read right after the failing call.
  if (::unlink(path.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Status StdFsOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // POSIX rename replaces an existing `to` in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Result<FileHandle> StdFsOps::open_read(const std::filesystem::path& path) { return FileHandle::open(path, O_RDONLY); }

Result<FileHandle> StdFsOps::open_dir(const std::filesystem::path& path) {
  return FileHandle::open(path, O_RDONLY | O_DIRECTORY);
}

Result<FileHandle> StdFsOps::open_read_write_create_new(const std::filesystem::path& path) {
  // O_EXCL makes this fail when the file already exists.
  return FileHandle::open(path, O_RDWR | O_CREAT | O_EXCL);
}

Result<Bytes> StdFsOps::read(const std::filesystem::path& path) {
  RawFileStore file(ZARNITH_TRY(FileHandle::open(path, O_RDONLY)));
  std::uint64_t n = ZARNITH_TRY(file.len());
  // The length is taken once, at open time, and that many bytes are read from offset 0.
  return read_bytes_at(file, 0, n);
}

Status StdFsOps::write(const std::filesystem::path& path, ByteView bytes) {
  // O_TRUNC discards any existing content before the bytes are written from offset 0.
  RawFileStore file(ZARNITH_TRY(FileHandle::open(path, O_WRONLY | O_CREAT | O_TRUNC)));
  return file.write_all_at(0, bytes);
}

void best_effort_fsync_parent_dir(FsOps& fs, const std::filesystem::path& path) {
  // A bare file name has no parent path, so "." is used.
  auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto dir = fs.open_dir(parent)) (void)dir->sync();
}

}  // namespace zarnith
