// The tokens of the SQL subset and the lexer that produces them.
//
// The language has no value literals: identifiers (ASCII letters, digits and underscores, not
// starting with a digit; case kept), unsigned 64-bit integers, `?` parameters and the punctuation
// * , . ( ) = < <= > >=. White space (the Unicode White_Space property) only separates tokens;
// `<=` and `>=` are single tokens and cannot contain white space. Every other character, quotes,
// minus signs, semicolons and bytes that are not valid UTF-8 included, is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/error.hpp"

namespace zarnith {

enum class SqlTokenKind : std::uint8_t {
  Identifier,
  Integer,
  Star,
  Comma,
  Dot,
  LeftParen,
  RightParen,
  Parameter,
  Equals,
  Less,
  LessOrEqual,
  Greater,
  GreaterOrEqual,
};

struct SqlToken {
  SqlTokenKind kind;
  std::string text;            // Identifier only: as written
  std::uint64_t integer = 0;   // Integer only

  bool operator==(const SqlToken&) const = default;
};

// Fails with a query error on the first character that starts no token, or on an integer above
// the unsigned 64-bit range.
Result<std::vector<SqlToken>> lex(std::string_view text);

}  // namespace zarnith
