// The write paths against the limits every reader enforces: what a write puts in the log must open
// again, and a write that could not is refused before anything reaches the log.
#include <gtest/gtest.h>

#include "catalog/codec.hpp"
#include "database_support.hpp"
#include "db/segment_write.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {
namespace {

using namespace zarnith::testing;

// Number of bytes fields, b0 to b4, in the test collection; bytes_row spreads its total over them.
constexpr std::size_t kBytesFields = 5;

// t(id Int64, b0 .. b4 Bytes): five fields of up to 16 MiB make records of up to 80 MiB.
CollectionId register_bytes_fields(Database& db) {
  std::vector<FieldDef> fields{field("id", Type::scalar(TypeTag::Int64))};
  for (std::size_t i = 0; i < kBytesFields; ++i) fields.push_back(field("b" + std::to_string(i), Type::scalar(TypeTag::Bytes)));
  return *db.register_collection_with_indexes("t", std::move(fields), {}, "id");
}

// A row whose fields hold `total` bytes in all, spread evenly.
RowTree bytes_row(std::int64_t id, std::size_t total) {
  RowTree row{{"id", i64(id)}};
  for (std::size_t i = 0; i < kBytesFields; ++i) {
    // The first total % 5 fields take one extra byte, so a total of 7 gives 2, 2, 1, 1, 1, and the
    // sizes always add up to total.
    std::size_t n = total / kBytesFields + (i < total % kBytesFields ? 1 : 0);
    row.emplace("b" + std::to_string(i), RowValue(ScalarValue::bytes(Bytes(n, static_cast<std::uint8_t>(i)))));
  }
  return row;
}

// What a record of this collection takes beyond the bytes of its fields.
std::size_t record_overhead(const Database& db, CollectionId id) {
  // Plans a row with five empty fields; the tests assume each added field byte adds one payload
  // byte, so the limit minus this overhead is the largest total that fits.
  return plan_insert_row(db.committed().catalog, id, bytes_row(1, 0))->payload.size();
}

TEST(WriteLimits, RecordPayloadUpToTheSegmentLimitIsWrittenOneAboveIsRefused) {
  const std::string refused = "validation error: record payload length 67108865 exceeds maximum 67108864";
  // Runs once with a standalone insert and once inside an explicit transaction; in both, the row
  // one byte too large is refused and the row at the limit still goes through.
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "on its own");
    auto db = *Database::open_in_memory();
    CollectionId t = register_bytes_fields(db);
    // at_limit + 1 field bytes make the payload exactly one byte above kMaxSegmentPayload.
    const std::size_t at_limit = kMaxSegmentPayload - record_overhead(db, t);
    std::size_t len = *db.store().len();
    if (in_transaction) ASSERT_TRUE(db.begin_transaction());
    EXPECT_EQ(error_text(db.insert(t, bytes_row(1, at_limit + 1))), refused);
    if (!in_transaction) EXPECT_EQ(*db.store().len(), len) << "nothing written";
    EXPECT_FALSE(*db.get(t, std::int64_t{1}));
    ASSERT_TRUE(db.insert(t, bytes_row(2, at_limit)));
    if (in_transaction) ASSERT_TRUE(db.commit_txn_staging()) << "the transaction stays usable";
    // Reopening from the snapshot checks that a record at the limit reads back and the refused row
    // left nothing behind.
    auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
    ASSERT_TRUE(reopened) << error_text(reopened);
    EXPECT_EQ(tree_of(*reopened->get(t, std::int64_t{2})), bytes_row(2, at_limit));
    EXPECT_FALSE(*reopened->get(t, std::int64_t{1}));
  }
}

TEST(WriteLimits, BackfillThatWouldOverfillARecordIsRefused) {
  // Four fields hold the row's bytes; a forced version adds the fifth, which the backfill fills.
  auto db = *Database::open_in_memory();
  CollectionId t = register_bytes_fields(db);
  const std::size_t at_limit = kMaxSegmentPayload - record_overhead(db, t);
  // Dropping b4 through a forced schema version lets the row be inserted with four fields;
  // restoring it afterwards makes b4 a new field for the backfill to fill.
  std::vector<FieldDef> fields = db.committed().catalog.get(t)->fields;
  const FieldDef fifth = fields.back();
  fields.pop_back();
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, fields, {}));
  RowTree row = bytes_row(1, at_limit);
  const std::size_t fifth_len = row.at("b4").scalar()->get_if<Bytes>()->size();
  row.erase("b4");
  ASSERT_TRUE(db.insert(t, row));
  fields.push_back(fifth);
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(t, fields, {}));
  std::size_t len = *db.store().len();
  // One byte more than b4's share puts the record one byte above the limit; the refusal writes
  // nothing and leaves no transaction open, and the exact share then fits.
  EXPECT_EQ(error_text(db.backfill_top_level_field_with_value(t, "b4", ScalarValue::bytes(Bytes(fifth_len + 1)))),
            "validation error: record payload length 67108865 exceeds maximum 67108864");
  EXPECT_EQ(*db.store().len(), len) << "nothing written";
  EXPECT_FALSE(db.in_transaction());
  ASSERT_TRUE(db.backfill_top_level_field_with_value(t, "b4", ScalarValue::bytes(Bytes(fifth_len))));
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ((tree_of(*reopened->get(t, std::int64_t{1}))).at("b4").scalar()->get_if<Bytes>()->size(), fifth_len);
}

