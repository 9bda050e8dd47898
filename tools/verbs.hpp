// The verbs of the `zarnith` command-line tool. Each takes its own arguments (after the verb) and
// returns the process exit status: 0 success, 1 an engine error (printed as its display text on
// stderr), 2 a usage error or a file that cannot be read.
#pragma once

#include <string>
#include <vector>

namespace zarnith::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitEngineError = 1;
inline constexpr int kExitUsage = 2;

struct Verb {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

int run_inspect(const std::vector<std::string>& args);
extern const char* const kInspectHelp;

}  // namespace zarnith::tool
