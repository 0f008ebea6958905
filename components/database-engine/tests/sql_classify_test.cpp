// Statement safety classification: each statement kind, the SELECT INTO, WITH/EXPLAIN
// and PRAGMA rules, and the dialect's tokenizer deciding what counts as a word.
#include <gtest/gtest.h>

#include <string_view>

#include "ostrel/db/sql.hpp"

namespace ostrel::db::sql {
namespace {

using D = DatabaseDialect;

// The texts are spelled out here and compared for equality in the Verdict test, so a change of
// wording on either side breaks the matching cases. kMutation, kSchema and kTransaction go with a
// statement judged by its first word.
constexpr std::string_view kMutation = "This SQL statement may change data. Confirm to execute it.";
constexpr std::string_view kSchema = "This SQL statement may change schema or database storage. Confirm to execute it.";
constexpr std::string_view kTransaction = "Transaction control statements require confirmation in this editor.";
// Goes with "unknown", which takes in empty text, comment-only text and text that fails to
// tokenize, as well as statement words outside the other classes.
constexpr std::string_view kUnknown = "Unrecognized SQL statement type requires confirmation before execution.";
// Shared by two classifications: "EXPLAIN ANALYZE UPDATE t SET a = 1" expects it with "mutation"
// and "EXPLAIN DROP TABLE t" with "schema-change". The message alone therefore does not tell which
// class was chosen.
constexpr std::string_view kExplainWith =
    "This statement can modify data or schema despite its EXPLAIN/WITH prefix. Confirm to execute it.";
constexpr std::string_view kSelectInto =
    "This SELECT INTO statement creates a table (schema change). Confirm to execute it.";
// Pairs with "mutation", while kSelectInto pairs with "schema-change": writing a file creates no
// table, although both statements contain a SELECT followed by INTO.
constexpr std::string_view kOutfile =
    "This statement writes to the server filesystem (INTO OUTFILE/DUMPFILE). Confirm to execute it.";

// The views do not own their text. GoogleTest keeps the cases until the tests run, so point them
// at literals or at the constants above, never at a temporary std::string.
struct ClassCase {
  D dialect;
  std::string_view sql;
  std::string_view classification;
  std::string_view message;  // empty for read
};

// Holds no state; it only gives TEST_P its parameter type.
class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, Verdict) {
  const ClassCase& c = GetParam();
  const core::models::DatabaseQuerySafety safety = classify_query_for_dialect(c.sql, c.dialect);
  EXPECT_EQ(safety.classification, c.classification) << c.sql;
  // A read verdict is compared as a whole with read_safety(), so a stray message or flag fails
  // too, and c.message is not looked at. The other classes are compared field by field. There,
  // confirmed must stay false, because the classifier only asks for a confirmation and never
  // grants one.
  if (c.classification == "read") {
    EXPECT_EQ(safety, read_safety()) << c.sql;
  } else {
    EXPECT_TRUE(safety.requires_confirmation) << c.sql;
    EXPECT_FALSE(safety.confirmed) << c.sql;
    EXPECT_EQ(safety.message, std::string(c.message)) << c.sql;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, Classification,
    ::testing::Values(
        ClassCase{D::Postgres, "select * from t", "read", ""}, ClassCase{D::Mysql, "SHOW TABLES", "read", ""},
        ClassCase{D::Generic, "/* report */ SELECT 1", "read", ""},
        ClassCase{D::Mysql, "# note\n  sElEcT 1", "read", ""},
        // SELECT INTO.
        ClassCase{D::Postgres, "SELECT * INTO new_t FROM t", "schema-change", kSelectInto},
        ClassCase{D::Mysql, "SELECT * FROM t INTO OUTFILE '/tmp/a.csv'", "mutation", kOutfile},
        ClassCase{D::Mysql, "SELECT a INTO DUMPFILE 'x' FROM t", "mutation", kOutfile},
        ClassCase{D::Mysql, "SELECT a INTO @x FROM t", "read", ""},
        ClassCase{D::Mysql, "SELECT a, b INTO @x, @y FROM t", "read", ""},
        ClassCase{D::Mysql, "SELECT a INTO @x, b INTO t2 FROM t", "schema-change", kSelectInto},
        ClassCase{D::Postgres, "SELECT 1 INTO", "schema-change", kSelectInto},
        ClassCase{D::Postgres, "SELECT a INTO \"quoted\" FROM t", "schema-change", kSelectInto},
        ClassCase{D::Postgres, "SELECT a INTO \"quoted\"", "schema-change", kSelectInto},
        ClassCase{D::Postgres, "SELECT 'into x' FROM t", "read", ""},
        ClassCase{D::Postgres, "SELECT \"into\" x FROM t", "read", ""},
        // @x is a word only where the dialect has @ words.
        ClassCase{D::Postgres, "SELECT a INTO @x FROM t", "schema-change", kSelectInto},
        // WITH and EXPLAIN.
        ClassCase{D::Postgres, "WITH c AS (SELECT 1) SELECT * FROM c", "read", ""},
        ClassCase{D::Postgres, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "mutation", kExplainWith},
        ClassCase{D::Postgres, "EXPLAIN DROP TABLE t", "schema-change", kExplainWith},
        ClassCase{D::Postgres, "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c", "schema-change", kSelectInto},
        ClassCase{D::Postgres, "EXPLAIN SELECT * FROM orders", "read", ""},
        ClassCase{D::Postgres, "EXPLAIN ANALYZE UPDATE t SET a = 1", "mutation", kExplainWith},
        ClassCase{D::Postgres, "explain select update_time from t", "read", ""},
        ClassCase{D::Postgres, "EXPLAIN MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", "mutation",
                  kExplainWith},
        // The SELECT INTO test runs first and reads MERGE INTO after a SELECT as SELECT ... INTO.
        ClassCase{D::Postgres, "WITH x AS (SELECT 1) MERGE INTO t USING x ON true DO NOTHING", "schema-change",
                  kSelectInto},
        ClassCase{D::Postgres, "EXPLAIN GRANT SELECT ON t TO u", "schema-change", kExplainWith},
        ClassCase{D::Postgres, "EXPLAIN SELECT \"drop\" FROM t", "read", ""},
        // PRAGMA.
        ClassCase{D::Sqlite, "PRAGMA table_info(users)", "read", ""},
        ClassCase{D::Sqlite, "pragma FOREIGN_KEY_LIST(t)", "read", ""},
        ClassCase{D::Postgres, "PRAGMA index_list(t)", "read", ""},
        ClassCase{D::Sqlite, "PRAGMA foreign_keys = ON", "unknown", kUnknown},
        ClassCase{D::Sqlite, "PRAGMA table_info = 1", "unknown", kUnknown},
        ClassCase{D::Sqlite, "PRAGMA journal_mode", "unknown", kUnknown},
        ClassCase{D::Sqlite, "PRAGMA", "unknown", kUnknown},
        ClassCase{D::Sqlite, "PRAGMA main.table_info(t)", "unknown", kUnknown},
        // First-word classes.
        ClassCase{D::Postgres, "INSERT INTO t VALUES (1)", "mutation", kMutation},
        ClassCase{D::Mysql, "update t set a = 1", "mutation", kMutation},
        ClassCase{D::Sqlite, "DELETE FROM t", "mutation", kMutation},
        ClassCase{D::Mysql, "REPLACE INTO t VALUES (1)", "mutation", kMutation},
        ClassCase{D::Postgres, "CREATE TABLE t (a int)", "schema-change", kSchema},
        ClassCase{D::Postgres, "ALTER TABLE t ADD b int", "schema-change", kSchema},
        ClassCase{D::Postgres, "DROP TABLE t", "schema-change", kSchema},
        ClassCase{D::Postgres, "TRUNCATE t", "schema-change", kSchema},
        ClassCase{D::Sqlite, "VACUUM", "schema-change", kSchema},
        ClassCase{D::Postgres, "REINDEX TABLE t", "schema-change", kSchema},
        ClassCase{D::Postgres, "BEGIN", "transaction-control", kTransaction},
        ClassCase{D::Postgres, "COMMIT", "transaction-control", kTransaction},
        ClassCase{D::Mysql, "rollback", "transaction-control", kTransaction},
        ClassCase{D::Mysql, "START TRANSACTION", "unknown", kUnknown},
        ClassCase{D::Postgres, "SAVEPOINT a", "unknown", kUnknown}, ClassCase{D::Postgres, "END", "unknown", kUnknown},
        ClassCase{D::Postgres, "GRANT SELECT ON t TO u", "unknown", kUnknown},
        ClassCase{D::Postgres, "MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", "unknown", kUnknown},
        ClassCase{D::Mysql, "USE shop", "unknown", kUnknown}, ClassCase{D::Mysql, "CALL p()", "unknown", kUnknown},
        ClassCase{D::Postgres, "(SELECT 1)", "unknown", kUnknown},
        ClassCase{D::Postgres, "\"select\" 1", "unknown", kUnknown}, ClassCase{D::Postgres, "", "unknown", kUnknown},
        ClassCase{D::Postgres, "-- only a comment", "unknown", kUnknown},
        // Text the tokenizer cannot read never falls back to read.
        ClassCase{D::Postgres, "SELECT 'unterminated", "unknown", kUnknown},
        ClassCase{D::Mysql, "SELECT `x", "unknown", kUnknown}));

// A nullopt here means only that no SELECT INTO was found, not that the statement reads: INSERT
// INTO ... SELECT yields nullopt, yet the full classifier calls an INSERT a mutation.
TEST(DetectSelectInto, WorksOnSafetyWords) {
  // The call takes no dialect, and @x counts as a variable target, as it does in the MySQL cases
  // above.
  EXPECT_EQ(detect_select_into("SELECT a INTO @x FROM t"), std::nullopt);
  EXPECT_EQ(detect_select_into("select"), std::nullopt);
  // Order decides: an INTO ahead of the first SELECT does not count. The next check relies on the
  // same rule, which keeps INSERT INTO ... SELECT from being taken for a table-creating SELECT.
  EXPECT_EQ(detect_select_into("into select"), std::nullopt);
  EXPECT_EQ(detect_select_into("INSERT INTO t SELECT a FROM b"), std::nullopt);
  // An INTO with nothing after it still counts as creating a table, so cut-off text leads to a
  // confirmation. The earlier words and the open parenthesis do not hide it.
  auto into = detect_select_into("select a from b where c = ( select into");
  // ASSERT rather than EXPECT, since the next line dereferences the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(into);
  EXPECT_EQ(into->classification, "schema-change");
  // The search goes on after the variable target @x and finds the second INTO. OutFile also shows
  // that the keyword matches in mixed case.
  auto outfile = detect_select_into("SELECT a INTO @x INTO OutFile");
  ASSERT_TRUE(outfile);
  EXPECT_EQ(outfile->classification, "mutation");
}

}  // namespace
}  // namespace ostrel::db::sql
