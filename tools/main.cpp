// Entry point of the `zarnith` tool: dispatches to one verb.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "tool_output.hpp"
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

std::string usage_text() {
  std::string text =
      "usage: zarnith <verb> [arguments]\n\nInspect, check, query and maintain Zarnith database files.\n\nverbs:\n";
  for (const auto& verb : kVerbs) fmt::format_to(std::back_inserter(text), "  {:<10} {}\n", verb.name, verb.summary);
  text += "\nRun 'zarnith <verb> --help' or 'zarnith help <verb>' for the arguments of one verb.\n";
  return text;
}

const Verb* find_verb(std::string_view name) {
  auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const Verb& v) { return name == v.name; });
  return verb == std::end(kVerbs) ? nullptr : verb;
}

int unknown_verb(std::string_view name) {
  print_err("zarnith: unknown verb '{}'\n\n{}", name, usage_text());
  return kExitUsage;
}

bool is_help_option(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// `zarnith help [VERB]`: the usage of the tool, or the help of one verb.
int run_help(std::span<const std::string> args) {
  if (args.empty()) {
    write_out(usage_text());
    return kExitOk;
  }
  if (args.size() > 1) {
    print_err("zarnith help: unexpected argument '{}'\n\n{}", args[1], usage_text());
    return kExitUsage;
  }
  const Verb* verb = find_verb(args[0]);
  if (verb == nullptr) return unknown_verb(args[0]);
  write_out(verb->help);
  return kExitOk;
}

// Runs the verb the command line names; returns the exit status.
int dispatch(std::span<const std::string> args) {
  if (args.empty()) {
    write_err(usage_text());
    return kExitUsage;
  }
  if (is_help_option(args[0])) {
    write_out(usage_text());
    return kExitOk;
  }
  if (args[0] == "help") return run_help(args.subspan(1));
  const Verb* verb = find_verb(args[0]);
  if (verb == nullptr) return unknown_verb(args[0]);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // A help option asks for the help wherever it stands among the options; after "--" it is an
  // operand like any other.
  for (const auto& arg : rest) {
    if (arg == "--") break;
    if (is_help_option(arg)) {
      write_out(verb->help);
      return kExitOk;
    }
  }
  return verb->run(rest);
}

}  // namespace
}  // namespace zarnith::tool

int main(int argc, char** argv) {
  using namespace zarnith::tool;
  reserve_standard_descriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string_view verb = !args.empty() && find_verb(args[0]) ? std::string_view(args[0]) : "";
  int status;
  // The tool's own code returns its failures, but the libraries under it (the standard library's
  // allocations, {fmt}, nlohmann/json) report theirs by throwing; one of them must not end the
  // tool without a message.
  try {
    status = dispatch(args);
  } catch (const std::exception& error) {
    print_err("zarnith{}{}: {}\n", verb.empty() ? "" : " ", verb, error.what());
    status = kExitEngineError;
  }
  return finish_output(verb, status);
}
