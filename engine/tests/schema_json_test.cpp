/*
 * Tests reading and writing field and index definitions as JSON. fields_from_json turns a JSON
 * array into FieldDefs. indexes_from_json reads IndexDefs and resolves each path against a given
 * field list. schema_to_fields_json and schema_to_indexes_json write both back as compact text.
 * Tables of good inputs are checked against the definitions they must produce. Tables of bad
 * inputs are checked against exact error text, and syntax errors against the start of their
 * message. A round trip shows that reading the writers' output gives back the same lists.
 */
#include "zarnith/schema_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zarnith {
namespace {

// Builds the path without validation, so expected values never depend on the checks being tested.
FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }

// Constraints default to empty, matching a field whose JSON has no constraints key.
FieldDef field(std::vector<std::string> segments, Type type, std::vector<Constraint> constraints = {}) {
  return FieldDef{path(std::move(segments)), std::move(type), std::move(constraints)};
}

Type scalar(TypeTag tag) { return Type::scalar(tag); }

template <class T>
std::string read_error(const std::expected<T, std::string>& read) {
  // A success becomes the text "<ok>", so an unexpected success shows as a readable mismatch;
  // calling error() on a held value would be undefined.
  return read ? std::string("<ok>") : read.error();
}

// Nested `depth` times in {"optional": ...} around "bool".
std::string optional_chain(std::size_t depth) {
  std::string text;
  // For example, depth 2 gives {"optional":{"optional":"bool"}}: depth openers, the leaf, then
  // depth closers.
  for (std::size_t i = 0; i < depth; ++i) text += "{\"optional\":";
  text += "\"bool\"";
  text.append(depth, '}');
  return text;
}

