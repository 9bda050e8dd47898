/*
 * Tests query execution over an in-memory database whose committed state holds a `users` and a
 * `measures` collection. The QueryTest fixture exposes the same Query through several runners with
 * one signature: fully collected, streamed, streamed with an external-sort spill path, and owned
 * iterators over a published state copy. Tests compare these runners with each other or with
 * stated id lists. Also covered: ordering and tie-breaks, the byte form of sort keys, where the
 * limit cap applies, and whether index-served results match a scan. Further tests cover predicate
 * evaluation, LimitOp's handling of source errors, the splitting of external sorts into runs, and
 * the spill-run item format.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "database_support.hpp"
#include "query/operators.hpp"
#include "query/planner.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;
using Kind = Predicate::Kind;

FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }
Predicate compare(Kind kind, std::string field, ScalarValue value) {
  return Predicate::compare(kind, path({std::move(field)}), std::move(value));
}
OrderBy order_by(std::string field, OrderDirection direction) { return OrderBy{path({std::move(field)}), direction}; }

// Positional builder for the four Query fields, with everything after the collection optional.
Query query(CollectionId collection, std::optional<Predicate> predicate = std::nullopt,
            std::optional<OrderBy> order = std::nullopt, std::optional<std::uint64_t> limit = std::nullopt) {
  return Query{collection, std::move(predicate), std::move(order), limit};
}

// Assumes `id` is present and an Int64 scalar; every collection here has an Int64 primary field
// `id`.
std::int64_t id_of(const RowTree& row) { return *row.at("id").scalar()->get_if<std::int64_t>(); }
std::int64_t id_of(const StoredRow& row) { return id_of(tree_of(row)); }

std::vector<std::int64_t> ids(const std::vector<StoredRow>& rows) {
  std::vector<std::int64_t> out;
  for (const StoredRow& row : rows) out.push_back(id_of(row));
  return out;
}

// Returns the iterator's creation error unchanged. It then pulls rows until an empty StoredRow
// marks the end; a failing next() returns its error through ZARNITH_TRY.
Result<std::vector<std::int64_t>> drain(Result<QueryRowIter> iter) {
  if (!iter) return fail(iter.error());
  std::vector<std::int64_t> out;
  for (;;) {
    StoredRow row = ZARNITH_TRY(iter->next());
    if (!row) return out;
    out.push_back(id_of(row));
  }
}

// Pulls until next_row yields an empty optional; any error ends the drain and is returned.
Result<std::vector<std::int64_t>> drain(RowSource& source) {
  std::vector<std::int64_t> out;
  while (std::optional<SourceRow> next = ZARNITH_TRY(source.next_row())) out.push_back(id_of(*next->row));
  return out;
}

// Key bytes kept in a std::string compare as unsigned bytes, because char_traits<char> orders
// chars as unsigned char. Tuples holding them therefore sort in key-byte order.
std::string pk_bytes(std::int64_t id) {
  Bytes key = canonical_key_bytes(ScalarValue(id));
  return std::string(key.begin(), key.end());
}

// Passed where a spill path is wanted; the expected results below do not depend on anything stored
// at this path.
const std::filesystem::path kSpillLocation = "/unused/only-its-presence-matters.db";

// users (id, email unique, age optional non-unique) beside measures (id, f optional Float64), so
// that every scan of one collection has another collection's rows next to it.
class QueryTest : public ::testing::Test {
 public:
  // The row in measures makes every users scan run beside another collection's rows, so a scan
  // that strays outside users would show up.
  void SetUp() override {
    auto opened = Database::open_in_memory();
    ASSERT_TRUE(opened) << error_text(opened);
    db_ = std::make_unique<Database>(std::move(*opened));
    users_ = *register_users(*db_);
    measures_ = *db_->register_collection_with_indexes(
        "measures",
        {field("id", Type::scalar(TypeTag::Int64)), field("f", Type::optional(Type::scalar(TypeTag::Float64)))},
        {}, "id");
    ASSERT_TRUE(db_->insert(measures_, RowTree{{"id", i64(1)}, {"f", RowValue(ScalarValue(1.0))}}));
  }

  // All rows go in one transaction. A failing ASSERT returns only from this helper, so the calling
  // test goes on with whatever was inserted.
  void insert_users(const std::vector<RowTree>& rows) {
    ASSERT_TRUE(db_->begin_transaction());
    for (const RowTree& row : rows) ASSERT_TRUE(db_->insert(users_, row)) << id_of(row);
    ASSERT_TRUE(db_->commit_txn_staging());
  }

  // Every runner reads the committed state, so rows must be committed before a query can see them.
  const DbState& state() const { return db_->committed(); }
  Result<std::vector<std::int64_t>> collected(const Query& q) const {
    return ids(ZARNITH_TRY(execute_query(state().catalog, state().indexes, state().latest, q)));
  }
  Result<std::vector<std::int64_t>> streamed(const Query& q) const {
    return drain(execute_query_iter(state().catalog, state().indexes, state().latest, q));
  }
  Result<std::vector<std::int64_t>> spilled(const Query& q) const {
    return drain(
        execute_query_iter_with_spill_path(state().catalog, state().indexes, state().latest, q, kSpillLocation));
  }
  // Copies the committed state into a shared pointer, which is what the owned iterator entry point
  // takes.
  SharedStatePtr published() const { return std::make_shared<const SharedDbState>(SharedDbState{state()}); }

  std::unique_ptr<Database> db_;
  CollectionId users_ = 0;
  CollectionId measures_ = 0;
};

using Runner = Result<std::vector<std::int64_t>> (QueryTest::*)(const Query&) const;

// Asc gives 3, 5, 1 (ages 10, 20, 30) and then the age-less 2 and 4 in key order. Desc is the
// exact reverse, so 4 comes before 2.
TEST_F(QueryTest, RowsWithoutTheOrderValueComeLastAscendingAndFirstDescending) {
  insert_users({user(1, "a", 30), user(2, "b"), user(3, "c", 10), user(4, "d"), user(5, "e", 20)});
  // Both runners must give the same order, so the rule holds for the in-memory and the external
  // sort alike.
  for (auto [name, run] : {std::pair<const char*, Runner>{"collected", &QueryTest::collected},
                           {"external sort", &QueryTest::spilled}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*(this->*run)(query(users_, {}, order_by("age", OrderDirection::Asc))),
              (std::vector<std::int64_t>{3, 5, 1, 2, 4}));
    EXPECT_EQ(*(this->*run)(query(users_, {}, order_by("age", OrderDirection::Desc))),
              (std::vector<std::int64_t>{4, 2, 1, 5, 3}));
  }
}

TEST_F(QueryTest, TiesBreakByPrimaryKeyValueWhenCollectedAndByKeyBytesWhenSortedExternally) {
  // Int64 256 has the key bytes 00 01 00 ..., which precede those of 1, 01 00 ....
  insert_users({user(1, "a", 7), user(256, "b", 7)});
  // Both rows have age 7, so only the tie-break decides. Collected runs order by id value (1
  // before 256); the spill path orders by key bytes (256 before 1). Desc reverses each.
  Query asc = query(users_, {}, order_by("age", OrderDirection::Asc));
  Query desc = query(users_, {}, order_by("age", OrderDirection::Desc));
  EXPECT_EQ(*collected(asc), (std::vector<std::int64_t>{1, 256}));
  EXPECT_EQ(*collected(desc), (std::vector<std::int64_t>{256, 1}));
  EXPECT_EQ(*spilled(asc), (std::vector<std::int64_t>{256, 1}));
  EXPECT_EQ(*spilled(desc), (std::vector<std::int64_t>{1, 256}));
}

TEST_F(QueryTest, NumbersSortByValue) {
  insert_users(
      {user(1, "a", 1), user(2, "b", -1), user(3, "c", 0), user(4, "d", std::numeric_limits<std::int64_t>::min())});
  // Int64 min sorts first, then -1, 0 and 1.
  EXPECT_EQ(*collected(query(users_, {}, order_by("age", OrderDirection::Asc))),
            (std::vector<std::int64_t>{4, 2, 3, 1}));

  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(db_->begin_transaction());
  for (auto [id, f] :
       std::vector<std::pair<std::int64_t, double>>{{1, 2.5}, {2, -inf}, {3, 0.0}, {4, -1.5}, {5, inf}, {6, -0.0}}) {
    ASSERT_TRUE(db_->insert(measures_, RowTree{{"id", i64(id)}, {"f", RowValue(ScalarValue(f))}}));
  }
  ASSERT_TRUE(db_->commit_txn_staging());
  // -0.0 and 0.0 are equal, so the primary key orders them.
  for (Runner run : {&QueryTest::collected, &QueryTest::spilled}) {
    // The tie between 0.0 (id 3) and -0.0 (id 6) is broken by id, so 3 comes before 6 even though
    // -0.0 is the negative zero.
    EXPECT_EQ(*(this->*run)(query(measures_, {}, order_by("f", OrderDirection::Asc))),
              (std::vector<std::int64_t>{2, 4, 3, 6, 1, 5}));
  }
}

// Pins the exact bytes scalar_sort_key_bytes gives for each variant, compared as a std::string.
TEST(QuerySortKey, BytesOrderAsTheValues) {
  Uuid uuid;
  // A Uuid whose bytes are 0 to 15 in order, so the expected text shows each byte in place.
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* name;
    ScalarValue value;
    const char* bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"false", ScalarValue(false), "00 00"},
           {"true", ScalarValue(true), "00 01"},
           {"Int64 -1", ScalarValue(std::int64_t{-1}), "01 7f ff ff ff ff ff ff ff"},
           {"Int64 0", ScalarValue(std::int64_t{0}), "01 80 00 00 00 00 00 00 00"},
           {"Int64 258", ScalarValue(std::int64_t{258}), "01 80 00 00 00 00 00 01 02"},
           {"Uint64 258", ScalarValue(std::uint64_t{258}), "02 00 00 00 00 00 00 01 02"},
           {"Float64 -1.5", ScalarValue(-1.5), "03 40 07 ff ff ff ff ff ff"},
           {"Float64 -0.0", ScalarValue(-0.0), "03 80 00 00 00 00 00 00 00"},
           {"Float64 0.0", ScalarValue(0.0), "03 80 00 00 00 00 00 00 00"},
           {"Float64 2.5", ScalarValue(2.5), "03 c0 04 00 00 00 00 00 00"},
           {"String", ScalarValue::string("ab"), "04 61 62"},
           {"Bytes", ScalarValue::bytes(Bytes{0, 255}), "05 00 ff"},
           {"Uuid", ScalarValue(uuid), "06 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
           {"Timestamp -2", ScalarValue(Timestamp{-2}), "07 7f ff ff ff ff ff ff fe"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes expected = hex(c.bytes);
    EXPECT_EQ(scalar_sort_key_bytes(c.value), std::string(expected.begin(), expected.end()));
  }
}

// Checks every ordered pair, each value with itself included, across all variants, NaNs and
// extremes. Direct comparison must agree with comparing the key bytes.
TEST(SortKeyOrder, DirectComparisonAgreesWithTheKeyBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Uuid low{}, high{};
  high.bytes.fill(0xff);
  const std::vector<ScalarValue> values{
      ScalarValue(false), ScalarValue(true),
      ScalarValue(std::numeric_limits<std::int64_t>::min()), ScalarValue(std::int64_t{-1}), ScalarValue(std::int64_t{0}),
      ScalarValue(std::int64_t{256}), ScalarValue(std::numeric_limits<std::int64_t>::max()),
      ScalarValue(std::uint64_t{0}), ScalarValue(std::uint64_t{1} << 63), ScalarValue(~std::uint64_t{0}),
      ScalarValue(-nan), ScalarValue(-inf), ScalarValue(-1.5), ScalarValue(-0.0), ScalarValue(0.0),
      ScalarValue(5e-324), ScalarValue(2.5), ScalarValue(inf), ScalarValue(nan),
      ScalarValue::string(""), ScalarValue::string("a"), ScalarValue::string("ab"), ScalarValue::string("b"),
      ScalarValue::string("\xc3\xa9"),
      ScalarValue::bytes(Bytes{}), ScalarValue::bytes(Bytes{0}), ScalarValue::bytes(Bytes{0, 255}),
      ScalarValue::bytes(Bytes{128}), ScalarValue::bytes(Bytes{255}),
      ScalarValue(low), ScalarValue(high),
      ScalarValue(Timestamp{std::numeric_limits<std::int64_t>::min()}), ScalarValue(Timestamp{-2}),
      ScalarValue(Timestamp{3}),
  };
  for (const ScalarValue& a : values) {
    for (const ScalarValue& b : values) {
      SCOPED_TRACE(a.debug() + " vs " + b.debug());
      EXPECT_EQ(compare_in_sort_key_order(a, b), scalar_sort_key_bytes(a) <=> scalar_sort_key_bytes(b));
    }
  }
}

// Checks apply_order_by_and_limit against a stable full sort with the same comparator, cut to the
// limit, for both directions.
TEST_F(QueryTest, LimitedOrderEqualsAStableFullSortTruncated) {
  std::vector<RowTree> rows;
  for (std::int64_t id = 0; id < 1500; ++id) {
    std::optional<std::int64_t> age;
    // Worked example: id 1 gets (7919 % 20) = 19, and ids ending in 3 (3, 13, ...) get no age, so
    // missing values appear throughout.
    if (id % 10 != 3) age = (id * 7919) % 20;
    rows.push_back(user(id, "u" + std::to_string(id), age));
  }
  insert_users(rows);
  // The unordered query result is the input order that a stable sort must preserve among ties.
  std::vector<StoredRow> unordered = *execute_query(state().catalog, state().indexes, state().latest, query(users_));

  for (OrderDirection direction : {OrderDirection::Asc, OrderDirection::Desc}) {
    OrderBy order = order_by("age", direction);
    // Without a tie-break, equal ages must keep the input order; with the primary key they follow it.
    for (std::optional<std::string> tie : {std::optional<std::string>(), std::optional<std::string>("id")}) {
      std::vector<StoredRow> reference = unordered;
      std::optional<FieldPath> tie_path;
      if (tie) tie_path = path({*tie});
      std::stable_sort(reference.begin(), reference.end(), [&](const StoredRow& a, const StoredRow& b) {
        return compare_rows_for_order(tree_of(a), tree_of(b), order, tie_path) < 0;
      });
      // The limits cover empty, small, values around 1024 and 1025, the full count of 1500, and
      // one past it.
      for (std::uint64_t limit : {0, 1, 3, 1024, 1025, 1499, 1500, 1501}) {
        SCOPED_TRACE(::testing::Message() << "direction " << order_direction_name(direction) << " tie "
                                          << tie.value_or("none") << " limit " << limit);
        // A limit above the row count keeps all 1500 rows.
        std::vector<StoredRow> expected(reference.begin(),
                                        reference.begin() + std::min<std::uint64_t>(limit, reference.size()));
        std::vector<StoredRow> got = unordered;
        // Works on a fresh copy each time, since apply_order_by_and_limit reorders and truncates
        // the vector in place.
        ASSERT_TRUE(apply_order_by_and_limit(got, order, limit, tie));
        EXPECT_EQ(ids(got), ids(expected));
        // Only the id tie-break is compared with collected, because collected orders ties by
        // primary key (see the tie-break test).
        if (tie) {
          EXPECT_EQ(*collected(query(users_, {}, order, limit)), ids(expected));
        }
      }
    }
  }
}

// The expected outcomes show the cap is enforced when the result is collected, including streamed
// ordered queries and owned iterators. Unordered streaming and the non-owned external sort accept
// any limit.
TEST_F(QueryTest, LimitIsCheckedWhereTheWholeResultIsHeld) {
  insert_users({user(1, "a", 5), user(2, "b", 6)});
  const std::string too_large = "query error: query limit 1048577 exceeds maximum 1048576";
  // Each call builds a runner that executes through a freshly published state with the given spill
  // path or none.
  auto owned = [this](std::optional<std::filesystem::path> spill) {
    return [this, spill](const Query& q) { return drain(execute_query_iter_owned(published(), q, spill)); };
  };
  // Adapts a member-function runner to the std::function the case table holds.
  auto by = [this](Runner run) { return [this, run](const Query& q) { return (this->*run)(q); }; };
  std::optional<OrderBy> age = order_by("age", OrderDirection::Asc);
  struct Case {
    const char* name;
    std::function<Result<std::vector<std::int64_t>>(const Query&)> run;
    std::optional<OrderBy> order;
    std::uint64_t limit;
    std::string outcome;  // the error, or the ids
  };
  for (const Case& c : std::vector<Case>{
           {"collected at the maximum", by(&QueryTest::collected), age, 1048576, "1 2"},
           {"collected above it", by(&QueryTest::collected), std::nullopt, 1048577, too_large},
           {"collected limit 0", by(&QueryTest::collected), age, 0, ""},
           {"streamed unordered", by(&QueryTest::streamed), std::nullopt, 2000000, "1 2"},
           {"streamed unordered limit 0", by(&QueryTest::streamed), std::nullopt, 0, ""},
           {"streamed ordered, collected first", by(&QueryTest::streamed), age, 1048577, too_large},
           {"sorted externally", by(&QueryTest::spilled), age, 2000000, "1 2"},
           {"sorted externally limit 1", by(&QueryTest::spilled), age, 1, "1"},
           {"owned unordered", owned(std::nullopt), std::nullopt, 1048577, too_large},
           {"owned sorted externally", owned(kSpillLocation), age, 1048577, too_large},
           {"owned at the maximum", owned(kSpillLocation), age, 1048576, "1 2"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = c.run(query(users_, {}, c.order, c.limit));
    std::string outcome;
    if (!result) {
      outcome = result.error().display();
    } else {
      // The ids are joined with single spaces, so an empty result becomes "".
      for (std::int64_t id : *result) outcome += (outcome.empty() ? "" : " ") + std::to_string(id);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(QueryTest, UnknownCollectionFailsEveryEntryPoint) {
  const std::string unknown = "schema error: unknown collection id 99";
  EXPECT_EQ(error_text(collected(query(99))), unknown);
  EXPECT_EQ(error_text(streamed(query(99))), unknown);
  // The spill runner gets an ordering so that it takes the external-sort route.
  EXPECT_EQ(error_text(spilled(query(99, {}, order_by("age", OrderDirection::Asc)))), unknown);
  EXPECT_EQ(error_text(drain(execute_query_iter_owned(published(), query(99), std::nullopt))), unknown);
}

TEST_F(QueryTest, StreamingFollowsThePlanSource) {
  insert_users({user(1, "a", 30), user(256, "b", 30), user(2, "c", 40), user(3, "d")});
  struct Case {
    const char* name;
    std::optional<Predicate> predicate;
    std::optional<std::uint64_t> limit;
    std::vector<std::int64_t> ids;
  };
  // Expected order per source: scans follow key bytes (256 before 1); a non-unique equality lists
  // ids in its set order. The one-element Or forces a filtered scan.
  for (const Case& c : std::vector<Case>{
           {"scan in key-byte order", std::nullopt, std::nullopt, {256, 1, 2, 3}},
           {"scan with a limit", std::nullopt, 2, {256, 1}},
           {"scan with a filter", Predicate::any_of({compare(Kind::Lt, "age", std::int64_t{35})}), std::nullopt,
            {256, 1}},
           {"unique equality", compare(Kind::Eq, "email", ScalarValue::string("c")), std::nullopt, {2}},
           {"unique equality, no row", compare(Kind::Eq, "email", ScalarValue::string("zz")), std::nullopt, {}},
           {"non-unique equality in set order", compare(Kind::Eq, "age", std::int64_t{30}), std::nullopt, {256, 1}},
           {"unique equality with residual",
            Predicate::all_of(
                {compare(Kind::Eq, "age", std::int64_t{30}), compare(Kind::Eq, "email", ScalarValue::string("a"))}),
            std::nullopt, {1}},
           {"residual refusing the row",
            Predicate::all_of(
                {compare(Kind::Eq, "age", std::int64_t{40}), compare(Kind::Eq, "email", ScalarValue::string("a"))}),
            std::nullopt, {}},
           {"range", compare(Kind::Gte, "age", std::int64_t{35}), std::nullopt, {2}},
           {"Null excluded by Lt", compare(Kind::Lt, "age", std::int64_t{100}), std::nullopt, {256, 1, 2}},
       }) {
    SCOPED_TRACE(c.name);
    Query q = query(users_, c.predicate, std::nullopt, c.limit);
    auto got = streamed(q);
    ASSERT_TRUE(got) << error_text(got);
    // Each expected list is written in the order the plan's source yields rows.
    std::vector<std::int64_t> sorted_got = *got, sorted_expected = c.ids;
    // Range lookups visit index values in no fixed order; everything else has a fixed order.
    if (c.predicate && c.predicate->kind() == Kind::Lt) {
      std::sort(sorted_got.begin(), sorted_got.end());
      std::sort(sorted_expected.begin(), sorted_expected.end());
    }
    EXPECT_EQ(sorted_got, sorted_expected);
    auto collected_ids = collected(q);
    ASSERT_TRUE(collected_ids) << error_text(collected_ids);
    // Collected must match streamed in order too, so both follow the same source order.
    EXPECT_EQ(*collected_ids, *got);
  }
}

TEST_F(QueryTest, IndexedRowsSatisfyTheServedPredicateAsAScanJudgesIt) {
  // Key bytes do not carry the variant: Int64 98 has the key bytes "b" 00 ..., which a String bound
  // reads as text, and Int64 5 has the key bytes of Uint64 5 and Timestamp 5.
  insert_users({user(1, "a", 98), user(2, "b", 99), user(3, "c", 100), user(4, "d", 5)});
  struct Case {
    const char* name;
    Predicate predicate;
    std::string plan_line;
    std::vector<std::int64_t> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"String bound on an Int64 index", compare(Kind::Gt, "age", ScalarValue::string("a")),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo > String(\"a\")\n", {}},
           {"Uint64 equality on an Int64 index", compare(Kind::Eq, "age", ScalarValue(std::uint64_t{5})),
            "  IndexLookup index=\"by_age\" kind=NonUnique\n", {}},
           {"Int64 equality on an Int64 index", compare(Kind::Eq, "age", std::int64_t{5}),
            "  IndexLookup index=\"by_age\" kind=NonUnique\n", {4}},
           {"Int64 range on an Int64 index", compare(Kind::Gte, "age", std::int64_t{99}),
            "  IndexRangeLookup index=\"by_age\" kind=NonUnique\n  KeyRange lo >= Int64(99)\n", {2, 3}},
       }) {
    SCOPED_TRACE(c.name);
    Query indexed = query(users_, c.predicate);
    // A one-element Or is never served by an index.
    Query scanned = query(users_, Predicate::any_of({c.predicate}));
    // The planner still picks the index for each predicate, so these results come from the index
    // path.
    EXPECT_EQ(*explain_query(state().catalog, indexed), "Plan:\n" + c.plan_line) << "the explain text stays";
    auto sorted = [](std::vector<std::int64_t> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // The scan's answer is the reference; the collected and streamed index results must match it.
    EXPECT_EQ(sorted(*collected(scanned)), c.ids);
    EXPECT_EQ(sorted(*collected(indexed)), c.ids);
    EXPECT_EQ(sorted(*streamed(indexed)), c.ids);
  }
}

// Rows of a field whose type a forced schema version changed hold values of both types under equal
// key bytes, and floats fold -0.0 into +0.0: there the index keys do not decide the predicate, and
// the rows are still judged as a scan judges them.
TEST(IndexedRowsAcrossVersions, KeysThatDoNotDecideThePredicateLeaveTheRowsJudged) {
  Database db = *Database::open_in_memory();
  auto fields = [](Type type) { return std::vector<FieldDef>{field("id", Type::scalar(TypeTag::Int64)), field("v", type)}; };
  std::vector<IndexDef> indexes{IndexDef{"by_v", path({"v"}), IndexKind::NonUnique}};
  CollectionId id = *db.register_collection_with_indexes("t", fields(Type::scalar(TypeTag::Int64)), indexes, "id");
  ASSERT_TRUE(db.insert(id, RowTree{{"id", i64(1)}, {"v", i64(5)}}));
  // The forced version changes `v` to Timestamp but keeps by_v, so Int64 5 (row 1) and Timestamp 5
  // (row 2) share one key.
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(id, fields(Type::scalar(TypeTag::Timestamp)), indexes));
  ASSERT_TRUE(db.insert(id, RowTree{{"id", i64(2)}, {"v", RowValue(ScalarValue(Timestamp{5}))}}));
  CollectionId floats = *db.register_collection_with_indexes("f", fields(Type::scalar(TypeTag::Float64)), indexes, "id");
  // -0.0 and 0.0 become one index key, so index results must be re-judged to keep both rows for Eq
  // 0.0.
  ASSERT_TRUE(db.insert(floats, RowTree{{"id", i64(1)}, {"v", RowValue(ScalarValue(-0.0))}}));
  ASSERT_TRUE(db.insert(floats, RowTree{{"id", i64(2)}, {"v", RowValue(ScalarValue(0.0))}}));
  struct Case {
    CollectionId collection;
    Predicate predicate;
    std::vector<std::int64_t> ids;
  };
  for (const Case& c : std::vector<Case>{
           {id, Predicate::compare(Kind::Eq, path({"v"}), ScalarValue(Timestamp{5})), {2}},
           {id, Predicate::compare(Kind::Eq, path({"v"}), ScalarValue(std::int64_t{5})), {1}},
           {id, Predicate::compare(Kind::Gte, path({"v"}), ScalarValue(std::int64_t{5})), {1}},
           {floats, Predicate::compare(Kind::Eq, path({"v"}), ScalarValue(0.0)), {1, 2}},
       }) {
    SCOPED_TRACE(c.predicate.debug());
    auto rows = db.query(Query{c.collection, c.predicate, std::nullopt, std::nullopt});
    ASSERT_TRUE(rows) << error_text(rows);
    std::vector<std::int64_t> got = ids(*rows);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids);
  }
}

// The iterator is made over a published copy. It still drains after the test drops its pointer,
// and it does not see the later insert of id 3.
TEST_F(QueryTest, OwnedIteratorKeepsItsStateAlive) {
  insert_users({user(1, "a", 30), user(2, "b", 31)});
  SharedStatePtr state = published();
  auto iter = execute_query_iter_owned(state, query(users_), std::nullopt);
  ASSERT_TRUE(iter) << error_text(iter);
  state.reset();
  ASSERT_TRUE(db_->insert(users_, user(3, "c", 32)));
  EXPECT_EQ(*drain(std::move(iter)), (std::vector<std::int64_t>{1, 2}));
}

// Per the cases, comparisons fail on Null, missing, List and Object values and across scalar
// variants. -0.0 equals 0.0, while NaN neither equals nor orders against anything. An empty And
// holds and an empty Or does not.
TEST(QueryPredicate, ComparisonsHoldOnlyForComparableScalars) {
  RowTree nested{{"x", i64(5)}};
  RowTree row{{"id", i64(1)},
              {"age", RowValue::null()},
              {"name", text("bob")},
              {"tags", RowValue(RowValue::List{i64(1)})},
              {"z", RowValue(ScalarValue(-0.0))},
              {"nan", RowValue(ScalarValue(std::nan("")))},
              {"nested", RowValue(nested)}};
  Predicate yes = compare(Kind::Eq, "id", std::int64_t{1});
  Predicate no = compare(Kind::Eq, "id", std::int64_t{2});
  struct Case {
    const char* name;
    Predicate predicate;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{
           {"Lt on Null", compare(Kind::Lt, "age", std::int64_t{10}), false},
           {"Gte on Null", compare(Kind::Gte, "age", std::int64_t{10}), false},
           {"Eq on a missing field", compare(Kind::Eq, "missing", std::int64_t{1}), false},
           {"Lt on a List", compare(Kind::Lt, "tags", std::int64_t{10}), false},
           {"Gte on an Object", compare(Kind::Gte, "nested", std::int64_t{0}), false},
           {"Eq on a nested path", Predicate::compare(Kind::Eq, path({"nested", "x"}), std::int64_t{5}), true},
           {"Gt on a nested path", Predicate::compare(Kind::Gt, path({"nested", "x"}), std::int64_t{4}), true},
           {"Lte on a nested path", Predicate::compare(Kind::Lte, path({"nested", "x"}), std::int64_t{4}), false},
           {"Eq across variants", compare(Kind::Eq, "id", std::uint64_t{1}), false},
           {"Lte across variants", compare(Kind::Lte, "id", std::uint64_t{1}), false},
           {"-0.0 equals 0.0", compare(Kind::Eq, "z", 0.0), true},
           {"NaN equals nothing", compare(Kind::Eq, "nan", std::nan("")), false},
           {"NaN is unordered", compare(Kind::Gte, "nan", -1.0), false},
           {"text prefix is less", compare(Kind::Lt, "name", ScalarValue::string("bobby")), true},
           {"text Gt itself", compare(Kind::Gt, "name", ScalarValue::string("bob")), false},
           {"text Gte itself", compare(Kind::Gte, "name", ScalarValue::string("bob")), true},
           {"empty And", Predicate::all_of({}), true},
           {"empty Or", Predicate::any_of({}), false},
           {"And with a false element", Predicate::all_of({yes, no}), false},
           {"Or with a true element", Predicate::any_of({no, yes}), true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval_predicate(row, c.predicate), c.holds);
  }
}

// With an empty row map, the one key's row cannot be found, and next_row reports the index name
// and collection 7.
TEST(QuerySources, MissingRowIsIndexRowMissing) {
  IndexRangeSource source(RowMap(), 7, "by_age", {canonical_key_bytes(ScalarValue(std::int64_t{1}))}, std::nullopt);
  EXPECT_EQ(error_text(source.next_row()), "schema error: index \"by_age\" on collection 7 references missing row");
}

// Yields the scripted results in turn, then the end.
class ScriptedSource final : public RowSource {
 public:
  explicit ScriptedSource(std::vector<Result<std::optional<SourceRow>>> script) : script_(std::move(script)) {}
  Result<std::optional<SourceRow>> next_row() override {
    ++calls;
    // Once the script is used up, every later call returns the end.
    if (next_ == script_.size()) return std::nullopt;
    return script_[next_++];
  }
  int calls = 0;

 private:
  std::vector<Result<std::optional<SourceRow>>> script_;
  std::size_t next_ = 0;
};

// LimitOp(2) forwards the error between the rows without counting it. After the second row it
// stops without pulling from the source: inner.calls is 3, not 4.
TEST(QuerySources, LimitOpPassesErrorsOnWithoutCountingThem) {
  Database db = *Database::open_in_memory();
  CollectionId id = *db.register_collection_with_indexes("t", {field("id", Type::scalar(TypeTag::Int64))}, {}, "id");
  std::vector<StoredRow> rows;
  for (std::int64_t k : {1, 2, 3}) {
    ASSERT_TRUE(db.insert(id, RowTree{{"id", i64(k)}}));
    rows.push_back(*db.get(id, ScalarValue(k)));
  }
  // The key view is left empty, since only the row pointer is read here.
  auto row = [&](std::size_t i) { return SourceRow{ByteView(), &rows[i]}; };
  auto script = std::make_unique<ScriptedSource>(std::vector<Result<std::optional<SourceRow>>>{
      row(0), fail(QueryError{"boom"}), row(1), row(2)});
  ScriptedSource& inner = *script;
  LimitOp limited(std::move(script), 2);
  EXPECT_EQ(id_of(*(*limited.next_row())->row), 1);
  EXPECT_EQ(error_text(limited.next_row()), "query error: boom");
  EXPECT_EQ(id_of(*(*limited.next_row())->row), 2);
  EXPECT_FALSE(limited.next_row()->has_value());
  EXPECT_EQ(inner.calls, 3);
}

// Runs hold at most 2048 items, so 5000 rows split as 2048, 2048 and 904. Each run starts 32 bytes
// plus its payload after the previous one.
TEST_F(QueryTest, ExternalSortSpillsRunsOf2048AndMergesThemInOrder) {
  std::vector<RowTree> rows;
  // Expected order: rows with an age first, by age, then by primary-key key bytes.
  std::vector<std::tuple<bool, std::int64_t, std::string, std::int64_t>> expected_order;
  for (std::int64_t id = 0; id < 5000; ++id) {
    std::optional<std::int64_t> age;
    // Ids divisible by 11 get no age; the others range from -40 to 56.
    if (id % 11 != 0) age = (id * 7919) % 97 - 40;
    rows.push_back(user(id, "u" + std::to_string(id), age));
    expected_order.emplace_back(!age, age.value_or(0), pk_bytes(id), id);
  }
  insert_users(rows);
  std::sort(expected_order.begin(), expected_order.end());
  std::vector<std::int64_t> expected;
  for (const auto& entry : expected_order) expected.push_back(std::get<3>(entry));

  auto spill = TempSpillFile::create();
  ASSERT_TRUE(spill) << error_text(spill);
  auto sorted = ExternalSortSource::sort(std::make_unique<ScanSource>(state().latest, users_, std::nullopt),
                                         std::move(*spill), state().latest, users_, "",
                                         order_by("age", OrderDirection::Asc));
  ASSERT_TRUE(sorted) << error_text(sorted);
  const std::vector<SpillRun>& runs = (*sorted)->runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].items, 2048u);
  EXPECT_EQ(runs[1].items, 2048u);
  EXPECT_EQ(runs[2].items, 904u);
  EXPECT_EQ(runs[0].offset, 0u);
  EXPECT_EQ(runs[1].offset, 32 + runs[0].payload_len);
  EXPECT_EQ(runs[2].offset, runs[1].offset + 32 + runs[1].payload_len);
  EXPECT_EQ(*drain(**sorted), expected);

  EXPECT_EQ(*spilled(query(users_, {}, order_by("age", OrderDirection::Asc))), expected);
  std::reverse(expected.begin(), expected.end());
  // The descending result is the exact reverse of the ascending one, age-less rows included.
  EXPECT_EQ(*spilled(query(users_, {}, order_by("age", OrderDirection::Desc))), expected);
}

// ---- Spilled runs ----

SpillRun append_run(TempSpillFile& spill, const Bytes& payload) {
  auto offset = spill.append_temp_segment(payload);
  EXPECT_TRUE(offset) << error_text(offset);
  return SpillRun{*offset, payload.size(), 0};
}

TempSpillFile new_spill() {
  auto spill = TempSpillFile::create();
  EXPECT_TRUE(spill) << error_text(spill);
  return std::move(*spill);
}

// The flush sorts the buffer by flag, then key, writes one run and empties the buffer. Each item
// is a flag byte, then the key and the pk, each after a 4-byte length.
TEST(QuerySpillRun, ItemsAreWrittenInRunOrderAndReadBack) {
  TempSpillFile spill = new_spill();
  std::vector<SortItem> buffer{{false, "b", "\x01"}, {true, "", "\x02"}, {false, "a", "\x03"}};
  std::vector<SpillRun> runs;
  ASSERT_TRUE(flush_sorted_run(spill, buffer, OrderDirection::Asc, runs));
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].items, 3u);
  Bytes payload(runs[0].payload_len);
  ASSERT_TRUE(spill.read_temp_payload_into(runs[0].offset, 0, payload));
  EXPECT_EQ(payload, hex("00 01000000 61 01000000 03"
                         "00 01000000 62 01000000 01"
                         "01 00000000    01000000 02"));

  SpillRunCursor cursor;
  std::vector<SortItem> back;
  // The loop stops on a failed read (a falsy Result) or on the run's end (an empty optional).
  while (auto item = read_spill_run_item(spill, runs[0], cursor)) {
    if (!*item) break;
    back.push_back(**item);
  }
  EXPECT_EQ(back, (std::vector<SortItem>{{false, "a", "\x03"}, {false, "b", "\x01"}, {true, "", "\x02"}}));

  // Flushing the now-empty buffer must add no run.
  ASSERT_TRUE(flush_sorted_run(spill, buffer, OrderDirection::Asc, runs));
  EXPECT_EQ(runs.size(), 1u) << "an empty buffer writes no run";
}

TEST(QuerySpillRun, KeyOfTheLongestTextReadsBack) {
  // A text of the full field length gives a sort key one tag byte longer than that.
  TempSpillFile spill = new_spill();
  // 16777216 is the field limit for a text; its sort key is 16777217 bytes, the largest key a run
  // may hold.
  std::string longest_text(16777216, 'q');
  SortItem item = SortItem{false, scalar_sort_key_bytes(ScalarValue::string(longest_text)), "\x07"};
  std::vector<SortItem> buffer{item};
  std::vector<SpillRun> runs;
  ASSERT_TRUE(flush_sorted_run(spill, buffer, OrderDirection::Asc, runs));
  SpillRunCursor cursor;
  auto back = read_spill_run_item(spill, runs[0], cursor);
  ASSERT_TRUE(back && *back) << error_text(back);
  EXPECT_EQ(**back, item);
}

TEST(QuerySpillRun, RefusesMalformedRuns) {
  const std::string truncated = "query error: external sort spill segment truncated";
  // Writes a 4-byte little-endian length, the form the length fields in a run take.
  auto u32 = [](std::uint32_t v) {
    Bytes out;
    append_le(out, v);
    return out;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Bytes good_item = hex("00 01000000 61 01000000 03");
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t good_items;
    std::string error;
  };
  // Each payload ends or overstates a length at a different point. The pk limit is 16777216, while
  // the key limit is 16777217, one larger to allow its tag byte.
  for (const Case& c : std::vector<Case>{
           {"cut inside the head", hex("00 0100"), 0, truncated},
           {"key past the payload", hex("00 05000000 61 62"), 0, truncated},
           {"pk length cut", hex("00 00000000 0100"), 0, truncated},
           {"pk past the payload", hex("00 00000000 03000000 01"), 0, truncated},
           // A key may exceed the field limit by its tag byte; the message names the length read.
           {"key above the field limit", concat({hex("00"), u32(16777218)}), 0,
            "query error: external sort spill key: invalid catalog payload: field length 16777218 exceeds maximum "
            "16777217"},
           {"pk above the field limit", concat({hex("00 00000000"), u32(16777217)}), 0,
            "query error: external sort spill pk: invalid catalog payload: field length 16777217 exceeds maximum "
            "16777216"},
           {"second item cut", concat({good_item, hex("00")}), 1, truncated},
       }) {
    SCOPED_TRACE(c.name);
    TempSpillFile spill = new_spill();
    SpillRun run = append_run(spill, c.payload);
    SpillRunCursor cursor;
    // Reads the well-formed items first, so the error comes from the item that follows them.
    for (std::size_t i = 0; i < c.good_items; ++i) {
      auto item = read_spill_run_item(spill, run, cursor);
      ASSERT_TRUE(item && *item) << error_text(item);
    }
    EXPECT_EQ(error_text(read_spill_run_item(spill, run, cursor)), c.error);
  }
}

}  // namespace
}  // namespace zarnith
