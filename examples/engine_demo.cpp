// The engine end to end on a real file: opens (creating) FILE, registers two collections on the
// first run, and on every run writes rows through each kind of write: inserts, a replacement, a
// delete, a committed transaction, a rolled-back one and an insert the unique index refuses. Each
// run first counts the rows it finds, so a second run shows the first run's rows after a reopen.
//
//   engine_demo FILE
//
// Two options, left out of the usage text, leave the file in a state the tool's tests look for:
//   --force-schema-version       after the run, a forced schema version of "people" with a new
//                                required field and a new unique index: the stored rows lack the
//                                field until a backfill, the index is empty until a rebuild
//   --plant-stray-index-entries  after the run, one more transaction written below the Database API
//                                with index entries that no row accounts for: one in a declared
//                                index, one in an index the collection does not declare
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "db/database_internals.hpp"
#include "db/segment_write.hpp"

using namespace zarnith;

namespace {

enum class Plant { Nothing, StrayIndexEntries, ForcedSchemaVersion };

constexpr std::uint64_t kPlantedTxnId = 1'000'000;

ScalarValue text(std::string s) { return ScalarValue::string(std::move(s)); }

FieldDef field(std::vector<std::string> path, Type type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath::unchecked(std::move(path)), std::move(type), std::move(constraints)};
}

IndexDef index(std::string name, std::vector<std::string> path, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath::unchecked(std::move(path)), kind};
}

// People: one-segment fields, a unique and a non-unique index.
std::vector<FieldDef> people_fields() {
  return {
      field({"id"}, Type::scalar(TypeTag::Int64), {Constraint::with_i64(ConstraintKind::MinI64, 1)}),
      field({"name"}, Type::scalar(TypeTag::String),
            {Constraint::plain(ConstraintKind::NonEmpty), Constraint::with_u64(ConstraintKind::MaxLength, 100)}),
      field({"email"}, Type::scalar(TypeTag::String), {Constraint::plain(ConstraintKind::Email)}),
      field({"city"}, Type::optional(Type::scalar(TypeTag::String))),
      field({"tags"}, Type::list(Type::scalar(TypeTag::String)), {Constraint::with_u64(ConstraintKind::MaxLength, 8)}),
      field({"active"}, Type::scalar(TypeTag::Bool)),
  };
}

// Devices: the owner is held at two-segment paths, one of them indexed; the other fields cover
// the remaining value kinds.
std::vector<FieldDef> device_fields() {
  return {
      field({"serial"}, Type::scalar(TypeTag::String), {Constraint::regex("^dev-[0-9]+$")}),
      field({"kind"}, Type::enumeration({"phone", "sensor"})),
      field({"owner", "name"}, Type::scalar(TypeTag::String)),
      field({"owner", "level"}, Type::scalar(TypeTag::Uint64), {Constraint::with_u64(ConstraintKind::MaxU64, 100)}),
      field({"key"}, Type::scalar(TypeTag::Uuid)),
      field({"firmware"}, Type::scalar(TypeTag::Bytes)),
      field({"seen"}, Type::scalar(TypeTag::Timestamp)),
      field({"readings"}, Type::list(Type::scalar(TypeTag::Float64))),
  };
}

RowTree person(std::int64_t id, std::string name, std::optional<std::string> city) {
  RowTree row;
  row["id"] = ScalarValue(id);
  row["name"] = text(std::move(name));
  row["email"] = text(fmt::format("person{}@example.com", id));
  row["city"] = city ? RowValue(text(std::move(*city))) : RowValue::null();
  row["tags"] = RowValue::List{text("staff"), text(fmt::format("team-{}", id % 3))};
  row["active"] = ScalarValue(id % 2 == 1);
  return row;
}

