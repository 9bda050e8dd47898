// The process-wide registries of open databases, keyed by canonical path (absolute, links resolved;
// the caller's path when resolution fails, e.g. for a file not created yet):
//   writer registry  path -> count of writable opens; refuses a second writer in this process and
//                    tells read-only opens that a writer exists
//   handle registry  path -> the shared state cell; lets read-only opens follow the writer's state.
//                    Cells are never removed.
// Each registry is one map under one mutex, held for one lookup or update and never across I/O.
// ":memory:" never enters the writer registry.
#pragma once

#include <filesystem>

#include "state.hpp"

namespace zarnith {

inline constexpr std::string_view kMemoryPath = ":memory:";

std::filesystem::path canonical_db_path(const std::filesystem::path& path);

bool is_writable_open(const std::filesystem::path& path);

// A registered writable open; dropping it unregisters.
class WriterRegistryGuard {
 public:
  static Result<WriterRegistryGuard> register_writer(std::filesystem::path path);
  WriterRegistryGuard(WriterRegistryGuard&& o) noexcept : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}
  WriterRegistryGuard& operator=(WriterRegistryGuard&& o) noexcept {
    if (this != &o) {
      release();
      path_ = std::move(o.path_);
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  WriterRegistryGuard(const WriterRegistryGuard&) = delete;
  ~WriterRegistryGuard() { release(); }

 private:
  WriterRegistryGuard(std::filesystem::path path, bool armed) : path_(std::move(path)), armed_(armed) {}
  void release();
  std::filesystem::path path_;
  bool armed_;
};

std::shared_ptr<SharedStateCell> handle_registry_get(const std::filesystem::path& path);
// Publishes the state of a writable open: a new cell, or the existing one with the state replaced
// (its generation one above the state it replaces).
std::shared_ptr<SharedStateCell> handle_registry_register(const std::filesystem::path& path, SharedDbState state);

}  // namespace zarnith
