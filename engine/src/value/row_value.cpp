/*
 * Encodes, decodes and checks row values against a declared Type in a compact binary form.
 * Optionals carry a one-byte absent or present marker, and lists a u32 count followed by their
 * elements. Objects carry their declared members in declared order with no names or count, and
 * scalars and enums a tagged scalar. The three recursive workers share one case structure, and
 * their public wrappers undo partial work on failure by trimming the output or rewinding the
 * cursor. insert_value_at_path builds nested trees from a path of member names.
 */
#include "zarnith/row_value.hpp"

#include "base/file_format.hpp"

namespace zarnith {
namespace {

DbError type_mismatch() { return FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch); }
DbError truncated() { return FormatError::simple(FormatError::Kind::TruncatedRecordPayload); }

constexpr std::uint8_t kAbsent = 0x00;
constexpr std::uint8_t kPresent = 0x01;

Status encode_value(Bytes& out, const RowValue& value, const Type& declared) {
  switch (declared.tag()) {
    case TypeTag::Optional:
      if (value.is_null()) {
        out.push_back(kAbsent);
        return {};
      }
      out.push_back(kPresent);
      // The present marker is followed by the inner type's encoding of the same value.
      return encode_value(out, value, declared.inner());
    case TypeTag::List: {
      const RowValue::List* items = value.list();
      if (!items) return fail(type_mismatch());
      // A list no reader would accept must not reach the log.
      ZARNITH_CHECK(check_decode_entry_count(items->size()));
      append_le(out, static_cast<std::uint32_t>(items->size()));
      // Any element failure stops the list; the bytes already written are trimmed by
      // encode_row_value.
      for (const RowValue& item : *items) ZARNITH_CHECK(encode_value(out, item, declared.inner()));
      return {};
    }
    case TypeTag::Object: {
      const RowValue::Object* members = value.object();
      if (!members) return fail(type_mismatch());
      // Only declared members are written, in declared order and looked up by the first segment of
      // each path; extra members in the value are ignored.
      for (const FieldDef& member : declared.fields()) {
        auto it = members->find(member.path.first());
        // A declared member missing from the value is reported as a truncated payload.
        if (it == members->end()) return fail(truncated());
        ZARNITH_CHECK(encode_value(out, it->second, member.type));
      }
      return {};
    }
    case TypeTag::Enum: {
      const ScalarValue* text = value.scalar();
      if (!text || text->tag() != TypeTag::String) return fail(type_mismatch());
      // An enum is written as a tagged String scalar, so its text goes through the same scalar
      // encoder.
      return encode_tagged_scalar(out, *text, TypeTag::String);
    }
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: {
      const ScalarValue* scalar = value.scalar();
      if (!scalar) return fail(type_mismatch());
      return encode_tagged_scalar(out, *scalar, declared.tag());
    }
  }
  return fail(type_mismatch());
}

// The fewest bytes a value of `declared` can encode to: a tag byte for a scalar or an enum, a
// marker for an optional, a count for a list, and for an object the sum of its members (0 for an
// object without members).
std::size_t min_encoded_len(const Type& declared) {
  // Example: an Object with an Optional member and a List member needs at least 1 + 4 = 5 bytes.
  switch (declared.tag()) {
    case TypeTag::Optional: return 1;
    case TypeTag::List: return 4;
    case TypeTag::Object: {
      std::size_t sum = 0;
      for (const FieldDef& member : declared.fields()) sum += min_encoded_len(member.type);
      return sum;
    }
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp:
    case TypeTag::Enum: return 1;
  }
  return 1;
}

Result<RowValue> decode_value(Cursor& cursor, const Type& declared) {
  switch (declared.tag()) {
    case TypeTag::Optional: {
      std::uint8_t marker = ZARNITH_TRY(cursor.take_u8());
      if (marker == kAbsent) return RowValue::null();
      // Any marker other than 0x00 and 0x01 is refused.
      if (marker != kPresent) return fail(type_mismatch());
      return decode_value(cursor, declared.inner());
    }
    case TypeTag::List: {
      std::uint32_t count = ZARNITH_TRY(cursor.take_u32());
      ZARNITH_CHECK(check_decode_entry_count(count));
      // A count the remaining bytes cannot hold is refused before any element is decoded. Elements
      // of an Object type without members take no bytes, so for them the count stays bounded only
      // by the entry limit; the remaining length still bounds what is worth reserving up front.
      if (std::size_t least = min_encoded_len(declared.inner()); least > 0 && count > cursor.remaining() / least) {
        return fail(truncated());
      }
      RowValue::List items;
      // The reservation is capped at the remaining byte count, so a member-less element type with
      // a count of 100000 and 8 bytes left reserves 8 slots.
      items.reserve(std::min<std::size_t>(count, cursor.remaining()));
      for (std::uint32_t i = 0; i < count; ++i) {
        RowValue item = ZARNITH_TRY(decode_value(cursor, declared.inner()));
        items.push_back(std::move(item));
      }
      return RowValue(std::move(items));
    }
    case TypeTag::Object: {
      RowValue::Object members;
      for (const FieldDef& member : declared.fields()) {
        RowValue value = ZARNITH_TRY(decode_value(cursor, member.type));
        // Members are keyed by the first path segment; when two declared fields share it, only the
        // later value is kept.
        members.insert_or_assign(member.path.first(), std::move(value));
      }
      return RowValue(std::move(members));
    }
    case TypeTag::Enum: {
      std::string text = ZARNITH_TRY(decode_tagged_string(cursor));
      // Decoded enum text comes back as a plain String scalar.
      return RowValue(ScalarValue::string(std::move(text)));
    }
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: {
      ScalarValue scalar = ZARNITH_TRY(decode_tagged_scalar(cursor, declared.tag()));
      return RowValue(std::move(scalar));
    }
  }
  return fail(type_mismatch());
}

// decode_value's checks, step for step, without building the value.
Status check_value(Cursor& cursor, const Type& declared) {
  switch (declared.tag()) {
    case TypeTag::Optional: {
      std::uint8_t marker = ZARNITH_TRY(cursor.take_u8());
      if (marker == kAbsent) return {};
      if (marker != kPresent) return fail(type_mismatch());
      return check_value(cursor, declared.inner());
    }
    case TypeTag::List: {
      std::uint32_t count = ZARNITH_TRY(cursor.take_u32());
      ZARNITH_CHECK(check_decode_entry_count(count));
      // This is the same count guard as in decode_value, so checking and decoding accept the same
      // bytes.
      if (std::size_t least = min_encoded_len(declared.inner()); least > 0 && count > cursor.remaining() / least) {
        return fail(truncated());
      }
      for (std::uint32_t i = 0; i < count; ++i) ZARNITH_CHECK(check_value(cursor, declared.inner()));
      return {};
    }
    case TypeTag::Object: {
      for (const FieldDef& member : declared.fields()) ZARNITH_CHECK(check_value(cursor, member.type));
      return {};
    }
    case TypeTag::Enum: return check_tagged_scalar(cursor, TypeTag::String);
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: return check_tagged_scalar(cursor, declared.tag());
  }
  return fail(type_mismatch());
}

}  // namespace

