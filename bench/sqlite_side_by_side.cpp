// The engine against SQLite, side by side in one process: the same rows, the same indexes and the
// same queries, each run on both, with both figures and their ratio printed per workload.
//
// Data, on both sides: items(id Int64 primary key, code String unique, bucket Int64 non-unique with
// 10 rows per value, score Int64 unique (a shuffled permutation of the ids), weight Float64 =
// score / rows, not indexed), between two collections of 100,000 rows each ("before" and "after").
// The engine is an in-memory database loaded through its write path; SQLite is an in-memory
// database (":memory:") with an INTEGER PRIMARY KEY and one index per engine index, queried
// through prepared statements that are bound and reset per run.
//
// Both sides deliver every result row: the engine as the stored rows that the public
// Database::query hands out, of which it reads the id (a stored row decodes a field when it is
// read), SQLite through sqlite3_column_* reads of every column after each step. One more workload
// decodes every result row of the scan into a row tree, what a reader of every field pays. Each run of an
// equality lookup asks for another key, from the same sequence on both sides.
//
// A figure is the mean time per run of the best of three rounds, each round repeating the run for
// at least kRoundSeconds. The ratio is engine speed over SQLite speed (SQLite time / engine time):
// above 1 the engine is faster.
//
// Usage: sqlite_side_by_side [ROWS [WORKLOAD]]   (default 1,000,000 rows; every workload, or those
// whose name contains WORKLOAD)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zarnith/database.hpp"

namespace {

using namespace zarnith;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRowsPerBucket = 10;
constexpr std::int64_t kNeighbourRows = 100000;
constexpr std::int64_t kBatch = 100000;
constexpr double kRoundSeconds = 0.3;
constexpr int kRounds = 3;
constexpr std::size_t kLookupKeys = 4096;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sqlite_side_by_side: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T expect(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}
void expect(Status status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().display());
}

std::string code_of(std::int64_t id) { return "code-" + std::to_string(id); }

// The rows both sides hold.
struct Rows {
  std::int64_t count;
  std::vector<std::int64_t> score;  // by id

  explicit Rows(std::int64_t n) : count(n), score(static_cast<std::size_t>(n)) {
    std::iota(score.begin(), score.end(), 0);
    std::shuffle(score.begin(), score.end(), std::mt19937_64(42));
  }
  double weight(std::int64_t id) const {
    return static_cast<double>(score[static_cast<std::size_t>(id)]) / static_cast<double>(count);
  }
};

// The keys the equality lookups ask for, in order, the same on both sides.
struct LookupKeys {
  std::vector<std::int64_t> ids, buckets;
  explicit LookupKeys(std::int64_t rows) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < kLookupKeys; ++i) {
      ids.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows)));
      buckets.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows / kRowsPerBucket)));
    }
  }
};

// What a workload's run hands back, to check both sides agree: the number of rows, the sum of
// their ids and the ids of the first few in result order (compared for ordered queries only).
struct Outcome {
  std::size_t rows = 0;
  std::int64_t id_sum = 0;
  std::vector<std::int64_t> first_ids;
  void add(std::int64_t id) {
    if (first_ids.size() < 16) first_ids.push_back(id);
    ++rows;
    id_sum += id;
  }
  bool agrees_with(const Outcome& o, bool ordered) const {
    return rows == o.rows && id_sum == o.id_sum && (!ordered || first_ids == o.first_ids);
  }
};

// Where the SQLite side puts what it reads, so that the reads stay.
volatile std::size_t g_sink = 0;

// ---- Engine side ----

FieldDef field(std::string name, TypeTag tag) {
  return FieldDef{FieldPath::unchecked({std::move(name)}), Type::scalar(tag), {}};
}
FieldPath path(std::string name) { return FieldPath::unchecked({std::move(name)}); }
Predicate compare(Predicate::Kind kind, std::string name, ScalarValue value) {
  return Predicate::compare(kind, path(std::move(name)), std::move(value));
}

