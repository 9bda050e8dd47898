/*
 * Converts a committed DbState to a checkpoint payload and back. checkpoint_from_state gathers
 * catalog records, row records and index entries, and encode_checkpoint_payload_v0 writes them;
 * set_checkpoint_replay_from_offset later patches the offset in the encoded bytes. Decoding goes
 * through CheckpointCursor into CheckpointViews, whose rows point into the payload.
 * decode_checkpoint_payload copies those rows out, while state_from_checkpoint_payload rebuilds
 * the state by applying the catalog records, then the rows, then the index entries.
 */
#include "checkpoint/checkpoint.hpp"

#include "base/file_format.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {
namespace {

// Reads the payload front to back; every short read is "unexpected eof".
class CheckpointCursor {
 public:
  // Holds a view only; the payload must outlive the cursor and every view it returns.
  explicit CheckpointCursor(ByteView data) : data_(data) {}
  bool at_end() const { return pos_ == data_.size(); }
  Result<ByteView> take(std::size_t n) {
    // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could
    // overflow.
    if (data_.size() - pos_ < n) return fail(catalog_payload_error("unexpected eof"));
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::uint16_t> take_u16() { return load_le<std::uint16_t>(ZARNITH_TRY(take(2)).data()); }
  Result<std::uint32_t> take_u32() { return load_le<std::uint32_t>(ZARNITH_TRY(take(4)).data()); }
  Result<std::uint64_t> take_u64() { return load_le<std::uint64_t>(ZARNITH_TRY(take(8)).data()); }
  // The count is checked against the decoder's limit before any loop or reserve uses it.
  Result<std::uint32_t> take_count() {
    std::uint32_t n = ZARNITH_TRY(take_u32());
    ZARNITH_CHECK(check_decode_entry_count(n));
    return n;
  }
  Result<ByteView> take_blob() {
    std::uint32_t n = ZARNITH_TRY(take_u32());
    // The length limit is checked before reading, so an oversized length fails with that error
    // rather than as a short read.
    ZARNITH_CHECK(check_segment_payload_len(n));
    return take(n);
  }

  // Every cursor failure, even inside row or index data, is reported as an InvalidCatalogPayload
  // error.
  static DbError catalog_payload_error(std::string message) {
    return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

void append_blob(Bytes& out, ByteView blob) {
  append_le(out, static_cast<std::uint32_t>(blob.size()));
  append_bytes(out, blob);
}

}  // namespace

Result<CheckpointV0> checkpoint_from_state(const DbState& state) {
  CheckpointV0 checkpoint;
  for (const auto& info : state.catalog.collections()) {
    // Every collection must have a primary key; the first one without one fails the whole
    // checkpoint.
    if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info->id));
    // Rows may still be at an older version, so every version keeps its own fields; a catalog
    // without a version's fields gives it the current ones.
    auto fields_at = [&](std::uint32_t v) -> const std::vector<FieldDef>& {
      const std::vector<FieldDef>* fields = info->fields_of_version(v);
      return fields ? *fields : info->fields;
    };
    checkpoint.catalog_records.push_back(CatalogRecordWire{CatalogRecordWire::CreateCollection{
        info->name, info->id, 1, fields_at(1), info->indexes, info->primary_field}});
    // Adds versions 2 through schema_version in order, because add_schema_version accepts only
    // consecutive versions: schema_version 3 adds records for 2 and 3.
    for (std::uint32_t v = 1; v < info->schema_version; ++v) {
      checkpoint.catalog_records.push_back(
          CatalogRecordWire{CatalogRecordWire::NewSchemaVersion{info->id, v + 1, fields_at(v + 1), info->indexes}});
    }
  }
  checkpoint.rows.reserve(state.latest.size());
  std::optional<KeyedCollection> collection;
  // keyed_collection is looked up again only when a row's collection id differs from the previous
  // row's.
  for (auto [key, row] : state.latest) {
    CollectionId id = collection_of_row_key(key);
    if (!collection || collection->info->id != id) collection = ZARNITH_TRY(keyed_collection(state.catalog, id));
    checkpoint.rows.push_back(ZARNITH_TRY(stored_row_record(*collection, row)));
  }
  checkpoint.index_entries = state.indexes.entries_for_checkpoint();
  return checkpoint;
}

Bytes encode_checkpoint_payload_v0(const CheckpointV0& checkpoint) {
  Bytes out;
  // Version 0, then replay_from_offset at byte 2, where set_checkpoint_replay_from_offset later
  // overwrites it.
  append_le<std::uint16_t>(out, 0);
  append_le(out, checkpoint.replay_from_offset);
  append_le(out, static_cast<std::uint32_t>(checkpoint.catalog_records.size()));
  for (const auto& record : checkpoint.catalog_records) append_blob(out, encode_catalog_payload(record));
  append_le(out, static_cast<std::uint32_t>(checkpoint.rows.size()));
  for (const auto& row : checkpoint.rows) append_blob(out, row);
  append_blob(out, encode_index_payload(checkpoint.index_entries));
  return out;
}

Status check_checkpoint_limits(const CheckpointV0& checkpoint, std::uint64_t payload_len) {
  // Each count is checked, then the payload length; the first failure is returned.
  ZARNITH_CHECK(check_decode_entry_count(checkpoint.catalog_records.size()));
  ZARNITH_CHECK(check_decode_entry_count(checkpoint.rows.size()));
  ZARNITH_CHECK(check_decode_entry_count(checkpoint.index_entries.size()));
  return check_segment_payload_len(payload_len);
}

// The payload must be at least 10 bytes long; an encoded payload always is.
void set_checkpoint_replay_from_offset(Bytes& payload, std::uint64_t offset) { store_le(payload.data() + 2, offset); }

namespace {

// A decoded checkpoint whose rows are still views of the payload's bytes.
struct CheckpointViews {
  std::vector<CatalogRecordWire> catalog_records;
  std::vector<ByteView> rows;
  std::vector<IndexEntry> index_entries;
  std::uint64_t replay_from_offset = 0;
};

Result<CheckpointViews> decode_checkpoint_views(ByteView payload) {
  CheckpointCursor cursor(payload);
  std::uint16_t version = ZARNITH_TRY(cursor.take_u16());
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  CheckpointViews checkpoint;
  checkpoint.replay_from_offset = ZARNITH_TRY(cursor.take_u64());
  std::uint32_t records = ZARNITH_TRY(cursor.take_count());
  for (std::uint32_t i = 0; i < records; ++i) {
    // Each catalog record is decoded as it is read, so a malformed record fails here rather than
    // when it is applied.
    checkpoint.catalog_records.push_back(ZARNITH_TRY(decode_catalog_payload(ZARNITH_TRY(cursor.take_blob()))));
  }
  std::uint32_t rows = ZARNITH_TRY(cursor.take_count());
  checkpoint.rows.reserve(rows);
  for (std::uint32_t i = 0; i < rows; ++i) checkpoint.rows.push_back(ZARNITH_TRY(cursor.take_blob()));
  checkpoint.index_entries = ZARNITH_TRY(decode_index_payload(ZARNITH_TRY(cursor.take_blob())));
  // Exactly one index blob ends the payload; any byte after it is an error.
  if (!cursor.at_end()) return fail(CheckpointCursor::catalog_payload_error("trailing bytes in checkpoint payload"));
  return checkpoint;
}

}  // namespace

Result<CheckpointV0> decode_checkpoint_payload(ByteView payload) {
  CheckpointViews views = ZARNITH_TRY(decode_checkpoint_views(payload));
  CheckpointV0 checkpoint;
  checkpoint.replay_from_offset = views.replay_from_offset;
  checkpoint.catalog_records = std::move(views.catalog_records);
  checkpoint.rows.reserve(views.rows.size());
  // Each row view is copied into owned bytes, so the result no longer depends on the payload.
  for (ByteView row : views.rows) checkpoint.rows.emplace_back(row.begin(), row.end());
  checkpoint.index_entries = std::move(views.index_entries);
  return checkpoint;
}

Result<CheckpointState> state_from_checkpoint_payload(ByteView payload) {
  // The rows are decoded from the payload in place: the payload outlives this call.
  CheckpointViews checkpoint = ZARNITH_TRY(decode_checkpoint_views(payload));
  CheckpointState out;
  out.replay_from_offset = checkpoint.replay_from_offset;
  // Records go through the same checks as log replay, in order, so each creation must come before
  // that collection's schema versions.
  for (auto& record : checkpoint.catalog_records) ZARNITH_CHECK(out.state.catalog.apply_record(std::move(record)));

  RowMap::Builder rows;
  // Built after every catalog record is applied, so each row sees its collection's final catalog
  // entry.
  RecordCollections collections(out.state.catalog);
  for (ByteView row : checkpoint.rows) {
    // Checked as the decoder checks it; the row keeps the payload and decodes it when read.
    CheckedRecord checked = ZARNITH_TRY(check_stored_record(collections, row));
    std::string key = row_key_of(checked.collection.info->id, checked.prefix.primary_key);
    // A later record for the same key replaces an earlier one, and a delete removes whatever was
    // set before it.
    if (checked.prefix.op == RecordOp::Delete) {
      rows.erase(key);
      continue;
    }
    rows.set(std::move(key), StoredRow::of_payload(checked.collection.info, row));
  }
  out.state.latest = rows.finish();

  IndexState::Builder indexes;
  // Entries are applied in payload order; the first failing one aborts the load.
  for (auto& entry : checkpoint.index_entries) ZARNITH_CHECK(indexes.apply(std::move(entry)));
  out.state.indexes = indexes.finish();
  return out;
}

}  // namespace zarnith
