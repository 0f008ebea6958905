// The workspace engine's handle (WorkspaceService) and the rows of workspaces,
// app_settings, workspace_settings and workspace_local_state.
//
// Functions ending in _on run on the connection they are given (a pooled connection or the
// caller's open transaction) and never begin, commit or roll back. The others take their
// own pooled connection and run outside any transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variable_resolver.hpp"

namespace ostrel::workspace {

// What the _on functions run on: a pooled connection or an open transaction's connection.
using Executor = core::sqlite::Connection;

// The app_settings key naming the active workspace.
inline constexpr std::string_view kActiveWorkspaceSetting = "active_workspace_id";
inline constexpr std::size_t kMaxWorkspaceNameChars = 80;

// One row of the bundle credential journal.
struct BundleCredential {
  std::string credential_ref;
  std::string state;  // "staged", "attached" or "garbage"

  friend bool operator==(const BundleCredential&, const BundleCredential&) = default;
};
constexpr auto record_description(std::type_identity<BundleCredential>) {
  using R = BundleCredential;
  return core::record::describe<R>("BundleCredential", core::record::Forms::Row,
                                   core::record::field("credential_ref", &R::credential_ref),
                                   core::record::field("state", &R::state));
}

class WorkspaceService {
 public:
  explicit WorkspaceService(storage::LocalDb db) : db_(std::move(db)) {}

  const storage::LocalDb& db() const noexcept { return db_; }

  // The live workspace.
  core::Result<core::models::Workspace> get(std::string_view workspace_id) const;
  // state_on on a pooled connection, then the stored active_workspace_id is made to follow
  // the chosen active workspace.
  core::Result<core::models::WorkspaceState> state() const;
  // Current UTC time as stored timestamp text.
  static std::string rfc3339_now();
  // A free name for a workspace created from a bundle (full Unicode case-insensitive).
  static core::Result<std::string> bundle_name_on(Executor& ex, std::string_view bundle_name);

  // Whether the live workspace holds nothing a person made in it: never renamed (revision 1)
  // and no live row naming it (by `workspace_id` or `local_workspace_id`) in any table but
  // its own settings, its device-local state and the activity log. A table added later
  // counts as content until it is listed here. NotFound "workspace" for a missing one.
  core::Result<bool> holds_nothing(std::string_view workspace_id) const;
  // The same judgement on the caller's connection, for a workspace whose revision may be up
  // to at_revision (holds_nothing takes 1): a caller that renamed it itself passes the
  // revision the rename gave.
  static core::Result<bool> holds_nothing_on(Executor& ex, std::string_view workspace_id, std::int64_t at_revision);

  // The stored window layout, repaired with defaults; the default one while the workspace has
  // no live settings row (written by another process or an older build), its time the
  // workspace's updated_at.
  core::Result<core::models::WorkspaceLayout> layout(std::string_view workspace_id) const;
  // Validates the layout for the workspace (NotFound "workspace" when it does not exist) and
  // stores it on the workspace's settings row, outside any transaction: layout_json, updated_at
  // now, revision + 1, sync_status 'pending' (a row made, or a deleted one live again, when it
  // has none). Returns the layout read back.
  core::Result<core::models::WorkspaceLayout> update_layout(std::string_view workspace_id,
                                                            const core::models::WorkspaceLayout& layout) const;

  // Bundle credential journal.
  // Commits a 'staged' row at once, on its own connection.
  core::Status journal_bundle_credential(std::string_view workspace_id, std::string_view credential_ref) const;
  static core::Result<std::vector<BundleCredential>> bundle_credentials_on(Executor& ex, std::string_view workspace_id);
  // Inserts the reference with the state, or sets the state of an existing row (its
  // workspace id and created_at stay).
  static core::Status track_bundle_reference_on(Executor& ex, std::string_view workspace_id,
                                                std::string_view credential_ref, std::string_view state);
  static core::Result<std::vector<std::string>> bundle_credential_workspaces_on(Executor& ex);
  // track_bundle_reference_on(..., "attached") on its own connection.
  core::Status adopt_bundle_credential(std::string_view workspace_id, std::string_view credential_ref) const;
  // Turns each 'staged' reference into 'garbage', one autocommit statement each, in order.
  core::Status discard_staged_credentials(const std::vector<std::string>& credential_refs) const;

  // The live environments of a live workspace, with their live variables.
  core::Result<std::vector<core::models::WorkspaceEnvironment>> list_environments(std::string_view workspace_id) const;

  // Variable values of the workspace, one optional environment (ignored when blank) and the
  // caller's temporary values, read in one transaction that is rolled back.
  core::Result<WorkspaceVariableResolver> variable_resolver(
      std::string_view workspace_id, std::optional<std::string_view> environment_id,
      const std::vector<core::models::ScriptVariable>& temporary_variables) const;
  core::Result<std::string> resolve_variables(std::string_view workspace_id,
                                              std::optional<std::string_view> environment_id,
                                              std::string_view input) const;

