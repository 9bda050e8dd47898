// Schema evolution end to end: the rows and indexes a database holds after sequences of schema
// versions, migrations and writes, and what every reopen rebuilds from the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "catalog/schema_compat.hpp"
#include "database_support.hpp"
#include "db/fs_ops.hpp"
#include "rows/row_paths.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

// Drives databases through sequences of schema versions and checks the rows and index entries they
// end up holding. Cases register normal or forced versions, backfill fields, rebuild indexes,
// checkpoint and compact, with writes in between. Each case then checks three things. The held
// rows and index entries must match what a reopen rebuilds. The index entries must match what the
// current index definitions derive from the rows. An indexed query must return the same keys as a
// one-element Or. EvolutionRun keeps a model of the rows in their stored form and applies random
// steps to a file-backed database. It checks the database against that model after each step and
// again after reopening in both recovery modes.
FieldPath path_of(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }
// The constraint list is left empty, so every field these tests define carries no constraints.
FieldDef def(std::vector<std::string> segments, Type type) { return FieldDef{path_of(std::move(segments)), std::move(type), {}}; }
Type int64() { return Type::scalar(TypeTag::Int64); }
Type string() { return Type::scalar(TypeTag::String); }
// Only non-unique indexes come from this helper; the unique ones are spelled out as IndexDef where
// a case needs them.
IndexDef non_unique(std::string name, std::vector<std::string> segments) {
  return IndexDef{std::move(name), path_of(std::move(segments)), IndexKind::NonUnique};
}

// Keyed by the full row key, so two states compare with one map equality whatever order the scan
// visits rows in.
std::map<std::string, RowTree> rows_of(const DbState& state, CollectionId id) {
  std::map<std::string, RowTree> out;
  state.latest.for_each_with_prefix(collection_row_prefix(id),
                                    [&](const std::string& key, const StoredRow& row) { out.emplace(key, tree_of(row)); });
  return out;
}

using HeldEntry = std::tuple<std::string, IndexKind, Bytes, Bytes>;

// Sorting and then dropping adjacent duplicates turns entry lists into comparable sets; for
// example {B, A, B} becomes {A, B}.
std::vector<HeldEntry> sorted_unique(std::vector<HeldEntry> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

// Every entry the index state holds for the collection, dropped indexes' names included.
std::vector<HeldEntry> held_entries(const DbState& state, CollectionId id) {
  std::vector<HeldEntry> out;
  for (IndexEntry& e : state.indexes.entries_for_checkpoint()) {
    // Entries of other collections are skipped; the tuple order (name, kind, key, pk) makes
    // sorting group entries by index first.
    if (e.collection_id == id) out.emplace_back(std::move(e.index_name), e.kind, std::move(e.key), std::move(e.pk_key));
  }
  return sorted_unique(std::move(out));
}

// The entries the collection's current indexes call for, from its rows.
std::vector<HeldEntry> entries_rows_call_for(const DbState& state, CollectionId id) {
  // The collection must be in the catalog, since the returned pointer is dereferenced without a
  // check.
  const std::vector<IndexDef>& indexes = state.catalog.get(id)->indexes;
  std::vector<HeldEntry> out;
  state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string& key, const StoredRow& row) {
    // Each row's entries are recomputed from its tree under the current definitions, with the
    // primary key taken back out of the row key.
    for (IndexEntry& e : index_entries_for_row(id, pk_key_of_row_key(key), indexes, tree_of(row), false)) {
      out.emplace_back(std::move(e.index_name), e.kind, std::move(e.key), std::move(e.pk_key));
    }
  });
  return sorted_unique(std::move(out));
}

