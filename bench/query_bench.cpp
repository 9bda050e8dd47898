// Query execution figures on a collection of 10,000 to 1,000,000 rows that sits between two other
// collections: a filtered full scan (beside the floor of reading one field of every row without
// the executor), equality lookups on a unique and a non-unique index (no scan: their cost must not
// follow the collection's size), a range lookup of 1% of the rows, an ordered query with a limit
// of 10 against a full sort, and an external sort of every row, with the growth of the process's
// peak resident memory while the sorts run.
//
// items(id Int64 primary key, code String unique, bucket Int64 non-unique (10 rows per value),
//       score Int64 unique (a permutation of the ids), weight Float64 (score / rows, not indexed))
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "db/database_internals.hpp"
#include "query/operators.hpp"

namespace {

using namespace zarnith;

FieldDef field(std::string name, TypeTag tag) {
  return FieldDef{FieldPath::unchecked({std::move(name)}), Type::scalar(tag), {}};
}
FieldPath path(std::string name) { return FieldPath::unchecked({std::move(name)}); }
Predicate compare(Predicate::Kind kind, std::string name, ScalarValue value) {
  return Predicate::compare(kind, path(std::move(name)), std::move(value));
}
std::string code_of(std::int64_t id) { return "code-" + std::to_string(id); }

constexpr std::int64_t kRowsPerBucket = 10;
constexpr std::int64_t kNeighbourRows = 100000;

struct Corpus {
  Database db;
  CollectionId items;
  std::int64_t rows;
};

void insert_in_batches(Database& db, std::int64_t rows, const std::function<void(std::int64_t)>& insert_one) {
  constexpr std::int64_t kBatch = 100000;
  for (std::int64_t start = 0; start < rows; start += kBatch) {
    if (!db.begin_transaction()) std::abort();
    for (std::int64_t id = start; id < std::min(rows, start + kBatch); ++id) insert_one(id);
    if (!db.commit_txn_staging()) std::abort();
  }
}

CollectionId add_neighbour(Database& db, const char* name) {
  CollectionId id = *db.register_collection_with_indexes(
      name, {field("id", TypeTag::Int64), field("score", TypeTag::Int64)}, {}, "id");
  insert_in_batches(db, kNeighbourRows, [&](std::int64_t row) {
    RowTree tree{{"id", RowValue(ScalarValue(row))}, {"score", RowValue(ScalarValue(row))}};
    if (!db.insert(id, std::move(tree))) std::abort();
  });
  return id;
}

// Built once per size through the engine's own write path, and kept for every benchmark.
const Corpus& corpus(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<Corpus>> built;
  auto found = built.find(rows);
  if (found != built.end()) return *found->second;

  Database db = *Database::open_in_memory();
  add_neighbour(db, "before");
  CollectionId items = *db.register_collection_with_indexes(
      "items",
      {field("id", TypeTag::Int64), field("code", TypeTag::String), field("bucket", TypeTag::Int64),
       field("score", TypeTag::Int64), field("weight", TypeTag::Float64)},
      {IndexDef{"by_code", path("code"), IndexKind::Unique},
       IndexDef{"by_bucket", path("bucket"), IndexKind::NonUnique},
       IndexDef{"by_score", path("score"), IndexKind::Unique}},
      "id");
  add_neighbour(db, "after");

  std::vector<std::int64_t> score(static_cast<std::size_t>(rows));
  std::iota(score.begin(), score.end(), 0);
  std::shuffle(score.begin(), score.end(), std::mt19937_64(42));
  insert_in_batches(db, rows, [&](std::int64_t id) {
    std::int64_t s = score[static_cast<std::size_t>(id)];
    RowTree row{{"id", RowValue(ScalarValue(id))},
                {"code", RowValue(ScalarValue::string(code_of(id)))},
                {"bucket", RowValue(ScalarValue(id / kRowsPerBucket))},
                {"score", RowValue(ScalarValue(s))},
                {"weight", RowValue(ScalarValue(static_cast<double>(s) / static_cast<double>(rows)))}};
    if (!db.insert(items, std::move(row))) std::abort();
  });
  auto& slot = built[rows];
  slot = std::make_unique<Corpus>(Corpus{std::move(db), items, rows});
  return *slot;
}

std::size_t run_collected(const Corpus& c, const Query& q) {
  const DbState& s = c.db.committed();
  auto rows = execute_query(s.catalog, s.indexes, s.latest, q);
  if (!rows) std::abort();
  return rows->size();
}

std::size_t run_streamed(const Corpus& c, const Query& q, std::optional<std::filesystem::path> spill) {
  const DbState& s = c.db.committed();
  auto iter = execute_query_iter_with_spill_path(s.catalog, s.indexes, s.latest, q, spill);
  if (!iter) std::abort();
  std::size_t n = 0;
  for (;;) {
    auto row = iter->next();
    if (!row) std::abort();
    if (!*row) return n;
    ++n;
  }
}

// A figure of /proc/self/status in KiB: VmRSS, resident now; VmHWM, the peak since reset_peak_rss().
std::int64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `body` under the benchmark loop and reports how far the peak resident memory rose above
// what was resident when it started. Free heap memory is handed back to the system first, so that
// what the body allocates shows up as resident memory instead of reusing pages already counted.
template <class Body>
void with_peak_rss(benchmark::State& state, Body body) {
  malloc_trim(0);
  reset_peak_rss();
  std::int64_t before = status_kib("VmRSS");
  for (auto _ : state) benchmark::DoNotOptimize(body());
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}

// Each iteration visits every row of the collection.
benchmark::Counter every_row_per_second(const Corpus& c) {
  return benchmark::Counter(static_cast<double>(c.rows), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor under every scan: reading one field of every row of the collection straight from the
// row map, with no executor at all.
void BM_BaselineReadOneFieldOfEveryRow(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  const std::vector<std::string> weight{"weight"};
  for (auto _ : state) {
    std::size_t present = 0;
    c.db.committed().latest.for_each_with_prefix(
        collection_row_prefix(c.items),
        [&](const std::string&, const StoredRow& row) { present += row.value_at(weight).value().has_value(); });
    benchmark::DoNotOptimize(present);
  }
  state.counters["rows_per_s"] = every_row_per_second(c);
}
BENCHMARK(BM_BaselineReadOneFieldOfEveryRow)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FilteredFullScan(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  // weight has no index: a scan of every row of the collection, keeping half of them.
  Query q{c.items, compare(Predicate::Kind::Lt, "weight", 0.5), std::nullopt, std::nullopt};
  std::size_t kept = 0;
  for (auto _ : state) kept = run_collected(c, q);
  state.counters["rows_scanned_per_s"] = every_row_per_second(c);
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_FilteredFullScan)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FilteredFullScanStreamed(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  Query q{c.items, compare(Predicate::Kind::Lt, "weight", 0.5), std::nullopt, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(run_streamed(c, q, std::nullopt));
  state.counters["rows_scanned_per_s"] = every_row_per_second(c);
}
BENCHMARK(BM_FilteredFullScanStreamed)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_UniqueEqualityLookup(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto id = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(c.rows));
    Query q{c.items, compare(Predicate::Kind::Eq, "code", ScalarValue::string(code_of(id))), std::nullopt,
            std::nullopt};
    if (run_collected(c, q) != 1) state.SkipWithError("expected one row");
  }
}
BENCHMARK(BM_UniqueEqualityLookup)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_NonUniqueEqualityLookup(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto bucket = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(c.rows / kRowsPerBucket));
    Query q{c.items, compare(Predicate::Kind::Eq, "bucket", bucket), std::nullopt, std::nullopt};
    if (run_collected(c, q) != kRowsPerBucket) state.SkipWithError("expected one bucket");
  }
}
BENCHMARK(BM_NonUniqueEqualityLookup)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_RangeLookupOnePercent(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  std::int64_t width = c.rows / 100;
  Query q{c.items,
          Predicate::all_of({compare(Predicate::Kind::Gte, "score", std::int64_t{1000}),
                             compare(Predicate::Kind::Lt, "score", std::int64_t{1000} + width)}),
          std::nullopt, std::nullopt};
  for (auto _ : state) {
    if (run_collected(c, q) != static_cast<std::size_t>(width)) state.SkipWithError("expected 1% of the rows");
  }
}
BENCHMARK(BM_RangeLookupOnePercent)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit10(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  Query q{c.items, std::nullopt, OrderBy{path("score"), OrderDirection::Desc}, 10};
  with_peak_rss(state, [&] { return run_collected(c, q); });
}
BENCHMARK(BM_OrderByLimit10)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OrderByFullSort(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  Query q{c.items, std::nullopt, OrderBy{path("score"), OrderDirection::Desc}, std::nullopt};
  with_peak_rss(state, [&] { return run_collected(c, q); });
}
BENCHMARK(BM_OrderByFullSort)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ExternalSort(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0));
  Query q{c.items, std::nullopt, OrderBy{path("score"), OrderDirection::Desc}, std::nullopt};
  with_peak_rss(state, [&] { return run_streamed(c, q, "/spill-location-marker"); });
}
BENCHMARK(BM_ExternalSort)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
