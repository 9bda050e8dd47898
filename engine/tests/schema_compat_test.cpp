/*
 * Checks two schema comparisons. classify_schema_update sorts an old and a new field and index
 * list into Safe, NeedsMigration or Breaking, with a reason. validate_model_fields_against_catalog
 * checks a model's fields and indexes against a stored collection. The first test runs every case
 * against one base schema and also shows which rule wins when two apply; the last shows that a
 * model may name a subset of the catalog's fields.
 */
#include <gtest/gtest.h>

#include "catalog/schema_compat.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

// Small builders: a field at a path with optional constraints, the two scalar types used, and a
// one-segment index.
FieldDef f(std::vector<std::string> path, Type type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath::unchecked(std::move(path)), std::move(type), std::move(constraints)};
}
Type i64() { return Type::scalar(TypeTag::Int64); }
Type text() { return Type::scalar(TypeTag::String); }
IndexDef idx(std::string name, std::string path, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath::unchecked({std::move(path)}), kind};
}

// One expected classification; reason is empty for Safe.
struct Case {
  const char* name;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  SchemaChange::Kind kind;
  std::string reason;
};

TEST(ClassifySchemaUpdate, RulesInOrder) {
  std::vector<FieldDef> base = {f({"id"}, i64()), f({"email"}, text()),
                                f({"color"}, Type::enumeration({"red", "blue"}))};
  std::vector<IndexDef> base_idx = {idx("by_email", "email", IndexKind::NonUnique)};
  using K = SchemaChange::Kind;
  // Copies base before applying the edit, so each case starts from the unchanged schema.
  auto with = [&](auto change) {
    auto fields = base;
    change(fields);
    return fields;
  };
  // A new optional field is Safe even when inserted between existing fields, but swapping existing
  // fields is Breaking. Removal is reported ahead of a new required field. An enum that gains a
  // variant is Safe even with its old variants reordered, while losing one is Breaking. Dropping
  // an index is Safe, and adding a unique one needs migration.
  std::vector<Case> cases = {
      {"unchanged", base, base_idx, K::Safe, ""},
      {"optional added", with([](auto& v) { v.push_back(f({"nick"}, Type::optional(text()))); }), base_idx, K::Safe, ""},
      {"required added", with([](auto& v) { v.push_back(f({"age"}, i64())); }), base_idx, K::NeedsMigration,
       "new required field [\"age\"] needs backfill"},
      {"inserted between", with([](auto& v) { v.insert(v.begin() + 1, f({"nick"}, Type::optional(text()))); }), base_idx,
       K::Safe, ""},
      {"swapped", with([](auto& v) { std::swap(v[0], v[1]); }), base_idx, K::Breaking,
       "field reorder breaks positional record encoding"},
      {"removed", with([](auto& v) { v.pop_back(); }), base_idx, K::Breaking, "field removed: [\"color\"]"},
      {"removed beats required", with([](auto& v) { v.back() = f({"age"}, i64()); }), base_idx, K::Breaking,
       "field removed: [\"color\"]"},
      {"made optional", with([](auto& v) { v[0] = f({"id"}, Type::optional(i64())); }), base_idx, K::Breaking,
       "type changed for field [\"id\"]"},
      {"constraint added", with([](auto& v) { v[0].constraints = {Constraint::with_i64(ConstraintKind::MinI64, 0)}; }),
       base_idx, K::Breaking, "constraints changed for field [\"id\"]"},
      {"enum gains variant", with([](auto& v) { v[2] = f({"color"}, Type::enumeration({"blue", "red", "green"})); }),
       base_idx, K::Safe, ""},
      {"enum loses variant", with([](auto& v) { v[2] = f({"color"}, Type::enumeration({"red"})); }), base_idx,
       K::Breaking, "type changed for field [\"color\"]"},
      {"non-unique index added", base, {base_idx[0], idx("by_id", "id", IndexKind::NonUnique)}, K::Safe, ""},
      {"unique index added", base, {base_idx[0], idx("by_id", "id", IndexKind::Unique)}, K::NeedsMigration,
       "new unique index \"by_id\" needs rebuild/validation"},
      {"index kind changed", base, {idx("by_email", "email", IndexKind::Unique)}, K::Breaking,
       "index changed: \"by_email\""},
      {"index dropped", base, {}, K::Safe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaChange change = classify_schema_update(base, base_idx, c.fields, c.indexes);
    EXPECT_EQ(change.kind, c.kind);
    EXPECT_EQ(change.reason, c.reason);
  }
  // cases[2] is the required-field case; besides the reason, the result names the top-level field
  // and its path.
  SchemaChange required = classify_schema_update(base, base_idx, cases[2].fields, base_idx);
  EXPECT_EQ(required.top_level_field, "age");
  EXPECT_EQ(required.path, FieldPath::unchecked({"age"}));
}

TEST(ClassifySchemaUpdate, EnumInsideOptionalMayNotGainVariants) {
  // The enum gains a variant as in the top-level case, but inside an optional the change counts as
  // a type change.
  std::vector<FieldDef> before = {f({"c"}, Type::optional(Type::enumeration({"a"})))};
  std::vector<FieldDef> after = {f({"c"}, Type::optional(Type::enumeration({"a", "b"})))};
  EXPECT_EQ(classify_schema_update(before, {}, after, {}).reason, "type changed for field [\"c\"]");
}

TEST(ValidateModelFields, SubsetsAndIndexes) {
  CollectionInfo info{.name = "users", .id = 3, .fields = {f({"id"}, i64()), f({"email"}, text())},
                      .indexes = {idx("by_email", "email", IndexKind::Unique)}, .primary_field = "id"};
  // Runs the check with the given primary field, fields and indexes, returning "<ok>" or the error
  // text.
  auto text_of = [&](std::string_view pk, std::vector<FieldDef> fields, std::vector<IndexDef> indexes) {
    return testing::error_text(validate_model_fields_against_catalog(info, pk, fields, indexes));
  };
  EXPECT_EQ(text_of("id", info.fields, info.indexes), "<ok>");
  // A model naming only id with no indexes passes, whereas the full field list with no indexes is
  // refused below.
  EXPECT_EQ(text_of("id", {f({"id"}, i64())}, {}), "<ok>");
  EXPECT_EQ(text_of("email", info.fields, info.indexes),
            "schema error: primary field \"email\" not found as a top-level field");
  EXPECT_EQ(text_of("id", {f({"nick"}, text())}, {}), "schema error: insert row has unknown field \"nick\"");
  // A known field given another type fails with the record format error rather than a schema
  // error.
  EXPECT_EQ(text_of("id", {f({"email"}, i64())}, {}), "format error: record payload type does not match schema");
  EXPECT_EQ(text_of("id", info.fields, {}),
            "schema error: incompatible schema change: model index definitions do not match collection catalog");
  EXPECT_EQ(text_of("id", {f({"id"}, i64())}, {idx("by_x", "email", IndexKind::Unique)}),
            "schema error: incompatible schema change: unknown index \"by_x\"");
  EXPECT_EQ(text_of("id", {f({"id"}, i64())}, {idx("by_email", "email", IndexKind::NonUnique)}),
            "schema error: incompatible schema change: index \"by_email\" does not match catalog");
}

}  // namespace
}  // namespace zarnith
