// The SQL tokenizer per dialect: token kinds and ranges, word values, positions in
// characters and the errors of unterminated literals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ostrel/db/sql_tokenizer.hpp"

namespace ostrel::db {
namespace {

using D = DatabaseDialect;

char kind_letter(SqlTokenKind kind) {
  switch (kind) {
    case SqlTokenKind::Word:
      return 'W';
    case SqlTokenKind::Whitespace:
      return '_';
    case SqlTokenKind::LineComment:
      return 'C';
    case SqlTokenKind::BlockComment:
      return 'B';
    case SqlTokenKind::String:
      return 'S';
    case SqlTokenKind::Number:
      return 'N';
    case SqlTokenKind::Parameter:
      return 'P';
    case SqlTokenKind::Semicolon:
      return ';';
    case SqlTokenKind::LeftParen:
      return '(';
    case SqlTokenKind::RightParen:
      return ')';
    case SqlTokenKind::Equals:
      return '=';
    case SqlTokenKind::Period:
      return '.';
    case SqlTokenKind::Comma:
      return ',';
    case SqlTokenKind::Operator:
      return 'O';
  }
  return '?';
}

// Tokens as "K:raw" joined with "|" (white space and punctuation as their letter alone); a quoted word shows its
// quote style and value as W"[value], W`[value] or W[[value].
std::string render(std::string_view text, SqlSyntax syntax) {
  auto tokens = tokenize_sql(text, syntax);
  if (!tokens) return "error: " + tokens.error().text();
  std::string out;
  std::size_t expected_start = 0;
  for (const SqlToken& t : *tokens) {
    EXPECT_EQ(t.start_byte, expected_start) << "tokens must cover the text";
    expected_start = t.end_byte;
    if (!out.empty()) out += '|';
    out += kind_letter(t.kind);
    // White space and one-character punctuation show as their letter alone.
    if (t.kind == SqlTokenKind::Whitespace || (t.kind >= SqlTokenKind::Semicolon && t.kind <= SqlTokenKind::Comma)) {
      continue;
    }
    if (t.kind == SqlTokenKind::Word && t.quote != SqlQuoteStyle::None) {
      out += t.quote == SqlQuoteStyle::DoubleQuote ? "\"[" : t.quote == SqlQuoteStyle::Backtick ? "`[" : "[[";
      out += t.value + "]";
      continue;
    }
    if (t.kind == SqlTokenKind::Word) {
      EXPECT_EQ(t.value, text.substr(t.start_byte, t.end_byte - t.start_byte));
    }
    out += ':';
    out += text.substr(t.start_byte, t.end_byte - t.start_byte);
  }
  EXPECT_EQ(expected_start, text.size());
  return out;
}

// The dialect with one session setting turned on.
SqlSyntax with(D dialect, bool SqlSyntax::*setting) {
  SqlSyntax syntax(dialect);
  syntax.*setting = true;
  return syntax;
}

struct TokenCase {
  SqlSyntax dialect;
  std::string_view text;
  std::string_view tokens;
};

class TokenizerCases : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerCases, Tokens) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(render(c.text, c.dialect), c.tokens) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, TokenizerCases,
    testing::Values(
        // Dollar bodies, dollar signs inside words and parameters.
        TokenCase{D::Postgres, "SELECT $$a;b$$, $tag$x$$y$tag$", "W:SELECT|_|S:$$a;b$$|,|_|S:$tag$x$$y$tag$"},
        TokenCase{D::Postgres, "a$$b $1+$22", "W:a$$b|_|P:$1|O:+|P:$22"},
        TokenCase{D::Postgres, "1$$;$$", "N:1|S:$$;$$"}, TokenCase{D::Mysql, "$$a;b$$", "O:$|O:$|W:a|;|W:b$$"},
        // Nested comments only where the dialect nests them.
        TokenCase{D::Postgres, "/* a /* b */ ; */x", "B:/* a /* b */ ; */|W:x"},
        TokenCase{D::Generic, "/* a /* b */ ; */x", "B:/* a /* b */ ; */|W:x"},
        TokenCase{D::Mysql, "/* a /* b */ ; */", "B:/* a /* b */|_|;|_|O:*|O:/"},
        TokenCase{D::Sqlite, "/* a /* b */ ; */", "B:/* a /* b */|_|;|_|O:*|O:/"},
        // Backslashes: ordinary in standard strings, escapes in E'' and in MySQL strings.
        TokenCase{D::Postgres, "'a\\';'b'", "S:'a\\'|;|S:'b'"},
        TokenCase{D::Postgres, "E'a\\';' e'\\\\'", "S:E'a\\';'|_|S:e'\\\\'"},
        TokenCase{D::Postgres, "name'x'", "W:name|S:'x'"}, TokenCase{D::Postgres, "'it''s;'", "S:'it''s;'"},
        TokenCase{D::Mysql, "'a\\';' \"b\\\";\" 'c'';'", "S:'a\\';'|_|S:\"b\\\";\"|_|S:'c'';'"},
        TokenCase{D::Mysql, "X'0A' N'\\';'", "S:X'0A'|_|S:N'\\';'"}, TokenCase{D::Sqlite, "'a\\';", "S:'a\\'|;"},
        // Session settings: MySQL's NO_BACKSLASH_ESCAPES and ANSI_QUOTES, PostgreSQL's
        // standard_conforming_strings off.
        TokenCase{with(D::Mysql, &SqlSyntax::no_backslash_escapes), "'a\\';'b' \"c\\\";",
                  "S:'a\\'|;|S:'b'|_|S:\"c\\\"|;"},
        TokenCase{with(D::Mysql, &SqlSyntax::no_backslash_escapes), "N'\\';", "S:N'\\'|;"},
        TokenCase{with(D::Mysql, &SqlSyntax::ansi_quotes), "\"\\\" x #\" '\\''", "W\"[\\]|_|W:x|_|C:#\" '\\''"},
        TokenCase{with(D::Mysql, &SqlSyntax::ansi_quotes), "\"a\"\"b\"", "W\"[a\"b]"},
        TokenCase{with(D::Postgres, &SqlSyntax::backslash_in_plain_strings), "'a\\';' n'\\'' x'\\';",
                  "S:'a\\';'|_|S:n'\\''|_|S:x'\\'|;"},
        // Double quotes: identifiers, except in MySQL where they are strings.
        TokenCase{D::Postgres, "\"a;\"\"b\"", "W\"[a;\"b]"}, TokenCase{D::Mysql, "\"a;b\"", "S:\"a;b\""},
        TokenCase{D::Postgres, "U&\"d\\0061\" U&'x'", "W\"[d\\0061]|_|S:U&'x'"},
        // Backticks and brackets.
        TokenCase{D::Mysql, "`a;``b`", "W`[a;`b]"}, TokenCase{D::Sqlite, "`a` [b;c] \"d\"", "W`[a]|_|W[[b;c]|_|W\"[d]"},
        TokenCase{D::Postgres, "`a;b`", "O:`|W:a|;|W:b|O:`"},
        // Comments: # only on MySQL; MySQL's -- needs white space or a control character.
        TokenCase{D::Mysql, "# c;\nx", "C:# c;\n|W:x"}, TokenCase{D::Postgres, "a#b", "W:a|O:#|W:b"},
        TokenCase{D::Mysql, "1--1", "N:1|O:-|O:-|N:1"},
        TokenCase{D::Mysql, "1-- c;\n2 --\t;\n--", "N:1|C:-- c;\n|N:2|_|C:--\t;\n|C:--"},
        TokenCase{D::Postgres, "1--1;\n2", "N:1|C:--1;\n|N:2"}, TokenCase{D::Sqlite, "x--", "W:x|C:--"},
        // A vertical tab is white space only where the server reads it so.
        TokenCase{D::Sqlite, "a\vb", "W:a|O:\v|W:b"}, TokenCase{D::Postgres, "a\v\vb", "W:a|O:\v|O:\v|W:b"},
        TokenCase{D::Mysql, "a\v\fb", "W:a|_|W:b"}, TokenCase{D::Generic, "a\vb", "W:a|_|W:b"},
        // Line comments end where the server ends them: also at a carriage return on
        // PostgreSQL, only at a line feed on MySQL and SQLite.
        TokenCase{D::Postgres, "1--a\r, (x)", "N:1|C:--a\r|,|_|(|W:x|)"},
        TokenCase{D::Generic, "1--a\r2", "N:1|C:--a\r|N:2"},
        TokenCase{D::Mysql, "1 #a\r2\n3 -- b\r4", "N:1|_|C:#a\r2\n|N:3|_|C:-- b\r4"},
        TokenCase{D::Sqlite, "1--a\r2\n3", "N:1|C:--a\r2\n|N:3"},
        // @ words, parameters.
        TokenCase{D::Mysql, "@x @@session.y @'q' ?", "W:@x|_|W:@@session|.|W:y|_|O:@|S:'q'|_|P:?"},
        TokenCase{D::Generic, "@x ? $1", "W:@x|_|P:?|_|P:$1"},
        TokenCase{D::Sqlite, "@x :y $z ?3 ?", "P:@x|_|P::y|_|P:$z|_|P:?3|_|P:?"},
        TokenCase{D::Postgres, "@x ?| ?", "O:@|W:x|_|O:?|O:||_|O:?"},
        // Numbers, operators, punctuation.
        TokenCase{D::Generic, "1.5e-3 .5 0x1F 2.", "N:1.5e-3|_|N:.5|_|N:0x1F|_|N:2."},
        TokenCase{D::Postgres, "a<=b=c::int<>d", "W:a|O:<=|W:b|=|W:c|O:::|W:int|O:<>|W:d"},
        TokenCase{D::Generic, "f(a,b.c);", "W:f|(|W:a|,|W:b|.|W:c|)|;"},
        // Non-ASCII letters belong to words; other bytes are operators.
        TokenCase{D::Generic, "café\x01x", "W:café|O:\x01|W:x"}));

