// Sync snapshots of SSH connections and the apply of external connection changes. The key
// path and the credential reference are device-local: they never leave in a snapshot and an
// external change never sets them.
#include "engine_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/connection_rows.hpp"
#include "ssh_connection_rows.hpp"

namespace ostrel::ssh {

using core::domain::ConnectionSnapshotConfig;
using core::domain::ExternalConnectionUpsert;
using core::models::SshConnectionConfig;

namespace {

using rows::SyncedSshConnection;
using rows::SyncedSshValues;

// The settings a snapshot carries.
#define OSTREL_ENTITY_COPY synced_row, SyncedSshConnection, settings, ConnectionSnapshotConfig::Ssh, copy_fields
#include "ostrel/core/entities/ssh_connection.def"
// The synced values a change's settings carry; those with a rule of their own are set again by
// external_values.
#define OSTREL_ENTITY_COPY settings, ConnectionSnapshotConfig::Ssh, external, SyncedSshValues, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

Status validate_live_workspace_on(core::sqlite::Connection& conn, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1 AND deleted_at IS "
                                             "NULL) AS live",
                                             {Param(workspace_id)}));
  if (!row) return fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(bool live, row->boolean("live"));
  if (!live) return fail(AppError::not_found("workspace"));
  return {};
}

Result<SyncedSshValues> external_values(const ExternalConnectionUpsert& upsert,
                                        const ConnectionSnapshotConfig::Ssh& config) {
  SyncedSshValues out;
  copy_fields(config, out);
  OSTREL_TRY_ASSIGN(out.name, storage::normalize_name(upsert.name));
  if (!upsert.host) return fail(AppError::validation("external SSH host is required"));
  OSTREL_TRY_ASSIGN(out.host, storage::normalize_required(*upsert.host, "ssh host"));
  if (!upsert.port || *upsert.port == 0) return fail(AppError::validation("external SSH port is required"));
  out.port = *upsert.port;
  OSTREL_TRY_ASSIGN(out.username, storage::normalize_required(config.username, "ssh username"));
  out.auth_method = core::text::ascii_lower(core::text::trim(config.auth_method));
  if (out.auth_method != "none" && out.auth_method != "private-key" && out.auth_method != "password") {
    return fail(AppError::validation("unsupported external SSH auth method: " + out.auth_method));
  }
  return out;
}

Result<SshExternalConnectionApplied> insert_external_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                        const ExternalConnectionUpsert& upsert,
                                                        const SyncedSshValues& values) {
  OSTREL_TRY_ASSIGN(std::string config_json, storage::ssh_config_to_json(SshConnectionConfig{}));
  OSTREL_TRY(rows::statements().insert_on(conn,
                                          {.id = upsert.id,
                                           .workspace_id = upsert.workspace_id,
                                           .credential_ref = std::nullopt,
                                           .created_at = upsert.created_at,
                                           .updated_at = upsert.updated_at,
                                           .config_json = config_json},
                                          values));
  SshExternalConnectionApplied out;
  out.mutations.push_back(
      core::domain::connection_mutation(context, DomainOperation::Upsert, upsert.workspace_id, upsert.id, 1));
  return out;
}

Result<SshExternalConnectionApplied> update_external_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                        const ExternalConnectionUpsert& upsert,
                                                        const SyncedSshValues& values) {
  OSTREL_TRY_ASSIGN(auto found, rows::read_synced_on(conn, upsert.workspace_id, upsert.id));
  if (!found) return fail(core::sqlite::row_not_found());
  const SyncedSshConnection& stored = *found;
  OSTREL_TRY_ASSIGN(SshConnectionConfig stored_config, storage::parse_ssh_config(upsert.id, stored.config_json));

  // The device-local values survive only while the method stays the same.
  SshConnectionConfig config;
  std::optional<std::string> credential_ref;
  if (stored.auth_method == values.auth_method && values.auth_method != "none") {
    credential_ref = stored.credential_ref;
    if (values.auth_method == "private-key") config = std::move(stored_config);
  }
  std::optional<SshConnectionCleanup> cleanup;
  if (stored.credential_ref && credential_ref != stored.credential_ref) {
    cleanup = SshConnectionCleanup{upsert.workspace_id, upsert.id, stored.credential_ref, false};
  }
  OSTREL_TRY_ASSIGN(std::string config_json, storage::ssh_config_to_json(config));

  const bool unchanged = !stored.deleted_at && stored.workspace_id == upsert.workspace_id &&
                         !rows::Rows::differs(stored, values) && stored.credential_ref == credential_ref &&
                         stored.config_json == config_json && stored.created_at == upsert.created_at &&
                         stored.updated_at == upsert.updated_at && stored.sync_status == "local";
  if (unchanged) return SshExternalConnectionApplied{};

  OSTREL_TRY_ASSIGN(auto revision,
                    rows::statements().apply_external_on(conn, upsert.id, upsert.workspace_id, values, credential_ref,
                                                         upsert.created_at, upsert.updated_at, config_json));
  if (!revision) return fail(core::sqlite::row_not_found());
  SshExternalConnectionApplied out;
  out.mutations.push_back(
      core::domain::connection_mutation(context, DomainOperation::Upsert, upsert.workspace_id, upsert.id, *revision));
  out.cleanup = std::move(cleanup);
  return out;
}

}  // namespace

