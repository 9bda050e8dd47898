// Stored rows read one field, or the whole tree, without the record decoder where the payload allows;
// every such read must give what the decoder gives.
#include <gtest/gtest.h>

#include <random>

#include "database_support.hpp"
#include "record/payload_any.hpp"
#include "rows/row_paths.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {
namespace {

using namespace testing;

// Declares a field whose path has several segments, such as {"a", "x"}, instead of an object-typed
// field with a member.
FieldDef nested(std::vector<std::string> segments, Type type) {
  return FieldDef{FieldPath::unchecked(std::move(segments)), std::move(type), {}};
}

Type scalar(TypeTag tag) { return Type::scalar(tag); }

// Every kind of value, absent optionals and empty lists among them.
std::vector<FieldDef> every_kind_of_field() {
  return {field("id", scalar(TypeTag::Int64)),
          field("flag", scalar(TypeTag::Bool)),
          field("u", scalar(TypeTag::Uint64)),
          field("f", scalar(TypeTag::Float64)),
          field("s", scalar(TypeTag::String)),
          field("b", scalar(TypeTag::Bytes)),
          field("uuid", scalar(TypeTag::Uuid)),
          field("t", scalar(TypeTag::Timestamp)),
          field("maybe", Type::optional(scalar(TypeTag::String))),
          field("list", Type::list(scalar(TypeTag::Int64))),
          field("obj", Type::object({field("a", scalar(TypeTag::Int64)), field("b", Type::optional(scalar(TypeTag::String)))})),
          field("color", Type::enumeration({"red", "green"}))};
}

// Fills every field of every_kind_of_field with random values. The caller's seeded rng makes each
// row differ while fixing the whole sequence. Edge values appear: empty strings, bytes and lists,
// negative zero in about a third of rows, and "maybe" or "obj.b" absent in about half.
RowTree row_of_every_kind(std::mt19937_64& rng, std::int64_t id) {
  RowValue::Object obj{{"a", i64(static_cast<std::int64_t>(rng() % 100) - 50)},
                       {"b", rng() % 2 ? text(std::string(rng() % 40, 'x')) : RowValue::null()}};
  RowValue::List list;
  for (std::uint64_t i = 0, n = rng() % 4; i < n; ++i) list.push_back(i64(static_cast<std::int64_t>(rng())));
  // Only the first uuid byte varies between rows.
  Uuid uuid;
  uuid.bytes[0] = static_cast<std::uint8_t>(rng());
  RowTree row{{"id", i64(id)},
              {"flag", RowValue(ScalarValue(rng() % 2 == 0))},
              {"u", RowValue(ScalarValue(static_cast<std::uint64_t>(rng())))},
              {"f", RowValue(ScalarValue(rng() % 3 ? static_cast<double>(rng() % 1000) / 7 : -0.0))},
              {"s", text(std::string(rng() % 30, 'a' + static_cast<char>(rng() % 26)))},
              {"b", RowValue(ScalarValue::bytes(Bytes(rng() % 20, 7)))},
              {"uuid", RowValue(ScalarValue(uuid))},
              {"t", RowValue(ScalarValue(Timestamp{static_cast<std::int64_t>(rng() % 1000000)}))},
              {"list", RowValue(std::move(list))},
              {"obj", RowValue(std::move(obj))},
              {"color", text(rng() % 2 ? "red" : "green")}};
  // The top-level optional is omitted when absent, while obj.b uses an explicit null, so both
  // forms of absence are written.
  if (rng() % 2) row.emplace("maybe", text("here"));
  return row;
}

// The tree the record decoder gives for the row's payload.
RowTree decoded(const Catalog& catalog, const StoredRow& row) {
  auto stored = decode_stored_record(catalog, row.payload());
  EXPECT_TRUE(stored) << error_text(stored);
  // The decode failure is already recorded above. Returning an empty tree makes the comparison
  // that follows fail as well, instead of dereferencing a missing value.
  if (!stored) return {};
  return row_tree_of_record(std::move(stored->record), stored->collection.pk_name());
}

// For each stored row, tree_of must give the decoded tree. For each path, value_at must find a
// value exactly when the decoded tree has one, and that value must be equal. scalar_at must find
// one only where the value is a scalar. A path that names nothing, or that goes below a scalar or
// a list, must give an empty result rather than an error.
void expect_reads_agree(const Database& db, CollectionId id, const std::vector<std::vector<std::string>>& paths) {
  const DbState& state = db.committed();
  std::size_t rows = 0;
  state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string&, const StoredRow& row) {
    ++rows;
    const RowTree expected = decoded(state.catalog, row);
    EXPECT_EQ(tree_of(row), expected);
    for (const auto& path : paths) {
      SCOPED_TRACE(FieldPath::unchecked(path).debug());
      const RowValue* value = find_row_value(expected, path);
      auto read = row.value_at(path);
      ASSERT_TRUE(read) << error_text(read);
      EXPECT_EQ(read->has_value(), value != nullptr);
      if (value && *read) {
        EXPECT_EQ(**read, *value);
      }
      auto scalar = row.scalar_at(path);
      ASSERT_TRUE(scalar) << error_text(scalar);
      EXPECT_EQ(scalar->has_value(), value != nullptr && value->scalar() != nullptr);
      // Compared by their bytes: a NaN is not equal to itself.
      if (value && value->scalar() && *scalar) {
        EXPECT_EQ(canonical_key_bytes(**scalar), canonical_key_bytes(*value->scalar()));
      }
    }
  });
  // Guards against an empty scan passing without checking anything.
  EXPECT_GT(rows, 0u);
}

