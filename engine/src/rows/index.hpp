// Secondary indexes: the index state of one database state, the entries that change it, and the
// index payload that carries a list of entries in an Index segment.
//
// Index state. A state is copied at every transaction begin and every publication, so its two maps
// are persistent maps (O(1) copy, O(log n) path copy per update):
//   unique      composite key -> the primary-key bytes that hold the value
//   non-unique  a set of composite keys (empty values), one per (value, primary key) pair
// Composite keys live in memory only and are never stored:
//   index prefix    collection id (u32 big-endian) | varint n | n bytes of index name
//   unique key      index prefix | the value's key bytes, to the end
//   non-unique key  index prefix | varint k | k bytes of the value's key | primary-key bytes, to the end
// where varint is unsigned LEB128 in its shortest form. Every variable-length part except the
// last is preceded by its length, so a composite key splits back into its tuple in one way only and
// no index prefix is a prefix of another index's prefix. Hence:
//   - the keys of one index are exactly the keys that start with its index prefix, one contiguous run;
//   - the members of one (index, value) are exactly the keys that start with index prefix | varint k
//     | key, one contiguous run ordered by unsigned byte order of the primary-key bytes, which is the
//     set order lookups return;
//   - a value is in the non-unique set only while it has a member; removing the last one removes it.
// Key bytes are not in value order, so a range lookup walks the whole run of its index, testing
// each distinct value once.
//
// Index payload (little-endian):
//   0  version  u16: 2 written; 1 and 2 read
//   2  count    u32, at most 1,048,576
//   6  count entries, each:
//        collection id  u32
//        kind           u8: 1 Unique, 2 NonUnique (the IndexKind value plus one)
//        operation      u8, version 2 only: 1 add, 2 remove; every version 1 entry is an addition
//        index name     u32 n (at least 1), then n bytes of UTF-8
//        key            u32 k, then k bytes: canonical key bytes of the indexed value
//        primary key    u32 p, then p bytes: canonical key bytes of the row's primary key
// A payload is valid when its version is 1 or 2, the count is within its limit, every tag is known,
// every length is at most 16 MiB, every name is non-empty UTF-8 and the last entry ends at the last
// byte. Every defect except the version is InvalidCatalogPayload; a wrong version is
// UnsupportedVersion 0.<version>. The encoder writes version 2 and checks nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/file_format.hpp"
#include "base/persistent_map.hpp"
#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"
#include "zarnith/scalar.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

// One change to one index: add (`is_delete` false) or remove the pair (`key`, `pk_key`).
struct IndexEntry {
  std::string index_name;
  Bytes key;     // canonical key bytes of the indexed value
  Bytes pk_key;  // canonical key bytes of the row's primary key
  CollectionId collection_id = 0;
  IndexKind kind = IndexKind::Unique;
  bool is_delete = false;

  bool operator==(const IndexEntry&) const = default;
};

// A borrowed callable that receives the bytes of one primary key and returns false to stop the
// walk. The bytes are valid during the call only. It refers to the callable it was made from, so it
// is meant as a parameter type only.
class PrimaryKeyVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PrimaryKeyVisitor> &&
             std::is_invocable_r_v<bool, F&, ByteView>)
  PrimaryKeyVisitor(F&& f) noexcept
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* callable, ByteView pk) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(callable))(pk);
        }) {}

  bool operator()(ByteView pk) const { return call_(callable_, pk); }

 private:
  void* callable_;
  bool (*call_)(void*, ByteView);
};

// Whether `key` encodes a value within the given bounds. The bound's variant says how to read the
// key: as canonical_key_bytes wrote a value of that variant (8 bytes little-endian for the integer,
// float and timestamp variants, the raw text for a String, which must be UTF-8, 00 00|01 for a Bool,
// the raw bytes for Bytes, 16 bytes for a Uuid); the lower bound decides when both are given. A key
// that cannot be read so, or whose comparison with a bound is unordered (another variant, NaN), is
// out of range. Without bounds every key is in range.
bool index_key_in_range(ByteView key, const std::optional<ScalarValue>& lower, bool lower_inclusive,
                        const std::optional<ScalarValue>& upper, bool upper_inclusive);

