// Opening: a path or an image becomes a ready Database. New files are initialised; existing ones
// have their header and superblocks checked, an unclean tail cut (auto-truncate) or refused
// (strict), their checkpoint loaded and the log behind it replayed.
#include <fmt/format.h>

#include "../checkpoint.hpp"
#include "../checksum.hpp"
#include "../file_format.hpp"
#include "../file_store.hpp"
#include "../manifest.hpp"
#include "../publish.hpp"
#include "../segments/reader.hpp"
#include "database.hpp"
#include "recover.hpp"
#include "replay.hpp"

namespace zarnith {
namespace {

// Header, slot A at generation 1, slot B at generation 0; the first publication then writes B.
Status init_superblocks(Store& store) {
  ZARNITH_CHECK(store.write_all_at(kSegStart - 1, Bytes{0}));
  ZARNITH_CHECK(store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode()));
  return store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode());
}

Status initialise_file(Store& store, std::uint16_t minor) {
  ZARNITH_CHECK(store.write_all_at(0, FileHeader{.minor = minor}.encode()));
  ZARNITH_CHECK(init_superblocks(store));
  ZARNITH_CHECK(append_manifest_and_publish(store, kSegStart));
  return store.sync();
}

// The checkpoint the superblock names, or nothing when it names none usable.
Result<std::optional<CheckpointState>> try_load_checkpoint_state(Store& store, std::uint64_t offset,
                                                                 std::uint32_t length) {
  if (offset == 0 || length == 0) return std::nullopt;
  std::uint64_t len = ZARNITH_TRY(store.len());
  if (offset < kSegStart || offset >= len) return std::nullopt;
  SegmentHeader header = ZARNITH_TRY(decode_segment_header(ZARNITH_TRY(read_bytes_at(store, offset, kSegmentHeaderLen))));
  if (header.segment_type != SegmentType::Checkpoint) return std::nullopt;
  ScannedSegment segment{offset, header};
  Bytes payload = ZARNITH_TRY(read_segment_payload(store, segment));
  if (crc32c(payload) != header.payload_crc) return fail(FormatError::simple(FormatError::Kind::BadSegmentPayloadChecksum));
  CheckpointState state = ZARNITH_TRY(state_from_checkpoint_payload(payload));
  if (state.replay_from_offset < segment.end()) {
    return fail(FormatError::with_message(
        FormatError::Kind::InvalidCheckpointPayload,
        fmt::format("replay_from_offset {} is before checkpoint segment end {}", state.replay_from_offset,
                    segment.end())));
  }
  return std::optional<CheckpointState>(std::move(state));
}

// The current superblock may name a manifest or a checkpoint that the cut removed; until the next
// commit every strict open would then refuse the file. Publishing a fresh manifest over the clean
// log makes the file sound again (a checkpoint that was cut away is dropped from the superblock).
Status republish_after_cut(Store& store, const Superblock& current) {
  std::uint64_t len = ZARNITH_TRY(store.len());
  std::optional<CheckpointRef> checkpoint;
  if (current.checkpoint_offset != 0 && current.checkpoint_offset >= len) checkpoint = CheckpointRef{0, 0};
  ZARNITH_CHECK(append_manifest_and_publish_with_checkpoint(store, kSegStart, checkpoint));
  return store.sync();
}

bool is_kind(const DbError& e, FormatError::Kind kind) {
  auto f = e.as<FormatError>();
  return f && f->kind == kind;
}

Result<DbState> load_state(Store& store, RecoveryMode mode, std::uint16_t format_minor) {
  Superblock sb = ZARNITH_TRY(read_and_select_superblock(store));
  auto checkpoint = try_load_checkpoint_state(store, sb.checkpoint_offset, sb.checkpoint_len);
  if (!checkpoint && (mode == RecoveryMode::Strict || is_kind(checkpoint.error(), FormatError::Kind::InvalidCheckpointPayload))) {
    return fail(checkpoint.error());
  }
  if (!checkpoint || !*checkpoint) return load_catalog_latest_and_indexes(store, kSegStart, format_minor);
  DbState state = std::move((*checkpoint)->state);
  std::uint64_t from = (*checkpoint)->replay_from_offset;
  if (from >= kSegStart && from < ZARNITH_TRY(store.len())) {
    ZARNITH_CHECK(replay_tail_into(store, from, format_minor, state));
  }
  return state;
}

}  // namespace

