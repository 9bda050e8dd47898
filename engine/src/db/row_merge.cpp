/*
 * Merges one row value tree into another: source members move over key by key, objects present on
 * both sides merge recursively, and a non-object on either side makes the source replace the
 * target.
 */
#include "row_merge.hpp"

namespace zarnith {

void merge_row_value_trees(RowValue& target, RowValue source) {
  RowValue::Object* into = target.object();
  RowValue::Object* from = source.object();
  if (!into || !from) {
    target = std::move(source);
    return;
  }
  while (!from->empty()) {
    auto member = from->extract(from->begin());
    auto existing = into->find(member.key());
    if (existing == into->end()) {
      into->insert(std::move(member));
    } else {
      merge_row_value_trees(existing->second, std::move(member.mapped()));
    }
  }
}

}  // namespace zarnith
