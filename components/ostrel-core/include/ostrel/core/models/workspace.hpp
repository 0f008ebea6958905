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

// One row of workspaces (without its sync columns). from_row reads the ten columns by name;
// the first missing or undecodable column fails the row with a Database error naming it.
// serialize gives the compact JSON object in declared key order.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/workspace.def", reply, Workspace, record::Forms::Write | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY                            \
  static Result<Workspace> from_row(const sqlite::Row& row); \
  std::string serialize() const;
#include "ostrel/core/entity_record.inc"

// The live workspaces and the active one; body() is {"activeWorkspaceId":...,"workspaces":[...]}.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/workspace_state.def", reply, WorkspaceState, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY std::string body() const;
#include "ostrel/core/entity_record.inc"

// ------------------------------------------------------------------ variables

// One workspace-wide variable. The value is written as it is, also for a secret variable:
// whoever sends the record toward MCP or a log masks it first.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/variable.def", reply, WorkspaceVariable, record::Forms::Write | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY                                    \
  static Result<WorkspaceVariable> from_row(const sqlite::Row& row); \
  std::string serialize() const;
#include "ostrel/core/entity_record.inc"

// One variable of an environment (written unmasked, as WorkspaceVariable).
#define OSTREL_ENTITY_RECORD                                                    \
  "ostrel/core/entities/variable.def", env_reply, WorkspaceEnvironmentVariable, \
      record::Forms::Write | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY                                               \
  static Result<WorkspaceEnvironmentVariable> from_row(const sqlite::Row& row); \
  std::string serialize() const;
#define OSTREL_ENTITY_RECORD_THEN .template page_extends<WorkspaceVariable>()
#include "ostrel/core/entity_record.inc"

// One environment with its variables; is_active and variables are set by the engine.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/environment.def", reply, WorkspaceEnvironment, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY std::string serialize() const;
#include "ostrel/core/entity_record.inc"

// What exporting a workspace bundle or an environment to a file did.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/file_export_result.def", reply, FileExportResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// What a caller gives to create, update or replace one variable of either kind. deserialize
// reads it from a JSON object: key and value required; isSecret (false),
// isEnabled (true) and sortOrder (0) defaulted when absent, null there being a type
// error; id and description optional; other keys ignored.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/variable.def", input, WorkspaceVariableInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static Result<WorkspaceVariableInput> deserialize(const json::Value& v);
#define OSTREL_ENTITY_RECORD_THEN .with_read_options(json::RecordOptions{.allow_array = false}).page_input()
#include "ostrel/core/entity_record.inc"

// ------------------------------------------------------------------ layout

// serialize writes the tabs member: an array of {"id","title","kind"} objects in list order.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/workspace_layout_tab.def", reply, WorkspaceLayoutTab, record::Forms::Json
#define OSTREL_ENTITY_RECORD_BODY                                            \
  static json::Value serialize(const std::vector<WorkspaceLayoutTab>& tabs); \
  static Result<WorkspaceLayoutTab> deserialize(const json::Value& v);
#define OSTREL_ENTITY_RECORD_THEN .with_read_options(json::RecordOptions{.allow_array = false})
#include "ostrel/core/entity_record.inc"

// Sidebar width per area, {"api","ssh","database","flow"} in that order. serialize gives the
// widths as an in-memory JSON object value (keys print in code-point order).
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/workspace_sidebar_widths.def", reply, WorkspaceSidebarWidths, record::Forms::Json
#define OSTREL_ENTITY_RECORD_BODY \
  json::Value serialize() const;  \
  static Result<WorkspaceSidebarWidths> deserialize(const json::Value& v);
#define OSTREL_ENTITY_RECORD_THEN .with_read_options(json::RecordOptions{.allow_array = false})
#include "ostrel/core/entity_record.inc"

// The window layout of one workspace as the user interface knows it. body() is the compact
// reply text; it never holds sidebarWidth.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/workspace_layout.def", reply, WorkspaceLayout, record::Forms::Json
#define OSTREL_ENTITY_RECORD_BODY \
  std::string body() const;       \
  static Result<WorkspaceLayout> deserialize(const json::Value& v);
#define OSTREL_ENTITY_RECORD_THEN .with_read_options(json::RecordOptions{.allow_array = false})
#include "ostrel/core/entity_record.inc"

}  // namespace ostrel::core::models
