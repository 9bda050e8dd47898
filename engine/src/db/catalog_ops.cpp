// Catalog operations: registering collections and schema versions, and the migrations that go with
// a schema change (backfilling a field, rebuilding a collection's indexes). They alone write Catalog
// segments.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "catalog/codec.hpp"
#include "catalog/schema_compat.hpp"
#include "catalog/state.hpp"
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/segment_write.hpp"
#include "db/txn_staging.hpp"
#include "rows/row_paths.hpp"
#include "rows/row_plan.hpp"
#include "zarnith/database.hpp"

namespace zarnith {
namespace {

// The record as it will be stored, or a schema error when replay could not read it back.
Result<Bytes> encode_catalog_record(const CatalogRecordWire& record) {
  auto payload = encode_checked_catalog_payload(record);
  if (payload) return payload;
  // A successful encoding is returned unchanged and a schema error passes through as it is. Any
  // other failure becomes an IncompatibleSchemaChange. Its message is the format error's own
  // message when the failure is a FormatError, else the error's display text.
  const DbError& e = payload.error();
  if (e.kind() == DbError::Kind::Schema) return fail(e);
  return fail(SchemaError::with_message(
      SchemaError::Kind::IncompatibleSchemaChange,
      fmt::format("catalog record exceeds a storage limit: {}", e.as<FormatError>() ? e.as<FormatError>()->message : e.display())));
}

// Copies every stored row under the collection's key prefix, in prefix-iteration order. Because
// these are copies, callers can insert into the same state while walking the list.
std::vector<StoredRow> collection_rows(const DbState& state, CollectionId id) {
  std::vector<StoredRow> rows;
  state.latest.for_each_with_prefix(collection_row_prefix(id),
                                    [&](const std::string&, const StoredRow& row) { rows.push_back(row); });
  return rows;
}

// True only for a SchemaError of kind UniqueIndexViolation. Any other schema kind, and any
// non-schema error, gives false.
bool is_unique_violation(const DbError& e) {
  const SchemaError* schema = e.as<SchemaError>();
  return schema && schema->kind == SchemaError::Kind::UniqueIndexViolation;
}

// The index state keys an index by collection, name and kind; the definitions under one name and
// kind share its entries.
bool same_index_key(const IndexDef& a, const IndexDef& b) { return a.name == b.name && a.kind == b.kind; }

// Pointers into `indexes`, kept in their order. They are valid only while that span's storage
// lives and is not resized.
std::vector<const IndexDef*> defs_under(std::span<const IndexDef> indexes, const IndexDef& key) {
  std::vector<const IndexDef*> out;
  for (const IndexDef& def : indexes) {
    if (same_index_key(def, key)) out.push_back(&def);
  }
  return out;
}

// Equal only when both lists have the same length and pairwise equal paths in the same order.
// Reordering the definitions under one key therefore counts as a change. Two empty lists are
// equal.
bool same_paths(const std::vector<const IndexDef*>& a, const std::vector<const IndexDef*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const IndexDef* x, const IndexDef* y) { return x->path == y->path; });
}

