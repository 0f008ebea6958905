/*
 * Reads workspace variables, environments and environment variables from SQLite, and checks the
 * rules for their names, keys and ids; nothing here writes. The functions ending in `_on` run on
 * the caller's executor, so several of them can share one transaction. An environment is put
 * together in steps: its row, its variables, and whether its id is the workspace's active one.
 * Deleted rows stay in their tables with `deleted_at` set, so reads have to filter them out unless
 * the caller asks for them.
 */
#include "ostrel/workspace/variables.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "ostrel/core/json.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "trimmed_name.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::variables {

namespace {

// Shared by the queries on this table, so that the row reader gets the same columns from each of
// them; a column added for the reader has to be added here.
constexpr std::string_view kVariableColumns =
    "id, workspace_id, key, value, is_secret, is_enabled, description, sort_order, created_at, updated_at, "
    "deleted_at, revision";
constexpr std::string_view kEnvironmentVariableColumns =
    "id, workspace_id, environment_id, key, value, is_secret, is_enabled, description, sort_order, created_at, "
    "updated_at, deleted_at, revision";
constexpr std::string_view kEnvironmentColumns =
    "id, workspace_id, name, sort_order, created_at, updated_at, deleted_at, revision";
// Rows with an equal `sort_order` fall back on creation time and then on the id, so ties come out
// in the same order on every read.
constexpr std::string_view kListOrder = "ORDER BY sort_order ASC, created_at ASC, id ASC";

// The ids as a JSON array, for json_each.
std::string id_list_json(const std::vector<std::string>& ids) {
  // The whole list travels as one bound parameter: the SQL text stays the same for any number of
  // ids and can be cached, and no id becomes part of the statement. An empty list gives an empty
  // array, which matches no row.
  core::json::Array out;
  for (const std::string& id : ids) out.push_back(core::json::Value(id));
  return core::json::to_string(core::json::Value(std::move(out)));
}

}  // namespace

// ---------------------------------------------------------------- environment rows

Result<WorkspaceEnvironmentRow> WorkspaceEnvironmentRow::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<WorkspaceEnvironmentRow>(row);
}

// Uses up the row: its texts are moved out, so it must not be read afterwards. Whatever depends on
// the row's id, such as `is_active`, has to be worked out before the call.
WorkspaceEnvironment WorkspaceEnvironmentRow::into_environment(bool is_active,
                                                               std::vector<WorkspaceEnvironmentVariable> variables) && {
  WorkspaceEnvironment e;
  e.id = std::move(id);
  e.workspace_id = std::move(workspace_id);
  e.name = std::move(name);
  e.sort_order = sort_order;
  e.is_active = is_active;
  e.variables = std::move(variables);
  e.created_at = std::move(created_at);
  e.updated_at = std::move(updated_at);
  e.deleted_at = std::move(deleted_at);
  e.revision = revision;
  return e;
}

// ---------------------------------------------------------------- reads

Result<std::vector<WorkspaceVariable>> list_variables_on(Executor& ex, std::string_view workspace_id,
                                                         bool include_deleted) {
  // A true `?2` lets deleted rows through and a false one leaves the `deleted_at` test to decide,
  // so one cached statement serves both cases. A workspace that does not exist gives an empty
  // list, not an error.
  static const std::string kSql =
      fmt::format("SELECT {} FROM workspace_variables WHERE workspace_id = ?1 AND (?2 OR deleted_at IS NULL) {}",
                  kVariableColumns, kListOrder);
  OSTREL_TRY_ASSIGN(auto rows, ex.query_cached(kSql, {Param(workspace_id), Param(include_deleted)}));
  return core::sqlite::from_rows<WorkspaceVariable>(rows);
}

