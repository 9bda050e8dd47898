// What every verb that opens a database shares: its command line (one FILE, the operands a verb
// takes after it and a fixed set of options), the checks made before the engine sees the file, and
// how failures are reported.
//
// A verb prints a usage error as "zarnith VERB: <problem>" followed by its help, and a file it
// cannot open as a database as "zarnith VERB: cannot read FILE: <reason>", both exiting 2; an
// engine error is printed as the error's display text alone, and so is a failure the verb finds
// itself, both exiting 1. A database that another process's lock keeps the verb from opening is
// an engine error that says so: "zarnith VERB: cannot open FILE: another process is writing it:
// <error>" (and for writing, "... is reading or writing it ..."). All of it goes to stderr.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/database.hpp"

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
// taken as it is, and the first "--" ends the options: every argument after it is an operand. On a
// usage error prints it and returns nothing.
std::optional<CommandLine> parse_command_line(std::string_view verb, std::string_view help,
                                              const std::vector<std::string>& args,
                                              std::span<const OptionSpec> options, OperandSpec operands = {});

// Prints a usage error of `verb`; returns the exit status for it.
int report_usage_error(std::string_view verb, std::string_view help, std::string_view problem);

// Opens `file`, which must be a readable regular file that starts with a database header: a
// writable open never creates a database, so neither a mistyped path nor an empty file is turned
// into a new one, and a file that is no database is left as it is, without a lock file beside it.
// On failure prints the error and returns the exit status.
std::expected<Database, int> open_database(std::string_view verb, const std::string& file, RecoveryMode mode,
                                           bool writable);

// Prints the engine error's display text; returns the exit status for it.
int report_engine_error(const DbError& error);

// Prints a failure that the verb found itself, not the engine, as its message alone; returns the
// exit status for it, the same as for an engine error.
int report_failure(std::string_view message);

}  // namespace zarnith::tool
