/*
 * Checks the codec that writes structured row values against a declared Type and reads them back,
 * along with the tree-insertion helper, RowValue's scalar accessors and FlatMap bulk construction.
 * Encoding is compared byte for byte with expected hex, and decoding must consume exactly those
 * bytes. Every refusal, in either direction, must leave the output buffer or the cursor as it was.
 * Limits on list counts and text lengths are checked at the exact boundary on both encode and
 * decode, so the encoder writes nothing the reader would refuse.
 */
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"
#include "zarnith/row_value.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

RowValue i64(std::int64_t v) { return ScalarValue(v); }
RowValue text(std::string s) { return ScalarValue::string(std::move(s)); }
Type scalar(TypeTag tag) { return Type::scalar(tag); }
// Builds an unconstrained one-segment member for Object types.
FieldDef member(std::string name, Type type) { return FieldDef{FieldPath::unchecked({std::move(name)}), type, {}}; }

// RowValue has a single null, so a nested optional holding null is written at the outer level only
// and reads back as that same null.
TEST(RowValueCodec, EncodesEachTypeByteExactlyAndDecodesBack) {
  Type point =
      Type::object({member("y", scalar(TypeTag::Int64)), member("label", Type::optional(scalar(TypeTag::String)))});
  struct Case {
    const char* name;
    Type type;
    RowValue value;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"scalar", scalar(TypeTag::Bool), ScalarValue(true), "00 01"},
           {"optional null", Type::optional(scalar(TypeTag::Int64)), RowValue::null(), "00"},
           {"optional of optional holding 5", Type::optional(Type::optional(scalar(TypeTag::Int64))), i64(5),
            "01 01 01 0500000000000000"},
           {"null of optional of optional", Type::optional(Type::optional(scalar(TypeTag::Int64))), RowValue::null(),
            "00"},
           {"list", Type::list(scalar(TypeTag::Int64)), RowValue::List{i64(1), i64(-1)},
            "02000000 01 0100000000000000 01 ffffffffffffffff"},
           {"empty list", Type::list(scalar(TypeTag::String)), RowValue::List{}, "00000000"},
           // Members in definition order, not name order; no names, no count.
           {"object", point, RowValue::Object{{"label", RowValue::null()}, {"y", i64(2)}},
            "01 0200000000000000 00"},
           {"object with optional member set", point, RowValue::Object{{"label", text("p")}, {"y", i64(2)}},
            "01 0200000000000000 01 04 01000000 70"},
           {"enum", Type::enumeration({"red", "green"}), text("green"), "04 05000000 677265656e"},
           {"list of objects", Type::list(point),
            RowValue::List{RowValue::Object{{"label", RowValue::null()}, {"y", i64(7)}}},
            "01000000 01 0700000000000000 00"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes out;
    // The encode runs a second time inside the message only to show its error text when the first
    // run fails.
    ASSERT_TRUE(encode_row_value(out, c.value, c.type)) << error_text(encode_row_value(out, c.value, c.type));
    EXPECT_EQ(out, hex(c.bytes));
    // Decoding starts from bytes parsed afresh from the expected hex rather than from out, so a
    // decoder fault cannot be hidden by a matching encoder fault.
    Bytes in = hex(c.bytes);
    Cursor cursor(in);
    auto decoded = decode_row_value(cursor, c.type);
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(*decoded, c.value);
    // at_end shows the decoder consumed every byte the case wrote, no more and no fewer.
    EXPECT_TRUE(cursor.at_end());
  }
}

TEST(RowValueCodec, UndeclaredObjectMembersAreNotWritten) {
  // The encoder writes declared members only; what it drops cannot come back.
  Type type = Type::object({member("a", scalar(TypeTag::Int64))});
  Bytes out;
  // The drop is silent: encoding succeeds, and only the declared member is read back.
  ASSERT_TRUE(encode_row_value(out, RowValue::Object{{"a", i64(1)}, {"extra", i64(2)}}, type));
  Cursor cursor(out);
  EXPECT_EQ(*decode_row_value(cursor, type), (RowValue(RowValue::Object{{"a", i64(1)}})));
}