TEST(SqlTokenizer, MysqlSyntaxFromTheSqlMode) {
  EXPECT_EQ(mysql_syntax("STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"), SqlSyntax(D::Mysql));
  EXPECT_EQ(mysql_syntax(""), SqlSyntax(D::Mysql));
  SqlSyntax both(D::Mysql);
  both.no_backslash_escapes = true;
  both.ansi_quotes = true;
  EXPECT_EQ(mysql_syntax("REAL_AS_FLOAT,ansi_quotes,NO_BACKSLASH_ESCAPES"), both);
  EXPECT_EQ(mysql_syntax("NO_BACKSLASH_ESCAPESX,XANSI_QUOTES"), SqlSyntax(D::Mysql)) << "whole modes only";
}

TEST(SqlTokenizer, PositionsCountCharactersAndLines) {
  auto tokens = tokenize_sql("SELECT\n  'é😀' x", D::Postgres);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 5u);
  const SqlToken& str = (*tokens)[2];
  EXPECT_EQ(str.start, (SqlPosition{2, 3}));
  EXPECT_EQ(str.end, (SqlPosition{2, 7}));
  EXPECT_EQ(str.start_byte, 9u);
  EXPECT_EQ(str.end_byte, 17u);
  const SqlToken& x = (*tokens)[4];
  EXPECT_EQ(x.start, (SqlPosition{2, 8}));
  EXPECT_EQ(x.end, (SqlPosition{2, 9}));
  EXPECT_EQ((*tokens)[1].end, (SqlPosition{2, 3})) << "a line break moves to the next line";
}

