// The window layout of a workspace as stored in workspace_settings.layout_json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::workspace::layout {

inline constexpr std::string_view kDefaultActiveTabId = "api-main";
inline constexpr std::int32_t kDefaultBottomPanelHeight = 220;
inline constexpr std::int32_t kDefaultRightInspectorWidth = 300;

// The stored form; its JSON text has the keys in this declared order.
struct StoredWorkspaceLayout {
  bool sidebar_collapsed = false;
  std::string active_tab_id;
  std::vector<core::models::WorkspaceLayoutTab> tabs;
  std::optional<std::string> selected_api_request_id;
  std::optional<std::string> selected_database_connection_id;
  std::optional<std::string> selected_ssh_connection_id;
  // Any JSON value; null when absent.
  core::json::Value sidebar_widths;
  // The older single width; written only when present.
  std::optional<core::json::Value> sidebar_width;
  std::int32_t bottom_panel_height = 0;
  std::int32_t right_inspector_width = 0;

  // Validates a layout sent by the user interface for the command's workspace.
  static core::Result<StoredWorkspaceLayout> try_from_layout(std::string_view command_workspace_id,
                                                             const core::models::WorkspaceLayout& layout);
  // Compact JSON text.
  std::string to_json_text() const;
  // Unknown keys ignored; repeated keys, wrong types and missing required keys fail.
  static core::json::ReadResult<StoredWorkspaceLayout> from_json_text(std::string_view text);

  friend bool operator==(const StoredWorkspaceLayout&, const StoredWorkspaceLayout&) = default;
};
constexpr auto record_description(std::type_identity<StoredWorkspaceLayout>) {
  using R = StoredWorkspaceLayout;
  using core::record::field;
  return core::record::describe<R>("StoredWorkspaceLayout", core::record::Forms::Json,
                                   field("sidebarCollapsed", &R::sidebar_collapsed),
                                   field("activeTabId", &R::active_tab_id), field("tabs", &R::tabs),
                                   field("selectedApiRequestId", &R::selected_api_request_id),
                                   field("selectedDatabaseConnectionId", &R::selected_database_connection_id),
                                   field("selectedSshConnectionId", &R::selected_ssh_connection_id),
                                   field("sidebarWidths", &R::sidebar_widths).defaulted(),
                                   field("sidebarWidth", &R::sidebar_width).left_out_when_absent(),
                                   field("bottomPanelHeight", &R::bottom_panel_height).defaulted(),
                                   field("rightInspectorWidth", &R::right_inspector_width).defaulted());
}

core::json::Value to_json(const StoredWorkspaceLayout& layout);
core::json::ReadStatus from_json(const core::json::Value& v, StoredWorkspaceLayout& out);

// The record the user interface gets for a stored text; unreadable parts fall back to
// defaults. Never fails.
core::models::WorkspaceLayout parse_layout(std::string_view workspace_id, std::string_view layout_json,
                                           std::string_view updated_at);
core::Status validate_layout_tabs(std::string_view active_tab_id,
                                  const std::vector<core::models::WorkspaceLayoutTab>& tabs);
std::vector<core::models::WorkspaceLayoutTab> default_layout_tabs();
// Absent stays absent; otherwise trimmed, and absent when nothing is left.
std::optional<std::string> non_empty_optional(const std::optional<std::string>& value);

}  // namespace ostrel::workspace::layout
