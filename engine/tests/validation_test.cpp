/*
 * Exercises row validation. validate_value checks a value against a type and its constraints and
 * reports the dotted path of the first fault, and apply_constraints runs constraints in list
 * order. A process-wide regex cache is filled, reused and emptied, and the two row validators
 * check whole rows against field definitions while leaving the primary key to the write path.
 * Expected outcomes are compared by full display text, so the wording of messages is part of what
 * is tested.
 */
#include "rows/validation.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <thread>

#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using Segments = std::vector<std::string>;
using K = ConstraintKind;

RowValue i64(std::int64_t v) { return ScalarValue(v); }
RowValue u64(std::uint64_t v) { return ScalarValue(v); }
RowValue f64(double v) { return ScalarValue(v); }
RowValue text(std::string s) { return ScalarValue::string(std::move(s)); }
// bytes(n) fills n bytes with one value, so only the length matters to the cases that use it.
RowValue bytes(std::size_t n) { return ScalarValue::bytes(Bytes(n, 0x61)); }
Type scalar(TypeTag tag) { return Type::scalar(tag); }
FieldDef field(Segments path, Type type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath::unchecked(std::move(path)), type, std::move(constraints)};
}
// Most cases validate under the one-segment path x, so their messages share this prefix.
std::string at_x(const std::string& message) { return "validation error at x: " + message; }

// One table row for check_values: an empty error means the value must pass, and the path defaults
// to the single segment x.
struct ValueCase {
  const char* name;
  Type type;
  std::vector<Constraint> constraints;
  RowValue value;
  std::string error;  // empty when the value is valid
  Segments path = {"x"};
};

// Each case runs under its name as trace so a failure names the case; a failing case must match
// the whole display text, not merely fail.
void check_values(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = validate_value(c.path, c.type, c.constraints, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << error_text(status);
    } else {
      EXPECT_EQ(error_text(status), c.error);
    }
  }
}

TEST(ValidateValue, ScalarTypesAcceptOnlyTheirOwnVariant) {
  const std::vector<std::pair<TypeTag, const char*>> words{
      {TypeTag::Bool, "bool"},     {TypeTag::Int64, "int64"}, {TypeTag::Uint64, "uint64"},
      {TypeTag::Float64, "float64"}, {TypeTag::String, "string"}, {TypeTag::Bytes, "bytes"},
      {TypeTag::Uuid, "uuid"},     {TypeTag::Timestamp, "timestamp"},
  };
  const std::vector<RowValue> one_of_each{ScalarValue(true), i64(1),          u64(1),
                                          f64(1),            text("s"),       bytes(1),
                                          ScalarValue(Uuid{}), ScalarValue(Timestamp{1})};
  for (const auto& [tag, word] : words) {
    for (std::size_t i = 0; i < one_of_each.size(); ++i) {
      SCOPED_TRACE(std::string(word) + " given variant " + std::to_string(i));
      Status status = validate_value(Segments{"x"}, scalar(tag), {}, one_of_each[i]);
      // Relies on the TypeTag enumerators having the values 0 to 7 in the same order as
      // one_of_each, so exactly one variant per tag passes and the other seven must name the
      // expected type.
      if (static_cast<std::size_t>(tag) == i) {
        EXPECT_TRUE(status);
      } else {
        EXPECT_EQ(error_text(status), at_x(std::string("expected ") + word));
      }
    }
    // Null is refused by every plain scalar type with the same message as a wrong variant; only
    // optional admits it.
    EXPECT_EQ(error_text(validate_value(Segments{"x"}, scalar(tag), {}, RowValue::null())),
              at_x(std::string("expected ") + word));
  }
}

