/*
 * Parses `SELECT columns FROM name [WHERE condition] [ORDER BY path [ASC|DESC]] [LIMIT n]` from
 * lexed tokens by recursive descent. A Parser walks the token span with a single cursor, and each
 * step consumes tokens and returns the first error it meets. A condition is an OR of ANDs of
 * primaries, so AND binds tighter: `a = ? or b = ? and c = ?` becomes any_of(a, all_of(b, c)).
 * Each `?` is numbered 0, 1, … in the order it appears, and the total is stored in the statement.
 */
#include "sql/parser.hpp"

#include <fmt/format.h>

namespace zarnith {
namespace {

// Only A–Z are folded; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keywords are not reserved: an identifier is a keyword only where the grammar expects that keyword.
bool is_keyword(const SqlToken* token, std::string_view keyword) {
  return token && token->kind == SqlTokenKind::Identifier && equals_ignoring_ascii_case(token->text, keyword);
}

// Only the five operator tokens map to a comparison. Every other kind is listed, so the switch
// covers the enum without a default.
std::optional<Predicate::Kind> comparison_kind(SqlTokenKind kind) {
  switch (kind) {
    case SqlTokenKind::Equals: return Predicate::Kind::Eq;
    case SqlTokenKind::Less: return Predicate::Kind::Lt;
    case SqlTokenKind::LessOrEqual: return Predicate::Kind::Lte;
    case SqlTokenKind::Greater: return Predicate::Kind::Gt;
    case SqlTokenKind::GreaterOrEqual: return Predicate::Kind::Gte;
    case SqlTokenKind::Identifier:
    case SqlTokenKind::Integer:
    case SqlTokenKind::Star:
    case SqlTokenKind::Comma:
    case SqlTokenKind::Dot:
    case SqlTokenKind::LeftParen:
    case SqlTokenKind::RightParen:
    case SqlTokenKind::Parameter: break;
  }
  return std::nullopt;
}

DbError query_error(std::string message) { return QueryError{std::move(message)}; }

// A cursor over the tokens of one statement. `depth_` counts the parentheses open around the
// current position; `param_count_` the parameters met so far, which is the index of the next one.
class Parser {
 public:
  explicit Parser(std::span<const SqlToken> tokens) : tokens_(tokens) {}

  Result<SqlSelect> parse_statement() {
    SqlSelect select;
    ZARNITH_CHECK(expect_ident_kw("select"));
    select.columns = ZARNITH_TRY(parse_columns());
    ZARNITH_CHECK(expect_ident_kw("from"));
    select.collection = ZARNITH_TRY(take_identifier());

    // The clauses are tried in this fixed order only. An identifier after the collection name that
    // is not one of these keywords is left in place, and the trailing-token check rejects it, as
    // in "select * from t x".
    if (take_keyword("where")) select.predicate = ZARNITH_TRY(parse_or());
    if (take_keyword("order")) {
      ZARNITH_CHECK(expect_ident_kw("by"));
      select.order_by = ZARNITH_TRY(take_path());
      // DESC sets descending; ASC, or no direction word, leaves the default.
      if (take_keyword("desc")) {
        select.descending = true;
      } else {
        take_keyword("asc");
      }
    }
    if (take_keyword("limit")) select.limit = ZARNITH_TRY(parse_limit());
    if (peek()) return fail(query_error("trailing tokens after SQL statement"));
    select.param_count = param_count_;
    return select;
  }

 private:
  const SqlToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  // At the end, bump returns null and leaves the cursor where it is, so callers test for null
  // rather than for a position.
  const SqlToken* bump() {
    const SqlToken* token = peek();
    if (token) ++pos_;
    return token;
  }

  bool next_is(SqlTokenKind kind) const { return peek() && peek()->kind == kind; }

  bool take(SqlTokenKind kind) {
    if (!next_is(kind)) return false;
    ++pos_;
    return true;
  }

  bool take_keyword(std::string_view keyword) {
    if (!is_keyword(peek(), keyword)) return false;
    ++pos_;
    return true;
  }

  // `keyword` is given in lower case, the spelling the message shows.
  Status expect_ident_kw(std::string_view keyword) {
    // The token is consumed even on a mismatch; that is harmless, because the failure ends the
    // parse.
    if (is_keyword(bump(), keyword)) return {};
    return fail(query_error(fmt::format("expected keyword {}", debug_quote(keyword))));
  }

  Result<std::string> take_identifier() {
    const SqlToken* token = bump();
    if (!token || token->kind != SqlTokenKind::Identifier) return fail(query_error("expected identifier"));
    return token->text;
  }