TEST(WriteLimits, IndexEntriesOfOneWriteSpreadOverSeveralSegments) {
  // Five indexes on one 15 MiB text: the insert's entries take 75 MiB.
  auto db = *Database::open_in_memory();
  std::vector<IndexDef> indexes;
  for (int i = 0; i < 5; ++i) {
    indexes.push_back(IndexDef{"by_s" + std::to_string(i), FieldPath::unchecked({"s"}), IndexKind::NonUnique});
  }
  CollectionId t = *db.register_collection_with_indexes(
      "t", {field("id", Type::scalar(TypeTag::Int64)), field("s", Type::scalar(TypeTag::String))}, indexes, "id");
  // 15 << 20 is 15 MiB, so with five indexes on s the entries total 75 MiB, above the 64 MiB
  // maximum of one segment.
  const std::string long_text(15 << 20, 'x');
  ASSERT_TRUE(db.insert(t, RowTree{{"id", i64(1)}, {"s", text(long_text)}}));
  // The index entries of the one insert are split over two Index segments inside the same
  // transaction, followed by its Record, the commit and the manifest.
  EXPECT_EQ(log_tail(db, 6), (std::vector<std::string>{"TxnBegin", "Index", "Index", "Record", "TxnCommit", "Manifest"}));
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->committed().indexes, db.committed().indexes);
  // Each index, including the last, must hold its single entry after reopening.
  EXPECT_EQ(reopened->committed().indexes.entries_of_index(t, "by_s4", IndexKind::NonUnique).size(), 1u);
}

TEST(WriteLimits, CatalogRecordUpToTheSegmentLimitIsWrittenOneAboveIsRefused) {
  // An enum's variant names make the record as long as wanted.
  auto fields_with_names_of = [](std::size_t total) {
    std::vector<std::string> names;
    // The five enum names a to e share total, with a taking the remainder; for total 12, a has 4
    // characters and the others 2 each.
    for (char c : {'a', 'b', 'c', 'd', 'e'}) names.emplace_back(total / 5 + (c == 'a' ? total % 5 : 0), c);
    return std::vector<FieldDef>{field("id", Type::scalar(TypeTag::Int64)), field("e", Type::enumeration(std::move(names)))};
  };
  auto record_size = [&](std::variant<CreateCollectionRecord, NewSchemaVersionRecord> entry) {
    return encode_catalog_payload(CatalogRecordWire{std::move(entry)}).size();
  };
  const std::string refused =
      "schema error: incompatible schema change: catalog record exceeds a storage limit: segment payload length "
      "67108865 exceeds maximum 67108864";
  auto db = *Database::open_in_memory();

  // Encoding with empty names gives the record's fixed size, so the limit minus it is the name
  // length at which the record exactly fits, assuming each name character adds one byte.
  const std::size_t create_at_limit =
      kMaxSegmentPayload - record_size(CreateCollectionRecord{"t", 1, 1, fields_with_names_of(0), {}, "id"});
  std::size_t len = *db.store().len();
  EXPECT_EQ(error_text(db.register_collection_with_indexes("t", fields_with_names_of(create_at_limit + 1), {}, "id")),
            refused);
  EXPECT_EQ(*db.store().len(), len) << "nothing written";
  ASSERT_TRUE(db.register_collection_with_indexes("t", fields_with_names_of(create_at_limit), {}, "id"));

  const std::size_t version_at_limit =
      kMaxSegmentPayload - record_size(NewSchemaVersionRecord{1, 2, fields_with_names_of(0), {}});
  len = *db.store().len();
  EXPECT_EQ(error_text(db.register_schema_version_with_indexes_force(1, fields_with_names_of(version_at_limit + 1), {})),
            refused);
  EXPECT_EQ(*db.store().len(), len) << "nothing written";
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(1, fields_with_names_of(version_at_limit), {}));
  auto reopened = Database::from_snapshot_bytes(*db.snapshot_bytes());
  ASSERT_TRUE(reopened) << error_text(reopened);
  // The version at the limit survives reopening, so collection 1 reads back at schema version 2.
  EXPECT_EQ(reopened->committed().catalog.get(1)->schema_version, 2u);
}

// Calls the commit routine directly with one Record segment a byte over the limit: it fails before
// writing, reports the file as restored and leaves the store's bytes equal to the original image.
TEST(WriteLimits, CommitRefusesASegmentAboveTheLimitBeforeWriting) {
  const Bytes image = *Database::open_in_memory()->snapshot_bytes();
  VecStore store(image);
  std::uint16_t minor = 6;
  std::vector<SegmentPayload> segments{{SegmentType::Record, Bytes(kMaxSegmentPayload + 1)}};
  auto committed = commit_write_txn_v6(store, kSegStart, minor, 1, segments);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().error.display(),
            "format error: invalid catalog payload: segment payload length 67108865 exceeds maximum 67108864");
  EXPECT_TRUE(committed.error().file_restored);
  EXPECT_EQ(store.bytes(), image);
}

}  // namespace
}  // namespace zarnith
