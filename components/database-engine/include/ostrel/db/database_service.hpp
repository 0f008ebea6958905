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
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::db {

using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainEntityKey;
using core::domain::DomainMutation;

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

  const storage::LocalDb& db() const noexcept { return db_; }
  const std::optional<secrets::SecretStore>& secret_store() const noexcept { return secret_store_; }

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
};

namespace saved_sql {

// Detaches the workspace's live saved SQL from the connection (connection_id NULL,
// updated_at = timestamp, revision + 1, sync_status 'pending'); returns the rows changed.
Result<std::int64_t> clear_saved_sql_connection_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                   std::string_view connection_id, std::string_view timestamp);

}  // namespace saved_sql

}  // namespace ostrel::db
