// Maintenance on a database of 1,000,000 rows of which half were replaced: the time of a checkpoint
// and of a compaction in place, the file size before and after each, and opening the result.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db/database_internals.hpp"

namespace {

using namespace zarnith;

// Number of distinct ids: both loads cover 0 to kRows - 1, and the reopened database must hold
// exactly this many rows.
constexpr std::int64_t kRows = 1'000'000;

FieldDef field(std::string name, Type type) { return FieldDef{FieldPath::unchecked({std::move(name)}), std::move(type), {}}; }

// Names repeat every 1000 ids, so the two loads' rows for an id differ only in n, which carries
// the load's version.
RowTree row(std::int64_t id, std::int64_t version) {
  return RowTree{{"id", RowValue(ScalarValue(id))},
                 {"name", RowValue(ScalarValue::string("r" + std::to_string(id % 1000)))},
                 {"n", RowValue(ScalarValue(version))}};
}

// Rebuilds the file from scratch on every call, so each benchmark iteration starts from the same
// churned state.
std::filesystem::path churned_file() {
  auto dir = std::filesystem::current_path() / "bench-scratch";
  std::filesystem::create_directories(dir);
  auto path = dir / "maintenance.db";
  std::filesystem::remove(path);
  Database db = *Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
  CollectionId id = *db.register_collection_with_indexes(
      "rows", {field("id", Type::scalar(TypeTag::Int64)), field("name", Type::scalar(TypeTag::String)),
               field("n", Type::scalar(TypeTag::Int64))},
      {}, "id");
  auto load = [&](std::int64_t step, std::int64_t version) {
    constexpr std::int64_t kBatch = 50000;
    // Each transaction covers a span of kBatch * step ids and so always holds 50,000 inserts: with
    // step 2 the first takes ids 0, 2, ..., 99998, and a pass makes 10 transactions, against 20
    // with step 1.
    for (std::int64_t start = 0; start < kRows; start += kBatch * step) {
      (void)db.begin_transaction();
      for (std::int64_t i = start; i < std::min(kRows, start + kBatch * step); i += step) (void)db.insert(id, row(i, version));
      // A failed commit would leave the file short of the churn being measured, so the run stops.
      if (!db.commit_txn_staging()) std::abort();
    }
  };
  load(1, 1);
  load(2, 2);  // every other row replaced
  return path;
}

double megabytes(const std::filesystem::path& p) { return static_cast<double>(std::filesystem::file_size(p)) / 1e6; }

void BM_CheckpointThenCompact(benchmark::State& state) {
  for (auto _ : state) {
    auto path = churned_file();
    state.counters["file_mb_before"] = megabytes(path);
    Database db = *Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
    // Times are taken by hand and reported as counters, since one iteration holds several phases.
    auto t0 = std::chrono::steady_clock::now();
    if (!db.checkpoint()) state.SkipWithError("checkpoint failed");
    auto t1 = std::chrono::steady_clock::now();
    state.counters["checkpoint_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["file_mb_after_checkpoint"] = megabytes(path);
    StdFsOps fs;
    // Runs after the checkpoint, so t1 to t2 times the compaction alone.
    if (!db.compact_in_place_with_fsops(fs)) state.SkipWithError("compaction failed");
    auto t2 = std::chrono::steady_clock::now();
    state.counters["compact_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["file_mb_after_compact"] = megabytes(path);
    db = *Database::open_in_memory();  // release the writer
    auto t3 = std::chrono::steady_clock::now();
    // The compacted file is reopened in Strict mode, and the check below needs all kRows ids back.
    auto reopened = Database::open_with_options(path, RecoveryMode::Strict, false);
    auto t4 = std::chrono::steady_clock::now();
    if (!reopened || reopened->committed().latest.size() != kRows) state.SkipWithError("reopen failed");
    state.counters["open_after_compact_s"] = std::chrono::duration<double>(t4 - t3).count();
  }
}
BENCHMARK(BM_CheckpointThenCompact)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