Result<WorkspaceVariable> get_variable_on(Executor& ex, std::string_view workspace_id, std::string_view variable_id,
                                          bool include_deleted) {
  // Both ids have to match, so a variable of another workspace is reported as not found, just like
  // one that does not exist.
  OSTREL_TRY_ASSIGN(auto row, ex.query_one(fmt::format("SELECT {} FROM workspace_variables WHERE id = ?1 AND "
                                                       "workspace_id = ?2 AND (?3 OR deleted_at IS NULL)",
                                                       kVariableColumns),
                                           {Param(variable_id), Param(workspace_id), Param(include_deleted)}));
  if (!row) return core::fail(AppError::not_found("workspace variable"));
  return WorkspaceVariable::from_row(*row);
}

// Ids that are unknown, deleted or of another workspace are left out without an error, and an id
// given twice yields one row. The rows come in list order, not in the order of the ids, so they
// must be matched by id and not by position: for the ids b, b, x with only b live, the result is
// the single row b.
Result<std::vector<WorkspaceVariable>> variables_of_on(Executor& ex, std::string_view workspace_id,
                                                       const std::vector<std::string>& variable_ids) {
  // Each id looked up by its key: never a pass over the workspace's variables.
  static const std::string kSql =
      fmt::format("SELECT {} FROM workspace_variables WHERE id IN (SELECT value FROM json_each(?2)) AND "
                  "workspace_id = ?1 AND deleted_at IS NULL {}",
                  kVariableColumns, kListOrder);
  OSTREL_TRY_ASSIGN(auto rows, ex.query_cached(kSql, {Param(workspace_id), Param(id_list_json(variable_ids))}));
  return core::sqlite::from_rows<WorkspaceVariable>(rows);
}

Result<std::vector<WorkspaceEnvironmentVariable>> list_environment_variables_on(Executor& ex,
                                                                                std::string_view workspace_id,
                                                                                std::string_view environment_id,
                                                                                bool include_deleted) {
  // Only the variables' own `deleted_at` is looked at, not the environment's. A caller that needs
  // a live environment has to call `require_environment_on` first, as the variable resolver does.
  static const std::string kSql =
      fmt::format("SELECT {} FROM workspace_environment_variables WHERE workspace_id = ?1 AND environment_id = ?2 "
                  "AND (?3 OR deleted_at IS NULL) {}",
                  kEnvironmentVariableColumns, kListOrder);
  OSTREL_TRY_ASSIGN(auto rows,
                    ex.query_cached(kSql, {Param(workspace_id), Param(environment_id), Param(include_deleted)}));
  return core::sqlite::from_rows<WorkspaceEnvironmentVariable>(rows);
}

Result<WorkspaceEnvironmentVariable> get_environment_variable_on(Executor& ex, std::string_view workspace_id,
                                                                 std::string_view environment_id,
                                                                 std::string_view variable_id, bool include_deleted) {
  // The environment is part of the match too, so a variable id paired with a different environment
  // of the same workspace is not found.
  OSTREL_TRY_ASSIGN(
      auto row, ex.query_one(fmt::format("SELECT {} FROM workspace_environment_variables WHERE id = "
                                         "?1 AND workspace_id = ?2 AND environment_id = ?3 AND (?4 "
                                         "OR deleted_at IS NULL)",
                                         kEnvironmentVariableColumns),
                             {Param(variable_id), Param(workspace_id), Param(environment_id), Param(include_deleted)}));
  if (!row) return core::fail(AppError::not_found("workspace environment variable"));
  return WorkspaceEnvironmentVariable::from_row(*row);
}

// The stored setting is joined to the environments instead of being returned directly: if it
// points at a deleted environment or at one of another workspace, the result is no active
// environment.
Result<std::optional<std::string>> active_environment_id_on(Executor& ex, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one_cached("SELECT environment.id FROM workspace_local_state AS settings "
                                                  "JOIN workspace_environments AS environment "
                                                  "ON environment.id = settings.active_environment_id "
                                                  "AND environment.workspace_id = settings.workspace_id "
                                                  "AND environment.deleted_at IS NULL "
                                                  "WHERE settings.workspace_id = ?1",
                                                  {Param(workspace_id)}));
  // Having no active environment is a normal result, so it is an empty optional and not a failure.
  if (!row) return std::optional<std::string>();
  OSTREL_TRY_ASSIGN(std::string id, row->text("id"));
  return std::optional<std::string>(std::move(id));
}

