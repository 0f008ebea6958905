// The writes of a connection's synced values: its `connections` row and its kind's own row
// (ssh_connections, database_connections), the columns named, the values bound and the
// comparison made from a walk over the entity's `external` view (OSTREL_ENTITY_WALK external,
// kind_column in ostrel/core/entity.hpp). A field added to the view is inserted, updated and
// compared by every statement here without another edit.
//
// Functions ending in _on run on the caller's connection and transaction.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage::connection_rows {

// The values of a new connection that are not synced, at revision 1 and sync status 'local'.
struct NewConnectionRow {
  std::string_view id;
  std::string_view workspace_id;
  std::optional<std::string_view> credential_ref;
  std::string_view created_at;
  std::string_view updated_at;
  std::string_view config_json;
};

// The statements of one kind: `type` its connection_type, `table` its own table (keyed by
// connection_id, with a config_json column).
template <class Walk>
class SyncedConnectionRows {
 public:
  SyncedConnectionRows(std::string_view type, std::string_view table) : type_(type) {
    using core::entity::Table;
    namespace entity = core::entity;
    insert_connection_ = fmt::format(
        "INSERT INTO connections (id, workspace_id, connection_type, {}, credential_ref, created_at, updated_at, "
        "revision, sync_status) VALUES (?, ?, '{}', {}, ?, ?, ?, 1, 'local')",
        entity::column_list<Walk>(Table::Shared), type, entity::placeholders<Walk>(Table::Shared));
    insert_kind_ = fmt::format("INSERT INTO {} (connection_id, {}, config_json) VALUES (?, {}, ?)", table,
                               entity::column_list<Walk>(Table::Kind), entity::placeholders<Walk>(Table::Kind));
    update_kind_ = fmt::format("UPDATE {} SET {}, config_json = ? WHERE connection_id = ?", table,
                               entity::assignments<Walk>(Table::Kind));
    apply_external_ = update_connection_sql(
        "credential_ref = ?, created_at = ?, updated_at = ?, deleted_at = NULL, revision = revision + 1, "
        "sync_status = 'local'",
        "");
  }

  // True when a synced value of `stored` (a row as read) differs from `values`: the change syncs.
  template <class Stored, class Values>
  static bool differs(const Stored& stored, const Values& values) {
    return core::entity::differs<Walk>(stored, values);
  }

  // Inserts the connection and its kind's row.
  template <class Values>
  core::Status insert_on(core::sqlite::Connection& conn, const NewConnectionRow& row, const Values& values) const {
    using core::entity::Table;
    using core::sqlite::Param;
    std::vector<Param> shared{Param(row.id), Param(row.workspace_id)};
    core::entity::append_values<Walk>(shared, Table::Shared, values);
    shared.insert(shared.end(), {Param(row.credential_ref), Param(row.created_at), Param(row.updated_at)});
    OSTREL_TRY(conn.execute(insert_connection_, shared));
    std::vector<Param> own{Param(row.id)};
    core::entity::append_values<Walk>(own, Table::Kind, values);
    own.emplace_back(row.config_json);
    OSTREL_TRY(conn.execute(insert_kind_, own));
    return {};
  }

  // `UPDATE connections SET <synced columns>, {set} WHERE id = ? AND workspace_id = ? AND
  // connection_type = '<type>'{where} RETURNING revision`; built once by its caller.
  std::string update_connection_sql(std::string_view set, std::string_view where) const {
    return fmt::format(
        "UPDATE connections SET {}, {} WHERE id = ? AND workspace_id = ? AND connection_type = '{}'{} RETURNING "
        "revision",
        core::entity::assignments<Walk>(core::entity::Table::Shared), set, type_, where);
  }
  // The values of that statement: the synced ones, `set_values` (those of `set`), the id and
  // the workspace.
  template <class Values>
  static std::vector<core::sqlite::Param> update_connection_values(const Values& values,
                                                                   std::vector<core::sqlite::Param> set_values,
                                                                   std::string_view id, std::string_view workspace_id) {
    std::vector<core::sqlite::Param> out;
    core::entity::append_values<Walk>(out, core::entity::Table::Shared, values);
    out.insert(out.end(), std::make_move_iterator(set_values.begin()), std::make_move_iterator(set_values.end()));
    out.emplace_back(id);
    out.emplace_back(workspace_id);
    return out;
  }

  // Writes the synced columns of the kind's row of `id` and its config_json; the rows changed
  // (0 when the connection has no such row).
  template <class Values>
  core::Result<std::int64_t> update_kind_row_on(core::sqlite::Connection& conn, std::string_view id,
                                                const Values& values, std::string_view config_json) const {
    std::vector<core::sqlite::Param> params;
    core::entity::append_values<Walk>(params, core::entity::Table::Kind, values);
    params.emplace_back(config_json);
    params.emplace_back(id);
    return conn.execute(update_kind_, params);
  }

  // Writes an external change over the connection's live or deleted rows: its synced values,
  // credential, times and config_json, live again at the next revision and sync status
  // 'local'. The new revision, or none when the connection has no row.
  template <class Values>
  core::Result<std::optional<std::int64_t>> apply_external_on(core::sqlite::Connection& conn, std::string_view id,
                                                              std::string_view workspace_id, const Values& values,
                                                              const std::optional<std::string>& credential_ref,
                                                              std::string_view created_at, std::string_view updated_at,
                                                              std::string_view config_json) const {
    using core::sqlite::Param;
    OSTREL_TRY_ASSIGN(
        auto updated,
        conn.query_one(apply_external_,
                       update_connection_values(values, {Param(credential_ref), Param(created_at), Param(updated_at)},
                                                id, workspace_id)));
    if (!updated) return std::optional<std::int64_t>();
    OSTREL_TRY_ASSIGN(std::int64_t revision, updated->i64("revision"));
    OSTREL_TRY(update_kind_row_on(conn, id, values, config_json));
    return std::optional<std::int64_t>(revision);
  }

 private:
  std::string type_;
  std::string insert_connection_;
  std::string insert_kind_;
  std::string update_kind_;
  std::string apply_external_;
};

}  // namespace ostrel::storage::connection_rows
