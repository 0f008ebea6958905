// The loopback services of scripts/with-services.sh as its variables describe them: the
// PostgreSQL and MariaDB servers (OSTREL_TEST_{PG,MYSQL}_*) and the Secret Service
// (OSTREL_TEST_KEYRING). Under CI=true a test whose service is missing fails; elsewhere it is
// skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::testing {

struct DatabaseServerEnv {
  std::string host;
  std::uint16_t tls_port = 0;
  std::uint16_t plain_port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;
  std::string wrong_ca;
  std::optional<std::string> ed25519_user;
};

// The value of an environment variable when it is set and not empty.
inline std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Whether the tests run in CI (CI=true), where a missing service fails the test.
inline bool in_ci() { return env_value("CI") == std::optional<std::string>("true"); }

// Whether the Secret Service of scripts/with-services.sh runs (OSTREL_TEST_KEYRING=1).
inline bool keyring_available() { return env_value("OSTREL_TEST_KEYRING") == std::optional<std::string>("1"); }

// The server of OSTREL_TEST_<prefix>_* (prefix PG or MYSQL) with the test CAs; none when a
// variable is missing.
inline std::optional<DatabaseServerEnv> database_server_env(const std::string& prefix) {
  auto host = env_value("OSTREL_TEST_" + prefix + "_HOST");
  auto port = env_value("OSTREL_TEST_" + prefix + "_PORT");
  auto plain = env_value("OSTREL_TEST_" + prefix + "_PLAIN_PORT");
  auto user = env_value("OSTREL_TEST_" + prefix + "_USER");
  auto password = env_value("OSTREL_TEST_" + prefix + "_PASSWORD");
  auto db = env_value("OSTREL_TEST_" + prefix + "_DB");
  auto ca = env_value("OSTREL_TEST_TLS_CA");
  auto wrong = env_value("OSTREL_TEST_TLS_WRONG_CA");
  if (!host || !port || !plain || !user || !password || !db || !ca || !wrong) return std::nullopt;
  return DatabaseServerEnv{*host,
                           static_cast<std::uint16_t>(std::stoi(*port)),
                           static_cast<std::uint16_t>(std::stoi(*plain)),
                           *user,
                           *password,
                           *db,
                           *ca,
                           *wrong,
                           env_value("OSTREL_TEST_" + prefix + "_ED25519_USER")};
}

}  // namespace ostrel::testing

// Without the service (`present` false) the test fails under CI=true and is skipped elsewhere;
// `what` names the service.
#define OSTREL_REQUIRE_SERVICE(present, what)                                                   \
  if (!(present)) {                                                                             \
    if (::ostrel::testing::in_ci()) FAIL() << what << " is missing (scripts/with-services.sh)"; \
    GTEST_SKIP() << "needs " << what << " (run under scripts/with-services.sh)";                \
  }

// Without the Secret Service the test fails under CI=true and is skipped elsewhere.
#define OSTREL_REQUIRE_KEYRING() \
  OSTREL_REQUIRE_SERVICE(::ostrel::testing::keyring_available(), "the Secret Service (OSTREL_TEST_KEYRING=1)")
