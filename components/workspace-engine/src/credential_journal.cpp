/*
 * Keeps a journal of credential references per workspace, in which a reference is written as
 * staged and later becomes attached or garbage. The static functions run on the caller's
 * connection and so take part in its transaction, while the member functions write through the
 * service's own database handle.
 */
#include "ostrel/core/record_row.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

Status WorkspaceService::journal_bundle_credential(std::string_view workspace_id,
                                                   std::string_view credential_ref) const {
  // No state is given, so the row takes the column's default. Without a conflict clause,
  // journaling a reference that already has a row is an error, unlike in
  // track_bundle_reference_on.
  OSTREL_TRY(db_.execute("INSERT INTO workspace_bundle_credential_journal (workspace_id, credential_ref) VALUES (?,?)",
                         {Param(workspace_id), Param(credential_ref)}));
  return {};
}

Result<std::vector<BundleCredential>> WorkspaceService::bundle_credentials_on(Executor& ex,
                                                                              std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, ex.query("SELECT credential_ref, state FROM workspace_bundle_credential_journal WHERE "
                                        "workspace_id=?",
                                        {Param(workspace_id)}));
  return core::record::read_rows<BundleCredential>(rows);
}

Status WorkspaceService::track_bundle_reference_on(Executor& ex, std::string_view workspace_id,
                                                   std::string_view credential_ref, std::string_view state) {
  // The conflict target is the reference alone, so a reference has one row across all workspaces.
  // If r is staged under w1 and this is called with w2 and "attached", r becomes attached but is
  // still listed for w1, not w2.
  OSTREL_TRY(ex.execute("INSERT INTO workspace_bundle_credential_journal (workspace_id, credential_ref, state) "
                        "VALUES (?,?,?) ON CONFLICT(credential_ref) DO UPDATE SET state=excluded.state",
                        {Param(workspace_id), Param(credential_ref), Param(state)}));
  return {};
}

Result<std::vector<std::string>> WorkspaceService::bundle_credential_workspaces_on(Executor& ex) {
  // Rows in every state count, so a workspace with only garbage references is returned too. The
  // order is unspecified.
  OSTREL_TRY_ASSIGN(auto rows, ex.query("SELECT DISTINCT workspace_id FROM workspace_bundle_credential_journal"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("workspace_id"));
    out.push_back(std::move(id));
  }
  return out;
}

Status WorkspaceService::adopt_bundle_credential(std::string_view workspace_id, std::string_view credential_ref) const {
  // The turn is taken before the connection and, as the earlier local, released after it, so it
  // covers the whole write.
  OSTREL_TRY_ASSIGN(storage::WriteTurn turn, db_.write_turn());
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return track_bundle_reference_on(*conn, workspace_id, credential_ref, "attached");
}

Status WorkspaceService::discard_staged_credentials(const std::vector<std::string>& credential_refs) const {
  for (const auto& ref : credential_refs) {
    // The state condition keeps a reference that was attached in the meantime from becoming
    // garbage. A failure stops the loop with the earlier references already changed; repeating the
    // call leaves those as they are.
    OSTREL_TRY(db_.execute("UPDATE workspace_bundle_credential_journal SET state='garbage' WHERE credential_ref=? "
                           "AND state='staged'",
                           {Param(ref)}));
  }
  return {};
}

}  // namespace ostrel::workspace
