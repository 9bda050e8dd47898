/*
 * Checks the Database through its public calls, on files in temporary directories and on in-memory
 * images. It covers opening new, short and old-format files, the write path and its errors,
 * transactions and how they appear in the log, and queries. It also covers followers, which are
 * read-only handles sharing the state a writer in the same process publishes per path, and plain
 * read-only opens when no writer exists. Recovery tests cut or extend images and compare strict
 * opens with auto-truncating ones. Most checks compare exact error texts and `user_rows` pictures
 * of the committed state.
 */
#include <gtest/gtest.h>

#include "database_support.hpp"
#include "db/fs_ops.hpp"
#include "storage/file_store.hpp"
#include "storage/publish.hpp"
#include "storage/segment_reader.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

// Opens a file-backed database, by default writable and auto-truncating. A failed open is recorded
// as a test failure with its error text.
Database open_file(const std::filesystem::path& path, RecoveryMode mode = RecoveryMode::AutoTruncate,
                   bool writable = true) {
  auto db = Database::open_with_options(path, mode, writable);
  EXPECT_TRUE(db) << error_text(db);
  return std::move(*db);
}

TEST(DatabaseOpen, EmptyFileBecomesANewDatabase) {
  TempDir dir;
  auto path = dir.file("new.db");
  {
    Database db = open_file(path);
    // An empty path becomes a new database at format minor 6 with no collections.
    EXPECT_EQ(db.format_minor(), 6);
    EXPECT_EQ(db.committed().catalog.size(), 0u);
  }
  // The file length, superblock generation and manifest offset after close are pinned, so any
  // layout change of a new file shows here.
  EXPECT_EQ(std::filesystem::file_size(path), 8274u);
  VecStore image(*StdFsOps().read(path));
  auto sb = read_and_select_superblock(image);
  EXPECT_EQ(sb->generation, 2u);
  EXPECT_EQ(sb->manifest_offset, 8224u);
  Database again = open_file(path, RecoveryMode::Strict);
  EXPECT_EQ(again.format_minor(), 6);
  // The strict reopen finds nothing to truncate, so the file is clean as written.
  EXPECT_EQ(again.truncated_bytes(), 0u);
}

TEST(DatabaseOpen, BareMinorTwoHeaderIsUpgradedToThree) {
  auto header = FileHeader{.minor = 2}.encode();
  auto db = Database::from_snapshot_bytes(Bytes(header.begin(), header.end()));
  ASSERT_TRUE(db) << error_text(db);
  // A file holding only a minor 2 header opens as minor 3. Its image then grows to the same 8274
  // bytes a new file has.
  EXPECT_EQ(db->format_minor(), 3);
  EXPECT_EQ(db->snapshot_bytes()->size(), 8274u);
  Bytes longer(header.begin(), header.end());
  longer.push_back(0);
  // Once a byte follows the header, it is no longer a bare header, and minor 2 is refused as
  // unsupported.
  EXPECT_EQ(error_text(Database::from_snapshot_bytes(longer)), "format error: unsupported format version 0.2");
}

TEST(DatabaseOpen, RefusesShortFiles) {
  // Five bytes cannot hold the 32-byte file header.
  EXPECT_EQ(error_text(Database::from_snapshot_bytes(Bytes(5, 1))),
            "format error: truncated header: got 5 bytes, expected 32");
  auto header = FileHeader{}.encode();
  Bytes short_file(header.begin(), header.end());
  // A whole header is followed by too few bytes for the superblock area.
  short_file.resize(100);
  // Refused strictly; an auto-truncating open completes it as an unfinished new file instead.
  EXPECT_EQ(error_text(Database::open_with_store(std::make_unique<VecStore>(short_file), ":memory:", RecoveryMode::Strict)),
            "format error: truncated superblock: got 100 bytes, expected 8224");
}