TEST(SchemaJsonFields, ReadsEachTypeAndConstraintShape) {
  struct Case {
    const char* name;
    std::string json;
    FieldDef expected;
  };
  const auto c_i64 = [](ConstraintKind k, std::int64_t v) { return Constraint::with_i64(k, v); };
  const auto c_u64 = [](ConstraintKind k, std::uint64_t v) { return Constraint::with_u64(k, v); };
  // The cases pin down the reader's choices. Within a type object, optional wins over list, and an
  // object key that is not an array falls through to enum. Among constraint keys, the first in
  // table order decides, so min_i64 beats max_i64. A value of the wrong kind, such as 1.5 for
  // min_i64 or 2^63 for an i64 key, is skipped in favour of the next matching key. -0 reads as
  // length 0.
  for (const auto& c : std::vector<Case>{
           {"bool", R"({"path":["a"],"type":"bool"})", field({"a"}, scalar(TypeTag::Bool))},
           {"int64", R"({"path":["a"],"type":"int64"})", field({"a"}, scalar(TypeTag::Int64))},
           {"uint64", R"({"path":["a"],"type":"uint64"})", field({"a"}, scalar(TypeTag::Uint64))},
           {"float64", R"({"path":["a"],"type":"float64"})", field({"a"}, scalar(TypeTag::Float64))},
           {"string", R"({"path":["a"],"type":"string"})", field({"a"}, scalar(TypeTag::String))},
           {"bytes", R"({"path":["a"],"type":"bytes"})", field({"a"}, scalar(TypeTag::Bytes))},
           {"uuid", R"({"path":["a"],"type":"uuid"})", field({"a"}, scalar(TypeTag::Uuid))},
           {"timestamp", R"({"path":["a"],"type":"timestamp"})", field({"a"}, scalar(TypeTag::Timestamp))},
           {"optional", R"({"path":["a"],"type":{"optional":"int64"}})",
            field({"a"}, Type::optional(scalar(TypeTag::Int64)))},
           {"list of optional", R"({"path":["a"],"type":{"list":{"optional":"string"}}})",
            field({"a"}, Type::list(Type::optional(scalar(TypeTag::String))))},
           {"object", R"({"path":["a"],"type":{"object":[{"path":["d"],"type":"string"}]}})",
            field({"a"}, Type::object({field({"d"}, scalar(TypeTag::String))}))},
           {"enum keeps order", R"({"path":["a"],"type":{"enum":["z","a"]}})",
            field({"a"}, Type::enumeration({"z", "a"}))},
           {"optional decides before list", R"({"path":["a"],"type":{"list":"bool","optional":"int64"}})",
            field({"a"}, Type::optional(scalar(TypeTag::Int64)))},
           {"object that is no array passes to enum", R"({"path":["a"],"type":{"object":1,"enum":["x"]}})",
            field({"a"}, Type::enumeration({"x"}))},
           {"multi-segment path", R"({"path":["b","c"],"type":"bool"})", field({"b", "c"}, scalar(TypeTag::Bool))},
           {"other keys ignored", R"({"path":["a"],"type":"bool","doc":"x"})", field({"a"}, scalar(TypeTag::Bool))},
           {"every constraint",
            R"({"path":["a"],"type":"int64","constraints":[{"min_i64":-9223372036854775808},
                {"max_i64":9223372036854775807},{"min_u64":0},{"max_u64":18446744073709551615},
                {"min_f64":1},{"max_f64":2.5},{"min_length":-0},{"max_length":200},{"regex":"^a+$"},
                {"email":true},{"url":true},{"nonempty":true}]})",
            field({"a"}, scalar(TypeTag::Int64),
                  {c_i64(ConstraintKind::MinI64, std::numeric_limits<std::int64_t>::min()),
                   c_i64(ConstraintKind::MaxI64, std::numeric_limits<std::int64_t>::max()),
                   c_u64(ConstraintKind::MinU64, 0), c_u64(ConstraintKind::MaxU64, ~std::uint64_t{0}),
                   Constraint::with_f64(ConstraintKind::MinF64, 1.0),
                   Constraint::with_f64(ConstraintKind::MaxF64, 2.5), c_u64(ConstraintKind::MinLength, 0),
                   c_u64(ConstraintKind::MaxLength, 200), Constraint::regex("^a+$"),
                   Constraint::plain(ConstraintKind::Email), Constraint::plain(ConstraintKind::Url),
                   Constraint::plain(ConstraintKind::NonEmpty)})},
           {"first key in table order decides", R"({"path":["a"],"type":"int64","constraints":[{"max_i64":2,"min_i64":1}]})",
            field({"a"}, scalar(TypeTag::Int64), {c_i64(ConstraintKind::MinI64, 1)})},
           {"key of the wrong kind is passed over",
            R"({"path":["a"],"type":"int64","constraints":[{"min_i64":1.5,"max_i64":3}]})",
            field({"a"}, scalar(TypeTag::Int64), {c_i64(ConstraintKind::MaxI64, 3)})},
           {"i64 beyond range is passed over",
            R"({"path":["a"],"type":"int64","constraints":[{"min_i64":9223372036854775808,"min_u64":7}]})",
            field({"a"}, scalar(TypeTag::Int64), {c_u64(ConstraintKind::MinU64, 7)})},
       }) {
    SCOPED_TRACE(c.name);
    // The reader takes an array, so each case's single object is wrapped in one.
    auto read = fields_from_json("[" + c.json + "]");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), c.expected);
  }
}

