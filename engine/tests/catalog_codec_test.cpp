/*
 * Checks the catalog record codec. It covers the exact bytes of version-4 payloads in both
 * directions, reading of versions 1 to 3, the error for each malformed input, and size and nesting
 * limits at their boundary. It also checks the text of decode errors, what the encoding drops, and
 * the checked encoder. hex and W build payloads, and W can write sequences the encoder never
 * emits. RecordGenerator feeds random records through encode and decode to prove round trips and
 * truncation errors. A mutation loop then corrupts encoded payloads and requires every failure to
 * be a catalog format error or an invalid field path.
 */
#include "catalog/codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace zarnith {
namespace {

using Create = CatalogRecordWire::CreateCollection;
using Update = CatalogRecordWire::NewSchemaVersion;
using CK = ConstraintKind;

// Bytes from hex pairs; 'quoted' runs are taken as ASCII. Blanks separate tokens.
Bytes hex(std::string_view text) {
  Bytes out;
  // Blanks are skipped and a quoted run is copied up to the next quote. Anything else is read as
  // exactly two hex digits, so "01 'ab'" yields 01 61 62.
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      for (std::size_t j = i + 1; j < end; ++j) out.push_back(static_cast<std::uint8_t>(text[j]));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Builds payloads piece by piece, for inputs that the encoder would never produce.
class W {
 public:
  // Every integer goes through append_le, so it is little-endian, matching the vectors below where
  // 01 00 00 00 is the count 1.
  W& u8(std::uint8_t v) { return add(v); }
  W& u16(std::uint16_t v) { return add(v); }
  W& u32(std::uint32_t v) { return add(v); }
  W& raw(const Bytes& b) {
    append_bytes(bytes_, b);
    return *this;
  }
  // Text is a u32 byte length followed by the raw bytes, with no terminator and no UTF-8 check, so
  // tests can write invalid or oversized names.
  W& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    append_bytes(bytes_, as_bytes(s));
    return *this;
  }
  // A path is a u32 segment count, then each segment as text. A count of zero and empty segments
  // can both be written, to reach the decoder's path checks.
  W& path(std::initializer_list<std::string_view> segments) {
    u32(static_cast<std::uint32_t>(segments.size()));
    for (auto s : segments) text(s);
    return *this;
  }
  W& repeat(std::size_t n, const std::function<void(W&)>& piece) {
    for (std::size_t i = 0; i < n; ++i) piece(*this);
    return *this;
  }
  // The implicit conversion lets a W chain stand wherever Bytes is expected, as in the Case tables
  // and the with_type argument.
  operator Bytes() const { return bytes_; }

 private:
  template <class T>
  W& add(T v) {
    append_le(bytes_, v);
    return *this;
  }
  Bytes bytes_;
};

// A version-4 CreateCollection up to its field list: id 1, name "c", schema version 1.
W create_head() { return W().u16(4).u16(1).u32(1).text("c").u32(1); }

// path({}) builds a segmentless path here, which the checked encoder is expected to refuse.
FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }
Type scalar(TypeTag tag) { return Type::scalar(tag); }
FieldDef field(std::vector<std::string> segments, Type type, std::vector<Constraint> constraints = {}) {
  return FieldDef{path(std::move(segments)), std::move(type), std::move(constraints)};
}

// Success maps to "(decoded)", so a payload that unexpectedly decodes can never equal an expected
// error message.
std::string decode_error_text(ByteView payload) {
  auto result = decode_catalog_payload(payload);
  return result ? "(decoded)" : result.error().display();
}

// --- Byte-exact vectors ---------------------------------------------------------------------

const Bytes kCreateV4 = hex(R"(
  04 00 01 00
  01 00 00 00
  05 00 00 00 'users'
  01 00 00 00
  02 00 00 00
    01 00 00 00 02 00 00 00 'id'  01  00 00 00 00
    01 00 00 00 05 00 00 00 'email'  04  02 00 00 00
      09 02 00 00 00 '^a'
      0c
  01 00 00 00
    01  01 00 00 00 05 00 00 00 'email'  08 00 00 00 'by_email'
  02 00 00 00 'id'
)");

// This is the record kCreateV4 spells out. On the wire, id 1 precedes the name, then comes schema
// version 1. Each field is a path, a type tag (01 or 04) and a constraint list: tag 09 carries its
// regex text and tag 0c has no payload. One index of kind 01 follows, and finally the primary
// field name.
CatalogRecordWire create_v4_record() {
  return {Create{
      .name = "users",
      .id = 1,
      .schema_version = 1,
      .fields = {field({"id"}, scalar(TypeTag::Int64)),
                 field({"email"}, scalar(TypeTag::String),
                       {Constraint::regex("^a"), Constraint::plain(CK::NonEmpty)})},
      .indexes = {IndexDef{"by_email", path({"email"}), IndexKind::Unique}},
      .primary_field = "id",
  }};
}