// Rebuilds each returned row's storage key from its primary field, then sorts, so two result sets
// compare regardless of return order; every row must hold that field as a scalar.
std::vector<std::string> row_keys(const std::vector<StoredRow>& rows, const std::string& pk_name, CollectionId id) {
  std::vector<std::string> out;
  for (const StoredRow& row : rows) {
    out.push_back(row_key(id, canonical_key_bytes(*tree_of(row).at(pk_name).scalar())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every index answers an equality on each value its rows hold, and a range, as a scan does.
void expect_indexes_agree_with_scan(const Database& db, CollectionId id) {
  const DbState& state = db.committed();
  const CollectionInfo& info = *state.catalog.get(id);
  for (const IndexDef& index : info.indexes) {
    SCOPED_TRACE(index.name);
    // A Gte on integer 1 and an Lt on string "s2" exercise range lookups on both Int64 and String
    // indexes; equalities on each value the rows hold are appended below.
    std::vector<Predicate> predicates{Predicate::compare(Predicate::Kind::Gte, index.path, ScalarValue(std::int64_t{1})),
                                      Predicate::compare(Predicate::Kind::Lt, index.path, ScalarValue::string("s2"))};
    state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string&, const StoredRow& stored) {
      RowTree row = tree_of(stored);
      // Rows that lack the field, or hold a non-scalar there, add no equality; repeated values add
      // repeated predicates, which only repeats a check.
      const RowValue* value = find_row_value(row, index.path.segments());
      if (value && value->scalar()) predicates.push_back(Predicate::compare(Predicate::Kind::Eq, index.path, *value->scalar()));
    });
    for (const Predicate& p : predicates) {
      SCOPED_TRACE(p.debug());
      // A bare predicate leaves the database free to serve it from the index.
      auto indexed = db.query(Query{id, p, std::nullopt, std::nullopt});
      // A one-element Or is never served by an index.
      auto scanned = db.query(Query{id, Predicate::any_of({p}), std::nullopt, std::nullopt});
      ASSERT_TRUE(indexed) << error_text(indexed);
      ASSERT_TRUE(scanned) << error_text(scanned);
      // Only primary keys are compared, so the check is about which rows match, not how they are
      // stored.
      EXPECT_EQ(row_keys(*indexed, *info.primary_field, id), row_keys(*scanned, *info.primary_field, id));
    }
  }
}

// The state a reopen rebuilds must be the one the database holds: the same rows and index entries.
void expect_reopens_as_held(const Database& db, CollectionId id) {
  // The snapshot bytes are replayed into a fresh database, which is the reopen these tests mean.
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(rows_of(reopened->committed(), id), rows_of(db.committed(), id));
  EXPECT_EQ(held_entries(reopened->committed(), id), held_entries(db.committed(), id));
}

// ---- Rows under older schema versions ----

TEST(SchemaEvolutionReplay, RowsReopenAsWrittenUnderTheirOwnVersion) {
  // Field sets reused below: abc adds b to ab, and the nested sets place m under n at a
  // two-segment path.
  const std::vector<FieldDef> abc{def({"id"}, int64()), def({"a"}, int64()), def({"b"}, string())};
  const std::vector<FieldDef> ab{def({"id"}, int64()), def({"a"}, int64())};
  const std::vector<FieldDef> nested{def({"id"}, int64()), def({"n", "m"}, int64())};
  const std::vector<FieldDef> a_and_nested{def({"id"}, int64()), def({"a"}, int64()), def({"n", "m"}, int64())};
  auto row_ab = [](std::int64_t id, std::int64_t a) { return RowTree{{"id", i64(id)}, {"a", i64(a)}}; };
  // row_abc is row_ab plus b = "x", the form that is valid only under abc.
  auto row_abc = [&](std::int64_t id, std::int64_t a) {
    RowTree row = row_ab(id, a);
    row.emplace("b", text("x"));
    return row;
  };
  // Each case names itself, picks the first schema, and runs its steps against the new collection.
  struct Case {
    const char* name;
    std::vector<FieldDef> first;
    std::function<void(Database&, CollectionId)> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"forced version drops a field; rows keep it", abc,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_abc(1, 1)));
              // The forced version drops b while row 1 still holds it; the reopen must give row 1
              // back with b.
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
              // Once both rows are rewritten without b, the normal registration of the same fields
              // must succeed.
              ASSERT_TRUE(db.register_schema_version_with_indexes(t, ab, {}));
            }},
           {"forced unchanged version of a collection with a two-segment field", nested,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(1)}, {"n", RowValue::Object{{"m", i64(5)}}}}));
              // A forced version identical to the current one, so replay must handle a two-segment
              // field across a version change.
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, nested, {}));
            }},
           {"new nested field: plan, force, backfill at the path, then a normal version", ab,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_ab(1, 1)));
              auto plan = db.plan_schema_version_with_indexes(t, a_and_nested, {});
              ASSERT_EQ(plan->steps.size(), 1u);
              // The plan for adding required n.m names exactly one backfill at that path, in the
              // dotted form shown.
              ASSERT_EQ(plan->steps[0].text(), "backfill_field_at_path:n.m");
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, a_and_nested, {}));
              // After the forced version, row 1 lacks n.m; the backfill gives it 7, so the next
              // normal version finds every row fitting.
              ASSERT_TRUE(db.backfill_field_at_path_with_value(t, path_of({"n", "m"}), i64(7)));
              ASSERT_TRUE(db.register_schema_version_with_indexes(t, a_and_nested, {}));
            }},
           {"forced version changes the primary key's type", ab,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_ab(1, 1)));
              // The primary key turns from Int64 to String, while row 1 keeps its integer key.
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, {def({"id"}, string()), def({"a"}, int64())}, {}));
              ASSERT_TRUE(db.insert(t, RowTree{{"id", text("k")}, {"a", i64(2)}}));
            }},
           {"the same, then a checkpoint", ab,
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE(db.insert(t, row_ab(1, 1)));
              ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, {def({"id"}, string()), def({"a"}, int64())}, {}));
              ASSERT_TRUE(db.insert(t, RowTree{{"id", text("k")}, {"a", i64(2)}}));
              // The same key-type change must also survive a checkpoint before the reopen.
              ASSERT_TRUE(db.checkpoint());
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets its own in-memory database, so cases share no state.
    auto db = *Database::open_in_memory();
    CollectionId t = *db.register_collection_with_indexes("t", c.first, {}, "id");
    c.steps(db, t);
    // A failing ASSERT inside the lambda only leaves the lambda, so the fatal failure is checked
    // here; returning ends the whole test and skips later cases.
    if (::testing::Test::HasFatalFailure()) return;
    expect_reopens_as_held(db, t);
  }
}

