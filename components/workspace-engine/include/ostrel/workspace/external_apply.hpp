// Incoming pages (cloud sync pull, workspace bundle import) applied to workspaces,
// environments, workspace variables and environment variables. The page driver is
// WorkspaceService::apply_external_page_on; these are its appliers and their shared rules.
//
// Everything runs on the caller's open transaction through one statement runner and never
// begins, commits or rolls back. Appliers only append to the page's lists, in the order in
// which they apply things; the first failure is returned at once and nothing already
// written is undone here.
//
// Secret values never travel: an incoming secret variable says only whether to keep the
// local value or to clear it. The active environment is device-local: writes to it record
// no mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::external_apply {

using Runner = core::sqlite::StatementCache;

// What the appliers of one page have produced so far.
struct PageLists {
  std::vector<core::domain::DomainMutation> mutations;
  std::vector<core::domain::DomainEntityKey> keys;
  // Only the variable appliers add to it, one entry per secret variable upsert.
  std::vector<core::domain::SecretMaterialOutcome> secret_outcomes;
};

// Whether a secret variable holds a local value after the apply.
enum class SecretMaterialState : std::uint8_t {
  // A non-empty local value stays in place.
  Preserved = 0,
  // The variable holds the empty text.
  Missing = 1,
};

// ---------------------------------------------------------------- shared rules

// The first check of every incoming delete: the entity type must be the expected one
// ("external delete entity type does not match its apply collection"), workspace id and
// entity id non-blank ("external delete requires non-empty entity ids"). The texts are
// only tested, never trimmed.
core::Status validate_delete(const core::domain::ExternalDelete& del, core::domain::DomainEntityType expected);

// Soft-deletes the live row of `workspaces` (by id alone), `workspace_environments`,
// `workspace_variables` or `workspace_environment_variables` (by id and workspace):
// deleted_at = updated_at = deleted_at as given, revision + 1. Returns the new revision,
// or none when no live row matched (nothing written). A blank deleted_at fails first
// ("external delete requires deleted_at"); another table is a Config error "unsupported
// external entity table".
core::Result<std::optional<std::int64_t>> delete_existing(Runner& sql, std::string_view table,
                                                          std::string_view workspace_id, std::string_view entity_id,
                                                          std::string_view deleted_at);

// The Changed outcome of an update that revived or rewrote a row and returned its revision;
// no row returned is row_not_found().
core::Result<core::domain::ExternalMaterialization> changed_by(core::Result<std::optional<core::sqlite::Row>> updated);

// The value to store and, for a secret variable, its secret state. A secret takes
// PreserveLocal (the local value, or the empty text without a local row) or Clear; a plain
// variable takes Set (stored as received) or Clear. Other pairs are refused ("secret
// external values must use PreserveLocal or Clear", "plain external values must use Set
// or Clear").
core::Result<std::pair<std::string, std::optional<SecretMaterialState>>> external_value(
    bool is_secret, const core::domain::ExternalVariableValue& value, std::optional<std::string_view> local_value);

// The key trimmed; "variable key cannot be empty", "variable key must be 120 characters or
// fewer".
core::Result<std::string> normalized_key(std::string_view key);

// ---------------------------------------------------------------- workspaces

namespace workspace {

// Inserts (revision 1, not default, never opened, with companion rows dated created_at),
// leaves an equal live row alone (name, environment type, MCP policy after normalising,
// created_at and updated_at compared exactly) or updates and revives. Never Skipped. A
// name clash with another live workspace fails on the unique index (Database).
core::Result<core::domain::ExternalMaterialization> upsert_workspace(
    Runner& sql, const core::domain::ExternalWorkspaceUpsert& upsert);

// One item of the workspaces list. A delete cascades to the workspace's live environment
// variables, environments and variables (their mutations and keys first), soft-deletes the
// workspace and then keeps one live workspace and a valid active_workspace_id: a
// replacement "Default Workspace" when the last live one went (its Upsert mutation, no
// key), otherwise the active workspace moves to the live one that is default, then most
// recently updated. An unknown workspace is NotFound "workspace".
core::Status apply_workspace(Runner& sql, const core::domain::CommandContext& context, PageLists& lists,
                             core::domain::ExternalWorkspaceApply item);

// A new default, active workspace (environment type "dev", MCP policy "auto", revision 1)
// with its companion rows, named by available_default_workspace_name. Returns its id.
core::Result<std::string> create_external_fallback_workspace(Runner& sql);
// "Default Workspace", else "Default Workspace 2", 3, ...: the first that no live workspace
// has (ASCII case ignored).
core::Result<std::string> available_default_workspace_name(Runner& sql);

}  // namespace workspace

// ---------------------------------------------------------------- environments

namespace environment {

// Skipped while the record's workspace is not live; otherwise inserts, leaves an equal live
// row alone (name after trimming, sort_order, created_at, updated_at) or updates and
// revives. Never touches the active environment or the variables.
core::Result<core::domain::ExternalMaterialization> upsert_environment(
    Runner& sql, const core::domain::ExternalWorkspaceEnvironmentUpsert& upsert);

// One item of the environments list. A delete of a live environment records its Delete,
// then soft-deletes its live variables (a Delete and a key each) and, when it was the
// active environment, makes the first remaining live one active (or none).
core::Status apply_environment(Runner& sql, const core::domain::CommandContext& context, PageLists& lists,
                               core::domain::ExternalWorkspaceEnvironmentApply item);

}  // namespace environment

// ---------------------------------------------------------------- variables

namespace variable {

using Upserted = std::pair<core::domain::ExternalMaterialization, std::optional<SecretMaterialState>>;

// Skipped (unchecked) while the workspace is not live; otherwise the row with the id in
// that workspace is inserted, left alone when equal and live, or updated and revived.
core::Result<Upserted> upsert_workspace_variable(Runner& sql,
                                                 const core::domain::ExternalWorkspaceVariableUpsert& upsert);
// Skipped (unchecked) unless the environment is a live environment of the workspace; an
// update may move the variable to another environment.
core::Result<Upserted> upsert_environment_variable(
    Runner& sql, const core::domain::ExternalWorkspaceEnvironmentVariableUpsert& upsert);

// One item of each variables list. An upsert of a secret variable that is not skipped adds
// one secret outcome. A delete records the key (and, for a live row, its Delete). An
// environment-variable delete of a live row whose key names another parent than the stored
// environment fails ("environment variable delete parent entity does not match local
// metadata"); its mutation names the stored environment, its key stays as received.
core::Status apply_workspace_variable(Runner& sql, const core::domain::CommandContext& context, PageLists& lists,
                                      core::domain::ExternalWorkspaceVariableApply item);
core::Status apply_environment_variable(Runner& sql, const core::domain::CommandContext& context, PageLists& lists,
                                        core::domain::ExternalWorkspaceEnvironmentVariableApply item);

}  // namespace variable

}  // namespace ostrel::workspace::external_apply
