/*
 * Cuts SQL text into tokens under the lexical rules of one dialect. SqlLexer::next turns the
 * dialect into a Rules value, lets a Scanner read the single token at pos_, then moves the byte,
 * line and column position to the token's end. Scanner never moves that position: it returns the
 * end offset and writes identifier text straight into the caller's token. The first error latches
 * failed_, so later calls report the end of input. tokenize_sql repeats next until it returns
 * false or an error.
 */
#include "ostrel/db/sql_tokenizer.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::db {

namespace {

// Lexical switches, all off by default, so a dialect lists only what it adds. Scanner looks at
// these switches and not at the dialect itself, so a new dialect needs a case in rules_for and no
// change to the scanning code.
struct Rules {
  bool dollar_bodies = false;  // $tag$...$tag$
  bool dollar_parameters = false;  // $1
  bool escape_strings = false;  // E'...'
  bool unicode_prefix = false;  // U&'...' and U&"..."
  bool nested_comments = false;
  bool mysql_quotes = false;  // "..." is a string
  bool plain_strings_escape = false;  // backslash escapes in '...' strings (and "..." ones)
  bool backtick_identifiers = false;
  bool bracket_identifiers = false;
  bool hash_comments = false;
  bool dash_comment_needs_space = false;
  bool cr_ends_line_comment = false;  // a line comment ends at "\r" as well as at "\n"
  bool vertical_tab_blank = false;  // "\v" is white space (else an operator character)
  bool at_words = false;  // @name and @@name are words
  bool sqlite_parameters = false;  // ?N, :name, @name, $name
  bool question_parameters = false;  // ? alone
  std::string_view string_prefixes;  // letters that may stand right before a '...' string
  std::string_view escaping_prefixes;  // of those, the ones whose string takes backslash escapes
};

// Returns a fresh set of rules on each call. The prefix views point at string literals, so they
// stay valid however often the Rules value is copied.
constexpr Rules rules_for(const SqlSyntax& syntax) noexcept {
  Rules r;
  switch (syntax.dialect) {
    case DatabaseDialect::Postgres:
      r.dollar_bodies = true;
      r.dollar_parameters = true;
      r.escape_strings = true;
      r.unicode_prefix = true;
      r.nested_comments = true;
      r.cr_ends_line_comment = true;
      r.string_prefixes = "bBxXnN";
      // In this mode N'a\'b' is one string, just like 'a\'b'. B and X are left out of
      // escaping_prefixes, so a backslash in those strings is an ordinary byte and the next
      // undoubled quote ends them.
      if (syntax.backslash_in_plain_strings) {
        r.plain_strings_escape = true;
        r.escaping_prefixes = "nN";
      }
      break;
    case DatabaseDialect::Mysql:
      r.vertical_tab_blank = true;
      // With ANSI quotes on, "..." falls through to the quoted identifier branch of scan, and its
      // content becomes the token's value.
      r.mysql_quotes = !syntax.ansi_quotes;
      r.plain_strings_escape = !syntax.no_backslash_escapes;
      r.backtick_identifiers = true;
      r.hash_comments = true;
      r.dash_comment_needs_space = true;
      r.at_words = true;
      r.question_parameters = true;
      r.string_prefixes = "nNxXbB";
      // Reads the flag set a few lines above, so it must stay after that assignment. An N'...'
      // string takes backslash escapes exactly when a plain one does.
      if (r.plain_strings_escape) r.escaping_prefixes = "nN";
      break;
    case DatabaseDialect::Sqlite:
      r.backtick_identifiers = true;
      r.bracket_identifiers = true;
      r.sqlite_parameters = true;
      r.question_parameters = true;
      r.string_prefixes = "xX";
      break;
    case DatabaseDialect::Generic:
      // A comment that ends early only shows more text to the classifier.
      r.cr_ends_line_comment = true;
      r.vertical_tab_blank = true;
      r.dollar_parameters = true;
      r.nested_comments = true;
      r.backtick_identifiers = true;
      r.at_words = true;
      r.question_parameters = true;
      r.string_prefixes = "nNxXbB";
      break;
  }
  return r;
}

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_word_start(unsigned char c) noexcept {
  // Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole inside a word
  // and is not split into operator tokens.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// Characters of a dollar tag and of the tail of a number: word characters without "$".
constexpr bool is_tag_char(unsigned char c) noexcept { return is_word_start(c) || is_digit(c); }
// "$" may continue a word but not start one: a$b is one word, while a leading "$" goes to
// dollar().
constexpr bool is_word_char(unsigned char c) noexcept { return is_tag_char(c) || c == '$'; }
constexpr bool is_space(unsigned char c, const Rules& r) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || (c == '\v' && r.vertical_tab_blank);
}

// Operators of more than one character, longest first.
constexpr std::array<std::string_view, 15> kLongOperators = {
    "<=>", "->>", "<=", ">=", "<>", "!=", "==", ":=", "=>", "::", "||", "->", "<<", ">>", "&&"};

// Result of reading one token. The end is an absolute offset one past the last byte, not a length.
// A non-null error makes next drop the other fields.
struct Scan {
  std::size_t end = 0;
  SqlTokenKind kind = SqlTokenKind::Operator;
  SqlQuoteStyle quote = SqlQuoteStyle::None;
  const char* error = nullptr;
};

// Reads one token at a given offset and keeps no position of its own. It holds references to the
// rules and the value string, so both must outlive it. The value is written only for words; other
// kinds leave it as the caller set it.
class Scanner {
 public:
  Scanner(std::string_view text, const Rules& rules, std::string& value) : s_(text), r_(rules), value_(value) {}

