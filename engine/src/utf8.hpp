// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <optional>

#include "bytes.hpp"

namespace zarnith {

bool is_valid_utf8(ByteView bytes);
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

// Length in bytes of the sequence that `lead` starts, or 0 when no valid sequence starts with it.
std::size_t utf8_sequence_length(unsigned char lead);

// The character encoded by exactly the bytes of `sequence`, if they are one valid sequence.
std::optional<char32_t> decode_utf8_character(std::string_view sequence);

}  // namespace zarnith
