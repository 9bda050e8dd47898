// `zarnith recover FILE [--salvage]`: opens a database for writing with automatic truncation, which
// cuts an unclean log tail back to the last sound end, and reports what was cut. With --salvage it
// also cuts a log at damage that an ordinary recovery refuses, after keeping a copy of the file.
#include <fmt/format.h>

#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/maintenance.hpp"

namespace zarnith::tool {
namespace {

// Shared by both recovery paths, so their first line has the same form, and the reason is only
// added when the engine gave one.
void print_cut(std::uint64_t bytes, const std::optional<std::string>& reason) {
  if (reason) {
    print_out("cut {} bytes ({})\n", bytes, *reason);
  } else {
    print_out("cut {} bytes\n", bytes);
  }
}

// Prints the salvage report in a fixed order: the cut line, then the damage if any, then the
// marker count and backup path only when a backup was made. A failed reopen is reported last,
// after the report, so the cut and the backup path still reach the user while the exit status
// becomes 1.
int salvage(const std::string& file) {
  auto report = salvage_database_file(file);
  // Salvage itself failed, so no cut line is printed.
  if (!report) return report_engine_error(report.error());
  print_cut(report->cut_bytes, report->reason);
  if (report->damage) {
    print_out("undecodable segment header at offset {}: {}\n", report->damage->offset, report->damage->error.display());
  }
  if (report->backup) {
    print_out("commit markers beyond the cut: {}\n", report->commit_markers_beyond);
    print_out("backup of the file before the cut: {}\n", report->backup->string());
  }
  // The cut has already been reported above; only the status turns into an engine error.
  if (report->reopen_error) return report_engine_error(*report->reopen_error);
  return kExitOk;
}

}  // namespace

const char* const kRecoverHelp =
    "usage: zarnith recover FILE [--salvage]\n"
    "\n"
    "Open a database for writing with automatic truncation: a log that does not end cleanly (a torn\n"
    "write, a transaction that never committed) is cut back to its last sound end and the file is\n"
    "synced. Prints the number of bytes cut, followed by the reason in parentheses when something\n"
    "was cut:\n"
    "\n"
    "  cut 0 bytes\n"
    "  cut 40 bytes (torn_tail)\n"
    "\n"
    "A log holding damage (a segment header that does not decode, with data behind it) is refused,\n"
    "since committed transactions may lie behind the damage.\n"
    "\n"
    "  --salvage  also cut such a log: first copy the whole file to FILE.salvage.<time>.bak beside\n"
    "             it, then cut at the end of the last complete transaction before the first\n"
    "             undecodable segment header. Prints, after the cut line, where the damage was,\n"
    "             how many commit markers lay beyond the cut (transactions that had reached the\n"
    "             log and are dropped with it) and the backup's path:\n"
    "\n"
    "  cut 112 bytes (torn_tail)\n"
    "  undecodable segment header at offset 9120: format error: segment header checksum mismatch\n"
    "  commit markers beyond the cut: 1\n"
    "  backup of the file before the cut: FILE.salvage.1765580000000000000.bak\n"
    "\n"
    "Recovery also removes what compactions and restores of FILE that were killed part-way left\n"
    "beside it (their temporary and backup files, whose process is gone), one line each:\n"
    "\n"
    "  removed leftover db.zdb.compact.4242.1765580000000000000.tmp\n"
    "\n"
    "Takes the writer lock, so it fails while another process has the database open. A missing\n"
    "file is an error, never a new database.\n";

int run_recover(const std::vector<std::string>& args) {
  // The only option is a flag that takes no value.
  static constexpr OptionSpec kOptions[] = {{"--salvage"}};
  auto line = parse_command_line("recover", kRecoverHelp, args, kOptions);
  if (!line) return kExitUsage;
  // This path calls neither open_database nor remove_maintenance_leftovers; salvage_database_file
  // does the work on the path alone.
  if (line->has_flag("--salvage")) return salvage(line->file);
  // Writable with automatic truncation, so the open takes the writer lock and cuts an unclean tail
  // itself.
  auto db = open_database("recover", line->file, RecoveryMode::AutoTruncate, true);
  // open_database has already printed the failure; its error is the exit status, 2 for a file that
  // is no database and 1 for an engine error.
  if (!db) return db.error();
  print_cut(db->truncated_bytes(), db->truncate_reason());
  // Runs while db is still in scope, after the truncation has been reported.
  auto removed = remove_maintenance_leftovers(line->file);
  if (!removed) return report_engine_error(removed.error());
  // Only the file name is printed, without the directory.
  for (const auto& leftover : *removed) print_out("removed leftover {}\n", leftover.filename().string());
  return kExitOk;
}

}  // namespace zarnith::tool
