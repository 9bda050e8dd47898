// The engine's own durable single-row insert, as the Python comparison measures it through the
// module: one collection (id Int64 primary key, name String, score Float64), each insert its own
// durable commit. Prints one JSON object with the microseconds per insert.
//
//   durable_insert DIR [ROWS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zarnith/database.hpp"

using namespace zarnith;

namespace {

FieldDef field(std::string name, TypeTag tag) { return FieldDef{FieldPath::unchecked({std::move(name)}), Type::scalar(tag), {}}; }

RowTree row(std::int64_t id) {
  return RowTree{{"id", RowValue(ScalarValue(id))},
                 {"name", RowValue(ScalarValue::string("name-" + std::to_string(id)))},
                 {"score", RowValue(ScalarValue(static_cast<double>(id) * 0.5))}};
}

[[noreturn]] void die(const DbError& error) {
  std::fprintf(stderr, "durable_insert: %s\n", error.display().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: durable_insert DIR [ROWS]\n");
    return 2;
  }
  const std::filesystem::path path = std::filesystem::path(argv[1]) / "engine_durable.zdb";
  const std::int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000;
  std::filesystem::remove(path);
  auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
  if (!db) die(db.error());
  auto items = db->register_collection_with_indexes(
      "items", {field("id", TypeTag::Int64), field("name", TypeTag::String), field("score", TypeTag::Float64)}, {}, "id");
  if (!items) die(items.error());
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t id = 0; id < rows; ++id) {
    if (auto inserted = db->insert(*items, row(id)); !inserted) die(inserted.error());
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("{\"rows\": %lld, \"us_per_insert\": %.3f}\n", static_cast<long long>(rows), elapsed.count() / rows);
  std::filesystem::remove(path);
  return 0;
}
