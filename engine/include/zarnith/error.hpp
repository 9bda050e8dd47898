// The engine's one error type. Every fallible engine function returns Result<T>; nothing is thrown.
//
// A DbError has a kind (Io, Format, Schema, Validation, Transaction, Query, NotImplemented), a fixed
// display text and an ordered details map (key text -> value text, ascending byte order of the key).
// The display texts and details are part of the interface: the Python layer passes them through
// unchanged, so they are built here once and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zarnith {

using Details = std::map<std::string, std::string>;

// Text in debug form: double-quoted, with backslash escapes for quotes, backslashes and control
// characters.
std::string debug_quote(std::string_view text);

// Four magic bytes as "[54, 44, 42, 31]".
std::string hex_byte_list(const std::array<std::uint8_t, 4>& bytes);

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Other,
};

// An operating-system error (os_errno != 0) or one the storage layer raises itself.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_errno = 0;
  std::string message;

  static IoError from_errno(int err);
  static IoError custom(IoKind kind, std::string message);
  // The system's message followed by the error number in parentheses, or the custom message.
  std::string text() const;
  Details details() const { return {}; }
};

// Every error family with kinds keeps them in one table, a row per kind:
//   X(Kind, "variant word", Shape, "text")
// The enum, the display text and the details are generated from the table, so a kind cannot exist
// without its text, its variant word or its details. The text is a {fmt} format string over the
// values the shape names, in order; the shape also names the details entries that stand beside
// "variant". The shapes (defined in error.cpp):
//   Fixed              no values             no further entries
//   Message            message               message
//   Magic              magic as a hex list   got
//   GotExpected        got, expected         got, expected
//   Got                got                   got
//   Version            major, minor          major, minor
//   LogTail            message, safe_end     reason, safe_end
//   Name               name, debug-quoted    name
//   Id                 id                    id
//   ExpectedGot        expected, got         expected, got
//   CollectionId       id                    collection_id
//   IndexOnCollection  name quoted, id       collection_id, index_name
#define ZARNITH_ERROR_KIND_ENUMERATOR(Kind, word, Shape, text) Kind,

#define ZARNITH_FORMAT_ERROR_KINDS(X)                                                                                \
  X(BadMagic, "bad_magic", Magic, "bad magic bytes: expected \"TDB0\", got {}")                                      \
  X(TruncatedHeader, "truncated_header", GotExpected, "truncated header: got {} bytes, expected {}")                 \
  X(UnsupportedVersion, "unsupported_version", Version, "unsupported format version {}.{}")                          \
  X(TruncatedSuperblock, "truncated_superblock", GotExpected, "truncated superblock: got {} bytes, expected {}")     \
  X(BadSuperblockMagic, "bad_superblock_magic", Magic, "bad superblock magic bytes: expected \"TSB0\", got {}")      \
  X(BadSuperblockChecksum, "bad_superblock_checksum", Fixed, "superblock checksum mismatch")                         \
  X(TruncatedSegmentHeader, "truncated_segment_header", GotExpected,                                                 \
    "truncated segment header: got {} bytes, expected {}")                                                           \
  X(BadSegmentMagic, "bad_segment_magic", Magic, "bad segment magic bytes: expected \"TSG0\", got {}")               \
  X(BadSegmentHeaderChecksum, "bad_segment_header_checksum", Fixed, "segment header checksum mismatch")              \
  X(BadSegmentPayloadChecksum, "bad_segment_payload_checksum", Fixed, "segment payload checksum mismatch")           \
  X(SegmentPayloadPastEof, "segment_payload_past_eof", Fixed, "segment payload extends past end of file")            \
  X(InvalidCatalogPayload, "invalid_catalog_payload", Message, "invalid catalog payload: {}")                        \
  X(TruncatedRecordPayload, "truncated_record_payload", Fixed, "truncated record payload")                           \
  X(RecordPayloadTypeMismatch, "record_payload_type_mismatch", Fixed, "record payload type does not match schema")   \
  X(InvalidRecordUtf8, "invalid_record_utf8", Fixed, "invalid UTF-8 in record string")                               \
  X(RecordPayloadUnsupportedType, "record_payload_unsupported_type", Fixed, "unsupported type in record payload v1") \
  X(UnknownRecordPayloadVersion, "unknown_record_payload_version", Got, "unknown record payload version {}")         \
  X(TrailingRecordPayload, "trailing_record_payload", Fixed, "trailing bytes in record payload")                     \
  X(InvalidTxnPayload, "invalid_txn_payload", Message, "invalid transaction marker payload: {}")                     \
  X(InvalidCheckpointPayload, "invalid_checkpoint_payload", Message, "invalid checkpoint payload: {}")               \
  X(UncleanLogTail, "unclean_log_tail", LogTail, "unclean log tail (strict open): {}; safe truncate end offset {}")

