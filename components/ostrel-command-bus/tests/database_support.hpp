// Fixture of the bus's database operation tests: connections saved through the bus to a
// SQLite file or to the loopback PostgreSQL and MariaDB servers of scripts/with-services.sh,
// and the activity rows they leave.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "loopback_services.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {

struct DatabaseServer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// The plain (non-TLS) listener of OSTREL_TEST_{PG,MYSQL}_*; none when a variable is missing.
inline std::optional<DatabaseServer> database_server(const std::string& prefix) {
  auto s = ::ostrel::testing::database_server_env(prefix);
  if (!s) return std::nullopt;
  return DatabaseServer{s->host, s->plain_port, s->user, s->password, s->database};
}

// Loads the server into `var`; without it the test fails under CI=true and is skipped
// elsewhere.
#define OSTREL_BUS_REQUIRE_SERVER(var, prefix)                        \
  auto var##_found = ::ostrel::bus::testing::database_server(prefix); \
  OSTREL_REQUIRE_SERVICE(var##_found, "the " prefix " test server")   \
  const ::ostrel::bus::testing::DatabaseServer& var = *var##_found

class DatabaseBusTest : public BusTest {
 protected:
  // A query of the main workspace on the connection; `confirm` confirms a mutation.
  DatabaseQueryInput query(const std::string& connection_id, const std::string& sql, bool confirm = false) {
    DatabaseQueryInput in;
    in.workspace_id = main_id;
    in.connection_id = connection_id;
    in.sql = sql;
    if (confirm) in.confirm_mutation = true;
    return in;
  }

  core::models::DatabaseConnectionInput sqlite_input(const std::string& name, bool read_only = false) {
    const std::string file = (dir.path() / (name + ".db")).string();
    sqlite3* handle = nullptr;
    sqlite3_open(file.c_str(), &handle);
    sqlite3_close(handle);
    core::models::DatabaseConnectionInput in;
    in.workspace_id = main_id;
    in.name = name;
    in.driver = "sqlite";
    in.sqlite_path = file;
    in.read_only = read_only;
    return in;
  }

  static core::models::DatabaseConnectionInput server_input(const std::string& workspace_id, const std::string& driver,
                                                            const DatabaseServer& s) {
    core::models::DatabaseConnectionInput in;
    in.workspace_id = workspace_id;
    in.name = driver;
    in.driver = driver;
    in.host = s.host;
    in.port = s.port;
    in.database = s.database;
    in.username = s.user;
    in.ssl_mode = "disable";
    return in;
  }

  // Saves the connection through the bus (the password into the keychain); its id.
  std::string save(core::models::DatabaseConnectionInput in, std::optional<std::string> password = {}) {
    auto saved = bus::DatabaseCommands(*bus).save_database_connection_with_secret(std::move(in), std::move(password));
    if (!saved) throw std::runtime_error(saved.error().message());
    return saved->id;
  }

  // "workspace|target|details" of the newest activity row of the action; none without one.
  std::optional<std::string> last_activity(const std::string& action) {
    return text(
        "SELECT ifnull(workspace_id, '-') || '|' || ifnull(target, '-') || '|' || details_json FROM activity_events "
        "WHERE action = ?1 ORDER BY rowid DESC LIMIT 1",
        {Param(action)});
  }

  // Makes every later activity insert fail.
  void refuse_activity() {
    exec("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
};

}  // namespace ostrel::bus::testing