// 60 rows are written under the first schema and 20 under a version with an optional "extra"
// field, which the odd keys set. The readers must therefore handle payloads of both versions. The
// paths cover each field, the object's members, and names that do not exist.
TEST(StoredRowReads, OneFieldAndWholeTreeAgreeWithTheDecoder) {
  Database db = *Database::open_in_memory();
  CollectionId id = *db.register_collection_with_indexes("kinds", every_kind_of_field(), {}, "id");
  std::mt19937_64 rng(1213);
  for (std::int64_t k = 0; k < 60; ++k) {
    auto inserted = db.insert(id, row_of_every_kind(rng, k));
    ASSERT_TRUE(inserted) << error_text(inserted);
  }
  // A later version adds a field: rows of both versions are held side by side.
  std::vector<FieldDef> fields = every_kind_of_field();
  fields.push_back(field("extra", Type::optional(scalar(TypeTag::Int64))));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(id, fields, {}));
  for (std::int64_t k = 60; k < 80; ++k) {
    RowTree row = row_of_every_kind(rng, k);
    if (k % 2) row.emplace("extra", i64(k));
    ASSERT_TRUE(db.insert(id, std::move(row)));
  }
  expect_reads_agree(db, id,
                     {{"id"}, {"flag"}, {"u"}, {"f"}, {"s"}, {"b"}, {"uuid"}, {"t"}, {"maybe"}, {"list"}, {"obj"},
                      {"obj", "a"}, {"obj", "b"}, {"obj", "none"}, {"color"}, {"extra"}, {"none"}, {"id", "x"},
                      {"list", "x"}, {"s", "x"}});
}

TEST(StoredRowReads, MultiSegmentFieldsAreReadThroughTheDecoder) {
  Database db = *Database::open_in_memory();
  CollectionId id = *db.register_collection_with_indexes(
      "nested",
      {field("id", scalar(TypeTag::Int64)), nested({"a", "x"}, scalar(TypeTag::Int64)),
       nested({"a", "y"}, Type::optional(scalar(TypeTag::String))), field("top", scalar(TypeTag::Float64))},
      {}, "id");
  for (std::int64_t k = 0; k < 10; ++k) {
    RowValue::Object a{{"x", i64(k * 3)}};
    // Odd keys carry "a.y"; even keys leave the optional member out.
    if (k % 2) a.emplace("y", text("y" + std::to_string(k)));
    ASSERT_TRUE(db.insert(id, RowTree{{"id", i64(k)}, {"a", RowValue(std::move(a))}, {"top", RowValue(ScalarValue(0.5 * k))}}));
  }
  expect_reads_agree(db, id, {{"id"}, {"a"}, {"a", "x"}, {"a", "y"}, {"top"}, {"a", "z"}});
}

// Checking a payload without building its values accepts exactly the payloads the decoder accepts:
// every stored payload, and each of them with one byte changed, cut short or lengthened.
TEST(StoredRowReads, CheckingAcceptsWhatDecodingAccepts) {
  Database db = *Database::open_in_memory();
  CollectionId id = *db.register_collection_with_indexes("kinds", every_kind_of_field(), {}, "id");
  std::mt19937_64 rng(1214);
  for (std::int64_t k = 0; k < 20; ++k) ASSERT_TRUE(db.insert(id, row_of_every_kind(rng, k)));
  // The first declared field, "id", is the primary key, so its type is passed as pk_type.
  const CollectionInfo& info = *db.committed().catalog.get(id);
  const Type& pk_type = info.fields.front().type;
  std::size_t refused = 0, mutations = 0;
  // Compares both verdicts for one payload. `refused` counts payloads the decoder rejects, and
  // `mutations` counts every payload tried, including each unmodified one.
  auto expect_same_verdict = [&](ByteView payload) {
    const bool decodes = decode_record_payload_any(payload, "id", info.fields, pk_type).has_value();
    const bool checks = check_record_payload_any(payload, "id", info.fields, pk_type).has_value();
    EXPECT_EQ(checks, decodes) << "payload of " << payload.size() << " bytes, " << mutations << " tried before";
    refused += !decodes;
    ++mutations;
  };
  db.committed().latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string&, const StoredRow& row) {
    const Bytes payload(row.payload().begin(), row.payload().end());
    expect_same_verdict(payload);
    for (int m = 0; m < 200; ++m) {
      Bytes changed = payload;
      switch (rng() % 3) {
        // Replaces one byte, three times in four with 0, 1 or 2 and otherwise with any byte.
        case 0: changed[rng() % changed.size()] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3); break;
        // Cuts the payload to a strictly shorter length, which can be zero.
        case 1: changed.resize(rng() % changed.size()); break;
        case 2: changed.push_back(static_cast<std::uint8_t>(rng())); break;
      }
      expect_same_verdict(changed);
    }
  });
  EXPECT_GT(refused, mutations / 4);  // the mutations reach the checks
}

}  // namespace
}  // namespace zarnith