TEST(SchemaJsonFields, RefusesEachDefect) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // Each defect must yield exactly its message. Reading stops at the first bad element, even when
  // a later one is also bad. Path errors carry the schema error prefix. An unknown primitive is
  // quoted with escapes, and names are matched case-sensitively. 1001 nested optionals are
  // refused, while 1000 still read.
  for (const auto& c : std::vector<Case>{
           {"not an array", "{}", "fields_json must be a JSON array"},
           {"element not an object", "[1]", "each field must be a JSON object"},
           {"no path", R"([{"type":"bool"}])", "missing \"path\""},
           {"path not an array", R"([{"path":"a","type":"bool"}])", "\"path\" must be an array of strings"},
           {"path with a number", R"([{"path":["a",1],"type":"bool"}])", "\"path\" must be an array of strings"},
           {"empty path", R"([{"path":[],"type":"bool"}])", "schema error: invalid field path"},
           {"empty segment", R"([{"path":["a",""],"type":"bool"}])", "schema error: invalid field path"},
           {"no type", R"([{"path":["a"]}])", "missing \"type\""},
           {"unknown primitive", R"([{"path":["a"],"type":"integer"}])", "unknown primitive type \"integer\""},
           {"primitive names are exact", R"([{"path":["a"],"type":"Int64"}])", "unknown primitive type \"Int64\""},
           {"primitive quoted in debug form", R"([{"path":["a"],"type":"a\"b\n"}])",
            "unknown primitive type \"a\\\"b\\n\""},
           {"type a number", R"([{"path":["a"],"type":3}])", "\"type\" must be a string or object"},
           {"type null inside optional", R"([{"path":["a"],"type":{"optional":null}}])",
            "\"type\" must be a string or object"},
           {"bad list element type", R"([{"path":["a"],"type":{"list":"int"}}])", "unknown primitive type \"int\""},
           {"empty type object", R"([{"path":["a"],"type":{}}])", "unsupported \"type\" shape"},
           {"object and enum not arrays", R"([{"path":["a"],"type":{"object":{},"enum":"x"}}])",
            "unsupported \"type\" shape"},
           {"object member not an object", R"([{"path":["a"],"type":{"object":[1]}}])",
            "each field must be a JSON object"},
           {"object member without type", R"([{"path":["a"],"type":{"object":[{"path":["b"]}]}}])",
            "missing \"type\""},
           {"enum variant a number", R"([{"path":["a"],"type":{"enum":["x",1]}}])", "enum variant must be a string"},
           {"constraints not an array", R"([{"path":["a"],"type":"bool","constraints":{}}])",
            "\"constraints\" must be an array"},
           {"constraint not an object", R"([{"path":["a"],"type":"bool","constraints":["email"]}])",
            "each constraint must be a JSON object"},
           {"email false", R"([{"path":["a"],"type":"bool","constraints":[{"email":false}]}])",
            "unknown constraint shape"},
           {"unknown key", R"([{"path":["a"],"type":"bool","constraints":[{"min":1}]}])", "unknown constraint shape"},
           {"min_u64 negative", R"([{"path":["a"],"type":"bool","constraints":[{"min_u64":-1}]}])",
            "unknown constraint shape"},
           {"min_f64 a string", R"([{"path":["a"],"type":"bool","constraints":[{"min_f64":"1"}]}])",
            "unknown constraint shape"},
           {"regex not a string", R"([{"path":["a"],"type":"bool","constraints":[{"regex":1}]}])",
            "unknown constraint shape"},
           {"first error stops the read", R"([{"path":["a"]},{"path":[]}])", "missing \"type\""},
           {"hopelessly deep type", "[{\"path\":[\"a\"],\"type\":" + optional_chain(1001) + "}]",
            "\"type\" nests more than 1000 levels"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(fields_from_json(c.json)), c.error);
  }
}