RowTree device(int run) {
  Uuid key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 17 + run);
  RowTree row;
  row["serial"] = text(fmt::format("dev-{}", run));
  row["kind"] = text("sensor");
  row["owner"] = RowTree{{"name", text("Ada")}, {"level", ScalarValue(std::uint64_t(run))}};
  row["key"] = ScalarValue(key);
  row["firmware"] = ScalarValue::bytes({0x00, 0x01, 0xfe, 0xff});
  row["seen"] = ScalarValue(Timestamp{1'700'000'000'000'000 + run});
  // A warming-up sensor reports NaN and a saturated one the infinities; only keys must be finite.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  row["readings"] = RowValue::List{ScalarValue(20.5), ScalarValue(std::nan("")), ScalarValue(kInf), ScalarValue(-kInf)};
  return row;
}

std::size_t count_rows(const Database& db, CollectionId id) {
  std::size_t n = 0;
  db.committed().latest.for_each_with_prefix(collection_row_prefix(id), [&n](const auto&, const auto&) { ++n; });
  return n;
}

Result<CollectionId> ensure_collection(Database& db, std::string_view name, std::vector<FieldDef> fields,
                                       std::vector<IndexDef> indexes, std::string_view primary_field) {
  if (auto id = db.committed().catalog.lookup_name(name)) return *id;
  CollectionId id = ZARNITH_TRY(db.register_collection_with_indexes(name, std::move(fields), std::move(indexes),
                                                                    primary_field));
  fmt::print("registered \"{}\" as collection {}\n", name, id);
  return id;
}

// Commits `segments` as one transaction straight into the log. The database's in-memory state does
// not learn of it; nothing uses that state afterwards.
Status append_transaction(Database& db, std::vector<SegmentPayload> segments) {
  std::uint16_t format_minor = db.format_minor();
  auto committed = commit_write_txn_v6(db.store(), db.seg_start(), format_minor, kPlantedTxnId, segments);
  if (!committed) return fail(std::move(committed.error().error));
  return {};
}

Status plant(Database& db, Plant what, CollectionId people, std::int64_t indexed_person) {
  if (what == Plant::StrayIndexEntries) {
    Bytes pk_key = canonical_key_bytes(ScalarValue(indexed_person));
    std::vector<IndexEntry> entries{
        {"by_city", canonical_key_bytes(text("Atlantis")), pk_key, people, IndexKind::NonUnique, false},
        {"by_shoe_size", canonical_key_bytes(ScalarValue(std::int64_t{42})), pk_key, people, IndexKind::Unique, false},
    };
    ZARNITH_CHECK(append_transaction(db, {{SegmentType::Index, encode_index_payload(entries)}}));
    fmt::print("planted index entries for person {}: city \"Atlantis\" in \"by_city\", 42 in undeclared "
               "\"by_shoe_size\"\n",
               indexed_person);
  } else if (what == Plant::ForcedSchemaVersion) {
    const CollectionInfo& info = *db.committed().catalog.get(people);
    std::vector<FieldDef> fields = info.fields;
    fields.push_back(field({"age"}, Type::scalar(TypeTag::Int64)));
    std::vector<IndexDef> indexes = info.indexes;
    indexes.push_back(index("one_per_city", {"city"}, IndexKind::Unique));
    std::uint32_t version =
        ZARNITH_TRY(db.register_schema_version_with_indexes_force(people, std::move(fields), std::move(indexes)));
    fmt::print("forced schema version {} of \"people\": new required field \"age\" and unique index "
               "\"one_per_city\", neither backfilled nor rebuilt\n",
               version);
  }
  return {};
}

Status run(Database& db, Plant what) {
  CollectionId people = ZARNITH_TRY(ensure_collection(
      db, "people", people_fields(),
      {index("by_email", {"email"}, IndexKind::Unique), index("by_city", {"city"}, IndexKind::NonUnique)}, "id"));
  CollectionId devices = ZARNITH_TRY(ensure_collection(
      db, "devices", device_fields(), {index("by_owner", {"owner", "name"}, IndexKind::NonUnique)}, "serial"));

  // One device per run, so the device count numbers the runs and keeps each run's keys apart.
  int run = static_cast<int>(count_rows(db, devices)) + 1;
  fmt::print("run {}: found {} rows in \"people\" and {} in \"devices\"\n", run, count_rows(db, people),
             count_rows(db, devices));
  const std::int64_t base = 10 * run;

  ZARNITH_CHECK(db.insert(people, person(base + 1, "Ada", "Lyon")));
  ZARNITH_CHECK(db.insert(people, person(base + 2, "Grace", "Lyon")));
  ZARNITH_CHECK(db.insert(people, person(base + 3, "Linus", std::nullopt)));
  fmt::print("inserted people {}, {}, {}\n", base + 1, base + 2, base + 3);
  ZARNITH_CHECK(db.insert(people, person(base + 2, "Grace", "Paris")));
  fmt::print("replaced person {}: city Lyon -> Paris\n", base + 2);
  ZARNITH_CHECK(db.remove(people, ScalarValue(base + 3)));
  fmt::print("deleted person {}\n", base + 3);

  ZARNITH_CHECK(db.begin_transaction());
  ZARNITH_CHECK(db.insert(devices, device(run)));
  ZARNITH_CHECK(db.insert(people, person(base + 4, "Barbara", "Paris")));
  ZARNITH_CHECK(db.commit_txn_staging());
  fmt::print("committed one transaction: device \"dev-{}\" and person {}\n", run, base + 4);

  ZARNITH_CHECK(db.begin_transaction());
  ZARNITH_CHECK(db.insert(people, person(base + 5, "Edsger", std::nullopt)));
  db.rollback();
  fmt::print("rolled back a transaction that inserted person {}\n", base + 5);

  RowTree duplicate = person(base + 6, "Ada", std::nullopt);
  duplicate["email"] = text(fmt::format("person{}@example.com", base + 1));
  auto refused = db.insert(people, std::move(duplicate));
  fmt::print("person {} with person {}'s email: {}\n", base + 6, base + 1,
             refused ? "accepted" : "refused (" + refused.error().display() + ")");

  fmt::print("now \"people\" has {} rows and \"devices\" {}\n", count_rows(db, people), count_rows(db, devices));
  return plant(db, what, people, base + 1);
}

}  // namespace

int main(int argc, char** argv) {
  Plant what = Plant::Nothing;
  if (argc == 3 && std::string_view(argv[2]) == "--plant-stray-index-entries") {
    what = Plant::StrayIndexEntries;
  } else if (argc == 3 && std::string_view(argv[2]) == "--force-schema-version") {
    what = Plant::ForcedSchemaVersion;
  } else if (argc != 2) {
    fmt::print(stderr, "usage: engine_demo FILE\n");
    return 2;
  }
  auto db = Database::open_with_options(argv[1], RecoveryMode::AutoTruncate, true);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().display());
    return 1;
  }
  if (auto done = run(*db, what); !done) {
    fmt::print(stderr, "{}\n", done.error().display());
    return 1;
  }
  return 0;
}
