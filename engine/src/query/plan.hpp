// What the planner decides: read one index by equality, one index by key range, or the whole
// collection; plus what must still be tested on each row the source yields (residual / filter).
//
// An index plan also keeps the predicate its index serves (`served`). Index keys are canonical key
// bytes, which do not carry the value's variant: an Int64 key and a Uint64 or Timestamp key of the
// same bits are one key, and a String bound reads an 8-byte integer key as text. So a key found by
// the index only proposes a row; the row is kept when it satisfies `served` and the residual, as a
// scan would judge it. Explain prints the residual alone.
#pragma once

#include <variant>

#include "zarnith/query.hpp"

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
  Predicate served;
  std::optional<Predicate> residual;
  std::optional<std::uint64_t> limit;
  std::optional<OrderBy> order_by;
};

struct IndexRangeLookupPlan {
  CollectionId collection;
  std::string index_name;
  IndexKind kind;
  IndexKeyRange range;
  Predicate served;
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