namespace {

// The environments of these rows of workspace_environments, each with its variables and
// whether it is the workspace's active one.
Result<std::vector<WorkspaceEnvironment>> environments_of_rows(Executor& ex, std::string_view workspace_id,
                                                               const std::vector<core::sqlite::Row>& rows) {
  // Read once for all rows, since a workspace has a single active id here. The variables take one
  // query per environment, so three environments cost four queries in this function.
  OSTREL_TRY_ASSIGN(auto active, active_environment_id_on(ex, workspace_id));
  OSTREL_TRY_ASSIGN(auto env_rows, core::sqlite::from_rows<WorkspaceEnvironmentRow>(rows));
  std::vector<WorkspaceEnvironment> out;
  out.reserve(env_rows.size());
  for (auto& env_row : env_rows) {
    OSTREL_TRY_ASSIGN(auto vars, list_environment_variables_on(ex, workspace_id, env_row.id, false));
    // Has to come before `into_environment`, which moves the id out of the row.
    bool is_active = active && *active == env_row.id;
    out.push_back(std::move(env_row).into_environment(is_active, std::move(vars)));
  }
  return out;
}

}  // namespace

// The workspace itself is not checked: an unknown one gives an empty list. Deleted environments,
// and deleted variables of live ones, are left out.
Result<std::vector<WorkspaceEnvironment>> list_environments_on(Executor& ex, std::string_view workspace_id) {
  static const std::string kSql =
      fmt::format("SELECT {} FROM workspace_environments WHERE workspace_id = ?1 AND deleted_at IS NULL {}",
                  kEnvironmentColumns, kListOrder);
  OSTREL_TRY_ASSIGN(auto rows, ex.query_cached(kSql, {Param(workspace_id)}));
  return environments_of_rows(ex, workspace_id, rows);
}

Result<std::vector<WorkspaceEnvironment>> environments_of_on(Executor& ex, std::string_view workspace_id,
                                                             const std::vector<std::string>& environment_ids,
                                                             const std::vector<std::string>& variable_ids) {
  // Picks the environments named directly and those that own one of the given variables, each
  // once: asked for e1 and for two variables of e1, it returns e1 a single time. The inner lookup
  // does not test the variable's `deleted_at`, so deleting a variable still brings back its
  // environment, now without that variable. The outer conditions then drop environments that are
  // deleted or belong to another workspace.
  static const std::string kSql = fmt::format(
      "SELECT {} FROM workspace_environments WHERE id IN (SELECT value FROM json_each(?2) UNION "
      "SELECT environment_id FROM workspace_environment_variables WHERE id IN (SELECT value FROM json_each(?3))) "
      "AND workspace_id = ?1 AND deleted_at IS NULL {}",
      kEnvironmentColumns, kListOrder);
  OSTREL_TRY_ASSIGN(auto rows, ex.query_cached(kSql, {Param(workspace_id), Param(id_list_json(environment_ids)),
                                                      Param(id_list_json(variable_ids))}));
  return environments_of_rows(ex, workspace_id, rows);
}

// Tests existence only and loads no variables, which makes it the cheaper choice where the
// environment's content is not needed.
Status require_environment_on(Executor& ex, std::string_view workspace_id, std::string_view environment_id) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one_cached("SELECT 1 FROM workspace_environments WHERE id = ?1 AND "
                                                  "workspace_id = ?2 AND deleted_at IS NULL",
                                                  {Param(environment_id), Param(workspace_id)}));
  if (!row) return core::fail(AppError::not_found("workspace environment"));
  return {};
}

