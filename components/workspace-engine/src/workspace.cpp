#include "ostrel/workspace/workspace.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "trimmed_name.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kWorkspaceColumns =
    "id, name, is_default, last_opened_at, environment_type, mcp_policy, created_at, updated_at, deleted_at, "
    "revision";

constexpr std::size_t kBundleBaseChars = 60;
constexpr int kBundleCopyAttempts = 100000;

// Trims; empty gives the default; otherwise the ASCII-lowered text must be one of allowed.
Result<std::string> normalize_choice(std::optional<std::string_view> value, std::string_view fallback,
                                     std::initializer_list<std::string_view> allowed, std::string_view message) {
  if (!value) return std::string(fallback);
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::string(fallback);
  std::string lowered = core::text::ascii_lower(trimmed);
  for (std::string_view choice : allowed) {
    if (lowered == choice) return lowered;
  }
  return core::fail(AppError::validation(std::string(message)));
}

}  // namespace

// ---------------------------------------------------------------- service

Result<Workspace> WorkspaceService::get(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return get_workspace_on(*conn, workspace_id, false);
}

Result<WorkspaceState> WorkspaceService::state() const {
  WorkspaceState state;
  bool stale = false;
  {
    OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
    OSTREL_TRY_ASSIGN(state, state_on(*conn));
    OSTREL_TRY_ASSIGN(auto stored, read_setting_on(*conn, kActiveWorkspaceSetting));
    stale = !stored || *stored != state.active_workspace_id;
  }
  if (stale) {
    // The write turn before the connection: a writer never waits for it holding one.
    OSTREL_TRY_ASSIGN(storage::WriteTurn turn, db_.write_turn());
    OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
    OSTREL_TRY(write_setting_on(*conn, kActiveWorkspaceSetting, state.active_workspace_id));
  }
  return state;
}

std::string WorkspaceService::rfc3339_now() { return core::time::now_rfc3339(); }

Result<std::string> WorkspaceService::bundle_name_on(Executor& ex, std::string_view bundle_name) {
  OSTREL_TRY_ASSIGN(std::string name, normalize_name(bundle_name));
  OSTREL_TRY_ASSIGN(auto rows, ex.query("SELECT name FROM workspaces WHERE deleted_at IS NULL"));
  std::unordered_set<std::string> taken;
  taken.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string existing, row.text("name"));
    taken.insert(core::text::to_lower_unicode(existing));
  }
  auto is_taken = [&](std::string_view candidate) { return taken.contains(core::text::to_lower_unicode(candidate)); };
  if (!is_taken(name)) return name;
  std::string_view base = core::text::truncate_chars(name, kBundleBaseChars);
  for (int n = 1; n <= kBundleCopyAttempts; ++n) {
    std::string candidate = fmt::format("{} (Copy {})", base, n);
    if (!is_taken(candidate)) return candidate;
  }
  return core::fail(AppError::validation("WORKSPACE_BUNDLE_NAME_UNAVAILABLE"));
}

// ---------------------------------------------------------------- rows

Result<Workspace> get_workspace_on(Executor& ex, std::string_view workspace_id, bool include_deleted) {
  static const std::string kSql =
      fmt::format("SELECT {} FROM workspaces WHERE id = ?1 AND (?2 OR deleted_at IS NULL)", kWorkspaceColumns);
  OSTREL_TRY_ASSIGN(auto row, ex.query_one_cached(kSql, {Param(workspace_id), Param(include_deleted)}));
  if (!row) return core::fail(AppError::not_found("workspace"));
  return Workspace::from_row(*row);
}

Result<WorkspaceState> state_on(Executor& ex) {
  OSTREL_TRY_ASSIGN(auto rows, ex.query(fmt::format("SELECT {} FROM workspaces WHERE deleted_at IS NULL "
                                                    "ORDER BY is_default DESC, last_opened_at DESC, created_at ASC",
                                                    kWorkspaceColumns)));
  OSTREL_TRY_ASSIGN(auto workspaces, core::sqlite::from_rows<Workspace>(rows));
  OSTREL_TRY_ASSIGN(auto setting, read_setting_on(ex, kActiveWorkspaceSetting));
  if (workspaces.empty()) return core::fail(AppError::not_found("workspace"));
  WorkspaceState state;
  state.active_workspace_id = workspaces.front().id;
  if (setting) {
    for (const auto& w : workspaces) {
      if (w.id == *setting) {
        state.active_workspace_id = w.id;
        break;
      }
    }
  }
  state.workspaces = std::move(workspaces);
  return state;
}