  // Expects i to lie inside the text. The end it returns is greater than i on every path, which is
  // what makes the caller's loop finish. The order of the tests matters: comments, strings and
  // numbers are tried before the single characters and operators they begin with.
  Scan scan(std::size_t i) {
    const unsigned char c = at(i);
    if (is_space(c, r_)) {
      std::size_t e = i + 1;
      while (e < s_.size() && is_space(at(e), r_)) ++e;
      return {e, SqlTokenKind::Whitespace};
    }
    // Where a dash comment needs a space, a--1 fails this test and reads as a, -, - and 1. In the
    // other dialects everything from the first dash to the line's end is a comment.
    if (c == '-' && at(i + 1) == '-' && dash_comment_at(i)) return line_comment(i);
    if (c == '#' && r_.hash_comments) return line_comment(i);
    if (c == '/' && at(i + 1) == '*') return block_comment(i);
    if (c == '\'') return r_.plain_strings_escape ? escaped_string(i, '\'') : plain_string(i);
    if (c == '"') {
      if (r_.mysql_quotes) return r_.plain_strings_escape ? escaped_string(i, '"') : plain_string(i, '"');
      return quoted_word(i + 1, '"', SqlQuoteStyle::DoubleQuote);
    }
    if (c == '`' && r_.backtick_identifiers) return quoted_word(i + 1, '`', SqlQuoteStyle::Backtick);
    if (c == '[' && r_.bracket_identifiers) return bracket_word(i);
    if (is_word_start(c)) return word_or_prefixed_string(i);
    // A period followed by a digit starts a number, so .5 is one token. A period before anything
    // else reaches the switch below and becomes a Period.
    if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) return number(i);
    if (c == '$') return dollar(i);
    if (c == '@') return at_sign(i);
    if (c == '?' && r_.question_parameters) {
      std::size_t e = i + 1;
      // With SQLite rules ?12 is one parameter. In the other dialects it is the parameter ?
      // followed by the number 12.
      if (r_.sqlite_parameters)
        while (e < s_.size() && is_digit(at(e))) ++e;
      return {e, SqlTokenKind::Parameter};
    }
    // A second colon is not a word character, so "::" is not taken as a parameter here and still
    // reaches the operator table.
    if (c == ':' && r_.sqlite_parameters && is_word_char(at(i + 1))) return {word_end(i + 1), SqlTokenKind::Parameter};
    switch (c) {
      case ';':
        return {i + 1, SqlTokenKind::Semicolon};
      case '(':
        return {i + 1, SqlTokenKind::LeftParen};
      case ')':
        return {i + 1, SqlTokenKind::RightParen};
      case ',':
        return {i + 1, SqlTokenKind::Comma};
      case '.':
        return {i + 1, SqlTokenKind::Period};
      default:
        break;
    }
    // The first match wins, so an operator must come before its own prefixes in the table: with
    // "->" ahead of "->>", the longer one would be cut in two. substr shortens itself near the end
    // of the text, so the comparison simply fails there.
    for (std::string_view op : kLongOperators) {
      if (s_.substr(i, op.size()) == op) return {i + op.size(), SqlTokenKind::Operator};
    }
    return {i + 1, c == '=' ? SqlTokenKind::Equals : SqlTokenKind::Operator};
  }

