// Durability, in the manner of SQLite's tests: a fault loop that fails each write or sync of a
// workload in turn, a crash store that shows what a power loss could leave, the file cut at every
// byte of its last transaction, and child processes killed mid-write. After every reopen each
// acknowledged commit is there and no partial transaction is, and once an auto-truncating open has
// recovered a file, a strict open accepts it as it is.
//
// The workload writes two collections (users with a unique and a non-unique index, notes with
// none): registrations, inserts, replacements, deletes, unique violations, multi-row transactions,
// rolled-back ones and checkpoints. A model kept beside it says what the committed state must be; states are
// compared as "pictures": sorted text lines for the catalog, every row and every index entry.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/file_format.hpp"
#include "database_support.hpp"
#include "fault_store_support.hpp"
#include "storage/manifest.hpp"
#include "storage/segment_reader.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

constexpr const char* kDamaged =
    "i/o error: database file could not be restored after a failed commit; reopen the database";
constexpr const char* kUniqueViolation = "schema error: unique index violation";

// ---------------------------------------------------------------------------------------------
// The model and its picture.

using Rows = std::map<Bytes, RowTree>;  // primary-key key bytes -> the stored row tree

struct Model {
  std::map<std::string, CollectionId> ids;  // registered collections
  std::map<CollectionId, Rows> rows;
};

