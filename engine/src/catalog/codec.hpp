// Catalog records: the payload of a catalog segment, one change to the set of collections.
//
// Payload (little-endian; "text" is a u32 byte length followed by that many bytes of UTF-8):
//   0  version  u16   written as 4; 1..4 are read
//   2  kind     u16   1 CreateCollection, 2 NewSchemaVersion
//   4  body
//
// CreateCollection body: id u32; name text (1..1023 bytes); schema version u32; field list;
//   index list (version 4 only); primary field name text, length 0 = none, at most 1023 bytes
//   (versions 2..4 only).
// NewSchemaVersion body: id u32; schema version u32; field list; index list (version 4 only).
//
// Field list: count u32 (at most 4096), then per field: path, type, and in versions 3..4 a
//   constraint list: count u32 (at most 1,048,576), then per constraint a tag byte and its payload:
//   1 MinI64, 2 MaxI64 (i64); 3 MinU64, 4 MaxU64, 7 MinLength, 8 MaxLength (u64); 5 MinF64,
//   6 MaxF64 (the f64 bit pattern); 9 Regex (pattern text); 10 Email, 11 Url, 12 NonEmpty (none).
// Field path: segment count u32 (at least 1), then each segment as text (non-empty).
// Type: tag byte (the Type discriminant), then: nothing for 0..7; the inner type for 8 Optional
//   and 9 List; for 10 Object a u32 member count and per member a path and a type (members carry
//   no constraints); for 11 Enum a u32 name count and each name as text.
// Index list: count u32 (at most 1,048,576), then per index: kind byte (1 Unique, 2 NonUnique),
//   path, name text (1..1023 bytes).
//
// A payload is valid when it is read to its last byte with every count and length within the
// limits above, every text is UTF-8, every path is well-formed and no type nests more than 32
// levels below a field's own type (at most 33 levels in all). Older versions lack the parts noted
// above; a record decoded from them has empty constraint lists, no indexes and, for version 1, no
// primary field. Decoding allocates in proportion to the bytes present, never to a stored count.
//
// The encoder always writes version 4 and checks nothing: a record whose contents break a decode
// limit encodes but will not decode. Writers that take fields from callers encode through
// `encode_checked_catalog_payload`, which refuses such records before anything reaches the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

inline constexpr std::uint16_t kCatalogPayloadVersion = 4;
inline constexpr std::uint16_t kOldestCatalogPayloadVersion = 1;
inline constexpr std::uint16_t kCatalogEntryCreateCollection = 1;
inline constexpr std::uint16_t kCatalogEntryNewSchemaVersion = 2;
// Collection names, primary field names and index names.
inline constexpr std::size_t kMaxCollectionNameLen = 1023;
inline constexpr std::size_t kMaxIndexNameLen = 1023;
inline constexpr std::uint32_t kMaxCatalogFields = 4096;
// Levels allowed below a field's own type.
inline constexpr std::size_t kMaxTypeNesting = 32;

// The two kinds of catalog record. They live outside CatalogRecordWire so that they are complete
// (and default-constructible) where the variant over them is declared.
struct CreateCollectionRecord {
  std::string name;
  CollectionId id = 0;
  std::uint32_t schema_version = 1;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  std::optional<std::string> primary_field;

  bool operator==(const CreateCollectionRecord&) const = default;
};

struct NewSchemaVersionRecord {
  CollectionId id = 0;
  std::uint32_t schema_version = 0;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;

  bool operator==(const NewSchemaVersionRecord&) const = default;
};

struct CatalogRecordWire {
  using CreateCollection = CreateCollectionRecord;
  using NewSchemaVersion = NewSchemaVersionRecord;

  std::variant<CreateCollection, NewSchemaVersion> entry;

  bool operator==(const CatalogRecordWire&) const = default;
};

// What went wrong while reading a catalog payload, for the failures that have no message of their
// own. It reaches users only through `to_db_error`, as the message of InvalidCatalogPayload.
struct CatalogDecodeError {
  enum class Kind {
    UnexpectedEof,
    UnknownCatalogPayloadVersion,  // value: the version read
    UnknownEntryKind,              // value: the kind read
    TrailingBytes,
    TypeNestingTooDeep,            // value: the allowed maximum
    InvalidUtf8,
    CollectionNameTooLong,         // value: the length read (collection or primary field name)
    EmptyCollectionName,
    IndexNameTooLong,              // value: the length read
    EmptyIndexName,
    UnknownIndexKind,              // value: the kind byte read
  };
  Kind kind;
  std::uint64_t value = 0;

  // "UnexpectedEof", "UnknownEntryKind { got: 3 }", "TypeNestingTooDeep { max: 32 }".
  std::string debug() const;
  bool operator==(const CatalogDecodeError&) const = default;
};

// The format error InvalidCatalogPayload whose message is the debug form of `e`.
DbError to_db_error(const CatalogDecodeError& e);

// Always version 4; never fails.
Bytes encode_catalog_payload(const CatalogRecordWire& record);

// Fails with the format error InvalidCatalogPayload (a decode error's debug form, or one of the
// limit messages), or with the schema error InvalidFieldPath for a path with no or an empty segment.
Result<CatalogRecordWire> decode_catalog_payload(ByteView payload);

// The encoded record, or the error reading it back would report (a payload above the segment
// payload limit, or a decode error): what a writer calls before putting a record built from caller
// input into the log, so that replay can always read it back.
Result<Bytes> encode_checked_catalog_payload(const CatalogRecordWire& record);

// The pieces the two operations above are built from; nothing else calls them.
namespace catalog_codec {

// A read position over a borrowed payload. Short reads fail with UnexpectedEof and leave the
// position unchanged. Unlike the record cursor, lengths are not capped at 16 MiB: they are bounded
// by the bytes present.
class Cursor {
 public:
  explicit Cursor(ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  Result<std::uint8_t> take_u8();
  Result<std::uint16_t> take_u16();
  Result<std::uint32_t> take_u32();
  Result<std::uint64_t> take_u64();
  // The next n bytes, borrowed from the payload.
  Result<ByteView> take_bytes(std::uint64_t n);
  // The next n bytes as text; InvalidUtf8 unless they are UTF-8.
  Result<std::string> take_text(std::uint64_t n);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

void encode_type(Bytes& out, const Type& type);
// `depth` is 0 for a field's own type and one more for each enclosing Optional, List or Object.
Result<Type> decode_type(Cursor& cursor, std::size_t depth);

// The field list with constraints (the layout of versions 3 and 4).
void encode_fields_v3(Bytes& out, const std::vector<FieldDef>& fields);
Result<std::vector<FieldDef>> decode_fields(Cursor& cursor, std::uint16_t payload_version);

void encode_indexes(Bytes& out, const std::vector<IndexDef>& indexes);
Result<std::vector<IndexDef>> decode_indexes(Cursor& cursor);

Result<FieldPath> decode_field_path(Cursor& cursor);
Result<std::optional<std::string>> decode_optional_primary_name(Cursor& cursor);

}  // namespace catalog_codec
}  // namespace zarnith