 private:
  // The byte at i, or 0 past the end (0 never starts or continues anything special).
  unsigned char at(std::size_t i) const noexcept { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }

  // Tells whether the two dashes at i open a comment. When a space is required, the end of the
  // text, any control byte and DEL serve as well as a blank.
  bool dash_comment_at(std::size_t i) const noexcept {
    if (!r_.dash_comment_needs_space) return true;
    if (i + 2 >= s_.size()) return true;
    const unsigned char next = at(i + 2);
    return next <= ' ' || next == 0x7f;
  }

  // The line break belongs to the comment token. Where "\r" ends the comment, a "\r\n" pair is
  // split: "\r" closes the comment and "\n" starts a whitespace token.
  Scan line_comment(std::size_t i) const {
    const std::size_t nl = r_.cr_ends_line_comment ? s_.find_first_of("\n\r", i) : s_.find('\n', i);
    return {nl == std::string_view::npos ? s_.size() : nl + 1, SqlTokenKind::LineComment};
  }

  Scan block_comment(std::size_t i) const {
    std::size_t depth = 1;
    std::size_t j = i + 2;
    while (j < s_.size()) {
      if (at(j) == '*' && at(j + 1) == '/') {
        j += 2;
        if (--depth == 0) return {j, SqlTokenKind::BlockComment};
      } else if (r_.nested_comments && at(j) == '/' && at(j + 1) == '*') {
        j += 2;
        ++depth;
      } else {
        ++j;
      }
    }
    return {s_.size(), SqlTokenKind::BlockComment, SqlQuoteStyle::None, "Unterminated block comment"};
  }

  // '...' with '' for a quote (or "..." with ""); the quote at `open`.
  Scan plain_string(std::size_t open, char quote = '\'') const {
    std::size_t j = open + 1;
    while (true) {
      const std::size_t q = s_.find(quote, j);
      if (q == std::string_view::npos) return unterminated_string();
      // For 'it''s' the quote at offset 3 is followed by another, so the search resumes at 5,
      // finds the quote at 6 and returns end 7. At the end of the text at() gives 0, so a final
      // quote closes the string.
      if (at(q + 1) == static_cast<unsigned char>(quote)) {
        j = q + 2;
        continue;
      }
      return {q + 1, SqlTokenKind::String};
    }
  }

  // A string whose backslash escapes the next byte, with doubled quotes too.
  Scan escaped_string(std::size_t open, char quote) const {
    const char stops[] = {quote, '\\', '\0'};
    std::size_t j = open + 1;
    while (true) {
      // The view has length 2, so only the quote and the backslash stop the search, not the
      // trailing zero byte of the array.
      const std::size_t k = s_.find_first_of(std::string_view(stops, 2), j);
      if (k == std::string_view::npos) return unterminated_string();
      // For 'a\'b' the backslash at offset 2 moves the search to 4, past the escaped quote, and
      // the quote at 5 closes the string. A backslash as the last byte has nothing to escape, so
      // the string is unterminated.
      if (s_[k] == '\\') {
        if (k + 1 >= s_.size()) return unterminated_string();
        j = k + 2;
        continue;
      }
      if (at(k + 1) == static_cast<unsigned char>(quote)) {
        j = k + 2;
        continue;
      }
      return {k + 1, SqlTokenKind::String};
    }
  }

