/*
 * Serializes catalog records into the versioned little-endian payload and parses them back,
 * rejecting anything outside its limits. Encoding appends fields in one fixed order and checks
 * nothing. Decoding reads the same order through a Cursor, which advances only over bytes it has
 * validated, and gates index lists and primary names on the payload version. Nested types recurse
 * through encode_type and decode_type with a depth counter. encode_checked_catalog_payload ties
 * the two halves together by decoding every payload it produces, so a record the decoder would
 * refuse never leaves the writer.
 */
#include "catalog/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "base/file_format.hpp"
#include "base/utf8.hpp"

namespace zarnith {

namespace {

using Kind = CatalogDecodeError::Kind;

// Up-front reservations: a corrupt count must cost no more memory than the bytes behind it, so
// lists start at most this large and grow as elements are actually read.
constexpr std::size_t kReserveFields = 1024;
constexpr std::size_t kReserveConstraints = 4096;
constexpr std::size_t kReserveIndexes = 1024;
constexpr std::size_t kReserveMembers = 1024;
constexpr std::size_t kReserveSegments = 64;

// Wraps a CatalogDecodeError as the failure; value carries the number its debug form prints, such
// as the length read.
std::unexpected<DbError> decode_error(Kind kind, std::uint64_t value = 0) {
  return fail(to_db_error(CatalogDecodeError{kind, value}));
}

// Covers failures that have their own wording, such as an unknown tag, reported under the same
// InvalidCatalogPayload kind.
std::unexpected<DbError> payload_message(std::string message) {
  return fail(FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message)));
}

template <class T>
void reserve_up_to(std::vector<T>& v, std::uint64_t count, std::size_t cap) {
  // Reserves min(count, cap): a stored count of 4,000,000,000 with cap 1024 reserves only 1024,
  // and push_back grows the vector as elements are actually read.
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cap)));
}

void append_text(Bytes& out, std::string_view text) {
  // The length prefix is a u32, matching the take_u32 that every text reader calls before
  // take_text.
  append_le(out, static_cast<std::uint32_t>(text.size()));
  append_bytes(out, as_bytes(text));
}

void append_path(Bytes& out, const FieldPath& path) {
  // Segment count first, then each segment as length-prefixed text, which is the layout
  // decode_field_path reads.
  append_le(out, static_cast<std::uint32_t>(path.size()));
  for (const auto& segment : path.segments()) append_text(out, segment);
}

void append_constraint(Bytes& out, const Constraint& c) {
  using CK = ConstraintKind;
  // The tag byte is the ConstraintKind value cast directly; decode_constraint casts it back.
  out.push_back(static_cast<std::uint8_t>(c.kind));
  switch (c.kind) {
    case CK::MinI64:
    // An i64 is stored as its two's-complement u64 bits and decoding casts it back, so -1
    // round-trips through 0xFFFFFFFFFFFFFFFF.
    case CK::MaxI64: append_le(out, static_cast<std::uint64_t>(c.i64)); break;
    case CK::MinU64:
    case CK::MaxU64:
    case CK::MinLength:
    case CK::MaxLength: append_le(out, c.u64); break;
    case CK::MinF64:
    // Raw IEEE bits, so NaN payloads and -0.0 survive the round trip.
    case CK::MaxF64: append_le(out, std::bit_cast<std::uint64_t>(c.f64)); break;
    case CK::Regex: append_text(out, c.pattern); break;
    case CK::Email:
    case CK::Url:
    case CK::NonEmpty: break;
  }
}

Result<Constraint> decode_constraint(catalog_codec::Cursor& cursor) {
  using CK = ConstraintKind;
  auto tag = ZARNITH_TRY(cursor.take_u8());
  // Rejecting out-of-range tags before the cast means the switch below sees only named kinds.
  if (tag < 1 || tag > 12) return payload_message(fmt::format("unknown constraint tag {}", tag));
  auto kind = static_cast<CK>(tag);
  switch (kind) {
    case CK::MinI64:
    case CK::MaxI64: return Constraint::with_i64(kind, static_cast<std::int64_t>(ZARNITH_TRY(cursor.take_u64())));
    case CK::MinU64:
    case CK::MaxU64:
    case CK::MinLength:
    case CK::MaxLength: return Constraint::with_u64(kind, ZARNITH_TRY(cursor.take_u64()));
    case CK::MinF64:
    case CK::MaxF64: return Constraint::with_f64(kind, std::bit_cast<double>(ZARNITH_TRY(cursor.take_u64())));
    case CK::Regex: {
      // The pattern's length is read first; take_text checks it against the bytes present and
      // validates the UTF-8.
      auto len = ZARNITH_TRY(cursor.take_u32());
      return Constraint::regex(ZARNITH_TRY(cursor.take_text(len)));
    }
    case CK::Email:
    case CK::Url:
    case CK::NonEmpty: return Constraint::plain(kind);
  }
  std::unreachable();  // every tag in 1..12 is a case above
}

