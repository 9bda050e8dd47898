// Binding a parsed SELECT to one collection's current schema: its WHERE becomes a Predicate whose
// values are the statement's parameters, converted to the types of the fields they are compared
// with; its ORDER BY and LIMIT go into the Query as written; its columns become field paths.
//
// A WHERE or column path names the first current field definition with exactly its segments, so a
// prefix of a nested field's path names nothing. A path that names no field is the query error
// "unknown field path [...]" (its segments in bracketed list form). The ORDER BY path is not
// checked: rows without a value there are ordered as the executor orders them.
//
// Where the parameters come from is the caller's business: a ParameterConverter turns parameter N
// into a ScalarValue of the compared field's type with one Optional layer removed. That type may
// still be composite (List, Object, Enum, or an Optional of an Optional), which has no scalar form:
// the converter refuses it in its own words. A converter's refusal is the binding's result,
// unchanged, so the caller can tell its own errors from the binding's.
//
// Binding stops at the first failure: the WHERE's comparisons in text order, then the columns.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zarnith/catalog.hpp"
#include "zarnith/error.hpp"
#include "zarnith/query.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/schema.hpp"
#include "zarnith/sql.hpp"

namespace zarnith {

class ParameterConverter {
 public:
  virtual ~ParameterConverter() = default;
  // Parameter `index` (numbered from 0 in text order; the caller has one for each the statement
  // numbers) as a scalar of `type`, for a comparison with the field at `path`.
  virtual Result<ScalarValue> convert(std::size_t index, const FieldPath& path, const Type& type) = 0;
};

struct BoundSelect {
  Query query;
  // One per result column, in column order: for `*` the path of every current field in definition
  // order, else the listed paths (a path listed twice is two columns).
  std::vector<FieldPath> columns;
};

Result<BoundSelect> bind_select(const SqlSelect& select, const CollectionInfo& collection,
                                ParameterConverter& converter);

// The value of each of `columns` in a result row, in column order; nullptr where the row has none
// (a member is missing, or the path runs through something other than an object). Pointers borrow
// from `row`.
std::vector<const RowValue*> column_values(const RowTree& row, std::span<const FieldPath> columns);

}  // namespace zarnith