TEST(ValidateValue, CompositeTypesReportTheNestedPath) {
  // point has a required int64 member x with minimum 5 and an optional string label; under the
  // outer path x its members report as x.x and x.label.
  Type point = Type::object({field({"x"}, scalar(TypeTag::Int64), {Constraint::with_i64(K::MinI64, 5)}),
                             field({"label"}, Type::optional(scalar(TypeTag::String)))});
  // List elements extend the path with their index, so a.b.1.1 names the null that is second in
  // the second inner list. Constraints on an optional apply only when a value is present, and
  // constraints on a list or enum act on the whole value.
  check_values({
      {"optional null skips the constraints", Type::optional(scalar(TypeTag::Int64)),
       {Constraint::with_i64(K::MinI64, 10)}, RowValue::null(), ""},
      {"optional value gets the constraints", Type::optional(scalar(TypeTag::Int64)),
       {Constraint::with_i64(K::MinI64, 10)}, i64(5), at_x("value 5 is below minimum 10")},
      {"optional value of the wrong type", Type::optional(scalar(TypeTag::Int64)), {}, text("5"),
       at_x("expected int64")},
      {"optional of optional", Type::optional(Type::optional(scalar(TypeTag::Int64))), {}, i64(5), ""},
      {"list element of the wrong type", Type::list(scalar(TypeTag::String)), {}, RowValue::List{text("a"), i64(1)},
       "validation error at tags.1: expected string", {"tags"}},
      {"list elements below a nested path", Type::list(Type::list(scalar(TypeTag::Bool))), {},
       RowValue::List{RowValue::List{}, RowValue::List{ScalarValue(true), RowValue::null()}},
       "validation error at a.b.1.1: expected bool", {"a", "b"}},
      {"not a list", Type::list(scalar(TypeTag::String)), {}, text("a"), at_x("expected list")},
      {"constraints apply to the whole list", Type::list(scalar(TypeTag::Int64)),
       {Constraint::with_u64(K::MaxLength, 1)}, RowValue::List{i64(1), i64(2)},
       at_x("list length 2 is above maximum 1")},
      {"object with its optional member absent", point, {}, RowValue::Object{{"x", i64(5)}}, ""},
      {"object missing a required member", point, {}, RowValue::Object{{"label", text("p")}},
       "validation error at x.x: missing object field"},
      {"object member of the wrong type", point, {}, RowValue::Object{{"x", text("5")}},
       "validation error at x.x: expected int64"},
      {"object member breaking its constraint", point, {}, RowValue::Object{{"x", i64(1)}},
       "validation error at x.x: value 1 is below minimum 5"},
      {"object with an undeclared member", point, {}, RowValue::Object{{"x", i64(5)}, {"y", i64(1)}},
       "validation error at x.y: unknown field in object"},
      {"not an object", point, {}, RowValue::List{}, at_x("expected object")},
      {"enum variant", Type::enumeration({"a", "b"}), {}, text("b"), ""},
      {"enum outsider", Type::enumeration({"a", "b"}), {}, text("c"), at_x(R"(enum value must be one of ["a", "b"])")},
      {"enum names in debug form", Type::enumeration({"q\"uote"}), {}, text("c"),
       at_x(R"(enum value must be one of ["q\"uote"])")},
      {"enum given a number", Type::enumeration({"a"}), {}, i64(1), at_x("expected string (enum)")},
      {"enum constraints", Type::enumeration({"abc"}), {Constraint::with_u64(K::MaxLength, 2)}, text("abc"),
       at_x("string length 3 is above maximum 2")},
  });
}