// Every type and every constraint kind.
const Bytes kUpdateV4 = hex(R"(
  04 00 02 00
  07 00 00 00
  02 00 00 00
  08 00 00 00
    01 00 00 00 02 00 00 00 'id'  06  00 00 00 00
    02 00 00 00 04 00 00 00 'meta' 04 00 00 00 'tags'
      09 0b 02 00 00 00 01 00 00 00 'a' 02 00 00 00 'bc'
      02 00 00 00  07 01 00 00 00 00 00 00 00  08 03 00 00 00 00 00 00 00
    01 00 00 00 05 00 00 00 'score'  08 03
      02 00 00 00  05 00 00 00 00 00 00 f8 bf  06 00 00 00 00 00 00 00 40
    01 00 00 00 05 00 00 00 'count'  02
      02 00 00 00  03 05 00 00 00 00 00 00 00  04 08 07 06 05 04 03 02 01
    01 00 00 00 05 00 00 00 'delta'  01
      02 00 00 00  01 fe ff ff ff ff ff ff ff  02 2c 01 00 00 00 00 00 00
    01 00 00 00 04 00 00 00 'when'  07  00 00 00 00
    01 00 00 00 04 00 00 00 'site'  04  03 00 00 00 0a 0b 0c
    01 00 00 00 03 00 00 00 'pos'
      0a 02 00 00 00  01 00 00 00 01 00 00 00 'x' 00  01 00 00 00 01 00 00 00 'y' 05
      00 00 00 00
  01 00 00 00
    02  02 00 00 00 04 00 00 00 'meta' 04 00 00 00 'tags'  01 00 00 00 't'
)");

// Mirrors kUpdateV4, which has no name and no primary field. Tag 08 wraps one inner type, 09 a
// list element, 0b a list of enum names, and 0a an object. Object members are path and type with
// no constraint count. Numeric bounds follow their tag as 8 little-endian bytes, so f8 bf ends
// -1.5 and 2c 01 reads as 300.
CatalogRecordWire update_v4_record() {
  return {Update{
      .id = 7,
      .schema_version = 2,
      .fields =
          {
              field({"id"}, scalar(TypeTag::Uuid)),
              field({"meta", "tags"}, Type::list(Type::enumeration({"a", "bc"})),
                    {Constraint::with_u64(CK::MinLength, 1), Constraint::with_u64(CK::MaxLength, 3)}),
              field({"score"}, Type::optional(scalar(TypeTag::Float64)),
                    {Constraint::with_f64(CK::MinF64, -1.5), Constraint::with_f64(CK::MaxF64, 2.0)}),
              field({"count"}, scalar(TypeTag::Uint64),
                    {Constraint::with_u64(CK::MinU64, 5), Constraint::with_u64(CK::MaxU64, 0x0102030405060708)}),
              field({"delta"}, scalar(TypeTag::Int64),
                    {Constraint::with_i64(CK::MinI64, -2), Constraint::with_i64(CK::MaxI64, 300)}),
              field({"when"}, scalar(TypeTag::Timestamp)),
              field({"site"}, scalar(TypeTag::String),
                    {Constraint::plain(CK::Email), Constraint::plain(CK::Url), Constraint::plain(CK::NonEmpty)}),
              field({"pos"}, Type::object({field({"x"}, scalar(TypeTag::Bool)), field({"y"}, scalar(TypeTag::Bytes))})),
          },
      .indexes = {IndexDef{"t", path({"meta", "tags"}), IndexKind::NonUnique}},
  }};
}

TEST(CatalogCodecBytes, EncodesVersionFourExactly) {
  // Byte equality pins the field order, integer widths and every tag value of version 4.
  EXPECT_EQ(encode_catalog_payload(create_v4_record()), kCreateV4);
  EXPECT_EQ(encode_catalog_payload(update_v4_record()), kUpdateV4);
}

TEST(CatalogCodecBytes, DecodesVersionFourExactly) {
  EXPECT_EQ(decode_catalog_payload(kCreateV4).value(), create_v4_record());
  EXPECT_EQ(decode_catalog_payload(kUpdateV4).value(), update_v4_record());
}

