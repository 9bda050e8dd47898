// Checkpoints: the whole committed state as one Checkpoint segment payload, so that opening decodes
// one payload and replays only the log behind it.
//
// Payload, version 0 (little-endian; a "blob" is a u32 length n, then n bytes):
//   0   version u16              0
//   2   replay_from_offset u64   where the log must be replayed from on top of this state
//   10  C u32, then C blobs      catalog records that rebuild the catalog when applied in order
//       R u32, then R blobs      one record payload (operation 1) per stored row
//       1 blob                   every index entry, as one index payload
// Nothing follows. C and R are at most 1,048,576 and every blob length at most 64 MiB; a short
// payload is "unexpected eof", leftover bytes "trailing bytes in checkpoint payload".
//
// The catalog is rebuilt as one creation record (schema version 1) per collection followed by a
// schema-version record for each later version, each carrying that version's fields and the
// current indexes. Each row is a record of the newest version whose fields give it its stored
// form, so a row written under an older version reopens with the fields it has.
#pragma once

#include <vector>

#include "catalog/codec.hpp"
#include "rows/state.hpp"

namespace zarnith {

struct CheckpointV0 {
  std::vector<CatalogRecordWire> catalog_records;
  std::vector<Bytes> rows;
  std::vector<IndexEntry> index_entries;
  std::uint64_t replay_from_offset = 0;
};

struct CheckpointState {
  DbState state;
  std::uint64_t replay_from_offset = 0;
};

// replay_from_offset is left 0; the writer fills it in.
Result<CheckpointV0> checkpoint_from_state(const DbState& state);
Bytes encode_checkpoint_payload_v0(const CheckpointV0& checkpoint);
// The decoder's limits, checked before writing: a checkpoint that breaks one could never be loaded.
Status check_checkpoint_limits(const CheckpointV0& checkpoint, std::uint64_t payload_len);
// Sets replay_from_offset in an encoded payload (a fixed-width field at a fixed offset, so the
// payload length does not change).
void set_checkpoint_replay_from_offset(Bytes& payload, std::uint64_t offset);
Result<CheckpointV0> decode_checkpoint_payload(ByteView payload);
Result<CheckpointState> state_from_checkpoint_payload(ByteView payload);

}  // namespace zarnith