// Makes every index of collection `id` whose definitions changed from `before` to its current ones
// in `state` (added, dropped, or given another path) hold exactly the entries of the current rows:
// its entries are removed, then its current definitions are filled from the rows. Applies the
// entries to `state` and returns them for the log. A unique index that the rows would violate is
// left empty; rebuilding the collection's indexes reports the violation.
Result<std::vector<IndexEntry>> reindex_redefined_indexes(DbState& state, CollectionId id,
                                                          std::span<const IndexDef> before) {
  // `after` refers to the catalog inside `state`, so the caller must apply the new record before
  // this runs.
  const std::vector<IndexDef>& after = ZARNITH_TRY(state.catalog.require(id))->indexes;
  std::vector<const IndexDef*> redefined;
  // Walking `before` and then `after` means a key that exists only in one list is still
  // considered. That covers a dropped index and an added one. `seen` keeps each key at most once.
  // For example, "by_name" with path a before and path b after is redefined once. An index that is
  // identical in both lists is skipped.
  for (std::span<const IndexDef> list : {before, std::span<const IndexDef>(after)}) {
    for (const IndexDef& def : list) {
      bool seen = std::any_of(redefined.begin(), redefined.end(),
                              [&](const IndexDef* r) { return same_index_key(*r, def); });
      if (!seen && !same_paths(defs_under(before, def), defs_under(after, def))) redefined.push_back(&def);
    }
  }
  std::vector<IndexEntry> written;
  for (const IndexDef* index : redefined) {
    // Every current entry of this index is turned into a delete and applied to `state` at once.
    // Any failure there returns the error.
    std::vector<IndexEntry> removals = state.indexes.entries_of_index(id, index->name, index->kind);
    for (IndexEntry& e : removals) {
      e.is_delete = true;
      ZARNITH_CHECK(state.indexes.apply(e));
    }
    // Empty when the index was dropped, so the row walk below produces no additions for it.
    std::vector<IndexDef> current;
    for (const IndexDef* def : defs_under(after, *index)) current.push_back(*def);
    std::vector<IndexEntry> additions;
    Status read = {};
    // Returning false from the visitor stops the walk early. The first error is kept in `read` and
    // returned after the walk.
    state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string& key, const StoredRow& row) {
      auto more = index_entries_for_stored_row(id, pk_key_of_row_key(key), current, row, false);
      if (!more) {
        read = fail(std::move(more.error()));
        return false;
      }
      additions.insert(additions.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      return true;
    });
    ZARNITH_CHECK(read);
    // The additions go into a copy. If one fails partway, `state.indexes` keeps only the removals
    // and none of the partial additions.
    IndexState filled = state.indexes;
    Status applied = [&]() -> Status {
      for (const IndexEntry& e : additions) ZARNITH_CHECK(filled.apply(e));
      return {};
    }();
    if (applied) {
      state.indexes = std::move(filled);
    } else if (is_unique_violation(applied.error())) {
      additions.clear();
    } else {
      return fail(applied.error());
    }
    // For each index, removals come before additions in `written`, which is the order in which
    // they were applied to `state`.
    written.insert(written.end(), std::make_move_iterator(removals.begin()), std::make_move_iterator(removals.end()));
    written.insert(written.end(), std::make_move_iterator(additions.begin()), std::make_move_iterator(additions.end()));
  }
  return written;
}

}  // namespace

// The record is encoded first, so a record that cannot be encoded fails before any state is
// copied. All changes go to `next`, a copy of the current state. For a NewSchemaVersion, the old
// index definitions are saved before the record is applied so the reindex can compare them. The
// catalog segment leads, followed by any index segments.
Status Database::stage_or_commit_catalog(CatalogRecordWire record) {
  std::vector<SegmentPayload> segments{{SegmentType::Catalog, ZARNITH_TRY(encode_catalog_record(record))}};
  DbState next = current();
  const auto* version = std::get_if<CatalogRecordWire::NewSchemaVersion>(&record.entry);
  std::optional<CollectionId> redefined;
  std::vector<IndexDef> indexes_before;
  if (version) {
    redefined = version->id;
    indexes_before = ZARNITH_TRY(next.catalog.require(version->id))->indexes;
  }
  ZARNITH_CHECK(next.catalog.apply_record(std::move(record)));
  if (redefined) {
    std::vector<IndexEntry> entries = ZARNITH_TRY(reindex_redefined_indexes(next, *redefined, indexes_before));
    for (SegmentPayload& segment : index_segments(entries)) segments.push_back(std::move(segment));
  }
  // The whole prepared state replaces the current one. The replacement goes through
  // stage_or_commit together with the segments.
  return stage_or_commit(std::move(segments), [&](DbState& state) {
    state = std::move(next);
    return Status{};
  });
}

