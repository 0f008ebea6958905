// The PostgreSQL server the database benchmarks run against: the plain (no TLS) server that
// scripts/with-services.sh starts, read from its OSTREL_TEST_PG_* variables.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::bench {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Server {
  std::string host, port, user, password, db;
};

// None when any of the variables is missing.
inline std::optional<Server> server() {
  auto host = env("OSTREL_TEST_PG_HOST");
  auto port = env("OSTREL_TEST_PG_PLAIN_PORT");
  auto user = env("OSTREL_TEST_PG_USER");
  auto password = env("OSTREL_TEST_PG_PASSWORD");
  auto db = env("OSTREL_TEST_PG_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Server{*host, *port, *user, *password, *db};
}

}  // namespace ostrel::bench