// Output starts with a sentinel byte and must still hold only that byte after each failure, even
// where a valid element came before the bad one. A missing declared member fails with the
// truncation message rather than the type mismatch.
TEST(RowValueCodec, RefusesValuesOfTheWrongShapeAndAppendsNothing) {
  const std::string mismatch = "format error: record payload type does not match schema";
  Type point = Type::object({member("x", scalar(TypeTag::Int64)), member("y", scalar(TypeTag::Int64))});
  struct Case {
    const char* name;
    Type type;
    RowValue value;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"null for a scalar type", scalar(TypeTag::Int64), RowValue::null(), mismatch},
           {"null inside a list", Type::list(scalar(TypeTag::Int64)), RowValue::List{i64(1), RowValue::null()},
            mismatch},
           {"scalar of another variant", scalar(TypeTag::String), i64(1), mismatch},
           {"scalar for a list", Type::list(scalar(TypeTag::Int64)), i64(1), mismatch},
           {"list for an object", point, RowValue::List{}, mismatch},
           {"object for a scalar", scalar(TypeTag::Int64), RowValue::Object{}, mismatch},
           {"non-text enum", Type::enumeration({"a"}), i64(1), mismatch},
           {"wrong element after a good one", Type::list(scalar(TypeTag::Int64)), RowValue::List{i64(1), text("x")},
            mismatch},
           {"object lacking a declared member", point, RowValue::Object{{"x", i64(1)}},
            "format error: truncated record payload"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes out = hex("aa");
    EXPECT_EQ(error_text(encode_row_value(out, c.value, c.type)), c.error);
    EXPECT_EQ(out, hex("aa"));
  }
}

// Some cases fail only after a marker, a count or a first element has been read, yet the cursor
// must still be at 0, so a failed decode leaves no partial read behind.
TEST(RowValueCodec, RefusesMalformedBytesAndLeavesTheCursorInPlace) {
  const std::string mismatch = "format error: record payload type does not match schema";
  const std::string truncated = "format error: truncated record payload";
  struct Case {
    const char* name;
    Type type;
    std::string bytes;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"optional marker 02", Type::optional(scalar(TypeTag::Int64)), "02", mismatch},
           {"optional marker missing", Type::optional(scalar(TypeTag::Int64)), "", truncated},
           {"inner optional marker 02", Type::optional(Type::optional(scalar(TypeTag::Int64))), "01 02", mismatch},
           {"list count cut short", Type::list(scalar(TypeTag::Int64)), "010000", truncated},
           {"list element missing", Type::list(scalar(TypeTag::Bool)), "02000000 0001", truncated},
           {"list element of another tag", Type::list(scalar(TypeTag::Bool)), "01000000 0101", mismatch},
           {"enum stored with another tag", Type::enumeration({"a"}), "05 01000000 61", mismatch},
           {"enum text not UTF-8", Type::enumeration({"a"}), "04 01000000 ff",
            "format error: invalid UTF-8 in record string"},
           {"object member missing",
            Type::object({member("a", scalar(TypeTag::Bool)), member("b", scalar(TypeTag::Bool))}), "0001", truncated},
       }) {
    SCOPED_TRACE(c.name);
    Bytes in = hex(c.bytes);
    Cursor cursor(in);
    EXPECT_EQ(error_text(decode_row_value(cursor, c.type)), c.error);
    EXPECT_EQ(cursor.position(), 0u);
  }
}

TEST(RowValueCodec, ListCountLimitHoldsInBothDirections) {
  // Elements of an empty Object type take no bytes, so a bare count exercises the limit.
  Type list = Type::list(Type::object({}));
  Bytes at_limit = hex("00001000");  // 1,048,576
  Cursor cursor(at_limit);
  // The largest accepted count decodes to 1,048,576 empty Objects and re-encodes to the same
  // bytes.
  auto decoded = decode_row_value(cursor, list);
  ASSERT_TRUE(decoded) << error_text(decoded);
  EXPECT_EQ(decoded->list()->size(), 1048576u);

  Bytes out;
  ASSERT_TRUE(encode_row_value(out, *decoded, list));
  EXPECT_EQ(out, at_limit);

  const std::string too_many =
      "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum 1048576";
  Bytes over_limit = hex("01001000");
  Cursor over(over_limit);
  // One more than the limit is refused, and the message names both the count and the maximum.
  EXPECT_EQ(error_text(decode_row_value(over, list)), too_many);

  // A list no reader would accept is never written.
  RowValue::List longer = *decoded->list();
  longer.push_back(RowValue::Object{});
  out.clear();
  // The encoder applies the same limit and leaves out empty.
  EXPECT_EQ(error_text(encode_row_value(out, RowValue(std::move(longer)), list)), too_many);
  EXPECT_TRUE(out.empty());
}

