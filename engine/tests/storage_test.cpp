/*
 * Tests the byte stores. VecStore's in-memory bounds and growth rules are checked first, then
 * FileStore's locking between writers and readers, both within one process and across forked
 * processes. in_child runs a check in a forked child and returns its text through a pipe.
 * HolderProcess keeps a store open in a child until it is destroyed, so the parent can probe locks
 * held by another process. refusing_creation replaces the open function to test how a reader gets
 * its lock file when the file system refuses writes. A last test reads, writes, syncs and
 * truncates through a real file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "storage/file_store.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::TempDir;

// Writing three bytes at offset 10 of an empty store pads ten zeros first, giving length 13. A
// zero-length read at the end succeeds while a one-byte read there fails. A write at UINT64_MAX,
// whose end would pass the 64-bit range, reports overflow rather than growing the store.
TEST(VecStore, WritePastEndZeroFills) {
  VecStore store;
  ASSERT_TRUE(store.write_all_at(10, as_bytes("abc")));
  EXPECT_EQ(store.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  Bytes none;
  EXPECT_TRUE(store.read_exact_at(13, none));
  Bytes one(1);
  EXPECT_EQ(testing::error_text(store.read_exact_at(13, one)), "i/o error: read past end of VecStore");
  EXPECT_EQ(testing::error_text(store.read_exact_at(UINT64_MAX, one)), "i/o error: read past end of VecStore");
  EXPECT_EQ(testing::error_text(store.write_all_at(UINT64_MAX, as_bytes("x"))), "i/o error: overflow");
}

// A target above the current size leaves the three bytes as they are instead of extending them;
// only a smaller size cuts.
TEST(VecStore, TruncateOnlyShrinks) {
  VecStore store(Bytes{1, 2, 3});
  ASSERT_TRUE(store.truncate(10));
  EXPECT_EQ(store.bytes(), (Bytes{1, 2, 3}));
  ASSERT_TRUE(store.truncate(1));
  EXPECT_EQ(store.bytes(), (Bytes{1}));
}

// Runs `body` in a forked child and returns what it reported.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Only the child runs `body`. It leaves through _exit so that the forked copy runs no exit
    // handlers or static destructors.
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which arrives once the child's write end is closed. The parent closed
  // its own copy of that end first; without that, read would never see end of file.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::string open_result(const std::filesystem::path& path, bool writable) {
  auto store = FileStore::open_locked(path, writable);
  // The result is flattened to "ok" or the error's display text. Any opened store is dropped on
  // return.
  return store ? "ok" : store.error().display();
}

// A child process that holds a store open until the holder is dropped.
class HolderProcess {
 public:
  // Two pipes order a handshake. The child opens the store and reports 'y' or 'n' on `ready`, then
  // blocks reading `release` while it keeps the store open. Because the parent waits for the
  // report, the lock is already held when the constructor returns.
  HolderProcess(const std::filesystem::path& path, bool writable) {
    int ready[2], release[2];
    // If either pipe cannot be made, no child is started and opened() reports false.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto store = FileStore::open_locked(path, writable);
      char c = store ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    // Starts as 'n', so a child that ends before writing counts as a failed open.
    char c = 'n';
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    opened_ = c == 'y';
  }
  // Closing the write end of `release` makes the child's read return end of file, so the child
  // exits and drops its store. waitpid then ensures the lock is released before the next statement
  // runs.
  ~HolderProcess() {
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool opened_ = false;
};

// The lock file sits beside the database with `.writer.lock` appended to its name, for example
// app.db gives app.db.writer.lock. Both files remain after the store is dropped.
TEST(FileStoreLocks, WritableOpenCreatesFileAndLockFileThatOutliveTheStore) {
  TempDir dir;
  auto path = dir.file("app.db");
  { ASSERT_TRUE(FileStore::open_locked(path, true)); }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir.file("app.db.writer.lock")));
  EXPECT_EQ(FileStore::lock_path_for_db_path(path), dir.file("app.db.writer.lock"));
}

// Within one process, the second writer is refused with an in-process message. Once the first
// writer is dropped, a new writer opens, and after it too is dropped writer_locks() holds no
// entries.
TEST(FileStoreLocks, SecondWriterInProcessRefusedUntilFirstDropped) {
  TempDir dir;
  auto path = dir.file("app.db");
  {
    auto first = FileStore::open_locked(path, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(open_result(path, true),
              "i/o error: writable storage already open for this path in this process: " + path.string());
    // A reader in the writer's process takes no lock and succeeds.
    EXPECT_EQ(open_result(path, false), "ok");
  }
  EXPECT_EQ(open_result(path, true), "ok");
  EXPECT_TRUE(writer_locks().entries.empty());
}

TEST(FileStoreLocks, ReadOnlyOpenOfMissingFileFailsWithoutCreatingIt) {
  TempDir dir;
  auto path = dir.file("missing.db");
  // The OS error is reported through its errno text, and the file is still not created.
  EXPECT_EQ(open_result(path, false), "i/o error: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// While another process holds the writer, a reader here gets a dedicated "locked by another
// process" message. A second writer gets the lock's EAGAIN error text. A reader in a third process
// sees the same refusal as the reader here.
TEST(FileStoreLocks, WriterInOneProcessExcludesReadersAndWritersInOthers) {
  TempDir dir;
  auto path = dir.file("app.db");
  HolderProcess writer(path, true);
  ASSERT_TRUE(writer.opened());
  EXPECT_EQ(open_result(path, false), "i/o error: database is locked by another process");
  EXPECT_EQ(open_result(path, true),
            "i/o error: database file is locked by another process: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(in_child([&] { return open_result(path, false); }), "i/o error: database is locked by another process");
}

// A reader in another process holds a shared lock. A writer here fails with the lock's error and
// leaves no registry entry, while another reader can still share the lock.
TEST(FileStoreLocks, ReaderInAnotherProcessExcludesWriter) {
  TempDir dir;
  auto path = dir.file("app.db");
  { ASSERT_TRUE(FileStore::open_locked(path, true)); }
  {
    HolderProcess reader(path, false);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(open_result(path, true), "i/o error: Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(writer_locks().entries.empty());
    // Readers share the lock.
    EXPECT_EQ(open_result(path, false), "ok");
  }
  EXPECT_EQ(open_result(path, true), "ok");
}

// Once the holding process has exited, new processes can open as writer and as reader.
TEST(FileStoreLocks, ReleasedWriterLetsOtherProcessesIn) {
  TempDir dir;
  auto path = dir.file("app.db");
  {
    HolderProcess writer(path, true);
    ASSERT_TRUE(writer.opened());
  }
  EXPECT_EQ(in_child([&] { return open_result(path, true); }), "ok");
  EXPECT_EQ(in_child([&] { return open_result(path, false); }), "ok");
}

// Stand-ins for the file system where a read-only store opens its lock file: creating the file
// fails with `CreateErrno`; any other open fails with `OpenErrno`, or, when that is 0, is real.
template <int CreateErrno, int OpenErrno = 0>
Result<FileHandle> refusing_creation(const std::filesystem::path& path, int flags) {
  // Creation is checked first, so an open of an existing file, made without O_CREAT, reaches
  // OpenErrno or the real open.
  if (flags & O_CREAT) return fail(errno_error(CreateErrno));
  if (OpenErrno != 0) return fail(errno_error(OpenErrno));
  return FileHandle::open(path, flags);
}

// Each case prepares a directory with or without a lock file, then opens a reader's lock file
// through the refusing open. When creation is refused for permission or a read-only file system, a
// missing file gives no lock file and an existing file is opened read-only. An unreadable file, or
// any other creation error, is returned as an error.
TEST(FileStoreLocks, ReaderLockFileWhereTheFileSystemRefusesWriting) {
  struct Case {
    const char* name;
    OpenFile open_file;
    bool lock_file_exists;
    std::string result;
  };
  for (const auto& c : std::vector<Case>{
           {"directory not writable, no lock file", refusing_creation<EACCES>, false, "no lock file"},
           {"read-only file system, no lock file", refusing_creation<EROFS>, false, "no lock file"},
           {"operation not permitted, no lock file", refusing_creation<EPERM>, false, "no lock file"},
           {"directory not writable, lock file exists", refusing_creation<EACCES>, true, "read-only lock file"},
           {"read-only file system, lock file exists", refusing_creation<EROFS>, true, "read-only lock file"},
           {"lock file not readable either", refusing_creation<EACCES, EACCES>, true,
            "i/o error: Permission denied (os error 13)"},
           {"other failure to create", refusing_creation<EIO>, false, "i/o error: Input/output error (os error 5)"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto lock_path = dir.file("app.db.writer.lock");
    if (c.lock_file_exists) {
      ASSERT_TRUE(FileHandle::open(lock_path, O_RDWR | O_CREAT));
    }
    auto lock_file = open_reader_lock_file(lock_path, c.open_file);
    if (!lock_file) {
      EXPECT_EQ(lock_file.error().display(), c.result);
      continue;
    }
    EXPECT_EQ(lock_file->is_open() ? "read-only lock file" : "no lock file", c.result);
    EXPECT_EQ(std::filesystem::exists(lock_path), c.lock_file_exists);
    if (!lock_file->is_open()) continue;
    // The fallback must open the existing file with read-only access.
    EXPECT_EQ(::fcntl(lock_file->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // The read-only descriptor carries the shared lock, and a writer's exclusive lock excludes it.
    auto writer = FileHandle::open(lock_path, O_RDWR);
    ASSERT_TRUE(writer);
    ASSERT_EQ(::flock(writer->fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(::flock(lock_file->fd(), LOCK_SH | LOCK_NB), 0);
    ASSERT_EQ(::flock(writer->fd(), LOCK_UN), 0);
    // With the writer released, the shared lock succeeds, and it then blocks the writer's
    // exclusive lock in turn.
    EXPECT_EQ(::flock(lock_file->fd(), LOCK_SH | LOCK_NB), 0);
    EXPECT_NE(::flock(writer->fd(), LOCK_EX | LOCK_NB), 0);
  }
}

// Writing five bytes at offset 5 into a new file gives length 10. Truncating to 7 then makes a
// three-byte read at offset 5 run past the end.
TEST(FileStore, ReadsWritesAndLengthThroughTheFile) {
  TempDir dir;
  auto store = FileStore::open_locked(dir.file("a.db"), true);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_all_at(5, as_bytes("hello")));
  EXPECT_EQ(*store->len(), 10u);
  EXPECT_EQ(*read_bytes_at(*store, 5, 5), Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
  ASSERT_TRUE(store->sync());
  ASSERT_TRUE(store->truncate(7));
  EXPECT_EQ(*store->len(), 7u);
  EXPECT_EQ(testing::error_text(read_bytes_at(*store, 5, 3)), "i/o error: read past end of store");
}

}  // namespace
}  // namespace zarnith
