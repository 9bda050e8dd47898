// Whole-file operations used by maintenance (copy, rename, remove, directory flushes). An
// interface so that tests can inject failures; `StdFsOps` works on the real file system.
#pragma once

#include <filesystem>

#include "../storage.hpp"

namespace zarnith {

class FsOps {
 public:
  virtual ~FsOps() = default;
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Result<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Result<FileHandle> open_read(const std::filesystem::path& path) = 0;
  virtual Result<FileHandle> open_dir(const std::filesystem::path& path) = 0;
  virtual Result<FileHandle> open_read_write_create_truncate(const std::filesystem::path& path) = 0;
  virtual Result<FileHandle> open_read_write_create_new(const std::filesystem::path& path) = 0;
  virtual Result<Bytes> read(const std::filesystem::path& path) = 0;
  virtual Status write(const std::filesystem::path& path, ByteView bytes) = 0;
  // A second name for an existing file (fails where the file system has no hard links).
  virtual Status hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) = 0;
};

class StdFsOps final : public FsOps {
 public:
  Status remove_file(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<FileHandle> open_read(const std::filesystem::path& path) override;
  Result<FileHandle> open_dir(const std::filesystem::path& path) override;
  Result<FileHandle> open_read_write_create_truncate(const std::filesystem::path& path) override;
  Result<FileHandle> open_read_write_create_new(const std::filesystem::path& path) override;
  Result<Bytes> read(const std::filesystem::path& path) override;
  Status write(const std::filesystem::path& path, ByteView bytes) override;
  Status hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) override;
};

// Flushes the directory entry of `path`; every failure is ignored.
void best_effort_fsync_parent_dir(FsOps& fs, const std::filesystem::path& path);

}  // namespace zarnith
