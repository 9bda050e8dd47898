// An ordered map from byte-string keys to values of type V, with value semantics and O(1) copies:
// a copy-on-write B+tree. Keys are std::string used as raw bytes (NUL allowed), ordered unsigned
// byte-wise, which is std::string's own order.
//
// Shape. All leaves are at the same depth. A leaf holds up to kLeafCapacity entries in key order; a
// branch holds up to kBranchCapacity children and one separator fewer. Child i of a branch holds
// exactly the keys k with separator[i-1] <= k < separator[i]. A separator need not be a present key:
// erase leaves separators alone, since they stay valid bounds.
//
// Fill. Every node except the root holds at least half its capacity (entries for a leaf, children
// for a branch); a root branch has at least two children; an empty map has no root at all. Height
// is therefore O(log n), and erase keeps it so by merging or redistributing with a neighbour. Only
// a Builder appending at the right end lets its rightmost path fall below half; it restores fill
// before any other kind of update and at finish, so no map value ever sees an underfull node.
//
// Sharing. Nodes carry an atomic reference count, so map values holding the same nodes may be
// read and copied from different threads; a single map object is like a standard container
// (updates to it need the caller's exclusion). Copying a map adds one reference to the root.
//
// Ownership. A node is writable only when every node on the path from the map's root down to it,
// root included, has a count of one: then this map object holds the only path to it, and no other
// map, iterator or thread can reach it. An update walks that path and replaces each node that is
// not writable by a private copy (path copying, O(log n) nodes); copying a branch adds a reference
// to each child, so everything below a copy is seen as shared in turn. Nothing reachable from
// another map value is ever mutated. The count is read with acquire ordering so that whatever a
// thread did with a node before dropping its reference happens before our write.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zarnith {