// The contents of every secondary index of one database state. A plain value: copies are O(1) and
// independent, and only apply changes it. Lookups of an unknown (collection, index) find nothing.
class IndexState {
 public:
  class Builder;

  // Applies one entry, or fails and changes nothing:
  //   unique add of a value held by another primary key: UniqueIndexViolation;
  //   unique removal of a value held by another primary key: InvalidCatalogPayload
  //     "unique index delete pk_key mismatch".
  // Adding a present pair and removing an absent one change nothing and succeed.
  Status apply(IndexEntry entry);

  std::optional<Bytes> unique_lookup(CollectionId collection, std::string_view index_name, ByteView key) const;
  // The members of `key` in set order (unsigned byte order); empty when the index or key is absent.
  std::vector<Bytes> non_unique_lookup(CollectionId collection, std::string_view index_name, ByteView key) const;
  void visit_non_unique(CollectionId collection, std::string_view index_name, ByteView key,
                        PrimaryKeyVisitor visit) const;

  // The primary keys of every value of the index within the bounds (see index_key_in_range). Values
  // come in no meaningful order; the members of one non-unique value come together, in set order.
  std::vector<Bytes> unique_range_lookup(CollectionId collection, std::string_view index_name,
                                         const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                         const std::optional<ScalarValue>& upper, bool upper_inclusive) const;
  std::vector<Bytes> non_unique_range_lookup(CollectionId collection, std::string_view index_name,
                                             const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                             const std::optional<ScalarValue>& upper, bool upper_inclusive) const;
  void visit_unique_range(CollectionId collection, std::string_view index_name,
                          const std::optional<ScalarValue>& lower, bool lower_inclusive,
                          const std::optional<ScalarValue>& upper, bool upper_inclusive,
                          PrimaryKeyVisitor visit) const;
  void visit_non_unique_range(CollectionId collection, std::string_view index_name,
                              const std::optional<ScalarValue>& lower, bool lower_inclusive,
                              const std::optional<ScalarValue>& upper, bool upper_inclusive,
                              PrimaryKeyVisitor visit) const;

  // The content of one index as additions, in composite-key order.
  std::vector<IndexEntry> entries_of_index(CollectionId collection, std::string_view index_name,
                                           IndexKind kind) const;

  // The whole content as additions: every unique pair, then every non-unique member. Applying the
  // list in order to an empty state (or a Builder) rebuilds an equal state; the list is in
  // composite-key order, which a Builder loads by appending.
  std::vector<IndexEntry> entries_for_checkpoint() const;

  // Same contents.
  friend bool operator==(const IndexState& a, const IndexState& b);

 private:
  struct NoValue {};
  using UniqueMap = PersistentMap<std::string>;
  using NonUniqueSet = PersistentMap<NoValue>;

  UniqueMap unique_;
  NonUniqueSet non_unique_;
};

// Loads many entries into a state, for replay and checkpoint loading: apply has the checks and
// errors of IndexState::apply, but updates nodes the builder owns in place, and entries that arrive
// in composite-key order (as entries_for_checkpoint lists them) are appended without a search.
class IndexState::Builder {
 public:
  // Starts from `base`; nodes that `base` shares with other states are copied before they change.
  explicit Builder(IndexState base = {}) noexcept
      : unique_(std::move(base.unique_)), non_unique_(std::move(base.non_unique_)) {}

  Status apply(IndexEntry entry);
  // The state built so far; leaves the builder empty.
  IndexState finish();

 private:
  UniqueMap::Builder unique_;
  NonUniqueSet::Builder non_unique_;
};

Bytes encode_index_payload(std::span<const IndexEntry> entries);
// The most one index payload may hold and still decode.
struct IndexPayloadLimits {
  std::uint64_t entries = kMaxDecodeEntries;
  std::uint64_t bytes = kMaxSegmentPayload;
};
// The entries in order, cut into consecutive payloads that each stay within `limits` (an empty list
// gives no payload). Applying the payloads in order applies the list. An entry whose key and primary
// key are within the field limit always fits a payload of its own under the real limits.
std::vector<Bytes> encode_index_payloads_within_limits(std::span<const IndexEntry> entries,
                                                       IndexPayloadLimits limits = {});
// The entries, or the first defect found (see the layout above); never a partial list.
Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload);

}  // namespace zarnith
