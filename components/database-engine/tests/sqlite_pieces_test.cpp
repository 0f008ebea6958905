// Adversarial scripts split with the SQLite rules and run piece by piece on a real SQLite
// database: SQLite must read every piece as exactly one statement (nothing but blanks and
// comments after it), and a statement hidden inside a string, identifier or comment never
// runs (the marker table stays empty).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "ostrel/db/script_parser.hpp"

namespace ostrel::db::script_parser {
namespace {

class SqlitePieces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE t(a); CREATE TABLE u(b); CREATE TABLE marker(x);");
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Prepares the piece, checks that only blanks and comments follow the first statement,
  // and runs it to the end.
  void run_piece(const std::string& piece) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, piece.c_str(), -1, &stmt, &tail), SQLITE_OK)
        << piece << ": " << sqlite3_errmsg(db_);
    ASSERT_NE(stmt, nullptr) << piece;
    sqlite3_stmt* rest = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, tail, -1, &rest, nullptr), SQLITE_OK) << tail;
    EXPECT_EQ(rest, nullptr) << "a second statement after the first in: " << piece;
    sqlite3_finalize(rest);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    EXPECT_EQ(rc, SQLITE_DONE) << piece << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

  long long count(const char* table) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    long long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(SqlitePieces, EveryPieceIsOneStatementAndNothingHiddenRuns) {
  struct Case {
    std::string_view script;
    std::size_t pieces;
  };
  for (const Case& c : {
           Case{"SELECT 'x'';INSERT INTO marker VALUES(1);--'; SELECT 2", 2},
           Case{"SELECT \"a;INSERT INTO marker VALUES(1);\" FROM (SELECT 1 AS \"a;INSERT INTO marker VALUES(1);\")", 1},
           Case{"SELECT [a;INSERT INTO marker VALUES(1)] FROM (SELECT 1 AS [a;INSERT INTO marker VALUES(1)])", 1},
           Case{"SELECT `a;INSERT INTO marker VALUES(1)` FROM (SELECT 1 AS `a;INSERT INTO marker VALUES(1)`);", 1},
           Case{"SELECT 1 /* ;INSERT INTO marker VALUES(1); */; SELECT 2 -- ;INSERT INTO marker VALUES(1);\n", 2},
           Case{"SELECT 'a\\'; SELECT '\\'", 2},
           Case{"SELECT X'3B'; SELECT ';'||';';;;", 2},
           Case{"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (new.a); "
                "UPDATE u SET b = CASE WHEN b = 1 THEN 2 ELSE b END; END; INSERT INTO t VALUES (1); DELETE FROM u",
                3},
           Case{"create temporary trigger \"end\" after delete on t begin select 'end;'; end ; select 1", 2},
           Case{"SELECT 1 -- trailing comment; INSERT INTO marker VALUES(1)", 1},
       }) {
    auto split = split_script(c.script, DatabaseDialect::Sqlite);
    ASSERT_TRUE(split) << c.script << ": " << split.error().message();
    EXPECT_EQ(split->size(), c.pieces) << c.script;
    for (const ScriptStatement& s : *split) run_piece(s.sql);
  }
  EXPECT_EQ(count("marker"), 0);
  EXPECT_EQ(count("u"), 0) << "the trigger ran and its rows were deleted by the last piece";
  EXPECT_EQ(count("t"), 1);
}

}  // namespace
}  // namespace ostrel::db::script_parser