TEST(CatalogCodecBytes, ReadsOlderVersions) {
  auto k_string = [](std::vector<Constraint> constraints = {}) {
    return std::vector<FieldDef>{field({"k"}, scalar(TypeTag::String), std::move(constraints))};
  };
  auto create = [](std::vector<FieldDef> fields, std::optional<std::string> primary) {
    return CatalogRecordWire{Create{.name = "c", .id = 2, .schema_version = 1, .fields = std::move(fields),
                                    .primary_field = std::move(primary)}};
  };
  auto update = [](std::vector<FieldDef> fields) {
    return CatalogRecordWire{Update{.id = 2, .schema_version = 2, .fields = std::move(fields)}};
  };
  const auto non_empty = Constraint::plain(CK::NonEmpty);
  struct Case {
    const char* name;
    Bytes in;
    CatalogRecordWire expected;
  };
  // v1 and v2 new-version payloads are identical bytes, since version 2 only adds the primary name
  // to creates. None of these older layouts has an index list, so every expected record has no
  // indexes.
  for (const auto& c : std::vector<Case>{
           // Version 1: no constraints, no indexes, no primary field.
           {"v1 create", hex("01 00 01 00 02 00 00 00 01 00 00 00 'c' 01 00 00 00 "
                             "01 00 00 00 01 00 00 00 01 00 00 00 'k' 04"),
            create(k_string(), std::nullopt)},
           // Version 2 adds the primary field name.
           {"v2 create", hex("02 00 01 00 02 00 00 00 01 00 00 00 'c' 01 00 00 00 "
                             "01 00 00 00 01 00 00 00 01 00 00 00 'k' 04  01 00 00 00 'k'"),
            create(k_string(), "k")},
           {"v2 create without primary", hex("02 00 01 00 02 00 00 00 01 00 00 00 'c' 01 00 00 00 "
                                             "01 00 00 00 01 00 00 00 01 00 00 00 'k' 04  00 00 00 00"),
            create(k_string(), std::nullopt)},
           // Version 3 adds constraints.
           {"v3 create", hex("03 00 01 00 02 00 00 00 01 00 00 00 'c' 01 00 00 00 "
                             "01 00 00 00 01 00 00 00 01 00 00 00 'k' 04 01 00 00 00 0c  01 00 00 00 'k'"),
            create(k_string({non_empty}), "k")},
           {"v1 new version", hex("01 00 02 00 02 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 'k' 04"),
            update(k_string())},
           {"v2 new version", hex("02 00 02 00 02 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 'k' 04"),
            update(k_string())},
           {"v3 new version", hex("03 00 02 00 02 00 00 00 02 00 00 00 "
                                  "01 00 00 00 01 00 00 00 01 00 00 00 'k' 04 01 00 00 00 0c"),
            update(k_string({non_empty}))},
       }) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_catalog_payload(c.in);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(CatalogCodecBytes, EveryStrictPrefixIsUnexpectedEof) {
  // Every strict prefix of a valid payload, including the empty one, must fail as UnexpectedEof.
  // No other check may fire on data that is merely cut short.
  for (const Bytes& full : {kCreateV4, kUpdateV4}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(decode_error_text(ByteView(full).first(n)), "format error: invalid catalog payload: UnexpectedEof");
    }
  }
}

// --- Errors ---------------------------------------------------------------------------------

