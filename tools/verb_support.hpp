// What every verb that opens a database shares: its command line (one FILE, the operands a verb
// takes after it and a fixed set of options), the checks made before the engine sees the file, and
// how failures are reported.
//
// A verb prints a usage error as "zarnith VERB: <problem>" followed by its help, and a file it
// cannot read as "zarnith VERB: cannot read FILE: <reason>", both exiting 2; an engine error is
// printed as the error's display text alone, and so is a failure the verb finds itself, both
// exiting 1. All of it goes to stderr.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace zarnith::tool {

// An option a verb accepts: a flag ("--json") or, when `takes_value`, an option with a value given
// as "--name VALUE" or "--name=VALUE".
struct OptionSpec {
  std::string_view name;
  bool takes_value = false;
};

// The operands a verb takes after FILE: those it requires, by the names its usage text gives them,
// and whether any number of further ones may follow.
struct OperandSpec {
  std::span<const std::string_view> required;
  bool more_allowed = false;
};

struct CommandLine {
  std::string file;
  std::vector<std::string> operands;  // after FILE, in command-line order
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> values;

  bool has_flag(std::string_view name) const { return flags.contains(name); }
  const std::string* value(std::string_view name) const;
};

// Exactly one FILE, the operands `operands` allows (by default none), each option at most once,
// nothing else. Only an argument starting with "--" is an option, so an operand such as "-5" is
// taken as it is. On a usage error prints it and returns nothing.
std::optional<CommandLine> parse_command_line(std::string_view verb, std::string_view help,
                                              const std::vector<std::string>& args,
                                              std::span<const OptionSpec> options, OperandSpec operands = {});

// Opens `file`, which must be a readable regular file: a writable open never creates one, so a
// mistyped path is not turned into a new database. On failure prints the error and returns the
// exit status.
std::expected<Database, int> open_database(std::string_view verb, const std::string& file, RecoveryMode mode,
                                           bool writable);

// Prints the engine error's display text; returns the exit status for it.
int report_engine_error(const DbError& error);

// Prints a failure that the verb found itself, not the engine, as its message alone; returns the
// exit status for it, the same as for an engine error.
int report_failure(std::string_view message);

}  // namespace zarnith::tool
