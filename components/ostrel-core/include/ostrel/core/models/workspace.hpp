// Records of workspaces, workspace variables and environments, and the workspace layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::core::models {

// ------------------------------------------------------------------ workspaces

// One row of workspaces (without its sync columns).
struct Workspace {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<std::string> last_opened_at;
  std::string environment_type;  // "dev", "test" or "prod"
  std::string mcp_policy;  // "auto", "disabled", "read_only", "guarded", "full_access"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 0;

  // Reads the ten columns by name; the first missing or undecodable column fails the row
  // with a Database error naming it.
  static Result<Workspace> from_row(const sqlite::Row& row);
  // Compact JSON object in declared key order.
  std::string serialize() const;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};
constexpr auto record_description(std::type_identity<Workspace>) {
  using R = Workspace;
  using record::field;
  return record::describe<R>("Workspace", record::Forms::Write | record::Forms::Row, field("id", &R::id),
                             field("name", &R::name), field("isDefault", &R::is_default),
                             field("lastOpenedAt", &R::last_opened_at), field("environmentType", &R::environment_type),
                             field("mcpPolicy", &R::mcp_policy), field("createdAt", &R::created_at),
                             field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at),
                             field("revision", &R::revision));
}

// The live workspaces and the active one.
struct WorkspaceState {
  std::string active_workspace_id;
  std::vector<Workspace> workspaces;

  // {"activeWorkspaceId":...,"workspaces":[...]}
  std::string body() const;

  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};
constexpr auto record_description(std::type_identity<WorkspaceState>) {
  using R = WorkspaceState;
  using record::field;
  return record::describe<R>("WorkspaceState", record::Forms::Write,
                             field("activeWorkspaceId", &R::active_workspace_id), field("workspaces", &R::workspaces));
}

// ------------------------------------------------------------------ variables

// One workspace-wide variable. The value is written as it is, also for a secret variable:
// whoever sends the record toward MCP or a log masks it first.
struct WorkspaceVariable {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/variable.def"

  static Result<WorkspaceVariable> from_row(const sqlite::Row& row);
  std::string serialize() const;

  friend bool operator==(const WorkspaceVariable&, const WorkspaceVariable&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  reply, WorkspaceVariable, "WorkspaceVariable", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/variable.def"

// One variable of an environment (written unmasked, as WorkspaceVariable).
struct WorkspaceEnvironmentVariable {
#define OSTREL_ENTITY_MEMBERS env_reply
#include "ostrel/core/entities/variable.def"

  static Result<WorkspaceEnvironmentVariable> from_row(const sqlite::Row& row);
  std::string serialize() const;

  friend bool operator==(const WorkspaceEnvironmentVariable&, const WorkspaceEnvironmentVariable&) = default;
};
#define OSTREL_ENTITY_THEN .page_extends<WorkspaceVariable>()
#define OSTREL_ENTITY_DESCRIPTION \
  env_reply, WorkspaceEnvironmentVariable, "WorkspaceEnvironmentVariable", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/variable.def"

// One environment with its variables; is_active and variables are set by the engine.
struct WorkspaceEnvironment {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/environment.def"

  std::string serialize() const;

  friend bool operator==(const WorkspaceEnvironment&, const WorkspaceEnvironment&) = default;
};

#define OSTREL_ENTITY_DESCRIPTION reply, WorkspaceEnvironment, "WorkspaceEnvironment", record::Forms::Write
#include "ostrel/core/entities/environment.def"

// What a caller gives to create, update or replace one variable of either kind.
struct WorkspaceVariableInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/variable.def"

  // Reads the input from a JSON object: key and value required; isSecret (false),
  // isEnabled (true) and sortOrder (0) defaulted when absent, null there being a type
  // error; id and description optional; other keys ignored.
  static Result<WorkspaceVariableInput> deserialize(const json::Value& v);

  friend bool operator==(const WorkspaceVariableInput&, const WorkspaceVariableInput&) = default;
};

#define OSTREL_ENTITY_THEN .with_read_options(json::RecordOptions{.allow_array = false}).page_input()
#define OSTREL_ENTITY_DESCRIPTION input, WorkspaceVariableInput, "WorkspaceVariableInput", record::Forms::Read
#include "ostrel/core/entities/variable.def"

// ------------------------------------------------------------------ layout

struct WorkspaceLayoutTab {
  std::string id;
  std::string title;
  std::string kind;  // "api", "ssh", "database" or "flow" (checked by the engine)

