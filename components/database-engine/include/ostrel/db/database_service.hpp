// DatabaseService: the database engine's handle over the local store and the keychain:
// stored connections and their saves and deletes, saved SQL, the query history, sync
// snapshots and external changes of connections, the workspace cascade, the post-commit
// keychain clean-up, the device-local connection fields used by bundles, and pools of the
// user's databases with the connection tests and catalog listing made on them.
//
// Functions ending in _on run on the connection they are given (as a rule the caller's
// open transaction) and never begin, commit or roll back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/pool.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::db {

using core::Result;
using core::Status;
using core::models::DatabaseConnection;

// A deleted database connection as the post-commit clean-up needs it.
struct DatabaseConnectionCleanup {
  std::string workspace_id;
  std::optional<std::string> credential_ref;

  friend bool operator==(const DatabaseConnectionCleanup&, const DatabaseConnectionCleanup&) = default;
};

// What one external change of a connection wrote: no mutation or one, and the keychain
// entry that may have lost its last user.
struct ExternalConnectionApplied {
  std::vector<core::domain::DomainMutation> mutations;
  std::optional<DatabaseConnectionCleanup> cleanup;
};

// What a local delete of a connection leaves: the workspace's live connections afterwards
// (latest change first) and the clean-up of the deleted connection's reference.
struct DatabaseConnectionDeleted {
  std::vector<DatabaseConnection> connections;
  DatabaseConnectionCleanup cleanup;
};

// The device-local fields of one live database connection.
struct DatabaseBundleFields {
#define OSTREL_ENTITY_MEMBERS local
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseBundleFields&, const DatabaseBundleFields&) = default;
};

// What the workspace cascade of database connections produced.
struct WorkspaceConnectionsDeleted {
  // One Delete mutation per connection deleted by the call, by id.
  std::vector<core::domain::DomainMutation> mutations;
  // One per connection deleted by the call, in the same order.
  std::vector<DatabaseConnectionCleanup> cleanups;
  // The mutations' keys, then the keys of every soft-deleted database connection of the
  // workspace by id (so the connections just deleted appear twice).
  std::vector<core::domain::DomainEntityKey> keys;
};

namespace detail {
// What the sessions of saved connections start with and a service (and its copies) has read
// once: keychain passwords and server versions.
class SessionStartCache;
std::shared_ptr<SessionStartCache> new_session_start_cache();
// The pools of judged reads a service (and its copies) keeps open between calls.
class KeptReadPools;
std::shared_ptr<KeptReadPools> new_kept_read_pools();
}  // namespace detail

class DatabaseService {
 public:
  explicit DatabaseService(storage::LocalDb db)
      : db_(std::move(db)),
        session_cache_(detail::new_session_start_cache()),
        kept_reads_(detail::new_kept_read_pools()) {}

