/*
 * Holds what the payload versions share: the prefix codec, the value-count and trailing-byte
 * checks, and the body walk of versions 1 and 2. encode_record_prefix and decode_record_prefix
 * write and read the fields up to the primary key, and the encoder also appends the value count.
 * Versions 1 and 2 both go through each_one_segment_value. It pairs each stored value with the
 * next one-segment non-key definition, so decoding and checking walk the same definitions in the
 * same order.
 */
#include "record/payload_common.hpp"

#include <algorithm>

namespace zarnith {


std::vector<const FieldDef*> non_pk_defs_in_order(std::span<const FieldDef> fields, std::string_view pk_name) {
  std::vector<const FieldDef*> out;
  for (const FieldDef& def : fields) {
    if (is_one_segment_value_def(def, pk_name)) out.push_back(&def);
  }
  return out;
}

std::vector<const FieldDef*> non_pk_defs_v3_in_order(std::span<const FieldDef> fields, std::string_view pk_name) {
  std::vector<const FieldDef*> out;
  for (const FieldDef& def : fields) {
    if (!is_primary_key_def(def, pk_name)) out.push_back(&def);
  }
  return out;
}

Status encode_record_prefix(Bytes& out, const RecordPrefix& prefix, const Type& pk_type, std::size_t value_count) {
  append_le(out, prefix.version);
  append_le(out, prefix.collection_id);
  append_le(out, prefix.schema_version);
  out.push_back(static_cast<std::uint8_t>(prefix.op));
  ZARNITH_CHECK(encode_tagged_scalar(out, prefix.primary_key, pk_type.tag()));
  // A delete stores count 0 whatever value_count is passed, which take_value_count requires on
  // read.
  append_le(out, static_cast<std::uint32_t>(prefix.op == RecordOp::Delete ? 0 : value_count));
  return {};
}

Result<RecordPrefix> decode_record_prefix(Cursor& cursor, const Type& pk_type) {
  RecordPrefix prefix;
  prefix.version = ZARNITH_TRY(cursor.take_u16());
  // The version is validated before any other field is read, so an unknown version fails even on
  // an otherwise truncated payload.
  if (prefix.version < kRecordPayloadV1 || prefix.version > kRecordPayloadV3) {
    return fail(FormatError::unknown_record_payload_version(prefix.version));
  }
  prefix.collection_id = ZARNITH_TRY(cursor.take_u32());
  prefix.schema_version = ZARNITH_TRY(cursor.take_u32());
  prefix.op = static_cast<RecordOp>(ZARNITH_TRY(cursor.take_u8()));
  prefix.primary_key = ZARNITH_TRY(decode_tagged_scalar(cursor, pk_type.tag()));
  return prefix;
}

Result<std::uint32_t> take_value_count(Cursor& cursor, RecordOp op, std::size_t expected) {
  std::uint32_t count = ZARNITH_TRY(cursor.take_u32());
  // An insert or replace expecting 3 values with a stored count of 2 fails here, and so does a
  // delete with any nonzero count.
  if (count != (op == RecordOp::Delete ? 0 : expected)) {
    return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
  }
  return count;
}

Status check_record_payload_consumed(const Cursor& cursor) {
  if (!cursor.at_end()) return fail(FormatError::simple(FormatError::Kind::TrailingRecordPayload));
  return {};
}

namespace {

// Reads the value count of a version 1 or 2 body, then calls `on_value(def, count)` with the
// definition of each value (those non_pk_defs_in_order lists, walked in place), and checks that
// nothing follows the last one.
template <class OnValue>
Status each_one_segment_value(Cursor& cursor, RecordOp op, std::string_view pk_name, std::span<const FieldDef> fields,
                              OnValue&& on_value) {
  const auto is_value_def = [&](const FieldDef& def) { return is_one_segment_value_def(def, pk_name); };
  const auto expected = static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), is_value_def));
  std::uint32_t count = ZARNITH_TRY(take_value_count(cursor, op, expected));
  auto def = fields.begin();
  for (std::uint32_t i = 0; i < count; ++i, ++def) {
    // Since count equals the number of matching definitions (or is 0), find_if finds the i-th
    // value definition before fields.end(); the loop's ++def moves past that match so the next
    // search starts after it.
    def = std::find_if(def, fields.end(), is_value_def);
    ZARNITH_CHECK(on_value(*def, count));
  }
  return check_record_payload_consumed(cursor);
}

}  // namespace

Result<DecodedRecord> decode_one_segment_record_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                     std::span<const FieldDef> fields,
                                                     RecordValueDecoder decode_value) {
  DecodedRecord record{prefix.collection_id, prefix.schema_version, prefix.op, std::move(prefix.primary_key), {}};
  std::vector<RowTree::value_type> values;
  ZARNITH_CHECK(each_one_segment_value(cursor, record.op, pk_name, fields, [&](const FieldDef& def, std::uint32_t count) -> Status {
    // The first value reserves room for all of them at once; a delete never reaches this, so its
    // values stay empty.
    if (values.empty()) values.reserve(count + 1);  // and the primary key, which the caller adds
    values.emplace_back(def.path.first(), ZARNITH_TRY(decode_value(cursor, def.type)));
    return {};
  }));
  record.values = RowTree::of_entries(std::move(values));
  return record;
}

Status check_one_segment_record_body(Cursor& cursor, RecordOp op, std::string_view pk_name,
                                     std::span<const FieldDef> fields) {
  return each_one_segment_value(cursor, op, pk_name, fields, [&](const FieldDef& def, std::uint32_t) {
    // Each value is checked against its declared type without being built; the count and
    // trailing-byte checks are the same ones decoding uses.
    return check_row_value(cursor, def.type);
  });
}

}  // namespace zarnith
