/*
 * Converts between binary values and text: padded standard base64 in both directions, UUIDs to and
 * from hex text, and a quoted debug form with invisible characters spelled out. The parsers return
 * std::nullopt when input does not match an accepted shape, while the encoders take any input.
 * visible_quote builds on debug_quote and the UTF-8 helpers, escaping only what
 * is_invisible_character flags.
 */
#include "zarnith/text_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"

namespace zarnith {
namespace {

// A character's index here is its 6-bit digit value, and bytes_from_base64 recovers digits with
// find, so both directions depend on this order.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_text(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = bytes[i] << 16;
    if (n > 1) group |= bytes[i + 1] << 8;
    if (n > 2) group |= bytes[i + 2];
    // n input bytes carry n + 1 data digits and the rest become '='. One byte gives two digits and
    // "==", two bytes give three digits and "=".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

std::optional<Bytes> bytes_from_base64(std::string_view text) {
  // Only padded input is accepted. An empty string passes and yields no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last_group = i + 4 == text.size();
    std::uint32_t group = 0;
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts only in the third or fourth place of the last group. Each one still shifts
      // group, so the data stays in bits 23..0. Example: "QQ==" ends with padding 2 and emits one
      // byte.
      if (c == '=' && last_group && k >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      std::size_t digit = kBase64Alphabet.find(c);
      // A digit after any '=' fails, so "QQ=Q" is rejected.
      if (digit == std::string_view::npos || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of lowercase hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

std::optional<Uuid> uuid_from_text(std::string_view text) {
  // A urn:uuid: prefix or one pair of surrounding braces is stripped, never both.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // In the 36-character form, hyphens must stand at exactly offsets 8, 13, 18 and 23 and
      // nowhere else.
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    int high = hex_digit(digits[2 * i]);
    int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return uuid;
}

std::string visible_quote(std::string_view text) {
  std::string quoted = debug_quote(text);
  std::string out;
  for (std::size_t pos = 0; pos < quoted.size();) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(quoted[pos]));
    // A bad lead byte, or a sequence that runs past the end, yields no character.
    std::optional<char32_t> c = n == 0 || n > quoted.size() - pos ? std::nullopt
                                                                   : decode_utf8_character(quoted.substr(pos, n));
    if (c && is_invisible_character(*c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
      pos += n;
    } else {
      // Undecodable input is copied one byte at a time, so the next byte is tried as a fresh lead
      // byte.
      const std::size_t len = c ? n : 1;
      out += quoted.substr(pos, len);
      pos += len;
    }
  }
  return out;
}

}  // namespace zarnith
