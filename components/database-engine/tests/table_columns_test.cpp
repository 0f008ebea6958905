// Column lists read from a real SQLite file, and the MySQL table record.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/db/database_service.hpp"
#include "ostrel/db/table_columns.hpp"
#include "server_support.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

using storage::testing::TempDir;

// The values fill the record by position, so the arguments must stay in this order. Swapping two
// of the flags would still compile and would change what the cases below expect.
DatabaseTableColumn column(std::string name, std::string type, bool nullable, bool pk, std::optional<std::string> def,
                           bool generated, bool auto_increment) {
  return {std::move(name), std::move(type), nullable, pk, std::move(def), generated, auto_increment};
}

std::vector<std::string> describe(const std::vector<DatabaseTableColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns)
    out.push_back(c.name + "|" + c.data_type + "|" + (c.nullable ? "null" : "notnull") + "|" +
                  (c.primary_key ? "pk" : "") + "|" + c.default_value.value_or("<none>") + "|" +
                  (c.generated ? "gen" : "") + "|" + (c.auto_increment ? "auto" : ""));
  return out;
}

// Each test gets its own directory and database file. The schema is made by the sqlite3
// command-line program, which must be installed, and is read back through the pool.
class SqliteColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_ / "cols.db").string();
    // The shell text holds the awkward cases: a table name with a quote and a space, a composite
    // key, both kinds of generated column and loosely spaced type names. A failed ASSERT here
    // keeps the test body from running with an empty pool_.
    ASSERT_EQ(std::system(
                  ("sqlite3 " + storage::testing::quote(file_) + " " +
                   storage::testing::quote("CREATE TABLE \"od\"\"d t\" (a Integer NOT NULL, \"b c\" INTEGER , untyped,"
                                           " PRIMARY KEY (a, \"b c\"));"
                                           "CREATE TABLE g (id INT PRIMARY KEY, n TEXT DEFAULT 'x', e TEXT DEFAULT '',"
                                           " v INT GENERATED ALWAYS AS (id * 2) VIRTUAL,"
                                           " s INT GENERATED ALWAYS AS (id + 1) STORED);"
                                           "CREATE TABLE r (id  integer  PRIMARY KEY, big BIGINT);"
                                           "CREATE VIEW vw AS SELECT id, n FROM g;"))
                      .c_str()),
              0);
    auto pool = sqlite::sqlite_pool(testing::sqlite_connection(file_));
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(std::move(*pool));
  }

  // Members are destroyed in reverse order, so the pool goes before the directory object that
  // holds its file.
  TempDir dir_;
  std::string file_;
  std::optional<RuntimePool> pool_;
};

TEST_F(SqliteColumns, ReadsKeysGeneratedColumnsAndDefaults) {
  struct Case {
    std::string table;
    std::vector<DatabaseTableColumn> expected;
  };
  // Types come back trimmed and in capitals ("Integer" gives "INTEGER"), and defaults keep their
  // SQL quotes. INT is no auto-increment key, INTEGER is. A view reports neither keys nor
  // defaults, and an unknown table gives an empty list instead of an error.
  const std::vector<Case> cases = {
      {"od\"d t",
       {column("a", "INTEGER", false, true, std::nullopt, false, true),
        column("b c", "INTEGER", true, true, std::nullopt, false, true),
        column("untyped", "", true, false, std::nullopt, false, false)}},
      {"g",
       {column("id", "INT", true, true, std::nullopt, false, false),
        column("n", "TEXT", true, false, "'x'", false, false), column("e", "TEXT", true, false, "''", false, false),
        column("v", "INT", true, false, std::nullopt, true, false),
        column("s", "INT", true, false, std::nullopt, true, false)}},
      {"r",
       {column("id", "INTEGER", true, true, std::nullopt, false, true),
        column("big", "BIGINT", true, false, std::nullopt, false, false)}},
      {"vw",
       {column("id", "INT", true, false, std::nullopt, false, false),
        column("n", "TEXT", true, false, std::nullopt, false, false)}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    auto columns = sqlite::sqlite_columns(pool_->pool, c.table);
    ASSERT_TRUE(columns) << c.table << ": " << columns.error().message();
    EXPECT_EQ(describe(*columns), describe(c.expected)) << c.table;
  }
}

TEST_F(SqliteColumns, IndexColumnNamesFollowThePragmaOrder) {
  // The index names e before n while the table declares n first, so the result can only match if
  // the index order is kept.
  ASSERT_EQ(std::system(("sqlite3 " + storage::testing::quote(file_) + " " +
                         storage::testing::quote("CREATE INDEX \"i x\" ON g (e, n);"))
                            .c_str()),
            0);
  auto rows = fetch_named_rows(pool_->pool, "PRAGMA index_info(\"i x\")", core::CancelToken());
  ASSERT_TRUE(rows) << rows.error().message();
  auto names = sqlite::index_column_names(*rows);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"e", "n"}));

  auto wrong = fetch_named_rows(pool_->pool, "SELECT 1 AS other", core::CancelToken());
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(sqlite::index_column_names(*wrong));
}

// The comparison is case-sensitive and covers the whole text, so "view" and "SYSTEM VIEW" both
// count as tables. The database name goes into catalog, and schema stays unset.
TEST(MysqlTableRecord, KindIsViewOnlyForTheExactText) {
  const std::vector<DatabaseTableColumn> cols = {column("id", "int", false, true, std::nullopt, false, true)};
  for (const auto& [type, kind] : std::vector<std::pair<std::string, std::string>>{
           {"VIEW", "view"}, {"view", "table"}, {"BASE TABLE", "table"}, {"SYSTEM VIEW", "table"}}) {
    auto t = mysql::mysql_table_from_metadata("shop", "orders", type, cols);
    EXPECT_EQ(t.kind, kind) << type;
    EXPECT_EQ(t.catalog, "shop");
    EXPECT_FALSE(t.schema);
    EXPECT_EQ(t.name, "orders");
    EXPECT_EQ(t.columns, cols);
  }
}

}  // namespace
}  // namespace ostrel::db
