// Transactions, row writes and their publication.
#include <algorithm>
#include <iterator>

#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/segment_write.hpp"
#include "db/txn_staging.hpp"
#include "rows/index.hpp"
#include "rows/row_plan.hpp"
#include "storage/file_store.hpp"
#include "zarnith/database.hpp"

namespace zarnith {
namespace {

// The segments of one row write, appended to `out`: its index entries, in as many Index segments
// as the payload limits call for (the entries of a row with long indexed values under several
// indexes may not fit one), then its record.
void append_row_write_segments(std::vector<SegmentPayload>& out, std::span<const IndexEntry> entries, Bytes record) {
  // Only a row with index entries gets Index segments; a row without any is written as its Record
  // segment alone.
  if (!entries.empty()) {
    for (Bytes& payload : encode_index_payloads_within_limits(entries)) {
      out.push_back({SegmentType::Index, std::move(payload)});
    }
  }
  // The record always comes last, after every Index segment of the same row write.
  out.push_back({SegmentType::Record, std::move(record)});
}

std::vector<SegmentPayload> row_write_segments(std::span<const IndexEntry> entries, Bytes record) {
  std::vector<SegmentPayload> segments;
  append_row_write_segments(segments, entries, std::move(record));
  return segments;
}

// Entries are applied in order and the loop stops at the first one that fails; the entries before
// it stay applied.
Status apply_entries(IndexState& indexes, std::vector<IndexEntry> entries) {
  for (auto& entry : entries) ZARNITH_CHECK(indexes.apply(std::move(entry)));
  return {};
}

}  // namespace

// Read-only is checked first; after that, a write is refused while an earlier failure has left the
// database in a refused state.
Status Database::check_writable() const {
  if (read_only_) return fail(io_error(IoKind::PermissionDenied, "database opened read-only"));
  switch (writes_refused_) {
    case WritesRefused::No:
      break;
    case WritesRefused::FileNotRestored:
      return fail(io_error(IoKind::Other,
                           "database file could not be restored after a failed commit; reopen the database"));
    case WritesRefused::CompactedFileNotOpened:
      return fail(io_error(IoKind::Other,
                           "database file was replaced by compaction but could not be opened again; reopen the "
                           "database"));
  }
  return {};
}

// Only a FileStore can lack write access here: the cast gives null for any other store, and that
// counts as writable.
bool Database::file_lacks_write_access() const {
  auto* file = dynamic_cast<const FileStore*>(store_.get());
  return file && !file->writable();
}

void Database::refuse_writes_unless_restored(const CommitFailure& failure) {
  // Through a descriptor without write access the failed attempt changed nothing, however the
  // putting back went.
  if (!failure.file_restored && !file_lacks_write_access()) writes_refused_ = WritesRefused::FileNotRestored;
}

// Saturating, so the counter stays at its maximum instead of wrapping to 0; after that, ids
// repeat.
std::uint64_t Database::next_txn_id() {
  txn_counter_ = saturating_add(txn_counter_, 1);
  return txn_counter_;
}

// A failed commit refuses later writes only when the file could not be put back. The error is then
// moved out of the failure and returned.
Status Database::write_segments(std::uint64_t txn_id, std::span<const SegmentPayload> segments) {
  ZARNITH_CHECK(check_writable());
  auto committed = commit_write_txn_v6(*store_, seg_start_, format_minor_, txn_id, segments);
  if (!committed) {
    refuse_writes_unless_restored(committed.error());
    return fail(std::move(committed.error().error));
  }
  return {};
}

// The state changes only after the segments are durable; if the write fails, committed_ is left
// untouched. The shared mirror is pushed whether or not the change succeeded, and only then is the
// change's status returned.
Status Database::commit_and_publish(std::uint64_t txn_id, std::span<const SegmentPayload> segments,
                                    const StateChange& change) {
  ZARNITH_CHECK(write_segments(txn_id, segments));
  Status changed = change(*committed_);
  push_shared_mirror();
  return changed;
}

// With no open transaction, each call commits at once under a fresh transaction id. Inside a
// transaction, the segments are added to pending and only the staged state changes; nothing
// reaches the file until commit_txn_staging.
Status Database::stage_or_commit(std::vector<SegmentPayload> segments, const StateChange& change) {
  if (!staging_) return commit_and_publish(next_txn_id(), segments, change);
  std::move(segments.begin(), segments.end(), std::back_inserter(staging_->pending));
  return change(staging_->state);
}

// Each push stores a new snapshot object, so a reader that loaded the previous one keeps it. The
// generation rises by one per push, saturating.
void Database::push_shared_mirror() {
  if (!*shared_) return;
  SharedStatePtr previous = (*shared_)->load();
  (*shared_)->store(std::make_shared<const SharedDbState>(
      SharedDbState{*committed_, seg_start_, saturating_add(previous->generation, 1), format_minor_}));
}

// The staging starts as a copy of the committed state. Its transaction id is drawn here, at begin
// time, not at commit.
Status Database::begin_transaction() {
  if (staging_) return fail(TransactionError{TransactionError::Kind::NestedTransaction});
  staging_ = std::make_unique<TxnStaging>(TxnStaging{{}, *committed_, next_txn_id()});
  return {};
}

// The staging is moved out and reset first, so the transaction ends even if the commit fails; in
// that case committed_ keeps its old state. With nothing pending, the staged state is adopted and
// nothing is written.
Status Database::commit_txn_staging() {
  if (!staging_) return fail(TransactionError{TransactionError::Kind::NoActiveTransaction});
  TxnStaging staging = std::move(*staging_);
  staging_.reset();
  if (staging.pending.empty()) {
    *committed_ = std::move(staging.state);
    return {};
  }
  return commit_and_publish(staging.txn_id, staging.pending, [&](DbState& committed) {
    committed = std::move(staging.state);
    return Status{};
  });
}

// The header is raised before anything else, so it stays raised even when the insert is later
// refused.
Status Database::insert(CollectionId id, RowTree row) {
  ZARNITH_CHECK(check_writable());
  ZARNITH_CHECK(ensure_header_v0_5(*store_, format_minor_));
  const DbState& view = current();
  InsertPlan plan = ZARNITH_TRY(plan_insert_row(view.catalog, id, std::move(row)));
  std::string& key = plan.key;
  std::vector<IndexEntry> entries;
  // Nothing updates `latest` between this search and the set below, which reuses its path.
  RowMap::Position slot;
  // For a replacement, the stored row's entries are built as remove builds them and placed ahead
  // of the new row's, so they are applied first.
  if (const StoredRow* stored = view.latest.find(key, slot)) {
    set_record_payload_op(plan.payload, RecordOp::Replace);
    const CollectionInfo& info = *view.catalog.get(id);
    entries = ZARNITH_TRY(index_entries_for_stored_row(id, pk_key_of_row_key(key), info.indexes, *stored, true));
    entries.insert(entries.end(), std::make_move_iterator(plan.entries.begin()),
                   std::make_move_iterator(plan.entries.end()));
  } else {
    entries = std::move(plan.entries);
  }
  // Only added unique entries are checked. A holder with this row's own primary key passes:
  // replacing row 7 while keeping its value is allowed, but inserting row 8 with row 7's value
  // fails.
  for (const auto& entry : entries) {
    if (entry.kind != IndexKind::Unique || entry.is_delete) continue;
    auto holder = view.indexes.unique_lookup(entry.collection_id, entry.index_name, entry.key);
    if (holder && *holder != entry.pk_key) return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
  }
  if (!staging_) {
    return stage_or_commit(row_write_segments(entries, std::move(plan.payload)), [&](DbState& state) {
      state.latest.set_at(slot, std::move(key), std::move(plan.row));
      return apply_entries(state.indexes, std::move(entries));
    });
  }
  // Inside a transaction, what stage_or_commit does, spelled out: the segments go straight onto the
  // staging and the staged state changes in place, with no change object built for every row.
  append_row_write_segments(staging_->pending, entries, std::move(plan.payload));
  DbState& staged = staging_->state;
  staged.latest.set_at(slot, std::move(key), std::move(plan.row));
  return apply_entries(staged.indexes, std::move(entries));
}

// Needs an open transaction, so the stage_or_commit call below always stages. The record is
// re-encoded against the staged catalog.
Status Database::stage_stored_row(const std::string& key, const StoredRow& row) {
  if (!staging_) return fail(TransactionError{TransactionError::Kind::NoActiveTransaction});
  CollectionId id = collection_of_row_key(key);
  KeyedCollection collection = ZARNITH_TRY(keyed_collection(staging_->state.catalog, id));
  Bytes record = ZARNITH_TRY(stored_row_record(collection, row));
  std::vector<IndexEntry> entries = ZARNITH_TRY(
      index_entries_for_stored_row(id, pk_key_of_row_key(key), collection.info->indexes, row, false));
  // The row is read with this state's description of its collection from now on.
  StoredRow restored = StoredRow::of_payload(collection.info, record);
  return stage_or_commit(row_write_segments(entries, std::move(record)), [&](DbState& state) {
    state.latest.set(key, std::move(restored));
    return apply_entries(state.indexes, std::move(entries));
  });
}

// The header is raised even when the call turns out to be a no-op.
Status Database::remove(CollectionId id, const ScalarValue& pk) {
  ZARNITH_CHECK(check_writable());
  ZARNITH_CHECK(ensure_header_v0_5(*store_, format_minor_));
  const DbState& view = current();
  KeyedCollection collection = ZARNITH_TRY(keyed_collection(view.catalog, id));
  if (pk.tag() != collection.pk_def->type.tag()) {
    return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
  }
  std::string key = row_key(id, canonical_key_bytes(pk));
  const StoredRow* stored = view.latest.find(key);
  // Removing a row that does not exist succeeds and writes nothing.
  if (!stored) return {};
  std::vector<IndexEntry> entries =
      ZARNITH_TRY(index_entries_for_stored_row(id, pk_key_of_row_key(key), collection.info->indexes, *stored, true));
  std::vector<SegmentPayload> segments =
      row_write_segments(entries, ZARNITH_TRY(encode_collection_record(collection, RecordOp::Delete, pk, {})));
  return stage_or_commit(std::move(segments), [&](DbState& state) {
    state.latest.erase(key);
    return apply_entries(state.indexes, std::move(entries));
  });
}

}  // namespace zarnith