namespace persistent_map_detail {

// Leaves of 64 entries, branches of 16 children. A search reads a node's key summary (a few cache
// lines whatever the node's size) and then one key and one value, so a bigger leaf costs a search
// little and saves it a level; a walk reads a leaf's entries in order from one allocation; and with
// fewer leaves the branches above them stay in cache. Updates pay for it: an update of a shared
// path copies every node on it, and a leaf's copy touches each of its keys and values. Measured
// against leaves of 16 at a million entries: an insert into a shared map about 1.5x as slow, scans
// of stored rows about 1.3x and point lookups 1.1-1.3x as fast, a lookup of a hundred rows through
// a non-unique index about 10% slower. A branch's copy adds a reference to each child, a cold line
// each, which keeps branches small.
inline constexpr std::size_t kLeafCapacity = 64;
inline constexpr std::size_t kBranchCapacity = 16;
inline constexpr std::size_t kMinFill = std::min(kLeafCapacity, kBranchCapacity) / 2;
// A tree of height h holds at least 2 * kMinFill^(h-1) entries, so no tree whose size fits in a
// size_t is taller than this; paths and iterators keep their steps in arrays of this length.
inline constexpr std::size_t kMaxHeight = 2 + 64 / (std::bit_width(kMinFill) - 1);

// Up to N elements stored in place; slots past size() are raw storage. Moves of T must not throw,
// which lets every shift below leave the vector whole.
template <class T, std::size_t N>
class FixedVector {
 public:
  FixedVector() noexcept {}
  FixedVector(const FixedVector& other) {
    std::uninitialized_copy_n(other.data(), other.size_, data());
    size_ = other.size_;
  }
  FixedVector& operator=(const FixedVector&) = delete;
  ~FixedVector() { std::destroy_n(data(), size_); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == N; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& operator[](std::size_t i) noexcept {
    assert(i < size_);
    return data()[i];
  }
  const T& operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return data()[i];
  }
  T& back() noexcept { return (*this)[size_ - 1]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  template <class... Args>
  void emplace(std::size_t pos, Args&&... args) {
    assert(size_ < N && pos <= size_);
    T value(std::forward<Args>(args)...);  // built first: a throw here leaves no hole
    open_gap(pos, 1);
    std::construct_at(data() + pos, std::move(value));
  }
  template <class... Args>
  void emplace_back(Args&&... args) {
    emplace(size_, std::forward<Args>(args)...);
  }
  void erase(std::size_t pos) noexcept {
    std::destroy_at(data() + pos);
    close_gap(pos, 1);
  }
  void pop_back() noexcept { erase(size_ - 1); }

  // Moves [from, size()) to the front of `dst`, ahead of what `dst` holds.
  void move_tail_to_front_of(std::size_t from, FixedVector& dst) noexcept {
    std::size_t n = size_ - from;
    assert(dst.size_ + n <= N);
    dst.open_gap(0, n);
    std::uninitialized_move_n(data() + from, n, dst.data());
    std::destroy_n(data() + from, n);
    size_ = static_cast<std::uint32_t>(from);
  }
  // Moves the first n elements to the back of `dst`.
  void move_head_to_back_of(std::size_t n, FixedVector& dst) noexcept {
    assert(n <= size_ && dst.size_ + n <= N);
    std::uninitialized_move_n(data(), n, dst.data() + dst.size_);
    dst.size_ += static_cast<std::uint32_t>(n);
    std::destroy_n(data(), n);
    close_gap(0, n);
  }

 private:
  T* data() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  // Moves [pos, size()) up by n, leaving [pos, pos + n) raw; the caller constructs into it.
  void open_gap(std::size_t pos, std::size_t n) noexcept {
    if (n == 0) return;  // else each element would be moved onto itself
    T* d = data();
    for (std::size_t i = size_; i-- > pos;) {
      std::construct_at(d + i + n, std::move(d[i]));
      std::destroy_at(d + i);
    }
    size_ += static_cast<std::uint32_t>(n);
  }
  // Moves [pos + n, size()) down over the raw slots [pos, pos + n).
  void close_gap(std::size_t pos, std::size_t n) noexcept {
    if (n == 0) return;
    T* d = data();
    for (std::size_t i = pos + n; i < size_; ++i) {
      std::construct_at(d + i - n, std::move(d[i]));
      std::destroy_at(d + i);
    }
    size_ -= static_cast<std::uint32_t>(n);
  }

  std::uint32_t size_ = 0;
  alignas(T) std::byte storage_[N * sizeof(T)];
};

// Unsigned byte order, as std::string_view's, compared 8 bytes at a time in line: the keys here
// are a few dozen bytes at most, for which a call to memcmp costs more than the comparison.
// The sign of the unsigned byte comparison of the first n bytes at a and b, as memcmp's, compared
// 8 bytes at a time in line (the last 8 overlapping those before when n is not a multiple of 8):
// the keys here are a few dozen bytes at most, for which a call to memcmp costs more.
inline int compare_bytes(const char* a, const char* b, std::size_t n) noexcept {
  const auto order = [](std::uint64_t x, std::uint64_t y) {
    if constexpr (std::endian::native == std::endian::little) {
      x = std::byteswap(x);
      y = std::byteswap(y);
    }
    return x < y ? -1 : 1;
  };
  if (n >= 8) {
    std::uint64_t x, y;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return order(x, y);
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y ? 0 : order(x, y);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return 0;
}

inline bool key_less(std::string_view a, std::string_view b) noexcept {
  const int order = compare_bytes(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

// The 4 bytes of `key` from `offset` on as a big-endian number, bytes past its end read as zero.
inline std::uint32_t key_head(std::string_view key, std::size_t offset) noexcept {
  std::uint32_t head = 0;
  if (offset + 4 <= key.size()) {
    std::memcpy(&head, key.data() + offset, 4);
  } else {
    for (std::size_t i = offset; i < key.size(); ++i) {
      reinterpret_cast<unsigned char*>(&head)[i - offset] = static_cast<unsigned char>(key[i]);
    }
  }
  if constexpr (std::endian::native == std::endian::little) head = std::byteswap(head);
  return head;
}

// The keys of a node, in order, with a summary that lets a search place a key without reading the
// bytes of most keys (those of the index maps are long enough to live on the heap, a cache miss
// each). The summary:
//   shared_   a number of leading bytes every key has in common (at most their common prefix);
//   prefix_   the first min(shared_, kKeptPrefix) of those bytes;
//   heads_    per key, key_head(key, shared_);
//   rests_    per key, its length past the shared bytes, or kLongRest for any length from 5 on.
// Heads never decrease along the keys, and where two heads differ their keys order as the heads
// do: bytes past a key's end read as zero, below or equal to any byte of a longer key that shares
// what comes before. Among keys of one head, a key that ends within its head (a rest of at most 4)
// is a prefix of every longer one, so such keys order, and are equal, as their rests are, and come
// before the longer ones. So a search compares its key with the shared prefix once, then with the
// heads, and reads key bytes only among the keys whose head equals its own when its key goes on
// past the head (normally none, or the key itself). Every update leaves a summary that holds for
// the keys that remain; its shared prefix may be shorter than their common prefix (after an erase)
// until the node is summarized again.
template <std::size_t N>
class KeyArray {
 public:
  static constexpr std::size_t kKeptPrefix = 20;
  static constexpr std::uint8_t kLongRest = 5;
  // The bytes of the summary at the start of the array: all a search reads of most nodes.
  static constexpr std::size_t kSummaryBytes = 4 + kKeptPrefix + 4 * N + N;

  // Where a key is or would go: the index of the first key not less than it, and whether that key
  // is the key itself.
  struct Place {
    std::size_t position;
    bool found;
  };

  KeyArray() noexcept = default;
  // The summary is copied as raw bytes, slots past size() included.
  KeyArray(const KeyArray& other) : shared_(other.shared_), keys_(other.keys_) {
    std::memcpy(prefix_.data(), other.prefix_.data(), kKeptPrefix);
    std::memcpy(heads_.data(), other.heads_.data(), sizeof heads_);
    std::memcpy(rests_.data(), other.rests_.data(), sizeof rests_);
  }
  KeyArray& operator=(const KeyArray&) = delete;

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  bool full() const noexcept { return keys_.full(); }
  const std::string* begin() const noexcept { return keys_.begin(); }
  const std::string* end() const noexcept { return keys_.end(); }
  const std::string& operator[](std::size_t i) const noexcept { return keys_[i]; }
  const std::string& back() const noexcept { return keys_.back(); }

  void emplace(std::size_t pos, std::string key) {
    if (keys_.empty() || !has_shared_prefix(key)) {
      keys_.emplace(pos, std::move(key));
      return summarize();
    }
    const std::uint32_t head = key_head(key, shared_);
    const std::uint8_t rest = rest_of(key);
    keys_.emplace(pos, std::move(key));
    std::copy_backward(heads_.begin() + pos, heads_.begin() + size() - 1, heads_.begin() + size());
    std::copy_backward(rests_.begin() + pos, rests_.begin() + size() - 1, rests_.begin() + size());
    heads_[pos] = head;
    rests_[pos] = rest;
  }
  void emplace_back(std::string key) { emplace(size(), std::move(key)); }
  // Removing keys leaves the shared prefix shared; it may merely be shorter than it could be.
  void erase(std::size_t pos) noexcept {
    keys_.erase(pos);
    std::copy(heads_.begin() + pos + 1, heads_.begin() + size() + 1, heads_.begin() + pos);
    std::copy(rests_.begin() + pos + 1, rests_.begin() + size() + 1, rests_.begin() + pos);
  }
  // Removes the key at `pos` and hands it out.
  std::string take(std::size_t pos) noexcept {
    std::string key = std::move(keys_[pos]);
    erase(pos);
    return key;
  }
  std::string take_back() noexcept { return take(size() - 1); }

  // Moves [from, size()) to the front of `dst`, ahead of what `dst` holds.
  void move_tail_to_front_of(std::size_t from, KeyArray& dst) noexcept {
    keys_.move_tail_to_front_of(from, dst.keys_);
    dst.summarize();  // this array keeps a valid summary, as after an erase
  }
  // Moves the first n keys to the back of `dst`.
  void move_head_to_back_of(std::size_t n, KeyArray& dst) noexcept {
    keys_.move_head_to_back_of(n, dst.keys_);
    summarize();
    dst.summarize();
  }

  // The index of the first key not less than `key`.
  std::size_t lower_bound(std::string_view key) const noexcept { return bound<false>(key).position; }
  // The index of the first key greater than `key`.
  std::size_t upper_bound(std::string_view key) const noexcept { return bound<true>(key).position; }
  // lower_bound(), and whether the key there is `key`: found without reading key bytes where the
  // summary tells.
  Place locate(std::string_view key) const noexcept { return bound<false>(key); }

  // Whether the summary is what it must be for the keys held (for tests and audits).
  bool summary_holds() const noexcept {
    if (empty()) return true;
    for (std::size_t i = 0; i < size(); ++i) {
      if (!has_shared_prefix(keys_[i]) || heads_[i] != key_head(keys_[i], shared_) ||
          rests_[i] != rest_of(keys_[i])) {
        return false;
      }
    }
    return std::memcmp(prefix_.data(), keys_[0].data(), std::min<std::size_t>(shared_, kKeptPrefix)) == 0;
  }

 private:
  // The shared bytes, from the node itself while they fit in prefix_.
  const char* shared_bytes() const noexcept { return shared_ <= kKeptPrefix ? prefix_.data() : keys_[0].data(); }

  bool has_shared_prefix(std::string_view key) const noexcept {
    return key.size() >= shared_ && std::memcmp(key.data(), shared_bytes(), shared_) == 0;
  }

  // The rest of a key that starts with the shared bytes.
  std::uint8_t rest_of(std::string_view key) const noexcept {
    return static_cast<std::uint8_t>(std::min<std::size_t>(key.size() - shared_, kLongRest));
  }

  // The summary from scratch: the common prefix of every key, then the heads and rests after it.
  void summarize() noexcept {
    if (empty()) {
      shared_ = 0;
      return;
    }
    const std::string_view first = keys_[0];
    std::size_t shared = first.size();
    for (std::size_t i = 1; i < size() && shared > 0; ++i) {
      const std::string_view key = keys_[i];
      std::size_t n = std::min(shared, key.size()), j = 0;
      while (j < n && key[j] == first[j]) ++j;
      shared = j;
    }
    shared_ = static_cast<std::uint32_t>(shared);
    std::memcpy(prefix_.data(), first.data(), std::min<std::size_t>(shared, kKeptPrefix));
    for (std::size_t i = 0; i < size(); ++i) {
      heads_[i] = key_head(keys_[i], shared);
      rests_[i] = rest_of(keys_[i]);
    }
  }

  // The first key not less than `key` (greater than it, kPastEqual); for a lower bound, also
  // whether that key is `key`.
  template <bool kPastEqual>
  Place bound(std::string_view key) const noexcept {
    const std::size_t n = size();
    if (n == 0) return {0, false};
    const std::size_t compared = std::min<std::size_t>(key.size(), shared_);
    if (int order = compare_bytes(key.data(), shared_bytes(), compared); order != 0) {
      return {order < 0 ? 0 : n, false};
    }
    if (compared < shared_) return {0, false};  // `key` is a proper prefix of every key
    const std::uint32_t head = key_head(key, shared_);
    // The first head not below `head`, by halving; then the keys with an equal head, by their rests
    // or their bytes.
    const std::uint32_t* first = heads_.data();
    for (std::size_t count = n; count > 1;) {
      const std::size_t half = count / 2;
      first = first[half - 1] < head ? first + half : first;
      count -= half;
    }
    std::size_t i = static_cast<std::size_t>(first - heads_.data());
    i += i < n && heads_[i] < head;
    std::size_t tied_end = i;
    while (tied_end < n && heads_[tied_end] == head) ++tied_end;
    if (tied_end == i) return {i, false};
    if (const std::size_t rest = key.size() - shared_; rest < kLongRest) {
      while (i < tied_end && (kPastEqual ? rests_[i] <= rest : rests_[i] < rest)) ++i;
      return {i, !kPastEqual && i < tied_end && rests_[i] == rest};
    }
    const std::string* tied = keys_.begin() + i;
    const std::string* tied_past = keys_.begin() + tied_end;
    if constexpr (kPastEqual) {
      const std::string* past = std::upper_bound(
          tied, tied_past, key, [](std::string_view k, const std::string& present) { return key_less(k, present); });
      return {static_cast<std::size_t>(past - keys_.begin()), false};
    } else {
      const std::string* at = std::lower_bound(
          tied, tied_past, key, [](const std::string& present, std::string_view k) { return key_less(present, k); });
      return {static_cast<std::size_t>(at - keys_.begin()), at != tied_past && *at == key};
    }
  }

  std::uint32_t shared_ = 0;
  std::array<char, kKeptPrefix> prefix_;
  std::array<std::uint32_t, N> heads_;
  std::array<std::uint8_t, N> rests_;
  FixedVector<std::string, N> keys_;
};

template <class V>
struct Node {
  explicit Node(bool leaf) noexcept : is_leaf(leaf) {}
  std::atomic<std::uint32_t> refs{1};
  const bool is_leaf;
};

template <class V>
struct Leaf;
template <class V>
struct Branch;

// An intrusive counted reference to a node.
template <class V>
class NodeRef {
 public:
  NodeRef() noexcept = default;
  static NodeRef adopt(Node<V>* fresh) noexcept {
    NodeRef ref;
    ref.node_ = fresh;
    return ref;
  }
  NodeRef(const NodeRef& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  NodeRef(NodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  NodeRef& operator=(NodeRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~NodeRef() { release(node_); }

  Node<V>* get() const noexcept { return node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool unique() const noexcept { return node_->refs.load(std::memory_order_acquire) == 1; }

 private:
  static void release(Node<V>* node) noexcept {
    if (node == nullptr) return;
    // A count of one means we hold the only reference and nobody can add one concurrently, which
    // spares the locked decrement when a uniquely owned tree is torn down.
    if (node->refs.load(std::memory_order_acquire) != 1 &&
        node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if (node->is_leaf) {
      delete static_cast<Leaf<V>*>(node);
    } else {
      delete static_cast<Branch<V>*>(node);
    }
  }

  Node<V>* node_ = nullptr;
};

// What a search reads of a node comes first: a leaf's key summary; a branch's children, then its
// key summary. The key strings (and a leaf's values) follow, read only where the summary leaves a
// tie and to confirm a match. (Aligning nodes to cache lines measured slower: the allocator then
// places the leaves of a bulk load apart, and walks over them lose the hardware's prefetching.)
inline constexpr std::size_t kCacheLine = 64;

template <class V>
struct Leaf final : Node<V> {
  Leaf() noexcept : Node<V>(true) {}
  Leaf(const Leaf& other) : Node<V>(true), keys(other.keys), values(other.values) {}
  KeyArray<kLeafCapacity> keys;
  FixedVector<V, kLeafCapacity> values;
};

template <class V>
struct Branch final : Node<V> {
  Branch() noexcept : Node<V>(false) {}
  Branch(const Branch& other) : Node<V>(false), children(other.children), keys(other.keys) {}
  FixedVector<NodeRef<V>, kBranchCapacity> children;
  KeyArray<kBranchCapacity - 1> keys;
};

// Cache-line requests issued ahead of use, so that the misses of a search's probes, or of a copy's
// reads, overlap instead of queueing one after another.
inline void prefetch_bytes(const void* start, std::size_t bytes) noexcept {
  const char* p = static_cast<const char*>(start);
  for (std::size_t offset = 0; offset < bytes; offset += kCacheLine) __builtin_prefetch(p + offset);
}
// What a search reads of every node it passes, leaf or branch: the key summary, after a branch's
// children.
template <class V>
void prefetch_keys(const Node<V>* node) noexcept {
  prefetch_bytes(node, sizeof(Node<V>) + std::max(sizeof(FixedVector<NodeRef<V>, kBranchCapacity>) +
                                                      KeyArray<kBranchCapacity - 1>::kSummaryBytes,
                                                  KeyArray<kLeafCapacity>::kSummaryBytes));
}

// A key longer than the string's inline buffer (the composite keys of indexes) lives on the heap;
// a walk over a leaf reads every key's bytes, and requesting them kKeysAhead keys before it gets
// there lets those misses overlap. (Not the whole leaf at once: a short walk, such as the members
// of one value, would pay for keys it never reads.) Inline keys are requested again at no cost.
inline constexpr std::size_t kKeysAhead = 16;
template <class Keys>
void prefetch_key_bytes(const Keys& keys, std::size_t first, std::size_t count) noexcept {
  for (std::size_t i = first, end = std::min(first + count, keys.size()); i < end; ++i) {
    __builtin_prefetch(keys[i].data());
  }
}

// What an update reads of a node on its path, before it knows the node's kind: a branch whole (a
// copy reads all of it), as many bytes of a leaf. The rest of a leaf is requested once the node is
// known to be one: a leaf is several times a branch's size.
template <class V>
void prefetch_for_update(const Node<V>* node) noexcept {
  prefetch_bytes(node, sizeof(Branch<V>));
}

// Copying a leaf copies its values. A shared_ptr value's copy increments the count in its control
// block, which for a large map is a cold line per value; request those lines with the leaf. The
// count of a make_shared block sits just before the object; a separately allocated block is
// elsewhere, and then the request is merely wasted.
template <class V>
void prefetch_value_copy(const V&) noexcept {}
template <class T>
void prefetch_value_copy(const std::shared_ptr<T>& value) noexcept {
  if (value) __builtin_prefetch(reinterpret_cast<const char*>(value.get()) - sizeof(long), 1);
}

template <class V>
Leaf<V>* as_leaf(Node<V>* node) noexcept {
  assert(node->is_leaf);
  return static_cast<Leaf<V>*>(node);
}
template <class V>
Branch<V>* as_branch(Node<V>* node) noexcept {
  assert(!node->is_leaf);
  return static_cast<Branch<V>*>(node);
}

template <class V>
bool underfull(Node<V>* node) noexcept {
  return node->is_leaf ? as_leaf(node)->keys.size() < kLeafCapacity / 2
                       : as_branch(node)->children.size() < kBranchCapacity / 2;
}

// Index of the child whose key range holds `key`.
template <class V>
std::size_t child_index(const Branch<V>& branch, std::string_view key) noexcept {
  return branch.keys.upper_bound(key);
}

// Index of the first entry not less than `key`.
template <class V>
std::size_t key_position(const Leaf<V>& leaf, std::string_view key) noexcept {
  return leaf.keys.lower_bound(key);
}

template <class V>
NodeRef<V> copy_node(Node<V>* node) {
  if (node->is_leaf) return NodeRef<V>::adopt(new Leaf<V>(*as_leaf(node)));
  return NodeRef<V>::adopt(new Branch<V>(*as_branch(node)));
}

// Makes the node in `slot` writable, swapping in a private copy unless `slot` holds the only
// reference. `slot` must itself be writable: a map's root, or a child slot of a writable branch.
template <class V>
Node<V>* own(NodeRef<V>& slot) {
  if (!slot.unique()) slot = copy_node(slot.get());
  return slot.get();
}

// A node split off to the right of a full one, and the least key it may hold.
template <class V>
struct Split {
  std::string separator;
  NodeRef<V> right;
};

template <class V>
std::optional<Split<V>> insert_into_leaf(Leaf<V>& leaf, std::size_t pos, std::string key, V value) {
  Leaf<V>* target = &leaf;
  NodeRef<V> right;
  if (leaf.keys.full()) {
    constexpr std::size_t half = kLeafCapacity / 2;
    auto* fresh = new Leaf<V>;
    right = NodeRef<V>::adopt(fresh);
    leaf.keys.move_tail_to_front_of(half, fresh->keys);
    leaf.values.move_tail_to_front_of(half, fresh->values);
    if (pos > half) {
      target = fresh;
      pos -= half;
    }
  }
  target->keys.emplace(pos, std::move(key));
  target->values.emplace(pos, std::move(value));
  if (!right) return std::nullopt;
  std::string separator = as_leaf(right.get())->keys[0];
  return Split<V>{std::move(separator), std::move(right)};
}

// Links `split.right` in as child `pos` of `branch`, just after the child it was split from.
template <class V>
std::optional<Split<V>> insert_into_branch(Branch<V>& branch, std::size_t pos, Split<V> split) {
  Branch<V>* target = &branch;
  std::optional<Split<V>> up;
  if (branch.children.full()) {
    constexpr std::size_t half = kBranchCapacity / 2;
    auto* fresh = new Branch<V>;
    up.emplace();
    up->right = NodeRef<V>::adopt(fresh);
    branch.children.move_tail_to_front_of(half, fresh->children);
    branch.keys.move_tail_to_front_of(half, fresh->keys);
    up->separator = branch.keys.take_back();
    if (pos > half) {
      target = fresh;
      pos -= half;
    }
  }
  target->keys.emplace(pos - 1, std::move(split.separator));
  target->children.emplace(pos, std::move(split.right));
  return up;
}

// Leaves `left` and `right` (adjacent, `separator` between them) either merged into `left`
// when they fit one node, returning true, or holding half the entries each.
template <class V>
bool rebalance_leaves(Leaf<V>& left, Leaf<V>& right, std::string& separator) {
  std::size_t total = left.keys.size() + right.keys.size();
  if (total <= kLeafCapacity) {
    std::size_t n = right.keys.size();
    right.keys.move_head_to_back_of(n, left.keys);
    right.values.move_head_to_back_of(n, left.values);
    return true;
  }
  std::size_t keep = total / 2;
  if (left.keys.size() > keep) {
    left.keys.move_tail_to_front_of(keep, right.keys);
    left.values.move_tail_to_front_of(keep, right.values);
  } else {
    std::size_t n = keep - left.keys.size();
    right.keys.move_head_to_back_of(n, left.keys);
    right.values.move_head_to_back_of(n, left.values);
  }
  separator = right.keys[0];
  return false;
}

// As rebalance_leaves, for branches: children move across by rotating separators through the
// parent's `separator`.
template <class V>
bool rebalance_branches(Branch<V>& left, Branch<V>& right, std::string& separator) {
  std::size_t total = left.children.size() + right.children.size();
  if (total <= kBranchCapacity) {
    left.keys.emplace_back(std::move(separator));
    right.keys.move_head_to_back_of(right.keys.size(), left.keys);
    right.children.move_head_to_back_of(right.children.size(), left.children);
    return true;
  }
  std::size_t keep = total / 2;
  if (left.children.size() > keep) {
    right.keys.emplace(0, std::move(separator));
    left.keys.move_tail_to_front_of(keep, right.keys);
    separator = left.keys.take_back();
    left.children.move_tail_to_front_of(keep, right.children);
  } else {
    std::size_t n = keep - left.children.size();
    left.keys.emplace_back(std::move(separator));
    right.keys.move_head_to_back_of(n - 1, left.keys);
    separator = right.keys.take(0);
    right.children.move_head_to_back_of(n, left.children);
  }
  return false;
}

// Restores fill of `parent`'s underfull child i from its neighbour. `parent` must be writable and
// have at least two children; afterwards `parent` may itself be underfull.
template <class V>
void rebalance(Branch<V>& parent, std::size_t i) {
  std::size_t l = i > 0 ? i - 1 : 0;
  Node<V>* left = own(parent.children[l]);
  Node<V>* right = own(parent.children[l + 1]);
  std::string separator = parent.keys.take(l);
  bool merged = left->is_leaf ? rebalance_leaves(*as_leaf(left), *as_leaf(right), separator)
                              : rebalance_branches(*as_branch(left), *as_branch(right), separator);
  if (merged) {
    parent.children.erase(l + 1);
  } else {
    parent.keys.emplace(l, std::move(separator));
  }
}

}  // namespace persistent_map_detail

template <class V>
class PersistentMap {
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "values are shifted within nodes by moves that must not fail");
  using Node = persistent_map_detail::Node<V>;
  using NodeRef = persistent_map_detail::NodeRef<V>;
  using Leaf = persistent_map_detail::Leaf<V>;
  using Branch = persistent_map_detail::Branch<V>;
  using Split = persistent_map_detail::Split<V>;
  static constexpr std::size_t kMaxHeight = persistent_map_detail::kMaxHeight;

 public:
  class Iterator;
  class Builder;
  class Position;

  PersistentMap() noexcept = default;
  PersistentMap(const PersistentMap&) noexcept = default;
  PersistentMap& operator=(const PersistentMap&) noexcept = default;
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)) {}
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The value stored under `key`, or nullptr. Valid until this map is next updated or destroyed.
  const V* find(std::string_view key) const noexcept {
    if (!root_) return nullptr;
    Node* node = root_.get();
    while (!node->is_leaf) {
      const Branch& branch = *as_branch(node);
      node = branch.children[child_index(branch, key)].get();
      prefetch_keys(node);
    }
    return value_in_leaf(*as_leaf(node), key);
  }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // find() for each of `keys`, into `out` (as long as `keys`). The searches go down the tree side
  // by side, one level at a time, so that the cache misses of one level overlap across keys instead
  // of queueing key after key; every leaf is at the same depth, so they arrive together.
  void find_many(std::span<const std::string_view> keys, std::span<const V*> out) const noexcept {
    assert(out.size() >= keys.size());
    constexpr std::size_t kBatch = 32;
    for (std::size_t first = 0; first < keys.size(); first += kBatch) {
      const std::size_t n = std::min(kBatch, keys.size() - first);
      std::array<Node*, kBatch> nodes;
      for (std::size_t i = 0; i < n; ++i) nodes[i] = root_.get();
      if (!root_) {
        for (std::size_t i = 0; i < n; ++i) out[first + i] = nullptr;
        continue;
      }
      while (!nodes[0]->is_leaf) {
        for (std::size_t i = 0; i < n; ++i) {
          const Branch& branch = *as_branch(nodes[i]);
          nodes[i] = branch.children[child_index(branch, keys[first + i])].get();
          prefetch_keys(nodes[i]);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        out[first + i] = value_in_leaf(*as_leaf(nodes[i]), keys[first + i]);
      }
    }
  }

  // find(), remembering in `at` where `key` is or would go, so that a set_at right after it needs
  // no second search.
  const V* find(std::string_view key, Position& at) const {
    at.valid_ = false;
    if (!root_) return nullptr;
    at.path_ = descend(key);
    at.valid_ = true;
    return at.path_.found ? &at.path_.leaf->values[at.path_.position] : nullptr;
  }

  // set(key, value), where `at` is what find(key, at) gave and this map has not been updated since.
  bool set_at(Position& at, std::string key, V value) {
    if (!std::exchange(at.valid_, false)) return set(std::move(key), std::move(value));
    assert(at.path_.found == (at.path_.position < at.path_.leaf->keys.size() &&
                              at.path_.leaf->keys[at.path_.position] == key));
    return set_on_path(at.path_, std::move(key), std::move(value));
  }

  // Inserts or replaces; true when `key` was not present before.
  bool set(std::string key, V value) {
    if (!root_) root_ = NodeRef::adopt(new Leaf);
    Path path = descend(key);
    return set_on_path(path, std::move(key), std::move(value));
  }

  // Removes `key`; false when it was not present (and then nothing is copied).
  bool erase(std::string_view key) {
    if (!root_) return false;
    Path path = descend(key);
    if (!path.found) return false;
    Leaf& leaf = own_path(path);
    leaf.keys.erase(path.position);
    leaf.values.erase(path.position);
    --size_;
    for (std::size_t d = path.depth; d-- > 0;) {
      const Step& step = path.steps[d];
      if (!underfull(step.branch->children[step.child].get())) break;
      rebalance(*step.branch, step.child);
    }
    shrink_root();
    return true;
  }

  Iterator begin() const { return Iterator(root_, std::string_view()); }
  Iterator end() const noexcept { return Iterator(); }
  // The first entry whose key is not less than `key`.
  Iterator lower_bound(std::string_view key) const { return Iterator(root_, key); }
  // The last entry whose key is less than `key`, or end() when there is none; walked backwards
  // with operator--.
  Iterator last_below(std::string_view key) const {
    Iterator it(root_, key, typename Iterator::ForLastBelow{});
    if (it.leaf_ == nullptr) return it;
    if (it.index_ > 0) {
      --it.index_;
    } else {
      it.previous_leaf();
    }
    return it;
  }

  // Calls visit(key, value) for each entry with from <= key < to, in key order. `visit` may
  // return bool; false stops the walk.
  template <class Visit>
  void for_each_in_range(std::string_view from, std::string_view to, Visit&& visit) const {
    for (Iterator it = lower_bound(from); it != end() && std::string_view(it.key()) < to; ++it) {
      if (!call(visit, it)) return;
    }
  }
  // Calls visit(key, value) for each entry whose key starts with `prefix`, in key order, stopping
  // early as for_each_in_range does.
  template <class Visit>
  void for_each_with_prefix(std::string_view prefix, Visit&& visit) const {
    for (Iterator it = lower_bound(prefix); it != end() && it.key().starts_with(prefix); ++it) {
      if (!call(visit, it)) return;
    }
  }

  // A description of the first broken invariant of the shape and fill rules above, or nullopt.
  // Walks the whole tree; meant for tests and integrity checks.
  std::optional<std::string> find_invariant_violation() const {
    if (!root_) {
      if (size_ != 0) return "empty tree but size " + std::to_string(size_);
      return std::nullopt;
    }
    Audit audit;
    check_node(root_.get(), 0, nullptr, nullptr, audit);
    if (!audit.violation && audit.entries != size_) {
      audit.violation = "size " + std::to_string(size_) + " but " + std::to_string(audit.entries) +
                        " entries in the tree";
    }
    return audit.violation;
  }

 private:
  struct Step {
    Branch* branch;
    std::size_t child;
  };
  // The nodes from the root to the leaf where `key` is or would be, and its position there.
  struct Path {
    std::array<Step, kMaxHeight> steps;
    std::size_t depth = 0;
    Leaf* leaf = nullptr;
    std::size_t position = 0;
    bool found = false;
  };

  // Descends ahead of an update, which will likely copy what it passes (when shared) or shift
  // entries in it: whole branches and then the whole leaf are requested on the way, and below a
  // shared node the headers of all children too, since copying a branch adds a reference to each.
  Path descend(std::string_view key) const {
    Path path;
    Node* node = root_.get();
    bool shared = false;
    while (!node->is_leaf) {
      Branch* branch = as_branch(node);
      std::size_t i = child_index(*branch, key);
      assert(path.depth < kMaxHeight);
      path.steps[path.depth++] = {branch, i};
      node = branch->children[i].get();
      prefetch_for_update(node);  // first: the next search waits for it
      shared = shared || branch->refs.load(std::memory_order_relaxed) != 1;
      if (shared) {
        for (const NodeRef& child : branch->children) __builtin_prefetch(child.get(), 1);
      }
    }
    path.leaf = as_leaf(node);
    persistent_map_detail::prefetch_bytes(path.leaf, sizeof(Leaf));
    if (shared || path.leaf->refs.load(std::memory_order_relaxed) != 1) {
      for (const V& value : path.leaf->values) persistent_map_detail::prefetch_value_copy(value);
    }
    const auto [position, found] = path.leaf->keys.locate(key);
    path.position = position;
    path.found = found;
    return path;
  }

  // The value stored under `key` in `leaf`, the leaf whose range holds it, or nullptr.
  static const V* value_in_leaf(const Leaf& leaf, std::string_view key) noexcept {
    const auto [position, found] = leaf.keys.locate(key);
    return found ? &leaf.values[position] : nullptr;
  }

  // Makes every node on `path` writable, top-down, repointing the path at any copies made.
  Leaf& own_path(Path& path) {
    Node* node = own(root_);
    for (std::size_t d = 0; d < path.depth; ++d) {
      Step& step = path.steps[d];
      step.branch = as_branch(node);
      node = own(step.branch->children[step.child]);
    }
    path.leaf = as_leaf(node);
    return *path.leaf;
  }

  // The update of set() once `path` leads to where `key` is or would go.
  bool set_on_path(Path& path, std::string key, V value) {
    Leaf& leaf = own_path(path);
    if (path.found) {
      leaf.values[path.position] = std::move(value);
      return false;
    }
    std::optional<Split> split =
        insert_into_leaf(leaf, path.position, std::move(key), std::move(value));
    for (std::size_t d = path.depth; split && d-- > 0;) {
      split = insert_into_branch(*path.steps[d].branch, path.steps[d].child + 1, std::move(*split));
    }
    if (split) grow_root(std::move(*split));
    ++size_;
    return true;
  }

  void grow_root(Split split) {
    auto* root = new Branch;
    root->children.emplace_back(std::move(root_));
    root->children.emplace_back(std::move(split.right));
    root->keys.emplace_back(std::move(split.separator));
    root_ = NodeRef::adopt(root);
  }

  // Drops a root branch left with one child and a root leaf left empty.
  void shrink_root() {
    while (!root_.get()->is_leaf && as_branch(root_.get())->children.size() == 1) {
      NodeRef only = as_branch(root_.get())->children[0];
      root_ = std::move(only);
    }
    if (root_.get()->is_leaf && as_leaf(root_.get())->keys.empty()) root_ = NodeRef();
  }

  template <class Visit>
  static bool call(Visit& visit, const Iterator& it) {
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const std::string&, const V&>>) {
      visit(it.key(), it.value());
      return true;
    } else {
      return static_cast<bool>(visit(it.key(), it.value()));
    }
  }

  struct Audit {
    std::size_t entries = 0;
    std::optional<std::size_t> leaf_depth;
    std::optional<std::string> violation;
  };

  // Checks the subtree under `node`, whose keys must lie in [*low, *high) (null: unbounded).
  void check_node(Node* node, std::size_t depth, const std::string* low, const std::string* high,
                  Audit& audit) const {
    auto fail = [&](const std::string& what) {
      if (!audit.violation) audit.violation = "depth " + std::to_string(depth) + ": " + what;
    };
    bool is_root = depth == 0;
    if (node->refs.load(std::memory_order_relaxed) == 0) return fail("node with no references");
    if (!is_root && underfull(node)) return fail("underfull node");
    auto check_keys = [&](const auto& keys) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && !(keys[i - 1] < keys[i])) return fail("keys out of order at " + std::to_string(i));
        if ((low && keys[i] < *low) || (high && !(keys[i] < *high))) {
          return fail("key outside its parent's bounds at " + std::to_string(i));
        }
      }
      if (!keys.summary_holds()) return fail("key summary out of date");
    };
    node->is_leaf ? check_keys(as_leaf(node)->keys) : check_keys(as_branch(node)->keys);
    if (audit.violation) return;
    if (node->is_leaf) {
      const Leaf& leaf = *as_leaf(node);
      if (leaf.values.size() != leaf.keys.size()) return fail("leaf keys and values differ in count");
      if (leaf.keys.empty()) return fail("empty leaf");
      if (audit.leaf_depth && *audit.leaf_depth != depth) return fail("leaves at different depths");
      audit.leaf_depth = depth;
      audit.entries += leaf.keys.size();
      return;
    }
    const Branch& branch = *as_branch(node);
    if (branch.children.size() != branch.keys.size() + 1) return fail("separator count mismatch");
    if (branch.children.size() < 2) return fail("branch with one child");
    for (std::size_t i = 0; i < branch.children.size() && !audit.violation; ++i) {
      check_node(branch.children[i].get(), depth + 1, i == 0 ? low : &branch.keys[i - 1],
                 i == branch.keys.size() ? high : &branch.keys[i], audit);
    }
  }

  NodeRef root_;
  std::size_t size_ = 0;
};

// Walks a map in key order. An iterator holds a reference to the root it was made from, so it
// walks a fixed snapshot: later updates to the map copy whatever it can still reach instead of
// mutating it, and the references it hands out stay valid while the iterator lives.
template <class V>
class PersistentMap<V>::Iterator {
 public:
  struct Entry {
    const std::string& key;
    const V& value;
  };

  Iterator() noexcept = default;  // the end of every map

  const std::string& key() const noexcept { return leaf_->keys[index_]; }
  const V& value() const noexcept { return leaf_->values[index_]; }
  Entry operator*() const noexcept { return {key(), value()}; }
  Iterator& operator++() noexcept {
    if (++index_ == leaf_->keys.size()) {
      next_leaf();
    } else {
      persistent_map_detail::prefetch_key_bytes(leaf_->keys, index_ + persistent_map_detail::kKeysAhead - 1, 1);
    }
    return *this;
  }
  // Steps back one entry; from the first entry it moves to the end.
  Iterator& operator--() noexcept {
    if (index_ > 0) {
      --index_;
    } else {
      previous_leaf();
    }
    return *this;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
    return a.leaf_ == b.leaf_ && a.index_ == b.index_;
  }

 private:
  friend class PersistentMap;

  // Positioned at the first entry not less than `key`.
  Iterator(NodeRef root, std::string_view key) noexcept : Iterator(std::move(root), key, ForLastBelow{}) {
    if (leaf_ != nullptr && index_ == leaf_->keys.size()) next_leaf();
  }

  // Positioned where `key` would be inserted: at the first entry not less than `key` in the leaf
  // whose range holds `key`, which may be just past that leaf's last entry. last_below steps back
  // from there.
  struct ForLastBelow {};
  Iterator(NodeRef root, std::string_view key, ForLastBelow) noexcept : root_(std::move(root)) {
    if (!root_) return;
    Node* node = root_.get();
    while (!node->is_leaf) {
      const Branch* branch = as_branch(node);
      std::size_t i = child_index(*branch, key);
      steps_[depth_++] = {branch, i};
      node = branch->children[i].get();
      prefetch_keys(node);
    }
    leaf_ = as_leaf(node);
    index_ = key_position(*leaf_, key);
    persistent_map_detail::prefetch_key_bytes(leaf_->keys, index_, persistent_map_detail::kKeysAhead);
  }

  // Moves to the last entry of the previous leaf, or to the end when there is none.
  void previous_leaf() noexcept {
    for (; depth_ > 0; --depth_) {
      ConstStep& step = steps_[depth_ - 1];
      if (step.child > 0) {
        --step.child;
        Node* node = step.branch->children[step.child].get();
        while (!node->is_leaf) {
          const Branch* branch = as_branch(node);
          std::size_t last = branch->children.size() - 1;
          steps_[depth_++] = {branch, last};
          node = branch->children[last].get();
        }
        leaf_ = as_leaf(node);
        index_ = leaf_->keys.size() - 1;
        return;
      }
    }
    leaf_ = nullptr;
    index_ = 0;
  }

  // Moves to the first entry of the next leaf: up to the nearest branch with a child further
  // right, then down that child's leftmost path. Leaves are never empty, so that entry exists.
  void next_leaf() noexcept {
    for (; depth_ > 0; --depth_) {
      ConstStep& step = steps_[depth_ - 1];
      if (++step.child < step.branch->children.size()) {
        Node* node = step.branch->children[step.child].get();
        while (!node->is_leaf) {
          const Branch* branch = as_branch(node);
          steps_[depth_++] = {branch, 0};
          node = branch->children[0].get();
        }
        leaf_ = as_leaf(node);
        index_ = 0;
        persistent_map_detail::prefetch_key_bytes(leaf_->keys, 0, persistent_map_detail::kKeysAhead);
        return;
      }
    }
    leaf_ = nullptr;
    index_ = 0;
  }

  struct ConstStep {
    const Branch* branch;
    std::size_t child;
  };

  NodeRef root_;
  std::array<ConstStep, kMaxHeight> steps_;
  std::size_t depth_ = 0;
  const Leaf* leaf_ = nullptr;
  std::size_t index_ = 0;
};

// Where find(key, at) found `key` or would insert it, for one set_at of the same key. It points into
// the map's nodes, so it is good only while the map is not updated; set_at uses it up.
template <class V>
class PersistentMap<V>::Position {
 public:
  Position() noexcept = default;

 private:
  friend class PersistentMap;
  Path path_;
  bool valid_ = false;
};

// Builds a map by a run of updates that reuse the nodes it owns, for bulk loads. A key past the
// current last key is appended to the rightmost leaf without a search, and the nodes left behind
// on the left are packed full; any other key takes the ordinary update path. finish() hands the
// result back as an ordinary map and leaves the builder empty.
template <class V>
class PersistentMap<V>::Builder {
 public:
  // Starts from `base`. Nodes that `base` shares with other maps are copied before they change,
  // so the caller's own map is left as it was; moving a map in lets its nodes be updated in place.
  explicit Builder(PersistentMap base = {}) noexcept : map_(std::move(base)) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::size_t size() const noexcept { return map_.size(); }
  const V* find(std::string_view key) const noexcept { return map_.find(key); }

  // Inserts or replaces; true when `key` was not present before.
  bool set(std::string key, V value) {
    if (spine_height_ == 0 && sorts_after_last(key)) own_right_spine();
    if (spine_height_ > 0) {
      const Leaf& last = *as_leaf(spine_[0]);
      if (last.keys.empty() || std::string_view(last.keys.back()) < key) {
        append(std::move(key), std::move(value));
        return true;
      }
      restore_right_spine();
    }
    return map_.set(std::move(key), std::move(value));
  }

  bool erase(std::string_view key) {
    if (spine_height_ > 0) restore_right_spine();
    return map_.erase(key);
  }

  PersistentMap finish() {
    if (spine_height_ > 0) restore_right_spine();
    return std::exchange(map_, PersistentMap());
  }

  // Whether `key` sorts after every key present, so that setting it appends.
  bool sorts_after_last(std::string_view key) const {
    if (!map_.root_) return true;
    Node* node = map_.root_.get();
    while (!node->is_leaf) node = as_branch(node)->children.back().get();
    return std::string_view(as_leaf(node)->keys.back()) < key;
  }

 private:
  // Makes the rightmost path writable and remembers it, leaf first.
  void own_right_spine() {
    if (!map_.root_) map_.root_ = NodeRef::adopt(new Leaf);
    Node* node = own(map_.root_);
    spine_height_ = 0;
    for (;;) {
      spine_[spine_height_++] = node;
      if (node->is_leaf) break;
      node = own(as_branch(node)->children.back());
    }
    std::reverse(spine_.begin(), spine_.begin() + spine_height_);
  }

  // Adds an entry after every present key. A full rightmost leaf is not split: a new leaf takes
  // just this entry, and a full branch up the spine likewise gets a new right neighbour holding
  // just the new child, so everything left behind stays full.
  void append(std::string key, V value) {
    ++map_.size_;
    Leaf* leaf = as_leaf(spine_[0]);
    if (!leaf->keys.full()) {
      leaf->keys.emplace_back(std::move(key));
      leaf->values.emplace_back(std::move(value));
      return;
    }
    auto* fresh = new Leaf;
    fresh->keys.emplace_back(key);
    fresh->values.emplace_back(std::move(value));
    Split split{std::move(key), NodeRef::adopt(fresh)};
    spine_[0] = fresh;
    for (std::size_t level = 1; level < spine_height_; ++level) {
      Branch* branch = as_branch(spine_[level]);
      if (!branch->children.full()) {
        branch->keys.emplace_back(std::move(split.separator));
        branch->children.emplace_back(std::move(split.right));
        return;
      }
      auto* sibling = new Branch;
      sibling->children.emplace_back(std::move(split.right));
      split.right = NodeRef::adopt(sibling);
      spine_[level] = sibling;
    }
    map_.grow_root(std::move(split));
    spine_[spine_height_++] = map_.root_.get();
  }

  // Brings the rightmost path back to the fill rules, top-down: an underfull node there has a full
  // (or at least half-full) left neighbour, so rebalancing with it leaves both at least half full.
  // Forgets the spine, since rebalancing may move the nodes on it.
  void restore_right_spine() {
    spine_height_ = 0;
    Node* node = map_.root_.get();
    while (!node->is_leaf) {
      Branch& branch = *as_branch(node);
      std::size_t last = branch.children.size() - 1;
      assert(last > 0);
      if (underfull(branch.children[last].get())) rebalance(branch, last);
      node = branch.children.back().get();
    }
    map_.shrink_root();
  }

  PersistentMap map_;
  std::array<Node*, kMaxHeight> spine_{};  // writable rightmost path, leaf first
  std::size_t spine_height_ = 0;           // 0: not remembered
};

}  // namespace zarnith