// A name whose length must lie within 1..max; the length is checked before any byte is read.
Result<std::string> decode_bounded_name(catalog_codec::Cursor& cursor, Kind empty, Kind too_long, std::size_t max) {
  auto len = ZARNITH_TRY(cursor.take_u32());
  // With max 1023, a length of 0 gives the empty kind and 5000 gives the too-long kind carrying
  // 5000, even when fewer bytes follow.
  if (len == 0) return decode_error(empty);
  if (len > max) return decode_error(too_long, len);
  return cursor.take_text(len);
}

}  // namespace

std::string CatalogDecodeError::debug() const {
  // Each kind maps to its name; kinds with a value embed it, and the doubled braces print as
  // literal braces.
  switch (kind) {
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::UnknownCatalogPayloadVersion: return fmt::format("UnknownCatalogPayloadVersion {{ got: {} }}", value);
    case Kind::UnknownEntryKind: return fmt::format("UnknownEntryKind {{ got: {} }}", value);
    case Kind::TrailingBytes: return "TrailingBytes";
    case Kind::TypeNestingTooDeep: return fmt::format("TypeNestingTooDeep {{ max: {} }}", value);
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::CollectionNameTooLong: return fmt::format("CollectionNameTooLong {{ got: {} }}", value);
    case Kind::EmptyCollectionName: return "EmptyCollectionName";
    case Kind::IndexNameTooLong: return fmt::format("IndexNameTooLong {{ got: {} }}", value);
    case Kind::EmptyIndexName: return "EmptyIndexName";
    case Kind::UnknownIndexKind: return fmt::format("UnknownIndexKind {{ got: {} }}", value);
  }
  // Reached only if kind holds a value outside the enumerators, and yields an empty message.
  return {};
}

DbError to_db_error(const CatalogDecodeError& e) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, e.debug());
}