  // The service holding this secret store in place of the previous one (and none of the
  // passwords read from the previous one).
  DatabaseService with_secret_store(secrets::SecretStore store) && {
    secret_store_ = std::move(store);
    session_cache_ = detail::new_session_start_cache();
    kept_reads_ = detail::new_kept_read_pools();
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
  // The live database connections of the workspace among these ids, in the list's order; an
  // id of none (another workspace's, an SSH connection's, a deleted one's) is left out.
  static Result<std::vector<DatabaseConnection>> connections_of_on(core::sqlite::Connection& conn,
                                                                   std::string_view workspace_id,
                                                                   const std::vector<std::string>& connection_ids);

  // Creates (no id, or a blank one: a fresh id, revision 1, 'local') or changes the live
  // connection of the trimmed id. Only a change of a synced field (name, host, port, driver,
  // database, username, ssl mode, read-only) raises the revision, sets 'pending', updates
  // updated_at and yields an Upsert mutation; the credential reference and config_json are
  // written either way. Returns the connection as read back. Errors: the input checks
  // (Validation), NotFound "database connection", Config "database connection subtype row
  // is missing", the schema's refusals (Database). With `base` (the stored connection the
  // caller read, as an input), a change of an existing connection is refused with RowConflict
  // "database connection changed elsewhere since it was read: {fields}" when the stored
  // connection differs from it now, and nothing is written.
  static Result<core::domain::DomainCommandResult<DatabaseConnection>> save_connection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context,
      core::models::DatabaseConnectionInput input,
      const std::optional<core::models::DatabaseConnectionInput>& base = std::nullopt);
  // The fields of the stored connection that differ from `base` (JSON keys, in the input's
  // order); empty when none.
  static std::vector<std::string_view> connection_changed_since(const DatabaseConnection& stored,
                                                                const core::models::DatabaseConnectionInput& base);
  // Soft-deletes the live connection (ids checked, then bound as given), detaches its saved
  // SQL and yields one Delete mutation; NotFound "database connection" when there is none.
  // The subtype row and the credential reference stay on the row.
  static Result<core::domain::DomainCommandResult<DatabaseConnectionDeleted>> delete_connection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view connection_id);

  // ---------------------------------------------------------------- saved SQL

  // The live saved SQL of the workspace (no id checks); NotFound "saved SQL".
  Result<core::models::SavedSql> get_saved_sql(std::string_view workspace_id, std::string_view saved_sql_id) const;
  // The live saved SQL of the workspace, latest change first; Validation "workspace id
  // cannot be empty" before any statement.
  Result<std::vector<core::models::SavedSql>> list_saved_sql(std::string workspace_id) const;
  // The live saved SQL of the workspace among these ids, in the list's order; an id of none is left out.
  Result<std::vector<core::models::SavedSql>> saved_sql_of(std::string_view workspace_id,
                                                           const std::vector<std::string>& saved_sql_ids) const;

  // ---------------------------------------------------------------- sync

  // The connection snapshot of a live database connection or the tombstone (the key as
  // asked, deleted_at, revision) of a soft-deleted one. No credential reference, settings
  // text, sync status or remote id travels. Validation for a key that is not a connection
  // key; NotFound "database connection"; Config for a stored port out of range.
  static Result<core::domain::DomainSnapshot> read_connection_domain_snapshot_on(
      core::sqlite::Connection& conn, const core::domain::DomainEntityKey& key);
  // Writes one change received from sync or a bundle; the context must be External (Config
  // "external connection apply requires an External command context" before any read).
  // A delete of an unknown or already deleted connection, and an upsert equal to the stored
  // row, write nothing. Never begins, commits or rolls back: after an error the caller rolls
  // its transaction back.
  static Result<ExternalConnectionApplied> apply_external_connection_on(core::sqlite::Connection& conn,
                                                                        const core::domain::CommandContext& context,
                                                                        core::domain::ExternalConnectionApply change);
  // The upsert half. A new connection gets no credential reference and "{}" settings; an
  // existing one keeps its reference (not for SQLite) and settings while its driver stays,
  // and otherwise loses both, with a clean-up of the dropped reference.
  static Result<ExternalConnectionApplied> apply_external_connection_upsert_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context,
      core::domain::ExternalConnectionUpsert upsert);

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
  // The pool of judged reads (queries::execute_read_only_query) on a read-only PostgreSQL
  // connection, unlike the others kept for the next such call while it is used within a
  // minute: opened as postgres_pool opens it, and handed out again only for a connection equal
  // in every field (its updated_at among them), the same kept password and the same CA bundle;
  // any other opens a new pool in its place. Its connections are checked before each use
  // (DriverPool), a connection is never given to two calls at once (when all four are in use
  // the call has a pool of its own), none serves longer than five minutes, and a pool unused
  // for a minute is closed. A connection that is not read-only gets postgres_pool's pool.
  Result<RuntimePool> kept_read_pool(const DatabaseConnection& connection, const core::CancelToken& cancel = {}) const;
  // `count_matched_rows`: an UPDATE reports the rows it matched, not only those it changed.
  Result<RuntimePool> mysql_pool_with_secret(const DatabaseConnection& connection, std::optional<std::string> password,
                                             const core::CancelToken& cancel = {},
                                             bool count_matched_rows = false) const;
  Result<RuntimePool> mysql_pool(const DatabaseConnection& connection, const core::CancelToken& cancel = {}) const;

  // A copy of the connection whose database is the catalog when one is given and differs
  // from the stored database (exact comparison).
  static DatabaseConnection effective_connection(const DatabaseConnection& connection,
                                                 const std::optional<std::string>& catalog);

  // Opens and closes a pool of the connection's driver ("sqlite", "postgres", "mysql",
  // exactly); logs database_connect_started then _completed or _failed. A failure is
  // returned unchanged; a result always has ok true.
  Result<core::models::DatabaseTestResult> test_connection_inner(DatabaseConnection connection,
                                                                 std::optional<std::string> password,
                                                                 const core::CancelToken& cancel = {}) const;

  // ---------------------------------------------------------------- table structure

  // The columns and kind ("table" or "view") of one table or view of the connection, and
  // with include_details its indexes, foreign keys and DDL; capabilities are the pool
  // profile's. Ids are checked, then the table name is trimmed (Validation "table name cannot
  // be empty"), then the connection is loaded and one pool opened for the call.
  //   postgres  catalog switches the database; schema trimmed, "public" when blank; details
  //             only where the server's capabilities allow them
  //   mysql     the database is the trimmed catalog, else the trimmed schema, else the
  //             connection's (Validation "MySQL database name is required")
  //   sqlite    catalog and schema ignored; neither is set in the result
  // A missing table is NotFound; statement failures are Database errors, sanitised on the
  // server drivers; any other driver is Unsupported. Nothing partial is returned.
  Result<core::models::DatabaseTableStructure> table_structure_metadata(core::models::DatabaseTableStructureInput input,
                                                                        bool include_details,
                                                                        const core::CancelToken& cancel = {}) const;
  // table_structure_metadata with every detail.
  Result<core::models::DatabaseTableStructure> table_structure(core::models::DatabaseTableStructureInput input,
                                                               const core::CancelToken& cancel = {}) const;

  // ---------------------------------------------------------------- browsing, row edits, export

  // One page of a table or view. Checks the ids, trims the table name (Validation "table
  // name cannot be empty"), then under the input's time limit (Timeout "table browse
  // exceeded the <ms> ms timeout") opens the pool, checks the table exists (NotFound),
  // counts the rows when includeTotal is not false and reads the page. The limit is
  // clamped to 1 ... 1000; without a count one extra row tells whether more follow. The
  // filter is matched against every column's text as a bound LIKE/ILIKE pattern; the sort
  // column must equal a column name exactly (Validation "unknown sort column: <name>").
  //   postgres  catalog switches the database; schema trimmed, "public" when blank
  //   mysql     the database is the trimmed catalog, else the trimmed schema, else the
  //             connection's (Validation "MySQL database name is required")
  //   sqlite    catalog and schema ignored
  // Server errors are sanitised on PostgreSQL and MySQL; other drivers are Unsupported.
  Result<core::models::DatabaseBrowseResult> browse_table(core::models::DatabaseBrowseInput input,
                                                          const core::CancelToken& cancel = {}) const;

  // Inserts, updates or deletes exactly one row from grid cells, values bound as
  // parameters (on PostgreSQL cast from text to the column's type) and identifiers
  // quoted. Update and delete match the full primary key and every original value with
  // the dialect's NULL-safe equality. The statement runs inside a transaction that is
  // committed only when the server reports exactly one affected row; any other count is
  // rolled back and fails with RowConflict "expected to affect exactly one row, affected
  // <n>; reload the table before retrying", so a conflict never leaves rows changed.
  // Refusals before anything is sent: ConfirmationRequired without confirmMutation,
  // ReadOnly on a read-only connection, Validation for the operation and cells,
  // Unsupported for other drivers and profiles without row mutation.
  Result<core::models::DatabaseRowMutationResult> mutate_table_row(core::models::DatabaseRowMutationInput input,
                                                                   const core::CancelToken& cancel = {}) const;

  // How export_table may treat its destination path.
  enum class ExportPathCheck : std::uint8_t {
    // Absolute and not a folder: a path a person chose in a dialog.
    Chosen,
    // Also the core local-path checks, and only a new file: nothing, not even a link, may
    // stand at the path ("export destination already exists"), and the finished file takes
    // the name without replacing anything. For paths that come from elsewhere (tools).
    Checked,
  };

  enum class ExportReads : std::uint8_t {
    // The export's statement runs as it is.
    Plain,
    // On PostgreSQL, as a judged read (queries::execute_read_only_query): in a read-only
    // transaction, on a search path of the server's catalog alone, and only once what it
    // reaches (row-security policies, column types and their casts ...) is known to be free
    // of effects outside the transaction; else ConfirmationRequired with the judge's
    // sentence, nothing run. For reads an agent asks for.
    Judged,
  };

  // Writes a table's DDL and/or rows as SQL, CSV or JSON. Rows stream from the server into
  // a temporary file beside the destination, which replaces the destination only once
  // complete; on any failure neither the temporary file nor a changed destination remains.
  Result<core::models::DatabaseExportTableResult> export_table(core::models::DatabaseExportTableInput input,
                                                               ExportPathCheck path_check = ExportPathCheck::Chosen,
                                                               const core::CancelToken& cancel = {},
                                                               ExportReads reads = ExportReads::Plain) const;

  // Soft-deletes every live database connection of the workspace (by id) with the given
  // time, detaching the saved SQL that names it.
  static Result<WorkspaceConnectionsDeleted> delete_workspace_connections_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view deleted_at);

  // After a commit: deletes each item's keychain secret unless a live connection or a
  // journal row of its workspace still names the reference, each item checked and deleted
  // inside its own BEGIN IMMEDIATE transaction. Callers hold the credential lock, so that a
  // save attaching the reference cannot fall between the check and the delete. Best effort;
  // never fails.
  void cleanup_connection_changes(std::vector<DatabaseConnectionCleanup> cleanups) const;

  // (connection id, SQLite path, credential reference) of each live database connection of
  // the workspace, in the database's order. A stored config_json that does not parse fails
  // the call with a Serialization error.
  static Result<std::vector<DatabaseBundleFields>> bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                               std::string_view workspace_id);

  // ---------------------------------------------------------------- tests, catalogs, saved SQL writes, history
  //
  // Each works on the local pool (one statement at a time, no transaction) or on a pool of
  // the user's database opened for the call and dropped before it returns.

  // The saved connection (get_connection) tested with its keychain password.
  Result<core::models::DatabaseTestResult> test_connection(std::string_view workspace_id,
                                                           std::string_view connection_id,
                                                           const core::CancelToken& cancel = {}) const;
  // An unsaved connection tested: the workspace id checked, the input normalised as a save
  // does (connection_config::input_to_storage), nothing stored. A non-empty password is
  // used as given (untrimmed); otherwise the input's credential reference, if any, and
  // only when it is the reference of the live saved connection with the input's id, and
  // that connection has the input's driver, host, port and user (blank host: the loopback
  // address; absent port: the driver's): else Validation "the stored password is used only
  // with the saved connection's host, port and user; enter the password to test these
  // settings".
  Result<core::models::DatabaseTestResult> test_connection_input(const core::models::DatabaseConnectionInput& input,
                                                                 std::optional<std::string> password,
                                                                 const core::CancelToken& cancel = {}) const;

  // The catalogs of the saved connection, by name. SQLite: none, nothing opened.
  // PostgreSQL: the datname of every pg_database row that is no template and allows
  // connections, when the profile allows catalog listing; else the stored database alone
  // (none without one). MySQL: information_schema.schemata by schema_name (invalid UTF-8
  // replaced). Other drivers: Unsupported "Database catalog listing is not yet supported".
  // A failing catalog statement is a sanitised Database error.
  Result<std::vector<std::string>> list_catalogs(std::string_view workspace_id, std::string_view connection_id,
                                                 const core::CancelToken& cancel = {}) const;

  // The catalog saved or recorded SQL runs in: the trimmed catalog when not blank; else,
  // with a connection id of a live non-SQLite connection, its trimmed database (blank:
  // none); else none. A missing connection gives none; other load errors are returned.
  Result<std::optional<std::string>> resolve_saved_catalog(std::string_view workspace_id,
                                                           const std::optional<std::string>& connection_id,
                                                           const std::optional<std::string>& catalog) const;

  // Creates (no id or a blank one: a fresh id, revision 1, 'local') or changes (revision +
  // 1, 'pending') the live saved SQL of the workspace and reads it back. Validation: the
  // workspace id, "saved SQL name cannot be empty", "saved SQL name must be 120 characters
  // or fewer", "saved SQL cannot be empty"; a named connection must be live (get_connection);
  // NotFound "saved SQL" for an id that is not live.
  Result<core::models::SavedSql> save_sql(const core::models::SavedSqlInput& input) const;
  // Soft-deletes the live saved SQL of the trimmed id (revision + 1, 'deleted') and returns
  // what remains (list_saved_sql). Validation "saved SQL id cannot be empty"; NotFound
  // "saved SQL".
  Result<std::vector<core::models::SavedSql>> delete_saved_sql(std::string_view workspace_id,
                                                               std::string_view saved_sql_id) const;

  // The workspace's history, newest first, at most the limit (200 when absent, else
  // clamped to 1 ... 200).
  Result<std::vector<core::models::DbQueryHistoryEntry>> list_query_history(std::string_view workspace_id,
                                                                            std::optional<std::int64_t> limit) const;
  // The workspace's history entries among these ids, newest first; an id of none is left out.
  Result<std::vector<core::models::DbQueryHistoryEntry>> query_history_of(
      std::string_view workspace_id, const std::vector<std::string>& entry_ids) const;
  // Appends one history row; the catalog from resolve_saved_catalog, the schema trimmed
  // (blank: none). Validation: the workspace id, "database query history id cannot be
  // empty", "database query history SQL cannot be empty", "database query history
  // connection name cannot be empty", "database query history status must be success or
  // failed", "database query history timestamp cannot be empty".
  Status record_query_history(const core::models::DbQueryHistoryRecordInput& input) const;
  // Deletes every history row of the workspace.
  Status clear_query_history(std::string_view workspace_id) const;

 private:
  Result<RuntimePool> open_postgres_pool(const DatabaseConnection& connection, std::optional<std::string> password,
                                         const DriverPoolOptions& options, const core::CancelToken& cancel) const;

  storage::LocalDb db_;
  std::optional<secrets::SecretStore> secret_store_;
  std::optional<std::string> ca_file_;
  // Every operation opens a session of its own, but a saved connection's keychain password
  // and its server's version are read once and kept here for the service's life (copies
  // share them): an edit of the connection row (its updated_at), which is how its
  // credential or endpoint changes, reads both again, and a login that the server refuses
  // with the kept password reads the password again.
  std::shared_ptr<detail::SessionStartCache> session_cache_;
  std::shared_ptr<detail::KeptReadPools> kept_reads_;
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
