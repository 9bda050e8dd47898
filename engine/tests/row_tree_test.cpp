/*
 * Exercises the helpers that read, build, merge and cut down row trees by field path, mostly
 * against one shared sample row. Lookups descend through Objects only, so a List, Null or scalar
 * ends a path. Leaves are visited depth-first in name order, merging combines Objects member by
 * member and otherwise replaces, and subsetting keeps selected fields at their paths while
 * skipping paths that cannot be reached.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rows/row_materialize.hpp"
#include "rows/row_merge.hpp"
#include "rows/row_paths.hpp"

namespace zarnith {
namespace {

RowValue i64(std::int64_t v) { return ScalarValue(v); }
// Builds an unconstrained Int64 field at a possibly nested path.
FieldDef field(std::vector<std::string> path) {
  return FieldDef{FieldPath::unchecked(std::move(path)), Type::scalar(TypeTag::Int64), {}};
}
using Segments = std::vector<std::string>;

// {a: {x: 1, y: 2, l: [3]}, b: 3, c: 4, n: null}
const RowTree kRow{
    {"a", RowValue::Object{{"x", i64(1)}, {"y", i64(2)}, {"l", RowValue::List{i64(3)}}}},
    {"b", i64(3)},
    {"c", i64(4)},
    {"n", RowValue::null()},
};

// Three readers are checked at once: the segment lookup returns whatever value sits at the path,
// scalar_at_path returns it only when it is a scalar, and an empty path finds nothing. A List is
// not indexed by a numeric segment such as "0".
TEST(RowPaths, LookupDescendsThroughObjectsOnly) {
  struct Case {
    const char* name;
    Segments path;
    std::optional<RowValue> value;
    std::optional<ScalarValue> scalar;
  };
  for (const auto& c : std::vector<Case>{
           {"top-level scalar", {"b"}, i64(3), ScalarValue(std::int64_t{3})},
           {"nested scalar", {"a", "x"}, i64(1), ScalarValue(std::int64_t{1})},
           {"object", {"a"}, kRow.at("a"), std::nullopt},
           {"list", {"a", "l"}, RowValue::List{i64(3)}, std::nullopt},
           {"null", {"n"}, RowValue::null(), std::nullopt},
           {"missing member", {"a", "z"}, std::nullopt, std::nullopt},
           {"through a scalar", {"b", "x"}, std::nullopt, std::nullopt},
           {"through a null", {"n", "x"}, std::nullopt, std::nullopt},
           {"through a list", {"a", "l", "0"}, std::nullopt, std::nullopt},
           {"empty path", {}, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_value_at_path_segments(kRow, c.path), c.value);
    EXPECT_EQ(scalar_at_path(kRow, c.path), c.scalar);
    // The FieldPath reader must agree with the segment reader on every non-empty path.
    if (!c.path.empty()) {
      EXPECT_EQ(row_value_at_path(kRow, FieldPath::unchecked(c.path)), c.value);
    }
  }
}

TEST(RowPaths, NestedObjectPathWrapsOneObjectPerSegment) {
  EXPECT_EQ(row_value_nested_object_path(Segments{"x"}, i64(1)), RowValue(RowValue::Object{{"x", i64(1)}}));
  EXPECT_EQ(row_value_nested_object_path(Segments{"x", "y"}, i64(1)),
            RowValue(RowValue::Object{{"x", RowValue::Object{{"y", i64(1)}}}}));
  // With no segments the value comes back unwrapped.
  EXPECT_EQ(row_value_nested_object_path({}, i64(1)), i64(1));
}

TEST(RowPaths, LeavesAreVisitedDepthFirstInNameOrder) {
  // Members are written out of name order to show that the visit order does not follow
  // construction order.
  RowTree tree{
      {"b",
       RowValue::Object{{"z", i64(1)}, {"e", RowValue::Object{}}, {"a", RowValue::Object{{"k", RowValue::null()}}}}},
      {"a", RowValue::List{}},
      {"c", i64(2)},
  };
  std::vector<std::string> visited;
  // Returning false means no match, so every leaf is visited and the result stays empty.
  auto none = find_leaf_path(tree, [&](std::span<const std::string> path) {
    visited.push_back(fmt::format("{}", fmt::join(path, ".")));
    return false;
  });
  EXPECT_FALSE(none);
  // An empty Object (b.e) has no leaf; Null and Lists are leaves.
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b.a.k", "b.z", "c"}));

  // The first leaf whose last segment is "z" stops the walk, and its full segment path is
  // returned.
  auto found = find_leaf_path(tree, [](std::span<const std::string> path) { return path.back() == "z"; });
  EXPECT_EQ(found, (std::vector<std::string>{"b", "z"}));
}

// Where both sides hold an Object the merge recurses, so target-only members such as q and y
// survive; where either side is not an Object, the source replaces the target whole.
TEST(RowMerge, MergesObjectsMemberwiseAndOtherwiseReplaces) {
  RowValue target = RowValue::Object{{"x", RowValue::Object{{"q", i64(2)}}}, {"y", i64(3)}};
  merge_row_value_trees(target, RowValue::Object{{"x", RowValue::Object{{"p", i64(1)}}}});
  EXPECT_EQ(target, RowValue(RowValue::Object{{"x", RowValue::Object{{"p", i64(1)}, {"q", i64(2)}}}, {"y", i64(3)}}));

  // A scalar source replaces an Object target; the next call shows the reverse.
  merge_row_value_trees(target, i64(7));
  EXPECT_EQ(target, i64(7));
  merge_row_value_trees(target, RowValue::Object{{"z", i64(1)}});
  EXPECT_EQ(target, RowValue(RowValue::Object{{"z", i64(1)}}));
  // A member that is an Object on one side only is replaced as a whole.
  merge_row_value_trees(target, RowValue::Object{{"z", RowValue::Object{{"w", i64(2)}}}});
  EXPECT_EQ(target, RowValue(RowValue::Object{{"z", RowValue::Object{{"w", i64(2)}}}}));
}

// Fields sharing a prefix fill one object; a whole-object field already brings its members, so
// naming one of them again adds nothing; a path blocked by a Null, a scalar or a missing member
// adds nothing and raises no error, while the other fields are still kept.
TEST(RowSubset, KeepsOnlyTheSelectedFieldsAtTheirPaths) {
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    RowTree expected;
  };
  for (const auto& c : std::vector<Case>{
           {"nested and top-level", {field({"a", "x"}), field({"b"})},
            RowTree{{"a", RowValue::Object{{"x", i64(1)}}}, {"b", i64(3)}}},
           {"siblings share one object", {field({"a", "y"}), field({"a", "x"})},
            RowTree{{"a", RowValue::Object{{"x", i64(1)}, {"y", i64(2)}}}}},
           {"whole object, then a member of it", {field({"a"}), field({"a", "x"})}, RowTree{{"a", kRow.at("a")}}},
           {"null is a value", {field({"n"})}, RowTree{{"n", RowValue::null()}}},
           {"through a null", {field({"n", "x"}), field({"c"})}, RowTree{{"c", i64(4)}}},
           {"through a scalar", {field({"b", "x"})}, RowTree{}},
           {"missing", {field({"zz"})}, RowTree{}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_subset_by_field_defs(kRow, c.fields), c.expected);
  }
}

}  // namespace
}  // namespace zarnith
