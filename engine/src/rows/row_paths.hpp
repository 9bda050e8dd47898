// Finding values inside row trees by path.
//
// Segment i of a path is looked up in the Object found at segment i-1, segment 0 in the row tree
// itself. A path that meets a missing member, or anything other than an Object before its last
// segment (Null, a List, a scalar), finds nothing.
//
// Pointers returned here borrow from the tree and stay valid while it is neither changed nor gone.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarnith/row_value.hpp"

namespace zarnith {

// The value at `path`, or nullptr; an empty path finds nothing.
const RowValue* find_row_value(const RowTree& tree, std::span<const std::string> path);

// An Object holding `value` at `path`: one segment gives an Object with one member, two an Object
// holding an Object, and so on. An empty path gives `value` itself.
RowValue row_value_nested_object_path(std::span<const std::string> path, RowValue value);

// The leaves of a row tree, depth-first in name order: every value that is not an Object is a leaf
// (Null and Lists included), an empty Object has none. Returns the path of the first leaf for which
// `pred` holds, or nothing. Walks iteratively, so the depth of the tree does not matter.
using LeafPredicate = std::function<bool(std::span<const std::string> path)>;
std::optional<std::vector<std::string>> find_leaf_path(const RowTree& tree, const LeafPredicate& pred);

}  // namespace zarnith