namespace catalog_codec {

Result<std::uint8_t> Cursor::take_u8() {
  if (remaining() < 1) return decode_error(Kind::UnexpectedEof);
  return data_[pos_++];
}

Result<std::uint16_t> Cursor::take_u16() {
  auto b = ZARNITH_TRY(take_bytes(2));
  return load_le<std::uint16_t>(b.data());
}

Result<std::uint32_t> Cursor::take_u32() {
  auto b = ZARNITH_TRY(take_bytes(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t> Cursor::take_u64() {
  auto b = ZARNITH_TRY(take_bytes(8));
  return load_le<std::uint64_t>(b.data());
}

Result<ByteView> Cursor::take_bytes(std::uint64_t n) {
  // The comparison happens in u64 before any cast, so a length too large for size_t cannot wrap;
  // it fails as UnexpectedEof.
  if (n > remaining()) return decode_error(Kind::UnexpectedEof);
  ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<std::string> Cursor::take_text(std::uint64_t n) {
  if (n > remaining()) return decode_error(Kind::UnexpectedEof);
  ByteView bytes = data_.subspan(pos_, static_cast<std::size_t>(n));
  // Validation happens before pos_ moves, so invalid text leaves the cursor where it was.
  if (!is_valid_utf8(bytes)) return decode_error(Kind::InvalidUtf8);
  pos_ += bytes.size();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void encode_type(Bytes& out, const Type& type) {
  // Writes the tag, then recurses for Optional and List; Object and Enum write a u32 count ahead
  // of their parts, mirroring decode_type.
  out.push_back(static_cast<std::uint8_t>(type.tag()));
  switch (type.tag()) {
    case TypeTag::Optional:
    case TypeTag::List: encode_type(out, type.inner()); break;
    case TypeTag::Object:
      append_le(out, static_cast<std::uint32_t>(type.fields().size()));
      for (const auto& member : type.fields()) {
        append_path(out, member.path);
        encode_type(out, member.type);
      }
      break;
    case TypeTag::Enum:
      append_le(out, static_cast<std::uint32_t>(type.variants().size()));
      for (const auto& name : type.variants()) append_text(out, name);
      break;
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: break;
  }
}

Result<Type> decode_type(Cursor& cursor, std::size_t depth) {
  // Checked before the tag is read, so depth 33 fails even for a scalar. For a field of type
  // Optional(List(Int64)), Optional decodes at depth 0, List at 1 and Int64 at 2.
  if (depth > kMaxTypeNesting) return decode_error(Kind::TypeNestingTooDeep, kMaxTypeNesting);
  auto tag = ZARNITH_TRY(cursor.take_u8());
  switch (static_cast<TypeTag>(tag)) {
    case TypeTag::Optional: return Type::optional(ZARNITH_TRY(decode_type(cursor, depth + 1)));
    case TypeTag::List: return Type::list(ZARNITH_TRY(decode_type(cursor, depth + 1)));
    case TypeTag::Object: {
      auto count = ZARNITH_TRY(cursor.take_u32());
      std::vector<FieldDef> members;
      reserve_up_to(members, count, kReserveMembers);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto path = ZARNITH_TRY(decode_field_path(cursor));
        auto member_type = ZARNITH_TRY(decode_type(cursor, depth + 1));
        // Object members get empty constraint lists; only top-level fields carry constraints.
        members.push_back(FieldDef{std::move(path), std::move(member_type), {}});
      }
      return Type::object(std::move(members));
    }
    case TypeTag::Enum: {
      auto count = ZARNITH_TRY(cursor.take_u32());
      std::vector<std::string> names;
      reserve_up_to(names, count, kReserveMembers);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto len = ZARNITH_TRY(cursor.take_u32());
        names.push_back(ZARNITH_TRY(cursor.take_text(len)));
      }
      return Type::enumeration(std::move(names));
    }
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: return Type::scalar(static_cast<TypeTag>(tag));
  }
  // A byte past the last tag names no type.
  return payload_message(fmt::format("unknown type tag {}", tag));
}

void encode_fields_v3(Bytes& out, const std::vector<FieldDef>& fields) {
  append_le(out, static_cast<std::uint32_t>(fields.size()));
  for (const auto& field : fields) {
    append_path(out, field.path);
    encode_type(out, field.type);
    append_le(out, static_cast<std::uint32_t>(field.constraints.size()));
    for (const auto& c : field.constraints) append_constraint(out, c);
  }
}

Result<std::vector<FieldDef>> decode_fields(Cursor& cursor, std::uint16_t payload_version) {
  auto count = ZARNITH_TRY(cursor.take_u32());
  // Checked before reserving, so an oversized count fails at once instead of after 4096 fields
  // have been read.
  if (count > kMaxCatalogFields) {
    return payload_message(fmt::format("field count {} exceeds maximum {}", count, kMaxCatalogFields));
  }
  std::vector<FieldDef> fields;
  reserve_up_to(fields, count, kReserveFields);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto path = ZARNITH_TRY(decode_field_path(cursor));
    auto type = ZARNITH_TRY(decode_type(cursor, 0));
    std::vector<Constraint> constraints;
    // Versions 1 and 2 have no constraint list, so their fields keep an empty one.
    if (payload_version >= 3) {
      auto n = ZARNITH_TRY(cursor.take_u32());
      // Constraint counts pass the shared entry-count limit before any constraint is read.
      ZARNITH_CHECK(check_decode_entry_count(n));
      reserve_up_to(constraints, n, kReserveConstraints);
      for (std::uint32_t j = 0; j < n; ++j) constraints.push_back(ZARNITH_TRY(decode_constraint(cursor)));
    }
    fields.push_back(FieldDef{std::move(path), std::move(type), std::move(constraints)});
  }
  return fields;
}

void encode_indexes(Bytes& out, const std::vector<IndexDef>& indexes) {
  append_le(out, static_cast<std::uint32_t>(indexes.size()));
  for (const auto& index : indexes) {
    // IndexKind is shifted by one on the wire, giving bytes 1 and 2; decode_indexes subtracts one,
    // so a 0 byte is rejected.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.kind) + 1));
    append_path(out, index.path);
    append_text(out, index.name);
  }
}

Result<std::vector<IndexDef>> decode_indexes(Cursor& cursor) {
  auto count = ZARNITH_TRY(cursor.take_u32());
  ZARNITH_CHECK(check_decode_entry_count(count));
  std::vector<IndexDef> indexes;
  reserve_up_to(indexes, count, kReserveIndexes);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto kind_byte = ZARNITH_TRY(cursor.take_u8());
    // Only 1 and 2 are kinds, so kind_byte - 1 below is always 0 or 1.
    if (kind_byte != 1 && kind_byte != 2) return decode_error(Kind::UnknownIndexKind, kind_byte);
    auto path = ZARNITH_TRY(decode_field_path(cursor));
    auto name =
        ZARNITH_TRY(decode_bounded_name(cursor, Kind::EmptyIndexName, Kind::IndexNameTooLong, kMaxIndexNameLen));
    indexes.push_back(IndexDef{std::move(name), std::move(path), static_cast<IndexKind>(kind_byte - 1)});
  }
  return indexes;
}

// All segments are read before the path is checked, so a short payload reports UnexpectedEof even
// after an empty segment.
Result<FieldPath> decode_field_path(Cursor& cursor) {
  auto count = ZARNITH_TRY(cursor.take_u32());
  std::vector<std::string> segments;
  reserve_up_to(segments, count, kReserveSegments);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto len = ZARNITH_TRY(cursor.take_u32());
    // Each segment is a u32 length followed by UTF-8 text; emptiness is not checked here.
    segments.push_back(ZARNITH_TRY(cursor.take_text(len)));
  }
  return FieldPath::from_segments(std::move(segments));
}

Result<std::optional<std::string>> decode_optional_primary_name(Cursor& cursor) {
  auto len = ZARNITH_TRY(cursor.take_u32());
  // A zero length means no primary field, so an empty name and none read back the same, since the
  // encoder writes value_or("") as length 0.
  if (len == 0) return std::optional<std::string>();
  if (len > kMaxCollectionNameLen) return decode_error(Kind::CollectionNameTooLong, len);
  return std::optional<std::string>(ZARNITH_TRY(cursor.take_text(len)));
}

}  // namespace catalog_codec

