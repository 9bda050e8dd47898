/*
 * Checks, measures and decodes UTF-8 sequences, then builds Unicode white-space trimming and an
 * invisible-character test on top of them. is_valid_utf8 walks a whole buffer, while
 * utf8_sequence_length classifies a lead byte on its own. decode_utf8_character accepts only input
 * that both of them agree is exactly one sequence. Trimming peels one sequence at a time from each
 * end through decode_utf8_character, so any malformed byte at an end stops it.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace zarnith {

bool is_valid_utf8(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n counts the continuation bytes after the lead; C0, C1, F5..FF and stray continuation bytes
    // all fall through to the else branch and fail.
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // Narrowing the second byte's range rejects overlong three-byte forms (E0) and surrogates
      // (ED); for example ED A0 80 fails because A0 exceeds 9F.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The lead plus n continuation bytes need n + 1 bytes, so having exactly n bytes left is
    // already too short.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

std::optional<char32_t> decode_utf8_character(std::string_view sequence) {
  if (sequence.empty() || utf8_sequence_length(static_cast<unsigned char>(sequence[0])) != sequence.size() ||
      !is_valid_utf8(sequence)) {
    return std::nullopt;
  }
  // Indexed by sequence length 1..4 to keep the payload bits of the lead: C3 A9 gives 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t c = static_cast<unsigned char>(sequence[0]) & kLeadMask[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3f);
  return c;
}

namespace {

bool is_whitespace_sequence(std::string_view seq) {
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
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(static_cast<unsigned char>(text.front()));
    // A lead byte that is invalid, or whose sequence runs past the end, ends the leading trim.
    if (n == 0 || n > text.size() || !is_whitespace_sequence(text.substr(0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte (10xxxxxx).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    // Stray continuation bytes or a truncated tail make this suffix fail to decode as one valid
    // sequence, so trimming stops there.
    if (!is_whitespace_sequence(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_invisible_character(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kInvisible[] = {
      {0xad, 0xad},       {0x34f, 0x34f},     {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x115f, 0x1160},   {0x17b4, 0x17b5},
      {0x180b, 0x180f},   {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
      {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
  };
  // Linear scan over inclusive ranges.
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace zarnith