TEST(SqlTokenizer, UnterminatedLiteralsFailAtTheirStart) {
  struct Case {
    D dialect;
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{D::Postgres, "SELECT 'abc", "Unterminated string literal at Line: 1, Column: 8"},
           Case{D::Postgres, "é\n  E'a\\'", "Unterminated string literal at Line: 2, Column: 3"},
           Case{D::Mysql, "SELECT \"a\\\"", "Unterminated string literal at Line: 1, Column: 8"},
           Case{D::Mysql, "'a\\", "Unterminated string literal at Line: 1, Column: 1"},
           Case{D::Postgres, "x \"ab", "Unterminated quoted identifier at Line: 1, Column: 3"},
           Case{D::Mysql, "`a``", "Unterminated quoted identifier at Line: 1, Column: 1"},
           Case{D::Sqlite, "[a", "Unterminated quoted identifier at Line: 1, Column: 1"},
           Case{D::Postgres, "$a$ x $b$", "Unterminated dollar-quoted string at Line: 1, Column: 1"},
           Case{D::Postgres, "/* /* */", "Unterminated block comment at Line: 1, Column: 1"},
           Case{D::Sqlite, "SELECT 1 /* x", "Unterminated block comment at Line: 1, Column: 10"},
       }) {
    auto tokens = tokenize_sql(c.text, c.dialect);
    ASSERT_FALSE(tokens) << c.text;
    EXPECT_EQ(tokens.error().text(), c.error) << c.text;
  }
}

TEST(SqlTokenizer, LexerStopsAfterAnError) {
  SqlLexer lexer("x 'y", D::Generic);
  SqlToken token;
  ASSERT_EQ(lexer.next(token), true);
  ASSERT_EQ(lexer.next(token), true);
  EXPECT_FALSE(lexer.next(token).has_value());
  EXPECT_EQ(lexer.next(token), false);
}

}  // namespace
}  // namespace ostrel::db