// The JSON library words syntax errors; the reader passes its description on without the library's
// bracketed error id, so the message begins with the position.
TEST(SchemaJson, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* name;
    std::string json;
    std::string start;
  };
  for (const auto& c : std::vector<Case>{
           {"unclosed object", "[\n{", "parse error at line 2, column 2: syntax error"},
           {"trailing text", "[] x", "parse error at line 1, column 4: syntax error"},
           {"nothing", "", "parse error at line 1, column 1: syntax error"},
           {"number too large", "[1e999]", "number overflow"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(read_error(fields_from_json(c.json)).starts_with(c.start)) << read_error(fields_from_json(c.json));
    // The index reader must report the same syntax errors, with an empty field list, because
    // parsing fails before any path is matched.
    EXPECT_TRUE(read_error(indexes_from_json(c.json, {})).starts_with(c.start));
  }
}

TEST(SchemaJsonFields, EmptyListAndDeepButReadableType) {
  // An empty array is a valid, empty list.
  auto empty = fields_from_json("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Reading leaves depth to registration; a thousand levels still read.
  EXPECT_TRUE(fields_from_json("[{\"path\":[\"a\"],\"type\":" + optional_chain(1000) + "}]").has_value());
}

std::vector<FieldDef> index_fixture_fields() {
  // The fixture holds a plain string, a list, an optional enum, an optional object with a nested
  // object, and a field at a two-segment path, so index paths can hit each shape.
  return {
      field({"email"}, scalar(TypeTag::String)),
      field({"tags"}, Type::list(scalar(TypeTag::String))),
      field({"status"}, Type::optional(Type::enumeration({"on", "off"}))),
      field({"address"}, Type::optional(Type::object({field({"city"}, scalar(TypeTag::String)),
                                                       field({"geo"}, Type::object({field({"lat"}, scalar(TypeTag::Float64))}))}))),
      field({"b", "c"}, scalar(TypeTag::Int64)),
  };
}

TEST(SchemaJsonIndexes, ReadsNamesPathsAndKinds) {
  std::vector<FieldDef> fields = index_fixture_fields();
  // Names lose surrounding whitespace, including a no-break space and a tab. "index" and
  // "non_unique" both read as NonUnique. Paths through an optional object reach its members. Extra
  // keys are ignored.
  auto read = indexes_from_json(
      R"([{"name":" \u00a0by_email\t","path":["email"],"kind":"unique"},
          {"name":"by_status","path":["status"],"kind":"index"},
          {"name":"by_city","path":["address","city"],"kind":"non_unique"},
          {"name":"by_lat","path":["address","geo","lat"],"kind":"index","extra":1},
          {"name":"by_c","path":["b","c"],"kind":"unique"}])",
      fields);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (std::vector<IndexDef>{
                       {"by_email", path({"email"}), IndexKind::Unique},
                       {"by_status", path({"status"}), IndexKind::NonUnique},
                       {"by_city", path({"address", "city"}), IndexKind::NonUnique},
                       {"by_lat", path({"address", "geo", "lat"}), IndexKind::NonUnique},
                       {"by_c", path({"b", "c"}), IndexKind::Unique},
                   }));
  auto none = indexes_from_json("[]", fields);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SchemaJsonIndexes, RefusesEachDefect) {
  std::vector<FieldDef> fields = index_fixture_fields();
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // A name made of an ideographic space counts as blank, and duplicates are compared after
  // trimming. A path must end at a scalar field, so a list, an object root, a prefix of a nested
  // path or a member of a non-object is refused. The kind is matched exactly. The unknown-kind
  // message quotes the trimmed, escaped name and the raw kind.
  for (const auto& c : std::vector<Case>{
           {"not an array", R"({"name":"e"})", "indexes_json must be a JSON array"},
           {"element not an object", "[\"e\"]", "each index must be a JSON object"},
           {"no name", R"([{"path":["email"],"kind":"unique"}])", "index missing \"name\" or name is not a string"},
           {"name a number", R"([{"name":1,"path":["email"],"kind":"unique"}])",
            "index missing \"name\" or name is not a string"},
           {"blank name", R"([{"name":" \u3000 ","path":["email"],"kind":"unique"}])", "index \"name\" must be non-empty"},
           {"names equal once trimmed",
            R"([{"name":"e","path":["email"],"kind":"unique"},{"name":" e ","path":["email"],"kind":"index"}])",
            "duplicate index name \"e\""},
           {"no path", R"([{"name":"e","kind":"unique"}])", "index missing \"path\""},
           {"path not strings", R"([{"name":"e","path":[1],"kind":"unique"}])",
            "index \"path\" must be an array of strings"},
           {"empty path", R"([{"name":"e","path":[],"kind":"unique"}])", "schema error: invalid field path"},
           {"unknown field", R"([{"name":"e","path":["nope"],"kind":"unique"}])",
            "index \"e\" path does not match any field in fields_json"},
           {"unknown member", R"([{"name":"e","path":["address","zip"],"kind":"unique"}])",
            "index \"e\" path does not match any field in fields_json"},
           {"through a non-object", R"([{"name":"e","path":["email","x"],"kind":"unique"}])",
            "index \"e\" path does not match any field in fields_json"},
           {"prefix of a nested field", R"([{"name":"e","path":["b"],"kind":"unique"}])",
            "index \"e\" path does not match any field in fields_json"},
           {"list field", R"([{"name":"e","path":["tags"],"kind":"unique"}])",
            "index \"e\" path must resolve to a scalar field (not list or object root)"},
           {"optional object field", R"([{"name":"e","path":["address"],"kind":"unique"}])",
            "index \"e\" path must resolve to a scalar field (not list or object root)"},
           {"object member", R"([{"name":"e","path":["address","geo"],"kind":"unique"}])",
            "index \"e\" path must resolve to a scalar field (not list or object root)"},
           {"no kind", R"([{"name":"e","path":["email"]}])", "index missing \"kind\" or kind is not a string"},
           {"kind not a string", R"([{"name":"e","path":["email"],"kind":true}])",
            "index missing \"kind\" or kind is not a string"},
           {"unknown kind", R"([{"name":" e\"1 ","path":["email"],"kind":"Unique"}])",
            "index \"e\\\"1\": kind must be \"unique\", \"index\", or \"non_unique\" (got \"Unique\")"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(indexes_from_json(c.json, fields)), c.error);
  }
}