TEST(DatabaseWrites, InsertGetReplaceDeleteSurviveReopen) {
  TempDir dir;
  auto path = dir.file("a.db");
  CollectionId users;
  {
    Database db = open_file(path);
    users = *register_users(db);
    ASSERT_TRUE(db.insert(users, user(1, "a@x", 30)));
    ASSERT_TRUE(db.insert(users, user(2, "b@x")));
    // A second insert of primary key 1 replaces the row, and the replacement changes both email
    // and age.
    ASSERT_TRUE(db.insert(users, user(1, "a2@x", 31)));
    ASSERT_TRUE(db.remove(users, std::int64_t{2}));
    // Removing a key that has no row succeeds and writes nothing that fails.
    ASSERT_TRUE(db.remove(users, std::int64_t{99}));
    auto row = db.get(users, std::int64_t{1});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(tree_of(*row).at("email"), text("a2@x"));
    // `get` returns an empty optional for a removed row, not an error.
    EXPECT_FALSE(*db.get(users, std::int64_t{2}));
  }
  Database db = open_file(path, RecoveryMode::Strict);
  EXPECT_EQ(user_rows(db.committed(), users), (std::vector<std::string>{"1=a2@x"}));
  auto row = db.get(users, std::int64_t{1});
  EXPECT_EQ(tree_of(*row).at("age"), i64(31));
  // The unique index maps the new email to the canonical key bytes of primary key 1. The old email
  // is gone once its row is replaced.
  EXPECT_EQ(db.committed().indexes.unique_lookup(users, "by_email", as_bytes("a2@x")), canonical_key_bytes(std::int64_t{1}));
  EXPECT_FALSE(db.committed().indexes.unique_lookup(users, "by_email", as_bytes("a@x")));
}

TEST(DatabaseWrites, ErrorsOfTheWritePath) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x")));
  EXPECT_EQ(error_text(db.insert(users, user(2, "a@x"))), "schema error: unique index violation");
  // Reinserting key 1 with its own email is a replacement, so it does not violate the unique index
  // against itself.
  EXPECT_TRUE(db.insert(users, user(1, "a@x", 5)));  // keeps its own unique value
  EXPECT_EQ(error_text(db.insert(99, user(1, "a"))), "schema error: unknown collection id 99");
  EXPECT_EQ(error_text(db.insert(users, RowTree{{"email", text("x")}})),
            "schema error: insert row missing primary key field \"id\"");
  // The same mistyped key fails differently on each path. `remove` reports a payload type
  // mismatch, while `get` (next line) reports a primary key type mismatch.
  EXPECT_EQ(error_text(db.remove(users, ScalarValue::string("1"))),
            "format error: record payload type does not match schema");
  EXPECT_EQ(error_text(db.get(users, ScalarValue::string("1"))), "schema error: primary key type mismatch for collection 1");
  // Collection names are trimmed of surrounding spaces before lookup; the error quotes the trimmed
  // name.
  EXPECT_EQ(error_text(db.collection_id_named("  nope ")), "schema error: unknown collection name \"nope\"");
  EXPECT_EQ(*db.collection_id_named("  users "), users);
}

// An insert stores the tree that replaying its record rebuilds, inside a transaction and outside,
// for a new row and a replacement, with an Optional given, given as Null and left out.
TEST(DatabaseWrites, StoredRowsAreTheTreesReplayRebuilds) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  RowTree explicit_null = user(3, "c@x");
  // This row gives the Optional `age` explicitly as Null, and the other rows leave it out or set
  // it.
  explicit_null.emplace("age", RowValue::null());
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(users, user(1, "a@x")));
  ASSERT_TRUE(db.insert(users, user(2, "b@x", 7)));
  ASSERT_TRUE(db.insert(users, explicit_null));
  // Replacing row 2 without an age inside the transaction drops its age 7. The stored row then
  // holds Null.
  ASSERT_TRUE(db.insert(users, user(2, "b2@x")));
  ASSERT_TRUE(db.commit_txn_staging());
  ASSERT_TRUE(db.insert(users, user(4, "d@x", 9)));
  ASSERT_TRUE(db.insert(users, user(1, "a2@x")));

  auto stored = [&](std::int64_t id) { return tree_of(*db.get(users, id)); };
  // An Optional left out is stored as an explicit Null member, so all stored trees have the same
  // three fields.
  RowTree expected{{"id", i64(1)}, {"email", text("a2@x")}, {"age", RowValue::null()}};
  EXPECT_EQ(stored(1), expected);
  EXPECT_EQ(stored(2), (RowTree{{"id", i64(2)}, {"email", text("b2@x")}, {"age", RowValue::null()}}));
  EXPECT_EQ(stored(3), (RowTree{{"id", i64(3)}, {"email", text("c@x")}, {"age", RowValue::null()}}));
  EXPECT_EQ(stored(4), (RowTree{{"id", i64(4)}, {"email", text("d@x")}, {"age", i64(9)}}));

  // The reopen rebuilds rows by replaying records. Each live row must match the stored tree key by
  // key, and the row counts must be equal.
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->committed().latest.size(), db.committed().latest.size());
  db.committed().latest.for_each_with_prefix(collection_row_prefix(users), [&](const std::string& key,
                                                                                const StoredRow& row) {
    const StoredRow* replayed = reopened->committed().latest.find(key);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(tree_of(*replayed), tree_of(row));
  });
  EXPECT_EQ(reopened->committed().indexes, db.committed().indexes);
}

