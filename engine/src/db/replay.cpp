/*
 * Rebuilds a database state from the log. committed_segments scans from a start offset and keeps
 * the catalog, record and index payloads of committed transactions in log order, and
 * apply_committed applies them onto a DbState in three passes. apply_record_segment turns one
 * record payload into a row set or erase in a row builder. load_catalog_latest_and_indexes starts
 * from an empty state, while replay_tail_into adds onto a given one.
 */
#include "db/replay.hpp"

#include "base/file_format.hpp"
#include "catalog/codec.hpp"
#include "rows/row_plan.hpp"
#include "storage/segment_reader.hpp"
#include "storage/txn.hpp"

namespace zarnith {
namespace {

DbError framing_error(const char* message) {
  return FormatError::with_message(FormatError::Kind::InvalidTxnPayload, message);
}

// Only catalog, record and index segments carry data; markers and every other type are not
// applied.
bool is_data_segment(SegmentType type) {
  return type == SegmentType::Catalog || type == SegmentType::Record || type == SegmentType::Index;
}

// The data segments of committed transactions, in log order.
Result<std::vector<SegmentPayload>> committed_segments(Store& store, std::uint64_t start, std::uint16_t format_minor) {
  auto scanned = ZARNITH_TRY(scan_segments(store, start));
  std::vector<SegmentPayload> committed, pending;
  // Without markers every data segment counts as committed.
  if (format_minor < kFormatMinorFirstWithTxnMarkers) {
    for (const auto& s : scanned) {
      if (is_data_segment(s.header.segment_type)) {
        committed.push_back({s.header.segment_type, ZARNITH_TRY(read_segment_payload(store, s))});
      }
    }
    return committed;
  }
  // `framed` turns true at the first marker: data before it stays committed, data outside a
  // transaction after it is an error.
  bool in_txn = false, framed = false;
  std::uint64_t open_id = 0;
  for (const auto& s : scanned) {
    SegmentType type = s.header.segment_type;
    if (is_data_segment(type)) {
      SegmentPayload segment{type, ZARNITH_TRY(read_segment_payload(store, s))};
      if (in_txn) {
        pending.push_back(std::move(segment));
      } else if (framed) {
        return fail(framing_error("unframed data segment in format minor 6"));
      } else {
        committed.push_back(std::move(segment));
      }
      continue;
    }
    if (type != SegmentType::TxnBegin && type != SegmentType::TxnCommit && type != SegmentType::TxnAbort) continue;
    if (type == SegmentType::TxnBegin && in_txn) return fail(framing_error("nested TxnBegin in replay"));
    // Every marker's payload is decoded, so an abort with a bad payload also fails the replay.
    std::uint64_t id = ZARNITH_TRY(decode_txn_payload_v0(ZARNITH_TRY(read_segment_payload(store, s))));
    framed = true;
    if (type == SegmentType::TxnBegin) {
      open_id = id;
      pending.clear();
      in_txn = true;
    } else if (type == SegmentType::TxnCommit) {
      if (!in_txn) return fail(framing_error("TxnCommit outside transaction in replay"));
      if (id != open_id) return fail(framing_error("TxnCommit txn_id mismatch in replay"));
      // A commit moves the transaction's segments onto the end of `committed`, keeping their log
      // order.
      std::move(pending.begin(), pending.end(), std::back_inserter(committed));
      pending.clear();
      in_txn = false;
    } else {
      // An abort drops the pending segments whatever its id.
      pending.clear();
      in_txn = false;
    }
  }
  if (in_txn) return fail(framing_error("unclosed transaction at end of log (recovery should truncate)"));
  return committed;
}

Status apply_committed(std::vector<SegmentPayload> segments, DbState& state) {
  for (auto& s : segments) {
    // All catalog records are applied first, so the index and record passes see the final catalog.
    if (s.type == SegmentType::Catalog) ZARNITH_CHECK(state.catalog.apply_record(ZARNITH_TRY(decode_catalog_payload(s.payload))));
  }
  IndexState::Builder indexes(std::move(state.indexes));
  for (auto& s : segments) {
    if (s.type != SegmentType::Index) continue;
    for (auto& entry : ZARNITH_TRY(decode_index_payload(s.payload))) ZARNITH_CHECK(indexes.apply(std::move(entry)));
  }
  state.indexes = indexes.finish();
  RowMap::Builder rows(std::move(state.latest));
  // Built after the catalog pass, so records of every schema version can be decoded.
  RecordCollections collections(state.catalog);
  for (auto& s : segments) {
    if (s.type == SegmentType::Record) ZARNITH_CHECK(apply_record_segment(s.payload, collections, rows));
  }
  state.latest = rows.finish();
  return {};
}

}  // namespace

Status apply_record_segment(ByteView payload, RecordCollections& collections, RowMap::Builder& latest) {
  // Every record carries every value of its schema version, so the row is the record alone: the
  // write path stores exactly this payload, and replay must rebuild the same state.
  CheckedRecord checked = ZARNITH_TRY(validate_stored_record(collections, payload));
  // The key joins collection id and primary key, so a later record for the same key replaces or
  // removes the earlier row: an insert of key 7 followed by a delete of key 7 leaves no row.
  std::string key = row_key_of(checked.collection.info->id, checked.prefix.primary_key);
  if (checked.prefix.op == RecordOp::Delete) {
    latest.erase(key);
  } else {
    // The stored row is the whole payload paired with its collection's info.
    latest.set(std::move(key), StoredRow::of_payload(checked.collection.info, payload));
  }
  return {};
}

Result<DbState> load_catalog_latest_and_indexes(Store& store, std::uint64_t start, std::uint16_t format_minor) {
  DbState state;
  ZARNITH_CHECK(replay_tail_into(store, start, format_minor, state));
  return state;
}

Status replay_tail_into(Store& store, std::uint64_t start, std::uint16_t format_minor, DbState& state) {
  return apply_committed(ZARNITH_TRY(committed_segments(store, start, format_minor)), state);
}

}  // namespace zarnith
