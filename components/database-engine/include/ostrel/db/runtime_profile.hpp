// What a live server is: the SQL dialect to speak, the flavour of server and the optional
// features the engine may use on it. Built once when a pool opens; a plain value after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"

namespace ostrel::db {

enum class DatabaseDialect : std::uint8_t { Sqlite, Postgres, Mysql, Generic };

// How one session reads SQL text: its dialect, and the session settings that change how
// strings and double quotes read. Converts from a bare dialect (the server defaults).
struct SqlSyntax {
  DatabaseDialect dialect = DatabaseDialect::Generic;
  // Mysql, sql_mode NO_BACKSLASH_ESCAPES: a backslash is an ordinary character in strings.
  bool no_backslash_escapes = false;
  // Mysql, sql_mode ANSI_QUOTES: "..." quotes an identifier instead of a string.
  bool ansi_quotes = false;
  // Postgres, standard_conforming_strings off: a backslash escapes in '...' strings too.
  bool backslash_in_plain_strings = false;

  SqlSyntax() = default;
  SqlSyntax(DatabaseDialect d) noexcept : dialect(d) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const SqlSyntax&, const SqlSyntax&) = default;
};

// The syntax of a MySQL session whose sql_mode is `sql_mode` (the server's comma-separated
// list, modes compared ignoring ASCII case).
SqlSyntax mysql_syntax(std::string_view sql_mode);

// "Sqlite", "Postgres", "Mysql", "Generic".
std::string_view dialect_name(DatabaseDialect dialect) noexcept;
// From a connection's driver text, compared exactly: "sqlite", "postgres", "mysql", else
// Generic.
DatabaseDialect dialect_for_driver(std::string_view driver) noexcept;
// The identifier between the dialect's quote characters (backtick for Mysql, double quote
// otherwise), every quote character inside doubled. Nothing else is escaped or trimmed.
std::string quote_identifier(DatabaseDialect dialect, std::string_view identifier);

enum class DatabaseFlavor : std::uint8_t { Sqlite, PostgreSql, OpenGauss, MySql, UnknownPostgresCompatible };

// "SQLite", "PostgreSQL", "openGauss", "MySQL", "UnknownPostgresCompatible".
std::string_view flavor_display_name(DatabaseFlavor flavor) noexcept;

struct RuntimeCapabilities {
  bool schemas = false;
  bool indexes = false;
  bool foreign_keys = false;
  bool ddl = false;
  bool row_mutation = false;
  bool table_export = false;
  bool explain = false;

  // The fixed row of the capability table for a flavour.
  static RuntimeCapabilities for_flavor(DatabaseFlavor flavor) noexcept;
  friend bool operator==(const RuntimeCapabilities&, const RuntimeCapabilities&) = default;
};

struct RuntimeDatabaseProfile {
  std::optional<std::string> server_version;  // exactly as the server sent it
  RuntimeCapabilities capabilities;
  DatabaseDialect dialect = DatabaseDialect::Generic;
  DatabaseFlavor flavor = DatabaseFlavor::UnknownPostgresCompatible;

  // A PostgreSQL-protocol server from its version text: openGauss when the text names it;
  // PostgreSQL when it reads "postgresql <digits>.<digit>..." (ASCII case ignored, outer
  // white space trimmed) and names none of GaussDB, CockroachDB, YugabyteDB, Redshift or
  // Greenplum; otherwise UnknownPostgresCompatible.
  static RuntimeDatabaseProfile postgres(std::string version);
  // A PostgreSQL-protocol server whose version was not read.
  static RuntimeDatabaseProfile postgres_degraded();
  // MySQL and MariaDB servers, with or without a version.
  static RuntimeDatabaseProfile mysql(std::optional<std::string> version);
  static RuntimeDatabaseProfile sqlite(std::string version);

  friend bool operator==(const RuntimeDatabaseProfile&, const RuntimeDatabaseProfile&) = default;
};

// Unsupported "runtime database does not support {label}" unless `supported`.
core::Status require_capability(bool supported, std::string_view label);

}  // namespace ostrel::db
