// Record payload version 2, written when every field path of the collection has one segment.
//
// After the common prefix (payload_common.hpp), one encoded row value (row_value.hpp) per
// one-segment field other than the primary key, in schema order; nothing for a delete.
#pragma once

#include "record/payload_common.hpp"

namespace zarnith {

// The payload bytes. For a delete `values` is ignored and the count is 0; otherwise `values` follow
// non_pk_defs_in_order of the collection's fields, each encoded with its definition's type.
Result<Bytes> encode_record_payload_v2_op(CollectionId collection_id, std::uint32_t schema_version, RecordOp op,
                                          const ScalarValue& primary_key, const Type& pk_type,
                                          std::span<const FieldValue> values);

// Reads the values after an already decoded prefix, through the end of the payload.
Result<DecodedRecord> decode_record_payload_v2_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields);

}  // namespace zarnith