  // The tabs member: an array of {"id","title","kind"} objects in list order.
  static json::Value serialize(const std::vector<WorkspaceLayoutTab>& tabs);
  static Result<WorkspaceLayoutTab> deserialize(const json::Value& v);

  friend bool operator==(const WorkspaceLayoutTab&, const WorkspaceLayoutTab&) = default;
};

constexpr auto record_description(std::type_identity<WorkspaceLayoutTab>) {
  using R = WorkspaceLayoutTab;
  using record::field;
  return record::describe<R>("WorkspaceLayoutTab", record::Forms::Json, field("id", &R::id), field("title", &R::title),
                             field("kind", &R::kind).page("LayoutTabKind | (string & {})"))
      .with_read_options(json::RecordOptions{.allow_array = false});
}

// Sidebar width per area. A default-constructed value holds the record's defaults.
struct WorkspaceSidebarWidths {
  std::int32_t api = 320;
  std::int32_t ssh = 248;
  std::int32_t database = 280;
  std::int32_t flow = 280;

  // The widths as an in-memory JSON object value (keys print in code-point order).
  json::Value serialize() const;
  static Result<WorkspaceSidebarWidths> deserialize(const json::Value& v);

  friend bool operator==(const WorkspaceSidebarWidths&, const WorkspaceSidebarWidths&) = default;
};

// {"api","ssh","database","flow"} in that order.
constexpr auto record_description(std::type_identity<WorkspaceSidebarWidths>) {
  using R = WorkspaceSidebarWidths;
  using record::field;
  return record::describe<R>("WorkspaceSidebarWidths", record::Forms::Json, field("api", &R::api),
                             field("ssh", &R::ssh), field("database", &R::database),
                             field("flow", &R::flow).defaulted())
      .with_read_options(json::RecordOptions{.allow_array = false});
}

// The window layout of one workspace as the user interface knows it.
struct WorkspaceLayout {
  std::string workspace_id;
  bool sidebar_collapsed = false;
  std::string active_tab_id;
  std::vector<WorkspaceLayoutTab> tabs;
  std::optional<std::string> selected_api_request_id;
  std::optional<std::string> selected_database_connection_id;
  std::optional<std::string> selected_ssh_connection_id;
  WorkspaceSidebarWidths sidebar_widths;
  // Older single width: read, never written.
  std::optional<std::int32_t> sidebar_width;
  std::int32_t bottom_panel_height = 0;
  std::int32_t right_inspector_width = 0;
  std::string updated_at;

  // Compact reply text; never holds sidebarWidth.
  std::string body() const;
  static Result<WorkspaceLayout> deserialize(const json::Value& v);

  friend bool operator==(const WorkspaceLayout&, const WorkspaceLayout&) = default;
};

constexpr auto record_description(std::type_identity<WorkspaceLayout>) {
  using R = WorkspaceLayout;
  using record::field;
  return record::describe<R>("WorkspaceLayout", record::Forms::Json, field("workspaceId", &R::workspace_id),
                             field("sidebarCollapsed", &R::sidebar_collapsed), field("activeTabId", &R::active_tab_id),
                             field("tabs", &R::tabs), field("selectedApiRequestId", &R::selected_api_request_id),
                             field("selectedDatabaseConnectionId", &R::selected_database_connection_id),
                             field("selectedSshConnectionId", &R::selected_ssh_connection_id),
                             field("sidebarWidths", &R::sidebar_widths).defaulted(),
                             field("sidebarWidth", &R::sidebar_width).never_written().not_on_page(),
                             field("bottomPanelHeight", &R::bottom_panel_height).defaulted(),
                             field("rightInspectorWidth", &R::right_inspector_width).defaulted(),
                             field("updatedAt", &R::updated_at))
      .with_read_options(json::RecordOptions{.allow_array = false});
}

}  // namespace ostrel::core::models
