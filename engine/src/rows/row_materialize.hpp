// Owned values taken out of a row tree: the value or scalar at a path, and a row cut down to a
// selection of fields (row_subset_by_field_defs, declared in zarnith/row_value.hpp for the
// binding). Each result is a new value that shares nothing with the tree, so it may be changed,
// kept or handed over freely.
#pragma once

#include <optional>
#include <span>

#include "rows/row_paths.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

// A copy of the value at `path`, or nothing. FieldPath guarantees at least one segment.
std::optional<RowValue> row_value_at_path(const RowTree& tree, const FieldPath& path);

// The same for a bare list of segments; an empty list finds nothing.
std::optional<RowValue> row_value_at_path_segments(const RowTree& tree, std::span<const std::string> path);

// The scalar at `path`; nothing when the path is empty or missing or the value is Null, a List or
// an Object.
std::optional<ScalarValue> scalar_at_path(const RowTree& tree, std::span<const std::string> path);

}  // namespace zarnith
