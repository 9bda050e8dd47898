/*
 * Tests bind_select, which turns a parsed SELECT into a query over one collection: it resolves
 * every path in the WHERE clause and column list against the collection's fields and asks a
 * ParameterConverter for each ? placeholder's value, passing the field's type. A recording
 * converter captures each request and answers with the parameter's index, so the tests can check
 * both the built predicate and the exact sequence of requests. column_values then maps bound
 * columns onto a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser.hpp"
#include "test_support.hpp"
#include "zarnith/sql_binding.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using Kind = Predicate::Kind;

FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }

// id Int64, name Optional String, tags List String, owner.level Uint64.
CollectionInfo people() {
  // The id 7 is what the bound query must carry as its collection.
  CollectionInfo info{.name = "people", .id = 7};
  info.fields = {
      {path({"id"}), Type::scalar(TypeTag::Int64), {}},
      {path({"name"}), Type::optional(Type::scalar(TypeTag::String)), {}},
      {path({"tags"}), Type::list(Type::scalar(TypeTag::String)), {}},
      {path({"owner", "level"}), Type::scalar(TypeTag::Uint64), {}},
  };
  return info;
}

// Records what the binding asks for and answers parameter N with Int64(N), except that it refuses
// `refused` with an error of its own.
class RecordingConverter final : public ParameterConverter {
 public:
  struct Use {
    std::size_t index;
    FieldPath path;
    Type type;
    bool operator==(const Use&) const = default;
  };

  explicit RecordingConverter(std::optional<std::size_t> refused = std::nullopt) : refused_(refused) {}

  // Each call is recorded before the refusal check, so a refused parameter still appears in uses.
  // A nullopt refused_ never equals an index, so by default nothing is refused.
  Result<ScalarValue> convert(std::size_t index, const FieldPath& path, const Type& type) override {
    uses.push_back({index, path, type});
    if (index == refused_) return fail(IoError::custom(IoKind::InvalidInput, "refused by the converter"));
    return ScalarValue(static_cast<std::int64_t>(index));
  }

  std::vector<Use> uses;

 private:
  std::optional<std::size_t> refused_;
};

Result<BoundSelect> bind_to_people(std::string_view sql, RecordingConverter& converter) {
  // A parse failure returns early and the converter is never asked.
  SqlSelect select = ZARNITH_TRY(parse_select(sql));
  return bind_select(select, people(), converter);
}

TEST(SqlBinding, BuildsTheQueryAndAsksForEachParameterByTheFieldsType) {
  RecordingConverter converter;
  auto bound = bind_to_people(
      "SELECT name, owner.level, name FROM people WHERE (id = ? OR name >= ?) AND tags < ? "
      "ORDER BY nowhere DESC LIMIT 3",
      converter);
  ASSERT_TRUE(bound) << error_text(bound);
  EXPECT_EQ(bound->query.collection, 7u);
  // Placeholders are numbered from 0 in text order, so the converter's answers 0, 1 and 2 land in
  // that order, nested as the AND and OR of the text.
  EXPECT_EQ(bound->query.predicate, Predicate::all_of({
                                        Predicate::any_of({
                                            Predicate::compare(Kind::Eq, path({"id"}), std::int64_t{0}),
                                            Predicate::compare(Kind::Gte, path({"name"}), std::int64_t{1}),
                                        }),
                                        Predicate::compare(Kind::Lt, path({"tags"}), std::int64_t{2}),
                                    }));
  // The order path is taken as written, even one that names no field.
  EXPECT_EQ(bound->query.order_by, (OrderBy{path({"nowhere"}), OrderDirection::Desc}));
  EXPECT_EQ(bound->query.limit, 3u);
  // Columns keep their written order and their duplicates.
  EXPECT_EQ(bound->columns, (std::vector{path({"name"}), path({"owner", "level"}), path({"name"})}));
  // One Optional layer comes off; a composite type reaches the converter, which refuses it itself.
  EXPECT_EQ(converter.uses, (std::vector<RecordingConverter::Use>{
                                {0, path({"id"}), Type::scalar(TypeTag::Int64)},
                                {1, path({"name"}), Type::scalar(TypeTag::String)},
                                {2, path({"tags"}), Type::list(Type::scalar(TypeTag::String))},
                            }));

  // The same converter is reused; this query has no placeholders, so nothing is added to its uses.
  auto star = bind_to_people("SELECT * FROM people", converter);
  ASSERT_TRUE(star) << error_text(star);
  EXPECT_FALSE(star->query.predicate || star->query.order_by || star->query.limit);
  // Star expands to every field in declaration order, nested ones by their full path.
  EXPECT_EQ(star->columns, (std::vector{path({"id"}), path({"name"}), path({"tags"}), path({"owner", "level"})}));
}

TEST(SqlBinding, StopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::size_t> refused;
    std::string error;
    std::vector<std::size_t> asked;  // the parameters the converter was asked for
  };
  // Binding works through WHERE in text order and then the column list, resolving each parameter's
  // path before converting it. So an unknown path stops before its parameter is asked for, a
  // refusal at 1 leaves 2 unasked, a refused WHERE parameter is reported ahead of a bad column,
  // and owner alone is unknown because only full field paths match.
  for (const auto& c : std::vector<Case>{
           {"a converter's refusal is passed on unchanged", "SELECT * FROM people WHERE id = ? OR id = ? OR id = ?",
            1, "i/o error: refused by the converter", {0, 1}},
           {"an unknown path in text order", "SELECT * FROM people WHERE id = ? AND nobody = ? AND id = ?",
            std::nullopt, "query error: unknown field path [\"nobody\"]", {0}},
           {"a prefix of a nested field's path", "SELECT * FROM people WHERE owner = ?", std::nullopt,
            "query error: unknown field path [\"owner\"]", {}},
           {"a refused parameter before an unknown column", "SELECT nobody FROM people WHERE id = ?", 0,
            "i/o error: refused by the converter", {0}},
           {"an unknown column", "SELECT id, owner.level.x FROM people WHERE id = ?", std::nullopt,
            "query error: unknown field path [\"owner\", \"level\", \"x\"]", {0}},
       }) {
    SCOPED_TRACE(c.name);
    RecordingConverter converter(c.refused);
    EXPECT_EQ(error_text(bind_to_people(c.sql, converter)), c.error);
    std::vector<std::size_t> asked;
    for (const auto& use : converter.uses) asked.push_back(use.index);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(SqlBinding, ColumnValuesFindEachPathOrNothing) {
  // id is a scalar, name an explicit null and owner a nested tree holding level.
  RowTree row{{"id", RowValue(ScalarValue(std::int64_t{1}))},
              {"name", RowValue::null()},
              {"owner", RowValue(RowTree{{"level", RowValue(ScalarValue(std::uint64_t{3}))}})}};
  std::vector<FieldPath> columns{path({"owner", "level"}), path({"name"}), path({"owner", "gone"}),
                                 path({"id", "x"}), path({"id"})};
  // One entry per column, in order, pointing into the row itself; nullptr marks a path that leads
  // to no value.
  std::vector<const RowValue*> values = column_values(row, columns);
  ASSERT_EQ(values.size(), columns.size());
  EXPECT_EQ(values[0], &row.at("owner").object()->at("level"));
  EXPECT_EQ(values[1], &row.at("name"));  // a Null value is a value
  // owner has no member named gone.
  EXPECT_EQ(values[2], nullptr);
  EXPECT_EQ(values[3], nullptr);  // through a scalar
  EXPECT_EQ(values[4], &row.at("id"));
}

}  // namespace
}  // namespace zarnith
