/*
 * Walks row trees by path: lookups descend one Object per segment, nesting wraps a value from its
 * last segment outward, and the leaf search keeps a stack of iterators instead of recursing.
 */
#include "rows/row_paths.hpp"

namespace zarnith {

const RowValue* find_row_value(const RowTree& tree, std::span<const std::string> path) {
  const RowTree* level = &tree;
  // Stays null for an empty path.
  const RowValue* found = nullptr;
  for (const std::string& segment : path) {
    if (!level) return nullptr;
    auto it = level->find(segment);
    if (it == level->end()) return nullptr;
    found = &it->second;
    // Null for a non-Object, so a further segment fails above.
    level = found->object();
  }
  return found;
}

RowValue row_value_nested_object_path(std::span<const std::string> path, RowValue value) {
  // Innermost first: [a, b] gives {b: v}, then {a: {b: v}}.
  for (auto segment = path.rbegin(); segment != path.rend(); ++segment) {
    RowValue::Object wrapper;
    wrapper.emplace(*segment, std::move(value));
    value = RowValue(std::move(wrapper));
  }
  return value;
}

std::optional<std::vector<std::string>> find_leaf_path(const RowTree& tree, const LeafPredicate& pred) {
  struct Level {
    RowTree::const_iterator next, end;
  };
  std::vector<Level> levels{{tree.begin(), tree.end()}};
  // path[i] names the member being visited at levels[i]; levels below the top are entered Objects.
  std::vector<std::string> path;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.end) {
      levels.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const auto& [name, value] = *level.next++;
    path.push_back(name);
    // Objects are entered, never tested, so an empty Object adds a level that pops at once.
    if (const RowTree* inner = value.object()) {
      levels.push_back({inner->begin(), inner->end()});
      continue;
    }
    if (pred(path)) return path;
    path.pop_back();
  }
  return std::nullopt;
}

}  // namespace zarnith
