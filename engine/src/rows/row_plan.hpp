// Turning a row into what the log and the state need: its record payload, primary-key key bytes,
// stored row and index entries. Shared by the write path, replay, checkpoints and compaction.
//
// A record is written in payload version 2 when every field path of the collection has one
// segment, else in version 3; its values are every field but the primary key, in schema order.
// A row tree holds the primary-key field and every other schema field (Null for an absent
// Optional), multi-segment fields nested one Object per segment. A row is in an index when the
// indexed path leads, through Objects only, to a scalar; Null, lists and objects are not indexed.
#pragma once

#include <vector>

#include "catalog/state.hpp"
#include "record/payload_any.hpp"
#include "record/payload_common.hpp"
#include "rows/index.hpp"
#include "zarnith/stored_row.hpp"

namespace zarnith {

// A collection that can hold rows: it exists, names a primary key, and that key is a top-level field.
struct KeyedCollection {
  std::shared_ptr<const CollectionInfo> info;
  const FieldDef* pk_def;
  const std::string& pk_name() const { return *info->primary_field; }
};

Result<KeyedCollection> keyed_collection(const Catalog& catalog, CollectionId id);
Result<KeyedCollection> keyed_collection_of(std::shared_ptr<const CollectionInfo> info);
// The definition of the collection's primary-key field, or nullptr where keyed_collection fails.
const FieldDef* primary_key_def(const CollectionInfo& info);

bool has_multi_segment_field(std::span<const FieldDef> fields);

// Validates `row` against `fields` by the rules of their shape: validate_multiseg_row when a field
// path has several segments, else validate_top_level_row.
Status validate_row_fields(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row);

// The non-primary-key values of `row` for `defs`, in their order; Null for an absent Optional,
// RowMissingField (the dotted path) otherwise.
Result<std::vector<FieldValue>> build_non_pk_values_in_schema_order(const RowTree& row,
                                                                    std::span<const FieldDef* const> defs);

// A record payload of the collection's current schema version. One longer than a segment payload
// may be is the validation error "record payload length {} exceeds maximum {}".
Result<Bytes> encode_collection_record(const KeyedCollection& collection, RecordOp op, const ScalarValue& pk,
                                       std::span<const FieldValue> values);

// The record (operation 1) whose replay rebuilds the stored row `row` exactly: encoded under the
// newest schema version whose fields give the row its stored form, that is the tree an insert under
// that version stores. A row written before a forced version changed the collection's fields keeps
// the version it was written under, with the fields it has. A row that fits no version whose
// fields the catalog keeps is encoded under the current version.
Result<Bytes> encode_stored_row_record(const KeyedCollection& collection, const RowTree& row);

std::vector<IndexEntry> index_entries_for_row(CollectionId id, ByteView pk_key, std::span<const IndexDef> indexes,
                                              const RowTree& row, bool is_delete);

// The same for a stored row, whose indexed values are read one at a time.
Result<std::vector<IndexEntry>> index_entries_for_stored_row(CollectionId id, ByteView pk_key,
                                                             std::span<const IndexDef> indexes, const StoredRow& row,
                                                             bool is_delete);

// The record encode_stored_row_record writes for the row: the row's own payload when it was written
// under the collection's current schema version in a payload version still written (nothing newer
// can give the row its form), else the record that function builds from the row's tree.
Result<Bytes> stored_row_record(const KeyedCollection& collection, const StoredRow& row);

// A stored record payload decoded with the field list of the schema version it was written under,
// its primary key with that version's primary-key type.
// The fields may borrow from `collection.info`, which the struct keeps alive.
struct StoredRecord {
  KeyedCollection collection;
  RecordFieldList fields;
  DecodedRecord record;
};

// The collections that record payloads name, for a pass over many payloads against one catalog
// that does not change meanwhile: a run of payloads of the same collection looks it up once.
class RecordCollections {
 public:
  explicit RecordCollections(const Catalog& catalog) : catalog_(catalog) {}
  // The collection the payload's prefix names, or why it has none that holds rows.
  Result<const KeyedCollection*> of(ByteView payload);

 private:
  const Catalog& catalog_;
  std::optional<KeyedCollection> last_;
};

// Checks the payload's collection and decodes it; a version above the collection's current one is
// InvalidSchemaVersion.
Result<StoredRecord> decode_stored_record(const Catalog& catalog, ByteView payload);
Result<StoredRecord> decode_stored_record(RecordCollections& collections, ByteView payload);
// The same for a payload already known to belong to `collection` (the prefix's collection id is not
// looked at).
Result<StoredRecord> decode_collection_record(KeyedCollection collection, ByteView payload);

// A stored record payload checked as decode_stored_record checks it, without decoding its values.
struct CheckedRecord {
  KeyedCollection collection;
  RecordPrefix prefix;
};
Result<CheckedRecord> check_stored_record(RecordCollections& collections, ByteView payload);
// The same checks, and the row of an insert validated against the schema version it was written
// under as the write path validates rows (a Float64 primary key must also be finite). The values are
// decoded only when that version has more to check than decoding does (multi-segment fields,
// constraints, enums) or the payload is not of version 2.
Result<CheckedRecord> validate_stored_record(RecordCollections& collections, ByteView payload);

// The row tree a decoded insert or replacement stores: its values and its primary key.
RowTree row_tree_of_record(DecodedRecord record, const std::string& pk_name);

struct InsertPlan {
  Bytes payload;  // operation code 1
  std::string key;  // the row's key in the state's `latest`
  StoredRow row;    // holding `payload`
  std::vector<IndexEntry> entries;  // additions
  ScalarValue pk;
};

// Checks and encodes one row for insertion; no side effects.
Result<InsertPlan> plan_insert_row(const Catalog& catalog, CollectionId id, RowTree input);

}  // namespace zarnith
