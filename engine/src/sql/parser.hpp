// The parser's entry for a statement that is already lexed.
#pragma once

#include <span>

#include "sql/lexer.hpp"
#include "zarnith/sql.hpp"

namespace zarnith {

Result<SqlSelect> parse_select_tokens(std::span<const SqlToken> tokens);

}  // namespace zarnith
