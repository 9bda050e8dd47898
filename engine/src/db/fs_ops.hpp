// Whole-file operations used by maintenance (create, rename, remove, directory flushes). An
// interface so that tests can inject failures; `StdFsOps` works on the real file system.
#pragma once

#include <filesystem>

#include "storage/storage.hpp"
#include "zarnith/maintenance.hpp"

namespace zarnith {

class FsOps {
 public:
  virtual ~FsOps() = default;
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Result<FileHandle> open_read(const std::filesystem::path& path) = 0;
  virtual Result<FileHandle> open_dir(const std::filesystem::path& path) = 0;
  virtual Result<FileHandle> open_read_write_create_new(const std::filesystem::path& path) = 0;
  virtual Result<Bytes> read(const std::filesystem::path& path) = 0;
  virtual Status write(const std::filesystem::path& path, ByteView bytes) = 0;
};

class StdFsOps final : public FsOps {
 public:
  Status remove_file(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<FileHandle> open_read(const std::filesystem::path& path) override;
  Result<FileHandle> open_dir(const std::filesystem::path& path) override;
  Result<FileHandle> open_read_write_create_new(const std::filesystem::path& path) override;
  Result<Bytes> read(const std::filesystem::path& path) override;
  Status write(const std::filesystem::path& path, ByteView bytes) override;
};

// Flushes the directory entry of `path` (in the working directory when the path names no
// directory); every failure is ignored.
void best_effort_fsync_parent_dir(FsOps& fs, const std::filesystem::path& path);


inline std::unexpected<CopyFailure> destination_failure(DbError error) {
  return std::unexpected(CopyFailure{std::move(error), true});
}
inline std::unexpected<CopyFailure> source_failure(DbError error) {
  return std::unexpected(CopyFailure{std::move(error), false});
}

}  // namespace zarnith
