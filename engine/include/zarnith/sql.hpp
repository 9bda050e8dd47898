// The SQL subset: one single-collection SELECT with positional `?` parameters, parsed by
// recursive descent into an SqlSelect, which sql_binding.hpp binds to a collection.
//
//   statement  SELECT columns FROM identifier [WHERE or] [ORDER BY path [ASC | DESC]] [LIMIT integer]
//   columns    * | path {, path}
//   path       identifier {. identifier}
//   or         and {OR and}
//   and        primary {AND primary}
//   primary    ( or ) | path op ?            op: = < <= > >=
//
// Keywords are identifiers compared without regard to ASCII case and are not reserved. AND binds
// tighter than OR; a run of either makes one flat list, and a single operand stands for itself, so
// every And and Or has at least two items. Parameters are numbered from 0 in text order, and
// param_count is their number. Parentheses nest at most kMaxSqlNesting deep, which bounds the
// depth of the parser's recursion and of the predicate tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/error.hpp"
#include "zarnith/query.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

inline constexpr std::size_t kMaxSqlNesting = 256;

// `*`, or the listed paths in their order.
struct SqlColumns {
  enum class Kind : std::uint8_t { All, Paths };
  Kind kind = Kind::All;
  std::vector<FieldPath> paths;  // Paths only, and never empty there

  bool operator==(const SqlColumns&) const = default;
};

// A comparison of a path with a parameter, or an And / Or of at least two predicates. Kinds are
// those of Predicate, so a comparison converts to a Predicate of the same kind.
class SqlPredicate {
 public:
  using Kind = Predicate::Kind;

  static SqlPredicate compare(Kind kind, FieldPath path, std::size_t param) {
    return SqlPredicate(kind, std::move(path), param, {});
  }
  static SqlPredicate all_of(std::vector<SqlPredicate> items) {
    return SqlPredicate(Kind::And, {}, 0, std::move(items));
  }
  static SqlPredicate any_of(std::vector<SqlPredicate> items) {
    return SqlPredicate(Kind::Or, {}, 0, std::move(items));
  }

  Kind kind() const { return kind_; }
  bool is_comparison() const { return kind_ != Kind::And && kind_ != Kind::Or; }
  // Comparisons only.
  const FieldPath& path() const { return *path_; }
  std::size_t param() const { return param_; }
  // And and Or only.
  const std::vector<SqlPredicate>& items() const { return items_; }

  bool operator==(const SqlPredicate&) const = default;

 private:
  SqlPredicate(Kind kind, std::optional<FieldPath> path, std::size_t param, std::vector<SqlPredicate> items)
      : kind_(kind), path_(std::move(path)), param_(param), items_(std::move(items)) {}
  Kind kind_;
  std::optional<FieldPath> path_;
  std::size_t param_;
  std::vector<SqlPredicate> items_;
};

struct SqlSelect {
  SqlColumns columns;
  std::string collection;  // as written
  std::optional<SqlPredicate> predicate;
  std::optional<FieldPath> order_by;
  bool descending = false;
  std::optional<std::uint64_t> limit;  // at most kMaxQueryLimit
  std::size_t param_count = 0;

  bool operator==(const SqlSelect&) const = default;
};

// Lexes and parses; fails with a query error at the first defect.
Result<SqlSelect> parse_select(std::string_view sql);


}  // namespace zarnith