// The expected messages show the printing rules: integers in full, including both 64-bit extremes,
// and floats in shortest round-trip digits without exponent, so 1.5e22 prints all 23 digits, 1e-7
// prints as 0.0000001 and negative infinity prints as -inf.
TEST(ApplyConstraints, NumericBoundsPrintTheirNumbersExactly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Both NaN cases expect acceptance: neither a NaN value nor a NaN bound is reported as out of
  // range.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  check_values({
      {"int64 below", scalar(TypeTag::Int64), {Constraint::with_i64(K::MinI64, 10)}, i64(5),
       at_x("value 5 is below minimum 10")},
      {"int64 at the minimum", scalar(TypeTag::Int64), {Constraint::with_i64(K::MinI64, 10)}, i64(10), ""},
      {"int64 above", scalar(TypeTag::Int64), {Constraint::with_i64(K::MaxI64, -1)}, i64(0),
       at_x("value 0 is above maximum -1")},
      {"int64 extremes", scalar(TypeTag::Int64), {Constraint::with_i64(K::MinI64, -5)},
       i64(std::numeric_limits<std::int64_t>::min()), at_x("value -9223372036854775808 is below minimum -5")},
      {"uint64 above", scalar(TypeTag::Uint64), {Constraint::with_u64(K::MaxU64, 5)},
       u64(std::numeric_limits<std::uint64_t>::max()), at_x("value 18446744073709551615 is above maximum 5")},
      {"uint64 below", scalar(TypeTag::Uint64), {Constraint::with_u64(K::MinU64, 3)}, u64(2),
       at_x("value 2 is below minimum 3")},
      {"float whole numbers have no point", scalar(TypeTag::Float64), {Constraint::with_f64(K::MinF64, 0.0)}, f64(-1.0),
       at_x("value -1 is below minimum 0")},
      {"float shortest digits", scalar(TypeTag::Float64), {Constraint::with_f64(K::MaxF64, 0.1)},
       f64(0.30000000000000004), at_x("value 0.30000000000000004 is above maximum 0.1")},
      {"float without exponent", scalar(TypeTag::Float64), {Constraint::with_f64(K::MaxF64, 1e21)}, f64(1.5e22),
       at_x("value 15000000000000000000000 is above maximum 1000000000000000000000")},
      {"small float without exponent", scalar(TypeTag::Float64), {Constraint::with_f64(K::MinF64, 1e-7)}, f64(0),
       at_x("value 0 is below minimum 0.0000001")},
      {"negative infinity", scalar(TypeTag::Float64), {Constraint::with_f64(K::MinF64, 0)}, f64(-kInf),
       at_x("value -inf is below minimum 0")},
      {"NaN value passes", scalar(TypeTag::Float64), {Constraint::with_f64(K::MinF64, 0.0)}, f64(kNaN), ""},
      {"NaN bound passes", scalar(TypeTag::Float64), {Constraint::with_f64(K::MaxF64, kNaN)}, f64(1e300), ""},
  });
}

// Each constraint kind names the value kinds it works on and refuses any other, including null for
// Email, rather than skipping it; the wording differs between kinds, down to the trailing full
// stop for NonEmpty, and is matched exactly.
TEST(ApplyConstraints, EachConstraintRefusesTheValuesItDoesNotApplyTo) {
  struct Case {
    Constraint constraint;
    RowValue value;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {Constraint::with_i64(K::MinI64, 0), ScalarValue(Timestamp{5}), "MinI64 constraint requires int64"},
           {Constraint::with_i64(K::MaxI64, 0), ScalarValue(Timestamp{5}), "MaxI64 constraint requires int64"},
           {Constraint::with_u64(K::MinU64, 0), i64(1), "MinU64 constraint requires uint64"},
           {Constraint::with_u64(K::MaxU64, 0), i64(1), "MaxU64 constraint requires uint64"},
           {Constraint::with_f64(K::MinF64, 0), i64(1), "MinF64 constraint requires float64"},
           {Constraint::with_f64(K::MaxF64, 0), i64(1), "MaxF64 constraint requires float64"},
           {Constraint::with_u64(K::MinLength, 0), i64(1), "MinLength applies to string, bytes, or list"},
           {Constraint::with_u64(K::MaxLength, 0), RowValue::Object{}, "MaxLength applies to string, bytes, or list"},
           {Constraint::regex("a"), bytes(1), "Regex constraint requires string"},
           {Constraint::plain(K::Email), RowValue::null(), "Email constraint requires string"},
           {Constraint::plain(K::Url), i64(1), "Url constraint requires string"},
           {Constraint::plain(K::NonEmpty), i64(1), "NonEmpty applies to string, bytes, or list."},
       }) {
    SCOPED_TRACE(c.message);
    // A one-element span over the case's own constraint is enough for apply_constraints, which
    // takes no type, so the value's own variant decides whether the constraint applies.
    EXPECT_EQ(error_text(apply_constraints(Segments{"x"}, std::span(&c.constraint, 1), c.value)), at_x(c.message));
  }
}

