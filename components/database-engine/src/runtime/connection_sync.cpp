// Sync snapshots of database connections and the apply of external connection changes.
#include "core_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/storage/connection_rows.hpp"

namespace ostrel::db {

using core::domain::ConnectionSnapshotConfig;
using core::domain::DomainSnapshot;
using core::domain::ExternalConnectionUpsert;

namespace {

// The settings a snapshot carries.
#define OSTREL_ENTITY_COPY row, StoredDatabaseConnection, settings, ConnectionSnapshotConfig::Database, copy_fields
#include "ostrel/core/entities/database_connection.def"
// The synced values a change's settings carry, before the driver's rules.
#define OSTREL_ENTITY_COPY settings, ConnectionSnapshotConfig::Database, external, SyncedDatabaseValues, copy_fields
#include "ostrel/core/entities/database_connection.def"
// The endpoint a change's settings carry, before the driver's rules.
#define OSTREL_ENTITY_COPY settings, ConnectionSnapshotConfig::Database, endpoint, DatabaseEndpoint, copy_fields
#include "ostrel/core/entities/database_connection.def"

// The synced values of an external upsert: its settings, then its name and the endpoint after
// the driver's rules.
SyncedDatabaseValues external_values(const ConnectionSnapshotConfig::Database& config, std::string name,
                                     const DatabaseEndpoint& endpoint) {
  // The order matters, since later copies win: the raw settings go in first, then the normalized
  // name and endpoint replace what they cover. A driver sent as " MySQL " therefore ends up as
  // "mysql".
  SyncedDatabaseValues out;
  copy_fields(config, out);
  out.name = std::move(name);
  copy_fields(endpoint, out);
  return out;
}

// The stored connection, a deleted one too (?1 workspace id, ?2 connection id).
const std::string kSnapshotSql = std::string(connections::kSelectStoredSql) +
                                 "WHERE c.workspace_id = ?1 AND c.id = ?2 AND c.connection_type = 'database'";

// The endpoint of an external upsert after the driver's rules.
Result<DatabaseEndpoint> external_endpoint(const ExternalConnectionUpsert& upsert,
                                           const ConnectionSnapshotConfig::Database& config) {
  // Follows the same driver rules as input_to_storage, but host and port come from the upsert
  // itself and the remaining endpoint fields from its config.
  DatabaseEndpoint out;
  out.driver = core::text::ascii_lower(core::text::trim(config.driver));
  if (out.driver == "postgres" || out.driver == "mysql") {
    // An absent port passes and leaves the choice to the driver's default; an explicit 0 is
    // refused.
    if (upsert.port && *upsert.port == 0) return fail(AppError::validation("external database port cannot be 0"));
    // Copies the raw fields first, so the assignments after it can put the trimmed and checked
    // values in their place.
    copy_fields(config, out);
    out.host = connection_config::empty_to_none(upsert.host);
    out.port = upsert.port;
    out.database_name = connection_config::empty_to_none(config.database_name);
    out.username = connection_config::empty_to_none(config.username);
    OSTREL_TRY_ASSIGN(out.ssl_mode, connection_config::normalize_ssl_mode(config.ssl_mode));
    return out;
  }
  if (out.driver == "sqlite") {
    // Tests whether a field is present, not whether it has text, so even an empty host fails for
    // SQLite. A local save differs: it leaves such fields out without an error.
    if (upsert.host || upsert.port || config.database_name || config.username || config.ssl_mode) {
      return fail(AppError::validation("external SQLite connection contains non-SQLite endpoint fields"));
    }
    return out;
  }
  return fail(AppError::validation("unsupported external database driver: " + out.driver));
}

// The deletion time comes from the change and not from the local clock, and the saved SQL is
// cleared with that same time. The mutation carries the revision that the tombstone step returned.
Result<ExternalConnectionApplied> apply_external_delete_on(core::sqlite::Connection& conn,
                                                           const CommandContext& context,
                                                           const core::domain::ExternalDelete& change) {
  OSTREL_TRY_ASSIGN(auto tombstoned,
                    ostrel::storage::connection_rows::tombstone_external_connection_on(
                        conn, change, "database", "external database delete cannot target an SSH connection"));
  // No tombstone result means there is nothing to report: the caller gets success with no
  // mutations and no cleanup, and the saved SQL is left alone.
  if (!tombstoned) return ExternalConnectionApplied{};
  const auto& key = change.key;
  OSTREL_TRY(saved_sql::clear_saved_sql_connection_on(conn, key.workspace_id, key.entity_id, change.deleted_at));
  ExternalConnectionApplied out;
  out.mutations.push_back(core::domain::connection_mutation(context, DomainOperation::Delete, key.workspace_id,
                                                            key.entity_id, tombstoned->revision));
  out.cleanup = DatabaseConnectionCleanup{key.workspace_id, std::move(tombstoned->credential_ref)};
  return out;
}

}  // namespace

// Gives a tombstone for a deleted connection and a full snapshot for a live one. Both carry the
// stored revision. Only an id with no database connection in that workspace is not found.
Result<DomainSnapshot> DatabaseService::read_connection_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                           const core::domain::DomainEntityKey& key) {
  OSTREL_TRY(core::domain::validate_connection_domain_key(key));
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(kSnapshotSql, {Param(key.workspace_id), Param(key.entity_id)}));
  if (!found) return fail(AppError::not_found("database connection"));
  OSTREL_TRY_ASSIGN(StoredDatabaseConnection row, StoredDatabaseConnection::from_row(*found));
  // Comes before the port is decoded, so a deleted row with an out-of-range port can still be
  // reported as deleted.
  if (row.deleted_at)
    return DomainSnapshot(core::domain::TombstoneSnapshot{key, std::move(*row.deleted_at), row.revision});
  // The row holds the port in a wider integer. A value such as 70000 fails the read instead of
  // being cut down to another port.
  OSTREL_TRY_ASSIGN(auto port, connection_config::decode_port(row.port, "database connection snapshot port"));
  core::domain::ConnectionSnapshot snapshot;
  snapshot.id = std::move(row.id);
  snapshot.workspace_id = std::move(row.workspace_id);
  snapshot.connection_type = "database";
  snapshot.name = std::move(row.name);
  snapshot.host = std::move(row.host);
  snapshot.port = port;
  snapshot.created_at = std::move(row.created_at);
  snapshot.updated_at = std::move(row.updated_at);
  snapshot.revision = row.revision;
  ConnectionSnapshotConfig::Database settings;
  // Gives the row away, so it must stay after the last use of row. The members moved out above no
  // longer hold their values, which means the settings must not include any of them.
  copy_fields(std::move(row), settings);
  snapshot.config.settings = std::move(settings);
  return DomainSnapshot(std::move(snapshot));
}

