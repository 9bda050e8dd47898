// Opening: a path or an image becomes a ready Database. New files are initialised; existing ones
// have their header and superblocks checked, an unclean tail cut (auto-truncate) or refused
// (strict), their checkpoint loaded and the log behind it replayed.
//
// Invariants: opening an existing log loads the whole state before it writes anything, so an open
// that fails (running out of memory included) leaves the file as it found it; and once an
// auto-truncating open has succeeded, a strict open of the same file succeeds with the same state.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/checksum.hpp"
#include "base/file_format.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/fs_ops.hpp"
#include "db/recover.hpp"
#include "db/registries.hpp"
#include "db/replay.hpp"
#include "db/txn_staging.hpp"
#include "storage/file_store.hpp"
#include "storage/manifest.hpp"
#include "storage/publish.hpp"
#include "storage/segment_reader.hpp"
#include "zarnith/database.hpp"

namespace zarnith {
namespace {

// Header, slot A at generation 1, slot B at generation 0; the first publication then writes B.
Status init_superblocks(Store& store) {
  ZARNITH_CHECK(store.write_all_at(kSegStart - 1, Bytes{0}));
  ZARNITH_CHECK(store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode()));
  return store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode());
}

// The whole file of a new, empty database at `minor`: the header, slot A at generation 1, slot B at
// generation 2 naming the manifest at the log start, and that manifest (8274 bytes).
Result<Bytes> new_file_image(std::uint16_t minor) {
  VecStore image;
  ZARNITH_CHECK(image.write_all_at(0, FileHeader{.minor = minor}.encode()));
  ZARNITH_CHECK(init_superblocks(image));
  ZARNITH_CHECK(append_manifest_and_publish(image, kSegStart));
  return std::move(image).take_bytes();
}

// A new file is written as one image, so that a crash part-way leaves nothing but a part of it
// (see `unfinished_new_file`).
Status initialise_file(Store& store, std::uint16_t minor) {
  Bytes image = ZARNITH_TRY(new_file_image(minor));
  ZARNITH_CHECK(store.write_all_at(0, image));
  // The new file is whole on disk before anything is appended to it or a caller relies on it.
  return store.sync();
}

// The minor of the new-file image of which the store (length `len`, not 0) holds an unfinished
// part: every byte as the image has it or zero (a crash may keep any of a new file's sectors and
// lose the others, or stop its appends early), without being the whole image. Such a file holds no
// data, so completing it as a new database loses nothing.
Result<std::optional<std::uint16_t>> unfinished_new_file(Store& store, std::uint64_t len) {
  std::optional<Bytes> found;
  for (std::uint16_t minor : {kFormatMinorCurrent, kFormatMinorFirstWithSuperblocks}) {
    Bytes image = ZARNITH_TRY(new_file_image(minor));
    if (len > image.size()) return std::nullopt;
    if (!found) found = ZARNITH_TRY(read_bytes_at(store, 0, len));
    if (*found == image) return std::nullopt;
    if (std::equal(found->begin(), found->end(), image.begin(),
                   [](std::uint8_t got, std::uint8_t want) { return got == want || got == 0; })) {
      return minor;
    }
  }
  return std::nullopt;
}

// The first `limit` bytes of a store, read-only: opening loads the state from the part of the log
// it keeps before it writes anything, so that a failed load leaves the file as it was.
class StorePrefix final : public Store {
 public:
  StorePrefix(Store& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}
  Result<std::uint64_t> len() override { return std::min(ZARNITH_TRY(inner_.len()), limit_); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    if (offset > limit_ || dst.size() > limit_ - offset) {
      return fail(io_error(IoKind::UnexpectedEof, "read past the kept part of the log"));
    }
    return inner_.read_exact_at(offset, dst);
  }
  Status write_all_at(std::uint64_t, ByteView) override { return refuse_write(); }
  Status truncate(std::uint64_t) override { return refuse_write(); }
  Status sync() override { return refuse_write(); }

 private:
  static Status refuse_write() { return fail(io_error(IoKind::PermissionDenied, "opening writes nothing while it loads")); }

  Store& inner_;
  std::uint64_t limit_;
};

