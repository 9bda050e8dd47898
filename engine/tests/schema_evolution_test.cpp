// Schema evolution end to end: the rows and indexes a database holds after sequences of schema
// versions, migrations and writes, and what every reopen rebuilds from the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "database_support.hpp"
#include "db/fs_ops.hpp"
#include "db/row_paths.hpp"
#include "db/row_plan.hpp"
#include "schema_compat.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

FieldPath path_of(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }
FieldDef def(std::vector<std::string> segments, Type type) { return FieldDef{path_of(std::move(segments)), std::move(type), {}}; }
Type int64() { return Type::scalar(TypeTag::Int64); }
Type string() { return Type::scalar(TypeTag::String); }
IndexDef non_unique(std::string name, std::vector<std::string> segments) {
  return IndexDef{std::move(name), path_of(std::move(segments)), IndexKind::NonUnique};
}

std::map<std::string, RowTree> rows_of(const DbState& state, CollectionId id) {
  std::map<std::string, RowTree> out;
  state.latest.for_each_with_prefix(collection_row_prefix(id),
                                    [&](const std::string& key, const SharedRowTree& row) { out.emplace(key, *row); });
  return out;
}

using HeldEntry = std::tuple<std::string, IndexKind, Bytes, Bytes>;

std::vector<HeldEntry> sorted_unique(std::vector<HeldEntry> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

// Every entry the index state holds for the collection, dropped indexes' names included.
std::vector<HeldEntry> held_entries(const DbState& state, CollectionId id) {
  std::vector<HeldEntry> out;
  for (IndexEntry& e : state.indexes.entries_for_checkpoint()) {
    if (e.collection_id == id) out.emplace_back(std::move(e.index_name), e.kind, std::move(e.key), std::move(e.pk_key));
  }
  return sorted_unique(std::move(out));
}

// The entries the collection's current indexes call for, from its rows.
std::vector<HeldEntry> entries_rows_call_for(const DbState& state, CollectionId id) {
  const std::vector<IndexDef>& indexes = state.catalog.get(id)->indexes;
  std::vector<HeldEntry> out;
  state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string& key, const SharedRowTree& row) {
    for (IndexEntry& e : index_entries_for_row(id, pk_key_of_row_key(key), indexes, *row, false)) {
      out.emplace_back(std::move(e.index_name), e.kind, std::move(e.key), std::move(e.pk_key));
    }
  });
  return sorted_unique(std::move(out));
}

std::vector<std::string> row_keys(const std::vector<SharedRowTree>& rows, const std::string& pk_name, CollectionId id) {
  std::vector<std::string> out;
  for (const SharedRowTree& row : rows) out.push_back(row_key(id, canonical_key_bytes(*row->at(pk_name).scalar())));
  std::sort(out.begin(), out.end());
  return out;
}

// Every index answers an equality on each value its rows hold, and a range, as a scan does.
void expect_indexes_agree_with_scan(const Database& db, CollectionId id) {
  const DbState& state = db.committed();
  const CollectionInfo& info = *state.catalog.get(id);
  for (const IndexDef& index : info.indexes) {
    SCOPED_TRACE(index.name);
    std::vector<Predicate> predicates{Predicate::compare(Predicate::Kind::Gte, index.path, ScalarValue(std::int64_t{1})),
                                      Predicate::compare(Predicate::Kind::Lt, index.path, ScalarValue::string("s2"))};
    state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string&, const SharedRowTree& row) {
      const RowValue* value = find_row_value(*row, index.path.segments());
      if (value && value->scalar()) predicates.push_back(Predicate::compare(Predicate::Kind::Eq, index.path, *value->scalar()));
    });
    for (const Predicate& p : predicates) {
      SCOPED_TRACE(p.debug());
      auto indexed = db.query(Query{id, p, std::nullopt, std::nullopt});
      // A one-element Or is never served by an index.
      auto scanned = db.query(Query{id, Predicate::any_of({p}), std::nullopt, std::nullopt});
      ASSERT_TRUE(indexed) << error_text(indexed);
      ASSERT_TRUE(scanned) << error_text(scanned);
      EXPECT_EQ(row_keys(*indexed, *info.primary_field, id), row_keys(*scanned, *info.primary_field, id));
    }
  }
}

