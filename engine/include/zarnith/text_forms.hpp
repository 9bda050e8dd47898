// The text forms the tool gives the byte-valued scalars, written (by the verbs that print rows) and
// read back (from the parameters of `query`):
//   Bytes   standard base64: alphabet A-Z a-z 0-9 + /, padded with = to whole groups of four
//   Uuid    hex digits; written lower-case in the 8-4-4-4-12 grouping, read in either case, grouped
//           or as 32 plain digits, either form optionally in braces or after "urn:uuid:"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarnith/scalar.hpp"

namespace zarnith {

std::string base64_text(const Bytes& bytes);
// Nothing when `text` is not whole padded groups of the standard alphabet.
std::optional<Bytes> bytes_from_base64(std::string_view text);

std::string uuid_text(const Uuid& uuid);
std::optional<Uuid> uuid_from_text(std::string_view text);

// `text` in debug form, its invisible characters escaped as \u{...} too: a message that quotes a
// text refused for one of them would otherwise look like it quoted a sound one.
std::string visible_quote(std::string_view text);

}  // namespace zarnith
