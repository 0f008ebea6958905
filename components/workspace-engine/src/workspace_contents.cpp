// Whether a workspace holds anything a person made in it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace {

// Rows every workspace has from its creation on, or that record what was done rather than
// hold work: they never make a workspace hold something.
constexpr std::array<std::string_view, 6> kCompanionTables{
    "workspaces",      "workspace_settings",      "workspace_local_state",
    "activity_events", "deleted_records_journal", "record_changes_journal"};

// Every table with a column naming a workspace, and whether its rows can be soft-deleted.
constexpr std::string_view kWorkspaceColumnsSql =
    "SELECT m.name AS table_name, c.name AS column_name,"
    " EXISTS (SELECT 1 FROM pragma_table_info(m.name) d WHERE d.name = 'deleted_at') AS soft"
    " FROM sqlite_schema m JOIN pragma_table_info(m.name) c"
    " WHERE m.type = 'table' AND c.name IN ('workspace_id', 'local_workspace_id') ORDER BY m.name";

}  // namespace

Result<bool> WorkspaceService::holds_nothing(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return holds_nothing_on(*conn, workspace_id, 1);
}

Result<bool> WorkspaceService::holds_nothing_on(Executor& ex, std::string_view workspace_id, std::int64_t at_revision) {
  OSTREL_TRY_ASSIGN(Workspace workspace, get_workspace_on(ex, workspace_id, false));
  if (workspace.revision > at_revision) return false;
  OSTREL_TRY_ASSIGN(auto columns, ex.query(kWorkspaceColumnsSql, {}));
  for (const auto& row : columns) {
    OSTREL_TRY_ASSIGN(std::string table, row.text("table_name"));
    OSTREL_TRY_ASSIGN(std::string column, row.text("column_name"));
    OSTREL_TRY_ASSIGN(bool soft, row.boolean("soft"));
    if (std::find(kCompanionTables.begin(), kCompanionTables.end(), table) != kCompanionTables.end()) continue;
    // The names come from the file's own schema, quoted as identifiers.
    auto quoted = [](std::string_view name) {
      std::string out = "\"";
      for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      return out + "\"";
    };
    OSTREL_TRY_ASSIGN(auto found,
                      ex.query_one(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE {} = ?1{}) AS n", quoted(table),
                                               quoted(column), soft ? " AND deleted_at IS NULL" : ""),
                                   {Param(workspace_id)}));
    if (!found) return fail(core::sqlite::row_not_found());
    OSTREL_TRY_ASSIGN(bool any, found->boolean("n"));
    if (any) return false;
  }
  return true;
}

}  // namespace ostrel::workspace
