/*
 * Tests the query planner through its explain text and through the plan values it returns. Each
 * case builds a catalog with the single collection `users` and the given indexes, runs
 * explain_query, and compares the rendered plan, or the error text, with one expected string. The
 * case table pins down several choices: which index serves a predicate when unique equalities,
 * ranges and non-unique equalities compete; how bounds on one path are merged; and which conjuncts
 * stay behind as the residual filter. The last test calls plan_query directly and checks the key,
 * bounds, limit and order carried in each plan variant.
 */
#include "query/planner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;
using Kind = Predicate::Kind;

// Id of the only collection in every test catalog; queries naming any other id get the
// unknown-collection error.
constexpr CollectionId kUsers = 1;

FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }

ScalarValue i64(std::int64_t v) { return v; }
ScalarValue str(std::string v) { return ScalarValue::string(std::move(v)); }

// Builds a comparison on a one-segment path, which is the only path shape the planner cases use.
Predicate cmp(Kind kind, std::string field, ScalarValue value) {
  return Predicate::compare(kind, path({std::move(field)}), std::move(value));
}
Predicate all(std::vector<Predicate> items) { return Predicate::all_of(std::move(items)); }
Predicate any(std::vector<Predicate> items) { return Predicate::any_of(std::move(items)); }

IndexDef unique(std::string name, std::string field) {
  return {std::move(name), path({std::move(field)}), IndexKind::Unique};
}
IndexDef non_unique(std::string name, std::string field) {
  return {std::move(name), path({std::move(field)}), IndexKind::NonUnique};
}

// A catalog holding one collection, `users` (id 1), with the given indexes.
Catalog users_with(std::vector<IndexDef> indexes) {
  // `id` is the primary field but gets no index here, so an equality on `id` is planned as a scan.
  CollectionInfo users{.name = "users", .id = kUsers, .indexes = std::move(indexes), .primary_field = "id"};
  return Catalog::for_testing({std::move(users)}, kUsers + 1);
}

Query where(Predicate predicate) { return Query{.collection = kUsers, .predicate = std::move(predicate)}; }

// Turns success and failure into one string, the plan text or the error's display, so each case is
// a single EXPECT_EQ on text.
std::string explain(std::vector<IndexDef> indexes, const Query& query) {
  auto text = explain_query(users_with(std::move(indexes)), query);
  return text ? *text : error_text(text);
}

// The two age bounds become one key range on by_age. The expected residual repeats the whole And,
// served age bounds included. Limit and order follow as their own trailing lines.
TEST(Explain, DocumentedExample) {
  Query query =
      where(all({cmp(Kind::Gte, "age", i64(18)), cmp(Kind::Lt, "age", i64(65)), cmp(Kind::Eq, "name", str("x"))}));
  query.limit = 10;
  query.order_by = OrderBy{path({"name"}), OrderDirection::Desc};
  EXPECT_EQ(explain({non_unique("by_age", "age")}, query),
            "Plan:\n"
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n"
            "  KeyRange lo >= Int64(18)\n"
            "  KeyRange hi < Int64(65)\n"
            "  ResidualFilter And([Gte { path: FieldPath([\"age\"]), value: Int64(18) }, Lt { path: "
            "FieldPath([\"age\"]), value: Int64(65) }, Eq { path: FieldPath([\"name\"]), value: String(\"x\") }])\n"
            "  Limit 10\n"
            "  OrderBy FieldPath([\"name\"]) Desc\n");
}

