// Stored rows: the rows of a database state, each kept as the record payload whose replay gives it.
//
// A StoredRow holds one immutable block: a reference count, the payload (its operation byte always
// "insert") and the description of the collection the payload is read with (with the field list of
// the payload's schema version found in it once). Copies share the block
// and nothing ever changes it, so a state copy never copies a row and a row handed to a reader stays
// valid after the state it came from is gone. The row is decoded when it is read: whole by tree(),
// one field by value_at() or scalar_at(). For payloads whose field paths all have one segment those
// step over the values before the one asked for without decoding them; other payloads are decoded
// whole.
//
// Every payload a StoredRow holds was either encoded by the write path or decoded successfully
// before it was stored, so a read that fails means a broken invariant; it is reported as the
// decoder's error.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zarnith/catalog.hpp"
#include "zarnith/row_value.hpp"

namespace zarnith {

class StoredRow {
 public:
  StoredRow() noexcept = default;
  StoredRow(const StoredRow& other) noexcept;
  StoredRow(StoredRow&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  StoredRow& operator=(const StoredRow& other) noexcept;
  StoredRow& operator=(StoredRow&& other) noexcept;
  ~StoredRow();

  // A row holding a copy of `payload` with its operation byte set to insert. `payload` is a record
  // payload of `collection` that decodes as one: the caller encoded or decoded it.
  static StoredRow of_payload(std::shared_ptr<const CollectionInfo> collection, ByteView payload);

  // False for a default-constructed row (no row).
  explicit operator bool() const noexcept { return block_ != nullptr; }

  ByteView payload() const noexcept;
  const CollectionInfo& collection() const noexcept;

  // The row tree: the primary-key field and every field of the payload's schema version (Null for an
  // absent Optional), multi-segment fields nested one Object per segment.
  Result<RowTree> tree() const;
  // The value at `path` as find_row_value would find it in tree(); nothing when there is none.
  Result<std::optional<RowValue>> value_at(std::span<const std::string> path) const;
  // The scalar at `path`; nothing when the path finds no value or a value that is not a scalar.
  Result<std::optional<ScalarValue>> scalar_at(std::span<const std::string> path) const;

  // Hints the processor to start loading the block's first 128 bytes, for a reader that will soon
  // decode the row: three cache lines when the block does not start on one.
  void prefetch() const noexcept {
    const char* start = reinterpret_cast<const char*>(block_);
    __builtin_prefetch(start);
    __builtin_prefetch(start + 64);
    __builtin_prefetch(start + 127);
  }

 private:
  struct Block;
  explicit StoredRow(Block* block) noexcept : block_(block) {}
  // The tree through the record decoder, whatever the payload's version.
  Result<RowTree> whole_tree() const;
  Block* block_ = nullptr;
};

}  // namespace zarnith
