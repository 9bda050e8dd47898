// A logged row is validated again when it is replayed, as the write path validated it; replay
// decodes the values only where decoding alone cannot show that they are valid.
#include <gtest/gtest.h>

#include <cmath>

#include "database_support.hpp"
#include "record/payload_v2.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {
namespace {

using namespace testing;

// Builds a one-segment field that carries the given constraints, for cases where a rule must apply
// to the replayed value.
FieldDef constrained(std::string name, Type type, std::vector<Constraint> constraints) {
  return FieldDef{FieldPath::unchecked({std::move(name)}), std::move(type), std::move(constraints)};
}

// One table row: the collection's fields, the key and value to log, the logged operation, and the
// error replay must report.
struct LoggedRowCase {
  const char* name;
  std::vector<FieldDef> fields;  // the first is the primary key
  ScalarValue pk;
  RowValue value;  // of the second field, written without the write path's checks
  RecordOp op;
  std::string error;  // empty when replay accepts the record
};

// Cases come in pairs, one accepted and one refused, so each replay check fires only on its own
// condition: -5 passes where no rule exists, a NaN key fails while 1.5 passes, and a rule nested
// in an object reports the dotted path o.n.
TEST(ReplayValidation, RefusesWhatTheWritePathRefusesAndNothingElse) {
  const Type int64 = Type::scalar(TypeTag::Int64);
  const auto min_zero = Constraint::with_i64(ConstraintKind::MinI64, 0);
  const FieldDef id = field("id", int64);
  const FieldDef float_id = field("id", Type::scalar(TypeTag::Float64));
  const FieldDef colour = field("colour", Type::enumeration({"red", "green"}));
  const FieldDef nested_rule = field("o", Type::object({constrained("n", int64, {min_zero})}));
  const RowValue blue = text("blue");
  const std::vector<LoggedRowCase> cases = {
      {"no rules", {id, field("n", int64)}, ScalarValue(std::int64_t{1}), i64(-5), RecordOp::Insert, ""},
      {"a finite float key", {float_id, field("n", int64)}, ScalarValue(1.5), i64(1), RecordOp::Insert, ""},
      {"a NaN key", {float_id, field("n", int64)}, ScalarValue(std::nan("")), i64(1), RecordOp::Insert,
       "validation error: primary key float must be finite (not NaN or infinity)"},
      {"a constraint met", {id, constrained("n", int64, {min_zero})}, ScalarValue(std::int64_t{1}), i64(0),
       RecordOp::Replace, ""},
      {"a constraint broken", {id, constrained("n", int64, {min_zero})}, ScalarValue(std::int64_t{1}), i64(-1),
       RecordOp::Insert, "validation error at n: value -1 is below minimum 0"},
      {"an enum variant", {id, colour}, ScalarValue(std::int64_t{1}), text("red"), RecordOp::Insert, ""},
      {"an unknown enum variant", {id, colour}, ScalarValue(std::int64_t{1}), blue, RecordOp::Insert,
       "validation error at colour: enum value must be one of [\"red\", \"green\"]"},
      {"a rule inside an object", {id, nested_rule}, ScalarValue(std::int64_t{1}),
       RowValue(RowValue::Object{{"n", i64(-2)}}), RecordOp::Insert,
       "validation error at o.n: value -2 is below minimum 0"},
  };
  for (const LoggedRowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh in-memory database, so collection "c" is registered with exactly
    // that case's fields.
    auto db = *Database::open_in_memory();
    const CollectionId collection = *db.register_collection_with_indexes("c", c.fields, {}, "id");
    const Catalog& catalog = db.committed().catalog;
    const CollectionInfo& info = *catalog.get(collection);
    // Only the second field is given a value; the key travels separately as c.pk and is typed by
    // the first field.
    const std::vector<FieldValue> values{{&info.fields[1], c.value}};
    // The payload carries the collection's current id and schema version so that
    // validate_stored_record can resolve it against the committed catalog.
    Bytes payload = *encode_record_payload_v2_op(info.id, info.schema_version, c.op, c.pk, info.fields[0].type, values);
    RecordCollections collections(catalog);
    auto checked = validate_stored_record(collections, payload);
    // error_text yields "<ok>" on success, which is why an empty expected error is mapped to it.
    EXPECT_EQ(error_text(checked), c.error.empty() ? "<ok>" : c.error);
    // On success the decoded prefix must keep the logged operation, so a Replace is not read back
    // as an Insert.
    if (checked) EXPECT_EQ(checked->prefix.op, c.op);
  }
}

}  // namespace
}  // namespace zarnith
