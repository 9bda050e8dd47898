#include "zarnith/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zarnith {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string hex_byte_list(const std::array<std::uint8_t, 4>& bytes) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

IoError IoError::from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EWOULDBLOCK: kind = IoKind::WouldBlock; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case EINTR: kind = IoKind::Interrupted; break;
    default: break;
  }
  return IoError{kind, err, {}};
}

IoError IoError::custom(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string IoError::text() const {
  if (os_errno == 0) return message;
  return fmt::format("{} (os error {})", std::strerror(os_errno), os_errno);
}

std::string FormatError::text() const {
  using K = Kind;
  switch (kind) {
    case K::BadMagic: return fmt::format("bad magic bytes: expected \"TDB0\", got {}", hex_byte_list(magic));
    case K::TruncatedHeader: return fmt::format("truncated header: got {} bytes, expected {}", got, expected);
    case K::UnsupportedVersion: return fmt::format("unsupported format version {}.{}", major, minor);
    case K::TruncatedSuperblock: return fmt::format("truncated superblock: got {} bytes, expected {}", got, expected);
    case K::BadSuperblockMagic:
      return fmt::format("bad superblock magic bytes: expected \"TSB0\", got {}", hex_byte_list(magic));
    case K::BadSuperblockChecksum: return "superblock checksum mismatch";
    case K::TruncatedSegmentHeader:
      return fmt::format("truncated segment header: got {} bytes, expected {}", got, expected);
    case K::BadSegmentMagic:
      return fmt::format("bad segment magic bytes: expected \"TSG0\", got {}", hex_byte_list(magic));
    case K::BadSegmentHeaderChecksum: return "segment header checksum mismatch";
    case K::BadSegmentPayloadChecksum: return "segment payload checksum mismatch";
    case K::SegmentPayloadPastEof: return "segment payload extends past end of file";
    case K::InvalidCatalogPayload: return fmt::format("invalid catalog payload: {}", message);
    case K::TruncatedRecordPayload: return "truncated record payload";
    case K::RecordPayloadTypeMismatch: return "record payload type does not match schema";
    case K::InvalidRecordUtf8: return "invalid UTF-8 in record string";
    case K::RecordPayloadUnsupportedType: return "unsupported type in record payload v1";
    case K::UnknownRecordPayloadVersion: return fmt::format("unknown record payload version {}", got);
    case K::TrailingRecordPayload: return "trailing bytes in record payload";
    case K::InvalidTxnPayload: return fmt::format("invalid transaction marker payload: {}", message);
    case K::InvalidCheckpointPayload: return fmt::format("invalid checkpoint payload: {}", message);
    case K::UncleanLogTail:
      return fmt::format("unclean log tail (strict open): {}; safe truncate end offset {}", message, safe_end);
  }
  return {};
}

namespace {
const char* format_variant_word(FormatError::Kind kind) {
  using K = FormatError::Kind;
  switch (kind) {
    case K::BadMagic: return "bad_magic";
    case K::TruncatedHeader: return "truncated_header";
    case K::UnsupportedVersion: return "unsupported_version";
    case K::TruncatedSuperblock: return "truncated_superblock";
    case K::BadSuperblockMagic: return "bad_superblock_magic";
    case K::BadSuperblockChecksum: return "bad_superblock_checksum";
    case K::TruncatedSegmentHeader: return "truncated_segment_header";
    case K::BadSegmentMagic: return "bad_segment_magic";
    case K::BadSegmentHeaderChecksum: return "bad_segment_header_checksum";
    case K::BadSegmentPayloadChecksum: return "bad_segment_payload_checksum";
    case K::SegmentPayloadPastEof: return "segment_payload_past_eof";
    case K::InvalidCatalogPayload: return "invalid_catalog_payload";
    case K::TruncatedRecordPayload: return "truncated_record_payload";
    case K::RecordPayloadTypeMismatch: return "record_payload_type_mismatch";
    case K::InvalidRecordUtf8: return "invalid_record_utf8";
    case K::RecordPayloadUnsupportedType: return "record_payload_unsupported_type";
    case K::UnknownRecordPayloadVersion: return "unknown_record_payload_version";
    case K::TrailingRecordPayload: return "trailing_record_payload";
    case K::InvalidTxnPayload: return "invalid_txn_payload";
    case K::InvalidCheckpointPayload: return "invalid_checkpoint_payload";
    case K::UncleanLogTail: return "unclean_log_tail";
  }
  return "";
}

const char* schema_variant_word(SchemaError::Kind kind) {
  using K = SchemaError::Kind;
  switch (kind) {
    case K::InvalidFieldPath: return "invalid_field_path";
    case K::DuplicateCollectionName: return "duplicate_collection_name";
    case K::UnknownCollection: return "unknown_collection";
    case K::UnknownCollectionName: return "unknown_collection_name";
    case K::InvalidCollectionName: return "invalid_collection_name";
    case K::InvalidSchemaVersion: return "invalid_schema_version";
    case K::SchemaVersionExhausted: return "schema_version_exhausted";
    case K::UnexpectedCollectionId: return "unexpected_collection_id";
    case K::NoPrimaryKey: return "no_primary_key";
    case K::PrimaryFieldNotFound: return "primary_field_not_found";
    case K::PrimaryFieldMissingInSchema: return "primary_field_missing_in_schema";
    case K::RowMissingPrimary: return "row_missing_primary";
    case K::RowUnknownField: return "row_unknown_field";
    case K::RowMissingField: return "row_missing_field";
    case K::UniqueIndexViolation: return "unique_index_violation";
    case K::IncompatibleSchemaChange: return "incompatible_schema_change";
    case K::MigrationRequired: return "migration_required";
    case K::IndexRowMissing: return "index_row_missing";
    case K::PrimaryKeyTypeMismatch: return "primary_key_type_mismatch";
  }
  return "";
}
}  // namespace

Details format_error_details(const FormatError& e) {
  using K = FormatError::Kind;
  Details d{{"variant", format_variant_word(e.kind)}};
  switch (e.kind) {
    case K::BadMagic:
    case K::BadSuperblockMagic:
    case K::BadSegmentMagic: d["got"] = hex_byte_list(e.magic); break;
    case K::TruncatedHeader:
    case K::TruncatedSuperblock:
    case K::TruncatedSegmentHeader:
      d["got"] = std::to_string(e.got);
      d["expected"] = std::to_string(e.expected);
      break;
    case K::UnsupportedVersion:
      d["major"] = std::to_string(e.major);
      d["minor"] = std::to_string(e.minor);
      break;
    case K::UnknownRecordPayloadVersion: d["got"] = std::to_string(e.got); break;
    case K::InvalidCatalogPayload:
    case K::InvalidTxnPayload:
    case K::InvalidCheckpointPayload: d["message"] = e.message; break;
    case K::UncleanLogTail:
      d["reason"] = e.message;
      d["safe_end"] = std::to_string(e.safe_end);
      break;
    default: break;
  }
  return d;
}

Details FormatError::details() const { return format_error_details(*this); }

std::string SchemaError::text() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidFieldPath: return "invalid field path";
    case K::DuplicateCollectionName: return fmt::format("duplicate collection name: {}", debug_quote(name));
    case K::UnknownCollection: return fmt::format("unknown collection id {}", id);
    case K::UnknownCollectionName: return fmt::format("unknown collection name {}", debug_quote(name));
    case K::InvalidCollectionName: return "invalid collection name";
    case K::InvalidSchemaVersion: return fmt::format("invalid schema version: expected {}, got {}", expected, got);
    case K::SchemaVersionExhausted:
      return "schema version limit reached (u32::MAX); cannot register another schema version";
    case K::UnexpectedCollectionId:
      return fmt::format("unexpected collection id in catalog replay: expected {}, got {}", expected, got);
    case K::NoPrimaryKey:
      return fmt::format("collection {} has no primary key (upgrade catalog or re-register)", id);
    case K::PrimaryFieldNotFound:
      return fmt::format("primary field {} not found as a top-level field", debug_quote(name));
    case K::PrimaryFieldMissingInSchema:
      return fmt::format("schema update must retain top-level primary field {}", debug_quote(name));
    case K::RowMissingPrimary: return fmt::format("insert row missing primary key field {}", debug_quote(name));
    case K::RowUnknownField: return fmt::format("insert row has unknown field {}", debug_quote(name));
    case K::RowMissingField: return fmt::format("insert row missing field {}", debug_quote(name));
    case K::UniqueIndexViolation: return "unique index violation";
    case K::IncompatibleSchemaChange: return fmt::format("incompatible schema change: {}", message);
    case K::MigrationRequired: return fmt::format("migration required: {}", message);
    case K::IndexRowMissing:
      return fmt::format("index {} on collection {} references missing row", debug_quote(name), id);
    case K::PrimaryKeyTypeMismatch: return fmt::format("primary key type mismatch for collection {}", id);
  }
  return {};
}