TEST(DatabaseTransactions, StageCommitRollbackAndNesting) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  // Image length before the transaction: staged writes must not append anything until commit.
  std::size_t len = db.snapshot_bytes()->size();
  ASSERT_TRUE(db.begin_transaction());
  // A second begin while one is open is refused; the first transaction stays open.
  EXPECT_EQ(error_text(db.begin_transaction()), "transaction error: nested transactions are not supported");
  ASSERT_TRUE(db.insert(users, user(1, "a@x")));
  ASSERT_TRUE(db.insert(users, user(2, "b@x", 7)));
  EXPECT_TRUE(*db.get(users, std::int64_t{1}));               // read your own writes
  EXPECT_TRUE(user_rows(db.committed(), users).empty());     // not committed yet
  EXPECT_EQ(db.snapshot_bytes()->size(), len);
  ASSERT_TRUE(db.commit_txn_staging());
  EXPECT_EQ(user_rows(db.committed(), users), (std::vector<std::string>{"1=a@x", "2=b@x"}));

  VecStore image(*db.snapshot_bytes());
  auto segments = *scan_segments(image, kSegStart);
  std::vector<std::string> tail;
  // The last seven segments show the commit layout. It opens with TxnBegin, writes an Index and a
  // Record segment for each insert, then TxnCommit and a Manifest. This assumes the log has at
  // least seven segments.
  for (std::size_t i = segments.size() - 7; i < segments.size(); ++i) {
    tail.emplace_back(segment_type_name(segments[i].header.segment_type));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"TxnBegin", "Index", "Record", "Index", "Record", "TxnCommit", "Manifest"}));

  len = db.snapshot_bytes()->size();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.remove(users, std::int64_t{1}));
  // Rollback discards the staged remove without writing, so both rows and the length remain.
  db.rollback();
  EXPECT_EQ(db.snapshot_bytes()->size(), len);
  EXPECT_EQ(user_rows(db.committed(), users).size(), 2u);
  // After rollback no transaction is active, so commit is refused.
  EXPECT_EQ(error_text(db.commit_txn_staging()), "transaction error: no active transaction");
  ASSERT_TRUE(db.begin_transaction());
  // Committing a transaction that staged nothing leaves the image length unchanged.
  ASSERT_TRUE(db.commit_txn_staging());  // empty: nothing written
  EXPECT_EQ(db.snapshot_bytes()->size(), len);

  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(user_rows(reopened->committed(), users), (std::vector<std::string>{"1=a@x", "2=b@x"}));
  EXPECT_EQ(reopened->committed().indexes, db.committed().indexes);
}

TEST(DatabaseFollowers, SeeCommitsNotStagedRowsAndCannotWrite) {
  TempDir dir;
  auto path = dir.file("f.db");
  Database writer = open_file(path);
  CollectionId users = *register_users(writer);
  // A read-only open of a path a writer in this process holds becomes a follower, which
  // `read_only()` reports.
  Database follower = open_file(path, RecoveryMode::Strict, false);
  EXPECT_TRUE(follower.read_only());
  ASSERT_TRUE(writer.insert(users, user(1, "a@x")));
  EXPECT_TRUE(*follower.get(users, std::int64_t{1}));
  ASSERT_TRUE(writer.begin_transaction());
  ASSERT_TRUE(writer.insert(users, user(2, "b@x")));
  // The follower sees only committed state, so row 2 stays invisible while it is staged.
  EXPECT_FALSE(*follower.get(users, std::int64_t{2}));
  ASSERT_TRUE(writer.commit_txn_staging());
  EXPECT_TRUE(*follower.get(users, std::int64_t{2}));
  EXPECT_EQ(error_text(follower.insert(users, user(3, "c@x"))), "i/o error: database opened read-only");
  // While the writer is open, a second writable open of the same path in this process is refused,
  // with the path in the error.
  EXPECT_EQ(error_text(Database::open_with_options(path, RecoveryMode::AutoTruncate, true)),
            "i/o error: writable storage already open for this path in this process: " + path.string());
}

