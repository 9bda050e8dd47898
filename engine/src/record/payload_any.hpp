// Reading a stored record payload of any version against the schema it was written under.
//
// A payload names the schema version it was written under; its values can only be read with that
// version's field list. The catalog keeps the field list of every version, so the list is normally
// looked up. A payload whose version the catalog does not have (older catalogs kept only the
// current list) is read with a list rebuilt from the current one: fields were only ever appended,
// so the first w one-segment fields are the ones a payload with w values was written with.
#pragma once

#include <functional>

#include "record/payload_common.hpp"

namespace zarnith {

// What fields_for_record_decode needs from a collection's catalog entry: a view of it, valid while
// the entry is.
struct RecordSchemaHistory {
  std::uint32_t current_version;
  const std::vector<FieldDef>& current_fields;
  // The field list registered under a schema version, or nullptr when the catalog has none.
  std::function<const std::vector<FieldDef>*(std::uint32_t)> fields_of_version;
};

// The field list chosen for one payload: borrowed from the catalog entry (which must outlive it), or
// owned when it had to be rebuilt from the payload.
class RecordFieldList {
 public:
  static RecordFieldList borrowed(const std::vector<FieldDef>& fields) { return RecordFieldList(&fields, {}); }
  static RecordFieldList owned(std::vector<FieldDef> fields) { return RecordFieldList(nullptr, std::move(fields)); }
  const std::vector<FieldDef>& fields() const { return borrowed_ ? *borrowed_ : owned_; }

 private:
  RecordFieldList(const std::vector<FieldDef>* borrowed, std::vector<FieldDef> owned)
      : borrowed_(borrowed), owned_(std::move(owned)) {}
  const std::vector<FieldDef>* borrowed_;
  std::vector<FieldDef> owned_;
};

// The field list `payload` must be decoded with. Fails only while rebuilding a list from the payload
// (unknown version, truncated prefix or count, a primary key of another type).
Result<RecordFieldList> fields_for_record_decode(const RecordSchemaHistory& collection, ByteView payload,
                                                 std::string_view pk_name, const Type& pk_type);

// Decodes a whole payload of version 1, 2 or 3 with the field list of its schema version.
Result<DecodedRecord> decode_record_payload_any(ByteView payload, std::string_view pk_name,
                                                std::span<const FieldDef> fields, const Type& pk_type);
// Accepts exactly the payloads decode_record_payload_any accepts and gives their prefix; a payload of
// version 2 is checked without building its values.
Result<RecordPrefix> check_record_payload_any(ByteView payload, std::string_view pk_name,
                                              std::span<const FieldDef> fields, const Type& pk_type);

}  // namespace zarnith
