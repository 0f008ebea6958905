// Reads and writes of SSH connection rows.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ssh_connection_rows.hpp"

namespace ostrel::ssh {

namespace {

// The columns of a StoredSshConnection.
constexpr std::string_view kConnectionColumns =
#define OSTREL_ENTITY_COLUMNS row, kind_column, "c.", "sub."
#include "ostrel/core/entities/ssh_connection.def"
    ;
const std::string kConnectionSelect = fmt::format(
    "SELECT {} FROM connections c JOIN ssh_connections sub ON sub.connection_id = c.id", kConnectionColumns);

Result<SshConnection> read_live_connection(core::sqlite::Connection& conn, std::string_view workspace_id,
                                           std::string_view connection_id) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY(validation::validate_connection_id(connection_id));
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(fmt::format("{} WHERE c.id = ?1 AND c.workspace_id = ?2 AND "
                                                         "c.connection_type = 'ssh' AND c.deleted_at IS NULL",
                                                         kConnectionSelect),
                                             {Param(connection_id), Param(workspace_id)}));
  if (!row) return fail(AppError::not_found("ssh connection"));
  OSTREL_TRY_ASSIGN(auto stored, storage::StoredSshConnection::from_row(*row));
  return storage::stored_to_ssh_connection(stored);
}

// The records of listed rows; one unreadable row fails them all.
Result<std::vector<SshConnection>> ssh_connections_of_rows(const std::vector<core::sqlite::Row>& rows) {
  OSTREL_TRY_ASSIGN(auto stored, core::sqlite::from_rows<storage::StoredSshConnection>(rows));
  std::vector<SshConnection> out;
  out.reserve(stored.size());
  for (const auto& s : stored) {
    OSTREL_TRY_ASSIGN(auto connection, storage::stored_to_ssh_connection(s));
    out.push_back(std::move(connection));
  }
  return out;
}

Result<std::int64_t> returned_revision(core::sqlite::Connection& conn, std::string_view sql,
                                       const std::vector<Param>& params) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(sql, params));
  if (!row) return fail(AppError::not_found("ssh connection"));
  return row->i64("revision");
}

}  // namespace

Result<SshConnection> SshService::get_connection(std::string_view workspace_id, std::string_view connection_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY(validation::validate_connection_id(connection_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return read_live_connection(*conn, workspace_id, connection_id);
}

Result<std::vector<SshConnection>> SshService::list_connections(std::string_view workspace_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return list_connections_on(*conn, workspace_id);
}

Result<std::vector<SshConnection>> SshService::list_connections_on(core::sqlite::Connection& conn,
                                                                   std::string_view workspace_id) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, conn.query(fmt::format("{} WHERE c.workspace_id = ?1 AND c.connection_type = 'ssh' "
                                                      "AND c.deleted_at IS NULL ORDER BY c.updated_at DESC",
                                                      kConnectionSelect),
                                          {Param(workspace_id)}));
  return ssh_connections_of_rows(rows);
}

