/*
 * Reads a file's on-disk structure for inspection: the header version, both superblock slots and
 * the slot chosen as current, and a summary of each segment from kSegStart on. Header and
 * superblock decoding failures are stored inside the returned FileLayout, and read failures end
 * the call. why_not_a_database_file is a lighter check that gives a readable reason when the path
 * cannot be a database, and nullopt when its header decodes.
 */
#include "zarnith/file_layout.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file_format.hpp"
#include "storage/file_store.hpp"
#include "storage/segment_reader.hpp"
#include "storage/superblock.hpp"

namespace zarnith {
namespace {

Result<FileHeaderFields> header_fields(Result<FileHeader> header) {
  FileHeader h = ZARNITH_TRY(std::move(header));
  return FileHeaderFields{h.major, h.minor};
}

// Takes the result by reference, because the same slot results are passed on to
// select_superblock_from_pair afterwards.
Result<SuperblockFields> superblock_fields(const Result<Superblock>& superblock) {
  if (!superblock) return fail(superblock.error());
  return SuperblockFields{superblock->generation, superblock->manifest_offset, superblock->manifest_len,
                          superblock->checkpoint_offset, superblock->checkpoint_len};
}

// Reads up to `n` bytes at `offset`, fewer when the file ends first.
Result<Bytes> read_available(Store& store, std::uint64_t file_len, std::uint64_t offset, std::uint64_t n) {
  // For example, asking for 4096 bytes at offset 0 of a 100-byte file reads 100, and asking at
  // offset 4096 gives an empty buffer. The decoder then rejects the short input, and that result
  // is kept in the layout.
  if (offset >= file_len) return Bytes{};
  return read_bytes_at(store, offset, std::min(n, file_len - offset));
}

Result<std::vector<SegmentSummary>> walk_segments(Store& store, std::uint64_t file_len) {
  std::vector<SegmentSummary> segments;
  // The walk stops when fewer than a header's bytes remain, when a header does not decode, or when
  // its payload would run past the end of the file.
  for (std::uint64_t p = kSegStart; p < file_len && file_len - p >= kSegmentHeaderLen;) {
    Bytes raw = ZARNITH_TRY(read_bytes_at(store, p, kSegmentHeaderLen));
    auto header = decode_segment_header(raw);
    if (!header || header->payload_len > file_len - p - kSegmentHeaderLen) break;
    ScannedSegment segment{p, *header};
    std::uint32_t crc = ZARNITH_TRY(payload_checksum(store, segment));
    // A checksum mismatch does not stop the walk; it is recorded as false on that segment.
    segments.push_back({p, segment_type_name(header->segment_type), header->payload_len, crc == header->payload_crc});
    p = segment.end();
  }
  return segments;
}

}  // namespace

Result<FileLayout> read_file_layout(const std::filesystem::path& path) {
  FileStore store = FileStore::over_file(ZARNITH_TRY(FileHandle::open(path, O_RDONLY)));
  std::uint64_t file_len = ZARNITH_TRY(store.len());
  Bytes header = ZARNITH_TRY(read_available(store, file_len, 0, kFileHeaderLen));
  Bytes a = ZARNITH_TRY(read_available(store, file_len, kSuperblockSlotA, kSuperblockLen));
  Bytes b = ZARNITH_TRY(read_available(store, file_len, kSuperblockSlotB, kSuperblockLen));
  Result<Superblock> slot_a = decode_superblock(a);
  Result<Superblock> slot_b = decode_superblock(b);
  FileLayout layout{
      .file_len = file_len,
      .header = header_fields(decode_header(header)),
      .slots = {superblock_fields(slot_a), superblock_fields(slot_b)},
      .current = superblock_fields(select_superblock_from_pair(slot_a, slot_b, peek_superblock_generation(a),
                                                               peek_superblock_generation(b))),
      .segments = ZARNITH_TRY(walk_segments(store, file_len)),
      .scan_error = std::nullopt,
  };
  // scan_segments runs separately from the walk above; its error is recorded in the layout, not
  // returned.
  if (auto scan = scan_segments(store, kSegStart); !scan) layout.scan_error = scan.error();
  return layout;
}

Result<std::uint64_t> read_file_length(const std::filesystem::path& path) {
  FileHandle file = ZARNITH_TRY(FileHandle::open(path, O_RDONLY));
  return file.len();
}

// Checks run in order: open, fstat, regular file, non-empty, then header decode. The first failure
// gives the message.
std::optional<std::string> why_not_a_database_file(const std::filesystem::path& path) {
  auto handle = FileHandle::open(path, O_RDONLY);
  if (!handle) return handle.error().display();
  struct stat st {};
  if (::fstat(handle->fd(), &st) != 0) return DbError(errno_error(errno)).display();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size == 0) return "empty file, not a database";
  RawFileStore store(std::move(*handle));
  // Reads no more than the file holds, so a file shorter than a header gets a decode error rather
  // than a read error.
  auto start = read_bytes_at(store, 0, std::min<std::uint64_t>(st.st_size, kFileHeaderLen));
  if (!start) return start.error().display();
  auto header = decode_header(*start);
  if (header) return std::nullopt;
  // A header of another version is a database this engine cannot read; anything else is no database.
  const FormatError* format = header.error().as<FormatError>();
  // An unsupported version is reported as it stands, without the "not a database" prefix.
  if (format != nullptr && format->kind == FormatError::Kind::UnsupportedVersion) return header.error().display();
  return fmt::format("not a database: {}", header.error().display());
}

}  // namespace zarnith
