// SQL helpers shared by the sync store's sources.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/store.hpp"

namespace ostrel::sync {

namespace store_sql {

using core::sqlite::Connection;
using core::sqlite::Param;

inline Param i64(std::int64_t v) { return Param(static_cast<long long>(v)); }
// SQLite integers are signed 64-bit, so a generation above 9223372036854775807 is stored as a
// negative number. Equality still holds as long as both the write and the comparison go through
// this function.
inline Param generation_param(std::uint64_t g) { return i64(static_cast<std::int64_t>(g)); }

// Empty or only ASCII white space.
inline bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// A SQL-layer result as a sync result: every failure is StorageFailed.
template <class T>
SyncResult<T> stored(core::Result<T>&& r) {
  if (!r) return sync_fail(storage_failed(r.error()));
  // A void result has no value to move out, so the other branch must not even be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The binding row `b` is named by its local workspace's ownership row.
inline constexpr std::string_view kOwned =
    "EXISTS (SELECT 1 FROM cloud_sync_workspace_ownership o WHERE o.local_workspace_id = b.local_workspace_id"
    " AND o.account_id = b.account_id AND o.cloud_workspace_id = b.cloud_workspace_id)";

// The columns a row record reads, in its field order, as a select list ("a, b, c").
template <class T>
const std::string& columns_of() {
  // Built on the first call for each T and kept for the life of the process. C++ makes this
  // initialization thread-safe, and the returned reference stays valid for the string views that
  // sql() receives.
  static const std::string list = [] {
    std::string out;
    for (const std::string& column : core::record::detail::row_columns<T>()) {
      // Fields without a column are skipped before the separator is added, so "a", "", "c" gives
      // "a, c" and not "a, , c".
      if (column.empty()) continue;
      if (!out.empty()) out += ", ";
      out += column;
    }
    return out;
  }();
  return list;
}

// Joins the parts with nothing between them, so each part brings its own spaces. kOwned has none
// at either end, and its neighbours must supply them. Values do not belong in the parts; they are
// bound as parameters.
inline std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The account's binding whose `column` (local_workspace_id or cloud_workspace_id) holds
// `value`, if any.
inline SyncResult<std::optional<SyncBinding>> binding_where(const storage::LocalDb& db, std::string_view column,
                                                            std::string_view account_id, std::string_view value) {
  // `column` becomes part of the statement text, because SQL cannot bind a column name. It must be
  // a name fixed in the code and never a value from data. `value` is bound as ?2.
  OSTREL_TRY_ASSIGN(
      auto row,
      stored(db.query_one(sql({"SELECT ", columns_of<SyncBinding>(),
                               " FROM cloud_sync_workspace_bindings WHERE account_id = ?1 AND ", column, " = ?2"}),
                          {account_id, value})));
  // No match is a success with an empty optional. A row that cannot be read as a binding is a
  // StorageFailed error instead.
  if (!row) return std::optional<SyncBinding>();
  OSTREL_TRY_ASSIGN(auto binding, stored(SyncBinding::from_row(*row)));
  return std::optional<SyncBinding>(std::move(binding));
}

// Gives the number of changed rows. OSTREL_TRY alone drops that number, so a caller to whom zero
// rows matter has to look at it or pass the result to exactly_one.
inline SyncResult<std::int64_t> execute(Connection& conn, std::string_view text, const std::vector<Param>& params) {
  return stored(conn.execute(text, params));
}

// For guarded writes that must hit one row. Zero rows, as well as two or more, become
// AccountChanged, while an error of the statement itself is passed on unchanged.
inline SyncResult<void> exactly_one(SyncResult<std::int64_t> changed) {
  if (!changed) return sync_fail(changed.error());
  if (*changed != 1) return sync_fail(SyncError::AccountChanged);
  return {};
}

// The entity's state back to synced at this build's reader revision, any stored conflict
// dropped.
inline SyncResult<void> mark_entity_synced_on(Connection& conn, std::string_view account_id,
                                              std::string_view cloud_workspace_id, std::string_view entity_type,
                                              std::string_view entity_id, std::string_view now) {
  // MAX keeps the applied revision from going backwards: a stored 4 stays 4 when this build reads
  // at revision 3, and a stored 2 becomes 3. An entity without a state row changes nothing and is
  // still a success.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_entity_state SET sync_status = 'synced',"
                     " applied_reader_revision = MAX(applied_reader_revision, ?5),"
                     " conflict_payload_schema_version = NULL, conflict_remote_payload_json = NULL,"
                     " conflict_remote_operation = NULL, conflict_parent_entity_id = NULL,"
                     " conflict_deleted_at = NULL, conflict_operation_id = NULL, conflict_base_payload_json = NULL,"
                     " updated_at = ?6"
                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                     {account_id, cloud_workspace_id, entity_type, entity_id,
                      i64(entity_registry::reader_revision_for_wire(entity_type)), now}));
  return {};
}

// The binding of a local workspace; NotFound without one.
inline SyncResult<SyncBinding> require_binding(const SyncRepository& repo, std::string_view account_id,
                                               std::string_view local_workspace_id) {
  // A failed read is passed on as it is, so NotFound means that the lookup worked and there was no
  // binding.
  OSTREL_TRY_ASSIGN(auto binding, repo.binding(account_id, local_workspace_id));
  if (!binding) return sync_fail(SyncError::NotFound);
  return std::move(*binding);
}

// The display name of the local entity of outbox row `x` (soft-deleted rows included); NULL
// when the row is gone.
inline constexpr std::string_view kOutboxEntityNameSql = R"sql(CASE x.entity_type
    WHEN 'workspace' THEN (SELECT name FROM workspaces WHERE id = x.entity_id)
    WHEN 'connection' THEN (SELECT name FROM connections WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'workspaceVariable' THEN (SELECT key FROM workspace_variables
                                   WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'workspaceEnvironment' THEN (SELECT name FROM workspace_environments
                                      WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'workspaceEnvironmentVariable' THEN (SELECT key FROM workspace_environment_variables
                                              WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'apiCollection' THEN (SELECT name FROM api_collections
                               WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'apiFolder' THEN (SELECT name FROM api_collection_folders
                           WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'apiRequest' THEN (SELECT name FROM api_requests WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'sshTask' THEN (SELECT name FROM ssh_task WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
    WHEN 'sshTaskStep' THEN (SELECT name FROM ssh_task_step WHERE id = x.entity_id AND workspace_id = x.local_workspace_id)
  END)sql";

}  // namespace store_sql

}  // namespace ostrel::sync
