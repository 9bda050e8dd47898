// The verbs of the `zarnith` command-line tool. Each takes its own arguments (after the verb) and
// returns the process exit status: 0 success, 1 an engine error (printed as its display text on
// stderr), a failure the verb finds itself (such as a query column that names no field) or, for
// `check`, a problem found, 2 a usage error (a query parameter that does not fit its field
// included) or a file that cannot be opened as a database. Standard output that cannot be written
// turns a verb's success into exit status 1.
#pragma once

#include <string>
#include <vector>

namespace zarnith::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitEngineError = 1;
inline constexpr int kExitProblemsFound = 1;  // `check` found damage or rows to backfill
inline constexpr int kExitUsage = 2;

struct Verb {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

int run_inspect(const std::vector<std::string>& args);
extern const char* const kInspectHelp;
int run_info(const std::vector<std::string>& args);
extern const char* const kInfoHelp;
int run_check(const std::vector<std::string>& args);
extern const char* const kCheckHelp;
int run_recover(const std::vector<std::string>& args);
extern const char* const kRecoverHelp;
int run_dump(const std::vector<std::string>& args);
extern const char* const kDumpHelp;
int run_query(const std::vector<std::string>& args);
extern const char* const kQueryHelp;
int run_checkpoint(const std::vector<std::string>& args);
extern const char* const kCheckpointHelp;
int run_compact(const std::vector<std::string>& args);
extern const char* const kCompactHelp;
int run_export(const std::vector<std::string>& args);
extern const char* const kExportHelp;
int run_restore(const std::vector<std::string>& args);
extern const char* const kRestoreHelp;

}  // namespace zarnith::tool
