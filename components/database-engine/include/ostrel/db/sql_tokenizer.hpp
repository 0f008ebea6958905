// The SQL tokenizer: reads SQL text into tokens by the lexical rules of one dialect, every
// token in order (white space and comments included), each with its byte range and its
// 1-based line and column (columns count characters; only "\n" starts a new line).
//
// Dialect rules:
// - Postgres: '...' strings with '' inside (backslash is an ordinary character), E'...'
//   strings with backslash escapes, B'', X'', N'' and U&'' strings, $tag$...$tag$ bodies,
//   "..." and U&"..." identifiers, nested /* */ comments, -- comments that end at "\n" or
//   "\r", $1 parameters; backtick and # are operator characters.
// - Mysql: '...' and "..." strings with backslash escapes and doubled quotes (X'' and B''
//   without escapes), `...` identifiers, # comments, -- comments only when the second dash
//   is followed by white space, a control character or the end (both end only at "\n"),
//   /* */ comments that do not nest, @name and @@name words, ? parameters.
// - Sqlite: '...' strings, "...", `...` and [...] identifiers, X'' blobs, /* */ comments
//   that do not nest, -- comments that end only at "\n", ?, ?N, :name, @name and $name
//   parameters.
// - Generic: '...' strings, "..." and `...` identifiers, nested /* */ comments, --
//   comments that end at "\n" or "\r", @name words, ? and $1 parameters.
// Session settings (SqlSyntax) change the Mysql and Postgres rules: NO_BACKSLASH_ESCAPES
// makes backslashes ordinary in every Mysql string, ANSI_QUOTES makes "..." a Mysql
// identifier with "" inside, and standard_conforming_strings off makes backslashes escape
// in Postgres '...' and N'...' strings.
// White space is " ", "\t", "\n", "\r" and "\f" everywhere, and "\v" too on Mysql and
// Generic; PostgreSQL and SQLite read "\v" as a character of its own, here an operator.
// Unquoted words start with an ASCII letter, "_" or a non-ASCII byte and go on with those,
// digits and "$". An unterminated string, quoted identifier, dollar body or block comment
// fails; every other byte forms some token, so the tokens always cover the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db {

enum class SqlTokenKind : std::uint8_t {
  Word,  // keyword or identifier, quoted or not (and @name words where the dialect has them)
  Whitespace,  // blanks, tabs and line breaks, as the dialect counts them
  LineComment,  // from "--" (or "#") through the line break, when there is one
  BlockComment,  // "/*" through its closing "*/"
  String,  // every string literal, dollar bodies and blobs included
  Number,
  Parameter,  // $1, ?, ?1, :name, @name and $name as the dialect reads them
  Semicolon,
  LeftParen,
  RightParen,
  Equals,  // a lone "="
  Period,
  Comma,
  Operator,  // every other operator or punctuation, one token per operator
};

enum class SqlQuoteStyle : std::uint8_t { None, DoubleQuote, Backtick, Bracket };

struct SqlPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  friend bool operator==(const SqlPosition&, const SqlPosition&) = default;
};

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::Whitespace;
  // Only words are ever quoted.
  SqlQuoteStyle quote = SqlQuoteStyle::None;
  // Byte range of the token in the text, end exclusive.
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
  // Position of the first character and position just past the last one.
  SqlPosition start;
  SqlPosition end;
  // Words only: the text without its quotes, doubled quote characters made single (for an
  // unquoted word, the text exactly as written). Empty for other kinds.
  std::string value;

  // White space and comments.
  bool is_trivia() const noexcept {
    return kind == SqlTokenKind::Whitespace || kind == SqlTokenKind::LineComment || kind == SqlTokenKind::BlockComment;
  }
};

struct SqlLexError {
  std::string message;
  std::optional<SqlPosition> position;

  // The message, then " at Line: L, Column: C" when the position is known.
  std::string text() const;
};

// Reads one token at a time, for callers that walk long texts without keeping every token.
class SqlLexer {
 public:
  SqlLexer(std::string_view text, SqlSyntax syntax) noexcept;

  // Reads the next token into `out` (its value buffer is reused): true when a token was
  // read, false at the end of the text. After an error the lexer stays failed.
  std::expected<bool, SqlLexError> next(SqlToken& out);

 private:
  void advance_to(std::size_t byte);

  std::string_view text_;
  SqlSyntax syntax_;
  std::size_t pos_ = 0;
  SqlPosition at_;
  bool failed_ = false;
};

// Every token of the text, in order.
std::expected<std::vector<SqlToken>, SqlLexError> tokenize_sql(std::string_view text, SqlSyntax syntax);

}  // namespace ostrel::db
