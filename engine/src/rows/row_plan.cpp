/*
 * Turns rows into stored records and index entries, and reads stored records back, against the
 * collections of a catalog. Writes resolve a collection with its primary-key field, validate the
 * row, order its non-key values by schema, and encode them as a v3 payload when any field path has
 * several segments, v2 otherwise. Stored rows are re-encoded under the newest schema version whose
 * field list rebuilds them exactly. Reads resolve the collection through RecordCollections, which
 * caches the last one, pick the field list for the payload's schema version, and refuse a version
 * newer than the catalog's.
 */
#include "rows/row_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/file_format.hpp"
#include "record/payload_v2.hpp"
#include "record/payload_v3.hpp"
#include "rows/row_materialize.hpp"
#include "rows/row_paths.hpp"
#include "rows/state.hpp"
#include "rows/validation.hpp"

namespace zarnith {

// A linear search for the field that is_primary_key_def matches against the primary field name;
// nullptr when the collection names no primary field or no field matches it.
const FieldDef* primary_key_def(const CollectionInfo& info) {
  if (!info.primary_field) return nullptr;
  for (const auto& def : info.fields) {
    if (is_primary_key_def(def, *info.primary_field)) return &def;
  }
  return nullptr;
}

Result<KeyedCollection> keyed_collection(const Catalog& catalog, CollectionId id) {
  auto info = catalog.share(id);
  if (!info) return fail(SchemaError::with_id(SchemaError::Kind::UnknownCollection, id));
  return keyed_collection_of(std::move(info));
}

Result<KeyedCollection> keyed_collection_of(std::shared_ptr<const CollectionInfo> info) {
  // Two failures are kept apart: no primary field named (NoPrimaryKey), and a named one that no
  // field matches (PrimaryFieldNotFound).
  if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info->id));
  for (const auto& def : info->fields) {
    // pk_def points into info->fields, so it stays valid while the KeyedCollection holds info.
    if (is_primary_key_def(def, *info->primary_field)) return KeyedCollection{info, &def};
  }
  return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, *info->primary_field));
}

bool has_multi_segment_field(std::span<const FieldDef> fields) {
  // Any path of more than one segment selects the multi-segment validator and the v3 record
  // layout.
  return std::any_of(fields.begin(), fields.end(), [](const FieldDef& f) { return f.path.size() > 1; });
}

Status validate_row_fields(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row) {
  if (has_multi_segment_field(fields)) return validate_multiseg_row(fields, pk_name, row);
  return validate_top_level_row(fields, pk_name, row);
}

// Values come out in the order of `defs`; an absent Optional becomes Null, and the first absent
// required field fails the whole call with RowMissingField, so no partial list is returned.
Result<std::vector<FieldValue>> build_non_pk_values_in_schema_order(const RowTree& row,
                                                                    std::span<const FieldDef* const> defs) {
  std::vector<FieldValue> values;
  values.reserve(defs.size());
  for (const FieldDef* def : defs) {
    if (const RowValue* found = find_row_value(row, def->path.segments())) {
      values.push_back({def, *found});
    } else if (def->type.tag() == TypeTag::Optional) {
      values.push_back({def, RowValue::null()});
    } else {
      return fail(SchemaError::named(SchemaError::Kind::RowMissingField, def->path.dotted()));
    }
  }
  return values;
}

