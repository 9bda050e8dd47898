/*
 * Checks that each DbError variant gives a fixed display text and a fixed details list, that
 * details keys come out in ascending order, and that debug_quote escapes strings the way the
 * display texts quote them. The first test is table-driven: each row builds an error through one
 * of its factory helpers and states both expected outputs.
 */
#include <gtest/gtest.h>

#include "zarnith/error.hpp"

namespace zarnith {
namespace {

// One table row: the error, its exact display() text and its exact details(). SCOPED_TRACE uses
// the name to label any failure.
struct Case {
  const char* name;
  DbError error;
  std::string display;
  Details details;
};

TEST(DbErrorDisplay, TextsAndDetails) {
  using FK = FormatError::Kind;
  using SK = SchemaError::Kind;
  // The rows pin rules the formatter keeps. A validation error with an empty path drops both the
  // "at ..." part and the "path" key. Bad magic prints the bytes it got as a bracketed
  // decimal-looking list. The io rows expect empty details, including the one built from an errno.
  std::vector<Case> cases = {
      {"duplicate name", SchemaError::named(SK::DuplicateCollectionName, "users"),
       "schema error: duplicate collection name: \"users\"", {{"name", "users"}, {"variant", "duplicate_collection_name"}}},
      {"validation with path", ValidationError{{"a", "b"}, "expected int64"}, "validation error at a.b: expected int64",
       {{"message", "expected int64"}, {"path", "a.b"}}},
      {"validation without path", ValidationError{{}, "expected int64"}, "validation error: expected int64",
       {{"message", "expected int64"}}},
      {"unsupported version", FormatError::unsupported_version(1, 7), "format error: unsupported format version 1.7",
       {{"major", "1"}, {"minor", "7"}, {"variant", "unsupported_version"}}},
      {"bad magic", FormatError::bad_magic(FK::BadMagic, {'T', 'D', 'B', '1'}),
       "format error: bad magic bytes: expected \"TDB0\", got [54, 44, 42, 31]",
       {{"got", "[54, 44, 42, 31]"}, {"variant", "bad_magic"}}},
      {"truncated segment header", FormatError::truncated(FK::TruncatedSegmentHeader, 7, 32),
       "format error: truncated segment header: got 7 bytes, expected 32",
       {{"expected", "32"}, {"got", "7"}, {"variant", "truncated_segment_header"}}},
      {"limit", FormatError::with_message(FK::InvalidCatalogPayload, "field length 9 exceeds maximum 8"),
       "format error: invalid catalog payload: field length 9 exceeds maximum 8",
       {{"message", "field length 9 exceeds maximum 8"}, {"variant", "invalid_catalog_payload"}}},
      {"unclean tail", FormatError::unclean_log_tail("torn_tail", 8224),
       "format error: unclean log tail (strict open): torn_tail; safe truncate end offset 8224",
       {{"reason", "torn_tail"}, {"safe_end", "8224"}, {"variant", "unclean_log_tail"}}},
      {"index row missing", SchemaError::index_row_missing("by_email", 3),
       "schema error: index \"by_email\" on collection 3 references missing row",
       {{"collection_id", "3"}, {"index_name", "by_email"}, {"variant", "index_row_missing"}}},
      {"schema version", SchemaError::mismatch(SK::InvalidSchemaVersion, 2, 5),
       "schema error: invalid schema version: expected 2, got 5",
       {{"expected", "2"}, {"got", "5"}, {"variant", "invalid_schema_version"}}},
      {"nested txn", TransactionError{TransactionError::Kind::NestedTransaction},
       "transaction error: nested transactions are not supported", {{"variant", "nested_transaction"}}},
      {"query", QueryError{"limit too large"}, "query error: limit too large", {{"message", "limit too large"}}},
      {"not implemented", NotImplementedError{}, "not implemented", {}},
      {"custom io", IoError::custom(IoKind::WouldBlock, "database is locked by another process"),
       "i/o error: database is locked by another process", {}},
      {"os io", IoError::from_errno(ENOENT), "i/o error: No such file or directory (os error 2)", {}},
  };
  // EXPECT rather than ASSERT, so a row whose display text is wrong still reports its details too,
  // and later rows still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.details(), c.details);
  }
}

TEST(DbErrorDisplay, DetailsKeysAscend) {
  // index_row_missing yields three keys. They are gathered in iteration order, so the check shows
  // that order is ascending by key.
  auto details = DbError(SchemaError::index_row_missing("i", 1)).details();
  std::vector<std::string> keys;
  for (const auto& [k, v] : details) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collection_id", "index_name", "variant"}));
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
  // Multi-byte UTF-8 text passes through unescaped.
  EXPECT_EQ(debug_quote("héllo"), "\"héllo\"");
}

}  // namespace
}  // namespace zarnith