  Scan unterminated_string() const {
    return {s_.size(), SqlTokenKind::String, SqlQuoteStyle::None, "Unterminated string literal"};
  }

  // A quoted word whose content starts at `body`; a doubled closing quote stands for one.
  Scan quoted_word(std::size_t body, char quote, SqlQuoteStyle style) {
    value_.clear();
    std::size_t j = body;
    while (true) {
      const std::size_t q = s_.find(quote, j);
      if (q == std::string_view::npos) {
        value_.clear();
        return {s_.size(), SqlTokenKind::Word, style, "Unterminated quoted identifier"};
      }
      value_.append(s_.substr(j, q - j));
      if (at(q + 1) == static_cast<unsigned char>(quote)) {
        value_.push_back(quote);
        j = q + 2;
        continue;
      }
      return {q + 1, SqlTokenKind::Word, style};
    }
  }

  // The first "]" always closes the word, with no doubling: [a]] is the word a followed by an
  // operator token for the second bracket.
  Scan bracket_word(std::size_t open) {
    const std::size_t close = s_.find(']', open + 1);
    if (close == std::string_view::npos) {
      return {s_.size(), SqlTokenKind::Word, SqlQuoteStyle::Bracket, "Unterminated quoted identifier"};
    }
    value_.assign(s_.substr(open + 1, close - open - 1));
    return {close + 1, SqlTokenKind::Word, SqlQuoteStyle::Bracket};
  }

  std::size_t word_end(std::size_t j) const noexcept {
    while (j < s_.size() && is_word_char(at(j))) ++j;
    return j;
  }

  // A prefix counts only when the quote follows it directly: X'1F' is one string, but X '1F' is a
  // word and a string. Escapes in U& text are not decoded, so the value of a U&"..." word keeps
  // its backslashes.
  Scan word_or_prefixed_string(std::size_t i) {
    const char c = s_[i];
    const unsigned char next = at(i + 1);
    if (next == '\'') {
      if (r_.escape_strings && (c == 'e' || c == 'E')) return escaped_string(i + 1, '\'');
      // Must come before the string_prefixes test. N can be in both sets, and the plain scan would
      // end N'a\'b' at the escaped quote.
      if (r_.escaping_prefixes.find(c) != std::string_view::npos) return escaped_string(i + 1, '\'');
      if (r_.string_prefixes.find(c) != std::string_view::npos) return plain_string(i + 1);
    }
    if (r_.unicode_prefix && (c == 'u' || c == 'U') && next == '&') {
      if (at(i + 2) == '\'') return plain_string(i + 2);
      if (at(i + 2) == '"') return quoted_word(i + 3, '"', SqlQuoteStyle::DoubleQuote);
    }
    const std::size_t e = word_end(i + 1);
    value_.assign(s_.substr(i, e - i));
    return {e, SqlTokenKind::Word};
  }

  Scan number(std::size_t i) const {
    std::size_t j = i;
    while (is_digit(at(j))) ++j;
    if (at(j) == '.') {
      ++j;
      while (is_digit(at(j))) ++j;
    }
    if (at(j) == 'e' || at(j) == 'E') {
      std::size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      // The exponent is taken only if a digit follows. In 1e+x the position stays at e, the tail
      // loop below then takes that letter, and the result is the number 1e, the operator + and the
      // word x.
      if (is_digit(at(k))) {
        j = k;
        while (is_digit(at(j))) ++j;
      }
    }
    // Hex forms, digit separators and trailing letters stay in the number.
    while (j < s_.size() && is_tag_char(at(j))) ++j;
    return {j, SqlTokenKind::Number};
  }

