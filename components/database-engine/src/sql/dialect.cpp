/*
 * Maps driver names to dialects and dialects to display names, and quotes identifiers in the style
 * a dialect expects.
 */
#include "ostrel/db/dialect.hpp"

namespace ostrel::db {

std::string_view dialect_name(DatabaseDialect dialect) noexcept {
  switch (dialect) {
    case DatabaseDialect::Sqlite:
      return "Sqlite";
    case DatabaseDialect::Postgres:
      return "Postgres";
    case DatabaseDialect::Mysql:
      return "Mysql";
    case DatabaseDialect::Generic:
      break;
  }
  return "Generic";
}

// Matches exact lower-case names; anything else, including "SQLite", gives Generic.
DatabaseDialect dialect_for_driver(std::string_view driver) noexcept {
  if (driver == "sqlite") return DatabaseDialect::Sqlite;
  if (driver == "postgres") return DatabaseDialect::Postgres;
  if (driver == "mysql") return DatabaseDialect::Mysql;
  return DatabaseDialect::Generic;
}

std::string quote_identifier(DatabaseDialect dialect, std::string_view identifier) {
  const char quote = dialect == DatabaseDialect::Mysql ? '`' : '"';
  std::string out;
  out.reserve(identifier.size() + 2);
  out.push_back(quote);
  for (const char c : identifier) {
    out.push_back(c);
    // A quote inside the name is doubled so that it cannot end the identifier early: a"b becomes
    // "a""b", and in MySQL a`b becomes `a``b`.
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

}  // namespace ostrel::db
