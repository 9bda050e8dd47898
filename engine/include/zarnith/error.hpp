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
};

struct FormatError {
  enum class Kind {
    BadMagic,
    TruncatedHeader,
    UnsupportedVersion,
    TruncatedSuperblock,
    BadSuperblockMagic,
    BadSuperblockChecksum,
    TruncatedSegmentHeader,
    BadSegmentMagic,
    BadSegmentHeaderChecksum,
    BadSegmentPayloadChecksum,
    SegmentPayloadPastEof,
    InvalidCatalogPayload,
    TruncatedRecordPayload,
    RecordPayloadTypeMismatch,
    InvalidRecordUtf8,
    RecordPayloadUnsupportedType,
    UnknownRecordPayloadVersion,
    TrailingRecordPayload,
    InvalidTxnPayload,
    InvalidCheckpointPayload,
    UncleanLogTail,
  };
  Kind kind;
  std::array<std::uint8_t, 4> magic{};  // BadMagic, BadSuperblockMagic, BadSegmentMagic
  std::uint64_t got = 0;                // truncations; UnknownRecordPayloadVersion
  std::uint64_t expected = 0;           // truncations
  std::uint16_t major = 0, minor = 0;   // UnsupportedVersion
  std::string message;                  // the three payload-message kinds; UncleanLogTail reason
  std::uint64_t safe_end = 0;           // UncleanLogTail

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

struct SchemaError {
  enum class Kind {
    InvalidFieldPath,
    DuplicateCollectionName,
    UnknownCollection,
    UnknownCollectionName,
    InvalidCollectionName,
    InvalidSchemaVersion,
    SchemaVersionExhausted,
    UnexpectedCollectionId,
    NoPrimaryKey,
    PrimaryFieldNotFound,
    PrimaryFieldMissingInSchema,
    RowMissingPrimary,
    RowUnknownField,
    RowMissingField,
    UniqueIndexViolation,
    IncompatibleSchemaChange,
    MigrationRequired,
    IndexRowMissing,
    PrimaryKeyTypeMismatch,
  };
  Kind kind;
  std::string name;             // collection or field name; IndexRowMissing: the index name
  std::string message;          // IncompatibleSchemaChange, MigrationRequired
  std::uint32_t id = 0;         // a collection id
  std::uint32_t expected = 0;   // InvalidSchemaVersion, UnexpectedCollectionId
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

struct ValidationError {
  std::vector<std::string> path;
  std::string message;

  std::string text() const;
  Details details() const;
  bool operator==(const ValidationError&) const = default;
};

struct TransactionError {
  enum class Kind { NestedTransaction, NoActiveTransaction };
  Kind kind;
  std::string text() const;
  Details details() const;
  bool operator==(const TransactionError&) const = default;
};

struct QueryError {
  std::string message;
  bool operator==(const QueryError&) const = default;
};

struct NotImplementedError {
  bool operator==(const NotImplementedError&) const = default;
};

class DbError {
 public:
  enum class Kind { Io, Format, Schema, Validation, Transaction, Query, NotImplemented };
  using Payload =
      std::variant<IoError, FormatError, SchemaError, ValidationError, TransactionError, QueryError, NotImplementedError>;

  DbError(IoError e) : payload_(std::move(e)) {}
  DbError(FormatError e) : payload_(std::move(e)) {}
  DbError(SchemaError e) : payload_(std::move(e)) {}
  DbError(ValidationError e) : payload_(std::move(e)) {}
  DbError(TransactionError e) : payload_(std::move(e)) {}
  DbError(QueryError e) : payload_(std::move(e)) {}
  DbError(NotImplementedError e) : payload_(e) {}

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

Details format_error_details(const FormatError& e);
Details schema_error_details(const SchemaError& e);

}  // namespace zarnith

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define ZARNITH_TRY(expr)                                                   \
  ({                                                                        \
    auto zarnith_try_result_ = (expr);                                      \
    if (!zarnith_try_result_) return ::zarnith::fail(std::move(zarnith_try_result_).error()); \
    std::move(*zarnith_try_result_);                                        \
  })
#define ZARNITH_CHECK(expr)                                                 \
  do {                                                                      \
    auto zarnith_check_result_ = (expr);                                    \
    if (!zarnith_check_result_) return ::zarnith::fail(std::move(zarnith_check_result_).error()); \
  } while (0)
