// Row values: the field values of a row, and their byte encoding directed by the declared type.
//
// A RowValue is a Scalar, Null (the value of an absent Optional field), a List, or an Object (member
// name -> value, ordered by the names' bytes). A RowValue owns its subtree; copying one is a deep
// copy. A row tree is the Object map of one row: top-level field name -> value, a field whose path
// has several segments nested one Object per segment.
//
// A database state keeps its rows encoded (stored_row.hpp); row trees are what reading one gives.
// SharedRowTree shares a tree that is built once and read by several owners.
//
// Encoding (little-endian), chosen by the declared type; the bytes carry no tags of their own beyond
// the scalars':
//   scalar type    the tagged scalar
//   Optional T     00 for Null; otherwise 01 for each Optional layer, then the value as the innermost
//                  non-optional type (so Null of Optional Optional T is the single byte 00)
//   List T         u32 element count, at most 1,048,576, then each element as T
//   Object defs    for each member definition in order, the value of the member named by the first
//                  segment of its path, as the member's type; no count and no names. Members the
//                  type does not declare are not written; a missing declared member cannot be.
//   Enum           the text as a tagged String; variant membership is validation's concern
// The type fixes the shape of the bytes, so encoding and decoding recurse only as deep as the type.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zarnith/flat_map.hpp"
#include "zarnith/scalar.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

class RowValue {
 public:
  using List = std::vector<RowValue>;
  using Object = FlatMap<RowValue>;
  enum class Kind : std::uint8_t { Scalar, Null, List, Object };

  RowValue() : v_(NullValue{}) {}
  RowValue(ScalarValue scalar) : v_(std::move(scalar)) {}
  RowValue(List items) : v_(std::move(items)) {}
  RowValue(Object members) : v_(std::move(members)) {}
  static RowValue null() { return RowValue(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const ScalarValue* scalar() const { return std::get_if<ScalarValue>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  Object* object() { return std::get_if<Object>(&v_); }

  // A copy of the scalar of a Scalar value; nothing for the other variants.
  std::optional<ScalarValue> as_scalar() const&;
  // The same, moving the scalar out of this value.
  std::optional<ScalarValue> into_scalar() &&;

  // Scalars compare as ScalarValue does (IEEE for Float64), so a value holding a NaN is not equal to
  // itself.
  bool operator==(const RowValue&) const = default;

 private:
  std::variant<ScalarValue, NullValue, List, Object> v_;
};

using RowTree = RowValue::Object;
using SharedRowTree = std::shared_ptr<const RowTree>;

inline SharedRowTree share_row_tree(RowTree tree) { return std::make_shared<const RowTree>(std::move(tree)); }

// A new row tree holding only the given fields, each at its path. Fields that are not found are
// left out; fields under the same first segment share one Object, so selecting a.x and a.y from a
// row gives a: {x, y} whatever else a held.
RowTree row_subset_by_field_defs(const RowTree& tree, std::span<const FieldDef> fields);

// Appends the encoding of `value` as `declared`. On failure nothing is appended: a Null for a
// non-optional type, or a value of another shape, is RecordPayloadTypeMismatch; an Object value
// lacking a declared member is TruncatedRecordPayload; a text or byte string above 16 MiB, or a list
// above 1,048,576 elements, is InvalidCatalogPayload (readers refuse both).
Status encode_row_value(Bytes& out, const RowValue& value, const Type& declared);

// Reads one value of the declared type. On failure the cursor is left where it was.
Result<RowValue> decode_row_value(Cursor& cursor, const Type& declared);

// Steps over one value of the declared type without building it, accepting exactly what
// decode_row_value accepts. On failure the cursor is left where it was.
Status check_row_value(Cursor& cursor, const Type& declared);

// Places `value` at `path` in `tree`, replacing what was there, creating an empty Object for each
// missing member on the way. An empty path is InvalidFieldPath; a member on the way that holds
// something other than an Object is RecordPayloadTypeMismatch (and the tree is left unchanged).
Status insert_value_at_path(RowTree& tree, std::span<const std::string> path, RowValue value);

}  // namespace zarnith
