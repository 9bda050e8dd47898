/*
 * Checks the tagged scalar codec, canonical key bytes, the length limit on Cursor reads, and
 * scalar equality and ordering. An encoding is a type tag followed by the payload, while the key
 * leaves out the tag and any length prefix. Decoding refuses mismatched tags, short input, invalid
 * UTF-8 and oversized lengths without moving the cursor. Equality and ordering work within a
 * variant, and floats follow IEEE rules for NaN and signed zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"
#include "zarnith/scalar.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// A UUID whose bytes count up from 0 to 15, so each byte's position shows in the expected hex.
Uuid uuid_counting() {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i);
  return u;
}

TEST(TaggedScalar, EncodesByteExactAndRoundTrips) {
  struct Case {
    const char* name;
    ScalarValue value;
    std::string encoded;
    std::string key;
  };
  // For -0.0 the key is not the payload with its tag removed, unlike every other row.
  for (const auto& c : std::vector<Case>{
           {"true", true, "00 01", "00 01"},
           {"false", false, "00 00", "00 00"},
           {"int -1", std::int64_t{-1}, "01 ffffffffffffffff", "ffffffffffffffff"},
           {"uint", std::uint64_t{258}, "02 0201000000000000", "0201000000000000"},
           {"float 1.5", 1.5, "03 000000000000f83f", "000000000000f83f"},
           {"float -0.0", -0.0, "03 0000000000000080", "0000000000000000"},
           {"string", ScalarValue::string("hé"), "04 03000000 68c3a9", "68c3a9"},
           {"empty string", ScalarValue::string(""), "04 00000000", ""},
           {"bytes", ScalarValue::bytes({0, 255}), "05 02000000 00ff", "00ff"},
           {"uuid", uuid_counting(), "06 000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f"},
           {"timestamp", Timestamp{-2}, "07 feffffffffffffff", "feffffffffffffff"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes out;
    // The declared tag is taken from the value itself, so only matching tags are exercised here.
    ASSERT_TRUE(encode_tagged_scalar(out, c.value, c.value.tag()));
    EXPECT_EQ(out, hex(c.encoded));
    EXPECT_EQ(canonical_key_bytes(c.value), hex(c.key));
    Cursor cursor(out);
    auto back = decode_tagged_scalar(cursor, c.value.tag());
    ASSERT_TRUE(back) << error_text(back);
    // Values are compared through debug() rather than ==, because equality treats -0.0 and 0.0
    // alike and would not show the sign surviving the round trip.
    EXPECT_EQ(back->debug(), c.value.debug());
    EXPECT_TRUE(cursor.at_end());
  }
}

// Any non-zero byte after the Bool tag decodes as true rather than being refused.
TEST(TaggedScalar, NonZeroBoolByteReadsTrue) {
  Bytes raw = hex("00 02");
  Cursor cursor(raw);
  EXPECT_EQ(*decode_tagged_scalar(cursor, TypeTag::Bool), ScalarValue(true));
}

TEST(TaggedScalar, EncodeRefusesMismatchAndOversizedText) {
  Bytes out;
  EXPECT_EQ(error_text(encode_tagged_scalar(out, std::int64_t{1}, TypeTag::Uint64)),
            "format error: record payload type does not match schema");
  EXPECT_TRUE(out.empty());
  // A string of exactly 16777216 bytes is accepted; the output is one tag byte, a four-byte length
  // and the text.
  ASSERT_TRUE(encode_tagged_scalar(out, ScalarValue::string(std::string(16777216, 'a')), TypeTag::String));
  EXPECT_EQ(out.size(), 5u + 16777216u);
  out.clear();
  // Invalid UTF-8 is refused on encode too, leaving out empty.
  EXPECT_EQ(error_text(encode_tagged_scalar(out, ScalarValue::string("\xff"), TypeTag::String)),
            "format error: invalid UTF-8 in record string");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(error_text(encode_tagged_scalar(out, ScalarValue::bytes(Bytes(16777217)), TypeTag::Bytes)),
            "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216");
}

TEST(TaggedScalar, DecodeErrorsLeaveTheCursorInPlace) {
  struct Case {
    const char* name;
    std::string in;
    TypeTag declared;
    std::string error;
  };
  // Errors arise at different depths, from the tag byte to the last UTF-8 byte, yet every case
  // must leave the cursor at 0. A List tag with no input reports truncation, and with a byte it
  // reports an unsupported type, so this decoder takes no composite types. The oversized length
  // fails on the limit even though no text follows.
  for (const auto& c : std::vector<Case>{
           {"empty", "", TypeTag::Int64, "format error: truncated record payload"},
           {"empty composite", "", TypeTag::List, "format error: truncated record payload"},
           {"composite", "09", TypeTag::List, "format error: unsupported type in record payload v1"},
           {"tag mismatch", "02 0100000000000000", TypeTag::Int64, "format error: record payload type does not match schema"},
           {"short int", "01 010000", TypeTag::Int64, "format error: truncated record payload"},
           {"short bool", "00", TypeTag::Bool, "format error: truncated record payload"},
           {"short uuid", "06 0001020304", TypeTag::Uuid, "format error: truncated record payload"},
           {"short string", "04 05000000 6162", TypeTag::String, "format error: truncated record payload"},
           {"bad utf8", "04 02000000 c328", TypeTag::String, "format error: invalid UTF-8 in record string"},
           {"surrogate", "04 03000000 eda080", TypeTag::String, "format error: invalid UTF-8 in record string"},
           {"huge length", "05 01000001", TypeTag::Bytes,
            "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216"},
       }) {
    SCOPED_TRACE(c.name);
    Bytes raw = hex(c.in);
    Cursor cursor(raw);
    EXPECT_EQ(error_text(decode_tagged_scalar(cursor, c.declared)), c.error);
    EXPECT_EQ(cursor.position(), 0u);
  }
}

// Only the String tag is accepted; a Bytes tag with the same payload is a type mismatch.
TEST(TaggedScalar, DecodeTaggedStringWantsTheStringTag) {
  Bytes ok = hex("04 01000000 61"), wrong = hex("05 01000000 61");
  Cursor a(ok), b(wrong);
  EXPECT_EQ(*decode_tagged_string(a), "a");
  EXPECT_EQ(error_text(decode_tagged_string(b)), "format error: record payload type does not match schema");
}

// The 16777217-byte request fails on the limit although the buffer holds only 4 bytes, so the
// limit is checked first; zero-length and failed reads leave the position alone, which the final
// 4-byte take confirms.
TEST(CursorTakeBytes, LimitIsCheckedBeforeLength) {
  Bytes raw(4);
  Cursor cursor(raw);
  EXPECT_EQ(cursor.take_bytes(0)->size(), 0u);
  EXPECT_EQ(cursor.position(), 0u);
  EXPECT_EQ(error_text(cursor.take_bytes(16777217)),
            "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(error_text(cursor.take_bytes(5)), "format error: truncated record payload");
  EXPECT_EQ(cursor.take_bytes(4)->size(), 4u);
}

// NaN is unequal to itself as a value, yet its key bytes are stable; int64 1 and Timestamp 1
// differ as values but share key bytes, so a key alone does not carry the variant.
TEST(ScalarEquality, FollowsIeeeAndVariant) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ScalarValue(-0.0), ScalarValue(0.0));
  EXPECT_NE(ScalarValue(nan), ScalarValue(nan));
  EXPECT_EQ(canonical_key_bytes(nan), canonical_key_bytes(nan));
  EXPECT_NE(ScalarValue(std::int64_t{1}), ScalarValue(std::uint64_t{1}));
  EXPECT_NE(ScalarValue(std::int64_t{1}), ScalarValue(Timestamp{1}));
  EXPECT_EQ(canonical_key_bytes(std::int64_t{1}), canonical_key_bytes(Timestamp{1}));
}

TEST(ScalarOrder, OneOrderWithinAVariant) {
  using PO = std::partial_ordering;
  double nan = std::numeric_limits<double>::quiet_NaN();
  // low has its only set byte last and high its only set byte first, so low < high shows UUIDs
  // compare from the first byte.
  Uuid low{}, high{};
  high.bytes[0] = 1;
  low.bytes[15] = 255;
  struct Case {
    const char* name;
    ScalarValue a, b;
    PO expected;
  };
  // Bytes compare as unsigned, so 0x80 sorts after 0x7f, and a string that is a prefix of another
  // sorts first.
  for (const auto& c : std::vector<Case>{
           {"bool", false, true, PO::less},
           {"signed", std::int64_t{-5}, std::int64_t{3}, PO::less},
           {"unsigned", std::uint64_t{UINT64_MAX}, std::uint64_t{3}, PO::greater},
           {"timestamp", Timestamp{-1}, Timestamp{0}, PO::less},
           {"zeros", -0.0, 0.0, PO::equivalent},
           {"nan", nan, nan, PO::unordered},
           {"nan vs 1", nan, 1.0, PO::unordered},
           {"int vs uint", std::int64_t{1}, std::uint64_t{1}, PO::unordered},
           {"prefix", ScalarValue::string("ab"), ScalarValue::string("abc"), PO::less},
           {"byte order", ScalarValue::string("abc"), ScalarValue::string("abd"), PO::less},
           {"unsigned bytes", ScalarValue::bytes({0x80}), ScalarValue::bytes({0x7f}), PO::greater},
           {"uuid", low, high, PO::less},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalar_partial_cmp(c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace zarnith