  // Identifiers are never empty, so every path taken is a valid FieldPath.
  Result<FieldPath> take_path() {
    // For example, "a.b.c" gives the segments {a, b, c}, and a trailing dot as in "a." fails with
    // "expected identifier".
    std::vector<std::string> segments{ZARNITH_TRY(take_identifier())};
    while (take(SqlTokenKind::Dot)) segments.push_back(ZARNITH_TRY(take_identifier()));
    return FieldPath::unchecked(std::move(segments));
  }

  Result<SqlColumns> parse_columns() {
    if (take(SqlTokenKind::Star)) return SqlColumns{};
    if (!next_is(SqlTokenKind::Identifier)) return fail(query_error("expected '*' or column list after SELECT"));
    SqlColumns columns{.kind = SqlColumns::Kind::Paths};
    columns.paths.push_back(ZARNITH_TRY(take_path()));
    while (take(SqlTokenKind::Comma)) columns.paths.push_back(ZARNITH_TRY(take_path()));
    return columns;
  }

  Result<std::uint64_t> parse_limit() {
    const SqlToken* token = bump();
    // An identifier after LIMIT gets its own message, as in "limit ten"; a `?` or an end of input
    // gets the generic one.
    if (token && token->kind == SqlTokenKind::Identifier) return fail(query_error("LIMIT must be an integer"));
    if (!token || token->kind != SqlTokenKind::Integer) return fail(query_error("expected integer after LIMIT"));
    // A limit equal to kMaxQueryLimit is accepted.
    if (token->integer > kMaxQueryLimit) {
      return fail(query_error(fmt::format("LIMIT {} exceeds maximum {}", token->integer, kMaxQueryLimit)));
    }
    return token->integer;
  }

  // Builds the flat list `operand {keyword operand}`; one operand stands for itself.
  template <class Operand, class Combine>
  Result<SqlPredicate> parse_list(std::string_view keyword, Operand operand, Combine combine) {
    std::vector<SqlPredicate> items;
    items.push_back(ZARNITH_TRY(operand()));
    while (take_keyword(keyword)) items.push_back(ZARNITH_TRY(operand()));
    // A single operand is returned unwrapped, so "a = ?" stays a comparison. Chains stay flat: "a
    // or b or c" is one any_of of three items.
    if (items.size() == 1) return std::move(items.front());
    return combine(std::move(items));
  }

  Result<SqlPredicate> parse_or() {
    return parse_list("or", [this] { return parse_and(); }, SqlPredicate::any_of);
  }

  Result<SqlPredicate> parse_and() {
    return parse_list("and", [this] { return parse_primary(); }, SqlPredicate::all_of);
  }

  Result<SqlPredicate> parse_primary() {
    if (take(SqlTokenKind::LeftParen)) {
      // The check runs before the increment, so kMaxSqlNesting nested levels are allowed and one
      // more fails. The depth is restored only on success, which is enough, because a failure ends
      // the parse.
      if (depth_ == kMaxSqlNesting) {
        return fail(query_error(fmt::format("parentheses nested deeper than {}", kMaxSqlNesting)));
      }
      ++depth_;
      SqlPredicate inner = ZARNITH_TRY(parse_or());
      --depth_;
      if (!take(SqlTokenKind::RightParen)) return fail(query_error("expected ')'"));
      return inner;
    }
    if (!next_is(SqlTokenKind::Identifier)) return fail(query_error("expected predicate"));
    FieldPath path = ZARNITH_TRY(take_path());
    // The parameter is checked before the operator is recognized, so "x , ?" fails on the operator
    // while "x = 5" fails with "expected parameter '?'". The index is the count before the
    // increment, so the first `?` gets 0.
    const SqlToken* op = bump();
    if (!op) return fail(query_error("expected comparison operator"));
    const SqlToken* param = bump();
    if (!param || param->kind != SqlTokenKind::Parameter) return fail(query_error("expected parameter '?'"));
    const std::size_t index = param_count_++;
    std::optional<Predicate::Kind> kind = comparison_kind(op->kind);
    if (!kind) return fail(query_error("expected one of '=', '<', '<=', '>', '>='"));
    return SqlPredicate::compare(*kind, std::move(path), index);
  }

  std::span<const SqlToken> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t param_count_ = 0;
};

}  // namespace

Result<SqlSelect> parse_select_tokens(std::span<const SqlToken> tokens) { return Parser(tokens).parse_statement(); }

Result<SqlSelect> parse_select(std::string_view sql) {
  // Lexing errors are reported before any grammar error.
  std::vector<SqlToken> tokens = ZARNITH_TRY(lex(sql));
  return parse_select_tokens(tokens);
}

}  // namespace zarnith
