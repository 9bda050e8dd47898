// `zarnith recover FILE`: opens a database for writing with automatic truncation, which cuts an
// unclean log tail back to the last sound end, and reports what was cut.
#include <fmt/format.h>

#include "verb_support.hpp"
#include "verbs.hpp"

namespace zarnith::tool {

const char* const kRecoverHelp =
    "usage: zarnith recover FILE\n"
    "\n"
    "Open a database for writing with automatic truncation: a log that does not end cleanly (a torn\n"
    "write, a transaction that never committed) is cut back to its last sound end and the file is\n"
    "synced. Prints the number of bytes cut, followed by the reason in parentheses when something\n"
    "was cut:\n"
    "\n"
    "  cut 0 bytes\n"
    "  cut 40 bytes (torn_tail)\n"
    "\n"
    "Takes the writer lock, so it fails while another process has the database open. A missing\n"
    "file is an error, never a new database.\n";

int run_recover(const std::vector<std::string>& args) {
  auto line = parse_command_line("recover", kRecoverHelp, args, {});
  if (!line) return kExitUsage;
  auto db = open_database("recover", line->file, RecoveryMode::AutoTruncate, true);
  if (!db) return db.error();
  if (const auto& reason = db->truncate_reason()) {
    fmt::print("cut {} bytes ({})\n", db->truncated_bytes(), *reason);
  } else {
    fmt::print("cut {} bytes\n", db->truncated_bytes());
  }
  return kExitOk;
}

}  // namespace zarnith::tool
