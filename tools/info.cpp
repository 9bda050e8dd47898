// `zarnith info FILE [--json]`: what a database holds, from a strict read-only open: the file's
// length and format, how much of it a compaction would reclaim, and per collection its schema,
// indexes and row count.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::tool {

const char* const kInfoHelp =
    "usage: zarnith info FILE [--json]\n"
    "\n"
    "Open a database read-only, refusing a file whose log does not end cleanly, and show its file\n"
    "length, the bytes of it that 'zarnith compact' would reclaim (the file length less the length\n"
    "of the compacted file, at least 0; found by building the compacted file in memory), its format\n"
    "minor version and, for each collection in id order, the collection's id, name, schema version,\n"
    "primary field, fields and indexes (in the fields_json and indexes_json forms) and number of\n"
    "rows. The file is never written.\n"
    "\n"
    "  --json   print one JSON object:\n"
    "           {\"file_len\", \"reclaimable_bytes\", \"format_minor\", \"collections\": [{\"id\",\n"
    "            \"name\", \"schema_version\", \"primary_field\", \"fields\", \"indexes\", \"rows\"}, ...]}\n"
    "           (\"primary_field\" is null for a collection created without one; \"reclaimable_bytes\"\n"
    "           is null when the database cannot be compacted, and the text form says why)\n";

namespace {

using OrderedJson = nlohmann::ordered_json;

// A collection and the number of its rows.
struct CollectionSummary {
  std::shared_ptr<const CollectionInfo> info;
  std::uint64_t rows;
};

// What the file holds.
struct FileSummary {
  std::uint64_t file_len;
  // The bytes a compaction would reclaim, or why the database cannot be compacted (a collection
  // without a primary key): info still describes such a database.
  Result<std::uint64_t> reclaimable_bytes;
  std::uint16_t format_minor;
  std::vector<CollectionSummary> collections;  // by id
};

// The file length less the length of the file a compaction would write, at least 0.
Result<std::uint64_t> reclaimable_bytes(const Database& db, std::uint64_t file_len) {
  std::uint64_t compacted = ZARNITH_TRY(db.compacted_size());
  return compacted < file_len ? file_len - compacted : 0;
}

Result<FileSummary> summarize(const Database& db) {
  std::uint64_t file_len = ZARNITH_TRY(db.file_length());
  FileSummary summary{file_len, reclaimable_bytes(db, file_len), db.format_minor(), {}};
  for (auto& info : ZARNITH_TRY(db.collections())) {
    std::uint64_t rows = ZARNITH_TRY(db.row_count(info->id));
    summary.collections.push_back({std::move(info), rows});
  }
  return summary;
}

OrderedJson info_json(const FileSummary& summary) {
  OrderedJson collections = OrderedJson::array();
  for (const auto& [info, rows] : summary.collections) {
    collections.push_back({
        {"id", info->id},
        {"name", info->name},
        {"schema_version", info->schema_version},
        {"primary_field", info->primary_field ? OrderedJson(*info->primary_field) : OrderedJson(nullptr)},
        {"fields", fields_to_json(info->fields)},
        {"indexes", indexes_to_json(info->indexes)},
        {"rows", rows},
    });
  }
  const auto& reclaimable = summary.reclaimable_bytes;
  return {{"file_len", summary.file_len},
          {"reclaimable_bytes", reclaimable ? OrderedJson(*reclaimable) : OrderedJson(nullptr)},
          {"format_minor", summary.format_minor},
          {"collections", std::move(collections)}};
}

void print_text(const FileSummary& summary) {
  print_out("file length: {}\n", summary.file_len);
  if (const auto& reclaimable = summary.reclaimable_bytes) {
    print_out("reclaimable by compaction: {} bytes\n", *reclaimable);
  } else {
    print_out("reclaimable by compaction: unknown, cannot compact: {}\n", reclaimable.error().display());
  }
  print_out("format minor version: {}\ncollections: {}\n", summary.format_minor, summary.collections.size());
  for (const auto& [info, rows] : summary.collections) {
    print_out("\ncollection {} {}\n", info->id, debug_quote(info->name));
    print_out("  schema version: {}\n", info->schema_version);
    print_out("  primary field: {}\n", info->primary_field ? debug_quote(*info->primary_field) : "none");
    print_out("  rows: {}\n", rows);
    print_out("  fields: {}\n", schema_to_fields_json(info->fields));
    print_out("  indexes: {}\n", schema_to_indexes_json(info->indexes));
  }
}

}  // namespace

int run_info(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--json"}};
  auto line = parse_command_line("info", kInfoHelp, args, kOptions);
  if (!line) return kExitUsage;
  auto db = open_database("info", line->file, RecoveryMode::Strict, false);
  if (!db) return db.error();
  auto summary = summarize(*db);
  if (!summary) return report_engine_error(summary.error());
  if (line->has_flag("--json")) {
    print_out("{}\n", json_text(info_json(*summary)));
  } else {
    print_text(*summary);
  }
  return kExitOk;
}

}  // namespace zarnith::tool