TEST(SchemaEvolutionReplay, RowKeepsTheFieldsOfItsVersionThroughReplayAndCheckpoints) {
  auto db = *Database::open_in_memory();
  CollectionId t = *db.register_collection_with_indexes(
      "t", {def({"id"}, int64()), def({"a"}, int64()), def({"b"}, string())}, {}, "id");
  const RowTree written{{"id", i64(1)}, {"a", i64(1)}, {"b", text("x")}};
  ASSERT_TRUE(db.insert(t, written));
  // Version 2 drops b; version 3 adds a required c that the row lacks.
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, {def({"id"}, int64()), def({"a"}, int64())}, {}));
  // A reopen after version 2 must give row 1 exactly as written, b included.
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(tree_of(*reopened->get(t, std::int64_t{1})), written);
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(
      t, {def({"id"}, int64()), def({"a"}, int64()), def({"c"}, int64())}, {}));
  // Row 2 carries c, so it is valid under version 3 while row 1 stays in its own shape.
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(2)}, {"a", i64(2)}, {"c", i64(3)}}));
  ASSERT_TRUE(db.checkpoint());
  expect_reopens_as_held(db, t);
  // The collection registration is version 1 and the two forced versions make 3, which the catalog
  // read back from the checkpoint must show.
  auto from_checkpoint = Database::from_snapshot_bytes(*db.snapshot_bytes());
  EXPECT_EQ(tree_of(*from_checkpoint->get(t, std::int64_t{1})), written);
  EXPECT_EQ(from_checkpoint->committed().catalog.get(t)->schema_version, 3u);

  // Compaction keeps the row at its own version too.
  TempDir dir;
  StdFsOps fs;
  ASSERT_TRUE(db.compact_to_with_fsops(fs, dir.file("compacted.db")));
  // Compaction writes a new file, which must open under strict recovery with the same rows and
  // version.
  auto compacted = Database::open_with_options(dir.file("compacted.db"), RecoveryMode::Strict, false);
  ASSERT_TRUE(compacted) << error_text(compacted);
  EXPECT_EQ(rows_of(compacted->committed(), t), rows_of(db.committed(), t));
  EXPECT_EQ(compacted->committed().catalog.get(t)->schema_version, 3u);
}

