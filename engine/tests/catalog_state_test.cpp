/*
 * Unit tests for `Catalog`, which builds its state by applying CreateCollection and
 * NewSchemaVersion records. The tests fix the order in which checks run and show that a refused
 * record leaves the catalog equal to its prior copy. They also cover how ids and schema versions
 * saturate at the 32-bit maximum, and how copies share `CollectionInfo` objects while changing
 * independently. Further cases cover name lookup and normalisation with Unicode white space,
 * listing order, `has_top_level_field`, and replay of records decoded from catalog payloads. Small
 * helpers build records with the "users" defaults, so each case states only what it changes.
 */
#include "catalog/state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace zarnith {
namespace {

using Create = CatalogRecordWire::CreateCollection;
using Update = CatalogRecordWire::NewSchemaVersion;
// This is the top value for both collection ids and schema versions; the saturation tests start
// one below it or at it.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// `FieldPath::unchecked` lets tests build duplicate or prefix-overlapping paths that
// `apply_record` is expected to reject.
FieldDef field(std::vector<std::string> segments, TypeTag tag = TypeTag::String,
               std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath::unchecked(std::move(segments)), Type::scalar(tag), std::move(constraints)};
}

std::vector<FieldDef> users_fields() { return {field({"id"}, TypeTag::Int64), field({"email"})}; }

// A create record must carry schema version 1, so the default is 1 and the boundary tests override
// it.
CatalogRecordWire create(std::string name, CollectionId id, std::vector<FieldDef> fields = users_fields(),
                         std::optional<std::string> primary = "id", std::uint32_t version = 1) {
  return {Create{.name = std::move(name), .id = id, .schema_version = version, .fields = std::move(fields),
                 .primary_field = std::move(primary)}};
}

// `indexes` defaults to empty, and an applied update replaces the collection's indexes, so
// omitting them drops any existing ones.
CatalogRecordWire update(CollectionId id, std::uint32_t version, std::vector<FieldDef> fields,
                         std::vector<IndexDef> indexes = {}) {
  return {Update{.id = id, .schema_version = version, .fields = std::move(fields), .indexes = std::move(indexes)}};
}

// A catalog holding "users" (id 1, primary field "id").
Catalog with_users() {
  // The EXPECT records a failure but the catalog is still returned, so later checks run and report
  // too.
  Catalog catalog;
  EXPECT_TRUE(catalog.apply_record(create("users", 1)).has_value());
  return catalog;
}

// A success maps to "(applied)", so comparing with an expected error shows an unexpected success
// plainly.
std::string error_text(const Status& s) { return s ? "(applied)" : s.error().display(); }

TEST(CatalogCreate, RegistersTheCollection) {
  Catalog catalog;
  // An empty catalog hands out 1 as its first id, not 0.
  EXPECT_EQ(catalog.next_id(), 1u);
  EXPECT_EQ(catalog.size(), 0u);
  IndexDef by_email{"by_email", FieldPath::unchecked({"email"}), IndexKind::Unique};
  ASSERT_TRUE(catalog.apply_record({Create{.name = "users", .id = 1, .schema_version = 1, .fields = users_fields(),
                                           .indexes = {by_email}, .primary_field = "id"}}));
  EXPECT_EQ(catalog.next_id(), 2u);
  const CollectionInfo* info = catalog.get(1);
  ASSERT_NE(info, nullptr);
  // The `schemas` map already holds version 1, so every schema version, the first included, is
  // kept by number.
  EXPECT_EQ(*info, (CollectionInfo{.name = "users",
                                   .id = 1,
                                   .fields = users_fields(),
                                   .indexes = {by_email},
                                   .primary_field = "id",
                                   .schemas = {{1, users_fields()}},
                                   .schema_version = 1}));
  EXPECT_EQ(catalog.lookup_name("users"), 1u);
  EXPECT_EQ(catalog.get(2), nullptr);
  // `share` returns null for an unknown id, just as `get` does.
  EXPECT_EQ(catalog.share(2), nullptr);
}

