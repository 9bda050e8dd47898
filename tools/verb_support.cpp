/*
 * Shared plumbing for the verbs: parse_command_line turns arguments into a CommandLine of one
 * FILE, operands and options, and open_database checks the file before asking the engine to open
 * it. Every failure is printed to stderr here and becomes an exit status: 2 for a usage error or a
 * file that is no database, and 1 for an engine error or a failure the verb finds itself. A lock
 * refusal during open is reworded to name the other process.
 */
#include "verb_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tool_output.hpp"
#include "verbs.hpp"
#include "zarnith/file_layout.hpp"

namespace zarnith::tool {
namespace {

// What a verb reports of an engine error from opening `file`: the error, after what the tool knows
// of its cause when the file's lock was refused.
std::string open_error_message(std::string_view verb, const std::string& file, bool writable, const DbError& error) {
  // Only an IoError of kind WouldBlock gets the lock wording; any other error keeps its own
  // display text.
  const IoError* io = error.as<IoError>();
  if (io == nullptr || io->kind != IoKind::WouldBlock) return error.display();
  // Readers in other processes keep a writer out, and a writer keeps everyone out.
  return fmt::format("zarnith {}: cannot open {}{}: another process is {} it: {}", verb, file,
                     writable ? " for writing" : "", writable ? "reading or writing" : "writing", error.display());
}

}  // namespace

const std::string* CommandLine::value(std::string_view name) const {
  auto it = values.find(name);
  // Null when the option was not given; flags are stored in flags, not here.
  return it == values.end() ? nullptr : &it->second;
}

int report_usage_error(std::string_view verb, std::string_view help, std::string_view problem) {
  print_err("zarnith {}: {}\n\n{}", verb, problem, help);
  return kExitUsage;
}

std::optional<CommandLine> parse_command_line(std::string_view verb, std::string_view help,
                                              const std::vector<std::string>& args,
                                              std::span<const OptionSpec> options, OperandSpec operands) {
  // The std::nullopt returned here converts to an empty std::optional<CommandLine>.
  auto usage_error = [&](std::string_view problem) {
    report_usage_error(verb, help, problem);
    return std::nullopt;
  };
  CommandLine line;
  bool have_file = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" ends the options, because options_ended is then set, so a second "--" is
    // taken as an operand.
    if (arg == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    // The first non-option argument is FILE; later ones fill the required operands and then go on
    // only if more_allowed is set.
    if (options_ended || !arg.starts_with("--")) {
      if (!have_file) {
        line.file = arg;
        have_file = true;
      } else if (line.operands.size() < operands.required.size() || operands.more_allowed) {
        line.operands.push_back(arg);
      } else {
        return usage_error(fmt::format("unexpected argument '{}'", arg));
      }
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    // The name is split at the first '=', so "--where=a=b" gives the name "--where" and the value
    // "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto option = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (option == options.end()) return usage_error(fmt::format("unknown option '{}'", name));
    // Covers both forms, so "--x=1 --x 2" is refused just as a repeated flag is.
    if (line.has_flag(name) || line.value(name)) return usage_error(fmt::format("option '{}' given twice", name));
    if (!option->takes_value) {
      if (inline_value) return usage_error(fmt::format("option '{}' takes no value", name));
      line.flags.emplace(name);
    } else if (inline_value) {
      line.values.emplace(name, std::move(*inline_value));
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, so in "--sep --" the "--" is the value and
      // does not end the options.
      line.values.emplace(name, args[++i]);
    } else {
      return usage_error(fmt::format("option '{}' needs a value", name));
    }
  }
  if (!have_file) return usage_error("missing FILE");
  if (line.operands.size() < operands.required.size()) {
    // Names the first missing operand. For example, with two required operands and one given, the
    // message names the second.
    return usage_error(fmt::format("missing {}", operands.required[line.operands.size()]));
  }
  return line;
}

std::expected<Database, int> open_database(std::string_view verb, const std::string& file, RecoveryMode mode,
                                           bool writable) {
  // Checked before the engine sees the file, so a path that is no database gets no lock file and
  // exits 2.
  if (auto reason = why_not_a_database_file(file)) {
    print_err("zarnith {}: cannot read {}: {}\n", verb, file, *reason);
    return std::unexpected(kExitUsage);
  }
  auto db = Database::open_with_options(file, mode, writable);
  // Reported as an engine failure, exit 1, with the lock wording when the lock was refused.
  if (!db) return std::unexpected(report_failure(open_error_message(verb, file, writable, db.error())));
  return std::move(*db);
}

int report_engine_error(const DbError& error) {
  return report_failure(error.display());
}

int report_failure(std::string_view message) {
  print_err("{}\n", message);
  return kExitEngineError;
}

}  // namespace zarnith::tool
