/*
 * Picks the field list a stored record payload is read with, then decodes or checks the payload by
 * its payload version. fields_for_record_decode reads the schema version at a fixed offset without
 * decoding anything else. It decodes the prefix only when an older version has no registered list,
 * and then takes the value count to trim the current list.
 */
#include "record/payload_any.hpp"

#include "record/payload_v1.hpp"
#include "record/payload_v2.hpp"
#include "record/payload_v3.hpp"

namespace zarnith {
namespace {

// The schema version sits at offset 6; a payload too short to hold it fails in its decoder.
constexpr std::size_t kSchemaVersionOffset = 6;

// Keeps the primary-key field, every multi-segment field and the first `value_count` other
// one-segment fields of the current list, in its order.
std::vector<FieldDef> rebuild_fields(const std::vector<FieldDef>& current, std::string_view pk_name,
                                     std::uint32_t value_count) {
  std::vector<FieldDef> out;
  std::uint32_t others = 0;
  for (const FieldDef& def : current) {
    if (def.path.size() == 1 && !is_primary_key_def(def, pk_name)) {
      // Each one-segment non-key field past the first value_count is dropped: current [id, a, b,
      // c, x.y] with pk id and value_count 2 gives [id, a, b, x.y].
      if (others == value_count) continue;
      ++others;
    }
    out.push_back(def);
  }
  return out;
}

}  // namespace

Result<RecordFieldList> fields_for_record_decode(const RecordSchemaHistory& collection, ByteView payload,
                                                 std::string_view pk_name, const Type& pk_type) {
  const std::vector<FieldDef>& current = collection.current_fields;
  // A payload too short to hold the schema version gets the current list, and its decoder then
  // reports the truncation.
  if (payload.size() < kSchemaVersionOffset + 4) return RecordFieldList::borrowed(current);
  std::uint32_t version = load_le<std::uint32_t>(payload.data() + kSchemaVersionOffset);
  if (version >= collection.current_version) return RecordFieldList::borrowed(current);
  if (const std::vector<FieldDef>* registered = collection.fields_of_version(version)) {
    return RecordFieldList::borrowed(*registered);
  }
  Cursor cursor(payload);
  RecordPrefix prefix = ZARNITH_TRY(decode_record_prefix(cursor, pk_type));
  std::uint32_t value_count = 0;
  // A delete's count is not read, so no one-segment value field is kept for it.
  if (prefix.op != RecordOp::Delete) value_count = ZARNITH_TRY(cursor.take_u32());
  return RecordFieldList::owned(rebuild_fields(current, pk_name, value_count));
}

Result<RecordPrefix> check_record_payload_any(ByteView payload, std::string_view pk_name,
                                              std::span<const FieldDef> fields, const Type& pk_type) {
  Cursor cursor(payload);
  RecordPrefix prefix = ZARNITH_TRY(decode_record_prefix(cursor, pk_type));
  // Version 2 is checked without building values; versions 1 and 3 are decoded in full and the
  // result dropped, so both paths accept the same payloads.
  if (prefix.version == kRecordPayloadV2) {
    ZARNITH_CHECK(check_one_segment_record_body(cursor, prefix.op, pk_name, fields));
    return prefix;
  }
  if (auto decoded = decode_record_payload_any(payload, pk_name, fields, pk_type); !decoded) {
    return fail(std::move(decoded.error()));
  }
  return prefix;
}

Result<DecodedRecord> decode_record_payload_any(ByteView payload, std::string_view pk_name,
                                                std::span<const FieldDef> fields, const Type& pk_type) {
  Cursor cursor(payload);
  RecordPrefix prefix = ZARNITH_TRY(decode_record_prefix(cursor, pk_type));
  switch (prefix.version) {
    case kRecordPayloadV1: return decode_record_payload_v1_body(cursor, std::move(prefix), pk_name, fields);
    case kRecordPayloadV2: return decode_record_payload_v2_body(cursor, std::move(prefix), pk_name, fields);
    case kRecordPayloadV3: return decode_record_payload_v3_body(cursor, std::move(prefix), pk_name, fields);
    default: return fail(FormatError::unknown_record_payload_version(prefix.version));
  }
}

}  // namespace zarnith