TEST(CatalogCreate, ChecksInOrderAndChangesNothingOnFailure) {
  // Builds a String field with one regex constraint per pattern, kept in the given order.
  auto regex = [](std::string name, std::vector<std::string> patterns) {
    std::vector<Constraint> constraints;
    for (auto& p : patterns) constraints.push_back(Constraint::regex(std::move(p)));
    return field({std::move(name)}, TypeTag::String, std::move(constraints));
  };
  const auto dup_paths = std::vector<FieldDef>{field({"id"}), field({"id"})};
  struct Case {
    const char* name;
    CatalogRecordWire record;
    std::string error;
  };
  // Each record also breaks every later check, so the error shows which check comes first.
  for (const auto& c : std::vector<Case>{
           {"empty name", create("", 9, dup_paths, "pk", 2), "schema error: invalid collection name"},
           {"name of 1024 bytes", create(std::string(1024, 'n'), 9, dup_paths, "pk", 2),
            "schema error: invalid collection name"},
           {"schema version 2", create("users", 9, dup_paths, "pk", 2),
            "schema error: invalid schema version: expected 1, got 2"},
           {"schema version 0", create("other", 2, users_fields(), "id", 0),
            "schema error: invalid schema version: expected 1, got 0"},
           {"id ahead of next_id", create("users", 9, dup_paths, "pk"),
            "schema error: unexpected collection id in catalog replay: expected 2, got 9"},
           {"id already used", create("other", 1),
            "schema error: unexpected collection id in catalog replay: expected 2, got 1"},
           {"duplicate name", create("users", 2, dup_paths, "pk"),
            "schema error: duplicate collection name: \"users\""},
           {"duplicate paths", create("other", 2, {field({"id"}), field({"id"}), regex("r", {"a**"})}, "pk"),
            "schema error: invalid field path"},
           {"path and its prefix", create("other", 2, {field({"a"}), field({"a", "b"})}, "a"),
            "schema error: invalid field path"},
           {"risky regex", create("other", 2, {field({"id"}), regex("r", {"a+?"})}, "pk"),
            "validation error: regex pattern contains nested quantifiers"},
           {"first risky regex in field order",
            create("other", 2, {regex("x", {"(a"}), regex("y", {"a**"})}, "pk"),
            "validation error: regex pattern has unbalanced parentheses"},
           {"first risky regex in constraint order",
            create("other", 2, {regex("x", {"ok", "(a+)+", "[(]"})}, "x"),
            "validation error: regex pattern contains nested quantifiers"},
           {"primary field absent", create("other", 2, users_fields(), "pk"),
            "schema error: primary field \"pk\" not found as a top-level field"},
           {"primary field only nested", create("other", 2, {field({"pk", "x"})}, "pk"),
            "schema error: primary field \"pk\" not found as a top-level field"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh one-collection catalog, so one case's outcome cannot affect
    // the next.
    Catalog catalog = with_users();
    const Catalog before = catalog;
    EXPECT_EQ(error_text(catalog.apply_record(c.record)), c.error);
    // Whole-catalog equality plus `next_id` and the name list show that nothing was half-applied.
    EXPECT_EQ(catalog, before);
    EXPECT_EQ(catalog.next_id(), 2u);
    EXPECT_EQ(catalog.collection_names(), std::vector<std::string>{"users"});
  }
}

TEST(CatalogCreate, AcceptsBoundaryRecords) {
  Catalog catalog;
  // A 1023-byte name is accepted, while the 1024-byte case above is refused, so 1023 bytes is the
  // largest allowed length.
  ASSERT_TRUE(catalog.apply_record(create(std::string(1023, 'n'), 1)));
  // A record without a primary field (written by payload version 1) needs no primary-key field.
  ASSERT_TRUE(catalog.apply_record(create("legacy", 2, {}, std::nullopt)));
  EXPECT_EQ(catalog.get(2)->primary_field, std::nullopt);
  // Names are taken as they are: normalising is the caller's business.
  ASSERT_TRUE(catalog.apply_record(create(" users ", 3)));
  // Both names are accepted and counted separately, since the duplicate check compares the stored
  // bytes.
  ASSERT_TRUE(catalog.apply_record(create("users", 4)));
  EXPECT_EQ(catalog.size(), 4u);
  EXPECT_EQ(catalog.next_id(), 5u);
}

TEST(CatalogCreate, FirstIdInAnEmptyCatalogIsOne) {
  Catalog catalog;
  EXPECT_EQ(error_text(catalog.apply_record(create("users", 2))),
            "schema error: unexpected collection id in catalog replay: expected 1, got 2");
  // The error also carries structured details: the expected id, the received id and a variant tag,
  // all as strings.
  auto e = catalog.apply_record(create("users", 2)).error();
  EXPECT_EQ(e.details(), (Details{{"expected", "1"}, {"got", "2"}, {"variant", "unexpected_collection_id"}}));
  EXPECT_EQ(catalog.next_id(), 1u);
}

TEST(CatalogCreate, NextIdStopsAtItsMaximum) {
  // This catalog starts with no collections and `next_id` set to kMax - 1, so the test reaches the
  // ceiling in two steps.
  Catalog catalog = Catalog::for_testing({}, kMax - 1);
  ASSERT_TRUE(catalog.apply_record(create("a", kMax - 1)));
  EXPECT_EQ(catalog.next_id(), kMax);
  ASSERT_TRUE(catalog.apply_record(create("b", kMax)));
  // After kMax is used, `next_id` stays at kMax instead of wrapping to 0.
  EXPECT_EQ(catalog.next_id(), kMax);
  // The last id is taken; the counter neither wraps nor lets the id be reused.
  EXPECT_EQ(error_text(catalog.apply_record(create("c", kMax))),
            "schema error: unexpected collection id in catalog replay: expected 4294967295, got 4294967295");
  // Id 0 is refused too, so a wrapped id cannot sneak in after the ceiling.
  EXPECT_EQ(error_text(catalog.apply_record(create("c", 0))),
            "schema error: unexpected collection id in catalog replay: expected 4294967295, got 0");
  EXPECT_EQ(catalog.get(kMax)->name, "b");
  EXPECT_EQ(catalog.size(), 2u);
}

TEST(CatalogSchemaVersion, ChecksInOrderAndChangesNothingOnFailure) {
  const auto dup_paths = std::vector<FieldDef>{field({"id"}), field({"id"})};
  const auto risky_regex = field({"r"}, TypeTag::String, {Constraint::regex("a+?")});
  struct Case {
    const char* name;
    CatalogRecordWire record;
    std::string error;
  };
  // For updates the order is: unknown id, schema version, field paths, regex, then retention of
  // the primary field. Each record below fails every later check as well.
  for (const auto& c : std::vector<Case>{
           {"unknown id", update(9, 3, dup_paths), "schema error: unknown collection id 9"},
           {"version skips one", update(1, 3, dup_paths), "schema error: invalid schema version: expected 2, got 3"},
           {"version repeats", update(1, 1, users_fields()), "schema error: invalid schema version: expected 2, got 1"},
           {"invalid paths", update(1, 2, {field({"email"}), field({"email"}), risky_regex}),
            "schema error: invalid field path"},
           {"risky regex, primary field dropped", update(1, 2, {field({"email"}), risky_regex}),
            "validation error: regex pattern contains nested quantifiers"},
           {"primary field dropped", update(1, 2, {field({"email"})}),
            "schema error: schema update must retain top-level primary field \"id\""},
           {"primary field only nested", update(1, 2, {field({"id", "x"}), field({"email"})}),
            "schema error: schema update must retain top-level primary field \"id\""},
       }) {
    SCOPED_TRACE(c.name);
    Catalog catalog = with_users();
    const Catalog before = catalog;
    EXPECT_EQ(error_text(catalog.apply_record(c.record)), c.error);
    EXPECT_EQ(catalog, before);
  }
}

TEST(CatalogSchemaVersion, KeepsEveryVersionAndReplacesFieldsAndIndexes) {
  Catalog catalog = with_users();
  // The primary field may change its type; that rule belongs to schema evolution.
  const std::vector<FieldDef> v2 = {field({"id"}, TypeTag::String), field({"email"}), field({"age"}, TypeTag::Uint64)};
  const std::vector<FieldDef> v3 = {field({"id"}), field({"name"})};
  IndexDef by_name{"by_name", FieldPath::unchecked({"name"}), IndexKind::NonUnique};
  IndexDef by_age{"by_age", FieldPath::unchecked({"age"}), IndexKind::Unique};
  ASSERT_TRUE(catalog.apply_record(update(1, 2, v2, {by_age})));
  ASSERT_TRUE(catalog.apply_record(update(1, 3, v3, {by_name})));

  const CollectionInfo* info = catalog.get(1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->schema_version, 3u);
  EXPECT_EQ(info->fields, v3);
  EXPECT_EQ(info->indexes, std::vector<IndexDef>{by_name});
  // Every applied version stays in `schemas`, while `fields` and `indexes` reflect only the latest
  // one.
  EXPECT_EQ(info->schemas, (std::map<std::uint32_t, std::vector<FieldDef>>{{1, users_fields()}, {2, v2}, {3, v3}}));
  EXPECT_EQ(info->primary_field, "id");
  EXPECT_EQ(info->name, "users");
  ASSERT_NE(info->fields_of_version(2), nullptr);
  EXPECT_EQ(*info->fields_of_version(2), v2);
  // `fields_of_version` returns null for a version that was never recorded.
  EXPECT_EQ(info->fields_of_version(4), nullptr);
  EXPECT_EQ(catalog.next_id(), 2u);
}

TEST(CatalogSchemaVersion, CollectionWithoutPrimaryFieldTakesAnyFields) {
  Catalog catalog;
  // With no primary field there is nothing to retain, so the update may replace every field.
  ASSERT_TRUE(catalog.apply_record(create("legacy", 1, {field({"a"})}, std::nullopt)));
  ASSERT_TRUE(catalog.apply_record(update(1, 2, {field({"b"})})));
  EXPECT_EQ(catalog.get(1)->fields, std::vector<FieldDef>{field({"b"})});
}

TEST(CatalogSchemaVersion, VersionStopsAtItsMaximum) {
  // A collection already at version kMax, placed directly through `for_testing` with `next_id` 2.
  CollectionInfo info{.name = "users",
                      .id = 1,
                      .fields = users_fields(),
                      .primary_field = "id",
                      .schemas = {{kMax, users_fields()}},
                      .schema_version = kMax};
  Catalog catalog = Catalog::for_testing({info}, 2);
  // The expected version saturates, so a record repeating the last version replaces its entry.
  const std::vector<FieldDef> replaced = {field({"id"}, TypeTag::Int64), field({"other"})};
  // The expected next version saturates at kMax, so a record with kMax is accepted and overwrites
  // that entry in `schemas` instead of adding one.
  ASSERT_TRUE(catalog.apply_record(update(1, kMax, replaced)));
  EXPECT_EQ(catalog.get(1)->schema_version, kMax);
  EXPECT_EQ(catalog.get(1)->schemas, (std::map<std::uint32_t, std::vector<FieldDef>>{{kMax, replaced}}));
  // Version 0 is refused, so the version number never wraps.
  EXPECT_EQ(error_text(catalog.apply_record(update(1, 0, replaced))),
            "schema error: invalid schema version: expected 4294967295, got 0");
}

TEST(CatalogCopies, AreIndependentAndShareCollections) {
  Catalog original = with_users();
  // Copying a catalog shares the `CollectionInfo` objects, as the equal pointers show, instead of
  // duplicating them.
  Catalog copy = original;
  // A copy shares the collections themselves rather than duplicating them.
  EXPECT_EQ(copy.share(1).get(), original.share(1).get());

  // Changing the copy replaces its shared entry and adds a collection, while the original keeps
  // its version, fields, names and `next_id`.
  ASSERT_TRUE(copy.apply_record(update(1, 2, {field({"id"}, TypeTag::Int64)})));
  ASSERT_TRUE(copy.apply_record(create("orders", 2)));
  EXPECT_EQ(original.get(1)->schema_version, 1u);
  EXPECT_EQ(original.get(1)->fields, users_fields());
  EXPECT_EQ(original.get(2), nullptr);
  EXPECT_EQ(original.lookup_name("orders"), std::nullopt);
  EXPECT_EQ(original.next_id(), 2u);
  EXPECT_EQ(copy.get(1)->schema_version, 2u);

  // A collection held through `share` outlives the catalog's later changes.
  auto held = original.share(1);
  // The update swaps in a new object, so the pointer held earlier still sees version 1.
  ASSERT_TRUE(original.apply_record(update(1, 2, users_fields())));
  EXPECT_EQ(held->schema_version, 1u);
}

TEST(CatalogLookup, TrimsWhiteSpaceButNotCase) {
  Catalog catalog = with_users();
  struct Case {
    const char* query;
    std::optional<CollectionId> found;
  };
  // Lookup trims Unicode white space from both ends but compares case and every other byte
  // exactly; empty and all-blank queries find nothing.
  for (const auto& c : std::vector<Case>{
           {"users", 1},
           {"  users\t\n", 1},
           {"\xe3\x80\x80users\xc2\xa0", 1},  // U+3000 and U+00A0
           {"Users", std::nullopt},
           {"user", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"\xe2\x80\x8busers", std::nullopt},  // U+200B is not white space
       }) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(catalog.lookup_name(c.query), c.found);
  }
}

TEST(CatalogListing, CollectionsByIdAndNamesInByteOrder) {
  Catalog catalog;
  // Each name is created with the catalog's own `next_id`, so the ids come out as 1 to 5 in
  // insertion order.
  for (const char* name : {"a", "B", "\xc3\xa9", "Z", "ab"}) {
    ASSERT_TRUE(catalog.apply_record(create(name, catalog.next_id())));
  }
  std::vector<CollectionId> ids;
  for (const auto& info : catalog.collections()) ids.push_back(info->id);
  EXPECT_EQ(ids, (std::vector<CollectionId>{1, 2, 3, 4, 5}));
  // Names are sorted by raw bytes, so uppercase letters come before lowercase and the two-byte
  // character comes last.
  EXPECT_EQ(catalog.collection_names(), (std::vector<std::string>{"B", "Z", "a", "ab", "\xc3\xa9"}));
}

TEST(CatalogListing, IdOrderHoldsAcrossByteBoundaries) {
  // Ids 255 and 256 differ in their low byte the other way round; listing must follow the number.
  Catalog catalog = Catalog::for_testing({}, 255);
  ASSERT_TRUE(catalog.apply_record(create("x", 255)));
  ASSERT_TRUE(catalog.apply_record(create("y", 256)));
  auto all = catalog.collections();
  ASSERT_EQ(all.size(), 2u);
  // Listing follows numeric id order: 255 comes before 256.
  EXPECT_EQ(all[0]->id, 255u);
  EXPECT_EQ(all[1]->id, 256u);
}

TEST(HasTopLevelField, MatchesOneSegmentPathsOnly) {
  const std::vector<FieldDef> fields = {field({"id"}), field({"meta", "owner"})};
  // A match needs a one-segment path equal to the name with the same case; a segment of a nested
  // path never matches, and an empty list matches nothing.
  EXPECT_TRUE(has_top_level_field(fields, "id"));
  EXPECT_FALSE(has_top_level_field(fields, "meta"));
  EXPECT_FALSE(has_top_level_field(fields, "owner"));
  EXPECT_FALSE(has_top_level_field(fields, "Id"));
  EXPECT_FALSE(has_top_level_field({}, "id"));
}

TEST(NormalizeCollectionName, TrimsUnicodeWhiteSpaceAndChecksLength) {
  const std::string invalid = "schema error: invalid collection name";
  // Builds the multi-byte inputs used for the length limit cases below.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "users", "users"},
           {"ascii blanks", " \t\n\v\f\rusers \r\n", "users"},
           {"inner blanks kept", "  my users  ", "my users"},
           {"NEL and NBSP", "\xc2\x85users\xc2\xa0", "users"},
           {"ogham space mark", "\xe1\x9a\x80users", "users"},
           {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8ausers\xe2\x80\x85", "users"},
           {"line and paragraph separators", "\xe2\x80\xa8users\xe2\x80\xa9", "users"},
           {"narrow nbsp, math space, ideographic space", "\xe2\x80\xafusers\xe2\x81\x9f\xe3\x80\x80", "users"},
           {"zero width space is kept", "\xe2\x80\x8busers", "\xe2\x80\x8busers"},
           {"byte order mark is kept", "users\xef\xbb\xbf", "users\xef\xbb\xbf"},
           {"non-ASCII name", " \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
           {"invalid byte at the start is kept", "\xff users", "\xff users"},
           {"stray continuation byte at the end is kept", "users \x80", "users \x80"},
           {"cut ideographic space at the end is kept", "users\xe3\x80", "users\xe3\x80"},
           {"empty", "", ""},
           {"only spaces", "    ", ""},
           {"only ideographic spaces", "\xe3\x80\x80\xe3\x80\x80", ""},
           {"1023 bytes", " " + std::string(1023, 'a') + " ", std::string(1023, 'a')},
           {"1024 bytes", std::string(1024, 'a'), ""},
           {"1023 bytes of three-byte characters", repeat("\xe6\x97\xa5", 341), repeat("\xe6\x97\xa5", 341)},
           {"1026 bytes of three-byte characters", repeat("\xe6\x97\xa5", 342), ""},
       }) {
    SCOPED_TRACE(c.name);
    auto result = normalize_collection_name(c.in);
    if (c.out.empty()) {
      // The streamed `*result` is evaluated only when the assertion fails, which is when a value
      // exists.
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().display(), invalid);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.out);
    }
  }
}

TEST(CatalogFromPayloads, VersionOneRecordsReplayWithoutPrimaryField) {
  // A collection written by the oldest payload version, then given a new version.
  Bytes create_v1 = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'c',
                     0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                     0x00, 0x00, 0x00, 'k', 0x04};
  Catalog catalog;
  // The decoded record has no primary field and no indexes, and the catalog accepts it as it does
  // a create without a primary field.
  ASSERT_TRUE(catalog.apply_record(decode_catalog_payload(create_v1).value()));
  EXPECT_EQ(catalog.get(1)->primary_field, std::nullopt);
  EXPECT_TRUE(catalog.get(1)->indexes.empty());
  // The update is encoded and decoded again, so it goes through the same path as a replayed record
  // before it is applied to the old collection.
  Bytes update_v4 = encode_catalog_payload(update(1, 2, {field({"z"})}));
  ASSERT_TRUE(catalog.apply_record(decode_catalog_payload(update_v4).value()));
  EXPECT_EQ(catalog.get(1)->schema_version, 2u);
}

}  // namespace
}  // namespace zarnith