Bytes encode_catalog_payload(const CatalogRecordWire& record) {
  using namespace catalog_codec;
  Bytes out;
  // Always the newest version; the body order below must match decode_catalog_payload field for
  // field.
  append_le(out, kCatalogPayloadVersion);
  if (const auto* create = std::get_if<CatalogRecordWire::CreateCollection>(&record.entry)) {
    append_le(out, kCatalogEntryCreateCollection);
    append_le(out, create->id);
    append_text(out, create->name);
    append_le(out, create->schema_version);
    encode_fields_v3(out, create->fields);
    encode_indexes(out, create->indexes);
    // Written last, after the index list, because the decoder reads it last under version >= 2.
    append_text(out, create->primary_field.value_or(std::string()));
  } else {
    // Any entry that is not CreateCollection is the variant's only other alternative.
    const auto& update = std::get<CatalogRecordWire::NewSchemaVersion>(record.entry);
    append_le(out, kCatalogEntryNewSchemaVersion);
    append_le(out, update.id);
    append_le(out, update.schema_version);
    encode_fields_v3(out, update.fields);
    encode_indexes(out, update.indexes);
  }
  return out;
}

Result<CatalogRecordWire> decode_catalog_payload(ByteView payload) {
  using namespace catalog_codec;
  catalog_codec::Cursor cursor(payload);
  auto version = ZARNITH_TRY(cursor.take_u16());
  // Versions 1..4 are accepted; 0 or 5 fail, with the version read as the value.
  if (version < kOldestCatalogPayloadVersion || version > kCatalogPayloadVersion) {
    return decode_error(Kind::UnknownCatalogPayloadVersion, version);
  }
  auto entry_kind = ZARNITH_TRY(cursor.take_u16());
  CatalogRecordWire record;
  if (entry_kind == kCatalogEntryCreateCollection) {
    CatalogRecordWire::CreateCollection create;
    create.id = ZARNITH_TRY(cursor.take_u32());
    create.name = ZARNITH_TRY(
        decode_bounded_name(cursor, Kind::EmptyCollectionName, Kind::CollectionNameTooLong, kMaxCollectionNameLen));
    create.schema_version = ZARNITH_TRY(cursor.take_u32());
    create.fields = ZARNITH_TRY(decode_fields(cursor, version));
    // Versions 1..3 carry no index list and leave indexes empty; version 1 also has no primary
    // field.
    if (version >= 4) create.indexes = ZARNITH_TRY(decode_indexes(cursor));
    if (version >= 2) create.primary_field = ZARNITH_TRY(decode_optional_primary_name(cursor));
    record.entry = std::move(create);
  } else if (entry_kind == kCatalogEntryNewSchemaVersion) {
    CatalogRecordWire::NewSchemaVersion update;
    update.id = ZARNITH_TRY(cursor.take_u32());
    update.schema_version = ZARNITH_TRY(cursor.take_u32());
    update.fields = ZARNITH_TRY(decode_fields(cursor, version));
    if (version >= 4) update.indexes = ZARNITH_TRY(decode_indexes(cursor));
    record.entry = std::move(update);
  } else {
    return decode_error(Kind::UnknownEntryKind, entry_kind);
  }
  // Checked only after the whole body, so a truncated body reports UnexpectedEof and a record
  // followed by extra bytes reports TrailingBytes.
  if (!cursor.at_end()) return decode_error(Kind::TrailingBytes);
  return record;
}

Result<Bytes> encode_checked_catalog_payload(const CatalogRecordWire& record) {
  Bytes payload = encode_catalog_payload(record);
  // The segment reader refuses a longer payload before the record decoder sees it.
  ZARNITH_CHECK(check_segment_payload_len(payload.size()));
  // The decoded record is discarded; only its failure matters, since that is the same error replay
  // would report.
  ZARNITH_CHECK(decode_catalog_payload(payload));
  return payload;
}

}  // namespace zarnith
