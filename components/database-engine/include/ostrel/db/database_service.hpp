// DatabaseService: the database engine's handle over the local store and the keychain.
// It holds the workspace-wide operations the command bus runs today: the workspace
// cascade of database connections, the post-commit keychain clean-up and the device-local
// connection fields used by bundles and the credential journal.
//
// Functions ending in _on run on the connection they are given (as a rule the caller's
// open transaction) and never begin, commit or roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/pool.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::db {

using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainEntityKey;
using core::domain::DomainMutation;
using core::models::DatabaseConnection;
using core::models::DatabaseTestResult;

// A deleted database connection as the post-commit clean-up needs it.
struct DatabaseConnectionCleanup {
  std::string workspace_id;
  std::optional<std::string> credential_ref;

  friend bool operator==(const DatabaseConnectionCleanup&, const DatabaseConnectionCleanup&) = default;
};

// The device-local fields of one live database connection.
struct DatabaseBundleFields {
  std::string connection_id;
  std::optional<std::string> sqlite_path;
  std::optional<std::string> credential_ref;

  friend bool operator==(const DatabaseBundleFields&, const DatabaseBundleFields&) = default;
};

// What the workspace cascade of database connections produced.
struct WorkspaceConnectionsDeleted {
  // One Delete mutation per connection deleted by the call, by id.
  std::vector<DomainMutation> mutations;
  // One per connection deleted by the call, in the same order.
  std::vector<DatabaseConnectionCleanup> cleanups;
  // The mutations' keys, then the keys of every soft-deleted database connection of the
  // workspace by id (so the connections just deleted appear twice).
  std::vector<DomainEntityKey> keys;
};

class DatabaseService {
 public:
  explicit DatabaseService(storage::LocalDb db) : db_(std::move(db)) {}

  // The service holding this secret store in place of the previous one.
  DatabaseService with_secret_store(secrets::SecretStore store) && {
    secret_store_ = std::move(store);
    return std::move(*this);
  }

  // The service checking server certificates (verify-ca, verify-full) against this CA
  // bundle instead of the system's.
  DatabaseService with_ca_file(std::string ca_file) && {
    ca_file_ = std::move(ca_file);
    return std::move(*this);
  }

  const storage::LocalDb& db() const noexcept { return db_; }
  const std::optional<secrets::SecretStore>& secret_store() const noexcept { return secret_store_; }
  // The CA bundle of the verify modes: the one given, else the system's.
  std::string ca_file() const;

  // ---------------------------------------------------------------- stored connections

  // The live database connection of the workspace (ids checked first; NotFound "database
  // connection" when there is none), on a connection of the local pool.
  Result<DatabaseConnection> get_connection(std::string_view workspace_id, std::string_view connection_id) const;
  static Result<DatabaseConnection> get_connection_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                      std::string_view connection_id);
  // Every live database connection of the workspace, latest change first; the first row
  // that does not convert fails the whole list.
  static Result<std::vector<DatabaseConnection>> list_connections_on(core::sqlite::Connection& conn,
                                                                     std::string_view workspace_id);

  // ---------------------------------------------------------------- pools of user databases
  //
  // Each call opens a new pool (nothing is cached) with its first connection, probes the
  // server version within 2 s (a failed or slow probe leaves a reduced profile and a
  // diagnostic event, never an error) and returns it with the profile. Limits: at most 4
  // connections; the first connect bounded by 30 s (PostgreSQL) or 5 s (MySQL), and by
  // the token. The stored ssl mode is applied (see the TLS mapping of the drivers) and a
  // read-only connection is read-only on the server too. An explicit password (even an
  // empty one) replaces the keychain's. Validation runs before the keychain is read.
  Result<RuntimePool> postgres_pool_with_secret(const DatabaseConnection& connection,
                                                std::optional<std::string> password,
                                                const core::CancelToken& cancel = {}) const;
  Result<RuntimePool> postgres_pool(const DatabaseConnection& connection, const core::CancelToken& cancel = {}) const;
  Result<RuntimePool> mysql_pool_with_secret(const DatabaseConnection& connection, std::optional<std::string> password,
                                             const core::CancelToken& cancel = {}) const;
  Result<RuntimePool> mysql_pool(const DatabaseConnection& connection, const core::CancelToken& cancel = {}) const;

  // A copy of the connection whose database is the catalog when one is given and differs
  // from the stored database (exact comparison).
  static DatabaseConnection effective_connection(const DatabaseConnection& connection,
                                                 const std::optional<std::string>& catalog);

  // Opens and closes a pool of the connection's driver ("sqlite", "postgres", "mysql",
  // exactly); logs database_connect_started then _completed or _failed. A failure is
  // returned unchanged; a result always has ok true.
  Result<DatabaseTestResult> test_connection_inner(DatabaseConnection connection, std::optional<std::string> password,
                                                   const core::CancelToken& cancel = {}) const;

  // Soft-deletes every live database connection of the workspace (by id) with the given
  // time, detaching the saved SQL that names it.
  static Result<WorkspaceConnectionsDeleted> delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                             const CommandContext& context,
                                                                             std::string_view workspace_id,
                                                                             std::string_view deleted_at);

  // After a commit: deletes each item's keychain secret unless a live connection or a
  // journal row of its workspace still names the reference. Best effort; never fails.
  void cleanup_connection_changes(std::vector<DatabaseConnectionCleanup> cleanups) const;

  // (connection id, SQLite path, credential reference) of each live database connection of
  // the workspace, in the database's order. A stored config_json that does not parse fails
  // the call with a Serialization error.
  static Result<std::vector<DatabaseBundleFields>> bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                               std::string_view workspace_id);

 private:
  storage::LocalDb db_;
  std::optional<secrets::SecretStore> secret_store_;
  std::optional<std::string> ca_file_;
};

namespace sqlite {
// The pool of a SQLite file: the trimmed sqlitePath (":memory:" as is, else a path that
// must exist; never created), foreign keys on, the probe "SELECT sqlite_version()".
Result<RuntimePool> sqlite_pool(const DatabaseConnection& connection, const core::CancelToken& cancel = {});
}  // namespace sqlite

namespace postgres {
// The keychain password of the connection: none without a (non-blank) reference; Config
// errors when there is no store or the read fails.
Result<std::optional<std::string>> resolve_database_password(const DatabaseConnection& connection,
                                                             const std::optional<secrets::SecretStore>& store);
}  // namespace postgres

namespace pools {
// Runs the probe statement on the pool within 2 s (acquiring included); the first column
// of the first row, or nullopt after logging the degraded-detection event.
std::optional<std::string> probe_server_version(const DriverPool& pool, std::string_view sql, std::string_view driver,
                                                const core::CancelToken& cancel = {});
}  // namespace pools

namespace saved_sql {

// Detaches the workspace's live saved SQL from the connection (connection_id NULL,
// updated_at = timestamp, revision + 1, sync_status 'pending'); returns the rows changed.
Result<std::int64_t> clear_saved_sql_connection_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                   std::string_view connection_id, std::string_view timestamp);

}  // namespace saved_sql

}  // namespace ostrel::db