struct FormatError {
  enum class Kind { ZARNITH_FORMAT_ERROR_KINDS(ZARNITH_ERROR_KIND_ENUMERATOR) };
  Kind kind;
  std::array<std::uint8_t, 4> magic{};  // Magic shape
  std::uint64_t got = 0;                // GotExpected and Got shapes
  std::uint64_t expected = 0;           // GotExpected shape
  std::uint16_t major = 0, minor = 0;   // Version shape
  std::string message;                  // Message shape; LogTail: the reason
  std::uint64_t safe_end = 0;           // LogTail shape

  static FormatError simple(Kind kind) { return FormatError{.kind = kind}; }
  static FormatError bad_magic(Kind kind, std::array<std::uint8_t, 4> got) {
    return FormatError{.kind = kind, .magic = got};
  }
  static FormatError truncated(Kind kind, std::uint64_t got, std::uint64_t expected) {
    return FormatError{.kind = kind, .got = got, .expected = expected};
  }
  static FormatError unsupported_version(std::uint16_t major, std::uint16_t minor) {
    return FormatError{.kind = Kind::UnsupportedVersion, .major = major, .minor = minor};
  }
  static FormatError with_message(Kind kind, std::string message) {
    return FormatError{.kind = kind, .message = std::move(message)};
  }
  static FormatError unknown_record_payload_version(std::uint16_t got) {
    return FormatError{.kind = Kind::UnknownRecordPayloadVersion, .got = got};
  }
  static FormatError unclean_log_tail(std::string reason, std::uint64_t safe_end) {
    return FormatError{.kind = Kind::UncleanLogTail, .message = std::move(reason), .safe_end = safe_end};
  }

  std::string text() const;
  Details details() const;
  bool operator==(const FormatError&) const = default;
};

#define ZARNITH_SCHEMA_ERROR_KINDS(X)                                                                            \
  X(InvalidFieldPath, "invalid_field_path", Fixed, "invalid field path")                                         \
  X(DuplicateCollectionName, "duplicate_collection_name", Name, "duplicate collection name: {}")                 \
  X(UnknownCollection, "unknown_collection", Id, "unknown collection id {}")                                     \
  X(UnknownCollectionName, "unknown_collection_name", Name, "unknown collection name {}")                        \
  X(InvalidCollectionName, "invalid_collection_name", Fixed, "invalid collection name")                          \
  X(InvalidSchemaVersion, "invalid_schema_version", ExpectedGot, "invalid schema version: expected {}, got {}")  \
  X(SchemaVersionExhausted, "schema_version_exhausted", Fixed,                                                   \
    "schema version limit reached (u32::MAX); cannot register another schema version")                           \
  X(UnexpectedCollectionId, "unexpected_collection_id", ExpectedGot,                                             \
    "unexpected collection id in catalog replay: expected {}, got {}")                                           \
  X(NoPrimaryKey, "no_primary_key", CollectionId,                                                                \
    "collection {} has no primary key (upgrade catalog or re-register)")                                         \
  X(PrimaryFieldNotFound, "primary_field_not_found", Name, "primary field {} not found as a top-level field")    \
  X(PrimaryFieldMissingInSchema, "primary_field_missing_in_schema", Name,                                        \
    "schema update must retain top-level primary field {}")                                                      \
  X(RowMissingPrimary, "row_missing_primary", Name, "insert row missing primary key field {}")                   \
  X(RowUnknownField, "row_unknown_field", Name, "insert row has unknown field {}")                               \
  X(RowMissingField, "row_missing_field", Name, "insert row missing field {}")                                   \
  X(UniqueIndexViolation, "unique_index_violation", Fixed, "unique index violation")                             \
  X(IncompatibleSchemaChange, "incompatible_schema_change", Message, "incompatible schema change: {}")           \
  X(MigrationRequired, "migration_required", Message, "migration required: {}")                                  \
  X(IndexRowMissing, "index_row_missing", IndexOnCollection, "index {} on collection {} references missing row") \
  X(PrimaryKeyTypeMismatch, "primary_key_type_mismatch", CollectionId, "primary key type mismatch for collection {}")

struct SchemaError {
  enum class Kind { ZARNITH_SCHEMA_ERROR_KINDS(ZARNITH_ERROR_KIND_ENUMERATOR) };
  Kind kind;
  std::string name;             // Name shape; IndexOnCollection: the index name
  std::string message;          // Message shape
  std::uint32_t id = 0;         // Id, CollectionId and IndexOnCollection shapes: a collection id
  std::uint32_t expected = 0;   // ExpectedGot shape
  std::uint32_t got = 0;

