// Builds a small database file with the storage layer alone: the header, the superblock pair, and
// three committed groups of segments, each published through the alternating superblocks.
#include <fmt/format.h>

#include "base/file_format.hpp"
#include "storage/file_store.hpp"
#include "storage/publish.hpp"
#include "storage/segment_writer.hpp"

using namespace zarnith;

namespace {

// Truncates the file to zero first, so a rerun on an existing file starts a fresh log instead of
// appending after the old one, then lays down the header and both superblock slots before any
// segment.
Status build(Store& store) {
  ZARNITH_CHECK(store.truncate(0));
  ZARNITH_CHECK(store.write_all_at(0, FileHeader{}.encode()));
  // The slots start at different generations, 1 in A and 0 in B, so the pair is not tied before
  // the first publish.
  ZARNITH_CHECK(store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode()));
  ZARNITH_CHECK(store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode()));
  // A first publish for the still-empty log beginning at kSegStart, before any commit group is
  // written.
  ZARNITH_CHECK(append_manifest_and_publish(store, kSegStart));
  for (int commit = 1; commit <= 3; ++commit) {
    // Each writer starts at the file's current length, so every group follows the previous group
    // and the manifest published after it.
    SegmentWriter writer(store, ZARNITH_TRY(store.len()));
    // The begin and commit markers carry 24 zero bytes each; only the record between them carries
    // text, numbered by the commit.
    ZARNITH_CHECK(writer.append(SegmentType::TxnBegin, Bytes(24, 0)));
    ZARNITH_CHECK(writer.append(SegmentType::Record, as_bytes(fmt::format("row number {}", commit))));
    ZARNITH_CHECK(writer.append(SegmentType::TxnCommit, Bytes(24, 0)));
    Superblock sb = ZARNITH_TRY(append_manifest_and_publish(store, kSegStart));
    // Syncs after each publish, so every commit ends with its data and the new superblock flushed
    // to the file.
    ZARNITH_CHECK(store.sync());
    fmt::print("commit {}: superblock generation {}, manifest at {}\n", commit, sb.generation, sb.manifest_offset);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: segment_log_demo FILE\n");
    return 2;
  }
  auto store = FileStore::open_locked(argv[1], true);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().display());
    return 1;
  }
  if (auto done = build(*store); !done) {
    fmt::print(stderr, "{}\n", done.error().display());
    return 1;
  }
  fmt::print("wrote {} bytes to {}\n", *store->len(), argv[1]);
  return 0;
}
