// Costs of the persistent map as the database uses it: copying a state, one insert into a state
// that a published copy still holds (path copying) or that nobody shares (in place), and bulk loads.
// Keys are row keys: 4-byte big-endian collection id, then 8-byte big-endian id. Two value kinds:
// shared rows, as in the row map, and primary-key bytes, as in a unique index.
#include "base/persistent_map.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zarnith {
namespace {

// The database runs several threads. Once a process has started a thread, the standard library's
// shared_ptr counts switch to locked instructions for good; start one so the figures include that.
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

struct Row {
  std::uint64_t id;
  std::string payload;
};
using RowRef = std::shared_ptr<const Row>;

std::string row_key(std::uint32_t collection, std::uint64_t id) {
  std::string key(12, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(collection >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) key[4 + i] = static_cast<char>(id >> (56 - 8 * i));
  return key;
}

template <class V>
V make_value(std::uint64_t id) {
  if constexpr (std::is_same_v<V, RowRef>) {
    return std::make_shared<const Row>(Row{id, "a small row"});
  } else {
    return row_key(9, id);
  }
}

std::vector<std::uint64_t> shuffled(std::uint64_t count, std::uint64_t first, std::uint64_t step) {
  std::vector<std::uint64_t> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = first + i * step;
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
  return ids;
}

// A map of `n` rows with the even ids 0, 2, ..., inserted in random order, so its leaves are about
// as full as those of a map grown by ordinary updates.
template <class V>
PersistentMap<V> even_rows(std::size_t n) {
  PersistentMap<V> map;
  for (std::uint64_t id : shuffled(n, 0, 2)) map.set(row_key(1, id), make_value<V>(id));
  return map;
}

// Built once per size and value kind; copies are free, which is the point.
template <class V>
const PersistentMap<V>& shared_even_rows(std::size_t n) {
  static std::map<std::size_t, PersistentMap<V>> built;
  auto [it, fresh] = built.try_emplace(n);
  if (fresh) it->second = even_rows<V>(n);
  return it->second;
}

// Absent keys (odd ids) in random order, at most 65536 of them: enough that the leaves they land
// in span the whole of a large map rather than a cached corner of it.
std::vector<std::string> absent_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::uint64_t id : shuffled(std::min<std::size_t>(n, 65536), 1, 2 * std::max<std::size_t>(1, n / 65536))) {
    keys.push_back(row_key(1, id));
  }
  return keys;
}

void BM_CopyMap(benchmark::State& state) {
  const auto& map = shared_even_rows<RowRef>(state.range(0));
  for (auto _ : state) {
    PersistentMap<RowRef> copy = map;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyMap)->Arg(1'000'000);

// Each round copies the base map, as a transaction copies the published state, and inserts one new
// key into the copy, so every node on the path is shared and must be copied. The copy is dropped
// at the end of the round, which frees those nodes again: both costs are part of an update.
template <class V>
void BM_InsertShared(benchmark::State& state) {
  const auto& base = shared_even_rows<V>(state.range(0));
  std::vector<std::string> keys = absent_keys(state.range(0));
  V value = make_value<V>(1);
  std::size_t next = 0;
  for (auto _ : state) {
    PersistentMap<V> map = base;
    map.set(keys[next], value);
    benchmark::DoNotOptimize(map);
    if (++next == keys.size()) next = 0;
  }
}
BENCHMARK(BM_InsertShared<RowRef>)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(BM_InsertShared<std::string>)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);

// Inserts into a map nobody else holds, which updates its nodes in place. Up to a tenth of the
// map's size in new keys goes in, then (untimed) comes out again, so the size stays near its
// argument.
template <class V>
void BM_InsertUnshared(benchmark::State& state) {
  PersistentMap<V> map = even_rows<V>(state.range(0));
  std::vector<std::string> keys = absent_keys(state.range(0));
  keys.resize(std::min<std::size_t>(keys.size(), std::max<std::size_t>(100, state.range(0) / 10)));
  V value = make_value<V>(1);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == keys.size()) {
      state.PauseTiming();
      for (const std::string& key : keys) map.erase(key);
      next = 0;
      state.ResumeTiming();
    }
    map.set(keys[next++], value);
  }
}
BENCHMARK(BM_InsertUnshared<RowRef>)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_InsertUnshared<std::string>)->Arg(1'000)->Arg(1'000'000);

// A bulk load of a million rows through a Builder, in ascending key order (a checkpoint) or in
// random order. Keys and values are made beforehand and moved in; tearing the map down is untimed.
template <class V>
void BM_BuilderLoad(benchmark::State& state) {
  constexpr std::uint64_t kRows = 1'000'000;
  const bool ascending = state.range(0) == 0;
  std::vector<std::uint64_t> ids = shuffled(kRows, 0, 1);
  if (ascending) std::sort(ids.begin(), ids.end());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> keys;
    std::vector<V> values;
    keys.reserve(kRows);
    values.reserve(kRows);
    for (std::uint64_t id : ids) {
      keys.push_back(row_key(1, id));
      values.push_back(make_value<V>(id));
    }
    state.ResumeTiming();

    typename PersistentMap<V>::Builder builder;
    for (std::uint64_t i = 0; i < kRows; ++i) builder.set(std::move(keys[i]), std::move(values[i]));
    PersistentMap<V> map = builder.finish();

    state.PauseTiming();
    benchmark::DoNotOptimize(map);
    map = PersistentMap<V>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(ascending ? "ascending" : "random");
}
BENCHMARK(BM_BuilderLoad<RowRef>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuilderLoad<std::string>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarnith
