#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "database_support.hpp"
#include "storage/file_store.hpp"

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

// A failed copy as "<side>: <error>", or "<ok>".
std::string copy_error(const CopyResult& r) {
  if (r) return "<ok>";
  return (r.error().at_destination ? "destination: " : "source: ") + r.error().error.display();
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
  EXPECT_TRUE(open_file(path, false).read_only());      // and the new file is the writer's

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
  EXPECT_EQ(copy_error(db.compact_to_with_fsops(fs, dir.file("copy.db"))),
            "source: transaction error: nested transactions are not supported");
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

namespace zarnith {
namespace {

using namespace zarnith::testing;

// While this process compacts in place (opening, compacting and closing the path over and over),
// another process commits to it whenever it can take the locks. No compaction may fail for want
// of a lock, and every commit the other process was told about must be in the file at the end.
TEST(CompactInPlace, NeverLetsAnotherProcessWriteBetweenTheSwapAndTheReopen) {
  TempDir dir;
  auto path = dir.file("c.db");
  auto acks = dir.file("acks");
  CollectionId users;
  {
    Database db = open_file(path);
    users = *register_users(db);
  }
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    for (std::int32_t k = 0;;) {
      auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
      if (db && db->insert(users, user(k, fmt::format("child{}", k)))) {
        (void)!::write(out, &k, sizeof k);
        ++k;
      }
    }
  }
  std::vector<std::string> failures;
  for (int compacted = 0; compacted < 150;) {
    auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
    if (!db) continue;  // the other process has it
    StdFsOps fs;
    if (auto done = db->compact_in_place_with_fsops(fs); !done) failures.push_back(done.error().display());
    ++compacted;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  Bytes acked = *StdFsOps().read(acks);
  Database db = open_file(path);
  std::size_t lost = 0;
  for (std::size_t at = 0; at + sizeof(std::int32_t) <= acked.size(); at += sizeof(std::int32_t)) {
    std::int32_t k;
    std::memcpy(&k, acked.data() + at, sizeof k);
    if (!*db.get(users, std::int64_t{k})) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << acked.size() / sizeof(std::int32_t) << " acknowledged commits";
}

// Hands out temporary files that cannot be read back, so the compacted file that replaced the
// database cannot be opened.
class UnreadableNewFileFsOps final : public FsOps {
 public:
  Status remove_file(const std::filesystem::path& p) override { return std_.remove_file(p); }
  Status rename(const std::filesystem::path& f, const std::filesystem::path& t) override { return std_.rename(f, t); }
  Result<FileHandle> open_read(const std::filesystem::path& p) override { return std_.open_read(p); }
  Result<FileHandle> open_dir(const std::filesystem::path& p) override { return std_.open_dir(p); }
  Result<FileHandle> open_read_write_create_new(const std::filesystem::path& p) override {
    ZARNITH_TRY(std_.open_read_write_create_new(p));
    return FileHandle::open(p, O_WRONLY);
  }
  Result<Bytes> read(const std::filesystem::path& p) override { return std_.read(p); }
  Status write(const std::filesystem::path& p, ByteView b) override { return std_.write(p, b); }

 private:
  StdFsOps std_;
};

// Whether a new open file description of `path` gets the lock `operation` (flock, without waiting).
// Locks of other descriptions conflict even within one process, so this is what another process
// would get.
bool lockable(const std::filesystem::path& path, int operation) {
  auto file = FileHandle::open(path, O_RDWR);
  return file && ::flock(file->fd(), operation | LOCK_NB) == 0;
}

TEST(CompactInPlace, AfterTheNewFileFailsToOpenWritesAreRefusedAndTheLocksKept) {
  TempDir dir;
  auto path = dir.file("c.db");
  Database db = open_file(path);
  CollectionId users = churn(db, 10);
  auto rows = user_rows(db.committed(), users);
  UnreadableNewFileFsOps fs;
  EXPECT_EQ(error_text(db.compact_in_place_with_fsops(fs)), "i/o error: Bad file descriptor (os error 9)");
  const std::string refused =
      "i/o error: database file was replaced by compaction but could not be opened again; reopen the database";
  EXPECT_EQ(error_text(db.insert(users, user(100, "late@x"))), refused);
  EXPECT_EQ(error_text(db.checkpoint()), refused);
  // No other process can open the path, for reading or writing, while this database holds it.
  EXPECT_FALSE(lockable(FileStore::lock_path_for_db_path(path), LOCK_SH));
  db = *Database::open_in_memory();
  // The path holds the compacted file, complete.
  Database reopened = open_file(path);
  EXPECT_EQ(user_rows(reopened.committed(), users), rows);
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"c.db", "c.db.writer.lock"}));
}

// Leftovers of earlier compactions and restores of the path whose process is gone are removed by
// the next compaction; those of a live process, of another path, or not named as leftovers stay.
TEST(CompactInPlace, RemovesLeftoversOfDeadProcesses) {
  TempDir dir;
  auto path = dir.file("c.db");
  Database db = open_file(path);
  churn(db, 4);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::vector<std::string> gone = {
      fmt::format("c.db.compact.{}.17.tmp", dead), fmt::format("c.db.compact.{}.17.bak", dead),
      fmt::format("c.db.restore.{}.18.tmp", dead), fmt::format("c.db.restore.{}.18.bak", dead),
      fmt::format("c.db.export.{}.19.tmp", dead)};
  std::vector<std::string> kept = {fmt::format("c.db.compact.{}.20.bak", ::getpid()),
                                   fmt::format("d.db.compact.{}.21.tmp", dead),
                                   fmt::format("c.db.compact.{}.x.tmp", dead), "c.db.compact.1a.22.tmp",
                                   fmt::format("c.db.compact.{}.23.tmp.old", dead)};
  for (const auto& name : gone) ASSERT_TRUE(StdFsOps().write(dir.file(name), Bytes(3, 1)));
  for (const auto& name : kept) ASSERT_TRUE(StdFsOps().write(dir.file(name), Bytes(3, 1)));
  StdFsOps fs;
  ASSERT_TRUE(db.compact_in_place_with_fsops(fs));
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"c.db", "c.db.writer.lock"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_entries(dir.path()), expected);
  // The same removal on its own (as `zarnith recover` makes it) says what it removed.
  auto leftover = dir.file(gone[0]);
  ASSERT_TRUE(StdFsOps().write(leftover, Bytes(3, 1)));
  auto removed = remove_maintenance_leftovers(fs, path);
  ASSERT_TRUE(removed) << error_text(removed);
  EXPECT_EQ(*removed, std::vector<std::filesystem::path>{leftover});
}

}  // namespace
}  // namespace zarnith