// The name is normalized and the primary field name is trimmed. A primary field that is blank
// after trimming fails before any lookup. A field not among the top-level fields fails with
// PrimaryFieldNotFound.
Result<CollectionId> Database::register_collection_with_indexes(std::string_view name, std::vector<FieldDef> fields,
                                                                std::vector<IndexDef> indexes,
                                                                std::string_view primary_field) {
  ZARNITH_CHECK(check_writable());
  std::string normalized = ZARNITH_TRY(normalize_collection_name(name));
  std::string_view pk = trim_unicode_whitespace(primary_field);
  if (pk.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  if (!has_top_level_field(fields, pk)) {
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, std::string(pk)));
  }
  // The id comes from the catalog's next_id before the record is staged. The collection starts at
  // schema version 1.
  CollectionId id = current().catalog.next_id();
  ZARNITH_CHECK(stage_or_commit_catalog(CatalogRecordWire{CatalogRecordWire::CreateCollection{
      std::move(normalized), id, 1, std::move(fields), std::move(indexes), std::string(pk)}}));
  return id;
}

// Read-only: the change is classified against a view snapshot. The plan holds at most one
// migration step, taken from the classification.
Result<SchemaPlan> Database::plan_schema_version_with_indexes(CollectionId id, const std::vector<FieldDef>& fields,
                                                              const std::vector<IndexDef>& indexes) const {
  auto state = ZARNITH_TRY(view());
  const CollectionInfo* info = ZARNITH_TRY(state->catalog.require(id));
  SchemaChange change = classify_schema_update(info->fields, info->indexes, fields, indexes);
  std::vector<MigrationStep> steps;
  if (change.step) steps.push_back(*change.step);
  return SchemaPlan{std::move(change), std::move(steps)};
}

Result<std::uint32_t> Database::next_schema_version(CollectionId id) const {
  const CollectionInfo* info = ZARNITH_TRY(current().catalog.require(id));
  // At UINT32_MAX this fails instead of wrapping to 0. Otherwise a collection at version 4 gets 5.
  if (info->schema_version == UINT32_MAX) return fail(SchemaError::simple(SchemaError::Kind::SchemaVersionExhausted));
  return info->schema_version + 1;
}

// Only a change classified as neither Breaking nor NeedsMigration gets past the two checks below.
Result<std::uint32_t> Database::register_schema_version_with_indexes(CollectionId id, std::vector<FieldDef> fields,
                                                                     std::vector<IndexDef> indexes) {
  ZARNITH_CHECK(check_writable());
  const CollectionInfo* info = ZARNITH_TRY(current().catalog.require(id));
  SchemaChange change = classify_schema_update(info->fields, info->indexes, fields, indexes);
  if (change.kind == SchemaChange::Kind::Breaking) {
    return fail(SchemaError::with_message(SchemaError::Kind::IncompatibleSchemaChange, change.reason));
  }
  if (change.kind == SchemaChange::Kind::NeedsMigration) {
    return fail(SchemaError::with_message(SchemaError::Kind::MigrationRequired, change.reason));
  }
  std::uint32_t version = ZARNITH_TRY(next_schema_version(id));
  CatalogRecordWire record{CatalogRecordWire::NewSchemaVersion{id, version, std::move(fields), std::move(indexes)}};
  // With no transaction open, one is opened here, so the catalog record and the row rewrites
  // commit together or not at all. Inside a caller's transaction, a failure is returned without
  // rolling back.
  bool own_transaction = !staging_;
  if (own_transaction) ZARNITH_CHECK(begin_transaction());
  auto staged = [&]() -> Status {
    ZARNITH_CHECK(stage_or_commit_catalog(std::move(record)));
    // The rows are re-inserted only after the new version is in the staged catalog, so each insert
    // runs against that version.
    return rewrite_collection_rows_at_current_version(id);
  }();
  if (!staged) {
    if (own_transaction) rollback();
    return fail(staged.error());
  }
  if (own_transaction) ZARNITH_CHECK(commit_txn_staging());
  return version;
}

// Skips classification and the row rewrite. Only the catalog record is staged, which still
// triggers the reindex of redefined indexes.
Result<std::uint32_t> Database::register_schema_version_with_indexes_force(CollectionId id, std::vector<FieldDef> fields,
                                                                           std::vector<IndexDef> indexes) {
  ZARNITH_CHECK(check_writable());
  std::uint32_t version = ZARNITH_TRY(next_schema_version(id));
  ZARNITH_CHECK(stage_or_commit_catalog(
      CatalogRecordWire{CatalogRecordWire::NewSchemaVersion{id, version, std::move(fields), std::move(indexes)}}));
  return version;
}