Result<std::vector<SshConnection>> SshService::connections_of(std::string_view workspace_id,
                                                              const std::vector<std::string>& connection_ids) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  // Each id looked up by its key: never a pass over the workspace's connections.
  static const std::string sql = fmt::format(
      "SELECT {} FROM (SELECT DISTINCT value FROM json_each(?2)) AS ids CROSS JOIN connections c ON c.id = ids.value "
      "JOIN ssh_connections sub ON sub.connection_id = c.id "
      "WHERE c.workspace_id = ?1 AND c.connection_type = 'ssh' AND c.deleted_at IS NULL ORDER BY c.updated_at DESC",
      kConnectionColumns);
  core::json::Array ids;
  for (const std::string& id : connection_ids) ids.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  OSTREL_TRY_ASSIGN(auto rows, conn->query(sql, {Param(workspace_id),
                                                 Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  return ssh_connections_of_rows(rows);
}

std::vector<std::string_view> SshService::connection_changed_since(const SshConnection& stored,
                                                                   const core::models::SshConnectionInput& base) {
  std::vector<std::string_view> changed;
  const auto field = [&](bool same, std::string_view key) {
    if (!same) changed.push_back(key);
  };
  field(stored.name == base.name, "name");
  field(stored.host == base.host, "host");
  field(base.port == stored.port, "port");
  field(stored.username == base.username, "username");
  field(stored.auth_kind == base.auth_kind, "authKind");
  field(stored.key_path == base.key_path, "keyPath");
  field(stored.credential_ref == base.credential_ref, "credentialRef");
  return changed;
}

Result<SshConnectionSaved> SshService::save_connection_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                          const core::models::SshConnectionInput& input,
                                                          const std::optional<core::models::SshConnectionInput>& base) {
  OSTREL_TRY(validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY_ASSIGN(std::string name, storage::normalize_name(input.name));
  OSTREL_TRY_ASSIGN(auto values, storage::input_to_storage(input));
  if (input.secret && !input.secret->empty()) {
    return fail(AppError::validation("plaintext SSH secret must be prepared outside the database transaction"));
  }
  const auto id = validation::empty_to_none(input.id);
  std::optional<std::string> credential_ref;
  if (values.auth_method != "none") {
    credential_ref = validation::empty_to_none(input.credential_ref);
    if (values.auth_method == "password" && !id && !credential_ref) {
      return fail(AppError::validation("password ssh auth requires a credential reference"));
    }
  }
  const std::string now = core::time::now_rfc3339();
  core::models::SshConnectionConfig config;
  storage::copy_fields(values, config);
  OSTREL_TRY_ASSIGN(std::string config_json, storage::ssh_config_to_json(config));
  rows::SyncedSshValues synced;
  synced.name = std::move(name);
  rows::copy_fields(values, synced);

  std::string connection_id;
  std::int64_t revision = 1;
  bool synced_changed = true;
  if (!id) {
    connection_id = core::id::new_id();
    OSTREL_TRY(rows::statements().insert_on(conn,
                                            {.id = connection_id,
                                             .workspace_id = input.workspace_id,
                                             .credential_ref = credential_ref,
                                             .created_at = now,
                                             .updated_at = now,
                                             .config_json = config_json},
                                            synced));
  } else {
    connection_id = *id;
    OSTREL_TRY_ASSIGN(auto current, rows::read_synced_on(conn, input.workspace_id, connection_id));
    if (!current || current->deleted_at) return fail(AppError::not_found("ssh connection"));
    if (base) {
      OSTREL_TRY_ASSIGN(auto stored, read_live_connection(conn, input.workspace_id, connection_id));
      const auto changed = connection_changed_since(stored, *base);
      if (!changed.empty()) {
        return fail(AppError::row_conflict(
            fmt::format("ssh connection changed elsewhere since it was read: {}", fmt::join(changed, ", "))));
      }
    }
    synced_changed = rows::Rows::differs(*current, synced);
    std::int64_t changed_rows = 0;
    if (synced_changed) {
      static const std::string update_sql = rows::statements().update_connection_sql(
          "credential_ref = ?, updated_at = ?, revision = revision + 1, sync_status = 'pending'",
          " AND deleted_at IS NULL");
      OSTREL_TRY_ASSIGN(
          revision, returned_revision(conn, update_sql,
                                      rows::Rows::update_connection_values(synced, {Param(credential_ref), Param(now)},
                                                                           connection_id, input.workspace_id)));
      OSTREL_TRY_ASSIGN(changed_rows, rows::statements().update_kind_row_on(conn, connection_id, synced, config_json));
    } else {
      OSTREL_TRY_ASSIGN(revision,
                        returned_revision(conn,
                                          "UPDATE connections SET credential_ref = ?1 WHERE id = ?2 AND "
                                          "workspace_id = ?3 AND connection_type = 'ssh' AND deleted_at "
                                          "IS NULL RETURNING revision",
                                          {Param(credential_ref), Param(connection_id), Param(input.workspace_id)}));
      OSTREL_TRY_ASSIGN(changed_rows, conn.execute("UPDATE ssh_connections SET config_json = ?1 WHERE "
                                                   "connection_id = ?2",
                                                   {Param(config_json), Param(connection_id)}));
    }
    if (changed_rows != 1) return fail(AppError::config("ssh connection subtype row is missing"));
  }

  SshConnectionSaved saved;
  OSTREL_TRY_ASSIGN(saved.connection, read_live_connection(conn, input.workspace_id, connection_id));
  if (synced_changed) {
    saved.mutations.push_back(core::domain::connection_mutation(context, core::domain::DomainOperation::Upsert,
                                                                input.workspace_id, connection_id, revision));
  }
  return saved;
}

}  // namespace ostrel::ssh