TEST(CatalogCodecErrors, ReportsEachDefect) {
  const std::string bad = "format error: invalid catalog payload: ";
  const std::string eof = bad + "UnexpectedEof";
  const std::string utf8 = bad + "InvalidUtf8";
  // Path errors are schema errors and carry no catalog payload prefix.
  const std::string bad_path = "schema error: invalid field path";
  // A field "f" of the given type bytes, with no constraints, then no indexes and no primary field.
  auto with_type = [](const Bytes& type) { return create_head().u32(1).path({"f"}).raw(type).u32(0).u32(0).u32(0); };
  // One field "f" of type String whose constraint list is `constraints`.
  auto with_constraints = [](const Bytes& constraints) {
    // Type tag 04 is String. The constraint bytes follow directly, and no index list is appended
    // because each case fails first.
    return create_head().u32(1).path({"f"}).u8(4).raw(constraints);
  };
  // No fields, then the index list `indexes` and no primary field.
  auto with_indexes = [](const Bytes& indexes) { return create_head().u32(0).raw(indexes); };
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // Several cases pin the order of checks. Version is judged before kind, and kind before the id
  // is read. A length limit fires before the bytes it announces, and all segments are read before
  // the path is validated. Counts of 0xffffffff with no data must report UnexpectedEof. The
  // primary field name shares the collection name limit and error. A version-3 new-version record
  // ends after its fields, so the u32 a version-4 reader would take as an index count is trailing.
  for (const auto& c : std::vector<Case>{
           {"empty", {}, eof},
           {"one byte", hex("04"), eof},
           {"version 0", W().u16(0).u16(1), bad + "UnknownCatalogPayloadVersion { got: 0 }"},
           {"version 5", W().u16(5).u16(1), bad + "UnknownCatalogPayloadVersion { got: 5 }"},
           {"version checked before kind", W().u16(65535).u16(9), bad + "UnknownCatalogPayloadVersion { got: 65535 }"},
           {"version only", W().u16(4), eof},
           {"three bytes", W().u16(4).u8(1), eof},
           {"kind 0", W().u16(4).u16(0), bad + "UnknownEntryKind { got: 0 }"},
           {"kind 3", W().u16(4).u16(3).u32(1), bad + "UnknownEntryKind { got: 3 }"},
           {"no id", W().u16(4).u16(1), eof},
           {"empty collection name", W().u16(4).u16(1).u32(1).u32(0), bad + "EmptyCollectionName"},
           {"name length checked before its bytes", W().u16(4).u16(1).u32(1).u32(2000),
            bad + "CollectionNameTooLong { got: 2000 }"},
           {"short name", W().u16(4).u16(1).u32(1).u32(5).raw(hex("'ab'")), eof},
           {"name not UTF-8", W().u16(4).u16(1).u32(1).u32(2).raw(hex("c3 28")), utf8},
           {"name with a surrogate", W().u16(4).u16(1).u32(1).u32(3).raw(hex("ed a0 80")), utf8},
           {"no schema version", W().u16(4).u16(1).u32(1).text("c"), eof},
           {"no field count", create_head(), eof},
           {"field count 4097", create_head().u32(4097), bad + "field count 4097 exceeds maximum 4096"},
           {"path of no segment", create_head().u32(1).u32(0), bad_path},
           {"empty segment", create_head().u32(1).path({"a", ""}).u8(4).u32(0).u32(0).u32(0), bad_path},
           {"segments read before the path is checked", create_head().u32(1).u32(2).text(""), eof},
           {"segment not UTF-8", create_head().u32(1).u32(1).u32(1).u8(0xff), utf8},
           {"no type tag", create_head().u32(1).path({"f"}), eof},
           {"type tag 12", with_type(hex("0c")), bad + "unknown type tag 12"},
           {"type tag 255", with_type(hex("ff")), bad + "unknown type tag 255"},
           {"optional without inner type", create_head().u32(1).path({"f"}).u8(8), eof},
           {"enum name not UTF-8", with_type(W().u8(11).u32(1).u32(1).u8(0xc0)), utf8},
           {"enum name count beyond the data", create_head().u32(1).path({"f"}).u8(11).u32(0xffffffff), eof},
           {"object member of no segment", with_type(W().u8(10).u32(1).u32(0)), bad_path},
           {"object member count beyond the data", create_head().u32(1).path({"f"}).u8(10).u32(0xffffffff), eof},
           {"constraint count 1048577", with_constraints(W().u32(1048577)),
            bad + "decode entry count 1048577 exceeds maximum 1048576"},
           {"no constraint tag", with_constraints(W().u32(1)), eof},
           {"constraint tag 0", with_constraints(W().u32(1).u8(0)), bad + "unknown constraint tag 0"},
           {"constraint tag 13", with_constraints(W().u32(1).u8(13)), bad + "unknown constraint tag 13"},
           {"short constraint payload", with_constraints(W().u32(1).u8(1).raw(hex("01 02 03"))), eof},
           {"regex not UTF-8", with_constraints(W().u32(1).u8(9).u32(1).u8(0xff)), utf8},
           {"no index count", create_head().u32(0), eof},
           {"index count 1048577", with_indexes(W().u32(1048577)),
            bad + "decode entry count 1048577 exceeds maximum 1048576"},
           {"no index kind", with_indexes(W().u32(1)), eof},
           {"index kind 0", with_indexes(W().u32(1).u8(0)), bad + "UnknownIndexKind { got: 0 }"},
           {"index kind 3", with_indexes(W().u32(1).u8(3)), bad + "UnknownIndexKind { got: 3 }"},
           {"index path of no segment", with_indexes(W().u32(1).u8(1).u32(0)), bad_path},
           {"empty index name", with_indexes(W().u32(1).u8(1).path({"f"}).u32(0)), bad + "EmptyIndexName"},
           {"index name 1024", with_indexes(W().u32(1).u8(2).path({"f"}).u32(1024)),
            bad + "IndexNameTooLong { got: 1024 }"},
           {"index name not UTF-8", with_indexes(W().u32(1).u8(1).path({"f"}).u32(1).u8(0x80)), utf8},
           {"no primary length", with_indexes(W().u32(0)), eof},
           {"primary name 2000", with_indexes(W().u32(0).u32(2000)), bad + "CollectionNameTooLong { got: 2000 }"},
           {"primary name not UTF-8", with_indexes(W().u32(0).u32(1).u8(0xff)), utf8},
           {"trailing byte", with_indexes(W().u32(0).u32(0).u8(0)), bad + "TrailingBytes"},
           {"trailing byte after v1 create", W().u16(1).u16(1).u32(1).text("c").u32(1).u32(0).u8(0),
            bad + "TrailingBytes"},
           {"new version truncated", W().u16(4).u16(2).u32(1), eof},
           {"trailing byte after new version", W().u16(4).u16(2).u32(1).u32(2).u32(0).u32(0).u8(7),
            bad + "TrailingBytes"},
           {"v3 new version has no index list", W().u16(3).u16(2).u32(1).u32(2).u32(0).u32(0),
            bad + "TrailingBytes"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error_text(c.in), c.error);
  }
}

TEST(CatalogCodecErrors, LimitPassesAndOneMoreFails) {
  // One minimal field: path f, type tag 0, no constraints. All fields in the limit case share path
  // f, so the decoder accepts duplicate paths.
  auto repeat_field = [](W& w) { w.path({"f"}).u8(0).u32(0); };
  struct Case {
    const char* name;
    std::function<Bytes(std::size_t)> build;
    std::size_t limit;
    std::string error;
  };
  // Each case builds exactly limit items, which must decode, then limit + 1, which must fail with
  // the named error. The name cases show that 1023 bytes is the longest name accepted.
  for (const auto& c : std::vector<Case>{
           {"collection name bytes",
            [](std::size_t n) {
              return W().u16(4).u16(1).u32(1).text(std::string(n, 'n')).u32(1).u32(0).u32(0).u32(0);
            },
            1023, "CollectionNameTooLong { got: 1024 }"},
           {"primary field name bytes",
            [](std::size_t n) { return create_head().u32(0).u32(0).text(std::string(n, 'p')); }, 1023,
            "CollectionNameTooLong { got: 1024 }"},
           {"index name bytes",
            [](std::size_t n) {
              return create_head().u32(0).u32(1).u8(1).path({"f"}).text(std::string(n, 'i')).u32(0);
            },
            1023, "IndexNameTooLong { got: 1024 }"},
           {"fields",
            [&](std::size_t n) {
              return create_head().u32(static_cast<std::uint32_t>(n)).repeat(n, repeat_field).u32(0).u32(0);
            },
            4096, "field count 4097 exceeds maximum 4096"},
           {"constraints of one field",
            [](std::size_t n) {
              // Tag 12 is a constraint with no payload, so each one adds a single byte.
              return create_head().u32(1).path({"f"}).u8(4).u32(static_cast<std::uint32_t>(n))
                  .repeat(n, [](W& w) { w.u8(12); }).u32(0).u32(0);
            },
            1048576, "decode entry count 1048577 exceeds maximum 1048576"},
           {"indexes",
            [](std::size_t n) {
              // Each index is kind 1, path f and name i.
              return create_head().u32(0).u32(static_cast<std::uint32_t>(n))
                  .repeat(n, [](W& w) { w.u8(1).path({"f"}).text("i"); }).u32(0);
            },
            1048576, "decode entry count 1048577 exceeds maximum 1048576"},
           // n Optional wrappers around Int64: the Int64 sits n levels below the field's type.
           {"optional nesting",
            [](std::size_t n) {
              // Thirty-two Optional wrappers around tag 1 decode. Thirty-three report the maximum
              // of 32.
              return create_head().u32(1).path({"f"}).repeat(n, [](W& w) { w.u8(8); }).u8(1).u32(0).u32(0).u32(0);
            },
            32, "TypeNestingTooDeep { max: 32 }"},
           // n List wrappers around an Object whose member type sits n + 1 levels down.
           {"list and object nesting",
            [](std::size_t n) {
              // The Object counts as a level, so 31 lists put the member type at depth 32 and 32
              // lists put it at 33.
              return create_head().u32(1).path({"f"}).repeat(n, [](W& w) { w.u8(9); })
                  .u8(10).u32(1).path({"m"}).u8(1).u32(0).u32(0).u32(0);
            },
            31, "TypeNestingTooDeep { max: 32 }"},
       }) {
    SCOPED_TRACE(c.name);
    auto at_limit = decode_catalog_payload(c.build(c.limit));
    EXPECT_TRUE(at_limit.has_value()) << at_limit.error().display();
    EXPECT_EQ(decode_error_text(c.build(c.limit + 1)), "format error: invalid catalog payload: " + c.error);
  }
}

TEST(CatalogDecodeError, DebugFormsAndConversion) {
  using K = CatalogDecodeError::Kind;
  struct Case {
    CatalogDecodeError error;
    std::string debug;
  };
  for (const auto& c : std::vector<Case>{
           {{K::UnexpectedEof}, "UnexpectedEof"},
           {{K::UnknownCatalogPayloadVersion, 5}, "UnknownCatalogPayloadVersion { got: 5 }"},
           {{K::UnknownEntryKind, 3}, "UnknownEntryKind { got: 3 }"},
           {{K::TrailingBytes}, "TrailingBytes"},
           {{K::TypeNestingTooDeep, 32}, "TypeNestingTooDeep { max: 32 }"},
           {{K::InvalidUtf8}, "InvalidUtf8"},
           {{K::CollectionNameTooLong, 2000}, "CollectionNameTooLong { got: 2000 }"},
           {{K::EmptyCollectionName}, "EmptyCollectionName"},
           {{K::IndexNameTooLong, 1024}, "IndexNameTooLong { got: 1024 }"},
           {{K::EmptyIndexName}, "EmptyIndexName"},
           {{K::UnknownIndexKind, 3}, "UnknownIndexKind { got: 3 }"},
       }) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug(), c.debug);
    // For every kind, conversion uses the debug text as the message and adds the fixed prefix to
    // the display form. It also tags the details with variant invalid_catalog_payload.
    DbError converted = to_db_error(c.error);
    EXPECT_EQ(converted.kind(), DbError::Kind::Format);
    EXPECT_EQ(converted.display(), "format error: invalid catalog payload: " + c.debug);
    EXPECT_EQ(converted.details(), (Details{{"message", c.debug}, {"variant", "invalid_catalog_payload"}}));
  }
}

