#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "database_support.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

Database open_file(const std::filesystem::path& path, bool writable = true) {
  auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, writable);
  EXPECT_TRUE(db) << error_text(db);
  return std::move(*db);
}

// users with rows 0..n-1, every row then replaced once and the odd ones deleted.
CollectionId churn(Database& db, int n) {
  CollectionId users = *register_users(db);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(db.insert(users, user(i, "u" + std::to_string(i), i)));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(db.insert(users, user(i, "v" + std::to_string(i), i + 1)));
  for (int i = 1; i < n; i += 2) EXPECT_TRUE(db.remove(users, std::int64_t{i}));
  return users;
}

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompactInPlace, KeepsTheCommittedStateInASmallerFile) {
  TempDir dir;
  auto path = dir.file("c.db");
  Database db = open_file(path);
  CollectionId users = churn(db, 40);
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(users, db.committed().catalog.get(users)->fields,
                                                              db.committed().catalog.get(users)->indexes));
  Database follower = open_file(path, false);
  DbState before = db.committed();
  auto size_before = std::filesystem::file_size(path);

  StdFsOps fs;
  ASSERT_TRUE(db.compact_in_place_with_fsops(fs));
  EXPECT_LT(std::filesystem::file_size(path), size_before);
  EXPECT_EQ(db.committed().catalog, before.catalog);
  EXPECT_EQ(db.committed().indexes, before.indexes);
  EXPECT_EQ(user_rows(db.committed(), users), user_rows(before, users));
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"c.db", "c.db.writer.lock"}));
  ASSERT_TRUE(db.insert(users, user(100, "new@x")));
  EXPECT_TRUE(*follower.get(users, std::int64_t{100}));  // followers see the new state

  Database again = [&] {
    db = *Database::open_in_memory();  // drop the writer
    return open_file(path, false);
  }();
  EXPECT_EQ(again.committed().catalog.get(users)->schema_version, 2u);
  EXPECT_EQ(user_rows(again.committed(), users).size(), 21u);
}

TEST(CompactInPlace, RefusedWhileATransactionIsOpen) {
  TempDir dir;
  Database db = open_file(dir.file("c.db"));
  CollectionId users = churn(db, 4);
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(users, user(50, "staged@x")));
  StdFsOps fs;
  EXPECT_EQ(error_text(db.compact_in_place_with_fsops(fs)), "transaction error: nested transactions are not supported");
  EXPECT_EQ(error_text(db.compact_to_with_fsops(fs, dir.file("copy.db"))),
            "transaction error: nested transactions are not supported");
  ASSERT_TRUE(db.commit_txn_staging());  // the transaction survived
  EXPECT_TRUE(*db.get(users, std::int64_t{50}));
}

TEST(CompactTo, WritesACopyAndLeavesTheSourceAlone) {
  TempDir dir;
  Database db = open_file(dir.file("src.db"));
  CollectionId users = churn(db, 10);
  auto source_size = std::filesystem::file_size(dir.file("src.db"));
  ASSERT_TRUE(StdFsOps().write(dir.file("dst.db"), Bytes(100000, 7)));
  StdFsOps fs;
  ASSERT_TRUE(db.compact_to_with_fsops(fs, dir.file("dst.db")));
  EXPECT_EQ(std::filesystem::file_size(dir.file("src.db")), source_size);
  Database copy = open_file(dir.file("dst.db"), false);
  EXPECT_EQ(user_rows(copy.committed(), users), user_rows(db.committed(), users));
}

TEST(ExportRestore, RoundTripThroughASnapshotFile) {
  TempDir dir;
  Database db = open_file(dir.file("live.db"));
  CollectionId users = churn(db, 10);
  StdFsOps fs;
  ASSERT_TRUE(db.export_snapshot_to_path_with_fsops(fs, dir.file("snap.db")));
  ASSERT_TRUE(restore_snapshot_to_path_with_fsops(fs, dir.file("snap.db"), dir.file("new.db")));
  ASSERT_TRUE(StdFsOps().write(dir.file("old.db"), Bytes(10, 1)));
  ASSERT_TRUE(restore_snapshot_to_path_with_fsops(fs, dir.file("snap.db"), dir.file("old.db")));
  for (const char* name : {"new.db", "old.db"}) {
    Database restored = open_file(dir.file(name), false);
    EXPECT_EQ(user_rows(restored.committed(), users), user_rows(db.committed(), users)) << name;
  }
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"live.db", "live.db.writer.lock", "new.db",
                                                                "new.db.writer.lock", "old.db", "old.db.writer.lock",
                                                                "snap.db"}));
}

// A child runs `operation` on a fresh copy of `image` at the path and is killed at a random moment,
// 30 times; the path must always open and hold one of the `allowed` states.
void kill_during(const Bytes& image, CollectionId users, const std::vector<std::vector<std::string>>& allowed,
                 const std::function<void(const std::filesystem::path&)>& operation) {
  TempDir dir;
  auto path = dir.file("m.db");
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(StdFsOps().write(path, image));
    pid_t pid = ::fork();
    if (pid == 0) {
      operation(path);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(rng() % 30000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Database db = open_file(path);
    auto rows = user_rows(db.committed(), users);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), rows), allowed.end());
  }
}

struct Images {
  Bytes before, after;
  CollectionId users;
  std::vector<std::string> before_rows, after_rows;
};

Images two_states() {
  Images out;
  auto db = *Database::open_in_memory();
  out.users = churn(db, 300);
  out.before = *db.snapshot_bytes();
  out.before_rows = user_rows(db.committed(), out.users);
  EXPECT_TRUE(db.insert(out.users, user(1000, "after@x")));
  out.after = *db.snapshot_bytes();
  out.after_rows = user_rows(db.committed(), out.users);
  return out;
}

TEST(MaintenanceCrash, KilledCompactionLeavesOldOrNewFile) {
  Images images = two_states();
  kill_during(images.before, images.users, {images.before_rows}, [](const std::filesystem::path& path) {
    auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
    StdFsOps fs;
    if (db) (void)db->compact_in_place_with_fsops(fs);
  });
}

TEST(MaintenanceCrash, KilledRestoreLeavesOldOrNewFile) {
  Images images = two_states();
  TempDir snapshots;
  auto snapshot = snapshots.file("snap.db");
  ASSERT_TRUE(StdFsOps().write(snapshot, images.after));
  kill_during(images.before, images.users, {images.before_rows, images.after_rows},
              [&](const std::filesystem::path& path) {
                StdFsOps fs;
                (void)restore_snapshot_to_path_with_fsops(fs, snapshot, path);
              });
}

}  // namespace
}  // namespace zarnith
