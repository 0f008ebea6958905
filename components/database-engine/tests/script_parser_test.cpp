// Splitting scripts into statements per dialect, the refusals and limits of the splitter,
// safety words and MySQL USE recognition.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/db/script_parser.hpp"

namespace ostrel::db::script_parser {
namespace {

using D = DatabaseDialect;
using namespace std::string_literals;

std::vector<std::string> texts(std::string_view sql, D dialect) {
  auto split = split_script(sql, dialect);
  if (!split) return {"error: " + split.error().message()};
  std::vector<std::string> out;
  for (const ScriptStatement& s : *split) out.push_back(s.sql);
  return out;
}

struct SplitCase {
  D dialect;
  std::string_view sql;
  std::vector<std::string> statements;
};

class SplitCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCases, Statements) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(texts(c.sql, c.dialect), c.statements) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SplitCases,
    ::testing::Values(
        // Nothing to run.
        SplitCase{D::Postgres, "", {}}, SplitCase{D::Mysql, " \n\t", {}}, SplitCase{D::Sqlite, "-- only a comment", {}},
        SplitCase{D::Generic, "/* c */ ;; ;", {}}, SplitCase{D::Postgres, "SELECT 1;;\n;", {"SELECT 1;"}},
        // Semicolons inside strings, identifiers and comments never split.
        SplitCase{D::Postgres,
                  "SELECT 'a;b'; SELECT \"c;d\" /* ; */ FROM t -- ;\n; SELECT 2",
                  {"SELECT 'a;b';", "SELECT \"c;d\" /* ; */ FROM t -- ;\n;", "SELECT 2"}},
        SplitCase{D::Mysql, "SELECT `a;b`, \"c;d\" # ;\n; SELECT 2", {"SELECT `a;b`, \"c;d\" # ;\n;", "SELECT 2"}},
        SplitCase{D::Sqlite, "SELECT [a;b]; SELECT 2", {"SELECT [a;b];", "SELECT 2"}},
        // Dollar bodies keep a function together; without them the body splits.
        SplitCase{D::Postgres,
                  "CREATE FUNCTION f() RETURNS int AS $body$ SELECT 1; SELECT 2; $body$ LANGUAGE sql; SELECT 3",
                  {"CREATE FUNCTION f() RETURNS int AS $body$ SELECT 1; SELECT 2; $body$ LANGUAGE sql;", "SELECT 3"}},
        SplitCase{D::Postgres, "DO $$BEGIN PERFORM 1; END$$;", {"DO $$BEGIN PERFORM 1; END$$;"}},
        SplitCase{D::Postgres,
                  "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END",
                  {"CREATE PROCEDURE p() BEGIN SELECT 1;", "SELECT 2;", "END"}},
        SplitCase{D::Mysql, "SELECT $$a; b$$", {"SELECT $$a;", "b$$"}},
        // Nested comments: one comment on PostgreSQL, a comment and more SQL elsewhere.
        SplitCase{D::Postgres, "SELECT 1 /* a /* b */ ; */; SELECT 2", {"SELECT 1 /* a /* b */ ; */;", "SELECT 2"}},
        SplitCase{D::Sqlite, "SELECT 1 /* a /* b */ ; */; SELECT 2", {"SELECT 1 /* a /* b */ ;", "*/;", "SELECT 2"}},
        // Backslashes: escapes in MySQL strings and E'' strings, plain characters in
        // standard PostgreSQL and SQLite strings.
        SplitCase{D::Mysql, "SELECT 'a\\'; DROP TABLE t; --'", {"SELECT 'a\\'; DROP TABLE t; --'"}},
        SplitCase{D::Postgres, "SELECT 'a\\'; DROP TABLE t; --'", {"SELECT 'a\\';", "DROP TABLE t;"}},
        SplitCase{D::Postgres, "SELECT E'a\\'; DROP TABLE t; --'", {"SELECT E'a\\'; DROP TABLE t; --'"}},
        SplitCase{D::Sqlite, "SELECT 'a\\'; SELECT 2", {"SELECT 'a\\';", "SELECT 2"}},
        // Texts that a server with standard_conforming_strings off or NO_BACKSLASH_ESCAPES
        // reads differently: split by the servers' default rules (sending each piece as
        // exactly one statement is the execution's guard).
        SplitCase{D::Postgres, "SELECT '\\''; DROP TABLE t; --'", {"SELECT '\\''; DROP TABLE t; --'"}},
        SplitCase{D::Mysql, "SELECT '\\'; DROP TABLE t; -- '", {"SELECT '\\'; DROP TABLE t; -- '"}},
        SplitCase{D::Mysql, "SELECT \"\\\"; DROP TABLE t; -- \"", {"SELECT \"\\\"; DROP TABLE t; -- \""}},
        // # is a comment on MySQL only; MySQL's -- needs a following blank.
        SplitCase{D::Mysql, "SELECT 1 # x; y\n; SELECT 2", {"SELECT 1 # x; y\n;", "SELECT 2"}},
        SplitCase{D::Postgres, "SELECT 1 # 2; SELECT 3", {"SELECT 1 # 2;", "SELECT 3"}},
        SplitCase{D::Mysql, "SELECT 1--1; SELECT 2", {"SELECT 1--1;", "SELECT 2"}},
        SplitCase{D::Postgres, "SELECT 1--1; SELECT 2\n", {"SELECT 1"}},
        // Trailing comments and blanks after the last token stay outside.
        SplitCase{D::Generic, "-- note\nSELECT 1 -- tail\n  ", {"SELECT 1"}},
        // DELIMITER is refused only as a statement's first word.
        SplitCase{D::Mysql, "SELECT delimiter FROM t", {"SELECT delimiter FROM t"}},
        SplitCase{D::Sqlite, "SELECT 1; SELECT \"DELIMITER\"", {"SELECT 1;", "SELECT \"DELIMITER\""}},
        // SQLite triggers keep the semicolons of their body; a CASE ... END inside the body
        // does not end it.
        SplitCase{D::Sqlite,
                  "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = 1; END; SELECT 1",
                  {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = 1; END;", "SELECT 1"}},
        SplitCase{D::Sqlite,
                  "create temp trigger tr after insert on t begin update t set a = case when 1 then 2 end; "
                  "delete from u; end; select 2",
                  {"create temp trigger tr after insert on t begin update t set a = case when 1 then 2 end; "
                   "delete from u; end;",
                   "select 2"}},
        SplitCase{D::Sqlite,
                  "EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;; SELECT 2",
                  {"EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", "SELECT 2"}},
        SplitCase{D::Sqlite,
                  "CREATE TABLE \"trigger\"(a); CREATE TABLE end_log(b); SELECT 1",
                  {"CREATE TABLE \"trigger\"(a);", "CREATE TABLE end_log(b);", "SELECT 1"}},
        // An unfinished trigger body runs to the end of the text.
        SplitCase{D::Sqlite,
                  "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2;",
                  {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2;"}},
        // On other dialects the trigger body splits.
        SplitCase{
            D::Postgres, "CREATE TRIGGER tr BEGIN SELECT 1; END;", {"CREATE TRIGGER tr BEGIN SELECT 1;", "END;"}}));

TEST(SplitScript, OffsetsCountUtf16Units) {
  auto plain = split_script("SELECT 1; SELECT 2", D::Postgres);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<ScriptStatement>{{"SELECT 1;", 1, 0, 9}, {"SELECT 2", 2, 10, 18}}));

  auto commented = split_script("-- note\nSELECT 1 -- tail", D::Sqlite);
  ASSERT_TRUE(commented);
  EXPECT_EQ(*commented, (std::vector<ScriptStatement>{{"SELECT 1", 1, 8, 16}}));

  // The emoji counts two units although it takes four bytes; é counts one for two bytes.
  auto wide = split_script("SELECT '😀'; SELECT 'é'; x", D::Mysql);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide,
            (std::vector<ScriptStatement>{{"SELECT '😀';", 1, 0, 12}, {"SELECT 'é';", 2, 13, 24}, {"x", 3, 25, 26}}));
}

TEST(SplitScript, Refusals) {
  struct Case {
    D dialect;
    std::string sql;
    std::string_view code;
    std::string_view message;
  };
  const std::string delimiter =
      "unsupported operation: MySQL DELIMITER scripts are not supported by this editor. Use a MySQL script client "
      "for routine definitions; no statement was executed.";
  const std::string executable =
      "unsupported operation: MySQL executable comments require expansion into explicit SQL before execution";
  for (const Case& c : {
           Case{D::Mysql, "SELECT 1 /*!50000 , 2 */", "UNSUPPORTED_OPERATION", executable},
           Case{D::Mysql, "SELECT '/*M!'", "UNSUPPORTED_OPERATION", executable},
           Case{D::Mysql, "-- /*m!100000 x */", "UNSUPPORTED_OPERATION", executable},
           Case{D::Mysql, "DELIMITER //", "UNSUPPORTED_OPERATION", delimiter},
           Case{D::Postgres, "SELECT 1; delimiter ;", "UNSUPPORTED_OPERATION", delimiter},
           Case{D::Sqlite, "\"DeLiMiTeR\" $$", "UNSUPPORTED_OPERATION", delimiter},
           Case{D::Generic, "/* x */ Delimiter", "UNSUPPORTED_OPERATION", delimiter},
           Case{D::Postgres, "SELECT 'abc", "VALIDATION_ERROR",
                "validation error: SQL lexical error: Unterminated string literal at Line: 1, Column: 8"},
           // A lexical error anywhere comes before a refusal met earlier in the walk.
           Case{D::Mysql, "DELIMITER //\nSELECT `x", "VALIDATION_ERROR",
                "validation error: SQL lexical error: Unterminated quoted identifier at Line: 2, Column: 8"},
           Case{D::Sqlite, "SELECT 1\0;"s, "VALIDATION_ERROR", "validation error: SQL contains NUL"},
           Case{D::Sqlite, "SELECT 1; SELECT 'a\0b';"s, "VALIDATION_ERROR", "validation error: SQL contains NUL"},
       }) {
    auto split = split_script(c.sql, c.dialect);
    ASSERT_FALSE(split) << c.sql;
    EXPECT_EQ(split.error().code(), c.code) << c.sql;
    EXPECT_EQ(split.error().message(), c.message) << c.sql;
  }
  // The same texts split normally where their rule does not apply.
  EXPECT_EQ(texts("SELECT 1 /*!50000 , 2 */", D::Postgres), std::vector<std::string>{"SELECT 1"});
  EXPECT_EQ(texts("SELECT '/*M!'", D::Sqlite), std::vector<std::string>{"SELECT '/*M!'"});
  EXPECT_EQ(texts("SELECT 1\0;"s, D::Postgres), std::vector<std::string>{"SELECT 1\0;"s});
  // A NUL after the last semicolon is not handed to the completeness test.
  EXPECT_EQ(texts("SELECT 1\0"s, D::Sqlite), std::vector<std::string>{"SELECT 1\0"s});
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SplitScript, StatementLimit) {
  auto thousand = split_script(repeat("SELECT 1;", 1000), D::Postgres);
  ASSERT_TRUE(thousand);
  EXPECT_EQ(thousand->size(), 1000u);
  EXPECT_EQ(thousand->back().index, 1000u);
  for (const std::string& sql : {repeat("SELECT 1;", 1001), repeat("SELECT 1;", 1000) + " SELECT 2"}) {
    auto split = split_script(sql, D::Sqlite);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), "validation error: SQL script exceeds 1000 statements");
  }
}

