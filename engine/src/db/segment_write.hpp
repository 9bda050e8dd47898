// Writing one framed transaction to the log and publishing it.
//
// A committed transaction in the log is TxnBegin, the transaction's segments, TxnCommit, Manifest,
// with the superblock that is not current rewritten to point at the new manifest. The durability
// point is the sync inside the publication; a second sync follows it.
//
// A commit that fails part-way puts the file back exactly as it was before it: the superblock slot
// the publication may have overwritten gets its previous 4096 bytes back, the file is cut to its
// previous length, and the file is synced. So a failed commit is never durable, and the next commit
// appends where a clean log ends instead of behind a half-written one. When putting the file back
// fails too, the commit reports that the store is damaged; the caller must refuse further writes
// until the file is reopened (the reopen recovers it as after a crash).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "rows/index.hpp"
#include "storage/segment_header.hpp"
#include "storage/storage.hpp"

namespace zarnith {

struct CommitFailure {
  DbError error;
  // False when the file could not be put back as it was; the store must not be written again.
  bool file_restored;
};

using CommitResult = std::expected<void, CommitFailure>;

// The Index segments that carry `entries` in order, as many as the payload limits call for.
std::vector<SegmentPayload> index_segments(std::span<const IndexEntry> entries);

// Raises the header's minor version in place to at least 5 (rows) or 6 (transaction markers).
Status ensure_header_v0_5(Store& store, std::uint16_t& format_minor);
Status ensure_header_v0_6(Store& store, std::uint16_t& format_minor);

// Runs `append_and_publish` (given the offset where the log ends, at least `seg_start`) so that on
// failure the file is put back as it was before it.
CommitResult write_restorably(Store& store, std::uint64_t seg_start,
                              const std::function<Status(std::uint64_t log_end)>& append_and_publish);

// Writes TxnBegin, `segments`, TxnCommit from the end of the log (at least `seg_start`), publishes
// them through a manifest and the superblocks, and syncs twice. A segment payload above the limit
// every reader enforces is refused before anything is written.
CommitResult commit_write_txn_v6(Store& store, std::uint64_t seg_start, std::uint16_t& format_minor,
                                 std::uint64_t txn_id, std::span<const SegmentPayload> segments);

}  // namespace zarnith
