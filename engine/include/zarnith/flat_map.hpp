// A map from text keys to values kept as one vector of (key, value) pairs sorted by key bytes: the
// interface of std::map, in one allocation. Rows are small maps that are built once and then read
// many times, often one field of many rows; a node-based map spreads a row over one allocation per
// field and turns a field lookup into a chain of cache misses, where here it is a search of
// adjacent memory.
//
// Invariant: keys are unique and strictly increasing in std::string order (unsigned bytes).
//
// Differences from std::map that callers must mind: an insertion or erasure moves the entries after
// it, so it invalidates iterators, pointers and references into the map; and inserting in random
// order costs a shift per insertion, which is nothing for the widths of rows and objects.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnith {

template <class V>
class FlatMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  // As std::map: of entries with equal keys, the first is kept.
  FlatMap(std::initializer_list<value_type> entries) {
    items_.reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }

  // The map of `entries` in any order; of entries with equal keys the last is kept, as inserting
  // them in turn with insert_or_assign would keep it. One stable sort instead of a search and a shift
  // per entry: an insertion sort for the widths of rows, which allocates nothing.
  static FlatMap of_entries(std::vector<value_type> entries) {
    const auto before = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (entries.size() <= kInsertionSortMax) {
      for (size_type i = 1; i < entries.size(); ++i) {
        for (size_type j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
      }
    } else {
      std::stable_sort(entries.begin(), entries.end(), before);
    }
    // Of each run of equal keys, the last entry moves to the run's first place.
    size_type kept = 0;
    for (size_type i = 0; i < entries.size(); ++i) {
      if (kept > 0 && entries[kept - 1].first == entries[i].first) {
        entries[kept - 1].second = std::move(entries[i].second);
      } else if (kept++ != i) {
        entries[kept - 1] = std::move(entries[i]);
      }
    }
    entries.resize(kept);
    FlatMap map;
    map.items_ = std::move(entries);
    return map;
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.begin(); }
  const_iterator cend() const noexcept { return items_.end(); }

  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void reserve(size_type n) { items_.reserve(n); }

  iterator lower_bound(std::string_view key) { return begin() + lower_index(key); }
  const_iterator lower_bound(std::string_view key) const { return begin() + lower_index(key); }

  iterator find(std::string_view key) { return begin() + find_index(key); }
  const_iterator find(std::string_view key) const { return begin() + find_index(key); }
  bool contains(std::string_view key) const { return find(key) != end(); }


  V& at(std::string_view key) {
    iterator it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  const V& at(std::string_view key) const {
    const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }

  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Inserts (key, V(args...)) unless the key is present; the iterator points at the key's entry.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    iterator it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <class Key, class Value>
  std::pair<iterator, bool> emplace(Key&& key, Value&& value) {
    iterator it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::forward<Key>(key), std::forward<Value>(value)), true};
  }
  template <class Value>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, Value&& value) {
    auto [it, inserted] = try_emplace(key, std::forward<Value>(value));
    if (!inserted) it->second = std::forward<Value>(value);
    return {it, inserted};
  }

  iterator erase(const_iterator position) { return items_.erase(position); }
  size_type erase(std::string_view key) {
    const_iterator it = find(key);
    if (it == cend()) return 0;
    items_.erase(it);
    return 1;
  }

  bool operator==(const FlatMap&) const = default;

 private:
  size_type lower_index(std::string_view key) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), key,
                               [](const value_type& entry, std::string_view k) { return std::string_view(entry.first) < k; });
    return static_cast<size_type>(it - items_.begin());
  }

  // The entry with `key`, or size(). Up to kLinearFindMax entries a lookup tests each for equality,
  // which mostly compares two lengths; a binary search takes an ordering comparison of the bytes at
  // every probe, which costs several times as much for keys as short as field names.
  size_type find_index(std::string_view key) const {
    if (items_.size() <= kLinearFindMax) {
      for (size_type i = 0; i < items_.size(); ++i) {
        if (std::string_view(items_[i].first) == key) return i;
      }
      return items_.size();
    }
    size_type i = lower_index(key);
    return i < items_.size() && items_[i].first == key ? i : items_.size();
  }
  static constexpr size_type kLinearFindMax = 16;
  static constexpr size_type kInsertionSortMax = 32;

  std::vector<value_type> items_;
};

}  // namespace zarnith
