// `zarnith dump FILE [--collection NAME]`: every row of a database as one JSON line, from a strict
// read-only open. Lines come in row-map order: collections by id, rows by the key bytes of their
// primary key.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/row_json.hpp"

namespace zarnith::tool {

const char* const kDumpHelp =
    "usage: zarnith dump FILE [--collection NAME]\n"
    "\n"
    "Open a database read-only, refusing a file whose log does not end cleanly, and print each row\n"
    "as one line of JSON: {\"collection\": NAME, \"row\": {...}}. Collections come in id order, the\n"
    "rows of a collection in the byte order of their primary key's key bytes. Integers and floats\n"
    "are numbers (NaN and the infinities the texts \"NaN\", \"Infinity\", \"-Infinity\"), bytes\n"
    "base64 text, uuids lower-case hyphenated hex, timestamps integer microseconds since the Unix\n"
    "epoch. The file is never written.\n"
    "\n"
    "  --collection NAME   print the rows of this collection only\n";

int run_dump(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--collection", true}};
  auto line = parse_command_line("dump", kDumpHelp, args, kOptions);
  if (!line) return kExitUsage;
  auto db = open_database("dump", line->file, RecoveryMode::Strict, false);
  if (!db) return db.error();
  std::optional<CollectionId> only;
  if (const std::string* name = line->value("--collection")) {
    auto id = db->collection_id_named(*name);
    if (!id) return report_engine_error(id.error());
    only = *id;
  }
  auto collections = db->collections();
  if (!collections) return report_engine_error(collections.error());
  std::map<CollectionId, nlohmann::json> names;
  for (const auto& info : *collections) names.emplace(info->id, info->name);
  std::optional<DbError> unreadable;
  auto dumped = db->for_each_row(only, [&](CollectionId id, const StoredRow& row) {
    auto name = names.find(id);
    nlohmann::json collection_name = name == names.end() ? nlohmann::json(nullptr) : name->second;
    Result<RowTree> tree = row.tree();
    if (!tree) {
      unreadable = std::move(tree.error());
      return false;
    }
    // Once standard output fails, the rest of the rows would be lost too.
    return print_out("{}\n",
                     json_text(nlohmann::json{{"collection", collection_name}, {"row", row_tree_to_json(*tree)}}));
  });
  if (!dumped) return report_engine_error(dumped.error());
  if (unreadable) return report_engine_error(*unreadable);
  return kExitOk;
}

}  // namespace zarnith::tool
