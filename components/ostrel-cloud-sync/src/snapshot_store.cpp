// The first download's operations of the sync store: staging snapshot pages and the rows
// of the first apply (binding, ownership, envelopes and entity states).
#include "ostrel/sync/payload.hpp"
#include "ostrel/sync/store.hpp"
#include "ostrel/sync/wire.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

SyncResult<std::optional<SyncBinding>> SyncRepository::binding_by_cloud(std::string_view account_id,
                                                                        std::string_view cloud_workspace_id) const {
  return binding_where(db_, "cloud_workspace_id", account_id, cloud_workspace_id);
}

SyncResult<void> SyncRepository::stage_snapshot_page(std::string_view stage_id, std::string_view account_id,
                                                     std::string_view cloud_workspace_id, std::int64_t at_cursor,
                                                     const std::vector<SnapshotItem>& items,
                                                     std::string_view created_at) const {
  constexpr std::string_view kInsert =
      "INSERT INTO cloud_sync_snapshot_staging (stage_id, account_id, cloud_workspace_id, at_cursor, entity_type,"
      " entity_id, parent_entity_id, server_version, payload_schema_version, payload_json, topology_rank,"
      " created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  core::sqlite::StatementCache statements(tx.connection(), true);
  for (const auto& item : items) {
    const auto known = item.known_entity_type();
    const std::string payload = encode_wire(item.payload);
    const std::vector<Param> params{stage_id,
                                    account_id,
                                    cloud_workspace_id,
                                    i64(at_cursor),
                                    item.entity_type,
                                    item.entity_id,
                                    item.parent_entity_id,
                                    i64(item.server_version),
                                    i64(item.payload_schema_version),
                                    Param::borrowed(payload),
                                    i64(known ? topology_rank(*known) : 100),
                                    created_at};
    // SQLite's json_valid copies the text it judges. A large payload, the text of a parsed
    // value and so JSON, is written with the table's CHECKs set aside once the others hold.
    if (payload.size() >= kUncheckedPayloadBytes && at_cursor >= 0 && item.server_version >= 1 &&
        item.payload_schema_version >= 1) {
      OSTREL_TRY(stored(tx.connection().execute_without_checks(kInsert, params)));
      continue;
    }
    OSTREL_TRY(stored(statements.execute(kInsert, params)));
  }
  return stored(tx.commit());
}

SyncResult<void> SyncRepository::delete_snapshot_stage(std::string_view stage_id) const {
  OSTREL_TRY(stored(db_.execute("DELETE FROM cloud_sync_snapshot_staging WHERE stage_id = ?1", {stage_id})));
  return {};
}

SyncResult<std::vector<SnapshotItem>> SyncRepository::staged_snapshot_items_on(Connection& conn,
                                                                               std::string_view stage_id) {
  OSTREL_TRY_ASSIGN(auto rows, stored(conn.query("SELECT entity_type, entity_id, parent_entity_id, server_version,"
                                                 " payload_schema_version, payload_json"
                                                 " FROM cloud_sync_snapshot_staging WHERE stage_id = ?1"
                                                 " ORDER BY topology_rank, entity_type, entity_id",
                                                 {stage_id})));
  std::vector<SnapshotItem> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    SnapshotItem item;
    OSTREL_TRY_ASSIGN(item.entity_type, stored(row.text("entity_type")));
    OSTREL_TRY_ASSIGN(item.entity_id, stored(row.text("entity_id")));
    OSTREL_TRY_ASSIGN(item.parent_entity_id, stored(row.opt_text("parent_entity_id")));
    OSTREL_TRY_ASSIGN(item.server_version, stored(row.i64("server_version")));
    OSTREL_TRY_ASSIGN(item.payload_schema_version, stored(row.i64("payload_schema_version")));
    OSTREL_TRY_ASSIGN(auto text, stored(row.text("payload_json")));
    auto payload = decode_json_body(text);
    if (!payload) return sync_fail(SyncError::InvalidData);
    item.payload = std::move(*payload);
    out.push_back(std::move(item));
  }
  return out;
}

SyncResult<bool> SyncRepository::local_workspace_exists_on(Connection& conn, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1) AS found",
                                                    {workspace_id})));
  return stored(row->boolean("found"));
}

SyncResult<bool> SyncRepository::live_workspace_name_exists_on(Connection& conn, std::string_view name) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE name = ?1"
                                                    " COLLATE NOCASE AND deleted_at IS NULL) AS found",
                                                    {name})));
  return stored(row->boolean("found"));
}

SyncResult<void> SyncRepository::insert_download_binding_on(Connection& conn, const SyncAccountContext& account,
                                                            std::string_view local_workspace_id,
                                                            std::string_view cloud_workspace_id, std::int64_t at_cursor,
                                                            std::string_view now) {
  OSTREL_TRY(ensure_new_binding_owner_available_on(conn, account.account_id, local_workspace_id));
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id,"
                     " last_pulled_cursor, sync_enabled, state, initial_cursor, initial_total, initial_confirmed,"
                     " generation, last_success_at, created_at, updated_at)"
                     " VALUES (?1, ?2, ?3, ?4, 1, 'reconciling', ?4, 0, 0, ?5, ?6, ?6, ?6)",
                     {account.account_id, local_workspace_id, cloud_workspace_id, i64(at_cursor),
                      i64(static_cast<std::int64_t>(account.generation)), now}));
  return insert_workspace_owner_on(conn, account.account_id, local_workspace_id, cloud_workspace_id, now);
}

SyncResult<bool> SyncRepository::record_snapshot_remote_on(Connection& conn, std::string_view account_id,
                                                           std::string_view cloud_workspace_id,
                                                           const SnapshotItem& item,
                                                           std::string_view compatibility_state, std::string_view now) {
  return record_remote_envelope_on(conn, account_id, cloud_workspace_id, item.as_change(), compatibility_state, now);
}

SyncResult<void> SyncRepository::record_snapshot_state_on(Connection& conn, std::string_view account_id,
                                                          std::string_view cloud_workspace_id, const SnapshotItem& item,
                                                          std::string_view now) {
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
                     " server_version, sync_status, applied_reader_revision, updated_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, 'synced', ?6, ?7)"
                     " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
                     " server_version = excluded.server_version, sync_status = 'synced',"
                     " applied_reader_revision = excluded.applied_reader_revision, updated_at = excluded.updated_at",
                     {account_id, cloud_workspace_id, item.entity_type, item.entity_id, i64(item.server_version),
                      i64(entity_registry::reader_revision_for_wire(item.entity_type)), now}));
  return {};
}

}  // namespace ostrel::sync
