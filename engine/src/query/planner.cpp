/*
 * Turns a query's predicate into a plan. choose_index dispatches on the predicate's kind: an Eq
 * takes the first index on its path, a lone comparison goes to try_range_index, and an And goes to
 * choose_for_conjunction, which weighs equality choices from its conjuncts against one range over
 * them all. try_range_index builds each IndexKeyRange by folding conjuncts through
 * extract_range_on_path and tighten. plan_query wraps the choice in a plan and uses residual_of to
 * keep whatever the index does not serve, and explain_query renders that plan as text after
 * checking the limit and the collection.
 */
#include "query/planner.hpp"

#include <fmt/format.h>

#include <compare>
#include <utility>
#include <vector>

namespace zarnith {
namespace {

using Kind = Predicate::Kind;

bool is_range_comparison(Kind kind) {
  return kind == Kind::Lt || kind == Kind::Lte || kind == Kind::Gt || kind == Kind::Gte;
}

// Only Int64 and String bounds become key ranges; a comparison with any other kind is tested row by row.
bool is_range_value(const ScalarValue& value) {
  return value.tag() == TypeTag::Int64 || value.tag() == TypeTag::String;
}

// Sets one side of a range to the stricter of its current bound and `v` (`toward` is the order a
// stricter value has relative to the current one). A value equal to the bound can only make an
// inclusive bound exclusive. Returns false, leaving the side alone, when `v` is unordered with the
// bound: no single bound then expresses both, so the comparison must be left to the residual.
bool tighten(std::optional<ScalarValue>& bound, bool& inclusive, const ScalarValue& v, bool v_inclusive,
             std::partial_ordering toward) {
  // An open side takes the first value as it is, with that value's inclusiveness.
  if (!bound) {
    bound = v;
    inclusive = v_inclusive;
    return true;
  }
  std::partial_ordering order = scalar_partial_cmp(v, *bound);
  if (order == std::partial_ordering::unordered) return false;
  // Example: the hi side holds 10 exclusive. Lt 5 compares less, which is `toward` for hi, so hi
  // becomes 5 exclusive. Lte 10 compares equivalent, so the bound stays exclusive (false && true).
  if (order == toward) {
    bound = v;
    inclusive = v_inclusive;
  } else if (order == std::partial_ordering::equivalent) {
    inclusive = inclusive && v_inclusive;
  }
  return true;
}

// What remains of `predicate` to test on each row once an index serves `served`.
std::optional<Predicate> residual_of(const Predicate& predicate, const Predicate& served) {
  // A predicate the index serves in full leaves nothing to test per row.
  if (predicate == served) return std::nullopt;
  if (predicate.kind() != Kind::And) return predicate;
  std::vector<Predicate> rest;
  for (const auto& conjunct : predicate.items()) {
    // Only conjuncts equal to `served` are dropped. A range serving several conjuncts has an And
    // as `served`, which matches no single conjunct, so those comparisons stay and are tested
    // again.
    if (!(conjunct == served)) rest.push_back(conjunct);
  }
  if (rest.empty()) return std::nullopt;
  // A single leftover conjunct is returned bare rather than as an And of one.
  if (rest.size() == 1) return std::move(rest.front());
  return Predicate::all_of(std::move(rest));
}

std::optional<IndexChoice> choose_for_conjunction(std::span<const IndexDef> indexes, const Predicate& conjunction) {
  // The range is found over the whole conjunction before the conjuncts are looked at one by one.
  std::optional<RangeChoice> range = try_range_index(indexes, conjunction);
  std::optional<EqualityChoice> last_unique;
  std::optional<EqualityChoice> first_non_unique;
  for (const auto& conjunct : conjunction.items()) {
    std::optional<IndexChoice> choice = choose_index(indexes, conjunct);
    // A conjunct that yields a range choice is skipped here; only equality choices compete with
    // the conjunction-wide range.
    auto* equality = choice ? std::get_if<EqualityChoice>(&*choice) : nullptr;
    if (!equality) continue;
    // A later unique equality replaces an earlier one, while only the first non-unique equality is
    // kept.
    if (equality->index->kind == IndexKind::Unique) {
      last_unique = std::move(*equality);
    } else if (!first_non_unique) {
      first_non_unique = std::move(*equality);
    }
  }
  if (last_unique) return std::move(*last_unique);
  if (range) return std::move(*range);
  if (first_non_unique) return std::move(*first_non_unique);
  return std::nullopt;
}

void append_line(std::string& out, std::string_view line) {
  out += "  ";
  out += line;
  out += '\n';
}

void append_residual(std::string& out, const std::optional<Predicate>& residual) {
  if (residual) append_line(out, fmt::format("ResidualFilter {}", residual->debug()));
}

// The lines of the plan's source and of what it still tests per row.
void append_source(std::string& out, const Plan& plan) {
  // An equality lookup prints its index and residual, but not the served comparison or the
  // looked-up key.
  if (const auto* lookup = std::get_if<IndexLookupPlan>(&plan)) {
    append_line(out, fmt::format("IndexLookup index={} kind={}", debug_quote(lookup->index_name),
                                 index_kind_name(lookup->kind)));
    append_residual(out, lookup->residual);
  } else if (const auto* ranged = std::get_if<IndexRangeLookupPlan>(&plan)) {
    append_line(out, fmt::format("IndexRangeLookup index={} kind={}", debug_quote(ranged->index_name),
                                 index_kind_name(ranged->kind)));
    const IndexKeyRange& range = ranged->range;
    // A side of the range with no bound prints no line.
    if (range.lo) {
      append_line(out, fmt::format("KeyRange lo {} {}", range.lo_inclusive ? ">=" : ">", range.lo->debug()));
    }
    if (range.hi) {
      append_line(out, fmt::format("KeyRange hi {} {}", range.hi_inclusive ? "<=" : "<", range.hi->debug()));
    }
    append_residual(out, ranged->residual);
  } else {
    const auto& scan = std::get<CollectionScanPlan>(plan);
    append_line(out, "CollectionScan");
    if (scan.filter) append_line(out, fmt::format("Filter {}", scan.filter->debug()));
  }
}

}  // namespace

bool extract_range_on_path(const FieldPath& index_path, const Predicate& conjunct, IndexKeyRange& range) {
  // The conjunct must be a range comparison, on exactly this index's path, with an Int64 or String
  // value. Anything else stays in the residual.
  if (!is_range_comparison(conjunct.kind()) || !(conjunct.path() == index_path) || !is_range_value(conjunct.value())) {
    return false;
  }
  const ScalarValue& v = conjunct.value();
  // Lt and Lte narrow the upper side toward smaller values; Gt and Gte narrow the lower side
  // toward larger ones.
  switch (conjunct.kind()) {
    case Kind::Lt: return tighten(range.hi, range.hi_inclusive, v, false, std::partial_ordering::less);
    case Kind::Lte: return tighten(range.hi, range.hi_inclusive, v, true, std::partial_ordering::less);
    case Kind::Gt: return tighten(range.lo, range.lo_inclusive, v, false, std::partial_ordering::greater);
    case Kind::Gte: return tighten(range.lo, range.lo_inclusive, v, true, std::partial_ordering::greater);
    case Kind::Eq:
    case Kind::And:
    case Kind::Or: break;  // refused above: not range comparisons
  }
  return false;
}

std::optional<RangeChoice> try_range_index(std::span<const IndexDef> indexes, const Predicate& predicate) {
  // A lone comparison is treated as a conjunction of one; nested And and Or are never entered.
  const std::span<const Predicate> conjuncts =
      predicate.kind() == Kind::And ? std::span<const Predicate>(predicate.items()) : std::span(&predicate, 1);
  // Indexes are tried in definition order, and the first one that takes any conjunct wins, even
  // when a later index would take more of them.
  for (const auto& index : indexes) {
    // Each index starts from an open range, so bounds from an index that took nothing never carry
    // over to the next.
    IndexKeyRange range;
    std::vector<Predicate> served;
    for (const auto& conjunct : conjuncts) {
      // All conjuncts on the path tighten one shared range. For example, Gt 3 and Lte 9 give lo >
      // 3 and hi <= 9, and a conjunct that tighten refuses is left out of `served`.
      if (extract_range_on_path(index.path, conjunct, range)) served.push_back(conjunct);
    }
    if (served.empty()) continue;
    // A single served conjunct stays bare so that residual_of can match it against the And's
    // conjuncts and drop it.
    Predicate served_predicate = served.size() == 1 ? std::move(served.front()) : Predicate::all_of(std::move(served));
    return RangeChoice{&index, std::move(range), std::move(served_predicate)};
  }
  return std::nullopt;
}

std::optional<IndexChoice> choose_index(std::span<const IndexDef> indexes, const Predicate& predicate) {
  switch (predicate.kind()) {
    // Any value kind and any index kind qualify here, unlike ranges, which need an Int64 or String
    // value.
    case Kind::Eq:
      for (const auto& index : indexes) {
        if (index.path == predicate.path()) return EqualityChoice{&index, &predicate};
      }
      return std::nullopt;
    case Kind::Or: return std::nullopt;
    case Kind::And: return choose_for_conjunction(indexes, predicate);
    case Kind::Lt:
    case Kind::Lte:
    case Kind::Gt:
    case Kind::Gte: return try_range_index(indexes, predicate);
  }
  return std::nullopt;
}

Plan plan_query(CollectionId collection, std::span<const IndexDef> indexes, const Query& query) {
  // A query with no predicate scans the whole collection with no filter.
  if (!query.predicate) return CollectionScanPlan{collection, std::nullopt, query.limit, query.order_by};
  const Predicate& predicate = *query.predicate;
  std::optional<IndexChoice> choice = choose_index(indexes, predicate);
  // When no index applies, the whole predicate becomes the scan's filter.
  if (!choice) return CollectionScanPlan{collection, predicate, query.limit, query.order_by};
  if (const auto* equality = std::get_if<EqualityChoice>(&*choice)) {
    const Predicate& served = *equality->served;
    // The lookup key is the canonical key bytes of the served comparison's value.
    return IndexLookupPlan{collection,
                           equality->index->name,
                           equality->index->kind,
                           canonical_key_bytes(served.value()),
                           served,
                           residual_of(predicate, served),
                           query.limit,
                           query.order_by};
  }
  auto& range = std::get<RangeChoice>(*choice);
  std::optional<Predicate> residual = residual_of(predicate, range.served);
  return IndexRangeLookupPlan{collection,
                              range.index->name,
                              range.index->kind,
                              std::move(range.range),
                              std::move(range.served),
                              std::move(residual),
                              query.limit,
                              query.order_by};
}

Status check_query_limit(const Query& query) {
  // A query with no limit passes, and so does a limit equal to kMaxQueryLimit.
  if (!query.limit || *query.limit <= kMaxQueryLimit) return {};
  return fail(QueryError{fmt::format("query limit {} exceeds maximum {}", *query.limit, kMaxQueryLimit)});
}

Result<std::string> explain_query(const Catalog& catalog, const Query& query) {
  // The limit is checked before the collection, so a query that fails both reports the limit
  // error.
  ZARNITH_CHECK(check_query_limit(query));
  const CollectionInfo* info = ZARNITH_TRY(catalog.require(query.collection));

  std::string out = "Plan:\n";
  append_source(out, plan_query(query.collection, info->indexes, query));
  // Limit and order lines follow the source lines, with the limit line first.
  if (query.limit) append_line(out, fmt::format("Limit {}", *query.limit));
  if (query.order_by) {
    append_line(out, fmt::format("OrderBy {} {}", query.order_by->path.debug(),
                                 order_direction_name(query.order_by->direction)));
  }
  return out;
}

}  // namespace zarnith
