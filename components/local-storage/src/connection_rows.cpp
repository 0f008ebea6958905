/*
 * Reads and soft-deletes rows of the connections table, and decides when a connection's secret may
 * be deleted. A delete sets deleted_at and raises the revision but keeps the row, so queries for
 * live rows test deleted_at IS NULL. The functions that take a Connection work inside whatever
 * transaction the caller has open and leave commit or rollback to it. Releasing a credential
 * begins a write transaction of its own, so it judges by what has been committed.
 */
#include "ostrel/storage/connection_rows.hpp"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/record_row.hpp"
#include "storage_names.hpp"

namespace ostrel::storage::connection_rows {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::DomainOperation;

// Returns a key for each row of this type that carries deleted_at at the time of the call, in id
// order. Rows marked earlier in the same transaction are included.
core::Result<std::vector<DomainEntityKey>> already_tombstoned_connection_keys(core::sqlite::Connection& conn,
                                                                              std::string_view workspace_id,
                                                                              std::string_view connection_type) {
  OSTREL_TRY_ASSIGN(auto rows,
                    conn.query("SELECT id FROM connections\n"
                               "WHERE workspace_id = ?1 AND connection_type = ?2 AND deleted_at IS NOT NULL\n"
                               "ORDER BY id",
                               {Param(workspace_id), Param(connection_type)}));
  std::vector<DomainEntityKey> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    keys.push_back(DomainEntityKey::make(DomainEntityType::Connection, workspace_id, id));
  }
  return keys;
}

// A reference is in use while a live connection or a row of the credential journal names it.
// Tombstoned connections do not count; journal rows count whatever else they hold.
core::Result<bool> credential_ref_in_use_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                            std::string_view credential_ref) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT EXISTS(SELECT 1 FROM connections WHERE workspace_id=?1 AND "
                                             "credential_ref=?2 AND deleted_at IS NULL) OR EXISTS(SELECT 1 FROM "
                                             "workspace_bundle_credential_journal WHERE workspace_id=?1 AND "
                                             "credential_ref=?2) AS in_use",
                                             {Param(workspace_id), Param(credential_ref)}));
  // Without an answer the reference counts as used, so that the caller keeps the secret.
  if (!row) return true;
  return row->boolean("in_use");
}

// Marks the live connections of one type as deleted, one by one in id order, and collects a
// mutation and the credential reference of each. An error returns at once with the earlier rows
// already updated, so the caller needs a transaction to undo them.
core::Result<WorkspaceConnectionsDeleted> delete_workspace_connections_on(
    core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view connection_type, std::string_view deleted_at, const AfterConnectionDeleted& after_each) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT id, credential_ref FROM connections\n"
                                          "WHERE workspace_id = ?1 AND connection_type = ?2 AND deleted_at IS NULL\n"
                                          "ORDER BY id",
                                          {Param(workspace_id), Param(connection_type)}));
  WorkspaceConnectionsDeleted out;
  out.mutations.reserve(rows.size());
  out.connections.reserve(rows.size());
  for (const auto& row : rows) {
    DeletedConnection deleted;
    OSTREL_TRY_ASSIGN(deleted.id, row.text("id"));
    OSTREL_TRY_ASSIGN(deleted.credential_ref, row.opt_text("credential_ref"));
    // RETURNING yields the value after the increment: a row at revision 4 reports 5, and that
    // number goes into the mutation. Reading it in the same statement leaves no gap between update
    // and read.
    OSTREL_TRY_ASSIGN(std::int64_t revision, core::sqlite::required_revision(conn.query_one(
                                                 "UPDATE connections\n"
                                                 "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                                 "sync_status = 'deleted'\n"
                                                 "WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL\n"
                                                 "RETURNING revision",
                                                 {Param(deleted_at), Param(workspace_id), Param(deleted.id)})));
    // Runs after the row is marked and before its mutation is recorded; an error from it stops the
    // whole delete. An empty callback is skipped.
    if (after_each) OSTREL_TRY(after_each(deleted.id));
    out.mutations.push_back(
        core::domain::connection_mutation(context, DomainOperation::Delete, workspace_id, deleted.id, revision));
    // Moved last, because the callback and the mutation above still read deleted.id.
    out.connections.push_back(std::move(deleted));
  }
  // Runs after the loop on the same connection, so it finds the rows just marked as well as older
  // tombstones. A connection deleted here is therefore present in both lists given to
  // cascade_keys.
  OSTREL_TRY_ASSIGN(auto tombstoned, already_tombstoned_connection_keys(conn, workspace_id, connection_type));
  out.keys = core::domain::cascade_keys(out.mutations, std::move(tombstoned));
  return out;
}

