/*
 * Checks the version 0 checkpoint payload codec, then how a database takes, loads and recovers
 * from checkpoints. The codec tests encode a state with `checkpoint_from_state` and
 * `encode_checkpoint_payload_v0`, then decode it with `decode_checkpoint_payload` or
 * `state_from_checkpoint_payload`. They require decoding to reject every malformed length and to
 * give back an equal catalog, index set and row set. The database tests write a checkpoint between
 * commits and read the superblock of the resulting image. They require a reopen to start from the
 * checkpoint and replay only what follows it. If the payload is damaged, an auto-truncating open
 * must rebuild the state from the log, and a strict open must refuse.
 */
#include <gtest/gtest.h>

#include "checkpoint/checkpoint.hpp"
#include "database_support.hpp"
#include "storage/publish.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

// An empty state must encode to one fixed byte sequence and decode to an empty catalog with a
// replay offset of 0.
TEST(CheckpointCodec, EmptyStateIsByteExactAndRoundTrips) {
  Bytes payload = encode_checkpoint_payload_v0(*checkpoint_from_state(DbState{}));
  // Every byte is pinned, so any change to the version 0 layout fails here before it can reach a
  // file.
  EXPECT_EQ(payload, hex("0000 0000000000000000 00000000 00000000 06000000 020000000000"));
  auto state = state_from_checkpoint_payload(payload);
  ASSERT_TRUE(state) << error_text(state);
  EXPECT_EQ(state->state.catalog.size(), 0u);
  EXPECT_EQ(state->replay_from_offset, 0u);
}

TEST(CheckpointCodec, RefusesTrailingAndTruncatedPayloads) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x", 3)));
  Bytes payload = encode_checkpoint_payload_v0(*checkpoint_from_state(db.committed()));
  Bytes longer = payload;
  // One extra byte after a valid payload must be refused, not ignored.
  longer.push_back(0);
  EXPECT_EQ(error_text(decode_checkpoint_payload(longer)),
            "format error: invalid catalog payload: trailing bytes in checkpoint payload");
  // Every strict prefix is tried, including the empty one (cut 0), and each must fail. The loop
  // stops before the full length, which decodes.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    auto decoded = decode_checkpoint_payload(ByteView(payload).first(cut));
    ASSERT_FALSE(decoded) << cut;
  }
  // A 12-byte prefix ends inside the catalog part, so the error names the catalog and an
  // unexpected end.
  EXPECT_EQ(error_text(decode_checkpoint_payload(ByteView(payload).first(12))),
            "format error: invalid catalog payload: unexpected eof");
  // Changing the first byte makes the version unsupported; the error reports it as 0.1.
  payload[0] = 1;
  EXPECT_EQ(error_text(decode_checkpoint_payload(payload)), "format error: unsupported format version 0.1");
}

TEST(CheckpointCodec, StateRoundTripsThroughThePayload) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  // Ages `i % 7` give the non-unique `by_age` index seven keys shared by about seven rows each, so
  // the index round trip covers multi-row entries.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db.insert(users, user(i, "u" + std::to_string(i), i % 7)));
  auto loaded = state_from_checkpoint_payload(encode_checkpoint_payload_v0(*checkpoint_from_state(db.committed())));
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(loaded->state.catalog, db.committed().catalog);
  EXPECT_EQ(loaded->state.indexes, db.committed().indexes);
  EXPECT_EQ(user_rows(loaded->state, users), user_rows(db.committed(), users));
}

TEST(Checkpoint, OpenLoadsItAndReplaysOnlyTheTail) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x")));
  ASSERT_TRUE(db.checkpoint());
  ASSERT_TRUE(db.insert(users, user(2, "b@x")));
  ASSERT_TRUE(db.remove(users, std::int64_t{1}));
  VecStore image(*db.snapshot_bytes());
  // A nonzero checkpoint offset in the chosen superblock means the reopen starts from the
  // checkpoint and does not replay the whole log.
  EXPECT_NE(read_and_select_superblock(image)->checkpoint_offset, 0u);
  auto reopened = Database::from_snapshot_bytes(image.bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  // Row 1 is in the checkpoint and is removed after it. Only replaying the tail on top of the
  // checkpoint leaves row 2 alone.
  EXPECT_EQ(user_rows(reopened->committed(), users), (std::vector<std::string>{"2=b@x"}));
  EXPECT_EQ(reopened->committed().indexes, db.committed().indexes);

  // While a transaction is open, a checkpoint is refused with the same error as a nested
  // `begin_transaction`.
  ASSERT_TRUE(db.begin_transaction());
  EXPECT_EQ(error_text(db.checkpoint()), "transaction error: nested transactions are not supported");
}

TEST(Checkpoint, DamagedPayloadFallsBackToReplayOrIsRefused) {
  auto db = *Database::open_in_memory();
  CollectionId users = *register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x")));
  ASSERT_TRUE(db.checkpoint());
  ASSERT_TRUE(db.insert(users, user(2, "b@x")));
  Bytes image = *db.snapshot_bytes();
  VecStore store(image);
  Superblock sb = *read_and_select_superblock(store);
  image[sb.checkpoint_offset + 32 + 20] ^= 0xff;  // inside the payload; the scan ignores its checksum
  // The default open rebuilds both rows from the log despite the damaged payload. Row 2 comes
  // after the checkpoint and row 1 before it.
  auto auto_open = Database::from_snapshot_bytes(image);
  ASSERT_TRUE(auto_open) << error_text(auto_open);
  EXPECT_EQ(user_rows(auto_open->committed(), users), (std::vector<std::string>{"1=a@x", "2=b@x"}));
  // A strict open verifies the checkpoint segment's checksum and refuses the image instead of
  // falling back.
  EXPECT_EQ(error_text(Database::open_with_store(std::make_unique<VecStore>(image), ":memory:", RecoveryMode::Strict)),
            "format error: segment payload checksum mismatch");
}

}  // namespace
}  // namespace zarnith
