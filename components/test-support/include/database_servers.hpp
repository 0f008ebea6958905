// The loopback PostgreSQL and MariaDB servers of scripts/with-services.sh, as its
// OSTREL_TEST_{PG,MYSQL}_* variables describe them.
#pragma once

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
