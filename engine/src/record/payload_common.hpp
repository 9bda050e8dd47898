// Record payloads: one row written, replaced or deleted, the payload of one Record segment. This
// module owns what every payload version shares; the values' layouts are in payload_v1.hpp,
// payload_v2.hpp and payload_v3.hpp, and payload_any.hpp decodes a stored payload of any version.
//
// Common prefix (little-endian):
//   0   version          u16: 1, 2 or 3 (1 is only read; 2 and 3 are written)
//   2   collection id    u32
//   6   schema version   u32, the version of the collection's schema the row was written under
//   10  operation        u8: 1 insert, 2 replace, 3 delete
//   11  primary key      tagged scalar of the primary-key field's type
//   ..  value count      u32
// then the values, and nothing after the last one.
//
// A payload is valid when its count is 0 for a delete and, for any other operation byte, exactly
// the number of values its version expects from the schema it was written under; decoders take
// any operation byte (replay gives the codes their meaning). The primary-key field is never among
// the values.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "zarnith/row_value.hpp"

namespace zarnith {

// Any byte is representable; only these three are written.
enum class RecordOp : std::uint8_t { Insert = 1, Replace = 2, Delete = 3 };

// One payload value and the definition it is encoded with. The definition is borrowed from the
// field list the payload is built from.
struct FieldValue {
  const FieldDef* def;
  RowValue value;
};

struct DecodedRecord {
  CollectionId collection_id = 0;
  std::uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  ScalarValue primary_key;
  // The non-primary-key values by path; empty for a delete.
  RowTree values;
};

// Everything before the value count.
struct RecordPrefix {
  std::uint16_t version = 0;
  CollectionId collection_id = 0;
  std::uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  ScalarValue primary_key;
};

// The primary-key field: the definition whose path is the one segment `pk_name`.
inline bool is_primary_key_def(const FieldDef& def, std::string_view pk_name) {
  return def.path.size() == 1 && def.path.first() == pk_name;
}

// The values of versions 1 and 2: every one-segment definition except the primary key, in schema
// order. The pointers refer into `fields`.
std::vector<const FieldDef*> non_pk_defs_in_order(std::span<const FieldDef> fields, std::string_view pk_name);
// Whether `def` is one of those.
inline bool is_one_segment_value_def(const FieldDef& def, std::string_view pk_name) {
  return def.path.size() == 1 && !is_primary_key_def(def, pk_name);
}

// The values of version 3: every definition except the primary key, multi-segment ones included.
std::vector<const FieldDef*> non_pk_defs_v3_in_order(std::span<const FieldDef> fields, std::string_view pk_name);

// Appends the prefix and the value count: 0 for a delete, else value_count. The primary key must
// be of the variant of pk_type (RecordPayloadTypeMismatch otherwise).
Status encode_record_prefix(Bytes& out, const RecordPrefix& prefix, const Type& pk_type, std::size_t value_count);

// Reads the prefix; a version other than 1 to 3 is UnknownRecordPayloadVersion.
Result<RecordPrefix> decode_record_prefix(Cursor& cursor, const Type& pk_type);

// Reads the value count and checks it against the op: 0 for a delete, else `expected`
// (RecordPayloadTypeMismatch otherwise).
Result<std::uint32_t> take_value_count(Cursor& cursor, RecordOp op, std::size_t expected);

// Rewrites the operation byte of an encoded payload in place (it sits at a fixed offset of the
// prefix); the rest of the payload is the same for an insert and a replacement of one row.
inline constexpr std::size_t kRecordOpOffset = 10;
// The other fixed places of the prefix, for readers of a payload already known to decode.
inline constexpr std::size_t kRecordSchemaVersionOffset = 6;
inline constexpr std::size_t kRecordPrimaryKeyOffset = 11;
// The payload versions (the first field of the prefix): 1 is only read, 2 and 3 are written.
inline constexpr std::uint16_t kRecordPayloadV1 = 1;
inline constexpr std::uint16_t kRecordPayloadV2 = 2;
inline constexpr std::uint16_t kRecordPayloadV3 = 3;
inline void set_record_payload_op(Bytes& payload, RecordOp op) { payload[kRecordOpOffset] = static_cast<std::uint8_t>(op); }

// TrailingRecordPayload unless the cursor is at the end.
Status check_record_payload_consumed(const Cursor& cursor);

// Versions 1 and 2 differ only in how one value is read. Their body, after the prefix: the count,
// then one value per non_pk_defs_in_order definition, entered under its single segment.
using RecordValueDecoder = Result<RowValue> (*)(Cursor& cursor, const Type& declared);
Result<DecodedRecord> decode_one_segment_record_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                     std::span<const FieldDef> fields, RecordValueDecoder decode_value);
// Checks a version 2 body as decode_one_segment_record_body with decode_row_value reads it, without
// building the values: what one accepts the other accepts.
Status check_one_segment_record_body(Cursor& cursor, RecordOp op, std::string_view pk_name,
                                     std::span<const FieldDef> fields);

}  // namespace zarnith
