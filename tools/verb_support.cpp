#include "verb_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "verbs.hpp"

namespace zarnith::tool {
namespace {

std::nullopt_t usage_error(std::string_view verb, std::string_view help, std::string_view problem) {
  fmt::print(stderr, "zarnith {}: {}\n\n{}", verb, problem, help);
  return std::nullopt;
}

// Nothing when `file` can be opened for reading and is a regular file; else why not.
std::optional<std::string> unreadable_reason(const std::string& file) {
  auto handle = FileHandle::open(file, O_RDONLY);
  if (!handle) return handle.error().display();
  struct stat st {};
  if (::fstat(handle->fd(), &st) != 0) return DbError(errno_error(errno)).display();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return std::nullopt;
}

}  // namespace

const std::string* CommandLine::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::optional<CommandLine> parse_command_line(std::string_view verb, std::string_view help,
                                              const std::vector<std::string>& args,
                                              std::span<const OptionSpec> options, OperandSpec operands) {
  CommandLine line;
  bool have_file = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      if (!have_file) {
        line.file = arg;
        have_file = true;
      } else if (line.operands.size() < operands.required.size() || operands.more_allowed) {
        line.operands.push_back(arg);
      } else {
        return usage_error(verb, help, fmt::format("unexpected argument '{}'", arg));
      }
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto option = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (option == options.end()) return usage_error(verb, help, fmt::format("unknown option '{}'", name));
    if (line.has_flag(name) || line.value(name)) {
      return usage_error(verb, help, fmt::format("option '{}' given twice", name));
    }
    if (!option->takes_value) {
      if (inline_value) return usage_error(verb, help, fmt::format("option '{}' takes no value", name));
      line.flags.emplace(name);
    } else if (inline_value) {
      line.values.emplace(name, std::move(*inline_value));
    } else if (i + 1 < args.size()) {
      line.values.emplace(name, args[++i]);
    } else {
      return usage_error(verb, help, fmt::format("option '{}' needs a value", name));
    }
  }
  if (!have_file) return usage_error(verb, help, "missing FILE");
  if (line.operands.size() < operands.required.size()) {
    return usage_error(verb, help, fmt::format("missing {}", operands.required[line.operands.size()]));
  }
  return line;
}

std::expected<Database, int> open_database(std::string_view verb, const std::string& file, RecoveryMode mode,
                                           bool writable) {
  if (auto reason = unreadable_reason(file)) {
    fmt::print(stderr, "zarnith {}: cannot read {}: {}\n", verb, file, *reason);
    return std::unexpected(kExitUsage);
  }
  auto db = Database::open_with_options(file, mode, writable);
  if (!db) return std::unexpected(report_engine_error(db.error()));
  return std::move(*db);
}

int report_engine_error(const DbError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return kExitEngineError;
}

int report_failure(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return kExitEngineError;
}

}  // namespace zarnith::tool
