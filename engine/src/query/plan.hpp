// What the planner decides: read one index by equality, one index by key range, or the whole
// collection; plus what must still be tested on each row the source yields (residual / filter).
#pragma once

#include <variant>

#include "ast.hpp"

namespace zarnith {

struct IndexKeyRange {
  std::optional<ScalarValue> lo;
  bool lo_inclusive = true;
  std::optional<ScalarValue> hi;
  bool hi_inclusive = true;
};

struct IndexLookupPlan {
  CollectionId collection;
  std::string index_name;
  IndexKind kind;
  Bytes key;  // canonical key bytes of the looked-up value
  std::optional<Predicate> residual;
  std::optional<std::uint64_t> limit;
  std::optional<OrderBy> order_by;
};

struct IndexRangeLookupPlan {
  CollectionId collection;
  std::string index_name;
  IndexKind kind;
  IndexKeyRange range;
  std::optional<Predicate> residual;
  std::optional<std::uint64_t> limit;
  std::optional<OrderBy> order_by;
};

struct CollectionScanPlan {
  CollectionId collection;
  std::optional<Predicate> filter;
  std::optional<std::uint64_t> limit;
  std::optional<OrderBy> order_by;
};

using Plan = std::variant<IndexLookupPlan, IndexRangeLookupPlan, CollectionScanPlan>;

}  // namespace zarnith