namespace zarnith {
namespace {

using namespace zarnith::testing;

// A file system whose disk is full: a new file is created, but every write to it fails.
class FullDiskFsOps final : public FsOps {
 public:
  Status remove_file(const std::filesystem::path& p) override { return std_.remove_file(p); }
  Status rename(const std::filesystem::path& f, const std::filesystem::path& t) override { return std_.rename(f, t); }
  Result<FileHandle> open_read(const std::filesystem::path& p) override { return std_.open_read(p); }
  Result<FileHandle> open_dir(const std::filesystem::path& p) override { return std_.open_dir(p); }
  Result<FileHandle> open_read_write_create_new(const std::filesystem::path& p) override {
    ZARNITH_TRY(std_.open_read_write_create_new(p));
    return FileHandle::open("/dev/full", O_RDWR);
  }
  Result<Bytes> read(const std::filesystem::path& p) override { return std_.read(p); }
  Status write(const std::filesystem::path& p, ByteView b) override { return std_.write(p, b); }

 private:
  StdFsOps std_;
};

// A database holding users 7 and 8, as a file image.
Bytes other_database() {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  EXPECT_TRUE(db.insert(users, user(7, "seven@x")));
  EXPECT_TRUE(db.insert(users, user(8, "eight@x")));
  return *db.snapshot_bytes();
}

// The three ways of writing a destination file from a database at "src.db" (restore copies a
// snapshot exported from it beforehand).
struct DestinationWriter {
  const char* name;
  std::function<CopyResult(Database&, FsOps&, const TempDir&, const std::filesystem::path&)> write;
};

std::vector<DestinationWriter> destination_writers() {
  return {
      {"compact_to", [](Database& db, FsOps& fs, const TempDir&, const std::filesystem::path& to) {
         return db.compact_to_with_fsops(fs, to);
       }},
      {"export", [](Database& db, FsOps& fs, const TempDir&, const std::filesystem::path& to) {
         return db.export_snapshot_to_path_with_fsops(fs, to);
       }},
      {"restore", [](Database& db, FsOps& fs, const TempDir& dir, const std::filesystem::path& to) {
         StdFsOps real;
         EXPECT_TRUE(db.export_snapshot_to_path_with_fsops(real, dir.file("snap.db")));
         return restore_snapshot_to_path_with_fsops(fs, dir.file("snap.db"), to);
       }},
  };
}

TEST(MaintenanceDestination, AFailedWriteLeavesDestinationAndSourceAsTheyWere) {
  for (const auto& writer : destination_writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    Database db = open_file(dir.file("src.db"));
    churn(db, 10);
    ASSERT_TRUE(StdFsOps().write(dir.file("dst.db"), other_database()));
    Bytes destination = *StdFsOps().read(dir.file("dst.db"));
    FullDiskFsOps full;
    CopyResult written = writer.write(db, full, dir, dir.file("dst.db"));
    Bytes source = *StdFsOps().read(dir.file("src.db"));
    EXPECT_EQ(copy_error(written), "destination: i/o error: No space left on device (os error 28)");
    EXPECT_EQ(*StdFsOps().read(dir.file("dst.db")), destination);
    EXPECT_EQ(*StdFsOps().read(dir.file("src.db")), source);
    for (const auto& name : dir_entries(dir.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST(MaintenanceDestination, ASymbolicLinkKeepsNamingTheDatabaseItNamed) {
  for (const auto& writer : destination_writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    Database db = open_file(dir.file("src.db"));
    CollectionId users = churn(db, 10);
    ASSERT_TRUE(StdFsOps().write(dir.file("real.db"), other_database()));
    std::filesystem::create_symlink("real.db", dir.file("link.db"));
    StdFsOps fs;
    ASSERT_TRUE(writer.write(db, fs, dir, dir.file("link.db")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.db")));
    Database copy = open_file(dir.file("real.db"), false);
    EXPECT_EQ(user_rows(copy.committed(), users), user_rows(db.committed(), users));
  }
}

// A state whose checkpoint would pass the 64 MiB payload limit cannot be checkpointed, but can be
// exported: the copy has no checkpoint and replays its log when opened.
TEST(Export, AStateNoCheckpointCanHoldIsCopiedWithoutOne) {
  TempDir dir;
  Database db = open_file(dir.file("big.db"));
  CollectionId blobs = *db.register_collection_with_indexes(
      "blobs", {field("id", Type::scalar(TypeTag::Int64)), field("data", Type::scalar(TypeTag::Bytes))}, {}, "id");
  for (std::int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(db.insert(blobs, RowTree{{"id", i64(i)}, {"data", ScalarValue::bytes(Bytes(14 << 20, 'a' + i))}}));
  }
  EXPECT_EQ(error_text(db.checkpoint()),
            "format error: invalid catalog payload: segment payload length 73400584 exceeds maximum 67108864");
  Bytes source = *StdFsOps().read(dir.file("big.db"));
  StdFsOps fs;
  ASSERT_TRUE(db.export_snapshot_to_path_with_fsops(fs, dir.file("copy.db")));
  EXPECT_EQ(*StdFsOps().read(dir.file("big.db")), source);
  EXPECT_EQ(*StdFsOps().read(dir.file("copy.db")), source);
  Database copy = open_file(dir.file("copy.db"), false);
  EXPECT_EQ(copy.committed().latest.size(), 5u);
}

}  // namespace
}  // namespace zarnith