class EngineSide {
 public:
  explicit EngineSide(const Rows& rows) : db_(expect(Database::open_in_memory(), "open")) {
    add_neighbour("before");
    items_ = expect(db_.register_collection_with_indexes(
                        "items",
                        {field("id", TypeTag::Int64), field("code", TypeTag::String), field("bucket", TypeTag::Int64),
                         field("score", TypeTag::Int64), field("weight", TypeTag::Float64)},
                        {IndexDef{"by_code", path("code"), IndexKind::Unique},
                         IndexDef{"by_bucket", path("bucket"), IndexKind::NonUnique},
                         IndexDef{"by_score", path("score"), IndexKind::Unique}},
                        "id"),
                    "register items");
    add_neighbour("after");
    in_batches(rows.count, [&](std::int64_t id) {
      RowTree row{{"id", RowValue(ScalarValue(id))},
                  {"code", RowValue(ScalarValue::string(code_of(id)))},
                  {"bucket", RowValue(ScalarValue(id / kRowsPerBucket))},
                  {"score", RowValue(ScalarValue(rows.score[static_cast<std::size_t>(id)]))},
                  {"weight", RowValue(ScalarValue(rows.weight(id)))}};
      expect(db_.insert(items_, std::move(row)), "insert");
    });
  }

  // Reads the id of each result row, or, when `decode_rows`, decodes each whole row first.
  Outcome run(const Query& query, bool decode_rows = false) const {
    static const std::vector<std::string> kId{"id"};
    Outcome out;
    for (const StoredRow& row : expect(db_.query(query), "query")) {
      if (decode_rows) {
        RowTree tree = expect(row.tree(), "decode row");
        out.add(*tree.at("id").scalar()->get_if<std::int64_t>());
      } else {
        out.add(*expect(row.scalar_at(kId), "read id")->get_if<std::int64_t>());
      }
    }
    return out;
  }

  CollectionId items() const { return items_; }

 private:
  void in_batches(std::int64_t rows, const std::function<void(std::int64_t)>& insert_one) {
    for (std::int64_t start = 0; start < rows; start += kBatch) {
      expect(db_.begin_transaction(), "begin");
      for (std::int64_t id = start; id < std::min(rows, start + kBatch); ++id) insert_one(id);
      expect(db_.commit_txn_staging(), "commit");
    }
  }

  void add_neighbour(const char* name) {
    CollectionId id = expect(
        db_.register_collection_with_indexes(name, {field("id", TypeTag::Int64), field("score", TypeTag::Int64)}, {}, "id"),
        "register neighbour");
    in_batches(kNeighbourRows, [&](std::int64_t row) {
      expect(db_.insert(id, RowTree{{"id", RowValue(ScalarValue(row))}, {"score", RowValue(ScalarValue(row))}}),
             "insert neighbour");
    });
  }

  Database db_;
  CollectionId items_ = 0;
};

