// A schema change end to end on a file written by engine_demo: plan a new schema version of
// "people" that adds a required field, see it refused as a normal registration, force it, backfill
// the field into every stored row, and show the rows at the new version.
//
//   schema_evolution_demo FILE
#include <fmt/format.h>

#include "db/database_internals.hpp"

using namespace zarnith;

namespace {

Status run(Database& db) {
  CollectionId people = ZARNITH_TRY(db.collection_id_named("people"));
  Catalog catalog = ZARNITH_TRY(db.catalog());
  const CollectionInfo& info = *catalog.get(people);
  std::vector<FieldDef> fields = info.fields;
  if (find_field_def(fields, FieldPath::unchecked({"score"}))) {
    fmt::print("people already has the field \"score\" (schema version {})\n", info.schema_version);
    return {};
  }
  fields.push_back(FieldDef{FieldPath::unchecked({"score"}), Type::scalar(TypeTag::Int64), {}});

  SchemaPlan plan = ZARNITH_TRY(db.plan_schema_version_with_indexes(people, fields, info.indexes));
  fmt::print("plan: {} ({})\n", plan.change.kind_word(), plan.change.reason);
  for (const auto& step : plan.steps) fmt::print("  step: {}\n", step.text());

  auto normal = db.register_schema_version_with_indexes(people, fields, info.indexes);
  fmt::print("normal registration: {}\n", normal ? "accepted" : normal.error().display());

  std::uint32_t version = ZARNITH_TRY(db.register_schema_version_with_indexes_force(people, fields, info.indexes));
  fmt::print("forced registration: schema version {}\n", version);

  ZARNITH_CHECK(db.backfill_top_level_field_with_value(people, "score", RowValue(ScalarValue(std::int64_t{0}))));
  std::size_t filled = 0;
  Status read;
  db.committed().latest.for_each_with_prefix(collection_row_prefix(people), [&](const std::string&, const StoredRow& row) {
    Result<std::optional<RowValue>> score = row.value_at(std::vector<std::string>{"score"});
    if (!score) read = fail(std::move(score.error()));
    filled += score && score->has_value();
    return bool(score);
  });
  ZARNITH_CHECK(read);
  fmt::print("backfill: {} rows now hold \"score\"\n", filled);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: schema_evolution_demo FILE\n");
    return 2;
  }
  auto db = Database::open_with_options(argv[1], RecoveryMode::AutoTruncate, true);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().display());
    return 1;
  }
  if (auto done = run(*db); !done) {
    fmt::print(stderr, "{}\n", done.error().display());
    return 1;
  }
  return 0;
}
