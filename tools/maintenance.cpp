// The verbs that write database files: `checkpoint`, `compact`, `export` and `restore`. Each reports
// what it wrote on stdout.
//
// A verb that opens a database for writing does so with automatic truncation, as `recover` does, so
// an unclean log tail is cut before the verb's own work; when that cut something, the verb says so
// first, because the file then changed by more than the verb's own write.
//
// A destination is never the source file under another name: writing a copy over the file it is
// read from would destroy the only good copy if the write stopped half way. A destination that
// exists is replaced only under the writer locks of the file it is (a symbolic link's target), so
// that a database another process has open is never replaced under it (that process would go on
// writing to a file no name reaches). The engine writes every destination under a temporary name
// and renames it into place, so a failed verb leaves the destination as it was. A failure at the
// destination names it: "cannot write DEST: <error>".
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/file_layout.hpp"
#include "zarnith/maintenance.hpp"

namespace zarnith::tool {

const char* const kCheckpointHelp =
    "usage: zarnith checkpoint FILE\n"
    "\n"
    "Open a database for writing, cutting an unclean log tail as 'zarnith recover' does, and write a\n"
    "checkpoint of its committed state at the end of the log, published by the superblock, so that\n"
    "later opens load the checkpoint and replay only the log written after it. Nothing already in\n"
    "the log is removed ('zarnith compact' does that). Prints the file length before and after:\n"
    "\n"
    "  checkpoint written: file length 9120 -> 10342 bytes\n"
    "\n"
    "preceded by a line \"cut N bytes (REASON)\" when the open cut a tail. Takes the writer lock, so\n"
    "it fails while another process has the database open. A missing file is an error, never a new\n"
    "database.\n";

const char* const kCompactHelp =
    "usage: zarnith compact FILE [--to DEST]\n"
    "\n"
    "Rewrite a database so that its file holds only its committed state: no replaced or deleted\n"
    "rows and no old checkpoints. Collections keep their ids, names, fields, indexes and schema\n"
    "versions. The whole new file is built in memory first.\n"
    "\n"
    "Without --to the database is opened for writing, cutting an unclean log tail as\n"
    "'zarnith recover' does, and its file is replaced atomically: a crash leaves either the old or\n"
    "the new file. Takes the writer lock, so it fails while another process has the database open.\n"
    "Prints the file length before and after:\n"
    "\n"
    "  compacted: file length 10342 -> 4411 bytes\n"
    "\n"
    "preceded by a line \"cut N bytes (REASON)\" when the open cut a tail.\n"
    "\n"
    "  --to DEST   leave FILE unchanged (it is opened read-only, refusing a log that does not end\n"
    "              cleanly) and write the compacted database to DEST, created or replaced: it is\n"
    "              written and synced beside DEST under a temporary name, then renamed over it,\n"
    "              so a failure leaves DEST as it was. DEST must not be FILE itself, and an\n"
    "              existing DEST (the file a symbolic link names) is replaced under its writer\n"
    "              lock, so this fails while another process has it open. Prints\n"
    "\n"
    "                compacted into DEST: file length 10342 -> 4411 bytes\n";

const char* const kExportHelp =
    "usage: zarnith export FILE DEST\n"
    "\n"
    "Open a database for writing, cutting an unclean log tail as 'zarnith recover' does, and copy\n"
    "the whole file, with a checkpoint as 'zarnith checkpoint' writes it at its end, to DEST\n"
    "(created or replaced; not FILE itself). The copy is written and synced beside DEST under a\n"
    "temporary name, then renamed over it, so a failure leaves DEST as it was; only then is the\n"
    "checkpoint written into FILE too. The copy is a complete database whose superblock names that\n"
    "checkpoint, so opening it replays nothing; a database too large for a checkpoint is copied\n"
    "without one. 'zarnith restore' puts the copy back. Prints the length of the copy:\n"
    "\n"
    "  exported 10342 bytes to backup.zdb\n"
    "\n"
    "preceded by a line \"cut N bytes (REASON)\" when the open cut a tail. Takes the writer locks of\n"
    "FILE and of an existing DEST (the file a symbolic link names), so it fails while another\n"
    "process has either open. A missing FILE is an error.\n";

const char* const kRestoreHelp =
    "usage: zarnith restore SNAPSHOT DEST\n"
    "\n"
    "Replace DEST (or create it; when DEST is a symbolic link, the file it names) with a copy of\n"
    "SNAPSHOT, a file written by 'zarnith export'. The copy is written and synced beside DEST under\n"
    "a temporary name, then renamed over DEST, so a crash or a failure leaves either the old or the\n"
    "new DEST. SNAPSHOT is first opened read-only and refused when it is not a sound database whose\n"
    "log ends cleanly; DEST is then left untouched. An existing DEST is replaced under its writer\n"
    "lock, so this fails while another process has it open. Prints the length of the new DEST:\n"
    "\n"
    "  restored 10342 bytes to app.zdb\n";

namespace {

// The operands of a verb that reads one file and writes another ("SOURCE DEST"), which takes no
// options.
struct SourceAndDestination {
  std::string source;
  std::string destination;
};

std::optional<SourceAndDestination> parse_source_and_destination(std::string_view verb, std::string_view help,
                                                                  std::string_view source_name,
                                                                  const std::vector<std::string>& args) {
  // Missing operands are reported first, and by these verbs' own names for them (the shared parser
  // would call the first one FILE).
  auto end_of_options = std::ranges::find(args, "--");
  auto operands = std::count_if(args.begin(), end_of_options, [](const std::string& arg) { return !arg.starts_with("--"); }) +
                  (end_of_options == args.end() ? 0 : std::distance(end_of_options + 1, args.end()));
  if (operands < 2) {
    print_err("zarnith {}: missing {}\n\n{}", verb, operands == 0 ? source_name : "DEST", help);
    return std::nullopt;
  }
  static constexpr std::string_view kDestination[] = {"DEST"};
  auto line = parse_command_line(verb, help, args, {}, {kDestination});
  if (!line) return std::nullopt;
  return SourceAndDestination{line->file, line->operands[0]};
}

// On a clash prints it and returns the exit status.
std::optional<int> refuse_destination_on_source(std::string_view verb, const std::string& source,
                                                const std::string& destination) {
  std::error_code unknown;  // a path that does not exist is no clash
  if (!std::filesystem::equivalent(source, destination, unknown)) return std::nullopt;
  print_err("zarnith {}: {} is the database file {} itself\n", verb, destination, source);
  return kExitUsage;
}

int report_destination_failure(const std::string& destination, const DbError& error) {
  return report_failure(fmt::format("cannot write {}: {}", destination, error.display()));
}

int report_copy_failure(const std::string& destination, const CopyFailure& failure) {
  if (failure.at_destination) return report_destination_failure(destination, failure.error);
  return report_engine_error(failure.error);
}

// The writer locks of the file `destination` names (a symbolic link's target: its locks are the
// ones a process using it holds) while a verb replaces it; none when it does not exist yet. On
// failure prints the error and returns the exit status.
std::expected<std::optional<DatabaseFileLock>, int> lock_destination(const std::string& destination) {
  std::error_code unknown;  // the write that follows reports what keeps it from the path
  if (!std::filesystem::exists(destination, unknown)) return std::nullopt;
  auto locked = DatabaseFileLock::acquire(destination);
  if (!locked) return std::unexpected(report_destination_failure(destination, locked.error()));
  return std::optional<DatabaseFileLock>(std::move(*locked));
}

// Reports the tail a writable open cut, in the form `recover` uses.
void report_cut_tail(const Database& db) {
  if (const auto& reason = db.truncate_reason()) print_out("cut {} bytes ({})\n", db.truncated_bytes(), *reason);
}


// Opens `file` for writing (reporting a cut tail), runs `rewrite` on the database and prints
// "DONE: file length BEFORE -> AFTER bytes".
template <class Rewrite>
int rewrite_in_place(std::string_view verb, const std::string& file, std::string_view done, Rewrite rewrite) {
  auto db = open_database(verb, file, RecoveryMode::AutoTruncate, true);
  if (!db) return db.error();
  report_cut_tail(*db);
  auto before = db->file_length();
  if (!before) return report_engine_error(before.error());
  if (Status rewritten = rewrite(*db); !rewritten) return report_engine_error(rewritten.error());
  // After a compaction in place the database works on the new file.
  auto after = db->file_length();
  if (!after) return report_engine_error(after.error());
  print_out("{}: file length {} -> {} bytes\n", done, *before, *after);
  return kExitOk;
}

int compact_in_place(const std::string& file) {
  return rewrite_in_place("compact", file, "compacted", [](Database& db) { return db.compact_in_place(); });
}

int compact_to(const std::string& file, const std::string& destination) {
  if (auto refused = refuse_destination_on_source("compact", file, destination)) return *refused;
  auto destination_lock = lock_destination(destination);
  if (!destination_lock) return destination_lock.error();
  auto db = open_database("compact", file, RecoveryMode::Strict, false);
  if (!db) return db.error();
  auto before = db->file_length();
  if (!before) return report_engine_error(before.error());
  if (auto compacted = db->compact_to(destination); !compacted) {
    return report_copy_failure(destination, compacted.error());
  }
  auto after = read_file_length(destination);
  if (!after) return report_engine_error(after.error());
  print_out("compacted into {}: file length {} -> {} bytes\n", destination, *before, *after);
  return kExitOk;
}

}  // namespace

int run_checkpoint(const std::vector<std::string>& args) {
  auto line = parse_command_line("checkpoint", kCheckpointHelp, args, {});
  if (!line) return kExitUsage;
  return rewrite_in_place("checkpoint", line->file, "checkpoint written", [](Database& db) { return db.checkpoint(); });
}

int run_compact(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--to", true}};
  auto line = parse_command_line("compact", kCompactHelp, args, kOptions);
  if (!line) return kExitUsage;
  if (const std::string* destination = line->value("--to")) return compact_to(line->file, *destination);
  return compact_in_place(line->file);
}

int run_export(const std::vector<std::string>& args) {
  auto operands = parse_source_and_destination("export", kExportHelp, "FILE", args);
  if (!operands) return kExitUsage;
  if (auto refused = refuse_destination_on_source("export", operands->source, operands->destination)) return *refused;
  auto destination_lock = lock_destination(operands->destination);
  if (!destination_lock) return destination_lock.error();
  auto db = open_database("export", operands->source, RecoveryMode::AutoTruncate, true);
  if (!db) return db.error();
  report_cut_tail(*db);
  if (auto exported = db->export_snapshot_to_path(operands->destination); !exported) {
    return report_copy_failure(operands->destination, exported.error());
  }
  auto length = read_file_length(operands->destination);
  if (!length) return report_engine_error(length.error());
  print_out("exported {} bytes to {}\n", *length, operands->destination);
  return kExitOk;
}

int run_restore(const std::vector<std::string>& args) {
  auto operands = parse_source_and_destination("restore", kRestoreHelp, "SNAPSHOT", args);
  if (!operands) return kExitUsage;
  // Restoring replaces DEST for good, so SNAPSHOT must open as a database before DEST is touched;
  // it is closed again before the copy.
  if (auto snapshot = open_database("restore", operands->source, RecoveryMode::Strict, false); !snapshot) {
    return snapshot.error();
  }
  auto destination_lock = lock_destination(operands->destination);
  if (!destination_lock) return destination_lock.error();
  if (auto restored = restore_snapshot_to_path(operands->source, operands->destination); !restored) {
    return report_copy_failure(operands->destination, restored.error());
  }
  auto length = read_file_length(operands->destination);
  if (!length) return report_engine_error(length.error());
  print_out("restored {} bytes to {}\n", *length, operands->destination);
  return kExitOk;
}

}  // namespace zarnith::tool
