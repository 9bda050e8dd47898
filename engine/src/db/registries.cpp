/*
 * Keeps two process-wide maps keyed by canonical path, each guarded by its own mutex: one counts
 * writable opens and records the file identity they hold, the other holds the shared state cell
 * that read-only handles load from. register_writer admits one writer per path and returns a guard
 * that removes the entry when released or dropped. handle_registry_register publishes a writer's
 * state into the path's cell, and SharedCellRef::reset lets that state go when the last handle's
 * reference is given back.
 */
#include "db/registries.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace zarnith {
namespace {

struct WriterEntry {
  std::uint64_t count = 0;
  FileIdentity file;
};

struct WriterRegistry {
  std::mutex mutex;
  std::map<std::filesystem::path, WriterEntry> entries;
};

struct HandleRegistry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<SharedStateCell>> cells;
};

// Never destroyed: databases may be dropped during static teardown.
WriterRegistry& writer_registry() {
  static auto* registry = new WriterRegistry();
  return *registry;
}

HandleRegistry& handle_registry() {
  static auto* registry = new HandleRegistry();
  return *registry;
}

}  // namespace

// Falls back to the path unchanged when canonical fails, for example for a file that does not
// exist yet.
std::filesystem::path canonical_db_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::optional<FileIdentity> writable_open_file(const std::filesystem::path& path) {
  if (path == kMemoryPath) return std::nullopt;
  auto key = canonical_db_path(path);
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(key);
  // An entry whose count is zero is treated as absent.
  if (it == registry.entries.end() || it->second.count == 0) return std::nullopt;
  return it->second.file;
}

Result<WriterRegistryGuard> WriterRegistryGuard::register_writer(const std::filesystem::path& path,
                                                                 FileIdentity file) {
  // ":memory:" gets an unarmed guard, so its release and rebind do nothing.
  if (path == kMemoryPath) return WriterRegistryGuard(path, false);
  auto key = canonical_db_path(path);
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  // operator[] inserts an empty entry on first use; a nonzero count means a writer already holds
  // the path, and the call fails leaving that entry untouched.
  auto& entry = registry.entries[key];
  if (entry.count != 0) {
    return fail(io_error(IoKind::AlreadyExists,
                         fmt::format("writable database already open in this process: {}", path.string())));
  }
  entry = WriterEntry{1, file};
  // The guard keeps the canonical key it registered under, so release finds the entry even after
  // the path stops resolving.
  return WriterRegistryGuard(std::move(key), true);
}

void WriterRegistryGuard::rebind(FileIdentity file) {
  if (!armed_) return;
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.entries.find(key_); it != registry.entries.end()) it->second.file = file;
}

void WriterRegistryGuard::release() {
  if (!armed_) return;
  armed_ = false;
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(key_);
  if (it == registry.entries.end()) return;
  // The last registration erases the entry instead of leaving a zero count behind.
  if (it->second.count <= 1) {
    registry.entries.erase(it);
  } else {
    --it->second.count;
  }
}

void SharedCellRef::reset() {
  if (!cell_) return;
  SharedStatePtr released;  // freed after the registry's mutex is given back
  auto& registry = handle_registry();
  std::lock_guard lock(registry.mutex);
  // The registry's reference and this one: no other handle of the path is left.
  if (cell_.use_count() == 2) released = cell_->release();
  cell_.reset();
}

SharedCellRef handle_registry_get(const std::filesystem::path& path) {
  auto key = canonical_db_path(path);
  auto& registry = handle_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.cells.find(key);
  return it == registry.cells.end() ? SharedCellRef() : SharedCellRef(it->second);
}

SharedCellRef handle_registry_register(const std::filesystem::path& path, SharedDbState state) {
  auto key = canonical_db_path(path);
  auto& registry = handle_registry();
  std::lock_guard lock(registry.mutex);
  auto& cell = registry.cells[key];
  if (cell) {
    // Replacing the state bumps the generation, saturating at the maximum: a cell at generation 3
    // is given a state at 4.
    state.generation = saturating_add(cell->generation(), 1);
    cell->store(std::make_shared<const SharedDbState>(std::move(state)));
  } else {
    // A new cell starts at generation 0.
    state.generation = 0;
    cell = std::make_shared<SharedStateCell>(std::make_shared<const SharedDbState>(std::move(state)));
  }
  return SharedCellRef(cell);
}

}  // namespace zarnith
