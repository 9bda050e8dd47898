/*
 * Tests the schema layer's checks and value rules: which field paths and field lists are accepted,
 * structural equality of types and constraints, the regex pattern screen, and the text forms of
 * change and migration results. The path and field helpers build definitions without validation,
 * so deliberately broken paths can be handed to the checks under test. Table-driven tests loop
 * over named cases inside a SCOPED_TRACE so a failure reports which case broke.
 */
#include "zarnith/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnith {
namespace {

// Uses the unchecked constructor so that empty lists and empty segments survive construction and
// reach the validation being tested.
FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }

// Defaults to an Int64 field with no constraints, so a case only spells out what it varies.
FieldDef field(std::vector<std::string> segments, Type type = Type::scalar(TypeTag::Int64),
               std::vector<Constraint> constraints = {}) {
  return FieldDef{path(std::move(segments)), std::move(type), std::move(constraints)};
}

TEST(FieldPath, RefusesEmptyListAndEmptySegments) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    bool ok;
  };
  // A path needs at least one segment and every segment must be non-empty; a space-only segment
  // passes because only emptiness is checked. Every refusal carries the same message.
  for (const auto& c : std::vector<Case>{
           {"empty list", {}, false},
           {"empty segment after a", {"a", ""}, false},
           {"only an empty segment", {""}, false},
           {"one segment", {"a"}, true},
           {"nested", {"address", "city"}, true},
           {"blank is not empty", {" "}, true},
       }) {
    SCOPED_TRACE(c.name);
    auto result = FieldPath::from_segments(c.segments);
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->segments(), c.segments);
    } else {
      EXPECT_EQ(result.error().display(), "schema error: invalid field path");
    }
  }
}

TEST(FieldPath, DottedAndDebugForms) {
  EXPECT_EQ(path({"a", "b"}).dotted(), "a.b");
  EXPECT_EQ(path({"a", "b"}).debug(), "FieldPath([\"a\", \"b\"])");
  // The quote inside the segment is escaped with a backslash within the quoted form, so the
  // segment q" prints as "q\"".
  EXPECT_EQ(path({"q\""}).debug(), "FieldPath([\"q\\\"\"])");
}

TEST(ValidateFieldDefs, RefusesDuplicatesAndPrefixes) {
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    bool ok;
  };
  // Paths clash when equal or when one is a whole-segment prefix of another, wherever they sit in
  // the list: a and a.b clash, a and ab do not. Duplicates are judged by path alone, so name twice
  // with different types is still refused.
  for (const auto& c : std::vector<Case>{
           {"empty list", {}, true},
           {"name twice", {field({"name"}), field({"name"}, Type::scalar(TypeTag::String))}, false},
           {"address and address.city", {field({"address"}), field({"address", "city"})}, false},
           {"address.city before address", {field({"address", "city"}), field({"address"})}, false},
           {"siblings", {field({"address", "city"}), field({"address", "zip"})}, true},
           {"a, ab and a.b", {field({"a"}), field({"ab"}), field({"a", "b"})}, false},
           {"a and ab", {field({"a"}), field({"ab"})}, true},
           {"prefix two levels up, apart in the list",
            {field({"x"}), field({"a", "b", "c"}), field({"y"}), field({"a", "b", "d"}), field({"a"})},
            false},
           {"prefix among siblings",
            {field({"a", "b"}), field({"a", "a"}), field({"a", "b", "c"}), field({"a", "c"})},
            false},
           {"empty segment", {field({"a"}), field({"b", ""})}, false},
           {"no segment", {field({})}, false},
           // Members of objects are not looked at.
           {"duplicate object members",
            {field({"o"}, Type::object({field({"m"}), field({"m"})}))},
            true},
       }) {
    SCOPED_TRACE(c.name);
    auto result = validate_field_defs(c.fields);
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().display(), "schema error: invalid field path");
    }
  }
}

// Equality recurses through the type: two Optional layers differ from one, and List and Optional
// over the same element are distinct.
TEST(TypeEquality, IsStructural) {
  auto i64 = Type::scalar(TypeTag::Int64);
  auto opt_opt = Type::optional(Type::optional(i64));
  EXPECT_EQ(opt_opt, Type::optional(Type::optional(Type::scalar(TypeTag::Int64))));
  EXPECT_NE(opt_opt, Type::optional(i64));
  EXPECT_NE(Type::list(i64), Type::optional(i64));
  EXPECT_NE(Type::list(i64), Type::list(Type::scalar(TypeTag::Uint64)));
  EXPECT_NE(Type::scalar(TypeTag::Int64), Type::scalar(TypeTag::Timestamp));

  // Enumeration variants compare as ordered lists, so {a, b} and {b, a} differ, as do lists of
  // different length.
  EXPECT_EQ(Type::enumeration({"a", "b"}), Type::enumeration({"a", "b"}));
  EXPECT_NE(Type::enumeration({"a", "b"}), Type::enumeration({"b", "a"}));
  EXPECT_NE(Type::enumeration({"a"}), Type::enumeration({"a", "b"}));

  // Object members compare by path, type and constraints, in order.
  auto obj = [](std::vector<FieldDef> members) { return Type::object(std::move(members)); };
  auto nonempty = Constraint::plain(ConstraintKind::NonEmpty);
  EXPECT_EQ(obj({field({"x"}), field({"y"})}), obj({field({"x"}), field({"y"})}));
  EXPECT_NE(obj({field({"x"}), field({"y"})}), obj({field({"y"}), field({"x"})}));
  EXPECT_NE(obj({field({"x"}, i64, {nonempty})}), obj({field({"x"})}));
  EXPECT_NE(obj({field({"x"})}), obj({field({"x"}), field({"y"})}));
}