// ---- Indexes a version drops, adds or redefines ----

TEST(SchemaEvolutionIndexes, AVersionLeavesEachIndexWithExactlyTheEntriesOfTheRows) {
  const std::vector<FieldDef> fields{def({"id"}, int64()), def({"x"}, int64())};
  const std::vector<IndexDef> by_x{non_unique("by_x", {"x"})};
  // by_x_on_id reuses the name by_x for the id path, so a version can redefine an index under the
  // same name.
  const std::vector<IndexDef> by_x_on_id{non_unique("by_x", {"id"})};
  auto row = [](std::int64_t id, std::int64_t x) { return RowTree{{"id", i64(id)}, {"x", i64(x)}}; };
  using Register = Result<std::uint32_t> (Database::*)(CollectionId, std::vector<FieldDef>, std::vector<IndexDef>);
  // Member pointers let each case choose normal or forced registration through one signature.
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
              // While by_x is dropped, row 1's x moves from 5 to 7; re-adding by_x must index 7,
              // not the stale 5.
              ASSERT_TRUE((db.*normal)(t, fields, by_x));
            }},
           {"dropped, the row deleted, added again",
            [&](Database& db, CollectionId t) {
              ASSERT_TRUE((db.*normal)(t, fields, {}));
              ASSERT_TRUE(db.remove(t, ScalarValue(std::int64_t{1})));
              // Row 1 is removed while by_x is absent; the re-added index must hold only row 2's
              // entry.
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
              // The drop, the write and the forced re-add are committed together, so the staged
              // index changes must combine into the same result.
              ASSERT_TRUE(db.commit_txn_staging());
            }},
       }) {
    SCOPED_TRACE(c.name);
    auto db = *Database::open_in_memory();
    CollectionId t = *db.register_collection_with_indexes("t", fields, by_x, "id");
    // Both rows share x = 5, so the non-unique index starts with two entries under one key.
    ASSERT_TRUE(db.insert(t, row(1, 5)));
    ASSERT_TRUE(db.insert(t, row(2, 5)));
    c.steps(db, t);
    if (::testing::Test::HasFatalFailure()) return;
    // held_entries keeps every index name, so entries left behind by a dropped or redefined index
    // would make this comparison fail.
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
  // Inserting primary key 2 again replaces row 2, so x becomes 6 and the values 5 and 6 are
  // distinct.
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(2)}, {"x", i64(6)}}));
  // With no shared value left, the rebuild succeeds and fills u_x.
  ASSERT_TRUE(db.rebuild_indexes_for_collection(t));
  EXPECT_EQ(held_entries(db.committed(), t), entries_rows_call_for(db.committed(), t));
  expect_reopens_as_held(db, t);
}

// ---- Random sequences against a model of the rows ----

// A schema drawn from a small pool: the primary key id, then any of a (Int64, or String after a
// type change), b (String), c (Optional Int64), n.m (Int64 at a two-segment path), u (Optional
// String), in that order; and any of five indexes, whose fields may be absent.
struct PoolSchema {
  // Bits 1, 2, 4, 8 and 16 select a, b, c, n.m and u.
  unsigned fields = 0;   // bit i: field i of the pool
  // Chooses String over Int64 for a; it matters only while bit 1 of fields is set.
  bool a_is_text = false;
  // Index bits 1 to 16 select by_a, by_b, by_c, by_nm and the unique u_u.
  unsigned indexes = 0;  // bit i: index i of the pool

