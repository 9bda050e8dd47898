// `zarnith inspect FILE [--json]`: the raw layout of a database file, read without any lock and
// never written. Damage is reported, not repaired: every part that decodes is shown, every part that
// does not shows its error.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/file_layout.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::tool {

// The text and --json outputs carry the same parts: header, two slots, current slot, segments and
// scan error.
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

// Which slot holds the current superblock: the decoded slot equal to the selection (A on a tie).
std::optional<char> current_slot(const FileLayout& layout) {
  // With no selected superblock there is no current slot. Callers then show the selection's error
  // instead.
  if (!layout.current) return std::nullopt;
  // Slot A wins whenever it decoded and equals the selection, so if both slots equal it, the
  // answer is A.
  if (layout.slots[0] && *layout.slots[0] == *layout.current) return 'A';
  // B is returned without comparing it: this covers both a slot A that failed to decode and one
  // that differs from the selection.
  return 'B';
}

// ordered_json keeps keys in insertion order, so the object reads in file order: length, header,
// slots, current, segments, scan.
Json layout_json(const FileLayout& layout) {
  Json out;
  out["file_len"] = layout.file_len;
  if (layout.header) {
    // A header that decodes gives its version numbers; one that does not gives an object holding
    // only its error.
    out["header"] = {{"major", layout.header->major}, {"minor", layout.header->minor}};
  } else {
    out["header"] = {{"error", layout.header.error().display()}};
  }
  Json slots = Json::array();
  for (int i = 0; i < 2; ++i) {
    // Each slot object names its letter, then holds either the five superblock fields or a single
    // error.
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
  // Exactly one of "current" and "current_error" is null: current_slot yields a letter precisely
  // when the selection succeeded.
  out["current"] = slot ? Json(std::string(1, *slot)) : Json(nullptr);
  out["current_error"] = layout.current ? Json(nullptr) : Json(layout.current.error().display());
  Json segments = Json::array();
  for (const auto& s : layout.segments) {
    // Segments whose checksum fails are still listed, with crc_ok false, so damage shows in place.
    segments.push_back({{"offset", s.offset}, {"type", s.type}, {"payload_len", s.payload_len}, {"crc_ok", s.crc_ok}});
  }
  out["segments"] = std::move(segments);
  // A null scan_error means the strict scan of the log reported nothing.
  out["scan_error"] = layout.scan_error ? Json(layout.scan_error->display()) : Json(nullptr);
  return out;
}

void print_text(const FileLayout& layout) {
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
  // Falls back to the selection's error when no slot is current, matching the JSON's
  // current_error.
  if (auto slot = current_slot(layout)) {
    print_out("current: {}\n", *slot);
  } else {
    print_out("current: none ({})\n", layout.current.error().display());
  }
  print_out("segments: {}\n", layout.segments.size());
  for (const auto& s : layout.segments) {
    // Fixed columns keep the list aligned: offset right-aligned in 12, type left-aligned in 10,
    // length right-aligned in 10.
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
  // Reads the layout directly rather than through open_database, so no lock is taken and no
  // recovery runs.
  auto layout = read_file_layout(line->file);
  if (!layout) {
    // Only a file that cannot be read at all fails here, and it reports with kExitUsage.
    print_err("zarnith inspect: cannot read {}: {}\n", line->file, layout.error().display());
    return kExitUsage;
  }
  if (line->has_flag("--json")) {
    print_out("{}\n", json_text(layout_json(*layout)));
  } else {
    print_text(*layout);
  }
  // A file with damaged parts still exits with kExitOk, since the damage has been shown in the
  // output.
  return kExitOk;
}

}  // namespace zarnith::tool
