// Seeded randomized comparisons of whole queries with a reference written plainly here: every row
// filtered and sorted in the test itself. Random predicates, orders and limits meet indexed and
// unindexed fields whose values include rows without the field, NaN, both zeros, negative
// numbers, the extremes of each integer type and texts sharing prefixes, so that each access path
// (index equality and ranges, ordered reads of an index, scans, the in-memory sorts) is compared
// with the plain answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "database_support.hpp"
#include "query/operators.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;
using Kind = Predicate::Kind;
using I = std::numeric_limits<std::int64_t>;

FieldPath path(std::string name) { return FieldPath::unchecked({std::move(name)}); }

// ---- The reference ----

const ScalarValue* scalar_of(const RowTree& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : it->second.scalar();
}

bool holds(const RowTree& row, const Predicate& p) {
  switch (p.kind()) {
    case Kind::And:
      for (const Predicate& item : p.items()) {
        if (!holds(row, item)) return false;
      }
      return true;
    case Kind::Or:
      for (const Predicate& item : p.items()) {
        if (holds(row, item)) return true;
      }
      return false;
    case Kind::Eq:
    case Kind::Lt:
    case Kind::Lte:
    case Kind::Gt:
    case Kind::Gte: break;
  }
  const ScalarValue* v = scalar_of(row, p.path().segments()[0]);
  if (v == nullptr) return false;
  if (p.kind() == Kind::Eq) return *v == p.value();
  std::partial_ordering c = scalar_partial_cmp(*v, p.value());
  if (c == std::partial_ordering::unordered) return false;
  switch (p.kind()) {
    case Kind::Lt: return c < 0;
    case Kind::Lte: return c <= 0;
    case Kind::Gt: return c > 0;
    case Kind::Gte: return c >= 0;
    default: return false;
  }
}

// Rows with a value first, ordered by the sort key bytes of the value, ties by the primary key's
// value; all reversed descending.
bool before(const RowTree& a, const RowTree& b, const OrderBy& order) {
  auto key = [&](const RowTree& row) {
    const ScalarValue* v = scalar_of(row, order.path.segments()[0]);
    return std::tuple(v == nullptr, v ? scalar_sort_key_bytes(*v) : std::string(), *row.at("id").scalar()->get_if<std::int64_t>());
  };
  return order.direction == OrderDirection::Asc ? key(a) < key(b) : key(b) < key(a);
}

std::int64_t id_of(const RowTree& row) { return *row.at("id").scalar()->get_if<std::int64_t>(); }
std::int64_t id_of(const StoredRow& row) { return id_of(tree_of(row)); }

// ---- Random data and queries ----