namespace {

// The type of the primary key in a version's field list: a forced version may have changed it.
const Type& pk_type_in(std::span<const FieldDef> fields, const KeyedCollection& collection) {
  for (const FieldDef& def : fields) {
    if (is_primary_key_def(def, collection.pk_name())) return def.type;
  }
  // Falls back to the current primary-key type when the version's list has no field that
  // is_primary_key_def matches.
  return collection.pk_def->type;
}

// A record of the collection written under schema version `version`, whose field list is `fields`.
Result<Bytes> encode_record_at_version(const KeyedCollection& collection, std::uint32_t version,
                                       std::span<const FieldDef> fields, RecordOp op, const ScalarValue& pk,
                                       std::span<const FieldValue> values) {
  const CollectionInfo& info = *collection.info;
  const Type& pk_type = pk_type_in(fields, collection);
  // The layout follows the given version's fields, not the current ones: v3 when any of them has
  // several segments, v2 otherwise.
  Bytes payload = ZARNITH_TRY(has_multi_segment_field(fields)
                                  ? encode_record_payload_v3_op(info.id, version, op, pk, pk_type, values)
                                  : encode_record_payload_v2_op(info.id, version, op, pk, pk_type, values));
  // Every field is within its own limit, but together they may not fit one segment, and a segment
  // header above the payload limit stops every later open of the file.
  if (payload.size() > kMaxSegmentPayload) {
    return fail(ValidationError{
        {}, fmt::format("record payload length {} exceeds maximum {}", payload.size(), kMaxSegmentPayload)});
  }
  return payload;
}

// The values of `row` for a record under `fields`, when that record replays as `row` exactly.
std::optional<std::vector<FieldValue>> values_giving_stored_form(const RowTree& row, std::span<const FieldDef> fields,
                                                                 const KeyedCollection& collection) {
  const std::string& pk_name = collection.pk_name();
  // Row validation leaves the primary key alone; its type is the version's too.
  if (row.at(pk_name).scalar()->tag() != pk_type_in(fields, collection).tag()) return std::nullopt;
  // The row must pass this version's validation before its values are gathered.
  if (!validate_row_fields(fields, pk_name, row)) return std::nullopt;
  auto values = build_non_pk_values_in_schema_order(row, non_pk_defs_v3_in_order(fields, pk_name));
  if (!values) return std::nullopt;
  // Rebuilds the row from the primary key and the gathered values and keeps the version only when
  // the result equals the input; for example, an absent Optional gathered as Null adds a Null
  // member the input lacks, so that version is refused.
  RowTree rebuilt;
  rebuilt.emplace(pk_name, row.at(pk_name));
  for (const FieldValue& v : *values) {
    // A value that cannot be placed at its path refuses the version.
    if (!insert_value_at_path(rebuilt, v.def->path.segments(), v.value)) return std::nullopt;
  }
  if (!(rebuilt == row)) return std::nullopt;
  return std::move(*values);
}

}  // namespace

Result<Bytes> encode_collection_record(const KeyedCollection& collection, RecordOp op, const ScalarValue& pk,
                                       std::span<const FieldValue> values) {
  const CollectionInfo& info = *collection.info;
  // Always encodes under the collection's current schema version and field list.
  return encode_record_at_version(collection, info.schema_version, info.fields, op, pk, values);
}

Result<Bytes> encode_stored_row_record(const KeyedCollection& collection, const RowTree& row) {
  const CollectionInfo& info = *collection.info;
  const std::string& pk_name = collection.pk_name();
  auto pk = row.find(pk_name);
  // The primary key must be present and scalar; values_giving_stored_form reads it without
  // checking.
  if (pk == row.end() || !pk->second.scalar()) return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
  // Newest version first: with schema_version 3 it tries 3, 2, then 1, writing under the first
  // whose field list reproduces the row. Versions with no kept field list are skipped, and with
  // schema_version 0 the loop does not run.
  for (std::uint32_t version = info.schema_version; version >= 1; --version) {
    const std::vector<FieldDef>* fields = info.fields_of_version(version);
    if (!fields) continue;
    if (auto values = values_giving_stored_form(row, *fields, collection)) {
      return encode_record_at_version(collection, version, *fields, RecordOp::Insert, *pk->second.scalar(), *values);
    }
  }
  // Catalogs of older files keep only some versions' fields; such a row is written as before, under
  // the current version (Null for an optional field it lacks).
  auto values = ZARNITH_TRY(build_non_pk_values_in_schema_order(row, non_pk_defs_v3_in_order(info.fields, pk_name)));
  return encode_collection_record(collection, RecordOp::Insert, *pk->second.scalar(), values);
}