TEST(SchemaJsonWriters, WriteSortedCompactText) {
  std::vector<FieldDef> fields{
      field({"a"}, scalar(TypeTag::String),
            {Constraint::plain(ConstraintKind::NonEmpty), Constraint::with_u64(ConstraintKind::MaxLength, 200)}),
      field({"b"}, Type::list(scalar(TypeTag::String))),
      field({"c"}, Type::optional(Type::object({field({"d"}, scalar(TypeTag::String))}))),
  };
  // Keys come out sorted within each object and with no spaces, constraints keep their given
  // order, and NonUnique is written as "index".
  EXPECT_EQ(schema_to_fields_json(fields),
            R"([{"constraints":[{"nonempty":true},{"max_length":200}],"path":["a"],"type":"string"},)"
            R"({"path":["b"],"type":{"list":"string"}},)"
            R"({"path":["c"],"type":{"optional":{"object":[{"path":["d"],"type":"string"}]}}}])");
  std::vector<IndexDef> indexes{{"e", path({"a"}), IndexKind::Unique}, {"f", path({"c", "d"}), IndexKind::NonUnique}};
  EXPECT_EQ(schema_to_indexes_json(indexes),
            R"([{"kind":"unique","name":"e","path":["a"]},{"kind":"index","name":"f","path":["c","d"]}])");
}

// The round trip covers every scalar tag and extreme constraint bounds. It also covers a regex
// holding a quote and backslashes, a non-ASCII enum variant, and nested optionals at a two-segment
// path.
TEST(SchemaJsonWriters, ReadingTheOutputGivesTheListsBack) {
  std::vector<FieldDef> fields{
      field({"id"}, scalar(TypeTag::Uuid)),
      field({"n"}, scalar(TypeTag::Int64),
            {Constraint::with_i64(ConstraintKind::MinI64, std::numeric_limits<std::int64_t>::min()),
             Constraint::with_i64(ConstraintKind::MaxI64, -1)}),
      field({"u"}, scalar(TypeTag::Uint64),
            {Constraint::with_u64(ConstraintKind::MinU64, 3),
             Constraint::with_u64(ConstraintKind::MaxU64, std::numeric_limits<std::uint64_t>::max())}),
      field({"x"}, scalar(TypeTag::Float64),
            {Constraint::with_f64(ConstraintKind::MinF64, -0.1), Constraint::with_f64(ConstraintKind::MaxF64, 1e300)}),
      field({"s"}, scalar(TypeTag::String),
            {Constraint::with_u64(ConstraintKind::MinLength, 1), Constraint::with_u64(ConstraintKind::MaxLength, 9),
             Constraint::regex("^[a-z\"\\\\]+$"), Constraint::plain(ConstraintKind::Email),
             Constraint::plain(ConstraintKind::Url), Constraint::plain(ConstraintKind::NonEmpty)}),
      field({"raw"}, scalar(TypeTag::Bytes)),
      field({"ok"}, scalar(TypeTag::Bool)),
      field({"at"}, scalar(TypeTag::Timestamp)),
      field({"kind"}, Type::enumeration({"b", "a", "é"})),
      field({"tags"}, Type::list(Type::optional(scalar(TypeTag::String)))),
      field({"addr"}, Type::optional(Type::object({field({"city"}, scalar(TypeTag::String)),
                                                    field({"zip"}, Type::list(scalar(TypeTag::Int64)))}))),
      field({"deep", "leaf"}, Type::optional(Type::optional(scalar(TypeTag::Uint64)))),
  };
  std::vector<IndexDef> indexes{
      {"by_id", path({"id"}), IndexKind::Unique},
      {"by_kind", path({"kind"}), IndexKind::NonUnique},
      {"by_city", path({"addr", "city"}), IndexKind::NonUnique},
      {"by_leaf", path({"deep", "leaf"}), IndexKind::Unique},
  };
  auto fields_back = fields_from_json(schema_to_fields_json(fields));
  ASSERT_TRUE(fields_back.has_value()) << fields_back.error();
  EXPECT_EQ(*fields_back, fields);
  // The written indexes are read back against the same fields, so every path must still resolve to
  // a scalar.
  auto indexes_back = indexes_from_json(schema_to_indexes_json(indexes), fields);
  ASSERT_TRUE(indexes_back.has_value()) << indexes_back.error();
  EXPECT_EQ(*indexes_back, indexes);
}

}  // namespace
}  // namespace zarnith
