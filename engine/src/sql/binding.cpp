/*
 * Turns a parsed SELECT into a query on one collection. Each field path the statement names is
 * looked up among the collection's field definitions, and each `?` parameter is converted by the
 * caller's ParameterConverter into a scalar of that field's type. bind_select binds the predicate,
 * then the ordering, then the columns, and returns the first failure. column_values then picks the
 * chosen columns out of a result row, in column order.
 */
#include "zarnith/sql_binding.hpp"

#include <fmt/format.h>

#include "rows/row_paths.hpp"

namespace zarnith {
namespace {

std::unexpected<DbError> unknown_field_path(const FieldPath& path) {
  return fail(QueryError{fmt::format("unknown field path {}", path.segments_debug())});
}

// Recurses through And/Or nodes, binding children in order and stopping at the first failure. For
// a comparison, one Optional layer is peeled off the field's type first, so `x = ?` on an
// Optional<Int64> field converts the parameter as an Int64.
Result<Predicate> bind_predicate(const SqlPredicate& condition, std::span<const FieldDef> fields,
                                 ParameterConverter& converter) {
  if (!condition.is_comparison()) {
    std::vector<Predicate> items;
    items.reserve(condition.items().size());
    for (const SqlPredicate& item : condition.items()) {
      items.push_back(ZARNITH_TRY(bind_predicate(item, fields, converter)));
    }
    return condition.kind() == SqlPredicate::Kind::And ? Predicate::all_of(std::move(items))
                                                       : Predicate::any_of(std::move(items));
  }
  const FieldDef* field = find_field_def(fields, condition.path());
  if (field == nullptr) return unknown_field_path(condition.path());
  const Type& type = field->type.tag() == TypeTag::Optional ? field->type.inner() : field->type;
  ScalarValue value = ZARNITH_TRY(converter.convert(condition.param(), condition.path(), type));
  return Predicate::compare(condition.kind(), condition.path(), std::move(value));
}

// `*` expands to every declared field in declaration order. An explicit list keeps the written
// order and any repeats, and fails on the first path that has no field definition.
Result<std::vector<FieldPath>> bind_columns(const SqlColumns& columns, std::span<const FieldDef> fields) {
  std::vector<FieldPath> paths;
  if (columns.kind == SqlColumns::Kind::All) {
    for (const FieldDef& field : fields) paths.push_back(field.path);
    return paths;
  }
  for (const FieldPath& path : columns.paths) {
    if (find_field_def(fields, path) == nullptr) return unknown_field_path(path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

Result<BoundSelect> bind_select(const SqlSelect& select, const CollectionInfo& collection,
                                ParameterConverter& converter) {
  // The collection comes from `collection.id`, not from the name written in the statement; the
  // limit is copied as parsed.
  BoundSelect bound{.query = {.collection = collection.id, .limit = select.limit}};
  if (select.predicate) {
    bound.query.predicate = ZARNITH_TRY(bind_predicate(*select.predicate, collection.fields, converter));
  }
  if (select.order_by) {
    bound.query.order_by = OrderBy{*select.order_by, select.descending ? OrderDirection::Desc : OrderDirection::Asc};
  }
  bound.columns = ZARNITH_TRY(bind_columns(select.columns, collection.fields));
  return bound;
}

// The result lines up index for index with `columns`.
std::vector<const RowValue*> column_values(const RowTree& row, std::span<const FieldPath> columns) {
  std::vector<const RowValue*> values;
  values.reserve(columns.size());
  for (const FieldPath& column : columns) values.push_back(find_row_value(row, column.segments()));
  return values;
}

}  // namespace zarnith