// items: id Int64 key; n Int64 (non-unique index, few distinct values, so ties); u Optional Int64
// (unique index); t Timestamp (unique index); f Optional Float64 (non-unique index); s Optional
// String (unique index); w Uint64 (non-unique index); x Int64 unindexed.
class OrderedQueryTest : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = std::make_unique<Database>(*Database::open_in_memory());
    ASSERT_TRUE(db_->register_collection_with_indexes("before", {field("id", Type::scalar(TypeTag::Int64))}, {}, "id"));
    auto id = db_->register_collection_with_indexes(
        "items",
        {field("id", Type::scalar(TypeTag::Int64)), field("n", Type::scalar(TypeTag::Int64)),
         field("u", Type::optional(Type::scalar(TypeTag::Int64))), field("t", Type::scalar(TypeTag::Timestamp)),
         field("f", Type::optional(Type::scalar(TypeTag::Float64))),
         field("s", Type::optional(Type::scalar(TypeTag::String))), field("w", Type::scalar(TypeTag::Uint64)),
         field("x", Type::scalar(TypeTag::Int64))},
        {IndexDef{"by_n", path("n"), IndexKind::NonUnique}, IndexDef{"by_u", path("u"), IndexKind::Unique},
         IndexDef{"by_t", path("t"), IndexKind::Unique}, IndexDef{"by_f", path("f"), IndexKind::NonUnique},
         IndexDef{"by_s", path("s"), IndexKind::Unique}, IndexDef{"by_w", path("w"), IndexKind::NonUnique}},
        "id");
    ASSERT_TRUE(id) << error_text(id);
    items_ = *id;
    ASSERT_TRUE(db_->register_collection_with_indexes("after", {field("id", Type::scalar(TypeTag::Int64))}, {}, "id"));
    for (std::int64_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(db_->insert(1, RowTree{{"id", i64(i)}}));
      ASSERT_TRUE(db_->insert(3, RowTree{{"id", i64(i)}}));
    }
  }

  ScalarValue int_value(std::mt19937_64& rng) {
    static const std::int64_t picks[] = {I::min(), I::min() + 1, -256, -1, 0, 1, 255, 256, I::max() - 1, I::max()};
    if (rng() % 3 == 0) return ScalarValue(picks[rng() % std::size(picks)]);
    return ScalarValue(static_cast<std::int64_t>(rng() % 41) - 20);
  }
  ScalarValue float_value(std::mt19937_64& rng) {
    using D = std::numeric_limits<double>;
    static const double picks[] = {-D::infinity(), -1.5, -0.0, 0.0, 2.5, D::infinity(), D::quiet_NaN(), -1e300, 1e-300};
    return ScalarValue(picks[rng() % std::size(picks)]);
  }
  ScalarValue text_value(std::mt19937_64& rng) {
    static const char* picks[] = {"", "a", "ab", "abc", "abcdefg", "abcdefgh", "abcdefgi", "abcdefghi", "abd", "b",
                                  "zzzzzzzz", "\xc3\xa9t\xc3\xa9"};
    return ScalarValue::string(picks[rng() % std::size(picks)] + std::string(rng() % 4 == 0 ? "~" : ""));
  }
  ScalarValue uint_value(std::mt19937_64& rng) {
    using U = std::numeric_limits<std::uint64_t>;
    static const std::uint64_t picks[] = {0, 1, 2, U::max() / 2, U::max() / 2 + 1, U::max() - 1, U::max()};
    return ScalarValue(picks[rng() % std::size(picks)]);
  }

  // Writes random rows: inserts, replacements of present rows and removals.
  void write_rows(std::mt19937_64& rng, int writes) {
    ASSERT_TRUE(db_->begin_transaction());
    for (int i = 0; i < writes; ++i) {
      std::int64_t id = static_cast<std::int64_t>(rng() % 400) - 100;
      if (rng() % 10 == 0) {
        ASSERT_TRUE(db_->remove(items_, ScalarValue(id)));
        continue;
      }
      RowTree row{{"id", i64(id)},
                  {"n", RowValue(int_value(rng))},
                  {"t", RowValue(ScalarValue(Timestamp{id * 1000 - static_cast<std::int64_t>(rng() % 1000)}))},
                  {"w", RowValue(uint_value(rng))},
                  {"x", RowValue(int_value(rng))}};
      // A unique value of its own, or none.
      if (rng() % 4 != 0) row.emplace("u", RowValue(ScalarValue(id % 2 ? id * 3 : I::max() - 1000 - id)));
      if (rng() % 3 != 0) row.emplace("f", RowValue(float_value(rng)));
      // Unique too: no pick ends in a digit.
      if (rng() % 3 != 0) row.emplace("s", text(std::get<std::string>(text_value(rng).storage()) + std::to_string(id)));
      ASSERT_TRUE(db_->insert(items_, std::move(row)));
    }
    ASSERT_TRUE(db_->commit_txn_staging());
  }

  Predicate random_predicate(std::mt19937_64& rng, int depth = 0) {
    const char* fields[] = {"n", "u", "t", "f", "s", "w", "x", "id"};
    std::string name = fields[rng() % std::size(fields)];
    if (depth < 2 && rng() % 4 == 0) {
      std::vector<Predicate> items;
      for (std::size_t i = rng() % 4; i > 0; --i) items.push_back(random_predicate(rng, depth + 1));
      return rng() % 2 ? Predicate::all_of(std::move(items)) : Predicate::any_of(std::move(items));
    }
    if (depth < 2 && rng() % 4 == 0) {  // a range, as the planner serves it
      return Predicate::all_of({random_predicate(rng, 2), random_predicate(rng, 2)});
    }
    Kind kinds[] = {Kind::Eq, Kind::Lt, Kind::Lte, Kind::Gt, Kind::Gte};
    return random_comparison(rng, name, kinds[rng() % std::size(kinds)]);
  }

  Predicate random_comparison(std::mt19937_64& rng, const std::string& name, Kind kind) {
    ScalarValue value = name == "f"   ? float_value(rng)
                        : name == "s" ? text_value(rng)
                        : name == "w" ? uint_value(rng)
                        : name == "t" ? ScalarValue(Timestamp{static_cast<std::int64_t>(rng() % 300000) - 100000})
                                      : int_value(rng);
    if (rng() % 8 == 0) value = int_value(rng);  // a bound of another variant
    return Predicate::compare(kind, path(name), std::move(value));
  }

  // A range on `name` (one or both bounds, either inclusive), now and then with a further condition.
  Predicate random_range_on(std::mt19937_64& rng, const std::string& name) {
    std::vector<Predicate> items;
    if (rng() % 4 != 0) items.push_back(random_comparison(rng, name, rng() % 2 ? Kind::Gt : Kind::Gte));
    if (rng() % 4 != 0) items.push_back(random_comparison(rng, name, rng() % 2 ? Kind::Lt : Kind::Lte));
    if (items.empty() || rng() % 4 == 0) items.push_back(random_predicate(rng, 2));
    return Predicate::all_of(std::move(items));
  }

  std::vector<RowTree> all_rows() const {
    std::vector<RowTree> rows;
    EXPECT_TRUE(db_->for_each_row(items_, [&](CollectionId, const StoredRow& row) {
      rows.push_back(tree_of(row));
      return true;
    }));
    return rows;
  }

  std::unique_ptr<Database> db_;
  CollectionId items_ = 0;
};

