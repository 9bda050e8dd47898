/*
 * Tests the SQL lexer and the select parser. Table-driven cases compare lexed tokens and parsed
 * SqlSelect values against hand-built expectations, and a second table pins the exact query-error
 * message for each malformed statement. A seeded StatementGenerator then feeds thousands of valid,
 * mutated and random statements through parse_select. Every accepted statement must number its
 * parameters 0, 1, ... in text order, and every refused one must carry one of the parser's known
 * messages. The small builders path, cmp, ident, integer and punct let the expected values be
 * written inline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/lexer.hpp"
#include "sql/parser.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using Kind = Predicate::Kind;
using T = SqlTokenKind;

FieldPath path(std::vector<std::string> segments) { return FieldPath::unchecked(std::move(segments)); }
// Builds a comparison node; `param` is the zero-based index of the `?` it binds, counted across
// the whole statement in text order, so the first `?` is 0, the next 1, and so on.
SqlPredicate cmp(Kind kind, std::vector<std::string> segments, std::size_t param) {
  return SqlPredicate::compare(kind, path(std::move(segments)), param);
}
// Designated initializers set only the members that matter for each token kind and leave the rest
// at their defaults.
SqlToken ident(std::string text) { return {.kind = T::Identifier, .text = std::move(text)}; }
SqlToken integer(std::uint64_t v) { return {.kind = T::Integer, .integer = v}; }
SqlToken punct(SqlTokenKind kind) { return {.kind = kind}; }

// Each case lexes its text and compares the whole token list. Together the cases show that
// two-character operators win over their one-character prefixes, that an integer ends where a
// letter begins, that the full unsigned 64-bit range lexes, and that Unicode white space (no-break
// space, ideographic space, paragraph separator, next line) splits tokens like ASCII blanks.
TEST(SqlLex, TokensAndWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SqlToken> tokens;
  };
  // Worked trace of the first case: after `?`, the text `=<<=>>=` lexes as `=`, then `<` because
  // the next character is `<` and not `=`, then `<=`, then `>` for the same reason, then `>=`.
  for (const auto& c : std::vector<Case>{
           {"punctuation, two-character operators first",
            "*,.()?=<<=>>=",
            {punct(T::Star), punct(T::Comma), punct(T::Dot), punct(T::LeftParen), punct(T::RightParen),
             punct(T::Parameter), punct(T::Equals), punct(T::Less), punct(T::LessOrEqual), punct(T::Greater),
             punct(T::GreaterOrEqual)}},
           {"identifiers keep their case", "_a1 Bc", {ident("_a1"), ident("Bc")}},
           {"digits end where a letter starts", "12abc 0", {integer(12), ident("abc"), integer(0)}},
           {"largest unsigned 64-bit integer", "18446744073709551615", {integer(18446744073709551615u)}},
           {"white space splits <=", "< =", {punct(T::Less), punct(T::Equals)}},
           {"Unicode white space separates",
            "a\u00a0b\u3000c\u2029\u0085d\t\r\n",
            {ident("a"), ident("b"), ident("c"), ident("d")}},
           {"nothing", " \n", {}},
       }) {
    SCOPED_TRACE(c.name);
    auto tokens = lex(c.text);
    // ASSERT stops the case on a lex error and prints its text, so the dereference below runs only
    // on success.
    ASSERT_TRUE(tokens) << error_text(tokens);
    EXPECT_EQ(*tokens, c.tokens);
  }
}

// Parses each statement and compares the whole SqlSelect. The cases fix the tree shape: AND binds
// tighter than OR, and a run of one operator gives one flat all_of or any_of list, not nested
// pairs. Parentheses only group, and a group with a single operand collapses to that operand.
// Keywords match in any case, while collection and path names keep their spelling. param_count
// equals the number of `?` in the text.
TEST(SqlParse, Statements) {
  // A default-constructed SqlColumns is what `*` parses to.
  const SqlColumns all_columns{};
  struct Case {
    const char* name;
    std::string sql;
    SqlSelect expected;
  };
  // Worked example from "every clause": `a.b >= ? AND c < ? OR d = ?` gives any_of(all_of(Gte a.b
  // #0, Lt c #1), Eq d #2), because the AND pair is grouped before the OR. Members an expectation
  // leaves out, such as limit or order_by, keep their defaults, and these stand for clauses the
  // text does not have. LIMIT 1048576 and LIMIT 0 are both accepted.
  for (const auto& c : std::vector<Case>{
           {"minimal", "select * from users", {.columns = all_columns, .collection = "users"}},
           {"every clause",
            "SELECT a.b, c FROM t WHERE a.b >= ? AND c < ? OR d = ? ORDER BY c DESC LIMIT 10",
            {.columns = {SqlColumns::Kind::Paths, {path({"a", "b"}), path({"c"})}},
             .collection = "t",
             .predicate = SqlPredicate::any_of(
                 {SqlPredicate::all_of({cmp(Kind::Gte, {"a", "b"}, 0), cmp(Kind::Lt, {"c"}, 1)}),
                  cmp(Kind::Eq, {"d"}, 2)}),
             .order_by = path({"c"}),
             .descending = true,
             .limit = 10,
             .param_count = 3}},
           {"keywords in any case, names as written",
            "SeLeCt * FrOm UsErS wHeRe a<=? OrDeR bY b.c AsC lImIt 1048576",
            {.columns = all_columns,
             .collection = "UsErS",
             .predicate = cmp(Kind::Lte, {"a"}, 0),
             .order_by = path({"b", "c"}),
             .limit = 1048576,
             .param_count = 1}},
           {"runs make flat lists",
            "SELECT * FROM t WHERE a > ? OR b = ? AND c = ? AND d = ? OR e = ?",
            {.columns = all_columns,
             .collection = "t",
             .predicate = SqlPredicate::any_of(
                 {cmp(Kind::Gt, {"a"}, 0),
                  SqlPredicate::all_of({cmp(Kind::Eq, {"b"}, 1), cmp(Kind::Eq, {"c"}, 2), cmp(Kind::Eq, {"d"}, 3)}),
                  cmp(Kind::Eq, {"e"}, 4)}),
             .param_count = 5}},
           {"parentheses group; a single operand stands for itself",
            "SELECT * FROM t WHERE ((a = ? OR b = ?)) AND (c >= ?)",
            {.columns = all_columns,
             .collection = "t",
             .predicate = SqlPredicate::all_of(
                 {SqlPredicate::any_of({cmp(Kind::Eq, {"a"}, 0), cmp(Kind::Eq, {"b"}, 1)}), cmp(Kind::Gte, {"c"}, 2)}),
             .param_count = 3}},
           {"order without direction, limit zero",
            "SELECT x FROM t ORDER BY x LIMIT 0",
            {.columns = {SqlColumns::Kind::Paths, {path({"x"})}},
             .collection = "t",
             .order_by = path({"x"}),
             .limit = 0}},
           {"keywords are not reserved",
            "SELECT select FROM from WHERE where = ? ORDER BY order",
            {.columns = {SqlColumns::Kind::Paths, {path({"select"})}},
             .collection = "from",
             .predicate = cmp(Kind::Eq, {"where"}, 0),
             .order_by = path({"order"}),
             .param_count = 1}},
       }) {
    SCOPED_TRACE(c.name);
    auto select = parse_select(c.sql);
    ASSERT_TRUE(select) << error_text(select);
    EXPECT_EQ(*select, c.expected);
  }
}

TEST(SqlParse, RefusesEachDefect) {
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  };
  // The three LIMIT cases take different paths. `LIMIT ten` lexes fine and reaches the integer
  // check with an identifier, giving "LIMIT must be an integer". `LIMIT ?` and a LIMIT at the end
  // of input give "expected integer after LIMIT" instead. GROUP BY, a second direction, ORDER
  // after LIMIT and an unmatched `)` are all left over once the grammar stops, so they report
  // trailing tokens.
  for (const auto& c : std::vector<Case>{
           {"not-equals", "SELECT * FROM t WHERE a != ?", "unsupported character in SQL: '!'"},
           {"semicolon", "SELECT * FROM t;", "unsupported character in SQL: ';'"},
           {"minus", "SELECT * FROM t LIMIT -1", "unsupported character in SQL: '-'"},
           {"single quote", "SELECT * FROM t WHERE a = 'x'", "unsupported character in SQL: '\\''"},
           {"backslash", "SELECT \\", "unsupported character in SQL: '\\\\'"},
           {"NUL", std::string("SELECT \0", 8), "unsupported character in SQL: '\\0'"},
           {"control character", "SELECT \x01", "unsupported character in SQL: '\\u{1}'"},
           {"C1 control character", "SELECT \u0080", "unsupported character in SQL: '\\u{80}'"},
           {"non-ASCII letter", "SELECT * FROM caf\u00e9", "unsupported character in SQL: '\u00e9'"},
           {"byte order mark", "\ufeffSELECT * FROM t", "unsupported character in SQL: '\\u{feff}'"},
           {"zero width space", "SELECT *\u200bFROM t", "unsupported character in SQL: '\\u{200b}'"},
           {"soft hyphen", "SELECT a\u00ad FROM t", "unsupported character in SQL: '\\u{ad}'"},
           {"tag character", "SELECT * FROM t \U000e0041", "unsupported character in SQL: '\\u{e0041}'"},
           {"byte outside UTF-8", "SELECT \xff", "unsupported character in SQL: '\ufffd'"},
           {"truncated UTF-8 sequence", "SELECT \xe2\x80", "unsupported character in SQL: '\ufffd'"},
           {"integer above 64 bits", "SELECT * FROM t LIMIT 18446744073709551616", "invalid integer literal"},
           {"empty", "", "expected keyword \"select\""},
           {"other statement", "INSERT INTO t", "expected keyword \"select\""},
           {"FROM missing", "SELECT * t", "expected keyword \"from\""},
           {"ORDER without BY", "SELECT * FROM t ORDER x", "expected keyword \"by\""},
           {"no columns", "SELECT", "expected '*' or column list after SELECT"},
           {"parameter as column", "SELECT ? FROM t", "expected '*' or column list after SELECT"},
           {"no collection", "SELECT * FROM", "expected identifier"},
           {"star after a column", "SELECT a, * FROM t", "expected identifier"},
           {"dangling dot", "SELECT a.* FROM t", "expected identifier"},
           {"ORDER BY without a path", "SELECT * FROM t ORDER BY", "expected identifier"},
           {"parameter on the left", "SELECT * FROM t WHERE ? = a", "expected predicate"},
           {"WHERE without condition", "SELECT * FROM t WHERE", "expected predicate"},
           {"AND without operand", "SELECT * FROM t WHERE a = ? AND", "expected predicate"},
           {"unclosed parenthesis", "SELECT * FROM t WHERE (a = ?", "expected ')'"},
           {"path alone", "SELECT * FROM t WHERE a", "expected comparison operator"},
           {"literal value", "SELECT * FROM t WHERE a = 5", "expected parameter '?'"},
           {"operator at the end", "SELECT * FROM t WHERE a =", "expected parameter '?'"},
           {"not an operator", "SELECT * FROM t WHERE a , ?", "expected one of '=', '<', '<=', '>', '>='"},
           {"LIMIT at the end", "SELECT * FROM t LIMIT", "expected integer after LIMIT"},
           {"LIMIT of a parameter", "SELECT * FROM t LIMIT ?", "expected integer after LIMIT"},
           {"LIMIT of a word", "SELECT * FROM t LIMIT ten", "LIMIT must be an integer"},
           {"LIMIT above maximum", "SELECT * FROM t LIMIT 1048577", "LIMIT 1048577 exceeds maximum 1048576"},
           {"LIMIT of the largest integer", "SELECT * FROM t LIMIT 18446744073709551615",
            "LIMIT 18446744073709551615 exceeds maximum 1048576"},
           {"GROUP BY", "SELECT * FROM t GROUP BY x", "trailing tokens after SQL statement"},
           {"clauses out of order", "SELECT * FROM t LIMIT 1 ORDER BY a", "trailing tokens after SQL statement"},
           {"two directions", "SELECT * FROM t ORDER BY a DESC ASC", "trailing tokens after SQL statement"},
           {"unopened parenthesis", "SELECT * FROM t WHERE a = ?)", "trailing tokens after SQL statement"},
           {"nesting too deep", "SELECT * FROM t WHERE " + std::string(kMaxSqlNesting + 1, '('),
            "parentheses nested deeper than 256"},
       }) {
    SCOPED_TRACE(c.name);
    // error_text renders a failed result as its display text, which prefixes the message with
    // "query error: ".
    EXPECT_EQ(error_text(parse_select(c.sql)), "query error: " + c.error);
  }
}

// Exactly kMaxSqlNesting levels of parentheses are accepted. All of them collapse, since each
// group holds a single operand, so the result equals the bare any_of with parameters 0 and 1.
TEST(SqlParse, NestingUpToTheMaximum) {
  const std::string deepest = std::string(kMaxSqlNesting, '(') + "a = ? OR b = ?" + std::string(kMaxSqlNesting, ')');
  auto select = parse_select("SELECT * FROM t WHERE " + deepest);
  ASSERT_TRUE(select) << error_text(select);
  EXPECT_EQ(select->predicate, SqlPredicate::any_of({cmp(Kind::Eq, {"a"}, 0), cmp(Kind::Eq, {"b"}, 1)}));
  // Far past the limit: refused without exhausting the stack.
  EXPECT_EQ(error_text(parse_select("SELECT * FROM t WHERE " + std::string(100'000, '('))),
            "query error: parentheses nested deeper than 256");
}

// The parameters of a predicate in text order.
void collect_params(const SqlPredicate& p, std::vector<std::size_t>& out) {
  // A comparison contributes its own index. A group recurses into its items in order, so the
  // output follows the text from left to right.
  if (p.is_comparison()) {
    out.push_back(p.param());
    return;
  }
  // A group with fewer than two items would contradict the collapsing rule shown by the
  // parenthesis cases.
  EXPECT_GE(p.items().size(), 2u);
  for (const auto& item : p.items()) collect_params(item, out);
}

// A parsed statement numbers its parameters 0, 1, ... in text order, one per `?` of the text.
void expect_consistent(const std::string& sql, const SqlSelect& select) {
  std::vector<std::size_t> params;
  if (select.predicate) collect_params(*select.predicate, params);
  // Worked example: `a = ? OR b = ?` must yield params {0, 1} and param_count 2. A `?` lost or
  // duplicated while building the tree fails the count against the raw text.
  EXPECT_EQ(params.size(), static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'))) << sql;
  EXPECT_EQ(select.param_count, params.size()) << sql;
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i], i) << sql;
}

// A refusal is always a query error carrying one of the parser's messages.
void expect_known_refusal(const std::string& sql, const DbError& error) {
  // as<QueryError>() gives null for any other kind of error, which fails the assertion and ends
  // the check.
  const auto* query = error.as<QueryError>();
  ASSERT_NE(query, nullptr) << sql;
  static const std::vector<std::string> kExact = {
      "invalid integer literal", "expected keyword \"select\"", "expected keyword \"from\"",
      "expected keyword \"by\"", "expected '*' or column list after SELECT", "expected identifier",
      "expected predicate", "expected ')'", "expected comparison operator", "expected parameter '?'",
      "expected one of '=', '<', '<=', '>', '>='", "expected integer after LIMIT", "LIMIT must be an integer",
      "trailing tokens after SQL statement", "parentheses nested deeper than 256"};
  const std::string& m = query->message;
  // Messages with variable parts are matched by shape: the unsupported-character message by its
  // prefix, and the LIMIT bound message by its prefix and suffix, because each embeds the
  // offending character or number.
  const bool known = std::find(kExact.begin(), kExact.end(), m) != kExact.end() ||
                     m.starts_with("unsupported character in SQL: '") ||
                     (m.starts_with("LIMIT ") && m.ends_with(" exceeds maximum 1048576"));
  EXPECT_TRUE(known) << sql << " -> " << m;
}

// Token texts for generated statements; joined by blanks they lex back to these tokens.
class StatementGenerator {
 public:
  // All randomness comes from rng_, so a given seed always yields the same sequence of statements.
  explicit StatementGenerator(std::uint64_t seed) : rng_(seed) {}

  // Builds a statement the grammar accepts: `*` or a comma-separated path list, a collection name,
  // an optional WHERE with nested OR/AND groups, an optional ORDER BY with an optional direction,
  // and an optional LIMIT. Keyword case varies, and `where` appears as a collection name,
  // exercising the non-reserved keywords.
  std::vector<std::string> valid() {
    std::vector<std::string> out = {pick({"SELECT", "select"})};
    if (chance(2)) {
      out.push_back("*");
    } else {
      append_path(out);
      while (chance(3)) out.push_back(","), append_path(out);
    }
    out.insert(out.end(), {"FROM", pick({"t", "users", "where"})});
    if (chance(2)) out.push_back("WHERE"), append_or(out, 0);
    if (chance(3)) {
      out.insert(out.end(), {"ORDER", "BY"});
      append_path(out);
      if (chance(2)) out.push_back(pick({"ASC", "desc"}));
    }
    // Limits are drawn below 2000000, so nearly half exceed the 1048576 maximum. That is the only
    // refusal a valid statement can meet, as the first fuzz loop expects.
    if (chance(3)) out.insert(out.end(), {"LIMIT", std::to_string(rng_() % 2'000'000)});
    return out;
  }

  // Deletes, duplicates or replaces a few tokens of a valid statement.
  std::vector<std::string> mutated() {
    std::vector<std::string> tokens = valid();
    // Makes one to three edits. Each edit picks a position from 0 to size inclusive, so an
    // insertion can also append at the end.
    for (int n = 1 + static_cast<int>(rng_() % 3); n > 0; --n) {
      std::size_t at = rng_() % (tokens.size() + 1);
      switch (rng_() % 3) {
        case 0:
          // Erasing and replacing need an existing token, so at == size leaves the statement
          // unchanged for those two edits.
          if (at < tokens.size()) tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1: tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), any_token()); break;
        default:
          if (at < tokens.size()) tokens[at] = any_token();
      }
    }
    return tokens;
  }

  std::string random_text() {
    static constexpr std::string_view kAlphabet = "SELECTFROMWHEREANDORLIMITselect *,.()?=<>_019 \t\n'\";-!\\";
    // The length runs from 0 to 63, so the empty text is generated too.
    std::string out(rng_() % 64, '\0');
    // About one character in eight is an arbitrary byte, which can form control characters or
    // invalid UTF-8. The rest come from keyword letters, operators and characters the lexer
    // refuses.
    for (auto& c : out) c = chance(8) ? static_cast<char>(rng_()) : kAlphabet[rng_() % kAlphabet.size()];
    return out;
  }

 private:
  // True with a probability of about one in `one_in`.
  bool chance(unsigned one_in) { return rng_() % one_in == 0; }
  std::string pick(std::initializer_list<const char*> options) { return *(options.begin() + rng_() % options.size()); }
  std::string any_token() {
    // The twenty-digit literal does not fit in 64 bits, so inserting it exercises "invalid integer
    // literal".
    return pick({"SELECT", "FROM", "WHERE", "AND", "OR", "ORDER", "BY", "ASC", "DESC", "LIMIT", "a", "*", ",", ".",
                 "(", ")", "?", "=", "<", "<=", ">", ">=", "7", "99999999999999999999"});
  }
  void append_path(std::vector<std::string>& out) {
    // `Order` is a keyword in another spelling, used here as a path name. Each further `.segment`
    // is added with a one-in-four chance per step.
    out.push_back(pick({"a", "b", "_c", "Order"}));
    while (chance(4)) out.push_back("."), out.push_back(pick({"x", "y2"}));
  }
  void append_or(std::vector<std::string>& out, int depth) {
    // append_or joins AND groups with OR, and append_and joins primaries with AND. The generated
    // text therefore follows the same precedence the parser applies.
    append_and(out, depth);
    while (chance(3)) out.push_back(pick({"OR", "or"})), append_and(out, depth);
  }
  void append_and(std::vector<std::string>& out, int depth) {
    append_primary(out, depth);
    while (chance(3)) out.push_back(pick({"AND", "And"})), append_primary(out, depth);
  }
  void append_primary(std::vector<std::string>& out, int depth) {
    // Parentheses open only below depth 4, which keeps the recursion bounded and far under the
    // parser's nesting limit.
    if (depth < 4 && chance(4)) {
      out.push_back("(");
      append_or(out, depth + 1);
      out.push_back(")");
      return;
    }
    append_path(out);
    out.push_back(pick({"=", "<", "<=", ">", ">="}));
    // Every comparison ends in `?`, so the number of `?` tokens equals the number of comparisons,
    // as expect_consistent requires.
    out.push_back("?");
  }

  std::mt19937_64 rng_;
};

std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  // Tokens are separated by blanks, with a trailing blank at the end. The lexer skips white space,
  // so the trailing blank adds no token.
  for (const auto& t : tokens) out += t + " ";
  return out;
}

// First, 3000 valid statements must parse with consistent parameters unless their LIMIT is too
// large. Then 20000 rounds each try one mutated statement and one random text, and each must be
// either accepted with consistent parameters or refused with a known query error.
TEST(SqlParse, SeededFuzzNeverCrashes) {
  // The fixed seed replays the same statements on every run, so any failure reproduces.
  StatementGenerator gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    const std::string sql = join(gen.valid());
    auto select = parse_select(sql);
    if (select) {
      expect_consistent(sql, *select);
    } else {
      // Only a generated limit can be out of range.
      EXPECT_TRUE(select.error().display().ends_with("exceeds maximum 1048576")) << sql;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // A mutation can still yield a valid statement, in which case its parameters must be
    // consistent like any other accepted text.
    for (const std::string& sql : {join(gen.mutated()), gen.random_text()}) {
      auto select = parse_select(sql);
      if (select) {
        expect_consistent(sql, *select);
      } else {
        expect_known_refusal(sql, select.error());
      }
    }
  }
}

}  // namespace
}  // namespace zarnith
