// Helpers of the tests that talk to the loopback PostgreSQL and MariaDB servers started by
// scripts/with-services.sh.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_names.hpp"
#include "loopback_services.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/row_values.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"

namespace ostrel::db::testing {

using ServerEnv = ::ostrel::testing::DatabaseServerEnv;
using ::ostrel::testing::env_value;

// The server of OSTREL_TEST_{PG,MYSQL}_*; nullopt when a variable is missing.
inline std::optional<ServerEnv> server_env(const std::string& prefix) {
  return ::ostrel::testing::database_server_env(prefix);
}

// A short random suffix, so that parallel runs on one server do not meet.
inline std::string suffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

using ::ostrel::testing::in_ci;

// Loads the server's variables into `var`; without them the test fails in CI and is
// skipped elsewhere.
#define OSTREL_REQUIRE_SERVER(var, prefix)                          \
  auto var##_found = ::ostrel::db::testing::server_env(prefix);     \
  OSTREL_REQUIRE_SERVICE(var##_found, "the " prefix " test server") \
  const ::ostrel::db::testing::ServerEnv& var = *var##_found

// A migrated store holding the workspace "ws", with an in-memory keychain for the passwords
// of the connections a test stores.
template <class Derived>
class StoredConnectionsTest : public storage::testing::MigratedDbTest<Derived> {
 public:
  static constexpr std::string_view kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't');";

 protected:
  secrets::SecretStore store_ = secrets::SecretStore::in_memory("ostrel");
};

// Stores the database connection `id` of workspace "ws" (named `id`, ssl_mode "disable"): a
// server's endpoint with its password in `store`, or no endpoint (a SQLite file's).
inline void add_stored_connection(const storage::LocalDb& db, secrets::SecretStore& store, const std::string& id,
                                  const std::string& driver, const ServerEnv* server, bool read_only,
                                  const std::string& config_json, bool with_database = true) {
  std::string ref;
  if (server != nullptr) {
    ref = store.make_ref("ws", "database", id);
    ASSERT_TRUE(store.write_secret(ref, server->password));
  }
  auto conn = db.acquire();
  ASSERT_TRUE(conn);
  using core::sqlite::Param;
  auto a = (*conn)->execute(
      "INSERT INTO connections (id, workspace_id, connection_type, name, host, port, credential_ref, created_at, "
      "updated_at) VALUES (?1, 'ws', 'database', ?1, ?2, ?3, ?4, 't', 't')",
      {Param(id), server ? Param(server->host) : Param(nullptr),
       server ? Param(static_cast<std::int64_t>(server->plain_port)) : Param(nullptr),
       server ? Param(ref) : Param(nullptr)});
  ASSERT_TRUE(a) << a.error().message();
  auto b = (*conn)->execute(
      "INSERT INTO database_connections (connection_id, driver, database_name, username, ssl_mode, read_only, "
      "config_json) VALUES (?1, ?2, ?3, ?4, 'disable', ?5, ?6)",
      {Param(id), Param(driver), server && with_database ? Param(server->database) : Param(nullptr),
       server ? Param(server->user) : Param(nullptr), Param(static_cast<std::int64_t>(read_only ? 1 : 0)),
       Param(config_json)});
  ASSERT_TRUE(b) << b.error().message();
}

// An unsaved connection of workspace "ws" to the SQLite file at `path`.
inline core::models::DatabaseConnection sqlite_connection(std::optional<std::string> path) {
  return {.id = "c1", .workspace_id = "ws", .driver = "sqlite", .sqlite_path = std::move(path)};
}

inline core::models::DatabaseConnection server_connection(const std::string& driver, const ServerEnv& s, bool tls,
                                                          std::optional<std::string> ssl_mode) {
  return {.id = "c1",
          .workspace_id = "ws",
          .name = "test",
          .driver = driver,
          .host = s.host,
          .port = tls ? s.tls_port : s.plain_port,
          .database = s.database,
          .username = s.user,
          .ssl_mode = std::move(ssl_mode)};
}

struct Collected {
  std::vector<ColumnInfo> columns;
  std::vector<core::models::DatabaseRow> rows;
  std::vector<std::uint64_t> affected;
};

class CollectSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>& columns) override { out.columns = columns; }
  bool row(const FetchedRow& row) override {
    auto values = row_values(row);
    EXPECT_TRUE(values) << values.error().message();
    if (values) out.rows.push_back(std::move(*values));
    return true;
  }
  void end_result(std::uint64_t affected) override { out.affected.push_back(affected); }
  Collected out;
};

inline DriverResult<Collected> run(
    DriverConnection& conn, std::string_view sql,
    const core::CancelToken& cancel = core::CancelToken::with_timeout(std::chrono::seconds(20))) {
  CollectSink sink;
  auto done = conn.execute(sql, sink, cancel);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(sink.out);
}

// One loopback TCP listener that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on.
std::uint16_t closed_port();

// A loopback TCP proxy to a server that forwards both ways until the client sends bytes
// containing `stall_on`; from then on nothing the client sends reaches the server, so the
// client waits for an answer that never comes.
class StallingProxy {
 public:
  StallingProxy(std::uint16_t server_port, std::string stall_on);
  ~StallingProxy();
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void pump(int client, int server);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t server_port_;
  std::string stall_on_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A loopback stand-in for a MySQL server that has no real peer here: it sends each client
// `greeting` (a whole first packet) and keeps every byte clients send back, until the
// client hangs up or a second passes; then it hangs up.
class GreetingServer {
 public:
  explicit GreetingServer(std::string greeting);
  ~GreetingServer();
  std::uint16_t port() const { return port_; }
  // Everything received so far, from every client.
  std::string received();

 private:
  void accept_loop();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string greeting_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// The first packet of a protocol-10 server that offers no TLS and asks for the clear-text
// password plugin.
std::string mysql_greeting_without_tls();

}  // namespace ostrel::db::testing