Details schema_error_details(const SchemaError& e) {
  using K = SchemaError::Kind;
  Details d{{"variant", schema_variant_word(e.kind)}};
  switch (e.kind) {
    case K::DuplicateCollectionName:
    case K::UnknownCollectionName:
    case K::PrimaryFieldNotFound:
    case K::PrimaryFieldMissingInSchema:
    case K::RowMissingPrimary:
    case K::RowUnknownField:
    case K::RowMissingField: d["name"] = e.name; break;
    case K::UnknownCollection: d["id"] = std::to_string(e.id); break;
    case K::InvalidSchemaVersion:
    case K::UnexpectedCollectionId:
      d["expected"] = std::to_string(e.expected);
      d["got"] = std::to_string(e.got);
      break;
    case K::NoPrimaryKey:
    case K::PrimaryKeyTypeMismatch: d["collection_id"] = std::to_string(e.id); break;
    case K::IncompatibleSchemaChange:
    case K::MigrationRequired: d["message"] = e.message; break;
    case K::IndexRowMissing:
      d["collection_id"] = std::to_string(e.id);
      d["index_name"] = e.name;
      break;
    default: break;
  }
  return d;
}

Details SchemaError::details() const { return schema_error_details(*this); }

static std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

std::string ValidationError::text() const {
  if (path.empty()) return fmt::format("validation error: {}", message);
  return fmt::format("validation error at {}: {}", join_path(path), message);
}