// The state a reopen rebuilds must be the one the database holds: the same rows and index entries.
void expect_reopens_as_held(const Database& db, CollectionId id) {
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(rows_of(reopened->committed(), id), rows_of(db.committed(), id));
  EXPECT_EQ(held_entries(reopened->committed(), id), held_entries(db.committed(), id));
}

// ---- Rows under older schema versions ----

TEST(SchemaEvolutionReplay, RowsReopenAsWrittenUnderTheirOwnVersion) {
  const std::vector<FieldDef> abc{def({"id"}, int64()), def({"a"}, int64()), def({"b"}, string())};
  const std::vector<FieldDef> ab{def({"id"}, int64()), def({"a"}, int64())};
  const std::vector<FieldDef> nested{def({"id"}, int64()), def({"n", "m"}, int64())};
  const std::vector<FieldDef> a_and_nested{def({"id"}, int64()), def({"a"}, int64()), def({"n", "m"}, int64())};
  auto row_ab = [](std::int64_t id, std::int64_t a) { return RowTree{{"id", i64(id)}, {"a", i64(a)}}; };
  auto row_abc = [&](std::int64_t id, std::int64_t a) {
    RowTree row = row_ab(id, a);
    row.emplace("b", text("x"));
    return row;
  };
  struct Case {
    const char* name;
    std::vector<FieldDef> first;
    std::function<void(Database&, CollectionId)> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"forced version drops a field; rows keep it", abc,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_abc(1, 1)));
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, ab, {}));
              ASSERT_TRUE(db.insert(t, row_ab(2, 2)));
            }},
           {"forced drop, every row rewritten, then a normal version", abc,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_abc(1, 1)));
              ASSERT_TRUE(db.insert(t, row_abc(2, 2)));
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, ab, {}));
              ASSERT_TRUE(db.insert(t, row_ab(1, 3)));
              ASSERT_TRUE(db.insert(t, row_ab(2, 4)));
              ASSERT_TRUE(db.register_schema_version_with_indexes(t, ab, {}));
            }},
           {"forced unchanged version of a collection with a two-segment field", nested,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(1)}, {"n", RowValue::Object{{"m", i64(5)}}}}));
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, nested, {}));
            }},
           {"new nested field: plan, force, backfill at the path, then a normal version", ab,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_ab(1, 1)));
              auto plan = db.plan_schema_version_with_indexes(t, a_and_nested, {});
              ASSERT_EQ(plan->steps.size(), 1u);
              ASSERT_EQ(plan->steps[0].text(), "backfill_field_at_path:n.m");
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, a_and_nested, {}));
              ASSERT_TRUE(db.backfill_field_at_path_with_value(t, path_of({"n", "m"}), i64(7)));
              ASSERT_TRUE(db.register_schema_version_with_indexes(t, a_and_nested, {}));
            }},
       }) {
    SCOPED_TRACE(c.name);
    auto db = *Database::open_in_memory();
    CollectionId t = *db.register_collection_with_indexes("t", c.first, {}, "id");
    c.steps(db, t);
    if (::testing::Test::HasFatalFailure()) return;
    expect_reopens_as_held(db, t);
  }
}

TEST(SchemaEvolutionReplay, RowKeepsTheFieldsOfItsVersion) {
  auto db = *Database::open_in_memory();
  CollectionId t = *db.register_collection_with_indexes(
      "t", {def({"id"}, int64()), def({"a"}, int64()), def({"b"}, string())}, {}, "id");
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(1)}, {"a", i64(1)}, {"b", text("x")}}));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, {def({"id"}, int64()), def({"a"}, int64())}, {}));
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(**reopened->get(t, std::int64_t{1}), (RowTree{{"id", i64(1)}, {"a", i64(1)}, {"b", text("x")}}));
}

// ---- Indexes a version drops, adds or redefines ----