TEST(ApplyConstraints, LengthsAreBytesOrElements) {
  // These two bytes encode one letter in UTF-8, and the cases show that string lengths count
  // bytes, not characters: one such letter plus three ASCII letters is 5, three such letters are
  // 6.
  const std::string e_acute = "\xc3\xa9";
  check_values({
      {"two-byte letter and three ASCII", scalar(TypeTag::String), {Constraint::with_u64(K::MaxLength, 3)},
       text(e_acute + "abc"), at_x("string length 5 is above maximum 3")},
      {"three two-byte letters", scalar(TypeTag::String), {Constraint::with_u64(K::MaxLength, 3)},
       text(e_acute + e_acute + e_acute), at_x("string length 6 is above maximum 3")},
      {"at the maximum", scalar(TypeTag::String), {Constraint::with_u64(K::MaxLength, 3)}, text("abc"), ""},
      {"bytes below", scalar(TypeTag::Bytes), {Constraint::with_u64(K::MinLength, 2)}, bytes(1),
       at_x("bytes length 1 is below minimum 2")},
      {"list below", Type::list(scalar(TypeTag::Bool)), {Constraint::with_u64(K::MinLength, 1)}, RowValue::List{},
       at_x("list length 0 is below minimum 1")},
      {"empty string", scalar(TypeTag::String), {Constraint::plain(K::NonEmpty)}, text(""),
       at_x("string must be non-empty")},
      {"empty bytes", scalar(TypeTag::Bytes), {Constraint::plain(K::NonEmpty)}, bytes(0),
       at_x("bytes must be non-empty")},
      {"empty list", Type::list(scalar(TypeTag::Bool)), {Constraint::plain(K::NonEmpty)}, RowValue::List{},
       at_x("list must be non-empty")},
      {"non-empty", scalar(TypeTag::Bytes), {Constraint::plain(K::NonEmpty)}, bytes(1), ""},
  });
}

TEST(ApplyConstraints, TextShapes) {
  const std::string bad_email = at_x("string is not a valid email shape");
  const std::string bad_url = at_x("string must be an http(s) URL");
  Type str = scalar(TypeTag::String);
  std::vector<Constraint> email{Constraint::plain(K::Email)}, url{Constraint::plain(K::Url)};
  check_values({
      {"full stop after the at sign", str, email, text("ann@example.org"), ""},
      {"full stop before the at sign", str, email, text("a.nn@example"), ""},
      {"no full stop", str, email, text("ann@example"), bad_email},
      {"no at sign", str, email, text("ann.example.org"), bad_email},
      {"bare http prefix", str, url, text("http://"), ""},
      {"https", str, url, text("https://example.org"), ""},
      {"capitals", str, url, text("HTTP://example.org"), bad_url},
      {"other scheme", str, url, text("ftp://example.org"), bad_url},
      {"constraints run in order", str, {Constraint::with_u64(K::MinLength, 9), Constraint::plain(K::Email)},
       text("a@b"), at_x("string length 3 is below minimum 9")},
      {"constraints run in order, reversed", str, {Constraint::plain(K::Email), Constraint::with_u64(K::MinLength, 9)},
       text("a@b"), bad_email},
  });
}

TEST(ApplyConstraints, RegularExpressions) {
  Type str = scalar(TypeTag::String);
  auto regex = [](std::string p) { return std::vector<Constraint>{Constraint::regex(std::move(p))}; };
  // Logging is turned off so compiling the bad pattern prints nothing; the error text is taken
  // from RE2 itself so the expected message follows the library's wording.
  re2::RE2::Options quiet;
  quiet.set_log_errors(false);
  const std::string engine_error = re2::RE2("[", quiet).error();
  ASSERT_FALSE(engine_error.empty());
  // Matching searches unless the pattern anchors it, and runs over UTF-8, so a dot takes the
  // two-byte letter as one character and \p{L} matches it. A pattern that fails to compile is
  // reported at the field, while nested quantifiers or a pattern over 512 characters are refused
  // with no field path.
  check_values({
      {"anchored match", str, regex("^[a-z]+$"), text("abc"), ""},
      {"anchored miss", str, regex("^[a-z]+$"), text("abc1"), at_x("string does not match regex")},
      {"search is unanchored", str, regex("b"), text("abc"), ""},
      {"a dot is one character", str, regex("^.$"), text("\xc3\xa9"), ""},
      {"Unicode classes", str, regex("^\\p{L}+$"), text("h\xc3\xa9llo"), ""},
      {"compile error", str, regex("["), text("a"), at_x("invalid regex in schema: " + engine_error)},
      {"risky pattern, reported without a path", str, regex("a**"), text("a"),
       "validation error: regex pattern contains nested quantifiers"},
      {"pattern at the length limit", str, regex(std::string(512, 'a')), text(std::string(512, 'a')), ""},
      {"pattern over the length limit", str, regex(std::string(513, 'a')), text("a"),
       "validation error: regex pattern length 513 exceeds maximum 512"},
  });
}

