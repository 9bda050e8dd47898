#include "record/payload_v3.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.hpp"

namespace zarnith {
namespace {

DbError invalid_path() { return SchemaError::simple(SchemaError::Kind::InvalidFieldPath); }

Status append_path(Bytes& out, const FieldPath& path) {
  const auto& segments = path.segments();
  if (segments.empty() || segments.size() > kMaxPayloadPathSegments) return fail(invalid_path());
  for (const std::string& segment : segments) {
    if (segment.empty() || segment.size() > kMaxPayloadPathSegmentBytes || !is_valid_utf8(segment)) {
      return fail(invalid_path());
    }
  }
  out.push_back(static_cast<std::uint8_t>(segments.size()));
  for (const std::string& segment : segments) {
    append_le(out, static_cast<std::uint16_t>(segment.size()));
    append_bytes(out, as_bytes(segment));
  }
  return {};
}

// The segments of a path read from a payload, borrowing its bytes; they are only compared with the
// expected paths. Paths of a few segments, nearly all of them, are held without an allocation.
class PathSegments {
 public:
  void push_back(ByteView segment) {
    if (count_ < inline_.size()) {
      inline_[count_++] = segment;
      return;
    }
    if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
    more_.push_back(segment);
    ++count_;
  }
  std::span<const ByteView> view() const {
    return count_ <= inline_.size() ? std::span<const ByteView>(inline_.data(), count_) : std::span<const ByteView>(more_);
  }

 private:
  std::array<ByteView, 4> inline_;
  std::vector<ByteView> more_;
  std::size_t count_ = 0;
};

Result<PathSegments> take_path(Cursor& cursor) {
  std::uint8_t count = ZARNITH_TRY(cursor.take_u8());
  if (count == 0) return fail(invalid_path());
  PathSegments segments;
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint16_t len = ZARNITH_TRY(cursor.take_u16());
    if (len == 0) return fail(invalid_path());
    ByteView segment = ZARNITH_TRY(cursor.take_fixed(len));
    if (!is_valid_utf8(segment)) return fail(invalid_path());
    segments.push_back(segment);
  }
  return segments;
}

bool path_equals(const FieldPath& path, std::span<const ByteView> segments) {
  return std::ranges::equal(path.segments(), segments, [](const std::string& a, ByteView b) {
    return std::ranges::equal(as_bytes(a), b);
  });
}

// Writers emit the values in definition order, so the definition after the previous match is
// tried first; any other order still decodes, at the cost of a search.
std::optional<std::size_t> find_def(std::span<const FieldDef* const> defs, std::span<const ByteView> path,
                                    std::size_t hint) {
  if (hint < defs.size() && path_equals(defs[hint]->path, path)) return hint;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (path_equals(defs[i]->path, path)) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<Bytes> encode_record_payload_v3_op(CollectionId collection_id, std::uint32_t schema_version, RecordOp op,
                                          const ScalarValue& primary_key, const Type& pk_type,
                                          std::span<const FieldValue> values) {
  Bytes out;
  // Room for the prefix and a short path and small value each, so that a typical row grows the
  // buffer once at most.
  out.reserve(32 + 32 * values.size());
  RecordPrefix prefix{kRecordPayloadV3, collection_id, schema_version, op, primary_key};
  ZARNITH_CHECK(encode_record_prefix(out, prefix, pk_type, values.size()));
  if (op == RecordOp::Delete) return out;
  for (const FieldValue& v : values) {
    ZARNITH_CHECK(append_path(out, v.def->path));
    ZARNITH_CHECK(encode_row_value(out, v.value, v.def->type));
  }
  return out;
}

Result<DecodedRecord> decode_record_payload_v3_body(Cursor& cursor, RecordPrefix prefix, std::string_view pk_name,
                                                    std::span<const FieldDef> fields) {
  DecodedRecord record{prefix.collection_id, prefix.schema_version, prefix.op, std::move(prefix.primary_key), {}};
  std::vector<const FieldDef*> defs = non_pk_defs_v3_in_order(fields, pk_name);
  std::uint32_t count = ZARNITH_TRY(take_value_count(cursor, prefix.op, defs.size()));
  std::vector<bool> seen(defs.size());
  std::size_t next = 0;
  record.values.reserve(count + 1);  // and the primary key, which the caller adds
  for (std::uint32_t i = 0; i < count; ++i) {
    PathSegments segments = ZARNITH_TRY(take_path(cursor));
    std::span<const ByteView> path = segments.view();
    std::optional<std::size_t> index = find_def(defs, path, next);
    if (!index || seen[*index]) return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
    seen[*index] = true;
    next = *index + 1;
    const FieldDef& def = *defs[*index];
    RowValue value = ZARNITH_TRY(decode_row_value(cursor, def.type));
    ZARNITH_CHECK(insert_value_at_path(record.values, def.path.segments(), std::move(value)));
  }
  ZARNITH_CHECK(check_record_payload_consumed(cursor));
  return record;
}

}  // namespace zarnith
