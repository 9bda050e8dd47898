// `zarnith inspect FILE [--json]`: the raw layout of a database file, read without any lock and
// never written. Damage is reported, not repaired: every part that decodes is shown, every part that
// does not shows its error.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "file_format.hpp"
#include "file_store.hpp"
#include "schema_json.hpp"
#include "segments/reader.hpp"
#include "superblock.hpp"
#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"

namespace zarnith::tool {

const char* const kInspectHelp =
    "usage: zarnith inspect FILE [--json]\n"
    "\n"
    "Show the raw layout of a database file: its length, the file header, both superblock slots,\n"
    "which slot is current, every segment of the log whose header decodes (offset, type, payload\n"
    "length, whether the payload checksum matches) and the error a strict scan of the log reports.\n"
    "The file is read without taking any lock and is never written.\n"
    "\n"
    "  --json   print one JSON object instead of text\n";

namespace {

using Json = nlohmann::ordered_json;

struct SegmentRow {
  std::uint64_t offset;
  std::string_view type;
  std::uint64_t payload_len;
  bool crc_ok;
};

struct Layout {
  std::uint64_t file_len = 0;
  Result<FileHeader> header = fail(NotImplementedError{});
  std::array<Result<Superblock>, 2> slots{fail(NotImplementedError{}), fail(NotImplementedError{})};
  Result<Superblock> current = fail(NotImplementedError{});
  std::vector<SegmentRow> segments;
  std::optional<DbError> scan_error;
};

// Reads up to `n` bytes at `offset`, fewer when the file ends first.
Result<Bytes> read_available(Store& store, std::uint64_t file_len, std::uint64_t offset, std::uint64_t n) {
  if (offset >= file_len) return Bytes{};
  return read_bytes_at(store, offset, std::min(n, file_len - offset));
}

// Segments from the log start while headers decode and payloads lie inside the file.
Result<std::vector<SegmentRow>> walk_segments(Store& store, std::uint64_t file_len) {
  std::vector<SegmentRow> rows;
  for (std::uint64_t p = kSegStart; p < file_len && file_len - p >= kSegmentHeaderLen;) {
    Bytes raw = ZARNITH_TRY(read_bytes_at(store, p, kSegmentHeaderLen));
    auto header = decode_segment_header(raw);
    if (!header || header->payload_len > file_len - p - kSegmentHeaderLen) break;
    ScannedSegment segment{p, *header};
    std::uint32_t crc = ZARNITH_TRY(payload_checksum(store, segment));
    rows.push_back({p, segment_type_name(header->segment_type), header->payload_len, crc == header->payload_crc});
    p = segment.end();
  }
  return rows;
}

Result<Layout> read_layout(Store& store) {
  Layout layout;
  layout.file_len = ZARNITH_TRY(store.len());
  layout.header = decode_header(ZARNITH_TRY(read_available(store, layout.file_len, 0, kFileHeaderLen)));
  Bytes a = ZARNITH_TRY(read_available(store, layout.file_len, kSuperblockSlotA, kSuperblockLen));
  Bytes b = ZARNITH_TRY(read_available(store, layout.file_len, kSuperblockSlotB, kSuperblockLen));
  layout.slots = {decode_superblock(a), decode_superblock(b)};
  layout.current = select_superblock_from_pair(layout.slots[0], layout.slots[1], peek_superblock_generation(a),
                                               peek_superblock_generation(b));
  layout.segments = ZARNITH_TRY(walk_segments(store, layout.file_len));
  if (auto scan = scan_segments(store, kSegStart); !scan) layout.scan_error = scan.error();
  return layout;
}

// Which slot holds the current superblock: the decoded slot equal to the selection (A on a tie).
std::optional<char> current_slot(const Layout& layout) {
  if (!layout.current) return std::nullopt;
  if (layout.slots[0] && *layout.slots[0] == *layout.current) return 'A';
  return 'B';
}

Json layout_json(const Layout& layout) {
  Json out;
  out["file_len"] = layout.file_len;
  if (layout.header) {
    out["header"] = {{"major", layout.header->major}, {"minor", layout.header->minor}};
  } else {
    out["header"] = {{"error", layout.header.error().display()}};
  }
  Json slots = Json::array();
  for (int i = 0; i < 2; ++i) {
    Json slot = {{"slot", i == 0 ? "A" : "B"}};
    if (const auto& sb = layout.slots[i]; sb) {
      slot["generation"] = sb->generation;
      slot["manifest_offset"] = sb->manifest_offset;
      slot["manifest_len"] = sb->manifest_len;
      slot["checkpoint_offset"] = sb->checkpoint_offset;
      slot["checkpoint_len"] = sb->checkpoint_len;
    } else {
      slot["error"] = sb.error().display();
    }
    slots.push_back(std::move(slot));
  }
  out["superblocks"] = std::move(slots);
  auto slot = current_slot(layout);
  out["current"] = slot ? Json(std::string(1, *slot)) : Json(nullptr);
  out["current_error"] = layout.current ? Json(nullptr) : Json(layout.current.error().display());
  Json segments = Json::array();
  for (const auto& s : layout.segments) {
    segments.push_back({{"offset", s.offset}, {"type", s.type}, {"payload_len", s.payload_len}, {"crc_ok", s.crc_ok}});
  }
  out["segments"] = std::move(segments);
  out["scan_error"] = layout.scan_error ? Json(layout.scan_error->display()) : Json(nullptr);
  return out;
}

void print_text(const Layout& layout) {
  print_out("file length: {}\n", layout.file_len);
  if (layout.header) {
    print_out("header: format {}.{}\n", layout.header->major, layout.header->minor);
  } else {
    print_out("header: {}\n", layout.header.error().display());
  }
  for (int i = 0; i < 2; ++i) {
    const auto& sb = layout.slots[i];
    if (sb) {
      print_out("superblock {}: generation {}, manifest at {} ({} bytes), checkpoint at {} ({} bytes)\n",
                 i == 0 ? 'A' : 'B', sb->generation, sb->manifest_offset, sb->manifest_len, sb->checkpoint_offset,
                 sb->checkpoint_len);
    } else {
      print_out("superblock {}: {}\n", i == 0 ? 'A' : 'B', sb.error().display());
    }
  }
  if (auto slot = current_slot(layout)) {
    print_out("current: {}\n", *slot);
  } else {
    print_out("current: none ({})\n", layout.current.error().display());
  }
  print_out("segments: {}\n", layout.segments.size());
  for (const auto& s : layout.segments) {
    print_out("  {:>12}  {:<10}  {:>10} bytes  {}\n", s.offset, s.type, s.payload_len,
               s.crc_ok ? "crc ok" : "crc mismatch");
  }
  print_out("scan: {}\n", layout.scan_error ? layout.scan_error->display() : "ok");
}

}  // namespace

int run_inspect(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--json"}};
  auto line = parse_command_line("inspect", kInspectHelp, args, kOptions);
  if (!line) return kExitUsage;
  auto file = FileHandle::open(line->file, O_RDONLY);
  if (!file) {
    print_err("zarnith inspect: cannot read {}: {}\n", line->file, file.error().display());
    return kExitUsage;
  }
  FileStore store = FileStore::over_file(std::move(*file));
  auto layout = read_layout(store);
  if (!layout) {
    print_err("zarnith inspect: cannot read {}: {}\n", line->file, layout.error().display());
    return kExitUsage;
  }
  if (line->has_flag("--json")) {
    print_out("{}\n", json_text(layout_json(*layout)));
  } else {
    print_text(*layout);
  }
  return kExitOk;
}

}  // namespace zarnith::tool
