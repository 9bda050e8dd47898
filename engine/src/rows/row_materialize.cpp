/*
 * Copies values out of a row tree by path and builds a row cut down to a list of field
 * definitions. Every lookup goes through find_row_value; a multi-segment field's value is
 * rewrapped in Objects under its path tail and merged with other fields sharing its first segment.
 */
#include "rows/row_materialize.hpp"

#include "rows/row_merge.hpp"

namespace zarnith {

std::optional<RowValue> row_value_at_path(const RowTree& tree, const FieldPath& path) {
  return row_value_at_path_segments(tree, path.segments());
}

std::optional<RowValue> row_value_at_path_segments(const RowTree& tree, std::span<const std::string> path) {
  if (const RowValue* found = find_row_value(tree, path)) return *found;
  return std::nullopt;
}

std::optional<ScalarValue> scalar_at_path(const RowTree& tree, std::span<const std::string> path) {
  if (const RowValue* found = find_row_value(tree, path)) return found->as_scalar();
  return std::nullopt;
}

RowTree row_subset_by_field_defs(const RowTree& tree, std::span<const FieldDef> fields) {
  RowTree subset;
  for (const FieldDef& def : fields) {
    const std::vector<std::string>& path = def.path.segments();
    const RowValue* found = find_row_value(tree, path);
    if (!found) continue;
    if (path.size() == 1) {
      subset.insert_or_assign(path.front(), *found);
      continue;
    }
    // For fields a.b.c and a.d, the first gives {b: {c: v}} under a, and the second merges {d: w}
    // into it.
    RowValue nested = row_value_nested_object_path(std::span(path).subspan(1), *found);
    auto existing = subset.find(path.front());
    if (existing == subset.end()) {
      subset.emplace(path.front(), std::move(nested));
    } else {
      merge_row_value_trees(existing->second, std::move(nested));
    }
  }
  return subset;
}

}  // namespace zarnith
