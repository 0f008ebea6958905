#include "ostrel/storage/connection_rows.hpp"

#include <string>

namespace ostrel::storage::connection_rows {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::sqlite::Param;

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

core::Result<bool> credential_ref_in_use_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                            std::string_view credential_ref) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT EXISTS(SELECT 1 FROM connections WHERE workspace_id=?1 AND "
                                             "credential_ref=?2 AND deleted_at IS NULL) OR EXISTS(SELECT 1 FROM "
                                             "workspace_bundle_credential_journal WHERE workspace_id=?1 AND "
                                             "credential_ref=?2) AS in_use",
                                             {Param(workspace_id), Param(credential_ref)}));
  if (!row) return true;
  return row->boolean("in_use");
}

}  // namespace ostrel::storage::connection_rows