// The cache is shared by the whole process, so the loop fills it to capacity from whatever earlier
// tests left, using a fresh pattern each time.
TEST(RegexCache, HoldsAtMost256PatternsAndEmptiesWhenFull) {
  auto use = [](int n) {
    std::vector<Constraint> c{Constraint::regex("^p" + std::to_string(n) + "$")};
    EXPECT_TRUE(apply_constraints(Segments{"x"}, c, text("p" + std::to_string(n))));
  };
  int next = 0;
  while (regex_cache_size() < kRegexCacheCapacity) use(next++);
  EXPECT_EQ(regex_cache_size(), 256u);
  // Pattern next - 1 was the last one added, so this use is a hit.
  use(next - 1);  // a hit does not grow the cache
  EXPECT_EQ(regex_cache_size(), 256u);
  // A miss while full empties the whole cache before adding the new pattern, leaving a size of 1
  // rather than evicting a single entry.
  use(next);
  EXPECT_EQ(regex_cache_size(), 1u);
}

// Four threads draw from 300 patterns, more than the capacity of 256, so the cache fills and
// empties while others use it; each pattern must still match its own text and refuse the next
// number. For example, thread 1 at i = 2 uses n = 15, checking q15 and q16 against ^q15$.
TEST(RegexCache, ServesConcurrentCallers) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        int n = (i * 7 + t) % 300;
        std::vector<Constraint> c{Constraint::regex("^q" + std::to_string(n) + "$")};
        bool matches = static_cast<bool>(apply_constraints(Segments{"x"}, c, text("q" + std::to_string(n))));
        bool misses = !apply_constraints(Segments{"x"}, c, text("q" + std::to_string(n + 1)));
        // The atomic lets all four threads record failures without a data race; the count is
        // checked only after every thread has joined.
        if (!matches || !misses) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(regex_cache_size(), kRegexCacheCapacity);
}

TEST(ValidateTopLevelRow, ReportsUnknownMissingAndInvalidFields) {
  // id is the primary key named below, name needs at least one byte, and nick is the only optional
  // field.
  std::vector<FieldDef> fields{
      field({"id"}, scalar(TypeTag::Int64)),
      field({"name"}, scalar(TypeTag::String), {Constraint::with_u64(K::MinLength, 1)}),
      field({"nick"}, Type::optional(scalar(TypeTag::String))),
      field({"age"}, scalar(TypeTag::Int64)),
  };
  struct Case {
    const char* name;
    RowTree row;
    std::string error;
  };
  RowTree good{{"id", i64(1)}, {"name", text("a")}, {"age", i64(3)}};
  // with adds or replaces one entry in a copy of the good row and without removes one, so each
  // case differs from a valid row in a single way.
  auto with = [&](std::string key, RowValue value) {
    RowTree row = good;
    row.insert_or_assign(std::move(key), std::move(value));
    return row;
  };
  auto without = [&](const std::string& key) {
    RowTree row = good;
    row.erase(key);
    return row;
  };
  // Unknown fields and missing fields get separate messages, and a required field given null gets
  // a third rather than the missing one. The primary-key entry is not checked here, so a string id
  // passes even though id is declared int64.
  for (const auto& c : std::vector<Case>{
           {"valid, optional field absent", good, ""},
           {"optional field null", with("nick", RowValue::null()), ""},
           {"unknown field", with("extra", i64(1)), "validation error at extra: unknown field"},
           {"unknown fields come first, in name order", with("aaa", i64(1)), "validation error at aaa: unknown field"},
           {"missing field", without("name"), "validation error at name: missing field"},
           {"null for a required field", with("age", RowValue::null()),
            "validation error at age: unexpected null for required field"},
           {"wrong type", with("age", text("3")), "validation error at age: expected int64"},
           {"constraint", with("name", text("")), "validation error at name: string length 0 is below minimum 1"},
           {"the primary key is the write path's to check", with("id", text("k")), ""},
       }) {
    SCOPED_TRACE(c.name);
    Status status = validate_top_level_row(fields, "id", c.row);
    EXPECT_EQ(status ? "" : status.error().display(), c.error);
  }
}