// --- Meaning of the encoding ----------------------------------------------------------------

TEST(CatalogCodec, ObjectMemberConstraintsAreNotStored) {
  // The same MinLength goes on the object field and on its member m. Only the outer one comes
  // back, because members are written as path and type alone.
  auto min_length = Constraint::with_u64(CK::MinLength, 2);
  auto record = CatalogRecordWire{Update{
      .id = 1,
      .schema_version = 2,
      .fields = {field({"o"}, Type::object({field({"m"}, scalar(TypeTag::String), {min_length})}), {min_length})},
  }};
  auto decoded = std::get<Update>(decode_catalog_payload(encode_catalog_payload(record)).value().entry);
  ASSERT_EQ(decoded.fields.size(), 1u);
  EXPECT_EQ(decoded.fields[0].constraints, std::vector<Constraint>{min_length});
  EXPECT_TRUE(decoded.fields[0].type.fields().at(0).constraints.empty());
}

TEST(CatalogCodec, AbsentAndEmptyPrimaryFieldBothReadBackAsAbsent) {
  // An empty name is written with length 0, the same bytes as an absent one, so both decode as
  // absent.
  for (std::optional<std::string> primary : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto record = CatalogRecordWire{Create{.name = "c", .id = 1, .primary_field = primary}};
    auto decoded = std::get<Create>(decode_catalog_payload(encode_catalog_payload(record)).value().entry);
    EXPECT_EQ(decoded.primary_field, std::nullopt);
  }
}

