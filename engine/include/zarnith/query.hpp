// The query model: a predicate tree over one collection, an optional order on one field path and
// an optional limit.
//
// A comparison holds when the scalar at its path compares with its value by the scalar order (a
// missing, Null or composite value satisfies no comparison); And holds when every element does (an
// empty And holds), Or when at least one does (an empty Or does not). Predicates are plain values
// with structural equality (a NaN value equals nothing). Their debug text is what explain prints:
//   Gte { path: FieldPath(["age"]), value: Int64(18) }      And([<p>, <p>])
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarnith/row_value.hpp"
#include "zarnith/schema.hpp"
#include "zarnith/stored_row.hpp"

namespace zarnith {

inline constexpr std::uint64_t kMaxQueryLimit = 1048576;

class Predicate {
 public:
  // Discriminants are fixed; equality and the debug text use them.
  enum class Kind : std::uint8_t { Eq = 0, Lt = 1, Lte = 2, Gt = 3, Gte = 4, And = 5, Or = 6 };

  static Predicate compare(Kind kind, FieldPath path, ScalarValue value) {
    return Predicate(kind, std::move(path), std::move(value), {});
  }
  static Predicate all_of(std::vector<Predicate> items) { return Predicate(Kind::And, {}, {}, std::move(items)); }
  static Predicate any_of(std::vector<Predicate> items) { return Predicate(Kind::Or, {}, {}, std::move(items)); }

  Kind kind() const { return kind_; }
  bool is_comparison() const { return kind_ != Kind::And && kind_ != Kind::Or; }
  // Comparisons only.
  const FieldPath& path() const { return *path_; }
  const ScalarValue& value() const { return value_; }
  // And and Or only.
  const std::vector<Predicate>& items() const { return items_; }

  bool operator==(const Predicate& o) const;
  std::string debug() const;

 private:
  Predicate(Kind kind, std::optional<FieldPath> path, ScalarValue value, std::vector<Predicate> items)
      : kind_(kind), path_(std::move(path)), value_(std::move(value)), items_(std::move(items)) {}
  Kind kind_;
  std::optional<FieldPath> path_;
  ScalarValue value_;
  std::vector<Predicate> items_;
};

enum class OrderDirection : std::uint8_t { Asc = 0, Desc = 1 };

inline std::string_view order_direction_name(OrderDirection d) { return d == OrderDirection::Asc ? "Asc" : "Desc"; }

struct OrderBy {
  FieldPath path;
  OrderDirection direction = OrderDirection::Asc;
  bool operator==(const OrderBy&) const = default;
};

struct Query {
  CollectionId collection = 0;
  std::optional<Predicate> predicate;
  std::optional<OrderBy> order_by;
  std::optional<std::uint64_t> limit;
};

// Fails with the query error "query limit {} exceeds maximum {}" for a limit above kMaxQueryLimit.
Status check_query_limit(const Query& query);

class RowSource;

// The rows of a query one at a time: rows already computed, or a source that produces them as
// they are pulled. It holds what it reads from alive, so the database may change meanwhile.
class QueryRowIter {
 public:
  static QueryRowIter over_rows(std::vector<StoredRow> rows);
  static QueryRowIter over_source(std::unique_ptr<RowSource> source);
  QueryRowIter(QueryRowIter&&) noexcept;
  QueryRowIter& operator=(QueryRowIter&&) noexcept;
  ~QueryRowIter();

  // The next row, or an empty row at the end.
  Result<StoredRow> next();

 private:
  QueryRowIter();

  std::vector<StoredRow> rows_;
  std::size_t next_ = 0;
  std::unique_ptr<RowSource> source_;
};

}  // namespace zarnith