// One entry per index whose path reaches a value with a scalar; a missing or non-scalar value gets
// no entry. Each entry copies pk_key and carries the index kind, with is_delete marking a removal.
std::vector<IndexEntry> index_entries_for_row(CollectionId id, ByteView pk_key, std::span<const IndexDef> indexes,
                                              const RowTree& row, bool is_delete) {
  std::vector<IndexEntry> entries;
  for (const auto& index : indexes) {
    const RowValue* value = find_row_value(row, index.path.segments());
    if (!value || !value->scalar()) continue;
    entries.push_back(IndexEntry{index.name, canonical_key_bytes(*value->scalar()), Bytes(pk_key.begin(), pk_key.end()),
                                 id, index.kind, is_delete});
  }
  return entries;
}

// Like index_entries_for_row, but each value is read from the stored row by scalar_at; a read
// error fails the whole list, and an index whose value is reported absent gets no entry.
Result<std::vector<IndexEntry>> index_entries_for_stored_row(CollectionId id, ByteView pk_key,
                                                             std::span<const IndexDef> indexes, const StoredRow& row,
                                                             bool is_delete) {
  std::vector<IndexEntry> entries;
  for (const auto& index : indexes) {
    std::optional<ScalarValue> value = ZARNITH_TRY(row.scalar_at(index.path.segments()));
    if (!value) continue;
    entries.push_back(IndexEntry{index.name, canonical_key_bytes(*value), Bytes(pk_key.begin(), pk_key.end()), id,
                                 index.kind, is_delete});
  }
  return entries;
}

Result<Bytes> stored_row_record(const KeyedCollection& collection, const StoredRow& row) {
  const ByteView payload = row.payload();
  // Reads the record's schema version at its fixed offset and, below, the payload layout version
  // from its first two bytes.
  const bool current_version =
      load_le<std::uint32_t>(payload.data() + kRecordSchemaVersionOffset) == collection.info->schema_version;
  // The stored bytes are reused unchanged when they carry the current schema version in a layout
  // other than v1; otherwise the row tree is decoded and re-encoded through
  // encode_stored_row_record.
  if (current_version && load_le<std::uint16_t>(payload.data()) != kRecordPayloadV1) {
    return Bytes(payload.begin(), payload.end());
  }
  return encode_stored_row_record(collection, ZARNITH_TRY(row.tree()));
}

Result<const KeyedCollection*> RecordCollections::of(ByteView payload) {
  // The collection id sits at bytes 2 to 5 after the u16 layout version, so at least six bytes are
  // needed.
  if (payload.size() <= 5) return fail(FormatError::simple(FormatError::Kind::TruncatedRecordPayload));
  const CollectionId id = load_le<std::uint32_t>(payload.data() + 2);
  // Consecutive payloads of one collection resolve it once; a failed lookup returns before
  // assigning, so the cache keeps its last collection.
  if (!last_ || last_->info->id != id) last_ = ZARNITH_TRY(keyed_collection(catalog_, id));
  return &*last_;
}

Result<StoredRecord> decode_stored_record(const Catalog& catalog, ByteView payload) {
  // A fresh cache per call, so the collection is resolved anew each time.
  RecordCollections collections(catalog);
  return decode_stored_record(collections, payload);
}

Result<StoredRecord> decode_stored_record(RecordCollections& collections, ByteView payload) {
  return decode_collection_record(*ZARNITH_TRY(collections.of(payload)), payload);
}

namespace {

// The field list a payload of `collection` is read with.
Result<RecordFieldList> record_fields(const KeyedCollection& collection, ByteView payload) {
  const CollectionInfo& info = *collection.info;
  // The history lets the decoder fetch the field list of the schema version written in the
  // payload, not only the current one.
  RecordSchemaHistory history{info.schema_version, info.fields,
                              [&info](std::uint32_t v) { return info.fields_of_version(v); }};
  return fields_for_record_decode(history, payload, collection.pk_name(), collection.pk_def->type);
}

Status check_schema_version(const CollectionInfo& info, std::uint32_t version) {
  // Older and current versions pass; a newer one fails with InvalidSchemaVersion carrying both the
  // catalog's version and the record's.
  if (version <= info.schema_version) return {};
  return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, info.schema_version, version));
}

}  // namespace