TEST(SchemaEvolutionIndexes, AVersionLeavesEachIndexWithExactlyTheEntriesOfTheRows) {
  const std::vector<FieldDef> fields{def({"id"}, int64()), def({"x"}, int64())};
  const std::vector<IndexDef> by_x{non_unique("by_x", {"x"})};
  const std::vector<IndexDef> by_x_on_id{non_unique("by_x", {"id"})};
  auto row = [](std::int64_t id, std::int64_t x) { return RowTree{{"id", i64(id)}, {"x", i64(x)}}; };
  using Register = Result<std::uint32_t> (Database::*)(CollectionId, std::vector<FieldDef>, std::vector<IndexDef>);
  const Register normal = &Database::register_schema_version_with_indexes;
  const Register forced = &Database::register_schema_version_with_indexes_force;
  struct Case {
    const char* name;
    std::function<void(Database&, CollectionId)> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"dropped, the row changed, added again",
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE((db.*normal)(t, fields, {}));
              ASSERT_TRUE(db.insert(t, row(1, 7)));
              ASSERT_TRUE((db.*normal)(t, fields, by_x));
            }},
           {"dropped, the row deleted, added again",
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE((db.*normal)(t, fields, {}));
              ASSERT_TRUE(db.remove(t, ScalarValue(std::int64_t{1})));
              ASSERT_TRUE((db.*normal)(t, fields, by_x));
            }},
           {"dropped by a forced version, the row changed, added by a forced version",
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE((db.*forced)(t, fields, {}));
              ASSERT_TRUE(db.insert(t, row(1, 7)));
              ASSERT_TRUE((db.*forced)(t, fields, by_x));
            }},
           {"given another path by a forced version",
            [&](Database& db, CollectionId t) { ASSERT_TRUE((db.*forced)(t, fields, by_x_on_id)); }},
           {"dropped and added inside one transaction",
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.begin_transaction());
              ASSERT_TRUE((db.*normal)(t, fields, {}));
              ASSERT_TRUE(db.insert(t, row(1, 7)));
              ASSERT_TRUE((db.*forced)(t, fields, by_x));
              ASSERT_TRUE(db.commit_txn_staging());
            }},
       }) {
    SCOPED_TRACE(c.name);
    auto db = *Database::open_in_memory();
    CollectionId t = *db.register_collection_with_indexes("t", fields, by_x, "id");
    ASSERT_TRUE(db.insert(t, row(1, 5)));
    ASSERT_TRUE(db.insert(t, row(2, 5)));
    c.steps(db, t);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(held_entries(db.committed(), t), entries_rows_call_for(db.committed(), t));
    expect_indexes_agree_with_scan(db, t);
    expect_reopens_as_held(db, t);
  }
}

TEST(SchemaEvolutionIndexes, ForcedUniqueIndexOverSharedValuesStaysEmptyUntilRebuilt) {
  auto db = *Database::open_in_memory();
  const std::vector<FieldDef> fields{def({"id"}, int64()), def({"x"}, int64())};
  CollectionId t = *db.register_collection_with_indexes("t", fields, {}, "id");
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(1)}, {"x", i64(5)}}));
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(2)}, {"x", i64(5)}}));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(
      t, fields, {IndexDef{"u_x", path_of({"x"}), IndexKind::Unique}, non_unique("by_x", {"x"})}));
  // The non-unique index is filled; the unique one waits for the rebuild, which names the fault.
  EXPECT_EQ(db.committed().indexes.non_unique_lookup(t, "by_x", canonical_key_bytes(ScalarValue(std::int64_t{5}))).size(), 2u);
  EXPECT_TRUE(db.committed().indexes.entries_of_index(t, "u_x", IndexKind::Unique).empty());
  EXPECT_EQ(error_text(db.rebuild_indexes_for_collection(t)), "schema error: unique index violation");
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(2)}, {"x", i64(6)}}));
  ASSERT_TRUE(db.rebuild_indexes_for_collection(t));
  EXPECT_EQ(held_entries(db.committed(), t), entries_rows_call_for(db.committed(), t));
  expect_reopens_as_held(db, t);
}

}  // namespace
}  // namespace zarnith