TEST_F(OrderedQueryTest, RandomQueriesMatchAPlainFilterAndSort) {
  std::mt19937_64 rng(20261213);
  const char* order_fields[] = {"n", "u", "t", "f", "s", "w", "x", "id", "missing"};
  const std::uint64_t limits[] = {0, 1, 2, 5, 17, 100, 1024, 1025, 5000};
  for (int round = 0; round < 6; ++round) {
    write_rows(rng, round == 0 ? 300 : 60);
    const std::vector<RowTree> rows = all_rows();
    for (int q = 0; q < 400; ++q) {
      Query query{items_, std::nullopt, std::nullopt, std::nullopt};
      if (rng() % 4 != 0) query.predicate = random_predicate(rng);
      if (rng() % 4 != 0) {
        query.order_by = OrderBy{path(order_fields[rng() % std::size(order_fields)]),
                                 rng() % 2 ? OrderDirection::Asc : OrderDirection::Desc};
      }
      if (rng() % 3 != 0) query.limit = limits[rng() % std::size(limits)];
      // A range on the ordered field itself, which the index can walk in order from its near bound.
      if (query.order_by && rng() % 3 == 0) query.predicate = random_range_on(rng, query.order_by->path.first());
      SCOPED_TRACE(::testing::Message() << "round " << round << " query " << q << ": "
                                        << *db_->explain_query(query));

      std::vector<const RowTree*> expected;
      for (const RowTree& row : rows) {
        if (!query.predicate || holds(row, *query.predicate)) expected.push_back(&row);
      }
      if (query.order_by) {
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const RowTree* a, const RowTree* b) { return before(*a, *b, *query.order_by); });
      }
      const std::size_t count = std::min<std::uint64_t>(expected.size(), query.limit.value_or(expected.size()));

      auto got = db_->query(query);
      ASSERT_TRUE(got) << error_text(got);
      std::vector<std::int64_t> got_ids, expected_ids;
      for (const StoredRow& row : *got) got_ids.push_back(id_of(row));
      for (const RowTree* row : expected) expected_ids.push_back(id_of(*row));
      if (query.order_by) {
        expected_ids.resize(count);
        ASSERT_EQ(got_ids, expected_ids);
        continue;
      }
      // Without an order the source decides which rows a limit keeps: each must match, and the
      // count is the reference's.
      ASSERT_EQ(got_ids.size(), count);
      std::sort(expected_ids.begin(), expected_ids.end());
      for (std::int64_t id : got_ids) ASSERT_TRUE(std::binary_search(expected_ids.begin(), expected_ids.end(), id)) << id;
      if (!query.limit) {
        std::sort(got_ids.begin(), got_ids.end());
        ASSERT_EQ(got_ids, expected_ids);
      }
    }
  }
}

// A unique index added by a schema version over rows that violate it is left empty until it is
// rebuilt; an ordered query on its field must still see every row.
TEST(OrderedQueryThroughIndex, AViolatedUniqueIndexLeftEmptyDoesNotHideRows) {
  Database db = *Database::open_in_memory();
  std::vector<FieldDef> fields{field("id", Type::scalar(TypeTag::Int64)), field("v", Type::scalar(TypeTag::Int64))};
  CollectionId id = *db.register_collection_with_indexes("items", fields, {}, "id");
  for (std::int64_t i = 0; i < 20; ++i) ASSERT_TRUE(db.insert(id, RowTree{{"id", i64(i)}, {"v", i64(i % 7)}}));
  auto version =
      db.register_schema_version_with_indexes_force(id, fields, {IndexDef{"by_v", path("v"), IndexKind::Unique}});
  ASSERT_TRUE(version) << error_text(version);
  for (OrderDirection direction : {OrderDirection::Asc, OrderDirection::Desc}) {
    auto rows = db.query(Query{id, std::nullopt, OrderBy{path("v"), direction}, 3});
    ASSERT_TRUE(rows) << error_text(rows);
    std::vector<std::int64_t> got;
    for (const StoredRow& row : *rows) got.push_back(id_of(row));
    const std::vector<std::int64_t> expected =
        direction == OrderDirection::Asc ? std::vector<std::int64_t>{0, 7, 14} : std::vector<std::int64_t>{13, 6, 19};
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace zarnith
