/*
 * Tests the catalog operations of `Database` through its public calls. It covers registering
 * collections, planning and registering schema versions in normal and forced form, backfilling a
 * top-level field, and rebuilding indexes. Most cases check that a refused call leaves the
 * committed state, the snapshot size and the transaction flag as they were. They also reopen
 * `snapshot_bytes()` with `from_snapshot_bytes` to show the change was persisted.
 */
#include <gtest/gtest.h>

#include "database_support.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

// The `id` and `email` fields are required and `age` is optional, so `user(2, "b@x")` with no age
// still validates; the schema-version test relies on this list giving a Safe plan with no steps
// against the collection `register_users` creates.
std::vector<FieldDef> users_fields() {
  return {field("id", Type::scalar(TypeTag::Int64)), field("email", Type::scalar(TypeTag::String)),
          field("age", Type::optional(Type::scalar(TypeTag::Int64)))};
}

TEST(RegisterCollection, IdsNamesAndErrors) {
  auto db = *Database::open_in_memory();
  EXPECT_EQ(*register_users(db), 1u);
  // Both the name and the primary field are trimmed of Unicode white space (a tab and U+00A0
  // here), so this stores "orders" with primary field "k", and the collection takes the next id,
  // 2.
  EXPECT_EQ(*db.register_collection_with_indexes(" \u00a0orders\t", {field("k", Type::scalar(TypeTag::String))}, {},
                                                 "  k "),
            2u);
  EXPECT_EQ(db.committed().catalog.get(2)->name, "orders");
  EXPECT_EQ(db.committed().catalog.get(2)->primary_field, "k");
  // The snapshot length is recorded so the refused registrations below can be shown to have
  // written nothing.
  std::size_t len = db.snapshot_bytes()->size();
  EXPECT_EQ(error_text(register_users(db)), "schema error: duplicate collection name: \"users\"");
  // A primary field of only blanks is refused with this error text, before any field lookup.
  EXPECT_EQ(error_text(db.register_collection_with_indexes("x", users_fields(), {}, "   ")),
            "schema error: invalid collection name");
  // The only field under "a" is the nested path a.b, and a nested path does not count as a
  // top-level primary field.
  EXPECT_EQ(error_text(db.register_collection_with_indexes(
                "x", {field("id", Type::scalar(TypeTag::Int64)), FieldDef{FieldPath::unchecked({"a", "b"}), Type::scalar(TypeTag::Int64), {}}},
                {}, "a")),
            "schema error: primary field \"a\" not found as a top-level field");
  EXPECT_EQ(db.snapshot_bytes()->size(), len);
  // Reopening still finds exactly two collections, so none of the refused calls reached the
  // persisted catalog.
  EXPECT_EQ(Database::from_snapshot_bytes(*db.snapshot_bytes())->committed().catalog.size(), 2u);
}