  // id comes first and the rest follow in a fixed order, so equal masks give equal vectors;
  // check_state depends on this when it compares against the catalog.
  std::vector<FieldDef> field_defs() const {
    std::vector<FieldDef> out{def({"id"}, int64())};
    if (fields & 1) out.push_back(def({"a"}, a_is_text ? string() : int64()));
    if (fields & 2) out.push_back(def({"b"}, string()));
    if (fields & 4) out.push_back(def({"c"}, Type::optional(int64())));
    if (fields & 8) out.push_back(def({"n", "m"}, int64()));
    if (fields & 16) out.push_back(def({"u"}, Type::optional(string())));
    return out;
  }
  // For example, indexes = 0b00101 gives by_a and by_c. An index may name a field the mask leaves
  // out.
  std::vector<IndexDef> index_defs() const {
    const std::vector<IndexDef> pool{non_unique("by_a", {"a"}), non_unique("by_b", {"b"}), non_unique("by_c", {"c"}),
                                     non_unique("by_nm", {"n", "m"}),
                                     IndexDef{"u_u", path_of({"u"}), IndexKind::Unique}};
    std::vector<IndexDef> out;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (indexes & (1u << i)) out.push_back(pool[i]);
    }
    return out;
  }
};

// The row tree an insert of `row` under `fields` stores: the primary key and every field, Null for
// an absent optional one.
RowTree stored_form(const RowTree& row, const std::vector<FieldDef>& fields) {
  RowTree out;
  // For example, {id:1, a:2, x:3} under id, a, c becomes {id:1, a:2, c:null}: the missing field
  // becomes Null and fields outside the schema are dropped.
  for (const FieldDef& f : fields) {
    const RowValue* value = find_row_value(row, f.path.segments());
    (void)insert_value_at_path(out, f.path.segments(), value ? *value : RowValue::null());
  }
  return out;
}

bool valid_under(const RowTree& row, const std::vector<FieldDef>& fields) {
  // A row fits when validation under these fields, with id as the primary key, returns no error.
  return validate_row_fields(fields, "id", row).has_value();
}

class EvolutionRun {
 public:
  // rng_, dir_ and path_ are declared in that order, so the temporary directory exists before
  // path_ is built from it.
  explicit EvolutionRun(std::uint64_t seed) : rng_(seed), path_(dir_.file("evolution.db")) {
    db_ = open(RecoveryMode::Strict);
    // The run starts with fields a, b, c and the single index by_a.
    schema_ = PoolSchema{.fields = 0b00111, .indexes = 0b00001};
    id_ = *db_->register_collection_with_indexes("t", schema_.field_defs(), schema_.index_defs(), "id");
  }

