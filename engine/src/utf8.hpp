// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include "bytes.hpp"

namespace zarnith {

bool is_valid_utf8(ByteView bytes);
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

}  // namespace zarnith