Status Database::rewrite_collection_rows_at_current_version(CollectionId id) {
  // The rows are copies, so each insert can change the state freely. The first failing read or
  // insert stops the loop, and earlier inserts stay staged.
  for (const StoredRow& row : collection_rows(current(), id)) ZARNITH_CHECK(insert(id, ZARNITH_TRY(row.tree())));
  return {};
}

Status Database::backfill_top_level_field_with_value(CollectionId id, std::string name, RowValue value) {
  // The name becomes a single-segment path without checking it.
  return backfill_field_at_path_with_value(id, FieldPath::unchecked({std::move(name)}), std::move(value));
}

Status Database::backfill_field_at_path_with_value(CollectionId id, const FieldPath& path, RowValue value) {
  ZARNITH_CHECK(check_writable());
  const CollectionInfo* info = ZARNITH_TRY(current().catalog.require(id));
  // The field must be declared. The error names the path's last segment, or an empty name when the
  // path has none.
  if (!find_field_def(info->fields, path)) {
    std::string last = path.segments().empty() ? std::string() : path.segments().back();
    return fail(SchemaError::named(SchemaError::Kind::RowUnknownField, std::move(last)));
  }
  // The rows are copied before the transaction opens, so the walk is over the state as it was at
  // that point.
  std::vector<StoredRow> rows = collection_rows(current(), id);
  ZARNITH_CHECK(begin_transaction());
  for (const StoredRow& row : rows) {
    Result<RowTree> read = row.tree();
    if (!read) {
      rollback();
      return fail(std::move(read.error()));
    }
    RowTree& filled = *read;
    // A row that already holds a value at `path` is left as it is. Only rows missing the value get
    // `value`, which is copied into each of them.
    if (find_row_value(filled, path.segments())) continue;
    Status done = insert_value_at_path(filled, path.segments(), value);
    if (done) done = insert(id, std::move(filled));
    // Any failed read, placement or insert rolls back the whole transaction, so no row is
    // backfilled.
    if (!done) {
      rollback();
      return done;
    }
  }
  return commit_txn_staging();
}

Status Database::rebuild_indexes_for_collection(CollectionId id) {
  ZARNITH_CHECK(check_writable());
  const DbState& view = current();
  const CollectionInfo* info = ZARNITH_TRY(view.catalog.require(id));
  if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, id));
  const FieldDef* pk_def = find_field_def(info->fields, FieldPath::unchecked({*info->primary_field}));
  if (!pk_def) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, *info->primary_field));

  std::vector<IndexEntry> entries;
  // Every existing entry of the collection is turned into a delete. This includes entries of
  // indexes the catalog no longer declares.
  for (IndexEntry& e : view.indexes.entries_for_checkpoint()) {
    if (e.collection_id != id) continue;
    e.is_delete = true;
    entries.push_back(std::move(e));
  }
  // Rows without the primary field, or whose key scalar has a type tag other than the declared
  // type's, add no entries. A non-scalar key fails the whole rebuild.
  for (const StoredRow& row : collection_rows(view, id)) {
    RowTree tree = ZARNITH_TRY(row.tree());
    auto pk = tree.find(*info->primary_field);
    if (pk == tree.end()) continue;
    const ScalarValue* scalar = pk->second.scalar();
    if (!scalar) return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
    if (scalar->tag() != pk_def->type.tag()) continue;
    auto more = index_entries_for_row(id, canonical_key_bytes(*scalar), info->indexes, tree, false);
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Staged in a transaction of its own, so that a unique index the rows violate writes nothing.
  ZARNITH_CHECK(begin_transaction());
  // When the collection has no entries and no indexed rows, only an empty transaction is
  // committed.
  if (!entries.empty()) {
    Status staged = stage_or_commit(index_segments(entries), [&](DbState& state) -> Status {
      // Deletes are applied before additions. A unique violation fails the closure, which triggers
      // the rollback below.
      for (auto& entry : entries) ZARNITH_CHECK(state.indexes.apply(std::move(entry)));
      return {};
    });
    if (!staged) {
      rollback();
      return staged;
    }
  }
  return commit_txn_staging();
}

}  // namespace zarnith
