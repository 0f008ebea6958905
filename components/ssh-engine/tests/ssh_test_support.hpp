// Helpers of the SSH engine tests: a migrated database with two workspaces, an engine over
// it, and the loopback servers of scripts/with-services.sh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_names.hpp"
#include "loopback_services.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "test_support.hpp"

namespace ostrel::ssh::testing {

using ostrel::storage::testing::quote;
using ostrel::storage::testing::run_command;

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Accounts of scripts/services/sshd.sh listed in an environment variable as "kind:user ...".
inline std::vector<std::pair<std::string, std::string>> accounts(const char* variable) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(env(variable).value_or(""));
  for (std::string pair; in >> pair;) {
    if (auto colon = pair.find(':'); colon != std::string::npos)
      out.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
  }
  return out;
}

// The accounts with other login shells: "shell:user ...".
inline std::vector<std::pair<std::string, std::string>> shell_users() {
  return accounts("OSTREL_TEST_SSH_SHELL_USERS");
}

using ::ostrel::testing::in_ci;

// Skips the test when a server of scripts/with-services.sh is missing; fails it in CI.
#define OSTREL_REQUIRE_ENV(var)                                   \
  do {                                                            \
    OSTREL_REQUIRE_SERVICE(::ostrel::ssh::testing::env(var), var) \
  } while (0)

// Connection c1 of w1 to the loopback OpenSSH server of scripts/with-services.sh as its
// test user (port 22 when none is set), authenticating by `auth_kind`.
inline core::models::SshConnection loopback_connection(std::string auth_kind) {
  core::models::SshConnection c;
  c.id = "c1";
  c.workspace_id = "w1";
  c.name = "test";
  c.host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
  c.port = static_cast<std::uint16_t>(std::stoi(env("OSTREL_TEST_SSH_PORT").value_or("22")));
  c.username = env("OSTREL_TEST_SSH_USER").value_or("");
  c.auth_kind = std::move(auth_kind);
  return c;
}

// A summary of a session on connection c1: connected with a password to u@127.0.0.1, 80x24,
// created on 2024-01-01.
inline core::models::SshSessionSummary session_summary(std::string session_id, std::string workspace_id,
                                                       std::string updated_at) {
  return {.session_id = std::move(session_id),
          .workspace_id = std::move(workspace_id),
          .connection_id = "c1",
          .status = "connected",
          .auth_kind = "password",
          .host = "127.0.0.1",
          .username = "u",
          .cols = 80,
          .rows = 24,
          .created_at = "2024-01-01T00:00:00+00:00",
          .updated_at = std::move(updated_at)};
}

class SshDbTest : public ostrel::storage::testing::MigratedDbTest<SshDbTest> {
 public:
  static constexpr const char* kSeedSql = "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES "
                                          "('w1', 'w1', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'), "
                                          "('w2', 'w2', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');";

 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    service_.emplace(*db_, secret_store_);
  }
  SshService& service() { return *service_; }
  void exec(const std::string& sql, const std::vector<core::sqlite::Param>& params = {}) {
    auto r = db_->execute(sql, params);
    ASSERT_TRUE(r) << r.error().message() << " in " << sql;
  }
  // Connection c1 of w1 in the shared connections table only, with no host or port.
  core::Result<std::int64_t> insert_bare_connection() {
    return db_->execute("INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at) "
                        "VALUES ('c1', 'w1', 'ssh', 'c1', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  std::int64_t count(const std::string& sql, const std::vector<core::sqlite::Param>& params = {}) {
    auto row = db_->query_one(sql, params);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return -1;
    return (*row)->i64(std::size_t{0}).value();
  }

  secrets::SecretStore secret_store_ = secrets::SecretStore::in_memory("ostrel");
  std::optional<SshService> service_;
};

// SshDbTest whose secret store may be a service of its own on the shared keyring of
// scripts/with-services.sh (its name keeps parallel runs apart). The references in created_
// are removed from the store at the end.
class SshKeyringDbTest : public SshDbTest {
 protected:
  // Called before SshDbTest::SetUp.
  void use_own_keyring_service() {
    service_name_ = "ostrel-test-" + core::id::new_uuid_v4();
    secret_store_ = secrets::SecretStore(service_name_);
  }
  void TearDown() override {
    for (const auto& ref : created_) (void)secret_store_.remove_secret(ref);
  }
  // The secret as the keyring holds it, read with secret-tool.
  std::optional<std::string> keyring_secret(const std::string& ref) {
    auto r =
        run_command("secret-tool lookup service " + quote(service_name_) + " account " + quote(ref) + " 2>/dev/null");
    if (r.exit_code != 0) return std::nullopt;
    return r.output;
  }

  std::string service_name_;
  std::vector<std::string> created_;
};

}  // namespace ostrel::ssh::testing

// The engine's tests use core's names as its sources do (engine_names.hpp), and share the
// helpers above.
namespace ostrel::ssh {

using core::ErrorKind;

using testing::env;
using testing::quote;
using testing::run_command;

}  // namespace ostrel::ssh
