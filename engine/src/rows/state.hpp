// The state of a database: catalog, rows and index state, and the immutable copies of it that are
// published to the other handles of the same path.
//
// Rows live in one persistent map keyed by the collection id (4 bytes big-endian, so one
// collection's rows are contiguous and collections come in id order) followed by the primary key's
// canonical key bytes; within a collection rows are in primary-key key-byte order. Rows are kept
// encoded, immutable and shared (StoredRow). Copying a state is O(1): every part is a persistent map
// or a shared pointer, and nothing reachable from a published state is ever mutated.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/persistent_map.hpp"
#include "catalog/state.hpp"
#include "rows/index.hpp"
#include "zarnith/stored_row.hpp"

namespace zarnith {

using RowMap = PersistentMap<StoredRow>;

std::string collection_row_prefix(CollectionId id);
std::string row_key(CollectionId id, ByteView pk_key);
// The row key of the primary key `pk`, built without an intermediate copy of its key bytes.
std::string row_key_of(CollectionId id, const ScalarValue& pk);
inline CollectionId collection_of_row_key(std::string_view row_key) {
  auto b = [&](int i) { return static_cast<CollectionId>(static_cast<std::uint8_t>(row_key[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
// The primary-key key bytes of a row key.
inline ByteView pk_key_of_row_key(std::string_view row_key) { return as_bytes(row_key.substr(4)); }

struct DbState {
  Catalog catalog;
  RowMap latest;
  IndexState indexes;
};

// The published copy of a committed state; never modified once published.
struct SharedDbState {
  DbState state;
  std::uint64_t seg_start = 0;
  std::uint64_t generation = 0;  // how many times the state of this path was replaced
  std::uint16_t format_minor = 0;
};

using SharedStatePtr = std::shared_ptr<const SharedDbState>;

// The current published state of one path. Readers copy the pointer under the read lock and then
// read the immutable state without any lock; the writer swaps the pointer under the write lock.
// When no handle of the path is left the state is let go (the pointer becomes null) while the
// generation count stays, so that the next state stored counts on from it.
class SharedStateCell {
 public:
  explicit SharedStateCell(SharedStatePtr initial) : current_(std::move(initial)), generation_(current_->generation) {}
  // The published state; null once it was let go.
  SharedStatePtr load() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void store(SharedStatePtr next) {
    std::unique_lock lock(mutex_);
    generation_ = next->generation;
    current_.swap(next);
  }
  // Lets the state go and hands it back, so the caller can free it outside its own locks.
  [[nodiscard]] SharedStatePtr release() {
    std::unique_lock lock(mutex_);
    return std::exchange(current_, nullptr);
  }
  // The generation of the last state stored, whether or not it was let go since.
  std::uint64_t generation() const {
    std::shared_lock lock(mutex_);
    return generation_;
  }

 private:
  mutable std::shared_mutex mutex_;
  SharedStatePtr current_;
  std::uint64_t generation_;
};

}  // namespace zarnith