TEST(ConstraintEquality, IsVariantAndPayload) {
  using CK = ConstraintKind;
  // Two constraints are equal only when both kind and payload match; MinLength and MinU64 with the
  // same value 1 still differ.
  EXPECT_EQ(Constraint::with_i64(CK::MinI64, 1), Constraint::with_i64(CK::MinI64, 1));
  EXPECT_NE(Constraint::with_i64(CK::MinI64, 1), Constraint::with_i64(CK::MaxI64, 1));
  EXPECT_NE(Constraint::with_u64(CK::MinLength, 1), Constraint::with_u64(CK::MinU64, 1));
  EXPECT_NE(Constraint::regex("a"), Constraint::regex("b"));
  // Double bounds compare as doubles.
  EXPECT_EQ(Constraint::with_f64(CK::MinF64, -0.0), Constraint::with_f64(CK::MinF64, 0.0));
  // The order of a field's constraints matters.
  auto a = Constraint::plain(CK::Email), b = Constraint::plain(CK::Url);
  EXPECT_NE(field({"f"}, Type::scalar(TypeTag::String), {a, b}), field({"f"}, Type::scalar(TypeTag::String), {b, a}));
}

TEST(RejectRiskyRegexPattern, RefusesLongNestedAndUnbalancedPatterns) {
  const std::string nested = "regex pattern contains nested quantifiers";
  const std::string unbalanced = "regex pattern has unbalanced parentheses";
  struct Case {
    std::string pattern;
    std::string error;  // empty: accepted
  };
  // A quantifier directly after another (a**, a+?) or after a group that held one ((a+)+) counts
  // as nested, while an ordinary character in between (a*b*) clears it. Parentheses are counted
  // raw: a backslash or bracket does not hide one, a closing one at depth 0 is ignored, and any
  // depth left above 0 at the end is unbalanced, so a)( fails. 512 characters is the longest
  // accepted pattern; 513 is refused with both numbers in the message.
  for (const auto& c : std::vector<Case>{
           {"a+", ""},
           {"(ab)*", ""},
           {"x?y", ""},
           {"", ""},
           {"a*b*", ""},
           {"a)", ""},  // a closing parenthesis at depth 0 leaves the depth at 0
           {"\\(\\)", ""},
           {"a**", nested},
           {"a+?", nested},
           {"(a+)+", nested},  // the closing parenthesis keeps the flag
           {"a+(+", nested},
           {"(a", unbalanced},
           {"[(]", unbalanced},  // escapes and classes are not interpreted
           {"\\(", unbalanced},
           {"a)(", unbalanced},
           {std::string(512, 'a'), ""},
           {std::string(513, 'a'), "regex pattern length 513 exceeds maximum 512"},
       }) {
    SCOPED_TRACE(c.pattern);
    auto result = reject_risky_regex_pattern(c.pattern);
    ASSERT_EQ(result.has_value(), c.error.empty());
    if (!c.error.empty()) {
      // Refusals are ValidationErrors not tied to any field, hence the empty path.
      const auto* e = result.error().as<ValidationError>();
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->path.empty());
      EXPECT_EQ(result.error().display(), "validation error: " + c.error);
    }
  }
}

TEST(SchemaResults, TextForms) {
  // Kind words are lowercase with underscores; a migration step's text is its kind word, then a
  // colon and its target, where a nested path is shown dotted.
  EXPECT_EQ(SchemaChange::safe().kind_word(), "safe");
  EXPECT_EQ(SchemaChange::breaking("x").kind_word(), "breaking");
  EXPECT_EQ(SchemaChange{.kind = SchemaChange::Kind::NeedsMigration}.kind_word(), "needs_migration");
  EXPECT_EQ((MigrationStep{.kind = MigrationStep::Kind::BackfillTopLevelField, .field = "age"}).text(),
            "backfill_top_level_field:age");
  EXPECT_EQ((MigrationStep{.kind = MigrationStep::Kind::BackfillFieldAtPath, .path = path({"a", "b"})}).text(),
            "backfill_field_at_path:a.b");
  EXPECT_EQ(MigrationStep{.kind = MigrationStep::Kind::RebuildIndexes}.text(), "rebuild_indexes");
  // Index kind names keep their enum spelling.
  EXPECT_EQ(index_kind_name(IndexKind::Unique), "Unique");
  EXPECT_EQ(index_kind_name(IndexKind::NonUnique), "NonUnique");
}

}  // namespace
}  // namespace zarnith
