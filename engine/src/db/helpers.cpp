#include "helpers.hpp"

#include <optional>

#include "../catalog/codec.hpp"
#include "../utf8.hpp"

namespace zarnith {

namespace {

// Length in bytes of the UTF-8 sequence that `lead` starts, or 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The character encoded by exactly the bytes of `seq`, if they are one valid UTF-8 sequence.
std::optional<char32_t> decode_one(std::string_view seq) {
  if (seq.empty() || sequence_length(static_cast<unsigned char>(seq[0])) != seq.size() || !is_valid_utf8(seq)) {
    return std::nullopt;
  }
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t c = static_cast<unsigned char>(seq[0]) & kLeadMask[seq.size()];
  for (std::size_t i = 1; i < seq.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3f);
  return c;
}

bool is_whitespace_sequence(std::string_view seq) {
  auto c = decode_one(seq);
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
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text.front()));
    if (n == 0 || n > text.size() || !is_whitespace_sequence(text.substr(0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte (10xxxxxx).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_whitespace_sequence(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

Result<std::string> normalize_collection_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > kMaxCollectionNameLen) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(trimmed);
}

}  // namespace zarnith