TEST(CatalogCodec, CheckedEncodingRefusesWhatCouldNotBeRead) {
  const std::string bad = "format error: invalid catalog payload: ";
  auto nested = scalar(TypeTag::Int64);
  // Thirty-three wrappers, one past the 32 levels the decoder accepts.
  for (int i = 0; i < 33; ++i) nested = Type::optional(nested);
  struct Case {
    const char* name;
    CatalogRecordWire record;
    std::string error;  // empty: accepted
  };
  // The checked encoder must refuse exactly what decoding would reject, with the same error text.
  // On success its bytes must equal those of the unchecked encoder.
  for (const auto& c : std::vector<Case>{
           {"ordinary", create_v4_record(), ""},
           {"4097 fields",
            {Update{.id = 1,
                    .schema_version = 2,
                    .fields = std::vector<FieldDef>(4097, field({"f"}, scalar(TypeTag::Bool)))}},
            bad + "field count 4097 exceeds maximum 4096"},
           {"type too deep", {Update{.id = 1, .schema_version = 2, .fields = {field({"f"}, nested)}}},
            bad + "TypeNestingTooDeep { max: 32 }"},
           {"empty index name",
            {Update{.id = 1, .schema_version = 2, .indexes = {IndexDef{"", path({"f"}), IndexKind::Unique}}}},
            bad + "EmptyIndexName"},
           {"index path without segments",
            {Update{.id = 1, .schema_version = 2, .indexes = {IndexDef{"i", path({}), IndexKind::Unique}}}},
            "schema error: invalid field path"},
           {"object member with an empty segment",
            {Update{.id = 1,
                    .schema_version = 2,
                    .fields = {field({"o"}, Type::object({field({""}, scalar(TypeTag::Bool))}))}}},
            "schema error: invalid field path"},
           {"primary field name 1024 bytes",
            {Create{.name = "c", .id = 1, .primary_field = std::string(1024, 'p')}},
            bad + "CollectionNameTooLong { got: 1024 }"},
           {"collection name 1024 bytes", {Create{.name = std::string(1024, 'c'), .id = 1}},
            bad + "CollectionNameTooLong { got: 1024 }"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = encode_checked_catalog_payload(c.record);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, encode_catalog_payload(c.record));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
}

// --- Generated records ----------------------------------------------------------------------

// Random records within every decode limit. Object members carry no constraints and primary field
// names are never empty, since neither survives encoding.
class RecordGenerator {
 public:
  // mt19937_64 output is fixed by the standard, so a given seed yields the same records on every
  // platform.
  explicit RecordGenerator(std::uint64_t seed) : rng_(seed) {}

  CatalogRecordWire record() {
    // Half the records are creates. Ids and schema versions take random values across their full
    // width.
    if (coin()) {
      return {Create{.name = text(1, 12),
                     .id = static_cast<CollectionId>(rng_()),
                     .schema_version = static_cast<std::uint32_t>(rng_()),
                     .fields = fields(),
                     .indexes = indexes(),
                     .primary_field = coin() ? std::optional<std::string>(text(1, 8)) : std::nullopt}};
    }
    return {Update{.id = static_cast<CollectionId>(rng_()),
                   .schema_version = static_cast<std::uint32_t>(rng_()),
                   .fields = fields(),
                   .indexes = indexes()}};
  }

 private:
  // n must be above zero; the result lies in [0, n).
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool coin() { return below(2) == 0; }

  // Between min and max pieces, some of them multi-byte characters or characters that need
  // escaping in debug forms.
  std::string text(std::size_t min, std::size_t max) {
    // The NUL piece needs an explicit length, since a string_view built from "\0" alone would be
    // empty. Pieces are counted rather than bytes, so 12 pieces of at most 4 bytes stay far below
    // the 1023-byte name limit.
    static constexpr std::string_view kPieces[] = {"a", "b", "z", "_", " ", "\"", "\\", "\n", std::string_view("\0", 1),
                                                   "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x99\x82"};
    std::size_t n = min + below(max - min + 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  FieldPath field_path() {
    std::vector<std::string> segments;
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) segments.push_back(text(1, 5));
    return FieldPath::unchecked(std::move(segments));
  }

  // A type whose deepest part lies at most `budget` levels below it.
  Type type(std::size_t budget) {
    // At budget 0 only tags 0 to 7 are drawn, and the default branch casts them to scalars. A
    // higher budget also draws 8 to 11, and wrappers and object members recurse with one level
    // less.
    std::uint64_t pick = budget == 0 ? below(8) : below(12);
    switch (pick) {
      case 8: return Type::optional(type(budget - 1));
      case 9: return Type::list(type(budget - 1));
      case 10: {
        std::vector<FieldDef> members;
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          // Members get no constraints because the encoding drops them.
          members.push_back(FieldDef{field_path(), type(budget - 1), {}});
        }
        return Type::object(std::move(members));
      }
      case 11: {
        std::vector<std::string> names;
        for (std::size_t i = 0, n = below(4); i < n; ++i) names.push_back(text(0, 4));
        return Type::enumeration(std::move(names));
      }
      default: return Type::scalar(static_cast<TypeTag>(pick));
    }
  }

  // Occasionally a chain of wrappers reaching the deepest level allowed.
  Type field_type() {
    // Nineteen in twenty field types stay within three levels. The rest wrap a scalar in
    // kMaxTypeNesting Optional or List layers.
    if (below(20) != 0) return type(3);
    Type t = Type::scalar(static_cast<TypeTag>(below(8)));
    for (std::size_t i = 0; i < kMaxTypeNesting; ++i) t = coin() ? Type::optional(t) : Type::list(t);
    return t;
  }

  double bound() {
    double d;
    // Any 64-bit pattern is reinterpreted, so bounds include infinities, subnormals and negative
    // zero. NaN is redrawn because it never compares equal to itself.
    do d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_())); while (std::isnan(d));
    return d;
  }

  Constraint constraint() {
    // Draws kind values 1 to 12. Numeric kinds get a random bound, Regex gets text, and the rest
    // become plain constraints.
    auto kind = static_cast<CK>(1 + below(12));
    switch (kind) {
      case CK::MinI64:
      case CK::MaxI64: return Constraint::with_i64(kind, static_cast<std::int64_t>(rng_()));
      case CK::MinU64:
      case CK::MaxU64:
      case CK::MinLength:
      case CK::MaxLength: return Constraint::with_u64(kind, rng_());
      case CK::MinF64:
      case CK::MaxF64: return Constraint::with_f64(kind, bound());
      case CK::Regex: return Constraint::regex(text(0, 6));
      default: return Constraint::plain(kind);
    }
  }

  std::vector<FieldDef> fields() {
    std::vector<FieldDef> out;
    // Zero to six fields, each with zero to three constraints, far inside the decode limits.
    for (std::size_t i = 0, n = below(7); i < n; ++i) {
      std::vector<Constraint> constraints;
      for (std::size_t j = 0, m = below(4); j < m; ++j) constraints.push_back(constraint());
      out.push_back(FieldDef{field_path(), field_type(), std::move(constraints)});
    }
    return out;
  }

  std::vector<IndexDef> indexes() {
    std::vector<IndexDef> out;
    for (std::size_t i = 0, n = below(4); i < n; ++i) {
      // Names are never empty, since an empty index name fails decoding with EmptyIndexName.
      out.push_back(IndexDef{text(1, 6), field_path(), coin() ? IndexKind::Unique : IndexKind::NonUnique});
    }
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(CatalogCodecGenerated, RoundTripsRandomRecords) {
  RecordGenerator gen(0x5eed'ca7a'1090);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    CatalogRecordWire record = gen.record();
    Bytes payload = encode_catalog_payload(record);
    auto decoded = decode_catalog_payload(payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Record equality after decoding and byte equality after re-encoding together show that
    // encoding is deterministic for generated records.
    ASSERT_EQ(*decoded, record);
    ASSERT_EQ(encode_catalog_payload(*decoded), payload);
    // Cuts the payload at zero, at half and at one byte short. A payload always holds at least the
    // 4-byte version and kind, so size() - 1 does not wrap.
    for (std::size_t n : {std::size_t{0}, payload.size() / 2, payload.size() - 1}) {
      ASSERT_EQ(decode_error_text(ByteView(payload).first(n)), "format error: invalid catalog payload: UnexpectedEof");
    }
  }
}

// Corrupt payloads must fail with a catalog error and never crash (under ASan, an allocation sized
// by a corrupt count would show too); what decodes must encode to something that decodes to the
// same record again.
TEST(CatalogCodecGenerated, SurvivesMutatedPayloads) {
  RecordGenerator gen(0xf022);
  std::mt19937_64 rng(0xbadc0de);
  auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint32_t kInteresting[] = {0, 1, 2, 3, 4, 5, 12, 33, 1023, 1024, 4096, 4097,
                                                   1048576, 1048577, 0x7fffffff, 0xffffffff};
  // The corpus mixes the two hand-written vectors with 64 random encodings.
  std::vector<Bytes> corpus = {kCreateV4, kUpdateV4};
  for (int i = 0; i < 64; ++i) corpus.push_back(encode_catalog_payload(gen.record()));

  int decoded_count = 0;
  for (int i = 0; i < 30000; ++i) {
    Bytes p = corpus[below(corpus.size())];
    // Each iteration applies one to three mutations to a copy of a corpus entry.
    for (std::size_t m = 0, n = 1 + below(3); m < n; ++m) {
      switch (below(6)) {
        case 0:
          if (!p.empty()) p[below(p.size())] = static_cast<std::uint8_t>(rng());
          break;
        // Truncates to any length from zero to the full size.
        case 1: p.resize(below(p.size() + 1)); break;
        case 2: {
          std::size_t at = below(p.size() + 1);
          for (std::size_t k = 0, len = 1 + below(8); k < len; ++k) {
            p.insert(p.begin() + at, static_cast<std::uint8_t>(rng()));
          }
          break;
        }
        case 3:
          if (!p.empty()) {
            std::size_t at = below(p.size());
            // The erase length is 1 to 8, capped at p.size() - at so it never passes the end.
            p.erase(p.begin() + at, p.begin() + at + 1 + below(std::min<std::size_t>(8, p.size() - at)));
          }
          break;
        case 4:
          // Puts a little-endian word at any offset, whether aligned or not. The word is either a
          // value on one side of a tested limit or an extreme count.
          if (p.size() >= 4) store_le(p.data() + below(p.size() - 3), kInteresting[below(std::size(kInteresting))]);
          break;
        case 5:
          // Rewrites the version to 1 to 5. Bytes laid out for one version are then read under
          // another layout, or under the unknown version 5.
          if (p.size() >= 2) store_le(p.data(), static_cast<std::uint16_t>(1 + below(5)));
          break;
      }
    }
    auto result = decode_catalog_payload(p);
    if (result) {
      ++decoded_count;
      // A payload that decodes need not be in encoder form, so the check is that re-encoding is
      // stable: it must decode and encode back to the same bytes.
      Bytes again = encode_catalog_payload(*result);
      auto redecoded = decode_catalog_payload(again);
      ASSERT_TRUE(redecoded.has_value()) << redecoded.error().display();
      ASSERT_EQ(encode_catalog_payload(*redecoded), again);
      continue;
    }
    const DbError& e = result.error();
    const auto* format = e.as<FormatError>();
    const auto* schema = e.as<SchemaError>();
    // Any failure must be one of these two error kinds. Anything else fails the test.
    ASSERT_TRUE((format && format->kind == FormatError::Kind::InvalidCatalogPayload) ||
                (schema && schema->kind == SchemaError::Kind::InvalidFieldPath))
        << e.display();
  }
  // The mutations must leave some payloads readable, or the second half of the check is idle.
  EXPECT_GT(decoded_count, 100);
}

}  // namespace
}  // namespace zarnith
