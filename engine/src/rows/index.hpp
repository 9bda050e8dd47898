// Secondary indexes: the index state of one database state, the entries that change it, and the
// index payload that carries a list of entries in an Index segment.
//
// Index state. A state is copied at every transaction begin and every publication, so its two maps
// are persistent maps (O(1) copy, O(log n) path copy per update):
//   unique      composite key -> the primary-key bytes that hold the value
//   non-unique  a set of composite keys (empty values), one per (value, primary key) pair
// Composite keys live in memory only and are never stored:
//   index prefix    collection id (u32 big-endian) | varint n | n bytes of index name
//   unique key      index prefix | class | value form, to the end
//   non-unique key  index prefix | varint k | k bytes of value form | primary-key bytes, to the end
// where varint is unsigned LEB128 in its shortest form, k is the length of the value's key bytes,
// and the value form is those key bytes kept so that they sort as values do:
//   - a key of 8 bytes (every Int64, Uint64, Float64 and Timestamp key, and a text or byte string of
//     that length) is kept in integer form: read as a little-endian number, sign bit flipped,
//     written big-endian, so that integer forms sort as the Int64 values their keys encode (unique
//     class byte 01);
//   - every other key is kept as it is, sorting as texts and byte strings do (unique class 00).
// Both forms are one to one, so a composite key gives its key bytes back exactly. Every
// variable-length part except the last is preceded by its length (or fixed by the class), so a
// composite key splits back into its tuple in one way only and no index prefix is a prefix of
// another index's prefix. Hence:
//   - the keys of one index are exactly the keys that start with its index prefix, one contiguous
//     run; within it the 8-byte keys form one run in Int64 order (index prefix | 01 in the unique
//     map, index prefix | varint 8 in the non-unique set), so that a range read as Int64 values
//     walks only the keys in range;
//   - the members of one (index, value) are exactly the keys that start with index prefix | varint k
//     | value form, one contiguous run ordered by unsigned byte order of the primary-key bytes, which
//     is the set order lookups return;
//   - a value is in the non-unique set only while it has a member; removing the last one removes it.
//
// Key order is the order in which entries leave the state (entries_of_index,
// entries_for_checkpoint) and range lookups give primary keys: indexes by their index prefixes;
// within an index, unique entries by key bytes and non-unique ones by the varint of the key length,
// then key bytes, then primary key, all unsigned. It is the map order except for the keys in
// integer form, which are sorted back into it on the way out; a Builder takes a list in key order
// without searching for each of them.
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
#include <functional>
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
  // Calls `visit` with the primary key holding `key`, if any, without copying it.
  void visit_unique(CollectionId collection, std::string_view index_name, ByteView key, PrimaryKeyVisitor visit) const;
  // The members of `key` in set order (unsigned byte order); empty when the index or key is absent.
  std::vector<Bytes> non_unique_lookup(CollectionId collection, std::string_view index_name, ByteView key) const;
  void visit_non_unique(CollectionId collection, std::string_view index_name, ByteView key,
                        PrimaryKeyVisitor visit) const;

  // The primary keys of every value of the index within the bounds (see index_key_in_range), in key
  // order. The walk meets only the keys that can be in range where the index keeps them in the
  // order the bounds read them (Int64 and Timestamp bounds on 8-byte keys; String and Bytes bounds
  // on keys of other lengths); it meets every key elsewhere.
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

  // Walks the (value, primary key) pairs of one index in the order of the Int64 values its keys
  // encode (8 bytes, little-endian), ascending or descending, calling visit(value, pk) for each;
  // the members of one value of a non-unique index come in set order, reversed when descending.
  // With `from`, the walk starts at the first value not before it in the walk's order. `visit`
  // returns false to stop. Returns false, without calling `visit`, when the index holds a key of
  // another length, whose place in that order the keys cannot tell. O(log n) to the first pair,
  // then O(1) per pair.
  bool visit_integer_keys_in_order(CollectionId collection, std::string_view index_name, IndexKind kind,
                                   bool descending, std::optional<std::int64_t> from,
                                   const std::function<bool(std::int64_t value, ByteView pk)>& visit) const;

  // The content of one index as additions, in key order.
  std::vector<IndexEntry> entries_of_index(CollectionId collection, std::string_view index_name,
                                           IndexKind kind) const;

  // The whole content as additions: every unique pair, then every non-unique member, in key order.
  // Applying the list in order to an empty state (or a Builder) rebuilds an equal state, which a
  // Builder does by appending.
  std::vector<IndexEntry> entries_for_checkpoint() const;

  // Same contents.
  friend bool operator==(const IndexState& a, const IndexState& b);

 private:
  struct NoValue {};
  using UniqueMap = PersistentMap<std::string>;
  using NonUniqueSet = PersistentMap<NoValue>;

  // Appends, in key order, the entries of the indexes of `kind` whose index prefix starts with
  // `prefix` (one index's prefix, or empty for all).
  void append_entries(std::string_view prefix, IndexKind kind, std::vector<IndexEntry>& out) const;

  UniqueMap unique_;
  NonUniqueSet non_unique_;
};

// Loads many entries into a state, for replay and checkpoint loading: apply has the checks and
// errors of IndexState::apply, but updates nodes the builder owns in place, and entries that arrive
// in key order (as entries_for_checkpoint lists them) are appended without a search. Additions of
// 8-byte keys arriving in key order are held back and appended in integer order once their run is
// complete.
class IndexState::Builder {
 public:
  // Starts from `base`; nodes that `base` shares with other states are copied before they change.
  explicit Builder(IndexState base = {}) noexcept
      : unique_(std::move(base.unique_)), non_unique_(std::move(base.non_unique_)) {}

  Status apply(IndexEntry entry);
  // The state built so far; leaves the builder empty.
  IndexState finish();

 private:
  struct HeldEntry {
    std::uint64_t key_number;  // the key bytes read as a big-endian number; the integer form once released
    std::size_t pk_start;      // where its primary key lies in the run's `pks`
    std::size_t pk_length;
  };
  // Additions to the run of integer forms of one index, in key order.
  struct HeldRun {
    std::string run;  // its composite prefix
    CollectionId collection = 0;
    std::string index_name;
    std::vector<HeldEntry> entries;
    std::string pks;  // the primary keys of the entries, back to back in arrival order

    std::string_view pk(const HeldEntry& e) const { return std::string_view(pks).substr(e.pk_start, e.pk_length); }
  };
  template <class MapBuilder>
  bool hold(HeldRun& held, const MapBuilder& map, const IndexEntry& entry);
  template <class MapBuilder>
  void release(HeldRun& held, MapBuilder& map);
  // Releases what `held` holds when `composite`, the key of an entry that was not held, reaches
  // its run; then tries to hold the entry again. True when the entry is held.
  template <class MapBuilder>
  bool hold_or_release(HeldRun& held, MapBuilder& map, const IndexEntry& entry, std::string_view composite);

  UniqueMap::Builder unique_;
  NonUniqueSet::Builder non_unique_;
  // Entries of each map held back, released before any other update reaches their run.
  HeldRun held_unique_, held_members_;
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
