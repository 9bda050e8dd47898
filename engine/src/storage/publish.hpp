// Publication: the single step that makes appended segments part of the committed state as far as
// the superblocks are concerned.
//
// Order of one commit (callers do step 1 and step 5):
//   1. the caller's segments, from the end of the log
//   2. a manifest segment right after them
//   3. the new superblock, into the slot that is not current
//   4. sync
//   5. a second sync by the caller
// No sync separates steps 1 to 3. A failure is returned as it is; whatever was written stays and
// recovery at the next open decides what is kept.
#pragma once

#include <optional>

#include "storage/storage.hpp"
#include "storage/superblock.hpp"

namespace zarnith {

struct CheckpointRef {
  std::uint64_t offset;
  std::uint32_t payload_len;
};

// Reads both slots and selects the current superblock.
Result<Superblock> read_and_select_superblock(Store& store);

Result<Superblock> append_manifest_and_publish_with_checkpoint(Store& store, std::uint64_t seg_start,
                                                               std::optional<CheckpointRef> checkpoint);

// What a writer already knows of the file it publishes in: where the log ends after its segments
// (the manifest goes there) and the bytes of both superblock slots, read before its segments were
// written, so that the publication does not read them again.
struct PublishBase {
  std::uint64_t log_end = 0;
  Bytes slot_a, slot_b;
};
Result<Superblock> append_manifest_and_publish_at(Store& store, const PublishBase& base,
                                                  std::optional<CheckpointRef> checkpoint);

// Keeps the current checkpoint.
inline Result<Superblock> append_manifest_and_publish(Store& store, std::uint64_t seg_start) {
  return append_manifest_and_publish_with_checkpoint(store, seg_start, std::nullopt);
}

}  // namespace zarnith
