// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
//
// White space here is the Unicode White_Space property (the ASCII blanks and controls 09..0D and
// 20, plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Trimming looks at whole UTF-8 sequences only: bytes that do not form a valid sequence are never
// white space, so trimming never cuts a text inside a character.
#pragma once

#include <optional>
#include <string_view>

#include "zarnith/bytes.hpp"

namespace zarnith {

bool is_valid_utf8(ByteView bytes);
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

// Length in bytes of the sequence that `lead` starts, or 0 when no valid sequence starts with it.
std::size_t utf8_sequence_length(unsigned char lead);

// The character encoded by exactly the bytes of `sequence`, if they are one valid sequence.
std::optional<char32_t> decode_utf8_character(std::string_view sequence);

// Whether a character shows nothing when printed: Unicode's default-ignorable code points and
// the other format characters (general category Cf), such as U+FEFF. A message that quotes text
// escapes them, so that it never names an offending character the reader cannot see.
bool is_invisible_character(char32_t c);

bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing white space (a view into `text`).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace zarnith
