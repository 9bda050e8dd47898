// End-to-end engine figures: the cost of one write as the database grows, transaction begin and
// commit, a durable insert against the bare file-system work it cannot avoid, opening a large
// database from its log and from a checkpoint, and the memory a stored row takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "db/database_internals.hpp"
#include "storage/file_store.hpp"
#include "storage/superblock.hpp"

namespace {

using namespace zarnith;

FieldDef field(std::string name, Type type) { return FieldDef{FieldPath::unchecked({std::move(name)}), std::move(type), {}}; }

RowTree item(std::int64_t id, std::size_t name_len = 8) {
  return RowTree{{"id", RowValue(ScalarValue(id))},
                 {"name", RowValue(ScalarValue::string(std::string(name_len, static_cast<char>('a' + id % 26))))},
                 {"n", RowValue(ScalarValue(id * 7))}};
}

CollectionId register_items(Database& db) {
  return *db.register_collection_with_indexes(
      "items", {field("id", Type::scalar(TypeTag::Int64)), field("name", Type::scalar(TypeTag::String)),
                field("n", Type::scalar(TypeTag::Int64))},
      {}, "id");
}

void fill(Database& db, CollectionId items, std::int64_t rows, std::size_t name_len = 8) {
  constexpr std::int64_t kBatch = 50000;
  for (std::int64_t start = 0; start < rows; start += kBatch) {
    (void)db.begin_transaction();
    for (std::int64_t id = start; id < std::min(rows, start + kBatch); ++id) (void)db.insert(items, item(id, name_len));
    if (!db.commit_txn_staging()) std::abort();
  }
}

std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::current_path() / "bench-scratch";
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Prepared in-memory databases, kept across the benchmark's repeated setup calls.
Database& memory_db_with(std::int64_t rows) {
  static std::map<std::int64_t, Database> prepared;
  auto it = prepared.find(rows);
  if (it == prepared.end()) {
    Database db = *Database::open_in_memory();
    fill(db, register_items(db), rows);
    it = prepared.emplace(rows, std::move(db)).first;
  }
  return it->second;
}

void BM_InsertInMemory(benchmark::State& state) {
  Database& db = memory_db_with(state.range(0));
  std::int64_t next = 1'000'000'000;
  for (auto _ : state) {
    if (!db.insert(1, item(next++))) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertInMemory)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Inserts inside one open transaction, as a bulk load does: what each insert costs the engine
// beyond its share of the commit (one commit per 100,000 inserts, within the timing).
void BM_InsertInTransaction(benchmark::State& state) {
  constexpr std::int64_t kPerTransaction = 100000;
  Database db = *Database::open_in_memory();
  CollectionId items = register_items(db);
  std::int64_t next = 0;
  (void)db.begin_transaction();
  for (auto _ : state) {
    if (!db.insert(items, item(next++))) state.SkipWithError("insert failed");
    if (next % kPerTransaction == 0) {
      if (!db.commit_txn_staging()) state.SkipWithError("commit failed");
      (void)db.begin_transaction();
    }
  }
  (void)db.commit_txn_staging();
}
BENCHMARK(BM_InsertInTransaction)->Unit(benchmark::kMicrosecond);

// A point get by primary key among as many rows, keys in a fixed random order.
void BM_GetByPrimaryKey(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  Database& db = memory_db_with(rows);
  std::vector<std::int64_t> keys(4096);
  std::uint64_t x = 88172645463325252ull;
  for (auto& k : keys) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    k = static_cast<std::int64_t>(x % static_cast<std::uint64_t>(rows));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto row = db.get(1, ScalarValue(keys[i++ % keys.size()]));
    if (!row || !*row) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_GetByPrimaryKey)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_BeginAndEmptyCommit(benchmark::State& state) {
  Database& db = memory_db_with(state.range(0));
  for (auto _ : state) {
    (void)db.begin_transaction();
    if (!db.commit_txn_staging()) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_BeginAndEmptyCommit)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_DurableInsert(benchmark::State& state) {
  auto path = scratch("durable.db");
  std::filesystem::remove(path);
  Database db = *Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
  CollectionId items = register_items(db);
  std::int64_t next = 0;
  std::uint64_t before = std::filesystem::file_size(path);
  for (auto _ : state) {
    if (!db.insert(items, item(next++))) state.SkipWithError("insert failed");
  }
  state.counters["bytes_per_commit"] =
      static_cast<double>(std::filesystem::file_size(path) - before) / static_cast<double>(next);
}
BENCHMARK(BM_DurableInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The file-system work a durable insert cannot avoid: its segments appended at the end of the
// file, the manifest, one 4096-byte superblock write into alternating slots, and two syncs.
void BM_BareDurableWrites(benchmark::State& state) {
  auto path = scratch("bare.db");
  std::filesystem::remove(path);
  auto store = *FileStore::open_locked(path, true);
  Bytes header(kSegStart, 0);
  (void)store.write_all_at(0, header);
  Bytes frame(154, 1), manifest(50, 2), superblock = Superblock{.generation = 1}.encode();
  std::uint64_t end = kSegStart;
  int slot = 0;
  for (auto _ : state) {
    (void)store.write_all_at(end, frame);
    (void)store.write_all_at(end + frame.size(), manifest);
    end += frame.size() + manifest.size();
    (void)store.write_all_at(slot++ % 2 ? kSuperblockSlotB : kSuperblockSlotA, superblock);
    (void)store.sync();
    (void)store.sync();
  }
}
BENCHMARK(BM_BareDurableWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr std::int64_t kLargeRows = 1'000'000;

std::filesystem::path large_file(bool with_checkpoint) {
  auto path = scratch(with_checkpoint ? "large-checkpoint.db" : "large-log.db");
  if (std::filesystem::exists(path)) return path;
  auto tmp = path;
  tmp += ".tmp";
  std::filesystem::remove(tmp);
  {
    Database db = *Database::open_with_options(tmp, RecoveryMode::AutoTruncate, true);
    fill(db, register_items(db), kLargeRows, 4);
    if (with_checkpoint && !db.checkpoint()) std::abort();
  }
  std::filesystem::rename(tmp, path);
  return path;
}

void open_large(benchmark::State& state, bool with_checkpoint) {
  auto path = large_file(with_checkpoint);
  for (auto _ : state) {
    auto db = Database::open_with_options(path, RecoveryMode::Strict, false);
    if (!db || db->committed().latest.size() != kLargeRows) state.SkipWithError("open failed");
    // Opening, not closing: freeing the million rows is left out of the figure.
    state.PauseTiming();
    { auto dropped = std::move(db); }
    state.ResumeTiming();
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kLargeRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
void BM_OpenFromLog(benchmark::State& state) { open_large(state, false); }
void BM_OpenFromCheckpoint(benchmark::State& state) { open_large(state, true); }
BENCHMARK(BM_OpenFromLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenFromCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out and not taken back. Unlike the resident size it does not
// depend on what earlier benchmarks left in the heap for reuse.
std::uint64_t heap_bytes_in_use() { return mallinfo2().uordblks; }

// Rows of about 100 payload bytes in a file-backed database, whose log stays on disk: what grows
// is the state alone. bytes_per_row is the growth of the resident size (low when the heap reuses
// memory freed by earlier benchmarks), heap_bytes_per_row the growth of the allocated bytes.
void BM_ResidentMemoryPerRow(benchmark::State& state) {
  for (auto _ : state) {
    auto path = scratch("memory.db");
    std::filesystem::remove(path);
    Database db = *Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
    CollectionId items = register_items(db);
    std::uint64_t before = resident_bytes(), heap_before = heap_bytes_in_use();
    fill(db, items, kLargeRows, 76);  // 11 prefix + 9 key + 4 count + 81 name + 9 n = 114 bytes
    std::uint64_t after = resident_bytes(), heap_after = heap_bytes_in_use();
    state.counters["bytes_per_row"] = static_cast<double>(after - before) / static_cast<double>(kLargeRows);
    state.counters["heap_bytes_per_row"] =
        static_cast<double>(heap_after - heap_before) / static_cast<double>(kLargeRows);
  }
}
BENCHMARK(BM_ResidentMemoryPerRow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
