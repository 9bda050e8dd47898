// The process-wide registries of open databases, keyed by canonical path (absolute, links resolved;
// the caller's path when resolution fails, e.g. for a file not created yet):
//   writer registry  path -> count of writable opens and the identity of the file they hold;
//                    refuses a second writer in this process and tells read-only opens which file
//                    the path's writer has open. An entry is removed under the key it was entered
//                    with, even when the path no longer resolves (its file was deleted meanwhile).
//   handle registry  path -> the shared state cell; lets read-only opens follow the writer's state.
//                    Cells are never removed, but a cell's state is let go as soon as no handle
//                    refers to the cell any more, so a closed database's rows are not kept.
// Each registry is one map under one mutex, held for one lookup or update and never across I/O.
// Every reference to a cell is taken and given back under the handle registry's mutex, so the
// number of references tells exactly whether a handle of the path is left.
// ":memory:" never enters the writer registry.
#pragma once

#include <filesystem>
#include <optional>

#include "rows/state.hpp"
#include "storage/storage.hpp"
#include "zarnith/database.hpp"

namespace zarnith {

std::filesystem::path canonical_db_path(const std::filesystem::path& path);

// The file that a writable database of this process holds at `path`, if there is one.
std::optional<FileIdentity> writable_open_file(const std::filesystem::path& path);

// A registered writable open; dropping it unregisters.
class WriterRegistryGuard {
 public:
  static Result<WriterRegistryGuard> register_writer(const std::filesystem::path& path, FileIdentity file);
  WriterRegistryGuard(WriterRegistryGuard&& o) noexcept : key_(std::move(o.key_)), armed_(std::exchange(o.armed_, false)) {}
  WriterRegistryGuard& operator=(WriterRegistryGuard&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::move(o.key_);
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  WriterRegistryGuard(const WriterRegistryGuard&) = delete;
  ~WriterRegistryGuard() { release(); }

  // Records that the writer now holds `file` at its path (compaction put a new file there).
  void rebind(FileIdentity file);

 private:
  WriterRegistryGuard(std::filesystem::path key, bool armed) : key_(std::move(key)), armed_(armed) {}
  void release();
  std::filesystem::path key_;  // the registry key, as registered
  bool armed_;
};

// A handle's reference to its path's shared state cell (or to none). Giving back the last one of
// a path lets the cell's state go.
class SharedCellRef {
 public:
  SharedCellRef() = default;
  SharedCellRef(SharedCellRef&& o) noexcept : cell_(std::move(o.cell_)) {}
  SharedCellRef& operator=(SharedCellRef&& o) noexcept {
    if (this != &o) {
      reset();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  SharedCellRef(const SharedCellRef&) = delete;
  ~SharedCellRef() { reset(); }

  void reset();
  explicit operator bool() const { return cell_ != nullptr; }
  SharedStateCell* operator->() const { return cell_.get(); }

 private:
  friend SharedCellRef handle_registry_get(const std::filesystem::path& path);
  friend SharedCellRef handle_registry_register(const std::filesystem::path& path, SharedDbState state);
  explicit SharedCellRef(std::shared_ptr<SharedStateCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<SharedStateCell> cell_;
};

SharedCellRef handle_registry_get(const std::filesystem::path& path);
// Publishes the state of a writable open: a new cell, or the existing one with the state replaced
// (its generation one above the last state the cell held).
SharedCellRef handle_registry_register(const std::filesystem::path& path, SharedDbState state);

}  // namespace zarnith