Result<StoredRecord> decode_collection_record(KeyedCollection collection, ByteView payload) {
  RecordFieldList fields = ZARNITH_TRY(record_fields(collection, payload));
  // The primary-key type comes from the chosen field list, since a version may have changed it.
  DecodedRecord record = ZARNITH_TRY(decode_record_payload_any(payload, collection.pk_name(), fields.fields(),
                                                               pk_type_in(fields.fields(), collection)));
  // The version is only known once decoded, so it is checked after decoding.
  ZARNITH_CHECK(check_schema_version(*collection.info, record.schema_version));
  return StoredRecord{std::move(collection), std::move(fields), std::move(record)};
}

Result<CheckedRecord> check_stored_record(RecordCollections& collections, ByteView payload) {
  const KeyedCollection& collection = *ZARNITH_TRY(collections.of(payload));
  RecordFieldList fields = ZARNITH_TRY(record_fields(collection, payload));
  // Checks the payload without building the row, returning only its prefix (layout, collection,
  // version, operation, primary key).
  RecordPrefix prefix = ZARNITH_TRY(check_record_payload_any(payload, collection.pk_name(), fields.fields(),
                                                             pk_type_in(fields.fields(), collection)));
  ZARNITH_CHECK(check_schema_version(*collection.info, prefix.schema_version));
  return CheckedRecord{collection, std::move(prefix)};
}

Result<CheckedRecord> validate_stored_record(RecordCollections& collections, ByteView payload) {
  const KeyedCollection& collection = *ZARNITH_TRY(collections.of(payload));
  RecordFieldList fields = ZARNITH_TRY(record_fields(collection, payload));
  const std::vector<FieldDef>& defs = fields.fields();
  const std::uint16_t payload_version = load_le<std::uint16_t>(payload.data());
  // Only a v2 payload whose fields are all top-level and carry no value rules is treated as fully
  // checked by check_stored_record; any other is decoded and its row validated.
  const bool decoding_checks_all = payload_version == kRecordPayloadV2 &&
                                   !has_multi_segment_field(defs) &&
                                   std::ranges::none_of(defs, [](const FieldDef& def) {
                                     return has_value_rules(def.type, def.constraints);
                                   });
  if (decoding_checks_all) {
    // check_stored_record resolves the collection again, which the cache answers since the payload
    // is the same.
    CheckedRecord checked = ZARNITH_TRY(check_stored_record(collections, payload));
    // Deletes skip the finiteness check on the primary key, here and below.
    if (checked.prefix.op != RecordOp::Delete) ZARNITH_CHECK(ensure_pk_scalar_finite(checked.prefix.primary_key));
    return checked;
  }
  StoredRecord stored = ZARNITH_TRY(decode_collection_record(collection, payload));
  DecodedRecord& record = stored.record;
  // Built before the record is moved into a row tree below, so it keeps its own copy of the
  // primary key.
  RecordPrefix prefix{payload_version, record.collection_id, record.schema_version, record.op, record.primary_key};
  if (record.op != RecordOp::Delete) {
    ZARNITH_CHECK(ensure_pk_scalar_finite(record.primary_key));
    const std::string& pk_name = collection.pk_name();
    ZARNITH_CHECK(validate_row_fields(defs, pk_name, row_tree_of_record(std::move(record), pk_name)));
  }
  return CheckedRecord{collection, std::move(prefix)};
}

RowTree row_tree_of_record(DecodedRecord record, const std::string& pk_name) {
  // The decoded values become the tree; the primary key then goes under pk_name, replacing any
  // member of that name.
  RowTree tree = std::move(record.values);
  tree.insert_or_assign(pk_name, RowValue(std::move(record.primary_key)));
  return tree;
}