Result<DomainSnapshot> SshService::read_connection_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                      const DomainEntityKey& key) {
  OSTREL_TRY(core::domain::validate_connection_domain_key(key));
  OSTREL_TRY_ASSIGN(auto found, rows::read_synced_on(conn, key.workspace_id, key.entity_id));
  if (!found) return fail(AppError::not_found("ssh connection"));
  SyncedSshConnection& row = *found;
  if (row.deleted_at)
    return DomainSnapshot(core::domain::TombstoneSnapshot{key, std::move(*row.deleted_at), row.revision});
  if (!row.port) return fail(AppError::config("ssh connection port is missing"));
  OSTREL_TRY_ASSIGN(std::uint16_t port, storage::decode_ssh_port(*row.port));
  core::domain::ConnectionSnapshot snapshot;
  snapshot.id = std::move(row.id);
  snapshot.workspace_id = std::move(row.workspace_id);
  snapshot.connection_type = std::move(row.connection_type);
  snapshot.name = std::move(row.name);
  snapshot.host = std::move(row.host);
  snapshot.port = port;
  snapshot.created_at = std::move(row.created_at);
  snapshot.updated_at = std::move(row.updated_at);
  snapshot.revision = row.revision;
  ConnectionSnapshotConfig::Ssh settings;
  copy_fields(std::move(row), settings);
  snapshot.config.settings = std::move(settings);
  return DomainSnapshot(std::move(snapshot));
}

Result<DomainSnapshot> SshService::read_connection_domain_snapshot(const DomainEntityKey& key) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return read_connection_domain_snapshot_on(*conn, key);
}

Result<SshExternalConnectionApplied> SshService::apply_external_connection_on(
    core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalConnectionApply change) {
  if (context.origin != core::domain::CommandOrigin::External) {
    return fail(AppError::config("external connection apply requires an External command context"));
  }
  if (auto* upsert = std::get_if<ExternalConnectionUpsert>(&change.change)) {
    return apply_external_connection_upsert_on(conn, context, std::move(*upsert));
  }
  return apply_external_connection_delete_on(conn, context,
                                             std::get<core::domain::ExternalDelete>(std::move(change.change)));
}

Result<SshExternalConnectionApplied> SshService::apply_external_connection_upsert_on(core::sqlite::Connection& conn,
                                                                                     const CommandContext& context,
                                                                                     ExternalConnectionUpsert upsert) {
  OSTREL_TRY(core::domain::validate_external_connection_upsert(upsert));
  if (upsert.connection_type != "ssh") {
    return fail(AppError::validation("external SSH connection must use connection_type=ssh"));
  }
  const ConnectionSnapshotConfig::Ssh* config = upsert.config.ssh();
  if (config == nullptr) return fail(AppError::validation("external SSH connection requires SSH config"));
  OSTREL_TRY(validate_live_workspace_on(conn, upsert.workspace_id));
  OSTREL_TRY_ASSIGN(SyncedSshValues values, external_values(upsert, *config));

  OSTREL_TRY_ASSIGN(auto existing, conn.query_one("SELECT workspace_id, connection_type FROM connections WHERE id = ?1",
                                                  {Param(upsert.id)}));
  if (!existing) return insert_external_on(conn, context, upsert, values);
  OSTREL_TRY_ASSIGN(std::string owner, existing->text("workspace_id"));
  OSTREL_TRY_ASSIGN(std::string type, existing->text("connection_type"));
  if (owner != upsert.workspace_id) {
    return fail(AppError::validation("external connection workspace ownership mismatch"));
  }
  if (type != "ssh") return fail(AppError::validation("external connection cannot change an existing connection type"));
  return update_external_on(conn, context, upsert, values);
}

Result<SshExternalConnectionApplied> SshService::apply_external_connection_delete_on(
    core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalDelete change) {
  OSTREL_TRY_ASSIGN(auto tombstoned,
                    ostrel::storage::connection_rows::tombstone_external_connection_on(
                        conn, change, "ssh", "external SSH delete cannot target a database connection"));
  if (!tombstoned) return SshExternalConnectionApplied{};
  const auto& key = change.key;
  SshExternalConnectionApplied out;
  out.mutations.push_back(core::domain::connection_mutation(context, DomainOperation::Delete, key.workspace_id,
                                                            key.entity_id, tombstoned->revision));
  out.cleanup = SshConnectionCleanup{key.workspace_id, key.entity_id, std::move(tombstoned->credential_ref), true};
  return out;
}

Result<std::vector<DomainSnapshot>> SshService::export_connection_snapshots_on(core::sqlite::Connection& conn,
                                                                               std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT id FROM connections WHERE workspace_id = ? AND connection_type = "
                                          "'ssh' AND deleted_at IS NULL ORDER BY id",
                                          {Param(workspace_id)}));
  std::vector<DomainSnapshot> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto snapshot, read_connection_domain_snapshot_on(
                                         conn, DomainEntityKey::make(DomainEntityType::Connection, workspace_id, id)));
    out.push_back(std::move(snapshot));
  }
  return out;
}

}  // namespace ostrel::ssh