TEST(SplitScript, SizeLimitComesFirst) {
  std::string sql = "SELECT '" + std::string(1'000'000 - 10, 'x') + "';";
  ASSERT_EQ(sql.size(), 1'000'000u);
  auto accepted = split_script(sql, D::Postgres);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 1u);
  sql.insert(0, "'");  // now 1,000,001 bytes and not lexically valid either
  auto refused = split_script(sql, D::Postgres);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "validation error: SQL script exceeds 1 MB");
}

// Every closed statement of a SQLite split is complete for SQLite itself, and each of its
// inner semicolons ends a prefix that SQLite finds incomplete. A vertical tab is no blank
// to SQLite, so it breaks up CREATE TEMP TRIGGER and no trigger body opens.
TEST(SplitScript, SqliteStatementsAgreeWithTheLibrary) {
  struct Case {
    std::string script;
    std::size_t statements;
  };
  for (const Case& c : {
           Case{"CREATE TRIGGER a AFTER INSERT ON t BEGIN SELECT 1; END; "
                "CREATE TEMPORARY TRIGGER b BEFORE DELETE ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; SELECT 'end;'; "
                "END; EXPLAIN QUERY PLAN SELECT 1; CREATE VIEW v AS SELECT 1; "
                "create trigger \"c\" after update on t begin update t set x = 1 where y = 'END'; end ; "
                "SELECT 3;",
                6},
           Case{"creaTe \v\vtemp tRigger a x \xff\xff;-;;;\xff\xffo;\xff;", 4},
           Case{"CREATE\vTRIGGER d AFTER INSERT ON t BEGIN SELECT 1; END;", 2},
           Case{"CREATE\fTEMP\rTRIGGER d AFTER INSERT ON t BEGIN SELECT 1; END;", 1},
       }) {
    SCOPED_TRACE(c.script);
    auto split = split_script(c.script, D::Sqlite);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->size(), c.statements);
    for (const ScriptStatement& s : *split) {
      EXPECT_NE(sqlite3_complete(s.sql.c_str()), 0) << s.sql;
      for (std::size_t i = s.sql.find(';'); i + 1 < s.sql.size(); i = s.sql.find(';', i + 1)) {
        EXPECT_EQ(sqlite3_complete(s.sql.substr(0, i + 1).c_str()), 0) << s.sql.substr(0, i + 1);
      }
    }
  }
}