  Scan dollar(std::size_t i) {
    if (is_digit(at(i + 1)) && r_.dollar_parameters) {
      std::size_t j = i + 1;
      while (is_digit(at(j))) ++j;
      return {j, SqlTokenKind::Parameter};
    }
    if (r_.dollar_bodies) {
      std::size_t j = i + 1;
      // A tag cannot start with a digit. With no tag, j already stands on the second "$" and the
      // delimiter is "$$".
      if (at(j) != '$' && is_word_start(at(j))) {
        while (j < s_.size() && is_tag_char(at(j))) ++j;
      }
      if (at(j) == '$') {
        // The delimiter includes both dollar signs, so a body may contain other tags. For $a$x$a$
        // it is the three bytes $a$, found again at offset 4, which gives end 7.
        const std::string_view delimiter = s_.substr(i, j + 1 - i);
        const std::size_t close = s_.find(delimiter, j + 1);
        if (close == std::string_view::npos) {
          return {s_.size(), SqlTokenKind::String, SqlQuoteStyle::None, "Unterminated dollar-quoted string"};
        }
        return {close + delimiter.size(), SqlTokenKind::String};
      }
    }
    if (r_.sqlite_parameters && is_word_char(at(i + 1))) return {word_end(i + 1), SqlTokenKind::Parameter};
    return {i + 1, SqlTokenKind::Operator};
  }

  Scan at_sign(std::size_t i) {
    if (r_.sqlite_parameters && is_word_char(at(i + 1))) return {word_end(i + 1), SqlTokenKind::Parameter};
    if (r_.at_words) {
      std::size_t j = i + 1;
      if (at(j) == '@') ++j;
      if (is_word_char(at(j))) {
        // The value keeps its leading signs, so @@name is stored with both and stays distinct from
        // a plain word.
        const std::size_t e = word_end(j);
        value_.assign(s_.substr(i, e - i));
        return {e, SqlTokenKind::Word};
      }
    }
    return {i + 1, SqlTokenKind::Operator};
  }

  std::string_view s_;
  const Rules& r_;
  std::string& value_;
};

}  // namespace

std::string SqlLexError::text() const {
  if (!position) return message;
  return fmt::format("{} at Line: {}, Column: {}", message, position->line, position->column);
}

SqlLexer::SqlLexer(std::string_view text, SqlSyntax syntax) noexcept : text_(text), syntax_(syntax) {}

// Columns count characters, not bytes: UTF-8 continuation bytes add nothing, so a two-byte letter
// moves the column by one. A tab or "\r" counts as one column. The byte must not exceed the text
// size.
void SqlLexer::advance_to(std::size_t byte) {
  for (; pos_ < byte; ++pos_) {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '\n') {
      ++at_.line;
      at_.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++at_.column;
    }
  }
}

// Gives true with a token, false at the end of the text, or an error once. The token is reused
// between calls, so its value is cleared first. On an error the kind and positions in it are left
// over from the call before.
std::expected<bool, SqlLexError> SqlLexer::next(SqlToken& out) {
  if (failed_ || pos_ >= text_.size()) return false;
  const Rules rules = rules_for(syntax_);
  out.value.clear();
  Scanner scanner(text_, rules, out.value);
  const Scan scan = scanner.scan(pos_);
  if (scan.error != nullptr) {
    failed_ = true;
    // The position has not moved yet, so an unterminated string is reported where it opens and not
    // at the end of the text.
    return std::unexpected(SqlLexError{scan.error, at_});
  }
  out.kind = scan.kind;
  out.quote = scan.quote;
  out.start_byte = pos_;
  out.start = at_;
  advance_to(scan.end);
  out.end_byte = pos_;
  out.end = at_;
  return true;
}

// Returns all tokens or the first error; tokens read before an error are dropped. Whitespace and
// comments are kept as tokens, so the byte ranges cover the text without gaps.
std::expected<std::vector<SqlToken>, SqlLexError> tokenize_sql(std::string_view text, SqlSyntax syntax) {
  std::vector<SqlToken> tokens;
  SqlLexer lexer(text, syntax);
  SqlToken token;
  while (true) {
    auto more = lexer.next(token);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return tokens;
    // Copied and not moved, since next writes into the same token again.
    tokens.push_back(token);
  }
}

}  // namespace ostrel::db