// `include_deleted` applies to the environment and to its variables alike. A deleted environment
// can be returned this way but never as active, because `active_environment_id_on` joins live
// environments only.
Result<WorkspaceEnvironment> get_environment_on(Executor& ex, std::string_view workspace_id,
                                                std::string_view environment_id, bool include_deleted) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one(fmt::format("SELECT {} FROM workspace_environments WHERE id = ?1 AND "
                                                       "workspace_id = ?2 AND (?3 OR deleted_at IS NULL)",
                                                       kEnvironmentColumns),
                                           {Param(environment_id), Param(workspace_id), Param(include_deleted)}));
  if (!row) return core::fail(AppError::not_found("workspace environment"));
  OSTREL_TRY_ASSIGN(auto env_row, WorkspaceEnvironmentRow::from_row(*row));
  OSTREL_TRY_ASSIGN(auto vars, list_environment_variables_on(ex, workspace_id, env_row.id, include_deleted));
  OSTREL_TRY_ASSIGN(auto active, active_environment_id_on(ex, workspace_id));
  bool is_active = active && *active == env_row.id;
  return std::move(env_row).into_environment(is_active, std::move(vars));
}

// ---------------------------------------------------------------- rules

std::optional<std::string> non_empty_optional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> normalize_environment_name(std::string_view name) {
  return trimmed_name(name, "environment", kMaxEnvironmentNameChars);
}

// Checks the list against itself only, never against stored rows, and stops at the first row that
// breaks a rule. An empty list passes.
Status validate_variables(const std::vector<WorkspaceVariableInput>& inputs) {
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> ids;
  keys.reserve(inputs.size());
  for (const auto& input : inputs) {
    // The trimmed key is what gets measured and compared, so spaces around a key neither count
    // towards the limit nor make it distinct.
    std::string_view key = core::text::trim(input.key);
    if (key.empty()) return core::fail(AppError::validation("variable key cannot be empty"));
    if (core::text::char_count(key) > kMaxVariableKeyChars) {
      // The limit is written out in this text, so it has to be changed together with
      // `kMaxVariableKeyChars`.
      return core::fail(AppError::validation("variable key must be 120 characters or fewer"));
    }
    OSTREL_TRY(core::text::single_line(key, "variable key"));
    // Keys are compared without regard to ASCII case: "Token" and " TOKEN " both become "token",
    // and the second one fails. The message shows the key as typed, less the spaces around it.
    if (!keys.insert(core::text::ascii_lower(key)).second) {
      return core::fail(AppError::validation(fmt::format("duplicate workspace variable key: {}", key)));
    }
    // Rows without an id are not compared with each other, so a list can hold several new rows.
    if (auto id = non_empty_optional(input.id)) {
      if (!ids.insert(std::move(*id)).second) return core::fail(AppError::validation("duplicate variable id"));
    }
  }
  return {};
}

// NOCASE folds ASCII letters only, so names that differ in the case of other letters count as
// different. The name is compared as given, without trimming, so it should already be normalised.
// Names of deleted environments are free to use again.
Status assert_environment_name_unique_on(Executor& ex, std::string_view workspace_id, std::string_view name,
                                         std::optional<std::string_view> exclude_id) {
  // A null `?3` switches the exclusion off, as needed for a new environment. A rename passes the
  // environment's own id, or it would collide with itself when only the case of its name changes.
  OSTREL_TRY_ASSIGN(auto row, ex.query_one("SELECT id FROM workspace_environments WHERE workspace_id = ?1 AND "
                                           "name COLLATE NOCASE = ?2 AND deleted_at IS NULL AND (?3 IS NULL OR "
                                           "id <> ?3) LIMIT 1",
                                           {Param(workspace_id), Param(name), Param(exclude_id)}));
  if (row) {
    return core::fail(AppError::validation(fmt::format("environment name already exists in this workspace: {}", name)));
  }
  return {};
}

}  // namespace ostrel::workspace::variables

namespace ostrel::workspace {

Result<std::vector<WorkspaceEnvironment>> WorkspaceService::list_environments(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  // Turns an unknown workspace into an error; the listing alone would return an empty list for it.
  OSTREL_TRY(get_workspace_on(*conn, workspace_id, false));
  return variables::list_environments_on(*conn, workspace_id);
}

}  // namespace ostrel::workspace
