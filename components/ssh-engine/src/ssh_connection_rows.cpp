#include "ssh_connection_rows.hpp"

#include <fmt/format.h>

#include "ostrel/core/record_row.hpp"

namespace ostrel::ssh::rows {

namespace {

const std::string& synced_select() {
  static const std::string sql =
      fmt::format("SELECT {}\nFROM connections c INNER JOIN ssh_connections sub ON sub.connection_id = c.id "
                  "WHERE c.workspace_id = ?1 AND c.id = ?2 AND c.connection_type = 'ssh'",
#define OSTREL_ENTITY_COLUMNS synced_row, kind_column, "c.", "sub."
#include "ostrel/core/entities/ssh_connection.def"
      );
  return sql;
}

}  // namespace

const Rows& statements() {
  static const Rows rows("ssh", "ssh_connections");
  return rows;
}

Result<std::optional<SyncedSshConnection>> read_synced_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                          std::string_view id) {
  OSTREL_TRY_ASSIGN(auto found, conn.query_one(synced_select(), {Param(workspace_id), Param(id)}));
  if (!found) return std::optional<SyncedSshConnection>();
  OSTREL_TRY_ASSIGN(auto read, core::record::read_row<SyncedSshConnection>(*found));
  return std::optional<SyncedSshConnection>(std::move(read));
}

}  // namespace ostrel::ssh::rows