TEST(SchemaVersions, PlanNormalAndForcedRegistration) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x", 3)));
  ASSERT_TRUE(db.insert(users, user(2, "b@x")));
  std::vector<IndexDef> indexes = db.committed().catalog.get(users)->indexes;

  // The same fields and indexes as the current version give a Safe change with no migration steps.
  auto plan = db.plan_schema_version_with_indexes(users, users_fields(), indexes);
  EXPECT_EQ(plan->change.kind, SchemaChange::Kind::Safe);
  EXPECT_TRUE(plan->steps.empty());

  auto required = users_fields();
  required.push_back(field("score", Type::scalar(TypeTag::Int64)));
  // Adding a required field yields one backfill step, and the normal registration refuses it
  // rather than leaving rows invalid.
  plan = db.plan_schema_version_with_indexes(users, required, indexes);
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].text(), "backfill_top_level_field:score");
  EXPECT_EQ(error_text(db.register_schema_version_with_indexes(users, required, indexes)),
            "schema error: migration required: new required field [\"score\"] needs backfill");

  // A normal registration rewrites every row in one transaction.
  EXPECT_EQ(*db.register_schema_version_with_indexes(users, users_fields(), indexes), 2u);
  // Each of the two rows adds one Index entry and one Record entry inside a single
  // TxnBegin/TxnCommit pair, after the Catalog entry and before the Manifest entry.
  EXPECT_EQ(log_tail(db, 8), (std::vector<std::string>{"TxnBegin", "Catalog", "Index", "Record", "Index", "Record",
                                                        "TxnCommit", "Manifest"}));

  // A forced version adding a required field leaves rows alone; they reopen at their version.
  EXPECT_EQ(*db.register_schema_version_with_indexes_force(users, required, indexes), 3u);
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->committed().catalog.get(users)->schema_version, 3u);
  // The rows still lack `score` under version 3, yet the reopened database reads them back, since
  // each row is checked against the version it was written with.
  EXPECT_EQ(user_rows(reopened->committed(), users), (std::vector<std::string>{"1=a@x", "2=b@x"}));

  // The normal registration of the same schema now fails at the rewrite and leaves no transaction.
  EXPECT_EQ(error_text(db.register_schema_version_with_indexes(users, required, indexes)),
            "validation error at score: missing field");
  EXPECT_EQ(db.committed().catalog.get(users)->schema_version, 3u);
  // Opening a transaction succeeds, which shows the failed rewrite closed its own transaction.
  EXPECT_TRUE(db.begin_transaction());
  db.rollback();

  // Backfill fills every row once; a second backfill writes nothing.
  EXPECT_EQ(error_text(db.backfill_top_level_field_with_value(users, "score", ScalarValue::string("x"))),
            "validation error at score: expected int64");
  ASSERT_TRUE(db.backfill_top_level_field_with_value(users, "score", i64(0)));
  std::size_t len = db.snapshot_bytes()->size();
  ASSERT_TRUE(db.backfill_top_level_field_with_value(users, "score", i64(5)));
  // The snapshot keeps the same size after the second backfill, even with a different value, and
  // row 2 keeps `score` 0, so rows that already hold the field are skipped.
  EXPECT_EQ(db.snapshot_bytes()->size(), len);
  EXPECT_EQ((tree_of(*db.get(users, std::int64_t{2}))).at("score"), i64(0));
  auto after_backfill = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(after_backfill) << error_text(after_backfill);
  EXPECT_EQ((tree_of(*after_backfill->get(users, std::int64_t{1}))).at("score"), i64(0));

  // Backfill and rebuild each open their own transaction, so both are refused while a caller's
  // transaction is open.
  ASSERT_TRUE(db.begin_transaction());
  EXPECT_EQ(error_text(db.backfill_top_level_field_with_value(users, "score", i64(1))),
            "transaction error: nested transactions are not supported");
  EXPECT_EQ(error_text(db.rebuild_indexes_for_collection(users)),
            "transaction error: nested transactions are not supported");
  RowTree scored = user(9, "z@x");
  scored.emplace("score", i64(1));
  EXPECT_TRUE(db.insert(users, scored));  // the transaction is still usable
  db.rollback();
}

// The two rows share `v` = "same", so a unique index on `v` can be registered only by force, and
// the rebuild must fail without a partial index state.
TEST(RebuildIndexes, UniqueViolationLeavesTheStateAsItWas) {
  auto db = *Database::open_in_memory();
  CollectionId c = *db.register_collection_with_indexes(
      "t", {field("id", Type::scalar(TypeTag::Int64)), field("v", Type::scalar(TypeTag::String))}, {}, "id");
  ASSERT_TRUE(db.insert(c, RowTree{{"id", i64(1)}, {"v", text("same")}}));
  ASSERT_TRUE(db.insert(c, RowTree{{"id", i64(2)}, {"v", text("same")}}));
  std::vector<FieldDef> fields = db.committed().catalog.get(c)->fields;
  std::vector<IndexDef> unique = {IndexDef{"by_v", FieldPath::unchecked({"v"}), IndexKind::Unique}};
  auto plan = db.plan_schema_version_with_indexes(c, fields, unique);
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].text(), "rebuild_indexes");
  // The plan asks for a rebuild, and the normal registration would run it and fail, so forcing
  // stores the unique index definition without building it.
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, fields, unique));
  IndexState before = db.committed().indexes;
  EXPECT_EQ(error_text(db.rebuild_indexes_for_collection(c)), "schema error: unique index violation");
  EXPECT_EQ(db.committed().indexes, before);
  EXPECT_FALSE(db.in_transaction());
  // Inserting id 2 again replaces that row, which clears the duplicate value, so the next rebuild
  // succeeds.
  ASSERT_TRUE(db.insert(c, RowTree{{"id", i64(2)}, {"v", text("other")}}));
  ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
  // `unique_lookup` maps the indexed value's bytes to the canonical bytes of the row's primary
  // key.
  EXPECT_EQ(db.committed().indexes.unique_lookup(c, "by_v", as_bytes("same")), canonical_key_bytes(std::int64_t{1}));
  EXPECT_EQ(db.committed().indexes.unique_lookup(c, "by_v", as_bytes("other")), canonical_key_bytes(std::int64_t{2}));
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->committed().indexes, db.committed().indexes);
}

}  // namespace
}  // namespace zarnith