Details ValidationError::details() const {
  Details d{{"message", message}};
  if (!path.empty()) d["path"] = join_path(path);
  return d;
}

std::string TransactionError::text() const {
  return kind == Kind::NestedTransaction ? "nested transactions are not supported" : "no active transaction";
}

Details TransactionError::details() const {
  return {{"variant", kind == Kind::NestedTransaction ? "nested_transaction" : "no_active_transaction"}};
}

std::string DbError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) return fmt::format("i/o error: {}", e.text());
        else if constexpr (std::is_same_v<T, FormatError>) return fmt::format("format error: {}", e.text());
        else if constexpr (std::is_same_v<T, SchemaError>) return fmt::format("schema error: {}", e.text());
        else if constexpr (std::is_same_v<T, ValidationError>) return e.text();
        else if constexpr (std::is_same_v<T, TransactionError>) return fmt::format("transaction error: {}", e.text());
        else if constexpr (std::is_same_v<T, QueryError>) return fmt::format("query error: {}", e.message);
        else return "not implemented";
      },
      payload_);
}

Details DbError::details() const {
  return std::visit(
      [](const auto& e) -> Details {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, QueryError>) return {{"message", e.message}};
        else if constexpr (std::is_same_v<T, IoError> || std::is_same_v<T, NotImplementedError>) return {};
        else return e.details();
      },
      payload_);
}

}  // namespace zarnith