// Text inside a list is held to the same 16777216-byte maximum as a top-level string: exactly that
// length round-trips, and one byte more is refused by the encoder with nothing written.
TEST(RowValueCodec, TextLengthLimitHoldsInsideRowValues) {
  Type names = Type::list(scalar(TypeTag::String));
  Bytes out;
  ASSERT_TRUE(encode_row_value(out, RowValue::List{text(std::string(16777216, 'a'))}, names));
  Cursor cursor(out);
  ASSERT_TRUE(decode_row_value(cursor, names));

  out.clear();
  EXPECT_EQ(error_text(encode_row_value(out, RowValue::List{text(std::string(16777217, 'a'))}, names)),
            "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216");
  EXPECT_TRUE(out.empty());
}

// Missing intermediate Objects are created and siblings share them; writing at an existing path
// overwrites the leaf; writing a scalar at a discards the whole Object below it; after that,
// descending through the scalar fails and leaves the tree unchanged, and an empty path is refused.
TEST(InsertValueAtPath, PlacesValuesAndRefusesToDescendThroughNonObjects) {
  std::vector<std::string> ab{"a", "b"}, ac{"a", "c"}, a{"a"};
  RowTree tree;
  ASSERT_TRUE(insert_value_at_path(tree, ab, i64(1)));
  ASSERT_TRUE(insert_value_at_path(tree, ac, i64(2)));
  EXPECT_EQ(tree, (RowTree{{"a", RowValue::Object{{"b", i64(1)}, {"c", i64(2)}}}}));

  ASSERT_TRUE(insert_value_at_path(tree, ab, i64(3)));
  EXPECT_EQ(tree.at("a").object()->at("b"), i64(3));

  ASSERT_TRUE(insert_value_at_path(tree, a, i64(4)));
  EXPECT_EQ(tree, (RowTree{{"a", i64(4)}}));
  EXPECT_EQ(error_text(insert_value_at_path(tree, ab, i64(5))),
            "format error: record payload type does not match schema");
  EXPECT_EQ(tree, (RowTree{{"a", i64(4)}}));

  EXPECT_EQ(error_text(insert_value_at_path(tree, {}, i64(5))), "schema error: invalid field path");
}

// as_scalar gives a value only for a scalar; Null, List and Object all give an empty result.
TEST(RowValue, ScalarAccessors) {
  RowValue five = i64(5);
  EXPECT_EQ(five.as_scalar(), ScalarValue(std::int64_t{5}));
  EXPECT_EQ(std::move(five).into_scalar(), ScalarValue(std::int64_t{5}));
  EXPECT_FALSE(RowValue::null().as_scalar());
  EXPECT_FALSE(RowValue(RowValue::List{i64(1)}).as_scalar());
  EXPECT_FALSE(RowValue(RowValue::Object{}).as_scalar());
}

// A map built from entries in one go holds what inserting them in turn with insert_or_assign holds:
// keys in byte order, the last value of a repeated key; past the insertion-sort width too.
TEST(FlatMapOfEntries, EqualsInsertingInTurn) {
  // The fixed seed keeps the entries the same on every run; keys of one or two letters drawn from
  // eight make repeats common, and each value is its entry's index, so the kept value shows which
  // occurrence won.
  std::mt19937_64 rng(7);
  // Sizes run from zero, through 32 and 33, up to 200.
  for (std::size_t n : {0, 1, 2, 5, 32, 33, 200}) {
    std::vector<std::pair<std::string, int>> entries;
    for (std::size_t i = 0; i < n; ++i) entries.emplace_back(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 8)), static_cast<int>(i));
    FlatMap<int> inserted;
    for (const auto& [key, value] : entries) inserted.insert_or_assign(key, value);
    EXPECT_EQ(FlatMap<int>::of_entries(entries), inserted) << n << " entries";
  }
}

}  // namespace
}  // namespace zarnith