TEST(DatabaseFollowers, AfterTheWriterIsGoneReadOnlyOpensReadTheFile) {
  TempDir dir;
  auto path = dir.file("f.db");
  CollectionId users;
  {
    Database writer = open_file(path);
    users = *register_users(writer);
    ASSERT_TRUE(writer.insert(users, user(1, "a@x")));
  }
  Database reader = open_file(path, RecoveryMode::Strict, false);
  // With no writer left, a read-only open reads the file directly and `read_only()` is false. That
  // flag marks followers only.
  EXPECT_FALSE(reader.read_only());
  EXPECT_EQ(user_rows(reader.committed(), users), (std::vector<std::string>{"1=a@x"}));
}

// A log with a torn tail: the last commit lost its last bytes.
Bytes torn_image(std::size_t cut, CollectionId& users) {
  // Two inserts, each its own commit. Cutting `cut` bytes from the end damages the second one, and
  // a cut of 0 leaves the image whole.
  auto db = *Database::open_in_memory();
  users = *register_users(db);
  EXPECT_TRUE(db.insert(users, user(1, "a@x")));
  EXPECT_TRUE(db.insert(users, user(2, "b@x")));
  Bytes image = *db.snapshot_bytes();
  image.resize(image.size() - cut);
  return image;
}

TEST(DatabaseRecovery, TornTailIsCutOrRefused) {
  CollectionId users;
  Bytes image = torn_image(60, users);  // into the TxnCommit of the second insert
  TempDir dir;
  auto path = dir.file("t.db");
  ASSERT_TRUE(StdFsOps().write(path, image));
  // The current superblock names the manifest that was cut away: a strict open refuses it.
  EXPECT_EQ(error_text(Database::open_with_options(path, RecoveryMode::Strict, true)),
            "i/o error: read past end of store");
  // The refused strict open leaves the file at the length written.
  EXPECT_EQ(std::filesystem::file_size(path), image.size());
  {
    Database db = open_file(path);
    // The cut reaches into the second commit, so auto-truncation drops it whole and reports an
    // uncommitted transaction.
    EXPECT_EQ(db.truncate_reason(), "uncommitted_transaction");
    EXPECT_GT(db.truncated_bytes(), 0u);
    EXPECT_EQ(user_rows(db.committed(), users), (std::vector<std::string>{"1=a@x"}));
  }
  // The cut removed the manifest the superblock named; the open published a fresh one, so a strict
  // open accepts the recovered file without waiting for another commit.
  Database strict_again = open_file(path, RecoveryMode::Strict, false);
  EXPECT_EQ(user_rows(strict_again.committed(), users), (std::vector<std::string>{"1=a@x"}));
}

TEST(DatabaseRecovery, StrayBytesAfterTheLastSegment) {
  CollectionId users;
  Bytes image = torn_image(0, users);
  std::size_t clean = image.size();
  image.insert(image.end(), {1, 2, 3});
  auto strict = Database::open_with_store(std::make_unique<VecStore>(image), ":memory:", RecoveryMode::Strict);
  // A strict open refuses stray bytes and reports the clean length as the offset where truncation
  // would stop.
  EXPECT_EQ(error_text(strict),
            "format error: unclean log tail (strict open): torn_tail; safe truncate end offset " + std::to_string(clean));
  auto db = Database::from_snapshot_bytes(image);
  // The auto-truncating open drops exactly the three stray bytes and keeps both commits.
  EXPECT_EQ(db->truncated_bytes(), 3u);
  EXPECT_EQ(user_rows(db->committed(), users).size(), 2u);
}

