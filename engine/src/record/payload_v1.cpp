/*
 * Reads version 1 bodies by plugging a tagged-scalar reader into the shared one-segment walk, so
 * each value is read as a scalar of its field's declared type tag.
 */
#include "record/payload_v1.hpp"

namespace zarnith {
namespace {

Result<RowValue> decode_tagged_scalar_value(Cursor& cursor, const Type& declared) {
  return RowValue(ZARNITH_TRY(decode_tagged_scalar(cursor, declared.tag())));
}

}  // namespace

Result<DecodedRecord> decode_record_payload_v1_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields) {
  return decode_one_segment_record_body(cursor, std::move(prefix), pk_name, fields, decode_tagged_scalar_value);
}

}  // namespace zarnith
