/*
 * Merges row values recursively, member by member, while both sides are Objects.
 */
#include "rows/row_merge.hpp"

namespace zarnith {

void merge_row_value_trees(RowValue& target, RowValue source) {
  RowValue::Object* into = target.object();
  RowValue::Object* from = source.object();
  // Either side not an Object: source replaces target whole.
  if (!into || !from) {
    target = std::move(source);
    return;
  }
  for (auto& [name, value] : *from) {
    auto existing = into->find(name);
    if (existing == into->end()) {
      into->emplace(std::move(name), std::move(value));
    } else {
      merge_row_value_trees(existing->second, std::move(value));
    }
  }
}

}  // namespace zarnith