TEST(DatabaseRecovery, HalfWrittenHeaderFollowedByZerosIsATornTail) {
  CollectionId users;
  Bytes image = torn_image(0, users);
  std::size_t clean = image.size();
  Bytes partial = {'T', 'S', 'G', '0', 0, 0, 2};
  image.insert(image.end(), partial.begin(), partial.end());
  // 4096 zeros follow the partial header, so nothing non-zero lies after it.
  image.resize(image.size() + 4096, 0);
  auto db = Database::from_snapshot_bytes(image);
  ASSERT_TRUE(db) << error_text(db);
  EXPECT_EQ(db->truncate_reason(), "torn_tail");
  // The partial header and all zeros behind it count as truncated.
  EXPECT_EQ(db->truncated_bytes(), image.size() - clean);
  // With data after it, the same header is damage.
  image.back() = 1;
  EXPECT_EQ(error_text(Database::from_snapshot_bytes(image)), "format error: unsupported format version 0.0");
}

TEST(DatabaseHeader, MinorFourBecomesSixOnCommitAndFiveOnFailedInsert) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  Bytes image = *db.snapshot_bytes();
  // Byte 6 of the image holds the format minor, as the read at `snapshot_bytes()[6]` below
  // confirms.
  image[6] = 4;
  auto old = *Database::from_snapshot_bytes(image);
  EXPECT_EQ(old.format_minor(), 4);
  // The insert fails on its mistyped key, yet the minor has already moved to 5 both in memory and
  // in the image.
  EXPECT_FALSE(old.insert(users, RowTree{{"id", text("wrong")}}));
  EXPECT_EQ(old.format_minor(), 5);
  EXPECT_EQ(old.snapshot_bytes().value()[6], 5);
  ASSERT_TRUE(old.insert(users, user(1, "a@x")));
  // A successful commit raises the minor to 6.
  EXPECT_EQ(old.format_minor(), 6);
}

}  // namespace
}  // namespace zarnith

namespace zarnith {
namespace {

TEST(DatabaseQueries, RunAndExplainOnTheView) {
  using namespace zarnith::testing;
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.insert(users, user(i, "u" + std::to_string(i), i % 2)));
  Query q{users, Predicate::compare(Predicate::Kind::Eq, FieldPath::unchecked({"age"}), ScalarValue(std::int64_t{1})),
          OrderBy{FieldPath::unchecked({"id"}), OrderDirection::Desc}, 10};
  auto rows = db.query(q);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(tree_of((*rows)[0]).at("id"), i64(3));
  // The planner answers the equality on `age` from the non-unique `by_age` index. The plan lists
  // the limit before the ordering.
  EXPECT_EQ(*db.explain_query(q),
            "Plan:\n  IndexLookup index=\"by_age\" kind=NonUnique\n  Limit 10\n  OrderBy FieldPath([\"id\"]) Desc\n");
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(users, user(7, "u7", 1)));
  // Staged user 7 with age 1 joins the two committed matches in a read inside the open
  // transaction.
  EXPECT_EQ(db.query(q)->size(), 3u);  // the open transaction's rows are visible to its reads
}

}  // namespace
}  // namespace zarnith