// ---- SQLite side ----

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteSide {
 public:
  explicit SqliteSide(const Rows& rows) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) die("sqlite3_open failed");
    exec("CREATE TABLE before(id INTEGER PRIMARY KEY, score INTEGER)");
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, code TEXT, bucket INTEGER, score INTEGER, weight REAL)");
    exec("CREATE UNIQUE INDEX by_code ON items(code)");
    exec("CREATE INDEX by_bucket ON items(bucket)");
    exec("CREATE UNIQUE INDEX by_score ON items(score)");
    exec("CREATE TABLE after(id INTEGER PRIMARY KEY, score INTEGER)");
    exec("BEGIN");
    for (const char* table : {"before", "after"}) {
      Statement insert(db_, (std::string("INSERT INTO ") + table + " VALUES(?, ?)").c_str());
      for (std::int64_t id = 0; id < kNeighbourRows; ++id) {
        sqlite3_bind_int64(insert.get(), 1, id);
        sqlite3_bind_int64(insert.get(), 2, id);
        step_done(insert.get());
      }
    }
    Statement insert(db_, "INSERT INTO items VALUES(?, ?, ?, ?, ?)");
    for (std::int64_t id = 0; id < rows.count; ++id) {
      std::string code = code_of(id);
      sqlite3_bind_int64(insert.get(), 1, id);
      sqlite3_bind_text(insert.get(), 2, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert.get(), 3, id / kRowsPerBucket);
      sqlite3_bind_int64(insert.get(), 4, rows.score[static_cast<std::size_t>(id)]);
      sqlite3_bind_double(insert.get(), 5, rows.weight(id));
      step_done(insert.get());
    }
    exec("COMMIT");
  }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;
  ~SqliteSide() { sqlite3_close(db_); }

  sqlite3* db() const { return db_; }

  // Steps `stmt` to its end, reading every column of every row, and resets it.
  static Outcome run(sqlite3_stmt* stmt) {
    Outcome out;
    std::size_t read = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::int64_t id = sqlite3_column_int64(stmt, 0);
      const unsigned char* code = sqlite3_column_text(stmt, 1);
      read += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)) + (code != nullptr);
      read += static_cast<std::size_t>(sqlite3_column_int64(stmt, 2) + sqlite3_column_int64(stmt, 3));
      read += sqlite3_column_double(stmt, 4) < 0.5;
      out.add(id);
    }
    if (rc != SQLITE_DONE) die("sqlite3_step failed");
    sqlite3_reset(stmt);
    g_sink = g_sink + read;
    return out;
  }

 private:
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) die(std::string(sql) + ": " + message);
  }
  void step_done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
};

// ---- Timing ----

// The mean seconds per run of the best of kRounds rounds, each repeating `run` for at least
// kRoundSeconds (and at least once).
double seconds_per_run(const std::function<void()>& run) {
  run();  // warm up
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t runs = 0;
    Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      run();
      ++runs;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kRoundSeconds);
    best = std::min(best, elapsed / static_cast<double>(runs));
  }
  return best;
}

std::string human(double seconds) {
  char text[32];
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  }
  return text;
}

struct Workload {
  const char* name;
  bool ordered;
  std::function<Outcome()> engine;
  std::function<Outcome()> sqlite;
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t row_count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (row_count < 100 * kRowsPerBucket) die("ROWS must be at least 1000");
  const Rows rows(row_count);
  const LookupKeys keys(row_count);

  Clock::time_point t0 = Clock::now();
  const EngineSide engine(rows);
  Clock::time_point t1 = Clock::now();
  const SqliteSide sqlite(rows);
  Clock::time_point t2 = Clock::now();
  std::printf("items: %lld rows (+ %lld in each neighbour); loaded in %.1f s (engine), %.1f s (SQLite)\n\n",
              static_cast<long long>(row_count), static_cast<long long>(kNeighbourRows),
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());

  const CollectionId items = engine.items();
  const std::int64_t range_lo = 1000, range_hi = 1000 + row_count / 100;
  Statement scan(sqlite.db(), "SELECT * FROM items WHERE weight < 0.5");
  Statement by_code(sqlite.db(), "SELECT * FROM items WHERE code = ?");
  Statement by_bucket(sqlite.db(), "SELECT * FROM items WHERE bucket = ?");
  Statement range(sqlite.db(), "SELECT * FROM items WHERE score >= ? AND score < ?");
  Statement top(sqlite.db(), "SELECT * FROM items ORDER BY score DESC LIMIT 10");
  Statement sorted(sqlite.db(), "SELECT * FROM items ORDER BY score DESC");
  Statement sorted_unindexed(sqlite.db(), "SELECT * FROM items ORDER BY weight DESC");
  std::size_t next_code = 0, next_bucket = 0;

