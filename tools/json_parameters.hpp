// Binding a parsed SELECT to one collection: its WHERE becomes a Predicate whose values are the
// statement's parameters, given as JSON texts and converted to the types of the fields they are
// compared with, and its columns become field paths of the collection's current schema.
//
// A path names the first current field definition with exactly its segments, so a prefix of a
// nested field's path names nothing. A parameter is converted by the field's type with one
// Optional layer removed:
//   Int64, Timestamp   a JSON integer within signed 64 bits (a timestamp in microseconds since the
//                      Unix epoch)
//   Uint64             a JSON integer from 0 to 2^64-1
//   Float64            any JSON number
//   Bool               true or false
//   String             a JSON string
//   Uuid               a JSON string of 32 hex digits of either case, plain or grouped 8-4-4-4-12,
//                      either form optionally in braces or after "urn:uuid:"
//   Bytes              a JSON string of standard base64 text, padded to a multiple of 4
// JSON null fits no type: a comparison with null would hold for no row. A composite type (List,
// Object, Enum, or an Optional of an Optional) has no scalar to compare with.
//
// Failures are messages for the user, one line each, naming the parameter and the field, and say
// whether the statement or a parameter is at fault.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.hpp"
#include "schema.hpp"
#include "sql/parser.hpp"

namespace zarnith::tool {

// Why a statement and its parameters cannot be bound: the statement names something the
// collection cannot compare or show, or a parameter does not fit.
struct BindFailure {
  enum class Culprit { Statement, Parameter };
  Culprit culprit;
  std::string message;
};

template <class T>
using BindResult = std::expected<T, BindFailure>;

// One parameter: its text as given, and that text parsed as JSON.
struct SqlParameter {
  std::string text;
  nlohmann::json value;
};

// Parses each text as one JSON value; fails on the first that is not one.
BindResult<std::vector<SqlParameter>> parse_sql_parameters(std::span<const std::string> texts);

// The Predicate of a WHERE condition over `fields`. `parameters` holds one entry for each
// parameter the statement numbers. And and Or keep their kind; the first failure in text order is
// the result.
BindResult<Predicate> build_predicate(const SqlPredicate& condition, std::span<const FieldDef> fields,
                                 std::span<const SqlParameter> parameters);

// The paths of the result columns: for `*` every field of `fields` in definition order, else the
// listed paths, each of which must be a field's path (a path listed twice is two columns).
BindResult<std::vector<FieldPath>> column_paths(const SqlColumns& columns, std::span<const FieldDef> fields);

}  // namespace zarnith::tool