namespace zarnith {
namespace {

using namespace zarnith::testing;

// Runs the test body in `dir` as the working directory, so that paths can be relative.
class WorkingDirectory {
 public:
  // Remembers the current directory before changing into `dir`; the destructor changes back to it.
  explicit WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// A database holding users 7 and 8, as a file image.
Bytes other_database() {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  EXPECT_TRUE(db.insert(users, user(7, "seven@x")));
  EXPECT_TRUE(db.insert(users, user(8, "eight@x")));
  return *db.snapshot_bytes();
}

TEST(DatabaseRegistries, AWriterWhoseFileWasDeletedUnderARelativePath) {
  TempDir dir;
  WorkingDirectory cwd(dir.path());
  const std::filesystem::path path = "rel.db";
  {
    Database writer = open_file(path);
    // The file is deleted while its writer is still open.
    std::filesystem::remove(path);
  }
  // The writer's registration went with it.
  Database writer = open_file(path);
  CollectionId users = *register_users(writer);
  ASSERT_TRUE(writer.insert(users, user(1, "a@x")));
  // The writer's file is replaced by another image while the writer stays open.
  std::filesystem::remove(path);
  ASSERT_TRUE(StdFsOps().write(path, other_database()));
  // The file now at the path is not the writer's: a read-only open reads it and follows nothing.
  Database reader = open_file(path, RecoveryMode::Strict, false);
  // The reader is not made a follower of the open writer. It reads the new file itself.
  EXPECT_FALSE(reader.read_only());
  // Both images register users first, so the writer's `users` id names the collection in the other
  // image too.
  EXPECT_EQ(user_rows(*reader.view().value(), users), (std::vector<std::string>{"7=seven@x", "8=eight@x"}));
}

TEST(DatabaseRegistries, ThePublishedStateGoesWithTheLastHandleOfItsPath) {
  TempDir dir;
  auto path = dir.file("p.db");
  std::uint64_t generation;
  {
    Database writer = open_file(path);
    CollectionId users = *register_users(writer);
    Database follower = open_file(path, RecoveryMode::Strict, false);
    ASSERT_TRUE(writer.insert(users, user(1, "a@x")));
    // Generation of the state the writer last published in the path's registry cell.
    generation = handle_registry_get(path)->load()->generation;
  }
  // With the writer and follower both closed, the cell publishes nothing.
  EXPECT_EQ(handle_registry_get(path)->load(), nullptr);
  // A new writer of the path publishes into the same cell, counting on from where it stopped.
  Database writer = open_file(path);
  EXPECT_EQ(handle_registry_get(path)->load()->generation, generation + 1);
}

TEST(DatabaseFollowers, CompactTheStateTheWriterPublished) {
  TempDir dir;
  auto path = dir.file("f.db");
  Database writer = open_file(path);
  CollectionId users = *register_users(writer);
  ASSERT_TRUE(writer.insert(users, user(1, "a@x")));
  // The follower opens after the first insert and still sees the two later ones through the
  // published state. Its compacted size therefore equals the writer's.
  Database follower = open_file(path, RecoveryMode::Strict, false);
  ASSERT_TRUE(writer.insert(users, user(2, "b@x")));
  ASSERT_TRUE(writer.insert(users, user(3, "c@x")));
  EXPECT_EQ(*follower.compacted_size(), *writer.compacted_size());
  StdFsOps fs;
  // Compaction from the follower writes all three committed rows to the copy.
  ASSERT_TRUE(follower.compact_to_with_fsops(fs, dir.file("copy.db")));
  Database copy = open_file(dir.file("copy.db"), RecoveryMode::Strict, false);
  EXPECT_EQ(user_rows(copy.committed(), users), (std::vector<std::string>{"1=a@x", "2=b@x", "3=c@x"}));
}

// A database opened read-only without a writer in the process holds a file it cannot write: each
// write fails with the system's error, and none is mistaken for a commit that damaged the file.
// An export still works.
TEST(DatabaseWrites, EveryWriteOfAPlainReadOnlyHandleFailsWithTheSystemError) {
  TempDir dir;
  auto path = dir.file("r.db");
  CollectionId users;
  {
    Database writer = open_file(path);
    users = *register_users(writer);
  }
  Database reader = open_file(path, RecoveryMode::Strict, false);
  ASSERT_FALSE(reader.read_only());
  // The handle holds the file open for reading only, so each write fails with the system's
  // bad-descriptor error.
  const std::string refused = "i/o error: Bad file descriptor (os error 9)";
  EXPECT_EQ(error_text(reader.insert(users, user(1, "a@x"))), refused);
  EXPECT_EQ(error_text(reader.insert(users, user(2, "b@x"))), refused);
  // A checkpoint is a write too and fails the same way.
  EXPECT_EQ(error_text(reader.checkpoint()), refused);
  // Exporting needs no write to the file: the copy gets the checkpoint, the file stays as it is.
  Bytes file = *StdFsOps().read(path);
  StdFsOps fs;
  EXPECT_TRUE(reader.export_snapshot_to_path_with_fsops(fs, dir.file("copy.db")));
  EXPECT_EQ(*StdFsOps().read(path), file);
  // The exported copy opens strictly and holds the one registered collection.
  EXPECT_EQ(open_file(dir.file("copy.db"), RecoveryMode::Strict, false).committed().catalog.size(), 1u);
}

}  // namespace
}  // namespace zarnith
