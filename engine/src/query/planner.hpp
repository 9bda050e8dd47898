// The query planner: picks the one index a query reads, or none, from the collection's index
// definitions alone (never from rows, index contents or the primary-key map), and explains a query
// as plan text.
//
// Index choice, for a predicate P:
//   - Eq: the first index (definition order) on its path, whatever its kind.
//   - Lt/Lte/Gt/Gte, or And: a key range on the first index whose path one of the comparisons (the
//     direct conjuncts, for an And) names with an Int64 or String value; bounds tighten to the
//     strictest. An And prefers, in this order, the unique equality found last among its conjuncts,
//     the range over the whole conjunction, the non-unique equality found first.
//   - Or: never served by an index.
// Whatever part of P the chosen index does not serve stays as the plan's residual (or, for a scan,
// its filter), so every plan yields exactly the rows that satisfy P. A residual may re-test
// comparisons the range already enforces; that costs time, never correctness.
//
// Explain text: "Plan:" and then one line per plan step, each indented by two blanks; every line,
// the last included, ends with a line feed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "catalog/state.hpp"
#include "query/plan.hpp"
#include "zarnith/error.hpp"
#include "zarnith/query.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

// `index` points into the index definitions the choice was made from and is valid while they are;
// an equality's `served` likewise into the predicate it was chosen for.
struct EqualityChoice {
  const IndexDef* index;
  const Predicate* served;  // the Eq comparison the lookup answers; its value is the one looked up
};

struct RangeChoice {
  const IndexDef* index;
  IndexKeyRange range;
  Predicate served;  // one comparison, or an And of the comparisons the range answers
};

using IndexChoice = std::variant<EqualityChoice, RangeChoice>;

std::optional<IndexChoice> choose_index(std::span<const IndexDef> indexes, const Predicate& predicate);

// A range on the first index that `predicate` (one comparison, or the direct conjuncts of an And)
// bounds.
std::optional<RangeChoice> try_range_index(std::span<const IndexDef> indexes, const Predicate& predicate);

// Narrows `range` by `conjunct` when the conjunct is a range comparison on `index_path` with an
// Int64 or String value whose bound is comparable with the bound already on that side. Returns
// whether the conjunct was taken into the range; a conjunct not taken must stay in the residual.
bool extract_range_on_path(const FieldPath& index_path, const Predicate& conjunct, IndexKeyRange& range);

// Cannot fail; the limit is carried, not checked.
Plan plan_query(CollectionId collection, std::span<const IndexDef> indexes, const Query& query);

// Fails as check_query_limit does, then with UnknownCollection.
Result<std::string> explain_query(const Catalog& catalog, const Query& query);

}  // namespace zarnith