  const std::vector<Workload> workloads = {
      {"filtered full scan (weight < 0.5)", false,
       [&] { return engine.run(Query{items, compare(Predicate::Kind::Lt, "weight", 0.5), std::nullopt, std::nullopt}); },
       [&] { return SqliteSide::run(scan.get()); }},
      {"the same scan, every row decoded to a tree", false,
       [&] {
         return engine.run(Query{items, compare(Predicate::Kind::Lt, "weight", 0.5), std::nullopt, std::nullopt}, true);
       },
       [&] { return SqliteSide::run(scan.get()); }},
      {"unique equality (code = ?)", false,
       [&] {
         std::int64_t id = keys.ids[next_code++ % kLookupKeys];
         return engine.run(
             Query{items, compare(Predicate::Kind::Eq, "code", ScalarValue::string(code_of(id))), std::nullopt, std::nullopt});
       },
       [&] {
         std::string code = code_of(keys.ids[next_code++ % kLookupKeys]);
         sqlite3_bind_text(by_code.get(), 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
         return SqliteSide::run(by_code.get());
       }},
      {"non-unique equality (bucket = ?, 10 rows)", false,
       [&] {
         std::int64_t bucket = keys.buckets[next_bucket++ % kLookupKeys];
         return engine.run(Query{items, compare(Predicate::Kind::Eq, "bucket", bucket), std::nullopt, std::nullopt});
       },
       [&] {
         sqlite3_bind_int64(by_bucket.get(), 1, keys.buckets[next_bucket++ % kLookupKeys]);
         return SqliteSide::run(by_bucket.get());
       }},
      {"range of 1% (score >= ? AND score < ?)", false,
       [&] {
         return engine.run(Query{items,
                                 Predicate::all_of({compare(Predicate::Kind::Gte, "score", range_lo),
                                                    compare(Predicate::Kind::Lt, "score", range_hi)}),
                                 std::nullopt, std::nullopt});
       },
       [&] {
         sqlite3_bind_int64(range.get(), 1, range_lo);
         sqlite3_bind_int64(range.get(), 2, range_hi);
         return SqliteSide::run(range.get());
       }},
      {"ORDER BY score DESC LIMIT 10", true,
       [&] { return engine.run(Query{items, std::nullopt, OrderBy{path("score"), OrderDirection::Desc}, 10}); },
       [&] { return SqliteSide::run(top.get()); }},
      {"ORDER BY score DESC (every row)", true,
       [&] { return engine.run(Query{items, std::nullopt, OrderBy{path("score"), OrderDirection::Desc}, std::nullopt}); },
       [&] { return SqliteSide::run(sorted.get()); }},
      {"ORDER BY weight DESC (every row, unindexed)", true,
       [&] { return engine.run(Query{items, std::nullopt, OrderBy{path("weight"), OrderDirection::Desc}, std::nullopt}); },
       [&] { return SqliteSide::run(sorted_unindexed.get()); }},
  };

  std::printf("%-44s %12s %12s %8s\n", "workload", "engine", "SQLite", "ratio");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Workload& w : workloads) {
    if (std::string(w.name).find(only) == std::string::npos) continue;
    // Runs with the same position in the key sequences return the same rows on both sides; scores
    // are unique, so ordered results agree in order too.
    next_code = next_bucket = 0;
    Outcome engine_outcome = w.engine();
    next_code = next_bucket = 0;
    Outcome sqlite_outcome = w.sqlite();
    if (!engine_outcome.agrees_with(sqlite_outcome, w.ordered)) die(std::string("results differ: ") + w.name);
    double engine_s = seconds_per_run([&] { (void)w.engine(); });
    double sqlite_s = seconds_per_run([&] { (void)w.sqlite(); });
    std::printf("%-44s %12s %12s %7.2fx\n", w.name, human(engine_s).c_str(), human(sqlite_s).c_str(),
                sqlite_s / engine_s);
    std::fflush(stdout);
  }
  return 0;
}
