#include "registries.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "../storage.hpp"

namespace zarnith {
namespace {

struct WriterRegistry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint64_t> counts;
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

std::filesystem::path canonical_db_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

bool is_writable_open(const std::filesystem::path& path) {
  if (path == kMemoryPath) return false;
  auto key = canonical_db_path(path);
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.counts.find(key);
  return it != registry.counts.end() && it->second != 0;
}

Result<WriterRegistryGuard> WriterRegistryGuard::register_writer(std::filesystem::path path) {
  if (path == kMemoryPath) return WriterRegistryGuard(std::move(path), false);
  auto key = canonical_db_path(path);
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  auto& count = registry.counts[key];
  if (count != 0) {
    return fail(io_error(IoKind::AlreadyExists,
                         fmt::format("writable database already open in this process: {}", path.string())));
  }
  count = 1;
  return WriterRegistryGuard(std::move(path), true);
}

void WriterRegistryGuard::release() {
  if (!armed_) return;
  armed_ = false;
  auto key = canonical_db_path(path_);
  auto& registry = writer_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.counts.find(key);
  if (it == registry.counts.end()) return;
  if (it->second <= 1) {
    registry.counts.erase(it);
  } else {
    --it->second;
  }
}

std::shared_ptr<SharedStateCell> handle_registry_get(const std::filesystem::path& path) {
  auto key = canonical_db_path(path);
  auto& registry = handle_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.cells.find(key);
  return it == registry.cells.end() ? nullptr : it->second;
}

std::shared_ptr<SharedStateCell> handle_registry_register(const std::filesystem::path& path, SharedDbState state) {
  auto key = canonical_db_path(path);
  auto& registry = handle_registry();
  std::lock_guard lock(registry.mutex);
  auto& cell = registry.cells[key];
  if (cell) {
    state.generation = saturating_add(cell->load()->generation, 1);
    cell->store(std::make_shared<const SharedDbState>(std::move(state)));
  } else {
    state.generation = 0;
    cell = std::make_shared<SharedStateCell>(std::make_shared<const SharedDbState>(std::move(state)));
  }
  return cell;
}

}  // namespace zarnith
