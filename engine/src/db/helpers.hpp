// Small functions shared by the database's operations.
//
// White space here is the Unicode White_Space property (the ASCII blanks and controls 09..0D and
// 20, plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Trimming looks at whole UTF-8 sequences only: bytes that do not form a valid sequence are never
// white space, so trimming never cuts a text inside a character.
#pragma once

#include <string>
#include <string_view>

#include "../error.hpp"

namespace zarnith {

bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing white space (a view into `text`).
std::string_view trim_unicode_whitespace(std::string_view text);

// The name every operation uses for a collection name given by a caller: trimmed, and then 1 to
// 1023 bytes long, else the schema error InvalidCollectionName.
Result<std::string> normalize_collection_name(std::string_view name);

}  // namespace zarnith