  static SchemaError simple(Kind kind) { return SchemaError{.kind = kind}; }
  static SchemaError named(Kind kind, std::string name) { return SchemaError{.kind = kind, .name = std::move(name)}; }
  static SchemaError with_id(Kind kind, std::uint32_t id) { return SchemaError{.kind = kind, .id = id}; }
  static SchemaError with_message(Kind kind, std::string message) {
    return SchemaError{.kind = kind, .message = std::move(message)};
  }
  static SchemaError mismatch(Kind kind, std::uint32_t expected, std::uint32_t got) {
    return SchemaError{.kind = kind, .expected = expected, .got = got};
  }
  static SchemaError index_row_missing(std::string index_name, std::uint32_t collection_id) {
    return SchemaError{.kind = Kind::IndexRowMissing, .name = std::move(index_name), .id = collection_id};
  }

  std::string text() const;
  Details details() const;
  bool operator==(const SchemaError&) const = default;
};

#define ZARNITH_TRANSACTION_ERROR_KINDS(X)                                                   \
  X(NestedTransaction, "nested_transaction", Fixed, "nested transactions are not supported") \
  X(NoActiveTransaction, "no_active_transaction", Fixed, "no active transaction")

struct TransactionError {
  enum class Kind { ZARNITH_TRANSACTION_ERROR_KINDS(ZARNITH_ERROR_KIND_ENUMERATOR) };
  Kind kind;
  std::string text() const;
  Details details() const;
  bool operator==(const TransactionError&) const = default;
};

#undef ZARNITH_ERROR_KIND_ENUMERATOR

struct ValidationError {
  std::vector<std::string> path;
  std::string message;

  std::string text() const;
  Details details() const;
  bool operator==(const ValidationError&) const = default;
};

struct QueryError {
  std::string message;

  std::string text() const { return message; }
  Details details() const { return {{"message", message}}; }
  bool operator==(const QueryError&) const = default;
};

struct NotImplementedError {
  std::string text() const { return "not implemented"; }
  Details details() const { return {}; }
  bool operator==(const NotImplementedError&) const = default;
};

// The error families, a row per family: X(Kind, payload type, display). The display is a {fmt}
// format string over the family's text(); DbError::Kind follows the order of the payload variant.
#define ZARNITH_ERROR_FAMILIES(X)                           \
  X(Io, IoError, "i/o error: {}")                           \
  X(Format, FormatError, "format error: {}")                \
  X(Schema, SchemaError, "schema error: {}")                \
  X(Validation, ValidationError, "{}")                      \
  X(Transaction, TransactionError, "transaction error: {}") \
  X(Query, QueryError, "query error: {}")                   \
  X(NotImplemented, NotImplementedError, "{}")

namespace detail {
// VariantOfRest<void, A, B> is std::variant<A, B>: the leading type lets a generated list of types
// start with a comma.
template <class Ignored, class... Families>
using VariantOfRest = std::variant<Families...>;
}  // namespace detail

class DbError {
 public:
#define ZARNITH_FAMILY_KIND(Kind, Type, display) Kind,
#define ZARNITH_FAMILY_TYPE(Kind, Type, display) , Type
#define ZARNITH_FAMILY_CONSTRUCTOR(Kind, Type, display) DbError(Type e) : payload_(std::move(e)) {}
  enum class Kind { ZARNITH_ERROR_FAMILIES(ZARNITH_FAMILY_KIND) };
  using Payload = detail::VariantOfRest<void ZARNITH_ERROR_FAMILIES(ZARNITH_FAMILY_TYPE)>;
  ZARNITH_ERROR_FAMILIES(ZARNITH_FAMILY_CONSTRUCTOR)
#undef ZARNITH_FAMILY_KIND
#undef ZARNITH_FAMILY_TYPE
#undef ZARNITH_FAMILY_CONSTRUCTOR

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* as() const { return std::get_if<T>(&payload_); }

  std::string display() const;
  Details details() const;

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, DbError>;
using Status = Result<void>;

inline std::unexpected<DbError> fail(DbError e) { return std::unexpected<DbError>(std::move(e)); }

}  // namespace zarnith

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define ZARNITH_TRY(expr)                                                                     \
  ({                                                                                          \
    auto zarnith_try_result_ = (expr);                                                        \
    if (!zarnith_try_result_) return ::zarnith::fail(std::move(zarnith_try_result_).error()); \
    std::move(*zarnith_try_result_);                                                          \
  })
#define ZARNITH_CHECK(expr)                                                                       \
  do {                                                                                            \
    auto zarnith_check_result_ = (expr);                                                          \
    if (!zarnith_check_result_) return ::zarnith::fail(std::move(zarnith_check_result_).error()); \
  } while (0)