  // Environment writes, on the caller's transaction.
  static core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironment>> create_environment_on(
      Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id, std::string_view name);
  // With `base_name` and `base` (what a screen was read from), a name left as it was read keeps
  // the current one, a rename made meanwhile elsewhere and another one here is a RowConflict
  // "environment renamed elsewhere since it was read", and the variables are replaced as
  // variable_persistence::replace_environment_variables_onto does.
  static core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironment>> update_environment_on(
      Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view environment_id, std::string_view name,
      const std::vector<core::models::WorkspaceVariableInput>& variables,
      std::optional<std::string_view> base_name = std::nullopt,
      const std::optional<std::vector<core::models::WorkspaceVariableInput>>& base = std::nullopt);

  // Domain snapshots of a workspace, workspace variable, environment or environment
  // variable, read by (entity id, workspace id); the key's parent is not used for the
  // lookup. A soft-deleted row gives its tombstone (the requested key with the row's
  // deleted_at and revision; an environment variable's key gets the row's environment as
  // parent). A variable whose stored flag, key name or secret-reference value makes it
  // sensitive comes out marked secret with the value "secretRedacted".
  // Errors: Validation for the other kinds ("connection snapshots must be read through a
  // connection domain service", "API snapshots must be read through the API domain
  // service", "SSH Task snapshots must be read through the SSH domain service") and for a
  // workspace key whose entity id is not its workspace id ("workspace snapshot key must use
  // the workspace id as entity id"); NotFound "workspace", "workspace variable", "workspace
  // environment" or "workspace environment variable"; Database for a failed read.
  static core::Result<core::domain::DomainSnapshot> read_snapshot_on(Executor& ex,
                                                                     const core::domain::DomainEntityKey& key);
  // read_snapshot_on through a statement cache: a caller reading many rows in one
  // transaction prepares each lookup once.
  static core::Result<core::domain::DomainSnapshot> read_snapshot_on(core::sqlite::StatementCache& statements,
                                                                     const core::domain::DomainEntityKey& key);
  // read_snapshot_on on a pooled connection, outside any transaction.
  core::Result<core::domain::DomainSnapshot> read_snapshot(const core::domain::DomainEntityKey& key) const;

  // ------------------------------------------------------------ external apply
  // Applies a page's workspaces, environments, workspace variables and environment
  // variables, in that order and each list in page order (the other lists are dropped), on
  // the caller's open transaction. Requires an External context (Config "external apply
  // requires an External command context", before anything is read). The report holds a
  // copy of the mutations, the secret outcomes and the applied keys. The first failing item
  // ends the page with its error; what was written before stays in the transaction.
  static core::Result<core::domain::DomainCommandResult<core::domain::ExternalApplyReport>> apply_external_page_on(
      Executor& ex, const core::domain::CommandContext& context, core::domain::ExternalApplyPage page);

 private:
  storage::LocalDb db_;
};

// ---------------------------------------------------------------- workspace rows

core::Result<core::models::Workspace> get_workspace_on(Executor& ex, std::string_view workspace_id,
                                                       bool include_deleted);
// WorkspaceService::variable_resolver's reads on the caller's connection (inside its read
// transaction), for a workspace the caller has already found live.
core::Result<WorkspaceVariableResolver> variable_resolver_on(
    Executor& ex, std::string_view workspace_id, std::optional<std::string_view> environment_id,
    const std::vector<core::models::ScriptVariable>& temporary_variables);
// The live workspaces (default first, then most recently opened, never opened last, then
// oldest) and the active one. Never writes.
core::Result<core::models::WorkspaceState> state_on(Executor& ex);
core::Result<std::optional<std::string>> read_setting_on(Executor& ex, std::string_view key);
core::Status write_setting_on(Executor& ex, std::string_view key, std::string_view value);
// The settings row (layout '{}') and the local-state row of a new workspace.
core::Status insert_workspace_companions(Executor& ex, std::string_view workspace_id, std::string_view timestamp);
// The live workspace re-read, with one Upsert mutation carrying its stored revision.
core::Result<core::domain::DomainCommandResult<core::models::Workspace>> changed_workspace(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id);
// Fails when another live workspace has the name under NOCASE (ASCII letters only).
core::Status assert_name_unique_on(Executor& ex, std::string_view name, std::optional<std::string_view> exclude_id);
// Sets "name", "mcp_policy" or "environment_type" of a live workspace, bumping revision.
core::Status update_workspace_field(Executor& ex, std::string_view field, std::string_view value,
                                    std::string_view workspace_id);

core::Result<std::string> normalize_name(std::string_view name);
core::Result<std::string> normalize_mcp_policy(std::optional<std::string_view> policy);
core::Result<std::string> normalize_environment_type(std::optional<std::string_view> environment_type);

core::domain::DomainMutation workspace_mutation(const core::domain::CommandContext& context,
                                                core::domain::DomainOperation operation, std::string_view workspace_id,
                                                std::int64_t revision);

}  // namespace ostrel::workspace
