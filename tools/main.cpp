// Entry point of the `zarnith` tool: dispatches to one verb.
#include <fmt/format.h>

#include <cstdio>
#include <span>

#include "verbs.hpp"

namespace zarnith::tool {
namespace {

const Verb kVerbs[] = {
    {"inspect", "show the raw layout of a database file (never locks, never writes)", kInspectHelp, run_inspect},
    {"info", "show the collections of a database: schemas, indexes, row counts", kInfoHelp, run_info},
    {"check", "validate every row and index of a database against its schema", kCheckHelp, run_check},
    {"recover", "cut an unclean log tail off a database file", kRecoverHelp, run_recover},
    {"dump", "print the rows of a database as JSON lines", kDumpHelp, run_dump},
    {"query", "run one SELECT on a database and print its rows as JSON lines", kQueryHelp, run_query},
    {"checkpoint", "write a checkpoint so that opening replays less of the log", kCheckpointHelp, run_checkpoint},
    {"compact", "rewrite a database to hold only its current rows", kCompactHelp, run_compact},
    {"export", "checkpoint a database and copy its file to a snapshot", kExportHelp, run_export},
    {"restore", "replace a database file by a copy of a snapshot", kRestoreHelp, run_restore},
};

void print_usage(std::FILE* out) {
  fmt::print(out,
             "usage: zarnith <verb> [arguments]\n\nInspect, check, query and maintain Zarnith database files.\n\n"
             "verbs:\n");
  for (const auto& verb : kVerbs) fmt::print(out, "  {:<10} {}\n", verb.name, verb.summary);
  fmt::print(out, "\nRun 'zarnith <verb> --help' for the arguments of one verb.\n");
}

}  // namespace
}  // namespace zarnith::tool

int main(int argc, char** argv) {
  using namespace zarnith::tool;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_usage(stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_usage(stdout);
    return kExitOk;
  }
  for (const auto& verb : kVerbs) {
    if (args[0] != verb.name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        fmt::print("{}", verb.help);
        return kExitOk;
      }
    }
    return verb.run(rest);
  }
  fmt::print(stderr, "zarnith: unknown verb '{}'\n\n", args[0]);
  print_usage(stderr);
  return kExitUsage;
}
