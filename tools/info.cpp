// `zarnith info FILE [--json]`: what a database holds, from a strict read-only open: the file's
// length and format, and per collection its schema, indexes and row count.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "row_json.hpp"
#include "schema_json.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"

namespace zarnith::tool {

const char* const kInfoHelp =
    "usage: zarnith info FILE [--json]\n"
    "\n"
    "Open a database read-only, refusing a file whose log does not end cleanly, and show its file\n"
    "length, its format minor version and, for each collection in id order, the collection's id,\n"
    "name, schema version, primary field, fields and indexes (in the fields_json and indexes_json\n"
    "forms) and number of rows. The file is never written.\n"
    "\n"
    "  --json   print one JSON object:\n"
    "           {\"file_len\", \"format_minor\", \"collections\": [{\"id\", \"name\", \"schema_version\",\n"
    "            \"primary_field\", \"fields\", \"indexes\", \"rows\"}, ...]}\n"
    "           (\"primary_field\" is null for a collection created without one)\n";

namespace {

using OrderedJson = nlohmann::ordered_json;

std::uint64_t row_count(const RowMap& rows, CollectionId id) {
  std::uint64_t n = 0;
  rows.for_each_with_prefix(collection_row_prefix(id), [&n](const auto&, const auto&) { ++n; });
  return n;
}

OrderedJson info_json(std::uint64_t file_len, std::uint16_t format_minor, const DbState& state) {
  OrderedJson collections = OrderedJson::array();
  for (const auto& info : state.catalog.collections()) {
    collections.push_back({
        {"id", info->id},
        {"name", info->name},
        {"schema_version", info->schema_version},
        {"primary_field", info->primary_field ? OrderedJson(*info->primary_field) : OrderedJson(nullptr)},
        {"fields", fields_to_json(info->fields)},
        {"indexes", indexes_to_json(info->indexes)},
        {"rows", row_count(state.latest, info->id)},
    });
  }
  return {{"file_len", file_len}, {"format_minor", format_minor}, {"collections", std::move(collections)}};
}

void print_text(std::uint64_t file_len, std::uint16_t format_minor, const DbState& state) {
  fmt::print("file length: {}\nformat minor version: {}\ncollections: {}\n", file_len, format_minor,
             state.catalog.size());
  for (const auto& info : state.catalog.collections()) {
    std::uint64_t rows = row_count(state.latest, info->id);
    fmt::print("\ncollection {} {}\n", info->id, debug_quote(info->name));
    fmt::print("  schema version: {}\n", info->schema_version);
    fmt::print("  primary field: {}\n", info->primary_field ? debug_quote(*info->primary_field) : "none");
    fmt::print("  rows: {}\n", rows);
    fmt::print("  fields: {}\n", schema_to_fields_json(info->fields));
    fmt::print("  indexes: {}\n", schema_to_indexes_json(info->indexes));
  }
}

}  // namespace

int run_info(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--json"}};
  auto line = parse_command_line("info", kInfoHelp, args, kOptions);
  if (!line) return kExitUsage;
  auto db = open_database("info", line->file, RecoveryMode::Strict, false);
  if (!db) return db.error();
  auto file_len = db->store().len();
  if (!file_len) return report_engine_error(file_len.error());
  if (line->has_flag("--json")) {
    fmt::print("{}\n", json_text(info_json(*file_len, db->format_minor(), db->committed())));
  } else {
    print_text(*file_len, db->format_minor(), db->committed());
  }
  return kExitOk;
}

}  // namespace zarnith::tool
