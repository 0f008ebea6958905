/*
 * Describes the database behind a connection: which SQL dialect it speaks, which product flavor it
 * is and what it can do. For PostgreSQL-like servers the flavor is worked out from the version
 * text, while MySQL and SQLite have a fixed one. The flavor then selects a row of capabilities,
 * and both are stored with the dialect and version in one profile. Callers test a capability
 * through a check that turns a missing one into an unsupported error. The remaining helpers map
 * driver names to dialects, read MySQL's sql_mode and quote identifiers.
 */
#include "ostrel/db/runtime_profile.hpp"

#include <array>

#include "ostrel/core/text.hpp"

namespace ostrel::db {

// Generic leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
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

// The match is exact and case-sensitive; any other name, such as "MySQL" or an empty one, gives
// Generic.
DatabaseDialect dialect_for_driver(std::string_view driver) noexcept {
  if (driver == "sqlite") return DatabaseDialect::Sqlite;
  if (driver == "postgres") return DatabaseDialect::Postgres;
  if (driver == "mysql") return DatabaseDialect::Mysql;
  return DatabaseDialect::Generic;
}

// Walks the comma-separated mode list and sets two flags that change how quotes and backslashes
// are read. An empty list leaves the syntax as constructed.
SqlSyntax mysql_syntax(std::string_view sql_mode) {
  SqlSyntax syntax(DatabaseDialect::Mysql);
  while (!sql_mode.empty()) {
    const std::size_t comma = sql_mode.find(',');
    // For "ANSI_QUOTES,NO_BACKSLASH_ESCAPES" the comma is at 11, so the first mode is the first 11
    // characters and 12 are removed below. Without a comma, substr takes the whole rest and the
    // loop ends after it.
    const std::string_view mode = sql_mode.substr(0, comma);
    if (core::text::ascii_iequals(mode, "NO_BACKSLASH_ESCAPES")) syntax.no_backslash_escapes = true;
    if (core::text::ascii_iequals(mode, "ANSI_QUOTES")) syntax.ansi_quotes = true;
    if (comma == std::string_view::npos) break;
    sql_mode.remove_prefix(comma + 1);
  }
  return syntax;
}

// Doubles the quote character inside the name so that it cannot end the identifier early: a"b
// becomes "a""b", and for MySQL a`b becomes `a``b`. The whole input is one identifier, so a dot in
// it does not separate schema and table.
std::string quote_identifier(DatabaseDialect dialect, std::string_view identifier) {
  const char quote = dialect == DatabaseDialect::Mysql ? '`' : '"';
  std::string out;
  out.reserve(identifier.size() + 2);
  out.push_back(quote);
  for (char c : identifier) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string_view flavor_display_name(DatabaseFlavor flavor) noexcept {
  switch (flavor) {
    case DatabaseFlavor::Sqlite:
      return "SQLite";
    case DatabaseFlavor::PostgreSql:
      return "PostgreSQL";
    case DatabaseFlavor::OpenGauss:
      return "openGauss";
    case DatabaseFlavor::MySql:
      return "MySQL";
    case DatabaseFlavor::UnknownPostgresCompatible:
      break;
  }
  return "UnknownPostgresCompatible";
}

// The values fill the fields by position, so changing the field order changes their meaning.
// SQLite and MySQL lack the first capability and openGauss the third; an unknown
// PostgreSQL-compatible server keeps just the first and last.
RuntimeCapabilities RuntimeCapabilities::for_flavor(DatabaseFlavor flavor) noexcept {
  switch (flavor) {
    case DatabaseFlavor::Sqlite:
    case DatabaseFlavor::MySql:
      return {false, true, true, true, true, true, true};
    case DatabaseFlavor::PostgreSql:
      return {true, true, true, true, true, true, true};
    case DatabaseFlavor::OpenGauss:
      return {true, true, false, true, true, true, true};
    case DatabaseFlavor::UnknownPostgresCompatible:
      break;
  }
  return {true, false, false, false, false, false, true};
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "postgresql " followed by a first word "<digits>.<digit>...".
bool names_postgres_release(std::string_view lowered) {
  constexpr std::string_view prefix = "postgresql ";
  if (lowered.size() < prefix.size() || !lowered.starts_with(prefix)) return false;
  std::string_view rest = core::text::trim_start(lowered.substr(prefix.size()));
  std::size_t end = 0;
  while (end < rest.size()) {
    // Decodes whole characters, so that white space of more than one byte also ends the word.
    auto d = core::text::decode_front(rest.substr(end));
    if (core::text::is_white_space(d.ch)) break;
    end += d.length;
  }
  std::string_view word = rest.substr(0, end);
  if (word.empty()) return false;
  auto dot = word.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // "16.2" passes: the part before the dot is all digits and a digit follows it. "17beta1" has no
  // dot and fails.
  for (char c : word.substr(0, dot)) {
    if (!is_ascii_digit(c)) return false;
  }
  std::string_view minor = word.substr(dot + 1);
  return !minor.empty() && is_ascii_digit(minor.front());
}

// Product names are searched before the release test, because a derived server may also report a
// "PostgreSQL <number>" prefix and would otherwise pass for PostgreSQL itself. Text that matches
// nothing, an empty version included, gives the compatible flavor with its reduced capabilities.
DatabaseFlavor detect_postgres_flavor(std::string_view version) {
  const std::string lowered = core::text::ascii_lower(core::text::trim(version));
  if (lowered.find("opengauss") != std::string::npos) return DatabaseFlavor::OpenGauss;
  constexpr std::array<std::string_view, 5> others = {"gaussdb", "cockroach", "yugabyte", "redshift", "greenplum"};
  for (auto word : others) {
    if (lowered.find(word) != std::string::npos) return DatabaseFlavor::UnknownPostgresCompatible;
  }
  return names_postgres_release(lowered) ? DatabaseFlavor::PostgreSql : DatabaseFlavor::UnknownPostgresCompatible;
}

RuntimeDatabaseProfile make(std::optional<std::string> version, DatabaseDialect dialect, DatabaseFlavor flavor) {
  return RuntimeDatabaseProfile{std::move(version), RuntimeCapabilities::for_flavor(flavor), dialect, flavor};
}

}  // namespace

RuntimeDatabaseProfile RuntimeDatabaseProfile::postgres(std::string version) {
  // Detected in a statement of its own because the next line moves version away, and the order in
  // which call arguments are evaluated is not fixed.
  const DatabaseFlavor flavor = detect_postgres_flavor(version);
  return make(std::move(version), DatabaseDialect::Postgres, flavor);
}

// Profile for when no version text is available: it has no version and the cautious capability
// set.
RuntimeDatabaseProfile RuntimeDatabaseProfile::postgres_degraded() {
  return make(std::nullopt, DatabaseDialect::Postgres, DatabaseFlavor::UnknownPostgresCompatible);
}

RuntimeDatabaseProfile RuntimeDatabaseProfile::mysql(std::optional<std::string> version) {
  return make(std::move(version), DatabaseDialect::Mysql, DatabaseFlavor::MySql);
}

RuntimeDatabaseProfile RuntimeDatabaseProfile::sqlite(std::string version) {
  return make(std::move(version), DatabaseDialect::Sqlite, DatabaseFlavor::Sqlite);
}

// The label goes straight into the error message, so it should read well after "does not support".
core::Status require_capability(bool supported, std::string_view label) {
  if (supported) return {};
  return core::fail(core::AppError::unsupported("runtime database does not support " + std::string(label)));
}

}  // namespace ostrel::db
