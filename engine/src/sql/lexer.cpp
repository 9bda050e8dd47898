/*
 * Splits SQL text into tokens in one left-to-right pass, choosing by the current byte: digit runs,
 * ASCII identifier runs, `<` or `>` with an optional `=`, single-byte punctuation, and otherwise
 * one UTF-8 character. That last character must be white space. Non-ASCII text is decoded only in
 * that last case, so multi-byte white space separates tokens, while any other character ends the
 * lex with an error that quotes it.
 */
#include "sql/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"

namespace zarnith {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_identifier_part(char c) { return is_identifier_start(c) || is_digit(c); }

std::optional<SqlTokenKind> single_character_token(char c) {
  switch (c) {
    case '*': return SqlTokenKind::Star;
    case ',': return SqlTokenKind::Comma;
    case '.': return SqlTokenKind::Dot;
    case '(': return SqlTokenKind::LeftParen;
    case ')': return SqlTokenKind::RightParen;
    case '?': return SqlTokenKind::Parameter;
    case '=': return SqlTokenKind::Equals;
    default: return std::nullopt;
  }
}

// One character of the text: its code point and the number of bytes that encode it. A byte that
// starts no valid UTF-8 sequence is taken alone and reads as U+FFFD, so lexing always advances.
struct Character {
  char32_t code_point;
  std::size_t length;
};

constexpr char32_t kReplacementCodePoint = 0xfffd;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Falls back to U+FFFD with length 1 when the lead byte starts no sequence (n is 0), when the
// sequence runs past the end of the text, or when decoding fails. For example, a lone trailing
// "\xC3" has n = 2 against a size of 1, so it reads as U+FFFD and the lexer moves on by one byte.
Character next_character(std::string_view text) {
  const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(text.front()));
  auto c = n == 0 || n > text.size() ? std::nullopt : decode_utf8_character(text.substr(0, n));
  return c ? Character{*c, n} : Character{kReplacementCodePoint, 1};
}

// The character that starts `text`, in single quotes; quote, backslash, control characters and
// invisible characters escaped.
std::string quoted_character(std::string_view text, const Character& c) {
  if (c.code_point == '\'') return "'\\''";
  if (c.code_point == '\\') return "'\\\\'";
  if (c.code_point == 0) return "'\\0'";
  const bool control = c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f);
  if (control || is_invisible_character(c.code_point)) {
    return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c.code_point));
  }
  // A replacement comes from an invalid byte, so the real U+FFFD bytes are printed instead of that
  // byte, and the message stays valid UTF-8.
  return fmt::format("'{}'", c.code_point == kReplacementCodePoint ? kReplacementCharacter : text.substr(0, c.length));
}

DbError unsupported_character(std::string_view text, const Character& c) {
  return QueryError{fmt::format("unsupported character in SQL: {}", quoted_character(text, c))};
}

}  // namespace

Result<std::vector<SqlToken>> lex(std::string_view text) {
  std::vector<SqlToken> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // A digit run ends at the first non-digit, so "12abc" lexes as Integer 12 followed by
    // Identifier abc.
    if (is_digit(c)) {
      std::size_t end = pos;
      while (end < text.size() && is_digit(text[end])) ++end;
      std::uint64_t value = 0;
      // The run holds only digits, so from_chars can fail here only by overflow; for example,
      // 18446744073709551616 is refused.
      if (std::from_chars(text.data() + pos, text.data() + end, value).ec != std::errc()) {
        return fail(QueryError{"invalid integer literal"});
      }
      tokens.push_back({.kind = SqlTokenKind::Integer, .integer = value});
      pos = end;
    } else if (is_identifier_start(c)) {
      std::size_t end = pos;
      while (end < text.size() && is_identifier_part(text[end])) ++end;
      tokens.push_back({.kind = SqlTokenKind::Identifier, .text = std::string(text.substr(pos, end - pos))});
      pos = end;
    } else if (c == '<' || c == '>') {
      // The `=` must follow directly, so "< =" lexes as Less followed by Equals.
      const bool or_equal = pos + 1 < text.size() && text[pos + 1] == '=';
      SqlTokenKind kind = c == '<' ? (or_equal ? SqlTokenKind::LessOrEqual : SqlTokenKind::Less)
                                   : (or_equal ? SqlTokenKind::GreaterOrEqual : SqlTokenKind::Greater);
      tokens.push_back({.kind = kind});
      pos += or_equal ? 2 : 1;
    } else if (std::optional<SqlTokenKind> kind = single_character_token(c)) {
      tokens.push_back({.kind = *kind});
      ++pos;
    } else {
      std::string_view rest = text.substr(pos);
      Character character = next_character(rest);
      // White space is skipped by its full encoded length; anything else fails on the spot.
      if (!is_unicode_whitespace(character.code_point)) return fail(unsupported_character(rest, character));
      pos += character.length;
    }
  }
  return tokens;
}

}  // namespace zarnith