std::optional<ScalarValue> RowValue::as_scalar() const& {
  // Copies the scalar; a non-scalar value gives nullopt.
  if (const ScalarValue* s = scalar()) return *s;
  return std::nullopt;
}

std::optional<ScalarValue> RowValue::into_scalar() && {
  // The rvalue form moves the scalar out, leaving this value's scalar moved-from.
  if (ScalarValue* s = std::get_if<ScalarValue>(&v_)) return std::move(*s);
  return std::nullopt;
}

Status encode_row_value(Bytes& out, const RowValue& value, const Type& declared) {
  const std::size_t start = out.size();
  // On failure the output is cut back to its length on entry, so earlier bytes in out are kept and
  // no half-written value remains.
  Status status = encode_value(out, value, declared);
  if (!status) out.resize(start);
  return status;
}

Result<RowValue> decode_row_value(Cursor& cursor, const Type& declared) {
  // The cursor is copied before decoding and restored on failure, so a failed decode consumes
  // nothing.
  const Cursor start = cursor;
  Result<RowValue> value = decode_value(cursor, declared);
  if (!value) cursor = start;
  return value;
}

Status check_row_value(Cursor& cursor, const Type& declared) {
  const Cursor start = cursor;
  Status checked = check_value(cursor, declared);
  if (!checked) cursor = start;
  return checked;
}

Status insert_value_at_path(RowTree& tree, std::span<const std::string> path, RowValue value) {
  if (path.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  RowTree* level = &tree;
  // Every segment but the last names an intermediate object, created empty when absent. For the
  // path {a, b} in an empty tree, a becomes {} and then a.b is set to the value.
  for (const std::string& segment : path.first(path.size() - 1)) {
    level = level->try_emplace(segment, RowValue::Object{}).first->second.object();
    // An existing intermediate that is not an object stops the walk with a type mismatch; objects
    // created at earlier levels stay in the tree.
    if (!level) return fail(type_mismatch());
  }
  // The last segment replaces any value already stored there.
  level->insert_or_assign(path.back(), std::move(value));
  return {};
}

}  // namespace zarnith
