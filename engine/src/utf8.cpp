/*
 * Validates and decodes UTF-8. is_valid_utf8 walks a buffer checking each lead byte's range and
 * the continuation bytes after it. utf8_sequence_length gives the length a lead byte implies.
 * decode_utf8_character uses both to turn one complete sequence into a code point.
 */
#include "utf8.hpp"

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
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 can only start overlong two-byte forms and 0xf5 and above lie past U+10FFFF,
    // so they fall to the rejecting branch, as do bare continuation bytes 0x80..0xbf.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // Second-byte ranges are narrowed here: E0 needs A0 or above (no overlong form), ED at most
      // 9F (no surrogates), F0 90 or above (no overlong form) and F4 at most 8F (nothing above
      // U+10FFFF).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // This fails when fewer than n continuation bytes follow. For E2 82 at the end of the buffer,
    // end - p is 2, not more than n = 2, so it is refused.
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
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // Example: for C3 A9, 0xC3 & 0x1f gives 3, then (3 << 6) | (0xA9 & 0x3f) = 0xC0 | 0x29 = 0xE9,
  // which is U+00E9.
  char32_t c = static_cast<unsigned char>(sequence[0]) & kLeadMask[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3f);
  return c;
}

}  // namespace zarnith
