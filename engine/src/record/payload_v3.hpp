// Record payload version 3, written when some field path of the collection has several segments.
//
// After the common prefix (payload_common.hpp), for each field other than the one-segment
// primary-key field, in schema order (nothing for a delete):
//   u8    segment count, 1 to 255
//   per segment: u16 byte length, 1 to 65535, then that many bytes of UTF-8
//   the value, encoded as the field's type (row_value.hpp)
// A reader takes the values in any order but needs each expected path exactly once and no other;
// the decoded row tree nests each value at its path, so a.b and a.c share one Object under a.
#pragma once

#include "record/payload_common.hpp"

namespace zarnith {

inline constexpr std::size_t kMaxPayloadPathSegments = 255;
inline constexpr std::size_t kMaxPayloadPathSegmentBytes = 65535;

// The payload bytes. For a delete `values` is ignored and the count is 0; otherwise `values` follow
// non_pk_defs_v3_in_order of the collection's fields, each written with its definition's path and
// encoded with its type. A path outside the limits above, or
// a segment that is not UTF-8, is InvalidFieldPath.
Result<Bytes> encode_record_payload_v3_op(CollectionId collection_id, std::uint32_t schema_version, RecordOp op,
                                          const ScalarValue& primary_key, const Type& pk_type,
                                          std::span<const FieldValue> values);

// Reads the values after an already decoded prefix, through the end of the payload.
Result<DecodedRecord> decode_record_payload_v3_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields);

}  // namespace zarnith