Result<std::optional<std::string>> read_setting_on(Executor& ex, std::string_view key) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one_cached("SELECT value FROM app_settings WHERE key = ?1", {Param(key)}));
  if (!row) return std::optional<std::string>();
  OSTREL_TRY_ASSIGN(std::string value, row->text("value"));
  return std::optional<std::string>(std::move(value));
}

Status write_setting_on(Executor& ex, std::string_view key, std::string_view value) {
  OSTREL_TRY(ex.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                        {Param(key), Param(value), Param(WorkspaceService::rfc3339_now())}));
  return {};
}

Status insert_workspace_companions(Executor& ex, std::string_view workspace_id, std::string_view timestamp) {
  OSTREL_TRY(ex.execute("INSERT INTO workspace_settings (workspace_id, layout_json, created_at, updated_at, "
                        "revision, sync_status) VALUES (?1, '{}', ?2, ?2, 1, 'local')",
                        {Param(workspace_id), Param(timestamp)}));
  OSTREL_TRY(ex.execute("INSERT INTO workspace_local_state (workspace_id, active_environment_id, created_at, "
                        "updated_at) VALUES (?1, NULL, ?2, ?2)",
                        {Param(workspace_id), Param(timestamp)}));
  return {};
}

Result<DomainCommandResult<Workspace>> changed_workspace(Executor& ex, const CommandContext& context,
                                                         std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(Workspace workspace, get_workspace_on(ex, workspace_id, false));
  DomainCommandResult<Workspace> result;
  result.mutations.push_back(workspace_mutation(context, DomainOperation::Upsert, workspace.id, workspace.revision));
  result.value = std::move(workspace);
  return result;
}

Status assert_name_unique_on(Executor& ex, std::string_view name, std::optional<std::string_view> exclude_id) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one("SELECT id FROM workspaces WHERE name COLLATE NOCASE = ?1 AND "
                                           "deleted_at IS NULL AND (?2 IS NULL OR id <> ?2) LIMIT 1",
                                           {Param(name), Param(exclude_id)}));
  if (row) return core::fail(AppError::validation(fmt::format("workspace name already exists: {}", name)));
  return {};
}

Status update_workspace_field(Executor& ex, std::string_view field, std::string_view value,
                              std::string_view workspace_id) {
  std::string_view sql;
  if (field == "name") {
    sql = "UPDATE workspaces SET name = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND "
          "deleted_at IS NULL";
  } else if (field == "mcp_policy") {
    sql = "UPDATE workspaces SET mcp_policy = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND "
          "deleted_at IS NULL";
  } else if (field == "environment_type") {
    sql = "UPDATE workspaces SET environment_type = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3 "
          "AND deleted_at IS NULL";
  } else {
    return core::fail(AppError::config("unsupported workspace field"));
  }
  OSTREL_TRY_ASSIGN(std::int64_t changed,
                    ex.execute(sql, {Param(value), Param(WorkspaceService::rfc3339_now()), Param(workspace_id)}));
  if (changed == 0) return core::fail(AppError::not_found("workspace"));
  return {};
}

Result<std::string> normalize_name(std::string_view name) {
  return trimmed_name(name, "workspace", kMaxWorkspaceNameChars);
}

Result<std::string> normalize_mcp_policy(std::optional<std::string_view> policy) {
  return normalize_choice(policy, "auto", {"auto", "disabled", "read_only", "guarded", "full_access"},
                          "workspace mcp_policy must be one of: auto, disabled, read_only, guarded, full_access");
}

Result<std::string> normalize_environment_type(std::optional<std::string_view> environment_type) {
  return normalize_choice(environment_type, "dev", {"dev", "test", "prod"},
                          "workspace environment_type must be one of: dev, test, prod");
}

DomainMutation workspace_mutation(const CommandContext& context, DomainOperation operation,
                                  std::string_view workspace_id, std::int64_t revision) {
  return core::domain::make_mutation(context, core::domain::DomainEntityType::Workspace, operation, workspace_id,
                                     workspace_id, std::nullopt, revision);
}

}  // namespace ostrel::workspace