// Each case: the indexes of `users`, the predicate, and the plan lines after "Plan:".
TEST(Explain, ChoosesTheIndexAndKeepsTheRest) {
  const IndexDef by_email = unique("by_email", "email");
  const IndexDef by_age = non_unique("by_age", "age");
  // age_30 and its debug text are reused by cases that expect it as the residual or inside a
  // Filter.
  const Predicate age_30 = cmp(Kind::Eq, "age", i64(30));
  const std::string age_30_text = "Eq { path: FieldPath([\"age\"]), value: Int64(30) }";
  // One planner case; `predicate` is optional so that the no-predicate query can be a row of the
  // table.
  struct Case {
    const char* name;
    std::vector<IndexDef> indexes;
    std::optional<Predicate> predicate;
    std::string lines;
  };
  // Rankings the table pins: a unique equality beats a range, and a range beats a non-unique
  // equality. Among unique equalities the last conjunct wins; among non-unique ones the first
  // conjunct wins. Of two indexes on one path, the one defined first is used, whatever its kind.
  // Ranges go to the first index defined, not the first conjunct, and ignore nested Ands and
  // Float64 bounds. Or always scans. An equality found in a nested And leaves the whole predicate
  // as residual. A NaN equality still gets a residual.
  for (const auto& c : std::vector<Case>{
           {"no predicate", {by_email}, std::nullopt, "  CollectionScan\n"},
           {"primary key without an index is scanned",
            {by_email},
            cmp(Kind::Eq, "id", i64(7)),
            "  CollectionScan\n  Filter Eq { path: FieldPath([\"id\"]), value: Int64(7) }\n"},
           {"non-unique equality alone has no residual", {by_email, by_age}, age_30,
            "  IndexLookup index=\"by_age\" kind=NonUnique\n"},
           {"unique equality beats a non-unique one",
            {by_email, by_age},
            all({age_30, cmp(Kind::Eq, "email", str("a@x"))}),
            "  IndexLookup index=\"by_email\" kind=Unique\n  ResidualFilter " + age_30_text + "\n"},
           {"last unique equality wins",
            {unique("by_a", "a"), unique("by_b", "b")},
            all({cmp(Kind::Eq, "a", i64(1)), cmp(Kind::Eq, "b", i64(2))}),
            "  IndexLookup index=\"by_b\" kind=Unique\n"
            "  ResidualFilter Eq { path: FieldPath([\"a\"]), value: Int64(1) }\n"},
           {"first non-unique equality wins",
            {non_unique("by_a", "a"), non_unique("by_b", "b")},
            all({cmp(Kind::Eq, "b", i64(2)), cmp(Kind::Eq, "a", i64(1))}),
            "  IndexLookup index=\"by_b\" kind=NonUnique\n"
            "  ResidualFilter Eq { path: FieldPath([\"a\"]), value: Int64(1) }\n"},
           {"unique equality beats a range",
            {by_age, by_email},
            all({cmp(Kind::Gt, "age", i64(5)), cmp(Kind::Eq, "email", str("e"))}),
            "  IndexLookup index=\"by_email\" kind=Unique\n"
            "  ResidualFilter Gt { path: FieldPath([\"age\"]), value: Int64(5) }\n"},
           {"range beats a non-unique equality",
            {by_age, non_unique("by_score", "score")},
            all({age_30, cmp(Kind::Gt, "score", i64(5))}),
            "  IndexRangeLookup index=\"by_score\" kind=NonUnique\n  KeyRange lo > Int64(5)\n"
            "  ResidualFilter " + age_30_text + "\n"},
           {"first of two indexes on one path, whatever its kind",
            {non_unique("age_first", "age"), unique("age_second", "age")},
            age_30,
            "  IndexLookup index=\"age_first\" kind=NonUnique\n"},
           {"a Float64 bound is never a range",
            {by_age},
            cmp(Kind::Gt, "age", 3.5),
            "  CollectionScan\n  Filter Gt { path: FieldPath([\"age\"]), value: Float64(3.5) }\n"},
           {"a String bound is a range",
            {unique("by_name", "name")},
            cmp(Kind::Lte, "name", str("m")),
            "  IndexRangeLookup index=\"by_name\" kind=Unique\n  KeyRange hi <= String(\"m\")\n"},
           {"or never uses an index",
            {by_email, by_age},
            any({age_30, cmp(Kind::Eq, "email", str("a@x"))}),
            "  CollectionScan\n  Filter Or([" + age_30_text +
                ", Eq { path: FieldPath([\"email\"]), value: String(\"a@x\") }])\n"},
           {"equal lower bounds: exclusive wins",
            {by_age},
            all({cmp(Kind::Gt, "age", i64(5)), cmp(Kind::Gte, "age", i64(5))}),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > Int64(5)\n"},
           {"equal upper bounds: exclusive wins",
            {by_age},
            all({cmp(Kind::Lte, "age", i64(7)), cmp(Kind::Lt, "age", i64(7))}),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange hi < Int64(7)\n"},
           {"the tighter bound wins on each side",
            {by_age},
            all({cmp(Kind::Lt, "age", i64(9)), cmp(Kind::Gte, "age", i64(1)), cmp(Kind::Lte, "age", i64(7)),
                 cmp(Kind::Gt, "age", i64(0))}),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo >= Int64(1)\n"
            "  KeyRange hi <= Int64(7)\n"},
           {"the range is on the first index defined, not the first conjunct",
            {non_unique("by_a", "a"), non_unique("by_b", "b")},
            all({cmp(Kind::Gt, "b", i64(1)), cmp(Kind::Lt, "a", i64(2))}),
            "  IndexRangeLookup index=\"by_a\" kind=NonUnique\n  KeyRange hi < Int64(2)\n"
            "  ResidualFilter Gt { path: FieldPath([\"b\"]), value: Int64(1) }\n"},
           {"a range inside a nested And is not used",
            {by_age},
            all({all({cmp(Kind::Gt, "age", i64(1))}), cmp(Kind::Eq, "name", str("n"))}),
            "  CollectionScan\n  Filter And([And([Gt { path: FieldPath([\"age\"]), value: Int64(1) }]), Eq { path: "
            "FieldPath([\"name\"]), value: String(\"n\") }])\n"},
           {"a bound unordered with the one already set stays in the residual",
            {by_age},
            all({cmp(Kind::Gt, "age", i64(5)), cmp(Kind::Gt, "age", str("a"))}),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > Int64(5)\n"
            "  ResidualFilter Gt { path: FieldPath([\"age\"]), value: String(\"a\") }\n"},
           {"an equality inside a nested And keeps the whole predicate as residual",
            {by_email},
            all({cmp(Kind::Gt, "age", i64(1)), all({cmp(Kind::Eq, "email", str("e"))})}),
            "  IndexLookup index=\"by_email\" kind=Unique\n"
            "  ResidualFilter And([Gt { path: FieldPath([\"age\"]), value: Int64(1) }, And([Eq { path: "
            "FieldPath([\"email\"]), value: String(\"e\") }])])\n"},
           {"a NaN equality is re-tested, as it equals nothing",
            {unique("by_f", "f")},
            cmp(Kind::Eq, "f", std::nan("")),
            "  IndexLookup index=\"by_f\" kind=Unique\n"
            "  ResidualFilter Eq { path: FieldPath([\"f\"]), value: Float64(NaN) }\n"},
       }) {
    SCOPED_TRACE(c.name);
    // Only collection and predicate are set, so the expected text is just "Plan:" and the case's
    // plan lines, with no Limit or OrderBy lines.
    EXPECT_EQ(explain(c.indexes, Query{.collection = kUsers, .predicate = c.predicate}), "Plan:\n" + c.lines);
  }
}

// With no indexes and no predicate the plan is a bare scan; a limit exactly at kMaxQueryLimit
// (1048576) is accepted and printed.
TEST(Explain, LimitBoundaryAndUnknownCollection) {
  Query query{
      .collection = kUsers, .order_by = OrderBy{path({"a", "b"}), OrderDirection::Asc}, .limit = kMaxQueryLimit};
  EXPECT_EQ(explain({}, query), "Plan:\n  CollectionScan\n  Limit 1048576\n  OrderBy FieldPath([\"a\", \"b\"]) Asc\n");

  // One above the maximum, 1048577, is rejected before any planning, with both numbers in the
  // message.
  query.limit = kMaxQueryLimit + 1;
  EXPECT_EQ(explain({}, query), "query error: query limit 1048577 exceeds maximum 1048576");
  query.collection = 9;  // the limit is checked before the collection
  EXPECT_EQ(explain({}, query), "query error: query limit 1048577 exceeds maximum 1048576");
  // With the limit gone, the unknown collection 9 is the next check to fail.
  query.limit.reset();
  EXPECT_EQ(explain({}, query), "schema error: unknown collection id 9");
}

TEST(PlanQuery, CarriesKeyBytesLimitAndOrder) {
  const std::vector<IndexDef> indexes = {non_unique("by_age", "age"), unique("by_email", "email")};
  const OrderBy order{path({"name"}), OrderDirection::Desc};
  // plan_query takes the collection id and the index list directly, so collection 4 needs no
  // catalog entry.
  Query query{.collection = 4, .predicate = cmp(Kind::Eq, "email", str("ab")), .order_by = order, .limit = 3};

  Plan plan = plan_query(4, indexes, query);
  // get_if checks which plan variant was chosen; the unique equality on email must give an
  // IndexLookupPlan.
  const auto* lookup = std::get_if<IndexLookupPlan>(&plan);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->collection, 4u);
  EXPECT_EQ(lookup->index_name, "by_email");
  EXPECT_EQ(lookup->kind, IndexKind::Unique);
  // The lookup key is the string's own two bytes with no variant tag, the same bytes the index
  // stores.
  EXPECT_EQ(lookup->key, hex("6162"));
  // A single served equality leaves nothing to re-test, so no residual is kept.
  EXPECT_FALSE(lookup->residual);
  EXPECT_EQ(lookup->limit, 3u);
  EXPECT_EQ(lookup->order_by, order);

  // Both conjuncts bound `age`, so by_age serves the range and email's unique index has nothing to
  // match.
  query.predicate = all({cmp(Kind::Gte, "age", i64(-1)), cmp(Kind::Lt, "age", i64(2))});
  plan = plan_query(4, indexes, query);
  const auto* ranged = std::get_if<IndexRangeLookupPlan>(&plan);
  ASSERT_NE(ranged, nullptr);
  EXPECT_EQ(ranged->index_name, "by_age");
  // The range holds the bound values and their inclusive flags, not key bytes: Gte gives an
  // inclusive lo and Lt an exclusive hi.
  EXPECT_EQ(ranged->range.lo, i64(-1));
  EXPECT_TRUE(ranged->range.lo_inclusive);
  EXPECT_EQ(ranged->range.hi, i64(2));
  EXPECT_FALSE(ranged->range.hi_inclusive);
  EXPECT_FALSE(ranged->residual) << "the served And is the whole predicate";
  EXPECT_EQ(ranged->limit, 3u);
  EXPECT_EQ(ranged->order_by, order);
}

}  // namespace
}  // namespace zarnith
