// `zarnith check FILE`: re-checks a database from a strict read-only open and prints the problems
// the engine's integrity check finds.
#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/integrity.hpp"

namespace zarnith::tool {

// The help text is also the contract for output and exit codes: "ok" with 0, or one line per
// problem with 1.
const char* const kCheckHelp =
    "usage: zarnith check FILE\n"
    "\n"
    "Open a database read-only, refusing a file whose log does not end cleanly, and check it:\n"
    "  - every row is validated against its collection's current schema, primary key included;\n"
    "    rows that lack a required field added by a forced schema version are counted as needing\n"
    "    a backfill of that field;\n"
    "  - the index state the database opens with (from its checkpoint and log) is compared with\n"
    "    one rebuilt from the rows, index by index.\n"
    "Prints \"ok\" and exits 0 when nothing is found; otherwise prints one line per problem, e.g.\n"
    "\n"
    "  collection \"people\" row 12: validation error at name: string must be non-empty\n"
    "  collection \"people\": 3 rows need a backfill of required field \"age\"\n"
    "  collection \"people\": index \"by_city\" does not match its rows\n"
    "\n"
    "and exits 1. The file is never written.\n";

// Strict recovery makes a log that does not end cleanly fail the open rather than be altered, and
// the open passes false where the demos pass true. Per the help text, the file is never written.
int run_check(const std::vector<std::string>& args) {
  auto line = parse_command_line("check", kCheckHelp, args, {});
  if (!line) return kExitUsage;
  auto db = open_database("check", line->file, RecoveryMode::Strict, false);
  // A failed open's error is returned as the exit status itself, without going through
  // report_engine_error.
  if (!db) return db.error();
  std::vector<std::string> problems = check_integrity(*db);
  // Only an empty problem list counts as healthy. Two problems, for example, print two lines and
  // exit with kExitProblemsFound.
  if (problems.empty()) {
    print_out("ok\n");
    return kExitOk;
  }
  for (const auto& problem : problems) print_out("{}\n", problem);
  return kExitProblemsFound;
}

}  // namespace zarnith::tool