  void run(int steps) {
    // The loop stops at the first failure, because every later step depends on the model having
    // been correct.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      one_step();
      check_state(*db_);
      reopen_and_check();
    }
  }

 private:
  std::unique_ptr<Database> open(RecoveryMode mode) {
    // On failure, this records a non-fatal expectation and returns null; callers must check the
    // pointer.
    auto db = Database::open_with_options(path_, mode, true);
    EXPECT_TRUE(db) << error_text(db);
    return db ? std::make_unique<Database>(std::move(*db)) : nullptr;
  }

  // n must be nonzero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  RowTree random_row() {
    // Keys 1 to 6 make inserts often replace rows that already exist.
    std::int64_t id = static_cast<std::int64_t>(1 + pick(6));
    RowTree row{{"id", i64(id)}};
    if (schema_.fields & 1) {
      row.emplace("a", schema_.a_is_text ? text("s" + std::to_string(pick(4))) : i64(static_cast<std::int64_t>(pick(4))));
    }
    if (schema_.fields & 2) row.emplace("b", text("b" + std::to_string(pick(3))));
    // c is left out one time in three and otherwise is an integer or Null, testing absent and Null
    // optionals.
    if ((schema_.fields & 4) && pick(3) != 0) {
      row.emplace("c", pick(2) ? i64(static_cast<std::int64_t>(pick(4))) : RowValue::null());
    }
    if (schema_.fields & 8) row.emplace("n", RowValue::Object{{"m", i64(static_cast<std::int64_t>(pick(4)))}});
    // u is derived from the key, so two distinct rows never share a value under the unique u_u.
    if ((schema_.fields & 16) && pick(2) != 0) row.emplace("u", text("u" + std::to_string(id)));
    return row;
  }

  PoolSchema mutated() {
    PoolSchema next = schema_;
    // Two times in three one field bit flips, one time in six a's type flips, and half the time
    // one index bit flips, so the result may equal the current schema or be unsafe.
    if (pick(3) != 0) next.fields ^= 1u << pick(5);
    if (pick(6) == 0) next.a_is_text = !next.a_is_text;
    if (pick(2) != 0) next.indexes ^= 1u << pick(5);
    return next;
  }

  // A change the normal registration accepts, as long as the rows fit it: an optional field or a
  // non-unique index added, an index dropped, or nothing.
  PoolSchema safe_change() {
    PoolSchema next = schema_;
    switch (pick(4)) {
      // Case 0 adds optional c or u; case 1 adds one of the four non-unique indexes, since pick(4)
      // never reaches u_u; case 2 clears any index bit; the default case changes nothing.
      case 0: next.fields |= pick(2) ? 4u : 16u; break;
      case 1: next.indexes |= 1u << pick(4); break;
      case 2: next.indexes &= ~(1u << pick(5)); break;
      default: break;
    }
    return next;
  }

  // The value a backfill gives every row that lacks the field.
  RowValue fill_value(const FieldDef& field) {
    // This covers each type in the pool: String fields get "filled", Optional fields get Null, and
    // the Int64 fields get 9.
    if (field.type.tag() == TypeTag::String) return text("filled");
    if (field.type.tag() == TypeTag::Optional) return RowValue::null();
    return i64(9);
  }

  void insert(const RowTree& row) {
    ASSERT_TRUE(db_->insert(id_, row));
    // The model stores the row in its stored form under the current schema, keyed by the Int64
    // primary key.
    rows_[*row.at("id").scalar()->get_if<std::int64_t>()] = stored_form(row, schema_.field_defs());
  }

  Result<std::uint32_t> register_version(const PoolSchema& next, bool forced) {
    return forced ? db_->register_schema_version_with_indexes_force(id_, next.field_defs(), next.index_defs())
                  : db_->register_schema_version_with_indexes(id_, next.field_defs(), next.index_defs());
  }

  void normal_version(const PoolSchema& next) {
    std::vector<FieldDef> fields = next.field_defs();
    // Acceptance is predicted as a Safe classification with every model row validating under the
    // new fields, and the database must agree exactly.
    bool safe = classify_schema_update(schema_.field_defs(), schema_.index_defs(), fields, next.index_defs()).kind ==
                SchemaChange::Kind::Safe;
    bool rows_fit = std::all_of(rows_.begin(), rows_.end(), [&](const auto& r) { return valid_under(r.second, fields); });
    auto registered = register_version(next, false);
    ASSERT_EQ(registered.has_value(), safe && rows_fit) << error_text(registered);
    if (!registered) return;
    schema_ = next;
    // On success, the model expects every row to be recast into the new stored form.
    for (auto& [pk, row] : rows_) row = stored_form(row, fields);
  }

  void backfill(const FieldDef& field) {
    RowValue value = fill_value(field);
    const std::vector<FieldDef> fields = schema_.field_defs();
    // The fill is computed on a copy, so the model changes only if the database accepts the
    // backfill.
    std::map<std::int64_t, RowTree> filled = rows_;
    bool fits = true;
    for (auto& [pk, row] : filled) {
      // Rows that already hold a value at the path are left untouched.
      if (find_row_value(row, field.path.segments())) continue;
      (void)insert_value_at_path(row, field.path.segments(), value);
      // The backfill should succeed exactly when every row it fills still validates under the
      // current fields.
      fits = fits && valid_under(row, fields);
      row = stored_form(row, fields);
    }
    Status done = db_->backfill_field_at_path_with_value(id_, field.path, value);
    ASSERT_EQ(done.has_value(), fits) << error_text(done);
    if (done) rows_ = std::move(filled);
  }

  void one_step() {
    // Out of twelve outcomes, three insert and one removes. The others do one each: a normal
    // version, a forced version, a planned migration, a backfill, a transaction, a rebuild, a
    // checkpoint or an in-place compaction.
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: insert(random_row()); break;
      case 3: {
        auto pk = static_cast<std::int64_t>(1 + pick(6));
        // The key may be absent from the model, and the removal must succeed anyway.
        ASSERT_TRUE(db_->remove(id_, ScalarValue(pk)));
        rows_.erase(pk);
        break;
      }
      case 4: normal_version(pick(2) ? safe_change() : mutated()); break;
      case 5: {
        PoolSchema next = mutated();
        ASSERT_TRUE(register_version(next, true));
        // A forced version leaves the model rows as they are: stored rows keep the shape of the
        // version they were written under.
        schema_ = next;
        break;
      }
      case 6: {
        // The documented migration: plan, force, then the step the plan names.
        PoolSchema next = mutated();
        auto plan = db_->plan_schema_version_with_indexes(id_, next.field_defs(), next.index_defs());
        ASSERT_TRUE(plan) << error_text(plan);
        // A plan with no steps means the change needs no migration, so it is treated as a normal
        // version.
        if (plan->steps.empty()) return normal_version(next);
        ASSERT_TRUE(register_version(next, true));
        schema_ = next;
        // Only the first step the plan names is carried out.
        const MigrationStep& step = plan->steps.front();
        if (step.kind == MigrationStep::Kind::RebuildIndexes) {
          ASSERT_TRUE(db_->rebuild_indexes_for_collection(id_));
        } else {
          // A step without a path names a top-level field.
          FieldPath path = step.path ? *step.path : path_of({step.field});
          backfill(*find_field_def(schema_.field_defs(), path));
        }
        break;
      }
      case 7: {
        std::vector<FieldDef> fields = schema_.field_defs();
        // fields[0] is always id, so the pick falls in 1 to size−1; for id, a, b it picks
        // fields[1] or fields[2]. The guard avoids pick(0).
        if (fields.size() > 1) backfill(fields[1 + pick(fields.size() - 1)]);
        break;
      }
      case 8: {
        // A transaction spanning writes and a forced version.
        ASSERT_TRUE(db_->begin_transaction());
        // The model is updated before the commit, so the commit must succeed for the model to stay
        // right.
        insert(random_row());
        PoolSchema next = mutated();
        ASSERT_TRUE(register_version(next, true));
        schema_ = next;
        insert(random_row());
        ASSERT_TRUE(db_->commit_txn_staging());
        break;
      }
      case 9: ASSERT_TRUE(db_->rebuild_indexes_for_collection(id_)); break;
      case 10: ASSERT_TRUE(db_->checkpoint()); break;
      default: {
        StdFsOps fs;
        ASSERT_TRUE(db_->compact_in_place_with_fsops(fs));
        break;
      }
    }
  }

  void check_state(const Database& db) {
    const DbState& state = db.committed();
    // The committed catalog must list exactly the fields the model believes are current.
    EXPECT_EQ(state.catalog.get(id_)->fields, schema_.field_defs());
    std::map<std::string, RowTree> expected;
    // Model rows are placed under the same storage keys the database uses, so the maps compare
    // directly.
    for (const auto& [pk, row] : rows_) expected.emplace(row_key(id_, canonical_key_bytes(ScalarValue(pk))), row);
    EXPECT_EQ(rows_of(state, id_), expected);
    EXPECT_EQ(held_entries(state, id_), entries_rows_call_for(state, id_));
    expect_indexes_agree_with_scan(db, id_);
  }

  void reopen_and_check() {
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      SCOPED_TRACE(mode == RecoveryMode::Strict ? "strict" : "auto_truncate");
      // The previous database is destroyed before the same path is opened again.
      db_.reset();
      db_ = open(mode);
      ASSERT_TRUE(db_);
      // The log must be whole after every step, so auto-truncate recovery must find nothing to
      // cut.
      EXPECT_EQ(db_->truncated_bytes(), 0u);
      check_state(*db_);
    }
  }

  std::mt19937_64 rng_;
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<Database> db_;
  CollectionId id_ = 0;
  // The schema the model believes is current; it is replaced only after a registration succeeds.
  PoolSchema schema_;
  std::map<std::int64_t, RowTree> rows_;  // by primary key
};

TEST(SchemaEvolutionRandom, EverySequenceReopensAsTheModelAndIndexesAgreeWithScans) {
  // mt19937_64 is deterministic, so a failure reproduces from its seed; the test runs six seeds of
  // 40 steps each.
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    EvolutionRun(seed).run(40);
  }
}

}  // namespace
}  // namespace zarnith