Result<Database> Database::open_with_store(std::unique_ptr<Store> store, std::filesystem::path path,
                                           RecoveryMode mode) {
  Database db;
  db.path_ = std::move(path);
  db.seg_start_ = kSegStart;
  Store& s = *store;
  std::uint64_t len = ZARNITH_TRY(s.len());
  if (len == 0) {
    ZARNITH_CHECK(initialise_file(s, kFormatMinorCurrent));
    db.format_minor_ = kFormatMinorCurrent;
  } else {
    if (len < kFileHeaderLen) return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, len, kFileHeaderLen));
    FileHeader header = ZARNITH_TRY(decode_header(ZARNITH_TRY(read_bytes_at(s, 0, kFileHeaderLen))));
    if (header.minor == 2) {
      if (len != kFileHeaderLen) return fail(FormatError::unsupported_version(0, 2));
      ZARNITH_CHECK(initialise_file(s, 3));
      db.format_minor_ = 3;
    } else {
      if (len < kSegStart) return fail(FormatError::truncated(FormatError::Kind::TruncatedSuperblock, len, kSegStart));
      Superblock sb = ZARNITH_TRY(read_and_select_superblock(s));
      if (sb.manifest_offset != 0) {
        auto manifest = read_manifest(s, sb.manifest_offset);
        if (!manifest && mode == RecoveryMode::Strict) return fail(manifest.error());
      }
      RecoveryScan scan = ZARNITH_TRY(truncate_end_for_recovery(s, header.minor));
      std::uint64_t now = ZARNITH_TRY(s.len());
      if (scan.reason && scan.safe_end < now) {
        if (mode == RecoveryMode::Strict) {
          return fail(FormatError::unclean_log_tail(*scan.reason, scan.safe_end));
        }
        db.truncated_bytes_ = now - scan.safe_end;
        db.truncate_reason_ = scan.reason;
        ZARNITH_CHECK(s.truncate(scan.safe_end));
        ZARNITH_CHECK(s.sync());
        ZARNITH_CHECK(republish_after_cut(s, sb));
      }
      db.format_minor_ = header.minor;
    }
  }
  db.committed_ = ZARNITH_TRY(load_state(s, mode, db.format_minor_));
  db.store_ = std::move(store);
  return db;
}

namespace {

// The state a read-only open of `path` follows: the one last published by this process's writer of
// the path, when that writer holds the very file `store` opened (not one deleted or replaced since).
struct FollowedState {
  SharedCellRef cell;
  SharedStatePtr state;
};

std::optional<FollowedState> published_state_of_writer(const std::filesystem::path& path, const FileStore& store) {
  auto writer_file = writable_open_file(path);
  if (!writer_file) return std::nullopt;
  auto file = store.identity();
  if (!file || *file != *writer_file) return std::nullopt;
  SharedCellRef cell = handle_registry_get(path);
  if (!cell) return std::nullopt;
  SharedStatePtr state = cell->load();
  if (!state) return std::nullopt;
  return FollowedState{std::move(cell), std::move(state)};
}

}  // namespace

Result<Database> Database::open_with_options(const std::filesystem::path& path, RecoveryMode mode, bool writable) {
  auto store = ZARNITH_TRY(FileStore::open_locked(path, writable));
  if (!writable) {
    if (auto followed = published_state_of_writer(path, store)) {
      Database db;
      db.path_ = path;
      db.store_ = std::make_unique<FileStore>(std::move(store));
      db.committed_ = followed->state->state;
      db.seg_start_ = followed->state->seg_start;
      db.format_minor_ = followed->state->format_minor;
      db.shared_ = std::move(followed->cell);
      db.read_only_ = true;
      return db;
    }
  }
  auto owned = std::make_unique<FileStore>(std::move(store));
  const FileStore& file = *owned;
  Database db = ZARNITH_TRY(open_with_store(std::move(owned), path, mode));
  if (!writable) return db;
  db.writer_guard_.emplace(ZARNITH_TRY(WriterRegistryGuard::register_writer(path, ZARNITH_TRY(file.identity()))));
  db.shared_ = handle_registry_register(
      path, SharedDbState{db.committed_, db.seg_start_, 0, db.format_minor_});
  return db;
}

Result<Database> Database::open_in_memory() {
  return open_with_store(std::make_unique<VecStore>(), std::filesystem::path(kMemoryPath), RecoveryMode::AutoTruncate);
}

Result<Database> Database::from_snapshot_bytes(Bytes image) {
  return open_with_store(std::make_unique<VecStore>(std::move(image)), std::filesystem::path(kMemoryPath),
                         RecoveryMode::AutoTruncate);
}

Result<Bytes> Database::snapshot_bytes() const {
  auto vec = dynamic_cast<const VecStore*>(store_.get());
  if (!vec) return fail(io_error(IoKind::InvalidInput, "snapshot bytes are only available for in-memory databases"));
  return vec->bytes();
}

Result<Bytes> Database::into_snapshot_bytes() && {
  auto vec = dynamic_cast<VecStore*>(store_.get());
  if (!vec) return fail(io_error(IoKind::InvalidInput, "snapshot bytes are only available for in-memory databases"));
  return std::move(*vec).take_bytes();
}

}  // namespace zarnith
