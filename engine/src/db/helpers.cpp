/*
 * Implements the Unicode white-space test, UTF-8-aware trimming and collection-name normalization
 * declared in the header.
 */
#include "helpers.hpp"

#include "../catalog/codec.hpp"
#include "../utf8.hpp"

namespace zarnith {

namespace {

bool is_whitespace_sequence(std::string_view seq) {
  // A sequence counts only if it decodes to a character that is white space. Undecodable bytes
  // never count.
  auto c = decode_utf8_character(seq);
  return c && is_unicode_whitespace(*c);
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // U+2000..U+2009 and U+200A are covered by this range instead of by separate cases.
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(static_cast<unsigned char>(text.front()));
    // A lead byte with no sequence length (n == 0), or a sequence cut off at the end, stops the
    // trimming.
    if (n == 0 || n > text.size() || !is_whitespace_sequence(text.substr(0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte (10xxxxxx).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    // At most 3 bytes are stepped back. U+3000 is E3 80 80: start moves from the last 80 back to
    // E3, 3 bytes before the end.
    if (!is_whitespace_sequence(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

Result<std::string> normalize_collection_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_whitespace(name);
  // The 1023-byte limit applies after trimming: "  a  " becomes "a", with a size of 1.
  if (trimmed.empty() || trimmed.size() > kMaxCollectionNameLen) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(trimmed);
}

}  // namespace zarnith
