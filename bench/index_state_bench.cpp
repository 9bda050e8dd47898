// Costs of the index state as the database uses it: equality lookups in a small and a large index
// (they should differ by the tree's few extra levels only), copying a large state (done at every
// transaction begin and publication), one update of a state that a copy still holds, bulk loads
// in checkpoint order and in log order, and a range lookup, which walks its whole index.
// Values and primary keys are Int64 key bytes, as for an integer field and an integer id.
#include "rows/index.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace zarnith {
namespace {

// Node counts switch to locked instructions once a process has started a thread, as the
// database's process has; start one so the figures include that.
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

constexpr CollectionId kCollection = 3;
constexpr std::size_t kMembersPerValue = 4;

Bytes i64(std::int64_t v) { return canonical_key_bytes(ScalarValue(v)); }

// For n rows: n unique entries (value 7919 i -> row i) and n non-unique entries (value i / 4 ->
// row i), in an order that is not key order, as a log of inserts would hold them.
std::vector<IndexEntry> log_order_entries(std::size_t n) {
  std::vector<std::int64_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::int64_t>(i);
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(1));
  std::vector<IndexEntry> out;
  out.reserve(2 * n);
  for (std::int64_t row : rows) {
    out.push_back({.index_name = "by_email", .key = i64(row * 7919), .pk_key = i64(row),
                   .collection_id = kCollection, .kind = IndexKind::Unique});
    out.push_back({.index_name = "by_city", .key = i64(row / static_cast<std::int64_t>(kMembersPerValue)),
                   .pk_key = i64(row), .collection_id = kCollection, .kind = IndexKind::NonUnique});
  }
  return out;
}

// States are built once per size and shared by the benchmarks.
const IndexState& state_of(std::size_t n) {
  static std::map<std::size_t, IndexState> states;
  auto it = states.find(n);
  if (it == states.end()) {
    IndexState::Builder builder;
    for (IndexEntry& e : log_order_entries(n)) (void)builder.apply(std::move(e));
    it = states.emplace(n, builder.finish()).first;
  }
  return it->second;
}

std::vector<Bytes> shuffled_keys(std::size_t count, std::int64_t scale) {
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(i64(static_cast<std::int64_t>(i) * scale));
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(2));
  return keys;
}

void BM_UniqueLookup(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const IndexState& state = state_of(n);
  const std::vector<Bytes> keys = shuffled_keys(n, 7919);
  std::size_t i = 0;
  for (auto _ : bench) {
    auto pk = state.unique_lookup(kCollection, "by_email", keys[i]);
    benchmark::DoNotOptimize(pk);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_UniqueLookup)->Arg(1000)->Arg(1000000);  // entries in the index

void BM_NonUniqueLookup(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const IndexState& state = state_of(n);
  const std::vector<Bytes> keys = shuffled_keys(n / kMembersPerValue, 1);
  std::size_t i = 0;
  for (auto _ : bench) {
    auto pks = state.non_unique_lookup(kCollection, "by_city", keys[i]);
    benchmark::DoNotOptimize(pks);
    if (++i == keys.size()) i = 0;
  }
  bench.SetLabel("4 primary keys per value");
}
BENCHMARK(BM_NonUniqueLookup)->Arg(1000)->Arg(1000000);

void BM_CopyState(benchmark::State& bench) {
  const IndexState& state = state_of(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    IndexState copy = state;
    benchmark::DoNotOptimize(copy);
  }
  bench.SetLabel("2 entries per row");
}
BENCHMARK(BM_CopyState)->Arg(500000);

// A transaction's private copy taking one insert's two entries: the cost of path copying.
void BM_CopyAndApplyOneRow(benchmark::State& bench) {
  const auto n = static_cast<std::int64_t>(bench.range(0));
  const IndexState& state = state_of(static_cast<std::size_t>(n));
  std::int64_t row = n;
  for (auto _ : bench) {
    IndexState copy = state;
    (void)copy.apply({.index_name = "by_email", .key = i64(row * 7919), .pk_key = i64(row),
                      .collection_id = kCollection, .kind = IndexKind::Unique});
    (void)copy.apply({.index_name = "by_city", .key = i64(row / 4), .pk_key = i64(row),
                      .collection_id = kCollection, .kind = IndexKind::NonUnique});
    benchmark::DoNotOptimize(copy);
    ++row;
  }
  bench.SetLabel("2 entries per row");
}
BENCHMARK(BM_CopyAndApplyOneRow)->Arg(500000);

// Loads `entries` per iteration (1,000,000: the two entries of 500,000 rows); the list is copied
// and the result destroyed outside the timing.
template <class Load>
void run_load(benchmark::State& bench, const std::vector<IndexEntry>& entries, Load load) {
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<IndexEntry> batch = entries;
    bench.ResumeTiming();
    IndexState state = load(batch);
    benchmark::DoNotOptimize(state);
    bench.PauseTiming();
    state = IndexState();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * entries.size()));
}

IndexState load_with_builder(std::vector<IndexEntry>& entries) {
  IndexState::Builder builder;
  for (IndexEntry& e : entries) (void)builder.apply(std::move(e));
  return builder.finish();
}

void BM_BulkLoadCheckpointOrder(benchmark::State& bench) {
  run_load(bench, state_of(500000).entries_for_checkpoint(), load_with_builder);
}
BENCHMARK(BM_BulkLoadCheckpointOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BulkLoadLogOrder(benchmark::State& bench) {
  run_load(bench, log_order_entries(500000), load_with_builder);
}
BENCHMARK(BM_BulkLoadLogOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same load through IndexState::apply, for comparison with the builder.
void BM_LoadByApplyLogOrder(benchmark::State& bench) {
  run_load(bench, log_order_entries(500000), [](std::vector<IndexEntry>& entries) {
    IndexState state;
    for (IndexEntry& e : entries) (void)state.apply(std::move(e));
    return state;
  });
}
BENCHMARK(BM_LoadByApplyLogOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UniqueRangeLookup(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const IndexState& state = state_of(n);
  const std::optional<ScalarValue> lower = ScalarValue(std::int64_t{0});
  const std::optional<ScalarValue> upper = ScalarValue(static_cast<std::int64_t>(n) * 7919 / 100);
  for (auto _ : bench) {
    auto pks = state.unique_range_lookup(kCollection, "by_email", lower, true, upper, false);
    benchmark::DoNotOptimize(pks);
  }
  bench.SetLabel("1% of the index in range");
}
BENCHMARK(BM_UniqueRangeLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarnith
