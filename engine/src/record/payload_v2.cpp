#include "record/payload_v2.hpp"

namespace zarnith {

Result<Bytes> encode_record_payload_v2_op(CollectionId collection_id, std::uint32_t schema_version, RecordOp op,
                                          const ScalarValue& primary_key, const Type& pk_type,
                                          std::span<const FieldValue> values) {
  Bytes out;
  // Room for the prefix and a small value each, so that a typical row grows the buffer once at most.
  out.reserve(32 + 16 * values.size());
  RecordPrefix prefix{kRecordPayloadV2, collection_id, schema_version, op, primary_key};
  ZARNITH_CHECK(encode_record_prefix(out, prefix, pk_type, values.size()));
  if (op == RecordOp::Delete) return out;
  for (const FieldValue& v : values) ZARNITH_CHECK(encode_row_value(out, v.value, v.def->type));
  return out;
}

Result<DecodedRecord> decode_record_payload_v2_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields) {
  return decode_one_segment_record_body(cursor, std::move(prefix), pk_name, fields, decode_row_value);
}

}  // namespace zarnith