std::string to_hex(ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string render(const RowValue& v) {
  if (v.is_null()) return "null";
  if (const ScalarValue* s = v.scalar()) {
    if (auto i = s->get_if<std::int64_t>()) return std::to_string(*i);
    if (auto t = s->get_if<std::string>()) return "\"" + *t + "\"";
    return "scalar:" + to_hex(canonical_key_bytes(*s));
  }
  std::string out = "{";
  if (const RowTree* members = v.object()) {
    for (const auto& [name, member] : *members) out += name + "=" + render(member) + ",";
  }
  return out + "}";
}

std::string row_line(CollectionId c, ByteView pk, const RowTree& row) {
  return fmt::format("row {}:{} {}", c, to_hex(pk), render(RowValue(row)));
}

std::string entry_line(CollectionId c, std::string_view index, ByteView key, ByteView pk) {
  return fmt::format("index {}:{}:{}->{}", c, index, to_hex(key), to_hex(pk));
}

std::string join_sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string picture(const DbState& s) {
  std::vector<std::string> lines;
  for (const auto& info : s.catalog.collections()) lines.push_back(fmt::format("collection {} #{}", info->name, info->id));
  s.latest.for_each_with_prefix("", [&](const std::string& key, const StoredRow& row) {
    lines.push_back(row_line(collection_of_row_key(key), pk_key_of_row_key(key), tree_of(row)));
  });
  for (const auto& e : s.indexes.entries_for_checkpoint()) lines.push_back(entry_line(e.collection_id, e.index_name, e.key, e.pk_key));
  return join_sorted(std::move(lines));
}

std::string picture(const Model& m) {
  std::vector<std::string> lines;
  for (const auto& [name, id] : m.ids) lines.push_back(fmt::format("collection {} #{}", name, id));
  auto users = m.ids.find("users");
  for (const auto& [c, rows] : m.rows) {
    for (const auto& [pk, row] : rows) {
      lines.push_back(row_line(c, pk, row));
      if (users == m.ids.end() || c != users->second) continue;
      lines.push_back(entry_line(c, "by_email", canonical_key_bytes(*row.at("email").scalar()), pk));
      if (const ScalarValue* age = row.at("age").scalar()) lines.push_back(entry_line(c, "by_age", canonical_key_bytes(*age), pk));
    }
  }
  return join_sorted(std::move(lines));
}

Result<CollectionId> register_notes(Database& db) {
  return db.register_collection_with_indexes(
      "notes", {field("key", Type::scalar(TypeTag::String)), field("text", Type::scalar(TypeTag::String))}, {}, "key");
}

// ---------------------------------------------------------------------------------------------
// The workload.

struct Op {
  enum class Kind { PutUser, DeleteUser, PutNote, DeleteNote } kind;
  std::int64_t id = 0;
  std::string email;
  std::optional<std::int64_t> age;
  std::string key, text;
};

struct Step {
  enum class Mode { Single, Commit, Rollback, Checkpoint } mode = Mode::Single;
  std::vector<Op> ops;
};

Op random_op(std::mt19937_64& rng) {
  Op op{};
  auto pick = rng() % 100;
  op.kind = pick < 40 ? Op::Kind::PutUser : pick < 55 ? Op::Kind::DeleteUser : pick < 85 ? Op::Kind::PutNote : Op::Kind::DeleteNote;
  op.id = static_cast<std::int64_t>(rng() % 10) + 1;
  op.email = fmt::format("e{}@x", rng() % 14);  // a small pool, so that unique values collide
  if (auto a = rng() % 4; a != 0) op.age = 20 + static_cast<std::int64_t>(a);
  op.key = fmt::format("n{}", rng() % 6);
  op.text = fmt::format("text {}", rng() % 1000);
  return op;
}

std::vector<Step> make_workload(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  std::vector<Step> out;
  for (int i = 0; i < steps; ++i) {
    Step step;
    auto pick = rng() % 100;
    step.mode = pick < 55   ? Step::Mode::Single
                : pick < 86 ? Step::Mode::Commit
                : pick < 94 ? Step::Mode::Rollback
                            : Step::Mode::Checkpoint;
    std::size_t n = step.mode == Step::Mode::Single ? 1 : step.mode == Step::Mode::Checkpoint ? 0 : 2 + rng() % 3;
    for (std::size_t k = 0; k < n; ++k) step.ops.push_back(random_op(rng));
    out.push_back(std::move(step));
  }
  return out;
}

// Told about every engine call of the workload.
class Observer {
 public:
  virtual ~Observer() = default;
  // Before each call: the model the call commits if it writes and succeeds, or nullptr when it
  // writes nothing (calls inside a transaction, deletes of missing rows, unique violations).
  virtual void before_call(const Model* commits) = 0;
  // Judges the result: `expected` is the error the model predicts ("" for success), `writes`
  // whether the call writes to the store when it succeeds, `would_be` the model a success gives.
  // Returns whether the call took effect.
  virtual bool judge(const Status& got, const std::string& expected, bool writes, const Model& would_be) = 0;
};

// Runs the steps on `db`; `acked` follows the commits that returned success.
class Driver {
 public:
  Driver(Database& db, Model& acked, Observer& obs) : db_(db), acked_(acked), obs_(obs) {}

  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.mode == Step::Mode::Single) {
        apply(acked_, step.ops.front(), false);
        continue;
      }
      if (step.mode == Step::Mode::Checkpoint) {
        obs_.before_call(nullptr);  // a checkpoint writes, but commits nothing new
        obs_.judge(db_.checkpoint(), "", true, acked_);
        continue;
      }
      obs_.before_call(nullptr);
      Status begun = db_.begin_transaction();
      ASSERT_TRUE(begun) << error_text(begun);
      Model staged = acked_;
      pending_ = 0;
      for (const Op& op : step.ops) apply(staged, op, true);
      if (step.mode == Step::Mode::Rollback) {
        db_.rollback();
        continue;
      }
      bool writes = pending_ > 0;
      obs_.before_call(writes ? &staged : nullptr);
      if (obs_.judge(db_.commit_txn_staging(), "", writes, staged)) acked_ = std::move(staged);
    }
  }

  // One op on `view` (the acked model, or the staged one inside a transaction).
  void apply(Model& view, const Op& op, bool in_txn) {
    bool is_user = op.kind == Op::Kind::PutUser || op.kind == Op::Kind::DeleteUser;
    std::string name = is_user ? "users" : "notes";
    if (!view.ids.contains(name)) {
      Model next = view;
      auto predicted = static_cast<CollectionId>(view.ids.size() + 1);
      next.ids[name] = predicted;
      obs_.before_call(in_txn ? nullptr : &next);
      auto got = is_user ? register_users(db_) : register_notes(db_);
      if (got) {
        EXPECT_EQ(*got, predicted);
      }
      if (!obs_.judge(got ? Status{} : Status(std::unexpected(got.error())), "", !in_txn, next)) return;
      view = std::move(next);
      pending_ += in_txn;
    }
    CollectionId c = view.ids.at(name);
    Model next = view;
    Rows& rows = next.rows[c];
    std::string expected;
    bool writes = true;
    Status got;
    switch (op.kind) {
      case Op::Kind::PutUser: {
        Bytes pk = canonical_key_bytes(ScalarValue(op.id));
        for (const auto& [other, row] : rows) {
          if (other != pk && row.at("email") == text(op.email)) expected = kUniqueViolation;
        }
        RowTree stored = user(op.id, op.email, op.age);
        if (!op.age) stored.emplace("age", RowValue::null());
        rows[pk] = std::move(stored);
        writes = expected.empty();
        obs_.before_call(writes && !in_txn ? &next : nullptr);
        got = db_.insert(c, user(op.id, op.email, op.age));
        break;
      }
      case Op::Kind::PutNote: {
        rows[canonical_key_bytes(ScalarValue::string(op.key))] = RowTree{{"key", text(op.key)}, {"text", text(op.text)}};
        obs_.before_call(in_txn ? nullptr : &next);
        got = db_.insert(c, RowTree{{"key", text(op.key)}, {"text", text(op.text)}});
        break;
      }
      case Op::Kind::DeleteUser:
      case Op::Kind::DeleteNote: {
        ScalarValue pk = op.kind == Op::Kind::DeleteUser ? ScalarValue(op.id) : ScalarValue::string(op.key);
        writes = rows.erase(canonical_key_bytes(pk)) > 0;
        obs_.before_call(writes && !in_txn ? &next : nullptr);
        got = db_.remove(c, pk);
        break;
      }
    }
    if (next.rows[c].empty()) next.rows.erase(c);
    if (obs_.judge(got, expected, writes && !in_txn, next)) {
      view = std::move(next);
      pending_ += in_txn && writes;
    }
  }

 private:
  Database& db_;
  Model& acked_;
  Observer& obs_;
  int pending_ = 0;  // writes staged by the open transaction
};

// Judges results when nothing fails: every call does what the model predicts.
class PlainObserver : public Observer {
 public:
  void before_call(const Model* commits) override { commits_ = commits; }
  bool judge(const Status& got, const std::string& expected, bool, const Model&) override {
    EXPECT_EQ(error_text(got), expected.empty() ? "<ok>" : expected);
    return got.has_value();
  }

