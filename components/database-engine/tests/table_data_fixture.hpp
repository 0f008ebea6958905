// A local store with one stored connection per driver (a SQLite file and, when the
// loopback servers run, PostgreSQL and MariaDB), for the tests of browsing, row edits and
// export that go through DatabaseService.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrel/db/database_service.hpp"
#include "server_support.hpp"
#include "test_support.hpp"

namespace ostrel::db::testing {

inline const char* driver_name(DriverKind kind) {
  switch (kind) {
    case DriverKind::Postgres:
      return "postgres";
    case DriverKind::Mysql:
      return "mysql";
    case DriverKind::Sqlite:
      break;
  }
  return "sqlite";
}

class TableDataTest : public StoredConnectionsTest<TableDataTest>, public ::testing::WithParamInterface<DriverKind> {
 protected:
  // Stores the connection "c" of the test's driver; false when its server is missing.
  bool add_connection(bool read_only = false) {
    const DriverKind kind = GetParam();
    std::string config = "{}";
    std::optional<ServerEnv> server;
    if (kind == DriverKind::Sqlite) {
      sqlite_file = (dir_ / "user.db").string();
      auto made = storage::testing::run_command("sqlite3 " + storage::testing::quote(sqlite_file) + " 'SELECT 1'");
      EXPECT_EQ(made.exit_code, 0) << made.output;
      config = "{\"sqlitePath\":\"" + sqlite_file + "\"}";
    } else {
      server = server_env(kind == DriverKind::Postgres ? "PG" : "MYSQL");
      if (!server) return false;
      server_ = *server;
    }
    add_stored_connection(*db_, store_, "c", driver_name(kind), server ? &*server : nullptr, read_only, config);
    return true;
  }

  DatabaseService service() const { return DatabaseService(*db_).with_secret_store(store_); }

  // The browse input of `table` on the stored connection "c".
  static core::models::DatabaseBrowseInput browse_input(const std::string& table) {
    return {.workspace_id = "ws", .connection_id = "c", .table_name = table};
  }

  // Runs statements in order on one connection of the stored connection's database.
  void run_sql(const std::vector<std::string>& statements) {
    auto svc = service();
    auto connection = svc.get_connection("ws", "c");
    ASSERT_TRUE(connection) << connection.error().message();
    auto pool = connection->driver == "postgres" ? svc.postgres_pool(*connection)
                : connection->driver == "mysql"  ? svc.mysql_pool(*connection)
                                                 : sqlite::sqlite_pool(*connection);
    ASSERT_TRUE(pool) << pool.error().message();
    auto conn = pool->pool.acquire(core::CancelToken::with_timeout(std::chrono::seconds(20)));
    ASSERT_TRUE(conn);
    // Series of ids come from recursive queries.
    if (connection->driver == "mysql") {
      ASSERT_TRUE(run(**conn, "SET SESSION max_recursive_iterations = 10000000"));
    }
    for (const auto& s : statements) {
      auto done = run(**conn, s, core::CancelToken::with_timeout(std::chrono::seconds(60)));
      ASSERT_TRUE(done) << s << ": " << done.error().display();
    }
  }

  // The first column of the first row of one query.
  std::optional<std::string> first_text(const std::string& sql) {
    auto svc = service();
    auto connection = svc.get_connection("ws", "c");
    EXPECT_TRUE(connection);
    auto pool = connection->driver == "postgres" ? svc.postgres_pool(*connection)
                : connection->driver == "mysql"  ? svc.mysql_pool(*connection)
                                                 : sqlite::sqlite_pool(*connection);
    EXPECT_TRUE(pool);
    auto conn = pool->pool.acquire(core::CancelToken::with_timeout(std::chrono::seconds(20)));
    EXPECT_TRUE(conn);
    auto done = run(**conn, sql);
    EXPECT_TRUE(done) << sql;
    if (!done || done->rows.empty()) return std::nullopt;
    return done->rows.front().front();
  }

  // A CREATE TABLE column type per driver: integer, text, decimal.
  std::string q(std::string_view name) const {
    std::string out;
    const char quote = GetParam() == DriverKind::Mysql ? '`' : '"';
    out += quote;
    for (char c : name) {
      if (c == quote) out += quote;
      out += c;
    }
    out += quote;
    return out;
  }

  // A statement that inserts the ids 1 ... n (and nothing else) into `table`(`column`).
  std::string insert_series(const std::string& table, const std::string& column, int n) const {
    if (GetParam() == DriverKind::Postgres) {
      return "INSERT INTO " + table + " (" + column + ") SELECT x FROM generate_series(1, " + std::to_string(n) +
             ") AS x";
    }
    return "INSERT INTO " + table + " (" + column +
           ") WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s "
           "WHERE x < " +
           std::to_string(n) + ") SELECT x FROM s";
  }

  std::string sqlite_file;
  ServerEnv server_;
};

inline std::string driver_test_name(const ::testing::TestParamInfo<DriverKind>& info) {
  std::string name = driver_name(info.param);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Loads the stored connection of the test's driver; without its server the test fails in
// CI and is skipped elsewhere.
#define OSTREL_REQUIRE_CONNECTION() OSTREL_REQUIRE_SERVICE(add_connection(), "the test server")

}  // namespace ostrel::db::testing