// A store read through a window of kWindow bytes, for the scans of opening: they read the log
// front to back in small pieces (segment headers, checksum chunks, payloads), and served from one
// large read each piece costs a copy instead of a system call. Reads that do not fit the window or
// reach past the end go to the inner store as they are, so they fail as they would there. The
// store must not change while the window is in use: it refuses writes.
class ReadAheadStore final : public Store {
 public:
  explicit ReadAheadStore(Store& inner) : inner_(inner) {}
  Result<std::uint64_t> len() override {
    if (!len_) len_ = ZARNITH_TRY(inner_.len());
    return *len_;
  }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    const std::uint64_t len = ZARNITH_TRY(this->len());
    if (offset > len || dst.size() > len - offset || dst.size() > kWindow) return inner_.read_exact_at(offset, dst);
    if (offset < window_start_ || offset + dst.size() > window_start_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, len - offset)));
      if (Status read = inner_.read_exact_at(offset, window_); !read) {
        window_.clear();
        return read;
      }
      window_start_ = offset;
    }
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(offset - window_start_), dst.size(), dst.begin());
    return {};
  }
  Status write_all_at(std::uint64_t, ByteView) override { return refuse_write(); }
  Status truncate(std::uint64_t) override { return refuse_write(); }
  Status sync() override { return refuse_write(); }

 private:
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  static Status refuse_write() { return fail(io_error(IoKind::PermissionDenied, "opening writes nothing while it loads")); }

  Store& inner_;
  std::optional<std::uint64_t> len_;
  std::uint64_t window_start_ = 0;
  Bytes window_;
};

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

bool is_kind(const DbError& e, FormatError::Kind kind) {
  auto f = e.as<FormatError>();
  return f && f->kind == kind;
}

struct LoadedState {
  DbState state;
  // False when the superblock names a checkpoint that an auto-truncating open could not use (it
  // failed to load, or lies past the kept log): the superblock must stop naming it.
  bool checkpoint_sound = true;
};

Result<LoadedState> load_state(Store& store, RecoveryMode mode, std::uint16_t format_minor, const Superblock& sb) {
  auto checkpoint = try_load_checkpoint_state(store, sb.checkpoint_offset, sb.checkpoint_len);
  if (!checkpoint && (mode == RecoveryMode::Strict || is_kind(checkpoint.error(), FormatError::Kind::InvalidCheckpointPayload))) {
    return fail(checkpoint.error());
  }
  if (!checkpoint || !*checkpoint) {
    bool named = sb.checkpoint_offset != 0 && sb.checkpoint_len != 0;
    bool sound = checkpoint && (!named || sb.checkpoint_offset < ZARNITH_TRY(store.len()));
    return LoadedState{ZARNITH_TRY(load_catalog_latest_and_indexes(store, kSegStart, format_minor)), sound};
  }
  DbState state = std::move((*checkpoint)->state);
  std::uint64_t from = (*checkpoint)->replay_from_offset;
  if (from >= kSegStart && from < ZARNITH_TRY(store.len())) {
    ZARNITH_CHECK(replay_tail_into(store, from, format_minor, state));
  }
  return LoadedState{std::move(state), true};
}

// What opening found and loaded.
struct OpenedFile {
  DbState state;
  std::uint16_t format_minor = kFormatMinorCurrent;
  std::uint64_t truncated_bytes = 0;
  std::optional<std::string> truncate_reason;
};