Result<InsertPlan> plan_insert_row(const Catalog& catalog, CollectionId id, RowTree input) {
  KeyedCollection collection = ZARNITH_TRY(keyed_collection(catalog, id));
  const CollectionInfo& info = *collection.info;
  const std::string& pk_name = collection.pk_name();
  const FieldDef& pk_def = *collection.pk_def;
  // A non-scalar primary-key type is refused before the row is looked at.
  if (!pk_def.type.is_scalar()) {
    return fail(ValidationError{{}, "primary key field must use a primitive type (not optional/list/object/enum)"});
  }
  auto pk_entry = input.find(pk_name);
  if (pk_entry == input.end()) return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
  // The key is validated alone, with pk_name as its one-segment path for errors.
  ZARNITH_CHECK(validate_value(std::span(&pk_name, 1), pk_def.type, pk_def.constraints, pk_entry->second));
  ScalarValue pk = *pk_entry->second.as_scalar();
  ZARNITH_CHECK(ensure_pk_scalar_finite(pk));
  // The whole input, primary key included, is validated against the current fields before anything
  // is encoded.
  ZARNITH_CHECK(validate_row_fields(info.fields, pk_name, input));

  InsertPlan plan;
  RowTree tree;  // what the row reads as, for its index entries
  std::vector<FieldValue> values;
  // Nested fields: the key is taken out so that only non-key values are gathered, the record is
  // encoded, then a new tree is built by placing each value at its path.
  if (has_multi_segment_field(info.fields)) {
    RowValue pk_value = std::move(pk_entry->second);
    input.erase(pk_entry);
    values = ZARNITH_TRY(build_non_pk_values_in_schema_order(input, non_pk_defs_v3_in_order(info.fields, pk_name)));
    plan.payload = ZARNITH_TRY(encode_collection_record(collection, RecordOp::Insert, pk, values));
    // An upper bound: values sharing a first segment share one top-level member.
    tree.reserve(values.size() + 1);
    tree.emplace(pk_name, std::move(pk_value));
    // Values move into the tree only after the payload has been encoded from them.
    for (auto& v : values) ZARNITH_CHECK(insert_value_at_path(tree, v.def->path.segments(), std::move(v.value)));
  } else {
    // Every path is one distinct top-level name, and validation let no other name through, so the
    // input already is the row's tree but for the Nulls of absent Optionals. Each value moves out
    // for the encoding and back into its place after it, and the input becomes the tree: no copy.
    values.reserve(info.fields.size());
    // Counts the Nulls added for absent Optionals, the only members the input lacks once values go
    // back.
    std::size_t absent = 0;
    for (const FieldDef& def : info.fields) {
      if (is_primary_key_def(def, pk_name)) continue;
      auto found = input.find(def.path.first());
      if (found != input.end()) {
        values.push_back({&def, std::move(found->second)});
      } else if (def.type.tag() == TypeTag::Optional) {
        values.push_back({&def, RowValue::null()});
        ++absent;
      } else {
        return fail(SchemaError::named(SchemaError::Kind::RowMissingField, def.path.dotted()));
      }
    }
    plan.payload = ZARNITH_TRY(encode_collection_record(collection, RecordOp::Insert, pk, values));
    // Makes room for the absent Optionals' Null members before they are put in.
    if (absent > 0) input.reserve(input.size() + absent);
    for (FieldValue& v : values) {
      // try_emplace finds the member each value was moved out of, or adds one for an absent
      // Optional, and the value moves back in.
      input.try_emplace(v.def->path.first()).first->second = std::move(v.value);
    }
    tree = std::move(input);
  }
  // The row key is made from the collection id and the primary key; the index entries take its
  // primary-key part.
  plan.key = row_key_of(id, pk);
  // Entries are additions taken from the tree as the row reads, Nulls of absent Optionals
  // included.
  plan.entries = index_entries_for_row(id, pk_key_of_row_key(plan.key), info.indexes, tree, false);
  plan.row = StoredRow::of_payload(collection.info, plan.payload);
  // The primary key moves into the plan last, after the row key has been made from it.
  plan.pk = std::move(pk);
  return plan;
}

}  // namespace zarnith
