// Versioned schema migrations and their runner. Applied migrations are recorded in the
// table _schema_migrations of the database, which other migrators share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::storage {

class LocalDb;

inline constexpr std::string_view kMigrationsTable = "_schema_migrations";

// SHA-384 digest of a migration script.
using Checksum = std::array<std::uint8_t, 48>;
Checksum sha384(std::string_view bytes);

enum class MigrationKind : std::uint8_t { Simple };

struct Migration {
  std::int64_t version = 0;  // yyyymmddhhmmss; applied in ascending order
  std::string description;
  std::string sql;
  Checksum checksum{};
  MigrationKind kind = MigrationKind::Simple;
  bool no_transaction = false;  // run outside a transaction

  // A forward migration whose checksum is the SHA-384 of sql.
  static Migration make(std::int64_t version, std::string description, std::string sql);
};

struct Migrator {
  std::vector<Migration> migrations;  // ascending versions
  // Applied versions that no migration here knows are ignored (else an error).
  bool ignore_missing = false;
};

// The core migrations embedded into the program, in version order, ignoring unknown
// applied versions, each in its own transaction.
const Migrator& core_migrator();

struct MigrationHooks {
  // Called after a migration's script and row are written, before its commit.
  std::function<void(const Migration&)> before_commit;
};

// Applies the migrator's pending migrations on one pooled connection. When none of its
// migrations is applied yet (a new database), all of them run in one BEGIN IMMEDIATE
// transaction that re-checks each row first (before_commit is called for each, before the
// one commit); otherwise, or when another process applied one meanwhile, each runs in its
// own BEGIN IMMEDIATE transaction that first re-checks its row, so several processes
// may run the same migrator on one file at once; inside one process the run holds the
// write turn throughout, and before each statement that takes the write lock it lets a
// writer of another process that is already waiting go first. Every failure is a Database
// error with the runner's text.
core::Status run_migrator(const LocalDb& db, const Migrator& migrator, const MigrationHooks& hooks = {});

// The final schema of a migrated database as one script that builds it on an empty one
// without replaying the migrations: the CREATE statements of every table, index, view and
// trigger (tables first, each kind in creation order) and the rows of _schema_migrations
// (version, description, success and checksum; execution_time 0). Database error when a
// table other than _schema_migrations holds rows, which the script would not carry.
core::Result<std::string> schema_script(const LocalDb& db);

// Builds a database that has no schema yet from a schema_script, in one transaction, when
// the migrations that the script records are exactly those of `migrators` (same versions and
// checksums). False, with nothing written, when the database has a schema already or the
// script records other migrations: then the caller runs the migrators.
core::Result<bool> apply_schema_script(const LocalDb& db, std::string_view script,
                                       std::span<const Migrator* const> migrators);

}  // namespace ostrel::storage