 protected:
  const Model* commits_ = nullptr;
};

Result<Database> reopen(Bytes image, RecoveryMode mode) {
  return Database::open_with_store(std::make_unique<VecStore>(std::move(image)), ":memory:", mode);
}

// A database image whose header says format minor 4: the first writes raise it in place (5, then 6).
Bytes minor_four_image() {
  auto db = *Database::open_in_memory();
  Bytes image = *db.snapshot_bytes();
  image[6] = 4;
  return image;
}

// ---------------------------------------------------------------------------------------------
// The fault loop.

// Judges results when the store injects faults: a call fails only through an injected fault or,
// once a failed commit could not put the file back, with the "reopen the database" error.
class FaultObserver : public Observer {
 public:
  explicit FaultObserver(FaultStore::State& store) : store_(store) {}

  void before_call(const Model*) override { injected_before_ = store_.injected; }
  bool judge(const Status& got, const std::string& expected, bool writes, const Model& would_be) override {
    std::uint64_t injected = store_.injected - injected_before_;
    if (damaged_ && injected > 0) ADD_FAILURE() << "the store was written after a failed restore";
    if (got) {
      EXPECT_EQ(expected, "") << "the call succeeded where the model predicts an error";
      EXPECT_EQ(injected, 0u) << "a call succeeded although a fault was injected into it";
      EXPECT_FALSE(damaged_ && writes) << "a write was accepted after a failed restore";
      return true;
    }
    std::string text = got.error().display();
    if (injected > 0) {
      EXPECT_EQ(text, kInjectedFault);
      ++failed_commits_;
      if (!damaged_ && store_.plan.after != AfterFault::Nothing) {
        damaged_ = true;
        maybe_ = would_be;
      }
    } else if (damaged_) {
      EXPECT_EQ(text, kDamaged);
    } else {
      EXPECT_EQ(text, expected.empty() ? "<ok>" : expected);
    }
    return false;
  }

  bool damaged() const { return damaged_; }
  int failed_commits() const { return failed_commits_; }
  // The commit whose failure damaged the store; a reopen may find it (as after a crash).
  const std::optional<Model>& maybe() const { return maybe_; }

 private:
  FaultStore::State& store_;
  std::uint64_t injected_before_ = 0;
  bool damaged_ = false;
  int failed_commits_ = 0;
  std::optional<Model> maybe_;
};

struct FaultTally {
  int runs = 0;
  int damaged = 0;      // runs whose failed commit could not be undone
  int resurfaced = 0;   // of those, reopens that found the failed commit (as a crash may)
  int strict_refused = 0;
};

// One run of the workload from `start` (empty: a new file), with the plan armed once the database
// is open. Returns whether the planned fault was reached.
bool fault_run(const std::vector<Step>& steps, const Bytes& start, FaultPlan plan, FaultTally& tally) {
  ++tally.runs;
  auto state = FaultStore::new_state(start);
  Model acked;
  FaultObserver obs(*state);
  {
    auto db = Database::open_with_store(std::make_unique<FaultStore>(state), ":memory:", RecoveryMode::AutoTruncate);
    if (!db) {
      ADD_FAILURE() << error_text(db);
      return false;
    }
    state->arm(plan);
    Driver(*db, acked, obs).run(steps);
    // A failed commit leaves the in-memory state as it was.
    EXPECT_EQ(picture(db->committed()), picture(acked));
  }
  EXPECT_EQ(obs.failed_commits(), state->fired ? 1 : 0);
  tally.damaged += obs.damaged();
  const Bytes& image = state->bytes();
  std::string want = picture(acked);
  std::string maybe = obs.maybe() ? picture(*obs.maybe()) : want;
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    SCOPED_TRACE(mode == RecoveryMode::Strict ? "strict reopen" : "auto-truncate reopen");
    auto db = reopen(image, mode);
    if (!obs.damaged()) {
      // The failed commit was undone: the file is clean and holds exactly the acknowledged commits.
      if (!db) {
        ADD_FAILURE() << error_text(db);
        continue;
      }
      EXPECT_EQ(picture(db->committed()), want);
      EXPECT_EQ(db->truncated_bytes(), 0u);
      continue;
    }
    // Not undone: the reopen recovers the file as after a crash in the middle of that commit.
    if (!db) {
      EXPECT_EQ(mode, RecoveryMode::Strict) << "auto-truncate reopen failed: " << error_text(db);
      tally.strict_refused += mode == RecoveryMode::Strict;
      continue;
    }
    std::string got = picture(db->committed());
    EXPECT_TRUE(got == want || got == maybe) << "reopened:\n" << got << "acknowledged:\n" << want;
    tally.resurfaced += mode == RecoveryMode::AutoTruncate && got != want;
  }
  return state->fired;
}

