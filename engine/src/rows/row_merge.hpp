// Merging nested Objects: how values placed at several paths under one member combine.
#pragma once

#include "zarnith/row_value.hpp"

namespace zarnith {

// Merges `source` into `target`. When both are Objects, each member of `source` is merged into the
// member of `target` with the same name, or added when there is none; otherwise `target` becomes
// `source`. So {x: {p: 1}} merged into {x: {q: 2}, y: 3} gives {x: {p: 1, q: 2}, y: 3}, and a
// scalar merged into an Object replaces it.
void merge_row_value_trees(RowValue& target, RowValue source);

}  // namespace zarnith