// Opens an existing file of minor 3 to 6. Everything is decided and the state loaded from the part
// of the log that is kept before anything is written; then an auto-truncating open cuts the unclean
// tail and, when the current superblock names a manifest or a checkpoint a strict open could not
// read (cut away, lost in a crash, or damaged), publishes a fresh manifest over the clean log,
// dropping such a checkpoint. A strict open of the file afterwards finds it sound.
Result<OpenedFile> open_existing_log(Store& store, RecoveryMode mode, std::uint16_t minor) {
  Superblock sb = ZARNITH_TRY(read_and_select_superblock(store));
  bool manifest_sound = true;
  if (sb.manifest_offset != 0) {
    auto manifest = read_manifest(store, sb.manifest_offset);
    if (!manifest && mode == RecoveryMode::Strict) return fail(manifest.error());
    manifest_sound = manifest.has_value();
  }
  ReadAheadStore ahead(store);  // for the reads up to the end of loading; nothing writes meanwhile
  RecoveryScan scan = ZARNITH_TRY(truncate_end_for_recovery(ahead, minor));
  std::uint64_t len = ZARNITH_TRY(store.len());
  bool cut = scan.reason && scan.safe_end < len;
  if (cut && mode == RecoveryMode::Strict) return fail(FormatError::unclean_log_tail(*scan.reason, scan.safe_end));

  StorePrefix kept(ahead, cut ? scan.safe_end : len);
  LoadedState loaded = ZARNITH_TRY(load_state(kept, mode, minor, sb));
  OpenedFile opened{std::move(loaded.state), minor, 0, std::nullopt};
  if (cut) {
    opened.truncated_bytes = len - scan.safe_end;
    opened.truncate_reason = scan.reason;
    ZARNITH_CHECK(store.truncate(scan.safe_end));
    // The cut is durable before a publication can name the log behind it.
    ZARNITH_CHECK(store.sync());
  }
  if (cut || !manifest_sound || !loaded.checkpoint_sound) {
    std::optional<CheckpointRef> checkpoint;
    if (!loaded.checkpoint_sound) checkpoint = CheckpointRef{0, 0};
    ZARNITH_CHECK(append_manifest_and_publish_with_checkpoint(store, kSegStart, checkpoint));
    // The publication synced; this second sync completes it as every writer does.
    ZARNITH_CHECK(store.sync());
  }
  return opened;
}

Result<OpenedFile> open_file(Store& store, RecoveryMode mode) {
  std::uint64_t len = ZARNITH_TRY(store.len());
  std::optional<std::uint16_t> new_minor;
  if (len == 0) {
    new_minor = kFormatMinorCurrent;
  } else if (mode == RecoveryMode::AutoTruncate) {
    new_minor = ZARNITH_TRY(unfinished_new_file(store, len));
  }
  if (!new_minor) {
    if (len < kFileHeaderLen) return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, len, kFileHeaderLen));
    FileHeader header = ZARNITH_TRY(decode_header(ZARNITH_TRY(read_bytes_at(store, 0, kFileHeaderLen))));
    if (header.minor != kFormatMinorOldest) {
      if (len < kSegStart) return fail(FormatError::truncated(FormatError::Kind::TruncatedSuperblock, len, kSegStart));
      return open_existing_log(store, mode, header.minor);
    }
    // Minor 2 is a bare header, initialised as a new file of the first minor with superblocks.
    if (len != kFileHeaderLen) return fail(FormatError::unsupported_version(kFormatMajor, kFormatMinorOldest));
    new_minor = kFormatMinorFirstWithSuperblocks;
  }
  ZARNITH_CHECK(initialise_file(store, *new_minor));
  return OpenedFile{DbState{}, *new_minor, 0, std::nullopt};
}

}  // namespace

Result<Database> Database::open_with_store(std::unique_ptr<Store> store, std::filesystem::path path,
                                           RecoveryMode mode) {
  Result<OpenedFile> opened = [&]() -> Result<OpenedFile> {
    // Loading a hostile or huge file can exhaust memory; the open then fails as a whole, and since
    // the state is loaded before anything is written, it leaves the file as it was.
    try {
      return open_file(*store, mode);
    } catch (const std::bad_alloc&) {
      return fail(io_error(IoKind::Other, "out of memory while opening the database"));
    }
  }();
  if (!opened) return fail(std::move(opened.error()));
  Database db;
  db.path_ = std::move(path);
  db.store_ = std::move(store);
  db.seg_start_ = kSegStart;
  *db.committed_ = std::move(opened->state);
  db.format_minor_ = opened->format_minor;
  db.truncated_bytes_ = opened->truncated_bytes;
  db.truncate_reason_ = std::move(opened->truncate_reason);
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
      *db.committed_ = followed->state->state;
      db.seg_start_ = followed->state->seg_start;
      db.format_minor_ = followed->state->format_minor;
      *db.shared_ = std::move(followed->cell);
      db.read_only_ = true;
      return db;
    }
  }
  auto owned = std::make_unique<FileStore>(std::move(store));
  const FileStore& file = *owned;
  Database db = ZARNITH_TRY(open_with_store(std::move(owned), path, mode));
  if (!writable) return db;
  db.writer_guard_ = std::make_unique<WriterRegistryGuard>(
      ZARNITH_TRY(WriterRegistryGuard::register_writer(path, ZARNITH_TRY(file.identity()))));
  *db.shared_ = handle_registry_register(
      path, SharedDbState{*db.committed_, db.seg_start_, 0, db.format_minor_});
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