TEST(DurabilityFaults, EachWriteOrSyncFailsInTurn) {
  auto steps = make_workload(7, kSanitized ? 30 : 60);
  const Bytes minor_four = minor_four_image();
  struct Variant {
    const char* name;
    FaultPlan plan;
    const Bytes* start = nullptr;  // a new file when null
  };
  const std::vector<Variant> variants{
      {"the write or sync fails, nothing else", {0, false, AfterFault::Nothing}},
      {"the failing write leaves half its bytes", {0, true, AfterFault::Nothing}},
      {"then the restore's truncate fails", {0, false, AfterFault::Truncates}},
      {"then the restore's superblock write fails", {0, true, AfterFault::NextWrite}},
      {"then the restore's sync fails", {0, false, AfterFault::NextSync}},
      {"then every write, sync and truncate fails", {0, true, AfterFault::Everything}},
      // The header is rewritten in place (to minor 5, then 6) before the first commits.
      {"header at minor 4; the write or sync fails", {0, false, AfterFault::Nothing}, &minor_four},
      {"header at minor 4; the failing write leaves half its bytes", {0, true, AfterFault::Nothing}, &minor_four},
  };
  FaultTally tally;
  auto started = std::chrono::steady_clock::now();
  for (const auto& v : variants) {
    int runs = 0;
    for (std::uint64_t n = 1; !::testing::Test::HasFailure(); ++n) {
      SCOPED_TRACE(fmt::format("{}; operation {} fails", v.name, n));
      FaultPlan plan = v.plan;
      plan.fail_at = n;
      ++runs;
      if (!fault_run(steps, v.start ? *v.start : Bytes{}, plan, tally)) break;  // ran to completion
      ASSERT_LT(n, 10000u) << "the fault is never reached";
    }
    if (::testing::Test::HasFailure()) break;
    EXPECT_GT(runs, kSanitized ? 50 : 100) << v.name;
  }
  fmt::print("[durability] fault loop: {} runs over {} variants ({} left the file damaged; reopen found the "
             "failed commit {} times, strict refused {} times) in {} ms\n",
             tally.runs, variants.size(), tally.damaged, tally.resurfaced, tally.strict_refused,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// ---------------------------------------------------------------------------------------------
// Power loss at every moment of the workload.

class CrashObserver : public PlainObserver {
 public:
  CrashObserver(CrashStore::State& store, const Model& acked, std::uint64_t seed, int outcomes)
      : store_(store), acked_(acked), seed_(seed), outcomes_(outcomes) {}

  // Called before each write, sync and truncate of the store.
  void crash_point() {
    ++points_;
    std::mt19937_64 rng(seed_ * 1000003 + points_);
    std::string acked = picture(acked_);
    std::string commits = commits_ ? picture(*commits_) : acked;
    int continue_with = static_cast<int>(rng() % outcomes_);
    for (int k = 0; k < outcomes_; ++k) {
      CrashOutcome outcome = k == 0 ? CrashOutcome::NothingSurvives
                             : k == 1 ? CrashOutcome::EverythingSurvives
                                      : CrashOutcome::Random;
      Bytes image = store_.crash_image(rng, outcome);
      std::string where = fmt::format("seed {} crash point {} outcome {} (image {} bytes, synced {}, file {})", seed_,
                                      points_, k, image.size(), store_.synced.size(), store_.current.bytes().size());
      auto db = reopen(image, RecoveryMode::AutoTruncate);
      if (!db) {
        report(where + ": reopen failed: " + error_text(db));
        continue;
      }
      std::string got = picture(db->committed());
      if (got != acked && got != commits) {
        report(fmt::format("{}: reopened state is neither the acknowledged one nor the commit in flight\n"
                           "reopened:\n{}acknowledged:\n{}in flight:\n{}",
                           where, got, acked, commits));
        continue;
      }
      ++reopens_;
      // The auto-truncating open left a file that a strict open accepts as it is.
      auto strict = reopen(*db->snapshot_bytes(), RecoveryMode::Strict);
      if (!strict) {
        report(where + ": strict reopen after the auto-truncating one failed: " + error_text(strict));
        continue;
      }
      if (picture(strict->committed()) != got) report(where + ": the strict reopen found another state");
      if (k != continue_with) continue;
      // The recovered file takes new commits, and a strict open then finds it clean.
      auto marker = db->register_collection_with_indexes("after_crash", {field("id", Type::scalar(TypeTag::Int64))}, {}, "id");
      if (!marker) {
        report(where + ": commit after recovery failed: " + error_text(marker));
        continue;
      }
      auto after_commit = reopen(*db->snapshot_bytes(), RecoveryMode::Strict);
      if (!after_commit) {
        report(where + ": strict reopen after a commit on the recovered file failed: " + error_text(after_commit));
      } else if (picture(after_commit->committed()) != picture(db->committed())) {
        report(where + ": the commit after recovery did not survive a reopen");
      }
    }
  }

  int points() const { return points_; }
  int reopens() const { return reopens_; }

 private:
  void report(const std::string& what) {
    if (++failures_ <= 5) ADD_FAILURE() << what;
  }

  CrashStore::State& store_;
  const Model& acked_;
  std::uint64_t seed_;
  int outcomes_;
  int points_ = 0, reopens_ = 0, failures_ = 0;
};

TEST(DurabilityCrash, EveryCrashPointRecoversToAnAcknowledgedOrInFlightCommit) {
  const int workloads = kSanitized ? 2 : 5;
  const int outcomes = kSanitized ? 4 : 6;  // nothing survives, everything survives, random
  int points = 0, reopens = 0;
  auto started = std::chrono::steady_clock::now();
  for (int w = 0; w < workloads && !::testing::Test::HasFailure(); ++w) {
    std::uint64_t seed = 100 + w;
    auto state = CrashStore::new_state(w == 1 ? minor_four_image() : Bytes{});
    Model acked;
    CrashObserver obs(*state, acked, seed, outcomes);
    state->before_operation = [&] { obs.crash_point(); };  // from the creation of the file on
    auto db = Database::open_with_store(std::make_unique<CrashStore>(state), ":memory:", RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db) << error_text(db);
    Driver(*db, acked, obs).run(make_workload(seed, 60));
    obs.before_call(nullptr);
    obs.crash_point();  // after the last operation
    state->before_operation = nullptr;
    EXPECT_EQ(picture(db->committed()), picture(acked));
    points += obs.points();
    reopens += obs.reopens();
  }
  EXPECT_GE(points, kSanitized ? 300 : 1000);
  fmt::print("[durability] crash: {} crash points, {} crash images reopened, in {} ms\n", points, reopens,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// ---------------------------------------------------------------------------------------------
// The file cut at every byte of its last transaction.

TEST(DurabilityTornTail, CutAtEveryByteOfTheLastTransaction) {
  auto db = *Database::open_in_memory();
  Model acked;
  PlainObserver obs;
  Driver driver(db, acked, obs);
  driver.run(make_workload(3, 25));
  // The last transaction replaces a user (its unique value moves), adds one, deletes and writes notes.
  ASSERT_TRUE(acked.ids.contains("users") && !acked.rows[acked.ids["users"]].empty());
  std::int64_t existing = *acked.rows[acked.ids["users"]].begin()->second.at("id").scalar()->get_if<std::int64_t>();
  Step last{Step::Mode::Commit, {}};
  last.ops.push_back({Op::Kind::PutUser, existing, "moved@x", 30, "", ""});
  last.ops.push_back({Op::Kind::PutUser, 11, "new@x", std::nullopt, "", ""});
  last.ops.push_back({Op::Kind::DeleteNote, 0, "", std::nullopt, "n1", ""});
  last.ops.push_back({Op::Kind::PutNote, 0, "", std::nullopt, "n9", "last"});
  Bytes before_image = *db.snapshot_bytes();
  Model before = acked;
  driver.run({last});
  Bytes full = *db.snapshot_bytes();
  ASSERT_NE(picture(acked), picture(before));

  VecStore full_store(full);
  auto segments = *scan_segments(full_store, kSegStart);
  ASSERT_GE(segments.size(), 4u);
  const ScannedSegment& manifest = segments.back();
  const ScannedSegment& commit = segments[segments.size() - 2];
  ASSERT_EQ(manifest.header.segment_type, SegmentType::Manifest);
  ASSERT_EQ(commit.header.segment_type, SegmentType::TxnCommit);
  auto begin = std::find_if(segments.rbegin(), segments.rend(),
                            [](const ScannedSegment& s) { return s.header.segment_type == SegmentType::TxnBegin; });
  const std::uint64_t begin_off = begin->offset, commit_end = commit.end();
  ASSERT_EQ(begin_off, before_image.size());
  // The superblock slot the last commit wrote, as it was before.
  std::uint64_t slot = 0;
  for (std::uint64_t s : {kSuperblockSlotA, kSuperblockSlotB}) {
    if (!std::equal(full.begin() + s, full.begin() + s + kSuperblockLen, before_image.begin() + s)) slot = s;
  }
  ASSERT_NE(slot, 0u);

  const std::string want_before = picture(before), want_after = picture(acked);
  int images = 0;
  for (std::uint64_t cut = begin_off; cut <= full.size(); ++cut) {
    for (bool zeros : {false, true}) {
      for (bool old_superblock : {false, true}) {
        SCOPED_TRACE(fmt::format("cut at {} (transaction {}..{}, file {}){}{}", cut, begin_off, commit_end, full.size(),
                                 zeros ? ", zeros after the cut" : "", old_superblock ? ", superblock not written" : ""));
        Bytes image(full.begin(), full.begin() + cut);
        if (zeros) image.resize(full.size(), 0);
        if (old_superblock) std::copy_n(before_image.begin() + slot, kSuperblockLen, image.begin() + slot);
        // The transaction is whole when every byte up to its commit marker is as written (zeros
        // after the cut can reproduce the marker's zero tail).
        auto same_as_written = [&](std::uint64_t from, std::uint64_t to) {
          return image.size() >= to && std::equal(full.begin() + from, full.begin() + to, image.begin() + from);
        };
        bool whole = same_as_written(begin_off, commit_end);
        std::uint64_t safe_end = !whole ? begin_off : same_as_written(commit_end, full.size()) ? full.size() : commit_end;
        const std::string& want = whole ? want_after : want_before;
        ++images;

        auto automatic = reopen(image, RecoveryMode::AutoTruncate);
        ASSERT_TRUE(automatic) << error_text(automatic);
        EXPECT_EQ(picture(automatic->committed()), want);
        EXPECT_EQ(automatic->truncated_bytes(), image.size() - safe_end);
        auto recovered = reopen(*automatic->snapshot_bytes(), RecoveryMode::Strict);
        ASSERT_TRUE(recovered) << "strict open after the auto-truncating one: " << error_text(recovered);
        EXPECT_EQ(picture(recovered->committed()), want);

        auto strict = reopen(image, RecoveryMode::Strict);
        if (strict) {
          EXPECT_EQ(picture(strict->committed()), want);
          EXPECT_EQ(safe_end, image.size()) << "strict open accepted an unclean tail";
        } else if (old_superblock) {
          // The superblock names the previous manifest, so the refusal is about the tail alone.
          std::string text = error_text(strict);
          EXPECT_TRUE(text.starts_with("format error: unclean log tail (strict open): ") &&
                      text.ends_with(fmt::format("; safe truncate end offset {}", safe_end)))
              << text;
          EXPECT_LT(safe_end, image.size());
        }
        // With the new superblock a strict open may also refuse because its manifest is gone.
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(images, 4 * static_cast<int>(full.size() - begin_off + 1));
}

// A segment header that does not decode, with nothing but zero bytes after it (as a crash leaves
// a file whose appends reached further than their data), is a torn tail at every format minor;
// with a non-zero byte after it, it is damage and refused in both modes.
TEST(DurabilityTornTail, ZerosAfterAnUndecodableHeaderAreATornTail) {
  auto db = *Database::open_in_memory();
  Model acked;
  PlainObserver obs;
  Driver(db, acked, obs).run(make_workload(5, 8));
  const Bytes clean = *db.snapshot_bytes();
  const std::string want = picture(acked);
  Bytes half_header(clean.begin() + kSegStart, clean.begin() + kSegStart + 16);
  auto tail = [&](Bytes head, std::size_t zeros, std::optional<std::uint8_t> last = std::nullopt) {
    head.resize(head.size() + zeros, 0);
    if (last) head.push_back(*last);
    return head;
  };
  struct Case {
    const char* name;
    Bytes tail;
    bool torn;
  };
  const std::vector<Case> cases{
      {"half a header, then zeros", tail(half_header, 4096), true},
      {"half a header, then nothing", half_header, true},  // fewer than 32 bytes: stray bytes
      {"zeros only", tail({}, 700), true},
      {"half a header, zeros, then one non-zero byte", tail(half_header, 100, 1), false},
      {"a zero header, then one non-zero byte", tail({}, 40, 7), false},
  };
  for (std::uint8_t minor : {3, 4, 5, 6}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("minor {}: {}", minor, c.name));
      Bytes image = clean;
      image[6] = minor;
      image.insert(image.end(), c.tail.begin(), c.tail.end());
      auto automatic = reopen(image, RecoveryMode::AutoTruncate);
      auto strict = reopen(image, RecoveryMode::Strict);
      if (!c.torn) {
        EXPECT_TRUE(!automatic && !strict);
        EXPECT_EQ(error_text(automatic), error_text(strict));
        EXPECT_TRUE(error_text(strict).starts_with("format error: segment header") ||
                    error_text(strict).starts_with("format error: bad segment magic"))
            << error_text(strict);
        continue;
      }
      std::string reason = minor < 6 ? "torn_tail_pre_v6" : "torn_tail";
      ASSERT_TRUE(automatic) << error_text(automatic);
      EXPECT_EQ(automatic->truncate_reason(), reason);
      EXPECT_EQ(automatic->truncated_bytes(), c.tail.size());
      EXPECT_EQ(picture(automatic->committed()), want);
      EXPECT_EQ(error_text(strict), fmt::format("format error: unclean log tail (strict open): {}; safe truncate end offset {}",
                                                reason, clean.size()));
    }
  }
}

// What a crash or damage can leave that nothing needs cutting, or whose cut alone does not make the
// file sound: the superblock names a manifest or a checkpoint that a strict open cannot read. The
// auto-truncating open recovers the state, and leaves a file that a strict open accepts.
TEST(DurabilityRecovery, AutoTruncatingOpenLeavesAFileAStrictOpenAccepts) {
  auto db = *Database::open_in_memory();
  Model acked;
  PlainObserver obs;
  Driver driver(db, acked, obs);
  driver.run(make_workload(11, 12));
  const Bytes before_checkpoint = *db.snapshot_bytes();
  ASSERT_TRUE(db.checkpoint());
  const Bytes checkpointed = *db.snapshot_bytes();
  const std::string at_checkpoint = picture(db.committed());
  driver.run({Step{Step::Mode::Single, {{Op::Kind::PutNote, 0, "", std::nullopt, "n8", "after the checkpoint"}}}});
  const Bytes committed = *db.snapshot_bytes();
  const std::string after_commit = picture(db.committed());
  ASSERT_NE(at_checkpoint, after_commit);

  VecStore scanned(checkpointed);
  auto segments = *scan_segments(scanned, kSegStart);
  auto checkpoint = std::find_if(segments.begin(), segments.end(), [](const ScannedSegment& s) {
    return s.header.segment_type == SegmentType::Checkpoint;
  });
  ASSERT_NE(checkpoint, segments.end());
  const std::uint64_t checkpoint_payload = checkpoint->offset + kSegmentHeaderLen;
  const std::uint64_t manifest_payload = checkpoint->end() + kSegmentHeaderLen;
  // The superblock slot that `to` holds and `from` does not, copied into `from`.
  auto with_new_superblock = [](Bytes from, const Bytes& to) {
    for (std::uint64_t slot : {kSuperblockSlotA, kSuperblockSlotB}) {
      std::copy_n(to.begin() + slot, kSuperblockLen, from.begin() + slot);
    }
    return from;
  };
  auto flipped = [](Bytes image, std::initializer_list<std::uint64_t> at) {
    for (std::uint64_t offset : at) image[offset] ^= 0x40;
    return image;
  };
  struct Case {
    const char* name;
    Bytes image;
    const std::string& want;
    std::uint64_t cut;
  };
  const std::vector<Case> cases{
      {"the new superblock survived, none of the commit", with_new_superblock(checkpointed, committed), at_checkpoint, 0},
      {"the new superblock survived, none of the checkpoint", with_new_superblock(before_checkpoint, checkpointed),
       at_checkpoint, 0},
      {"a damaged checkpoint payload", flipped(committed, {checkpoint_payload + 3}), after_commit, 0},
      {"a damaged checkpoint payload, its manifest torn",
       flipped(checkpointed, {checkpoint_payload + 3, manifest_payload + 5}), at_checkpoint, kManifestSegmentLen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto automatic = reopen(c.image, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(automatic) << error_text(automatic);
    EXPECT_EQ(automatic->truncated_bytes(), c.cut);
    EXPECT_EQ(picture(automatic->committed()), c.want);
    auto strict = reopen(*automatic->snapshot_bytes(), RecoveryMode::Strict);
    ASSERT_TRUE(strict) << error_text(strict);
    EXPECT_EQ(picture(strict->committed()), c.want);
  }
}

// A process killed, or a power loss, while a new file is created leaves a part of the new-file
// image: a prefix of it, perhaps with zero bytes behind (appends that reached further than their
// data), or the whole length with some sectors still zero. An auto-truncating open completes it as
// a new database; a strict open refuses it.
TEST(DurabilityNewFile, AnUnfinishedNewFileIsCompletedByAnAutoTruncatingOpen) {
  const Bytes full = *Database::open_in_memory()->snapshot_bytes();
  std::vector<std::pair<std::string, Bytes>> images;
  for (std::uint64_t cut = 1; cut < full.size(); ++cut) {
    Bytes prefix(full.begin(), full.begin() + cut);
    images.emplace_back(fmt::format("the first {} bytes", cut), prefix);
    prefix.resize(full.size(), 0);
    images.emplace_back(fmt::format("the first {} bytes, then zeros", cut), prefix);
  }
  for (std::uint64_t sector = 0; sector * kSectorLen < full.size(); ++sector) {
    Bytes lost = full;
    std::fill(lost.begin() + sector * kSectorLen, lost.begin() + std::min<std::uint64_t>(lost.size(), (sector + 1) * kSectorLen), 0);
    images.emplace_back(fmt::format("sector {} still zero", sector), lost);
  }
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    auto automatic = reopen(image, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(automatic) << error_text(automatic);
    EXPECT_TRUE(automatic->committed().catalog.collections().empty());
    EXPECT_EQ(automatic->truncated_bytes(), 0u);
    EXPECT_EQ(*automatic->snapshot_bytes(), full);
    ASSERT_TRUE(reopen(*automatic->snapshot_bytes(), RecoveryMode::Strict));
  }
  EXPECT_FALSE(reopen(Bytes(full.begin(), full.begin() + 100), RecoveryMode::Strict));
  // A byte the new-file image does not have: not an unfinished new file.
  Bytes foreign(full.begin(), full.begin() + 100);
  foreign[60] = 0xee;
  EXPECT_EQ(error_text(reopen(foreign, RecoveryMode::AutoTruncate)), "format error: truncated superblock: got 100 bytes, expected 8224");
}

// ---------------------------------------------------------------------------------------------
// A child process writing a real file, killed with SIGKILL at random moments.

constexpr std::int64_t kChildOpenFailed = -1, kChildWriteFailed = -2;

// Rows are written in groups: group g has g % 3 + 1 rows, each with age g; groups of one row are a
// plain insert, larger groups one transaction.
int group_size(std::int64_t group) { return static_cast<int>(group % 3) + 1; }

[[noreturn]] void writer_child(const std::filesystem::path& path, int ack_fd) {
  auto send = [&](std::int64_t v) {
    if (::write(ack_fd, &v, sizeof v) != sizeof v) ::_exit(4);
  };
  auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
  if (!db) {
    send(kChildOpenFailed);
    ::_exit(2);
  }
  auto users = db->collection_id_named("users");
  if (!users) users = register_users(*db);
  if (!users) {
    send(kChildWriteFailed);
    ::_exit(3);
  }
  std::int64_t next_id = 1, group = 0;
  db->committed().latest.for_each_with_prefix(collection_row_prefix(*users), [&](const std::string&, const StoredRow& stored) {
    RowTree row = tree_of(stored);
    next_id = std::max(next_id, *row.at("id").scalar()->get_if<std::int64_t>() + 1);
    group = std::max(group, *row.at("age").scalar()->get_if<std::int64_t>());
  });
  for (;;) {
    ++group;
    int size = group_size(group);
    Status status;
    if (size > 1) status = db->begin_transaction();
    for (int k = 0; k < size && status; ++k, ++next_id) status = db->insert(*users, user(next_id, fmt::format("u{}@x", next_id), group));
    if (status && size > 1) status = db->commit_txn_staging();
    // Now and then a checkpoint, so that kills land in those too.
    if (status && group % 5 == 0) status = db->checkpoint();
    if (!status) {
      send(kChildWriteFailed);
      ::_exit(3);
    }
    send(group);
  }
}

// Reads one acknowledgement; false at end of file or after `timeout_ms` without one.
bool read_ack(int fd, std::int64_t& value, int timeout_ms) {
  std::size_t got = 0;
  auto* out = reinterpret_cast<char*>(&value);
  while (got < sizeof value) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = ::read(fd, out + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Checks a reopened state: whole groups 1..m, with m at least `acked` (every acknowledged group is
// there) and at most one more than `known` (the last group a reopen found before this round, or
// `acked` if larger: each child starts after what it found and has at most one group in flight).
// The indexes must agree with the rows. Returns m.
std::int64_t check_groups(const Database& db, std::int64_t acked, std::int64_t known) {
  auto users = db.committed().catalog.lookup_name("users");
  if (!users) {
    EXPECT_EQ(acked, 0) << "acknowledged rows lost with their collection";
    return 0;
  }
  std::map<std::int64_t, int> rows_of;
  const IndexState& indexes = db.committed().indexes;
  db.committed().latest.for_each_with_prefix(collection_row_prefix(*users), [&](const std::string& key, const StoredRow& stored) {
    RowTree row = tree_of(stored);
    std::int64_t group = *row.at("age").scalar()->get_if<std::int64_t>();
    ++rows_of[group];
    ByteView pk = pk_key_of_row_key(key);
    EXPECT_EQ(indexes.unique_lookup(*users, "by_email", as_bytes(*row.at("email").scalar()->get_if<std::string>())),
              Bytes(pk.begin(), pk.end()));
  });
  std::int64_t last = rows_of.empty() ? 0 : rows_of.rbegin()->first;
  EXPECT_GE(last, acked) << "an acknowledged group is missing";
  EXPECT_LE(last, std::max(acked, known) + 1) << "more than one group beyond what was acknowledged or found";
  for (std::int64_t g = 1; g <= last; ++g) {
    EXPECT_EQ(rows_of[g], group_size(g)) << "group " << g << " is partial or missing";
    EXPECT_EQ(indexes.non_unique_lookup(*users, "by_age", canonical_key_bytes(ScalarValue(g))).size(),
              static_cast<std::size_t>(group_size(g)));
  }
  return last;
}

TEST(DurabilityKill, AcknowledgedRowsSurviveSigkillMidWrite) {
  TempDir dir;
  auto path = dir.file("killed.db");
  std::mt19937_64 rng(2024);
  std::int64_t acked = 0;
  auto started = std::chrono::steady_clock::now();
  const int rounds = 50;
  std::int64_t known = 0;
  int unacknowledged = 0;  // rounds after which the file held a group never acknowledged
  int round = 0;
  for (; round < rounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer_child(path, fds[1]);
    }
    ::close(fds[1]);
    auto note_ack = [&](std::int64_t v) {
      EXPECT_NE(v, kChildOpenFailed) << "the child could not reopen the file";
      EXPECT_NE(v, kChildWriteFailed) << "a write failed in the child";
      if (v > 0) {
        EXPECT_GT(v, acked) << "acknowledgements out of order";
        acked = std::max(acked, v);
      }
      return v > 0;
    };
    // Let it acknowledge a few groups (none: the kill may land in the open), then kill it a random
    // moment later.
    int wait_for = static_cast<int>(rng() % 6);
    std::int64_t v;
    for (int k = 0; k < wait_for && read_ack(fds[0], v, 10000) && note_ack(v);) ++k;
    ::usleep(static_cast<useconds_t>(rng() % 4000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (read_ack(fds[0], v, 1000)) note_ack(v);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;

    // Check a copy, so that the next child reopens the file as the kill left it; every tenth round
    // also reopen the file itself.
    std::ifstream in(path, std::ios::binary);
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto db = Database::from_snapshot_bytes(image);
    ASSERT_TRUE(db) << error_text(db);
    std::int64_t found = check_groups(*db, acked, known);
    unacknowledged += found > acked;
    auto strict = reopen(*db->snapshot_bytes(), RecoveryMode::Strict);
    ASSERT_TRUE(strict) << "strict open after the auto-truncating one: " << error_text(strict);
    EXPECT_EQ(check_groups(*strict, acked, known), found);
    if (round % 10 == 9) {
      {
        auto file = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
        ASSERT_TRUE(file) << error_text(file);
        EXPECT_EQ(check_groups(*file, acked, known), found);
      }
      auto file = Database::open_with_options(path, RecoveryMode::Strict, false);
      ASSERT_TRUE(file) << error_text(file);
      EXPECT_EQ(check_groups(*file, acked, known), found);
    }
    known = found;
  }
  EXPECT_GT(acked, 0);
  fmt::print("[durability] kill: {} rounds, {} groups acknowledged, {} times the file held an unacknowledged group, {} ms\n",
             round, acked, unacknowledged,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace zarnith
