// Record payload version 1, found only in older files: read, never written.
//
// After the common prefix (payload_common.hpp), one tagged scalar per one-segment field other than
// the primary key, in schema order. Only scalar field types could be stored this way; a field of a
// composite type makes the payload unreadable (RecordPayloadUnsupportedType).
#pragma once

#include "record/payload_common.hpp"

namespace zarnith {

// Reads the values after an already decoded prefix, through the end of the payload.
Result<DecodedRecord> decode_record_payload_v1_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields);

}  // namespace zarnith