// Deletes the secret unless something still refers to it. False means only that the deletion gave
// no result within the limit; an absent or empty reference, a transaction that could not begin and
// a secret still in use all return true.
bool release_credential_if_unused(const LocalDb& db, std::string_view workspace_id,
                                  const std::optional<std::string>& credential_ref, const DeleteSecret& delete_secret,
                                  std::chrono::milliseconds time_limit) {
  if (!credential_ref || credential_ref->empty()) return true;
  // The write lock is held from the check to the end of the deletion, so no other connection can
  // store a new use of the reference in between.
  auto tx = db.begin_immediate();
  if (!tx) return true;
  auto in_use = credential_ref_in_use_on(tx->connection(), workspace_id, *credential_ref);
  // A failed check counts as in use: keeping an unneeded secret is recoverable, deleting a needed
  // one is not.
  const bool keep = !in_use || *in_use;
  bool in_time = true;
  if (!keep) {
    // The keychain may hang (a locked collection, a stalled session bus): the deletion runs
    // on a thread of its own, and the lock is held for the time limit at most.
    in_time = call_within(
                  [delete_secret, workspace = std::string(workspace_id), ref = *credential_ref] {
                    // Works on copies of the callback and both strings, since after a timeout this
                    // function returns while the thread may still be running.
                    delete_secret(workspace, ref);
                    return true;
                  },
                  time_limit)
                  .has_value();
  }
  (void)tx->commit();
  return in_time;
}

// The type chooses which config table is joined. The inner join leaves out connections that have
// no row there, and an unknown type fails before any query runs.
core::Result<std::vector<ConnectionConfigRow>> live_connection_configs_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id,
                                                                          std::string_view connection_type) {
  std::string_view sql;
  if (connection_type == "database") {
    sql = "SELECT c.id, d.config_json, c.credential_ref FROM connections c JOIN database_connections d ON "
          "d.connection_id=c.id WHERE c.workspace_id=? AND c.deleted_at IS NULL";
  } else if (connection_type == "ssh") {
    sql = "SELECT c.id, s.config_json, c.credential_ref FROM connections c JOIN ssh_connections s ON "
          "s.connection_id=c.id WHERE c.workspace_id=? AND c.deleted_at IS NULL";
  } else {
    return fail(AppError::config("unknown connection type"));
  }
  OSTREL_TRY_ASSIGN(auto rows, conn.query(sql, {Param(workspace_id)}));
  return core::record::read_rows<ConnectionConfigRow>(rows);
}

// Applies a delete that came from outside. An unknown or already deleted connection gives an empty
// result, so applying the same change twice is harmless: the first call may raise the revision
// from 4 to 5, the second leaves it at 5.
Result<std::optional<TombstonedConnection>> tombstone_external_connection_on(core::sqlite::Connection& conn,
                                                                             const core::domain::ExternalDelete& change,
                                                                             std::string_view connection_type,
                                                                             std::string_view wrong_type) {
  OSTREL_TRY(core::domain::validate_external_connection_delete(change));
  const auto& key = change.key;
  OSTREL_TRY_ASSIGN(auto found,
                    conn.query_one("SELECT workspace_id, connection_type, credential_ref, deleted_at FROM connections "
                                   "WHERE id = ?1",
                                   {Param(key.entity_id)}));
  if (!found) return std::optional<TombstonedConnection>{};
  OSTREL_TRY_ASSIGN(std::string workspace_id, found->text("workspace_id"));
  OSTREL_TRY_ASSIGN(std::string type, found->text("connection_type"));
  OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, found->opt_text("credential_ref"));
  OSTREL_TRY_ASSIGN(std::optional<std::string> deleted_at, found->opt_text("deleted_at"));
  // Ownership and type are checked before deleted_at, so a mismatched change is an error even when
  // the row is already a tombstone.
  if (workspace_id != key.workspace_id) {
    return fail(AppError::validation("external connection workspace ownership mismatch"));
  }
  if (type != connection_type) return fail(AppError::validation(std::string(wrong_type)));
  if (deleted_at) return std::optional<TombstonedConnection>{};
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    core::sqlite::required_revision(
                        conn.query_one("UPDATE connections\n"
                                       "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                       "sync_status = 'deleted'\n"
                                       "WHERE id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL\n"
                                       "RETURNING revision",
                                       {Param(change.deleted_at), Param(key.entity_id), Param(key.workspace_id)})));
  // The credential reference goes back with the new revision, so the caller can release the secret
  // without reading the row again.
  return std::optional<TombstonedConnection>(TombstonedConnection{revision, std::move(credential_ref)});
}

}  // namespace ostrel::storage::connection_rows
