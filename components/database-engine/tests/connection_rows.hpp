// A migrated database file with two workspaces (w1, w2) and helpers that write connection
// and saved SQL rows directly, for the tests of the connection lifecycle, sync and
// workspace cascade; the tests use core's names as the engine's sources do (core_names.hpp).
#pragma once

#include <gtest/gtest.h>

#include "core_names.hpp"
#include "test_support.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/secrets/keychain.hpp"

namespace ostrel::db::testing {

using core::ErrorKind;

inline constexpr const char* kThen = "2024-01-01T00:00:00+00:00";

// A keychain map whose items the tests can see.
class VisibleKeychain : public secrets::Keychain {
 public:
  core::Result<std::string> get(std::string_view, std::string_view account) override {
    auto it = items.find(std::string(account));
    if (it == items.end()) return core::fail(core::AppError::not_found("credential"));
    return it->second;
  }
  core::Status set(std::string_view, std::string_view account, std::string_view secret) override {
    items[std::string(account)] = std::string(secret);
    return {};
  }
  core::Status remove(std::string_view, std::string_view account) override {
    if (items.erase(std::string(account)) == 0) return core::fail(core::AppError::not_found("credential"));
    return {};
  }
  std::map<std::string, std::string> items;
};

struct DbRow {
  std::string id;
  std::string workspace_id = "w1";
  std::string type = "database";
  std::string driver = "postgres";
  std::optional<std::string> credential_ref{};
  std::optional<std::int64_t> port = 5432;
  std::string config_json = "{}";
  std::string updated_at = kThen;
  std::optional<std::string> deleted_at{};
  std::string sync_status = "local";
};

class ConnectionRowsTest : public storage::testing::MigratedDbTest<ConnectionRowsTest> {
 public:
  static constexpr const char* kSeedSql = "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES "
                                          "('w1', 'w1', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'), "
                                          "('w2', 'w2', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');";

 protected:
  void exec(const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = db_->execute(sql, params);
    ASSERT_TRUE(r) << r.error().message() << " in " << sql;
  }
  // The first column of the first row as text (integers in decimal); "(none)" without a row, "null" for NULL.
  std::string text(const std::string& sql, const std::vector<Param>& params = {}) {
    auto row = db_->query_one(sql, params);
    if (!row || !*row) return "(none)";
    const auto name = (*row)->column_name(0);
    if (auto t = (*row)->opt_text(name)) return t->value_or("null");
    auto n = (*row)->opt_i64(name).value();
    return n ? std::to_string(*n) : "null";
  }
  // What `op` returns, run on a transaction of the store that is committed when it succeeds.
  template <class Op>
  auto committed(Op op) {
    auto tx = db_->begin_immediate().value();
    auto out = op(tx.connection());
    if (out) {
      EXPECT_TRUE(tx.commit());
    }
    return out;
  }
  void add(const DbRow& r) {
    exec("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, credential_ref, created_at, "
         "updated_at, deleted_at, sync_status) VALUES (?1, ?2, ?3, ?1, 'db.local', ?4, ?5, ?6, ?7, ?8, ?9)",
         {Param(r.id), Param(r.workspace_id), Param(r.type), Param(r.port), Param(r.credential_ref), Param(kThen),
          Param(r.updated_at), Param(r.deleted_at), Param(r.sync_status)});
    if (r.type == "database") {
      exec("INSERT INTO database_connections (connection_id, driver, database_name, username, config_json) VALUES "
           "(?1, ?2, 'app', 'admin', ?3)",
           {Param(r.id), Param(r.driver), Param(r.config_json)});
    } else {
      exec("INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES (?1, 'u', 'password')",
           {Param(r.id)});
    }
  }
  void add_saved_sql(const std::string& id, const std::string& workspace_id, std::optional<std::string> connection_id,
                     const std::string& updated_at = kThen, bool deleted = false) {
    exec("INSERT INTO saved_sql (id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at, "
         "deleted_at) VALUES (?1, ?2, ?3, 'cat', 'sch', ?1, 'select 1', ?4, ?5, ?6)",
         {Param(id), Param(workspace_id), Param(connection_id), Param(kThen), Param(updated_at),
          deleted ? Param(kThen) : Param()});
  }
};

}  // namespace ostrel::db::testing