TEST(SafetyWords, KeepsUnquotedWordsParenthesesAndEquals) {
  struct Case {
    D dialect;
    std::string_view sql;
    std::string_view words;
  };
  for (const Case& c : {
           Case{D::Sqlite, "pragma table_info('users')", "pragma table_info ("},
           Case{D::Postgres, "SELECT \"q\" FROM t WHERE id = 1", "SELECT FROM t WHERE id ="},
           Case{D::Mysql, "select a into @x from t; -- c", "select a into @x from t"},
           Case{D::Postgres, "/* c */ WITH x AS (SELECT 1 <= 2) TABLE x", "WITH x AS ( SELECT TABLE x"},
           Case{D::Mysql, "", ""},
       }) {
    auto words = safety_words(c.sql, c.dialect);
    ASSERT_TRUE(words) << c.sql;
    EXPECT_EQ(*words, c.words) << c.sql;
  }
  auto failed = safety_words("SELECT 'x", D::Generic);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "VALIDATION_ERROR");
}

TEST(MysqlUseCatalog, OnlyASingleUseStatement) {
  struct Case {
    std::string_view sql;
    std::optional<std::string> catalog;
  };
  for (const Case& c : {
           Case{"use shop;", "shop"},
           Case{"USE `my shop`", "my shop"},
           Case{"USE `db-1`", "db-1"},
           Case{"/* c */ UsE `a``b` ; -- x", "a`b"},
           Case{"USE shop; SELECT 1", std::nullopt},
           Case{"USE", std::nullopt},
           Case{"USE a b", std::nullopt},
           Case{"SELECT 1", std::nullopt},
           Case{"USE \"shop\"", std::nullopt},
           Case{"`USE` shop", std::nullopt},
           Case{"USE `shop", std::nullopt},
       }) {
    EXPECT_EQ(mysql_use_catalog(c.sql), c.catalog) << c.sql;
  }
}

TEST(Tokens, LexicalErrorIsAValidationError) {
  auto all = tokens("SELECT 1", D::Generic);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto failed = tokens("x /*", D::Generic);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "validation error: SQL lexical error: Unterminated block comment at Line: 1, Column: 3");
}

}  // namespace
}  // namespace ostrel::db::script_parser
