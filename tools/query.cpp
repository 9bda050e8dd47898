// `zarnith query FILE SQL [PARAM ...] [--explain]`: runs one SELECT on a strict read-only open and
// prints each result row as one JSON line, or the plan instead of the rows.
//
// Rows are printed as the engine's iterator produces them, so a large result is never held whole:
// an ordered query is sorted externally through a private temporary file.
#include <fmt/format.h>

#include <filesystem>

#include "json_parameters.hpp"
#include "tool_output.hpp"
#include "verb_support.hpp"
#include "verbs.hpp"
#include "zarnith/database.hpp"
#include "zarnith/row_json.hpp"
#include "zarnith/sql.hpp"
#include "zarnith/sql_binding.hpp"

namespace zarnith::tool {

const char* const kQueryHelp =
    "usage: zarnith query FILE SQL [PARAM ...] [--explain]\n"
    "\n"
    "Open a database read-only, refusing a file whose log does not end cleanly, run one SELECT on\n"
    "it and print each result row as one line of JSON mapping the columns, in order, to their\n"
    "values:\n"
    "\n"
    "  $ zarnith query app.zdb 'SELECT name, city FROM people WHERE id >= ? ORDER BY name' 12\n"
    "  {\"name\":\"Barbara\",\"city\":\"Paris\"}\n"
    "  {\"name\":\"Grace\",\"city\":\"Paris\"}\n"
    "\n"
    "SQL is SELECT * | PATH {, PATH} FROM COLLECTION [WHERE CONDITION] [ORDER BY PATH [ASC | DESC]]\n"
    "[LIMIT N], where a CONDITION compares paths with ? parameters (= < <= > >=) and combines the\n"
    "comparisons with AND, OR and parentheses, and a PATH is a field's segments joined by dots.\n"
    "Each PARAM is the JSON text of the next ? in the statement, converted to the type of the field\n"
    "it is compared with: an integer for int64, uint64 and timestamp (microseconds since the Unix\n"
    "epoch) fields, a number for float64, true or false for bool, a string for string, hex text\n"
    "(32 digits, plain or grouped 8-4-4-4-12, optionally in braces or after \"urn:uuid:\") for uuid\n"
    "and standard base64 text for bytes. Null is refused, and lists, objects and enums cannot be\n"
    "compared.\n"
    "\n"
    "SELECT * gives every field of the collection's current schema in definition order; listed\n"
    "columns must be fields of it. Values are printed as 'zarnith dump' prints them; a column inside\n"
    "an object that a row lacks or holds as null is null. ORDER BY sorts through a temporary file.\n"
    "Rows without a value at its path come last, rows with equal values in the order of their\n"
    "primary key's key bytes (which need not be that of the key's values); DESC reverses both.\n"
    "The file is never written.\n"
    "\n"
    "  --explain   print the query plan instead of the rows (the parameters are still converted)\n";

namespace {

constexpr std::string_view kVerb = "query";

// One result row as a JSON object of its columns. A column listed twice is printed twice, so the
// members are appended rather than assigned by name.
nlohmann::ordered_json row_columns_to_json(const RowTree& row, std::span<const FieldPath> columns,
                                           std::span<const std::string> names) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  std::vector<const RowValue*> values = column_values(row, columns);
  for (std::size_t i = 0; i < values.size(); ++i) {
    members.push_back({names[i], values[i] ? nlohmann::ordered_json(row_value_to_json(*values[i])) : nullptr});
  }
  return out;
}

// Streams the rows of `query`.
int print_rows(const Database& db, const Query& query, std::span<const FieldPath> columns) {
  // Given a spill location, an ordered query sorts externally instead of collecting every row.
  std::optional<std::filesystem::path> spill_location;
  if (query.order_by) {
    std::error_code error;
    spill_location = std::filesystem::temp_directory_path(error);
    if (error) return report_failure(fmt::format("no temporary directory to sort in: {}", error.message()));
  }
  auto rows = db.query_iter(query, spill_location);
  if (!rows) return report_engine_error(rows.error());
  std::vector<std::string> names;
  for (const FieldPath& column : columns) names.push_back(column.dotted());
  while (true) {
    Result<StoredRow> row = rows->next();
    if (!row) return report_engine_error(row.error());
    if (!*row) return kExitOk;
    Result<RowTree> tree = row->tree();
    if (!tree) return report_engine_error(tree.error());
    // The status of a failed write to standard output is the tool's final flush to give.
    if (!print_out("{}\n", json_text(row_columns_to_json(*tree, columns, names)))) return kExitOk;
  }
}

// A parameter that does not fit (a validation error) is an error in the command line. A statement
// that names what the collection cannot compare or show (a query error) is refused like an engine
// error, but as its message alone: it is the statement's fault, not the engine's.
int report_bind_error(const DbError& error) {
  if (const auto* parameter = error.as<ValidationError>()) {
    return report_usage_error(kVerb, kQueryHelp, parameter->message);
  }
  if (const auto* statement = error.as<QueryError>()) return report_failure(statement->message);
  return report_engine_error(error);
}

}  // namespace

int run_query(const std::vector<std::string>& args) {
  static constexpr OptionSpec kOptions[] = {{"--explain"}};
  static constexpr std::string_view kRequiredOperands[] = {"SQL"};
  auto line = parse_command_line(kVerb, kQueryHelp, args, kOptions, {kRequiredOperands, true});
  if (!line) return kExitUsage;
  auto select = parse_select(line->operands.front());
  if (!select) return report_engine_error(select.error());
  // The parameters are checked before the file is opened: they are part of the command line.
  std::span<const std::string> parameter_texts = std::span(line->operands).subspan(1);
  if (parameter_texts.size() != select->param_count) {
    return report_usage_error(
        kVerb, kQueryHelp,
        fmt::format("expected {} SQL parameters, got {}", select->param_count, parameter_texts.size()));
  }
  auto parameters = parse_json_parameters(parameter_texts);
  if (!parameters) return report_bind_error(parameters.error());

  auto db = open_database(kVerb, line->file, RecoveryMode::Strict, false);
  if (!db) return db.error();
  auto id = db->collection_id_named(select->collection);
  if (!id) return report_engine_error(id.error());
  auto collection = db->collection(*id);
  if (!collection) return report_engine_error(collection.error());
  JsonParameterConverter converter(*parameters);
  auto bound = bind_select(*select, **collection, converter);
  if (!bound) return report_bind_error(bound.error());

  if (line->has_flag("--explain")) {
    auto plan = db->explain_query(bound->query);
    if (!plan) return report_engine_error(plan.error());
    print_out("{}", *plan);
    return kExitOk;
  }
  return print_rows(*db, bound->query, bound->columns);
}

}  // namespace zarnith::tool
