#include "fs_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zarnith {

Status StdFsOps::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Status StdFsOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Result<std::uint64_t> StdFsOps::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  RawFileStore src(ZARNITH_TRY(FileHandle::open(from, O_RDONLY)));
  RawFileStore dst(ZARNITH_TRY(FileHandle::open(to, O_WRONLY | O_CREAT | O_TRUNC)));
  std::uint64_t total = ZARNITH_TRY(src.len());
  Bytes buf(1 << 20);
  for (std::uint64_t done = 0; done < total;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - done));
    ZARNITH_CHECK(src.read_exact_at(done, std::span(buf.data(), n)));
    ZARNITH_CHECK(dst.write_all_at(done, ByteView(buf.data(), n)));
    done += n;
  }
  return total;
}

Result<FileHandle> StdFsOps::open_read(const std::filesystem::path& path) { return FileHandle::open(path, O_RDONLY); }

Result<FileHandle> StdFsOps::open_dir(const std::filesystem::path& path) {
  return FileHandle::open(path, O_RDONLY | O_DIRECTORY);
}

Result<FileHandle> StdFsOps::open_read_write_create_truncate(const std::filesystem::path& path) {
  return FileHandle::open(path, O_RDWR | O_CREAT | O_TRUNC);
}

Result<FileHandle> StdFsOps::open_read_write_create_new(const std::filesystem::path& path) {
  return FileHandle::open(path, O_RDWR | O_CREAT | O_EXCL);
}

Result<Bytes> StdFsOps::read(const std::filesystem::path& path) {
  RawFileStore file(ZARNITH_TRY(FileHandle::open(path, O_RDONLY)));
  std::uint64_t n = ZARNITH_TRY(file.len());
  return read_bytes_at(file, 0, n);
}

Status StdFsOps::write(const std::filesystem::path& path, ByteView bytes) {
  RawFileStore file(ZARNITH_TRY(FileHandle::open(path, O_WRONLY | O_CREAT | O_TRUNC)));
  return file.write_all_at(0, bytes);
}

Status StdFsOps::hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

void best_effort_fsync_parent_dir(FsOps& fs, const std::filesystem::path& path) {
  if (!path.has_parent_path()) return;
  if (auto dir = fs.open_dir(path.parent_path())) (void)dir->sync();
}

}  // namespace zarnith