TEST(ValidateMultisegRow, ReportsUnknownAndMissingFieldsAsSchemaErrors) {
  // a.b and a.c live inside one object entry a, while meta is a single field whose type is an
  // object.
  std::vector<FieldDef> fields{
      field({"id"}, scalar(TypeTag::String)),
      field({"a", "b"}, scalar(TypeTag::Int64)),
      field({"a", "c"}, Type::optional(scalar(TypeTag::String))),
      field({"meta"}, Type::object({field({"x"}, Type::optional(scalar(TypeTag::Int64)))})),
      field({"tags"}, Type::list(scalar(TypeTag::Int64))),
  };
  RowTree good{{"id", text("k")}, {"a", RowValue::Object{{"b", i64(1)}}}, {"meta", RowValue::Object{}},
               {"tags", RowValue::List{i64(1)}}};
  auto with = [&](std::string key, RowValue value) {
    RowTree row = good;
    row.insert_or_assign(std::move(key), std::move(value));
    return row;
  };
  struct Case {
    const char* name;
    RowTree row;
    std::string error;
  };
  // Unknown and missing entries are schema errors naming the dotted path in quotes, while null,
  // type and list-element faults stay validation errors with a path. The cases show that a
  // non-empty object for meta reports meta.x as unknown even though meta's type declares x, and a
  // scalar where a holds sub-fields is also unknown.
  for (const auto& c : std::vector<Case>{
           {"valid", good, ""},
           {"unknown top-level field", with("extra", i64(1)), R"(schema error: insert row has unknown field "extra")"},
           {"unknown nested field", with("a", RowValue::Object{{"b", i64(1)}, {"z", i64(1)}}),
            R"(schema error: insert row has unknown field "a.z")"},
           {"an object field accepts only an empty object", with("meta", RowValue::Object{{"x", i64(1)}}),
            R"(schema error: insert row has unknown field "meta.x")"},
           {"scalar where an object of fields belongs", with("a", i64(5)),
            R"(schema error: insert row has unknown field "a")"},
           {"the primary-key entry is not walked", with("id", RowValue::Object{{"x", i64(1)}}), ""},
           {"missing field", with("a", RowValue::Object{}), R"(schema error: insert row missing field "a.b")"},
           {"null for a required field", with("a", RowValue::Object{{"b", RowValue::null()}}),
            "validation error at a.b: unexpected null for required field"},
           {"wrong type", with("a", RowValue::Object{{"b", text("1")}}), "validation error at a.b: expected int64"},
           {"list element", with("tags", RowValue::List{i64(1), text("2")}),
            "validation error at tags.1: expected int64"},
           {"object field given a scalar", with("meta", i64(1)), "validation error at meta: expected object"},
       }) {
    SCOPED_TRACE(c.name);
    Status status = validate_multiseg_row(fields, "id", c.row);
    EXPECT_EQ(status ? "" : status.error().display(), c.error);
  }
  Status unknown = validate_multiseg_row(fields, "id", with("extra", i64(1)));
  // The unknown-field error carries the dotted name and a variant tag as details beside its
  // display text.
  EXPECT_EQ(unknown.error().details(), (Details{{"name", "extra"}, {"variant", "row_unknown_field"}}));
}

TEST(EnsurePkScalarFinite, RefusesNaNAndInfinities) {
  const std::string refused = "validation error: primary key float must be finite (not NaN or infinity)";
  // NaN and both infinities get the same message and details; negative zero, the largest finite
  // double and a non-float scalar pass.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Status status = ensure_pk_scalar_finite(ScalarValue(d));
    EXPECT_EQ(error_text(status), refused);
    EXPECT_EQ(status.error().details(),
              (Details{{"message", "primary key float must be finite (not NaN or infinity)"}}));
  }
  EXPECT_TRUE(ensure_pk_scalar_finite(ScalarValue(-0.0)));
  EXPECT_TRUE(ensure_pk_scalar_finite(ScalarValue(std::numeric_limits<double>::max())));
  EXPECT_TRUE(ensure_pk_scalar_finite(ScalarValue(std::int64_t{1})));
}

}  // namespace
}  // namespace zarnith
