// Replay: rebuilding a state from the committed segments of the log.
//
// From format minor 6 on, data segments count only inside a TxnBegin/TxnCommit pair of the same id;
// an aborted transaction's segments are dropped; data before the first marker counts as committed;
// any other framing is an error (recovery has already cut a torn tail). Older minors have no
// framing. The committed segments are applied in three passes, each in log order: catalog records,
// then index entries, then rows, so that every record is decoded against the final catalog, which
// holds every schema version.
#pragma once

#include "rows/row_plan.hpp"
#include "rows/state.hpp"
#include "storage/storage.hpp"

namespace zarnith {

// Applies one record payload to the rows. The row is validated against the fields of the schema
// version it was written under, the list its payload is decoded with: a later forced version may
// have added required fields that older rows do not have yet.
Status apply_record_segment(ByteView payload, RecordCollections& collections, RowMap::Builder& latest);

Result<DbState> load_catalog_latest_and_indexes(Store& store, std::uint64_t start, std::uint16_t format_minor);

// Applies the committed segments from `start` on onto `state`. On failure the state may be partly
// updated; the caller discards it.
Status replay_tail_into(Store& store, std::uint64_t start, std::uint16_t format_minor, DbState& state);

}  // namespace zarnith
