/*
 * Exercises the record payload codec: the version 2 and 3 encoders, decode_record_payload_any,
 * which dispatches on the payload's leading version and also reads version 1, and
 * fields_for_record_decode, which picks the field list to decode with from a RecordSchemaHistory.
 * Fixed hex payloads pin the byte layout in both directions, a table of malformed inputs pins each
 * error text, and boundary cases pin the version 3 path limits. RandomRows draws schemas and rows
 * from a seeded generator, round_trip_random_row checks one row through encode and decode, and its
 * payload is then mutated to show decoding either succeeds or returns a displayable error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "record/payload_any.hpp"
#include "record/payload_v2.hpp"
#include "record/payload_v3.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// Expected error texts are compared exactly through error_text. kMismatch covers wrong-typed keys
// and values as well as missing, extra, repeated or unknown fields.
const std::string kMismatch = "format error: record payload type does not match schema";
const std::string kTruncated = "format error: truncated record payload";
const std::string kInvalidPath = "schema error: invalid field path";

RowValue i64(std::int64_t v) { return ScalarValue(v); }
RowValue text(std::string s) { return ScalarValue::string(std::move(s)); }
Type scalar(TypeTag tag) { return Type::scalar(tag); }
// FieldPath::unchecked lets empty or non-UTF-8 segments into a schema, so the path-limit test can
// show that the encoder itself rejects them.
FieldDef field(std::vector<std::string> path, Type type) {
  return FieldDef{FieldPath::unchecked(std::move(path)), type, {}};
}

// Pairs values by position with the non-key defs in the order non_pk_defs_v3_in_order gives them.
// values.at throws if there are fewer values than defs; surplus values are dropped. With
// kFlatFields and "id", the two values go to name and score.
std::vector<FieldValue> values_for(const std::vector<FieldDef>& fields, std::string_view pk_name,
                                   std::vector<RowValue> values) {
  std::vector<FieldValue> out;
  for (const FieldDef* def : non_pk_defs_v3_in_order(fields, pk_name)) {
    // Before each push, out.size() equals the number of defs already paired, so the i-th def takes
    // the i-th value.
    out.push_back({def, std::move(values.at(out.size()))});
  }
  return out;
}

// One-segment schema: id is the Int64 primary key.
const std::vector<FieldDef> kFlatFields{
    field({"id"}, scalar(TypeTag::Int64)),
    field({"name"}, scalar(TypeTag::String)),
    field({"score"}, Type::optional(scalar(TypeTag::Float64))),
};
// Multi-segment schema: id is the String primary key, declared between the other fields.
const std::vector<FieldDef> kNestedFields{
    field({"a", "b"}, scalar(TypeTag::Int64)),
    field({"id"}, scalar(TypeTag::String)),
    field({"n"}, scalar(TypeTag::Bool)),
    field({"a", "c"}, Type::optional(scalar(TypeTag::String))),
};

// The exact version 2 payload for inserting key 9 with name "ann" and score 1.5, shared by the
// round-trip, defect and unknown-version tests.
const std::string kFlatInsert =
    "0200 01000000 02000000 01 01 0900000000000000 02000000"
    " 04 03000000 616e6e"
    " 01 03 000000000000f83f";
// The exact version 3 payload for replacing key "k" in kNestedFields; a.b and a.c share their
// first segment.
const std::string kNestedReplace =
    "0300 02000000 01000000 02 04 01000000 6b 03000000"
    " 02 0100 61 0100 62  01 0500000000000000"
    " 01 0100 6e  00 01"
    " 02 0100 61 0100 63  00";

TEST(RecordPayload, Version2IsByteExactBothWays) {
  auto payload =
      encode_record_payload_v2_op(1, 2, RecordOp::Insert, ScalarValue(std::int64_t{9}), scalar(TypeTag::Int64),
                                  values_for(kFlatFields, "id", {text("ann"), ScalarValue(1.5)}));
  ASSERT_TRUE(payload) << error_text(payload);
  // Comparing whole byte strings fixes every length, count and byte order, so any layout change
  // fails here.
  EXPECT_EQ(*payload, hex(kFlatInsert));

  auto record = decode_record_payload_any(hex(kFlatInsert), "id", kFlatFields, scalar(TypeTag::Int64));
  ASSERT_TRUE(record) << error_text(record);
  EXPECT_EQ(record->collection_id, 1u);
  EXPECT_EQ(record->schema_version, 2u);
  EXPECT_EQ(record->op, RecordOp::Insert);
  EXPECT_EQ(record->primary_key, ScalarValue(std::int64_t{9}));
  // The key is returned separately in primary_key and does not appear among the decoded values.
  EXPECT_EQ(record->values, (RowTree{{"name", text("ann")}, {"score", ScalarValue(1.5)}}));
}

TEST(RecordPayload, Version3IsByteExactBothWaysAndNestsSharedPrefixes) {
  auto payload =
      encode_record_payload_v3_op(2, 1, RecordOp::Replace, ScalarValue::string("k"), scalar(TypeTag::String),
                                  values_for(kNestedFields, "id", {i64(5), ScalarValue(true), RowValue::null()}));
  ASSERT_TRUE(payload) << error_text(payload);
  EXPECT_EQ(*payload, hex(kNestedReplace));

  auto record = decode_record_payload_any(hex(kNestedReplace), "id", kNestedFields, scalar(TypeTag::String));
  ASSERT_TRUE(record) << error_text(record);
  EXPECT_EQ(record->op, RecordOp::Replace);
  EXPECT_EQ(record->primary_key, ScalarValue::string("k"));
  // Both a.b and a.c fold into one Object under "a", and the null optional stays present as a null
  // member instead of being left out.
  EXPECT_EQ(record->values,
            (RowTree{{"a", RowValue::Object{{"b", i64(5)}, {"c", RowValue::null()}}}, {"n", ScalarValue(true)}}));
}

// Version 3 entries are matched to schema fields by path, so the same entries in another order,
// here with a.c set, decode to the same shape.
TEST(RecordPayload, Version3ValuesMayComeInAnyOrder) {
  std::string reordered =
      "0300 02000000 01000000 01 04 01000000 6b 03000000"
      " 02 0100 61 0100 63  01 04 01000000 7a"
      " 01 0100 6e  00 01"
      " 02 0100 61 0100 62  01 0500000000000000";
  auto record = decode_record_payload_any(hex(reordered), "id", kNestedFields, scalar(TypeTag::String));
  ASSERT_TRUE(record) << error_text(record);
  EXPECT_EQ(record->values,
            (RowTree{{"a", RowValue::Object{{"b", i64(5)}, {"c", text("z")}}}, {"n", ScalarValue(true)}}));
}

// Version 1 is only decoded, never encoded here; its fields come back by name in a flat tree,
// without the key.
TEST(RecordPayload, Version1IsReadAsTaggedScalars) {
  std::vector<FieldDef> fields{field({"flag"}, scalar(TypeTag::Bool)), field({"id"}, scalar(TypeTag::Int64)),
                               field({"note"}, scalar(TypeTag::String))};
  auto record = decode_record_payload_any(
      hex("0100 07000000 01000000 01 01 0900000000000000 02000000 00 01 04 02000000 6869"), "id", fields,
      scalar(TypeTag::Int64));
  ASSERT_TRUE(record) << error_text(record);
  EXPECT_EQ(record->collection_id, 7u);
  EXPECT_EQ(record->values, (RowTree{{"flag", ScalarValue(true)}, {"note", text("hi")}}));

  std::vector<FieldDef> with_list{field({"id"}, scalar(TypeTag::Int64)),
                                  field({"tags"}, Type::list(scalar(TypeTag::String)))};
  // A schema holding a list field makes a version 1 payload fail, because that version supports
  // only scalar types.
  Bytes list_payload = hex("0100 07000000 01000000 01 01 0900000000000000 01000000 04 00000000");
  EXPECT_EQ(error_text(decode_record_payload_any(list_payload, "id", with_list, scalar(TypeTag::Int64))),
            "format error: unsupported type in record payload v1");
}

TEST(RecordPayload, DeletionsCarryNoValues) {
  auto v2 = encode_record_payload_v2_op(1, 2, RecordOp::Delete, ScalarValue(std::int64_t{9}), scalar(TypeTag::Int64),
                                        values_for(kFlatFields, "id", {text("ignored"), RowValue::null()}));
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, hex("0200 01000000 02000000 03 01 0900000000000000 00000000"));
  auto v3 = encode_record_payload_v3_op(2, 1, RecordOp::Delete, ScalarValue::string("k"), scalar(TypeTag::String), {});
  ASSERT_TRUE(v3);
  EXPECT_EQ(*v3, hex("0300 02000000 01000000 03 04 01000000 6b 00000000"));

  // Both versions must decode a deletion to an empty value tree, whatever the schema holds.
  for (const auto& [payload, fields, pk_type] :
       {std::tuple{*v2, kFlatFields, scalar(TypeTag::Int64)},
        std::tuple{*v3, kNestedFields, scalar(TypeTag::String)}}) {
    auto record = decode_record_payload_any(payload, "id", fields, pk_type);
    ASSERT_TRUE(record) << error_text(record);
    EXPECT_EQ(record->op, RecordOp::Delete);
    EXPECT_TRUE(record->values.empty());
  }
}

TEST(RecordPayload, DecodeRefusesEachDefect) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // Header bytes up to and including the key, so each case changes only what follows the key.
  const std::string flat_prefix = "0200 01000000 02000000 01 01 0900000000000000 ";
  const std::string nested_prefix = "0300 02000000 01000000 01 04 01000000 6b ";
  // The remaining entries of a well-formed nested payload, appended so that only the entry under
  // test is defective.
  const std::string nested_rest = " 01 0100 6e 00 01  02 0100 61 0100 63 00";
  for (const auto& c : std::vector<Case>{
           {"empty", "", kTruncated},
           {"one byte", "02", kTruncated},
           {"version 4", "0400 01000000 02000000 01", "format error: unknown record payload version 4"},
           {"version 0", "0000", "format error: unknown record payload version 0"},
           {"operation byte missing", "0200 01000000 02000000", kTruncated},
           {"primary key of another type", "0200 01000000 02000000 01 02 0900000000000000 00000000", kMismatch},
           {"value count missing", flat_prefix, kTruncated},
           {"deletion with a value", "0200 01000000 02000000 03 01 0900000000000000 01000000 04 00000000", kMismatch},
           {"one value fewer than the fields", flat_prefix + "01000000 04 03000000 616e6e", kMismatch},
           {"value cut short", flat_prefix + "02000000 04 03000000 616e", kTruncated},
           {"trailing byte", kFlatInsert + "00", "format error: trailing bytes in record payload"},
           {"path given twice", nested_prefix + "03000000 02 0100 61 0100 62 01 0500000000000000" +
                                    " 02 0100 61 0100 62 01 0500000000000000 01 0100 6e 00 01", kMismatch},
           {"path not in the schema", nested_prefix + "03000000 01 0100 7a 01 0500000000000000" + nested_rest,
            kMismatch},
           {"primary key given as a value", nested_prefix + "03000000 01 0200 6964 04 01000000 6b" + nested_rest,
            kMismatch},
           {"no segments", nested_prefix + "03000000 00", kInvalidPath},
           {"empty segment", nested_prefix + "03000000 02 0100 61 0000", kInvalidPath},
           {"segment not UTF-8", nested_prefix + "03000000 01 0100 ff", kInvalidPath},
           {"segment length cut short", nested_prefix + "03000000 02 0100 61 01", kTruncated},
           {"segment bytes cut short", nested_prefix + "03000000 01 0500 6e", kTruncated},
       }) {
    SCOPED_TRACE(c.name);
    // Payloads beginning with "03" are version 3 and need the nested schema with a String key; all
    // others, including the short and unknown-version ones, use the flat schema.
    bool nested = c.payload.starts_with("03");
    auto record = decode_record_payload_any(hex(c.payload), "id", nested ? kNestedFields : kFlatFields,
                                            scalar(nested ? TypeTag::String : TypeTag::Int64));
    EXPECT_EQ(error_text(record), c.error);
  }
  auto unknown = decode_record_payload_any(hex("0400"), "id", kFlatFields, scalar(TypeTag::Int64));
  // Beyond its text, an unknown-version error carries structured details giving the version read
  // and a variant name.
  EXPECT_EQ(unknown.error().details(), (Details{{"got", "4"}, {"variant", "unknown_record_payload_version"}}));
}

// Encoders check the key against the key type and each value against its def before writing any
// bytes.
TEST(RecordPayload, EncodeRefusesKeysAndValuesOfTheWrongType) {
  auto wrong_key = encode_record_payload_v2_op(1, 1, RecordOp::Insert, ScalarValue::string("9"), scalar(TypeTag::Int64),
                                               values_for(kFlatFields, "id", {text("ann"), RowValue::null()}));
  EXPECT_EQ(error_text(wrong_key), kMismatch);
  auto wrong_value =
      encode_record_payload_v3_op(2, 1, RecordOp::Insert, ScalarValue::string("k"), scalar(TypeTag::String),
                                  values_for(kNestedFields, "id", {text("5"), ScalarValue(false), RowValue::null()}));
  EXPECT_EQ(error_text(wrong_value), kMismatch);
  auto missing_required =
      encode_record_payload_v2_op(1, 1, RecordOp::Insert, ScalarValue(std::int64_t{9}), scalar(TypeTag::Int64),
                                  values_for(kFlatFields, "id", {RowValue::null(), RowValue::null()}));
  EXPECT_EQ(error_text(missing_required), kMismatch);
}

TEST(RecordPayload, Version3PathLimitsHoldAtTheirBoundaries) {
  // Builds a schema with one Bool field at the given path, then encodes with version 3, decodes
  // and compares to the tree built by insert_value_at_path. It returns the first error so the
  // callers can compare error texts.
  auto round_trip = [](std::vector<std::string> path) -> Status {
    std::vector<FieldDef> fields{field({"id"}, scalar(TypeTag::Int64)), field(path, scalar(TypeTag::Bool))};
    auto payload = encode_record_payload_v3_op(1, 1, RecordOp::Insert, ScalarValue(std::int64_t{1}),
                                               scalar(TypeTag::Int64), values_for(fields, "id", {ScalarValue(true)}));
    if (!payload) return fail(payload.error());
    auto record = decode_record_payload_any(*payload, "id", fields, scalar(TypeTag::Int64));
    if (!record) return fail(record.error());
    RowTree expected;
    ZARNITH_CHECK(insert_value_at_path(expected, path, ScalarValue(true)));
    EXPECT_EQ(record->values, expected);
    return {};
  };
  // Limits measured at both edges: 255 segments pass and 256 fail, and a 65535-byte segment passes
  // while a 65536-byte one fails.
  EXPECT_TRUE(round_trip(std::vector<std::string>(255, "s")));
  EXPECT_EQ(error_text(round_trip(std::vector<std::string>(256, "s"))), kInvalidPath);
  EXPECT_TRUE(round_trip({std::string(65535, 'x')}));
  EXPECT_EQ(error_text(round_trip({std::string(65536, 'x')})), kInvalidPath);
  EXPECT_EQ(error_text(round_trip({"a", ""})), kInvalidPath);
  // A segment no reader would accept is never written.
  EXPECT_EQ(error_text(round_trip({"a", "\xff"})), kInvalidPath);
}

class FieldsForRecordDecode : public ::testing::Test {
 protected:
  // Version 1 had x and y; version 2 (no longer registered) appended g.k; version 3 appended z.
  std::vector<FieldDef> v1{field({"x"}, scalar(TypeTag::Int64)), field({"id"}, scalar(TypeTag::Int64)),
                           field({"y"}, scalar(TypeTag::String))};
  std::vector<FieldDef> current{field({"x"}, scalar(TypeTag::Int64)), field({"id"}, scalar(TypeTag::Int64)),
                                field({"g", "k"}, scalar(TypeTag::Int64)), field({"y"}, scalar(TypeTag::String)),
                                field({"z"}, Type::optional(scalar(TypeTag::Bool)))};
  // A history whose current version is 3. Lookup gives v1 for version 1, the current list for
  // version 3 and nullptr for anything else, so version 2 is unregistered.
  RecordSchemaHistory history{3, current, [this](std::uint32_t version) -> const std::vector<FieldDef>* {
                                if (version == 1) return &v1;
                                if (version == 3) return &current;
                                return nullptr;
                              }};

  Result<RecordFieldList> choose(const std::string& payload) {
    // The key name and Int64 key type stay fixed, so each test varies only the payload bytes.
    return fields_for_record_decode(history, hex(payload), "id", scalar(TypeTag::Int64));
  }
  static std::vector<std::string> names(const std::vector<FieldDef>& fields) {
    std::vector<std::string> out;
    // Dotted names make the chosen field lists easy to compare, nested paths included.
    for (const FieldDef& def : fields) out.push_back(def.path.dotted());
    return out;
  }
};

TEST_F(FieldsForRecordDecode, UsesTheCurrentListForShortPayloadsAndCurrentOrNewerVersions) {
  // A payload cut off inside its header, one at version 3 and one at version 7 above current. The
  // address check proves the fixture's own current vector is returned, not a copy.
  for (const std::string payload : {"020001000000030000", "0200 01000000 03000000 01", "0200 01000000 07000000 01"}) {
    auto chosen = choose(payload);
    ASSERT_TRUE(chosen) << error_text(chosen);
    EXPECT_EQ(&chosen->fields(), &current);
  }
}

TEST_F(FieldsForRecordDecode, UsesTheRegisteredListOfAnOlderVersion) {
  std::string payload = "0200 01000000 01000000 01 01 0900000000000000 02000000 01 0100000000000000 04 01000000 71";
  auto chosen = choose(payload);
  ASSERT_TRUE(chosen) << error_text(chosen);
  // A registered older version yields that exact registered list, which then decodes a payload
  // that has no g.k or z.
  EXPECT_EQ(&chosen->fields(), &v1);
  auto record = decode_record_payload_any(hex(payload), "id", chosen->fields(), scalar(TypeTag::Int64));
  ASSERT_TRUE(record) << error_text(record);
  EXPECT_EQ(record->values, (RowTree{{"x", i64(1)}, {"y", text("q")}}));
}

TEST_F(FieldsForRecordDecode, RebuildsAnUnregisteredVersionFromTheValueCount) {
  // Version 2 has no registered list, so the list is rebuilt. With a count of two, the key and g.k
  // are kept along with the first two one-segment fields x and y, and z is dropped.
  auto two_values = choose("0200 01000000 02000000 01 01 0900000000000000 02000000");
  ASSERT_TRUE(two_values) << error_text(two_values);
  EXPECT_EQ(names(two_values->fields()), (std::vector<std::string>{"x", "id", "g.k", "y"}));

  // A deletion's count is not read: none of the other one-segment fields is kept.
  auto deletion = choose("0200 01000000 02000000 03 01 0900000000000000");
  ASSERT_TRUE(deletion) << error_text(deletion);
  EXPECT_EQ(names(deletion->fields()), (std::vector<std::string>{"id", "g.k"}));

  // A count above the number of fields in the current list keeps them all.
  auto more_than_declared = choose("0200 01000000 02000000 01 01 0900000000000000 09000000");
  ASSERT_TRUE(more_than_declared);
  EXPECT_EQ(names(more_than_declared->fields()), names(current));

  // Rebuilding still reports the same errors as decoding: an unknown version, a count cut to two
  // bytes, and a key of the wrong type.
  EXPECT_EQ(error_text(choose("0900 01000000 02000000 01")), "format error: unknown record payload version 9");
  EXPECT_EQ(error_text(choose("0200 01000000 02000000 01 01 0900000000000000 0200")), kTruncated);
  EXPECT_EQ(error_text(choose("0200 01000000 02000000 01 04 01000000 6b 00000000")), kMismatch);
}

// Random schemas and rows. Field types nest up to three levels; texts mix one- to four-byte UTF-8.
class RandomRows {
 public:
  // A fixed seed makes every schema, row and mutation reproducible.
  explicit RandomRows(std::uint64_t seed) : rng_(seed) {}

  // Plain modulo of a 64-bit draw; its small bias does not matter here.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  Type type(int depth) {
    // At depth zero only picks 0 to 7, the scalar tags, are possible; deeper levels add optional,
    // list, object and enum, each of which consumes one level.
    std::size_t pick = below(depth > 0 ? 12 : 8);
    switch (pick) {
      case 8: return Type::optional(type(depth - 1));
      case 9: return Type::list(type(depth - 1));
      case 10: {
        std::vector<FieldDef> members;
        // Objects get zero to three members named m0 upward, so empty objects are generated too.
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          members.push_back(field({"m" + std::to_string(i)}, type(depth - 1)));
        }
        return Type::object(std::move(members));
      }
      case 11: return Type::enumeration({"red", "green", "blue"});
      default: return scalar(static_cast<TypeTag>(pick));
    }
  }

  RowValue value(const Type& type) {
    switch (type.tag()) {
      // One draw in three leaves an optional null.
      case TypeTag::Optional: return below(3) == 0 ? RowValue::null() : value(type.inner());
      case TypeTag::List: {
        RowValue::List items;
        for (std::size_t i = 0, n = below(4); i < n; ++i) items.push_back(value(type.inner()));
        return items;
      }
      case TypeTag::Object: {
        RowValue::Object members;
        // Members are keyed by their first path segment, which matches the one-segment names built
        // in type.
        for (const FieldDef& member : type.fields()) members.emplace(member.path.first(), value(member.type));
        return members;
      }
      // Enum values are carried as the variant's text.
      case TypeTag::Enum: return text(type.variants()[below(type.variants().size())]);
      default: return scalar_value(type.tag());
    }
  }

  ScalarValue scalar_value(TypeTag tag) {
    switch (tag) {
      case TypeTag::Bool: return ScalarValue(below(2) == 1);
      // Raw 64-bit draws cover the whole range, negatives and extremes included.
      case TypeTag::Int64: return ScalarValue(static_cast<std::int64_t>(rng_()));
      case TypeTag::Uint64: return ScalarValue(static_cast<std::uint64_t>(rng_()));
      case TypeTag::Float64: {
        // Any bit pattern is used, so infinities, denormals and negative zero also occur.
        double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
        return ScalarValue(std::isnan(d) ? 0.5 : d);  // NaN would make the trees compare unequal
      }
      case TypeTag::String: {
        static const std::vector<std::string> pieces{"a", "Z", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", ""};
        std::string s;
        // Up to five pieces; the empty piece makes empty strings and plain repeats likelier.
        for (std::size_t i = 0, n = below(6); i < n; ++i) s += pieces[below(pieces.size())];
        return ScalarValue::string(s);
      }
      case TypeTag::Bytes: return ScalarValue::bytes(testing::random_bytes(rng_, below(6)));
      case TypeTag::Uuid: {
        Uuid u;
        for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng_());
        return ScalarValue(u);
      }
      // Every tag not listed above falls through to a Timestamp.
      default: return ScalarValue(Timestamp{static_cast<std::int64_t>(rng_())});
    }
  }

  // A primary key "id" at a random position among up to six fields; with `nested`, some fields sit
  // at two- or three-segment paths under shared first segments.
  std::vector<FieldDef> schema(bool nested) {
    std::vector<FieldDef> fields;
    // Zero to six fields named f0 to f5; with nested, about half go under g0 or g1, and a third of
    // those get a further "leaf" segment. Distinct indexes keep paths unique.
    for (std::size_t i = 0, n = below(7); i < n; ++i) {
      std::vector<std::string> path{"f" + std::to_string(i)};
      if (nested && below(2) == 0) path = {"g" + std::to_string(below(2)), "f" + std::to_string(i)};
      if (path.size() == 2 && below(3) == 0) path.push_back("leaf");
      fields.push_back(field(path, type(3)));
    }
    // A nested schema always gets at least one multi-segment path, so every nested run exercises
    // prefix sharing.
    if (nested && std::ranges::none_of(fields, [](const FieldDef& d) { return d.path.size() > 1; })) {
      fields.push_back(field({"g0", "last"}, type(2)));
    }
    // The key goes at any position from first to last and always has one of the eight scalar tags.
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(below(fields.size() + 1)),
                  field({"id"}, scalar(static_cast<TypeTag>(below(8)))));
    return fields;
  }

  // Exposed so the mutation test draws from the same stream as the row builder.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// What the mutation test needs to decode mutated copies: the schema, the key type and the payload
// that decoded correctly.
struct RandomRecord {
  std::vector<FieldDef> fields;
  Type pk_type;
  Bytes payload;
};

// Builds a random row, checks that it survives the payload codec of its schema, and returns the
// payload for further abuse.
RandomRecord round_trip_random_row(RandomRows& random, bool nested) {
  std::vector<FieldDef> fields = random.schema(nested);
  // schema always inserts "id", so the dereference is always valid.
  const FieldDef& pk = *std::ranges::find_if(fields, [](const FieldDef& d) { return d.path.first() == "id"; });
  ScalarValue key = random.scalar_value(pk.type.tag());
  // Draws one of the three op values counted from 1, Delete among them.
  RecordOp op = static_cast<RecordOp>(1 + random.below(3));
  std::vector<FieldValue> values;
  RowTree expected;
  for (const FieldDef* def : non_pk_defs_v3_in_order(fields, "id")) {
    values.push_back({def, random.value(def->type)});
    // Deletions decode to an empty tree, so expected stays empty for them even though values are
    // still passed to the encoder.
    if (op != RecordOp::Delete) {
      EXPECT_TRUE(insert_value_at_path(expected, def->path.segments(), values.back().value));
    }
  }
  // Writers pick version 3 for nested schemas; it reads flat ones too.
  bool v3 = nested || random.below(4) == 0;
  auto payload = v3 ? encode_record_payload_v3_op(11, 4, op, key, pk.type, values)
                    : encode_record_payload_v2_op(11, 4, op, key, pk.type, values);
  EXPECT_TRUE(payload) << error_text(payload);
  // After a reported failure an empty record is returned; callers stop on HasFailure before using
  // it.
  if (!payload) return {};
  auto record = decode_record_payload_any(*payload, "id", fields, pk.type);
  EXPECT_TRUE(record) << error_text(record);
  if (record) {
    EXPECT_EQ(record->collection_id, 11u);
    EXPECT_EQ(record->schema_version, 4u);
    EXPECT_EQ(record->op, op);
    EXPECT_EQ(record->primary_key, key);
    EXPECT_EQ(record->values, expected);
  }
  // Collection id 11 and schema version 4 are arbitrary, but the checks above confirm they survive
  // the round trip.
  return {fields, pk.type, *payload};
}

TEST(RecordPayloadRandom, RowsOfRandomSchemasRoundTrip) {
  // Odd iterations use nested schemas and even ones flat schemas; stopping at the first failure
  // keeps the failing case easy to read.
  RandomRows random(20240611);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    round_trip_random_row(random, i % 2 == 1);
    if (HasFailure()) return;
  }
}

TEST(RecordPayloadRandom, MutatedPayloadsNeverBreakTheDecoders) {
  RandomRows random(7);
  auto& rng = random.rng();
  for (int i = 0; i < 200; ++i) {
    RandomRecord r = round_trip_random_row(random, i % 2 == 1);
    ASSERT_FALSE(HasFailure());
    // Version 9 lies above every payload's version 4 and the lookup registers nothing, so field
    // choice always rebuilds from the mutated payload.
    RecordSchemaHistory history{9, r.fields, [](std::uint32_t) { return nullptr; }};
    for (int m = 0; m < 40; ++m) {
      Bytes mutated = r.payload;
      // One to three edits each: flip a bit, overwrite a byte, truncate, insert a byte, or
      // overwrite four bytes with a little-endian count below 2^21.
      for (std::size_t edits = 1 + random.below(3); edits > 0; --edits) {
        // at may equal the size, which lets truncation keep everything and insertion append.
        std::size_t at = random.below(mutated.size() + 1);
        switch (random.below(5)) {
          case 0:
            if (at < mutated.size()) mutated[at] ^= static_cast<std::uint8_t>(1u << random.below(8));
            break;
          case 1:
            if (at < mutated.size()) mutated[at] = static_cast<std::uint8_t>(rng());
            break;
          case 2: mutated.resize(at); break;
          case 3:
            mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            break;
          default:  // a plausible length or count, around the list limit
            if (at + 4 <= mutated.size()) {
              store_le(mutated.data() + at, static_cast<std::uint32_t>(random.below(1u << 21)));
            }
        }
      }
      auto fields = fields_for_record_decode(history, mutated, "id", r.pk_type);
      // When field choice fails, the record's own schema is used so decode still runs on every
      // mutation.
      const std::vector<FieldDef>& chosen = fields ? fields->fields() : r.fields;
      auto record = decode_record_payload_any(mutated, "id", chosen, r.pk_type);
      if (!record) {
        // Mutated payloads may decode or fail, but any failure must carry a non-empty message.
        EXPECT_FALSE(record.error().display().empty());
      }
    }
  }
}

}  // namespace
}  // namespace zarnith