// Single entry for changes that come from outside: it checks the origin of the command, then
// passes the change to the upsert or the delete.
Result<ExternalConnectionApplied> DatabaseService::apply_external_connection_on(
    core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalConnectionApply change) {
  // The context also goes into the mutations built further down, so a local command is refused
  // before anything is read or written.
  if (context.origin != core::domain::CommandOrigin::External) {
    return fail(AppError::config("external connection apply requires an External command context"));
  }
  if (auto* upsert = std::get_if<ExternalConnectionUpsert>(&change.change)) {
    return apply_external_connection_upsert_on(conn, context, std::move(*upsert));
  }
  // std::get throws if the change holds neither an upsert nor a delete, so a new kind of change
  // needs its own branch above.
  return apply_external_delete_on(conn, context, std::get<core::domain::ExternalDelete>(change.change));
}

// Validates the change, then inserts the connection or brings the existing row in line with it.
// Both timestamps are taken from the change. Config settings kept only on this side are not part
// of it, so they are carried over or reset below.
Result<ExternalConnectionApplied> DatabaseService::apply_external_connection_upsert_on(
    core::sqlite::Connection& conn, const CommandContext& context, ExternalConnectionUpsert upsert) {
  OSTREL_TRY(core::domain::validate_external_connection_upsert(upsert));
  if (upsert.connection_type != "database") {
    return fail(AppError::validation("external database connection must use connection_type=database"));
  }
  // Points into upsert, so upsert must stay in place and unmoved for as long as config is used.
  const ConnectionSnapshotConfig::Database* config = upsert.config.database();
  if (config == nullptr) return fail(AppError::validation("external database connection requires database config"));
  OSTREL_TRY_ASSIGN(auto workspace_live,
                    conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1 AND deleted_at IS NULL) "
                                   "AS live",
                                   {Param(upsert.workspace_id)}));
  // SELECT EXISTS returns one row whether or not the workspace is there, so a missing row is a
  // query problem. A workspace that is absent or deleted shows up as live being false.
  if (!workspace_live) return fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(bool live, workspace_live->boolean("live"));
  if (!live) return fail(AppError::not_found("workspace"));
  OSTREL_TRY_ASSIGN(std::string name, connection_config::normalize_name(upsert.name));
  OSTREL_TRY_ASSIGN(DatabaseEndpoint endpoint, external_endpoint(upsert, *config));
  // endpoint is copied, not moved, because its driver is compared with the stored one further
  // down.
  const SyncedDatabaseValues values = external_values(*config, std::move(name), endpoint);
  const connections::Rows& rows = connections::statements();

  // Looks up by id alone. An id held by another workspace, by another connection type or by a
  // deleted row is found here and handled below, instead of running into the insert.
  OSTREL_TRY_ASSIGN(auto existing, conn.query_one("SELECT workspace_id, connection_type FROM connections WHERE id = ?1",
                                                  {Param(upsert.id)}));
  if (!existing) {
    // A new row starts with default settings and no credential reference, since the change
    // supplies neither.
    OSTREL_TRY_ASSIGN(std::string settings, connection_config::database_config_to_json(DatabaseConnectionConfig{}));
    OSTREL_TRY(rows.insert_on(conn,
                              {.id = upsert.id,
                               .workspace_id = upsert.workspace_id,
                               .credential_ref = std::nullopt,
                               .created_at = upsert.created_at,
                               .updated_at = upsert.updated_at,
                               .config_json = settings},
                              values));
    ExternalConnectionApplied out;
    out.mutations.push_back(
        core::domain::connection_mutation(context, DomainOperation::Upsert, upsert.workspace_id, upsert.id, 1));
    return out;
  }

  OSTREL_TRY_ASSIGN(std::string owner, existing->text("workspace_id"));
  OSTREL_TRY_ASSIGN(std::string type, existing->text("connection_type"));
  // An external change may not move a connection between workspaces, and the next check keeps it
  // from turning another type into a database connection. Both run before the database part of the
  // row is read.
  if (owner != upsert.workspace_id) {
    return fail(AppError::validation("external connection workspace ownership mismatch"));
  }
  if (type != "database") {
    return fail(AppError::validation("external connection cannot change an existing connection type"));
  }
  OSTREL_TRY_ASSIGN(auto stored_row, conn.query_one(connections::kSelectCurrentExternalSql, {Param(upsert.id)}));
  if (!stored_row) return fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(CurrentExternalDatabaseConnection stored, CurrentExternalDatabaseConnection::from_row(*stored_row));
  // Parsed before any write, so stored settings that cannot be read fail the change and leave the
  // row as it was.
  OSTREL_TRY_ASSIGN(DatabaseConnectionConfig stored_settings,
                    connection_config::parse_database_config(upsert.id, stored.config_json));

  DatabaseConnectionConfig settings;
  std::optional<std::string> credential_ref;
  // The stored settings survive only while the driver stays the same. When it changes, settings
  // keeps its defaults, so a SQLite path does not linger on a connection that has become postgres.
  if (stored.driver == endpoint.driver) {
    settings = std::move(stored_settings);
    if (endpoint.driver != "sqlite") credential_ref = stored.credential_ref;
  }
  std::optional<DatabaseConnectionCleanup> cleanup;
  // Reports the old reference when the row is about to lose it. For a stored postgres connection
  // with a reference and a change to mysql, credential_ref is empty here and the cleanup carries
  // the old value.
  if (stored.credential_ref && credential_ref != stored.credential_ref) {
    cleanup = DatabaseConnectionCleanup{upsert.workspace_id, stored.credential_ref};
  }
  OSTREL_TRY_ASSIGN(std::string settings_json, connection_config::database_config_to_json(settings));

  // Lets a repeated change pass without a write, a new revision or a mutation. Everything has to
  // match, timestamps included: a deleted row, or one whose sync_status is "pending" after a local
  // save, is written even if its values are equal. config_json is compared as text, so a different
  // spelling of the same settings also counts as a change.
  const bool unchanged = !stored.deleted_at && stored.workspace_id == upsert.workspace_id &&
                         !connections::Rows::differs(stored, values) && stored.credential_ref == credential_ref &&
                         stored.config_json == settings_json && stored.created_at == upsert.created_at &&
                         stored.updated_at == upsert.updated_at && stored.sync_status == "local";
  // No cleanup is lost by returning here, because an unchanged row has kept its credential
  // reference.
  if (unchanged) return ExternalConnectionApplied{};

  OSTREL_TRY_ASSIGN(auto revision, rows.apply_external_on(conn, upsert.id, upsert.workspace_id, values, credential_ref,
                                                          upsert.created_at, upsert.updated_at, settings_json));
  // No revision means the write found no row, which is an error at this point because the row was
  // read just before.
  if (!revision) return fail(core::sqlite::row_not_found());
  ExternalConnectionApplied out;
  out.mutations.push_back(
      core::domain::connection_mutation(context, DomainOperation::Upsert, upsert.workspace_id, upsert.id, *revision));
  // Handed over only after the write has succeeded, so a failed change does not ask for the
  // removal of a credential the row still refers to.
  out.cleanup = std::move(cleanup);
  return out;
}

}  // namespace ostrel::db
