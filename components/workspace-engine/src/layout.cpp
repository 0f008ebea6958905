/*
 * Translates between the layout JSON kept in workspace_settings and the layout handed to callers.
 * Reading is lenient: parse_layout has no error result and puts defaults in place of what it can't
 * use. Saving is strict: try_from_layout refuses a layout with the wrong workspace id or invalid
 * tabs before anything is written. Both directions use validate_layout_tabs, so tabs that could be
 * saved are also accepted when read. The WorkspaceService methods at the end join these functions
 * to the database, and update_layout answers with what layout reads back.
 */
#include "ostrel/workspace/layout.hpp"

#include <limits>

#include <fmt/format.h>

#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::layout {

namespace {

namespace json = core::json;

// The accepted tab kinds, compared with exact case. A kind missing here makes saving fail, and on
// reading it makes parse_layout replace the whole set of tabs.
constexpr std::string_view kTabKinds[] = {"api", "ssh", "database", "flow"};

// A JSON integer within the 32-bit signed range.
std::optional<std::int32_t> as_i32(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // A number outside the range is dropped, not wrapped: 2147483648 gives no value, and the
  // caller's default stays.
  auto n = v->as_i64();
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

// Stands in when the stored text can't be read at all. Fields not set here keep the defaults of
// the struct.
StoredWorkspaceLayout default_stored_layout() {
  StoredWorkspaceLayout stored;
  stored.active_tab_id = std::string(kDefaultActiveTabId);
  stored.tabs = default_layout_tabs();
  return stored;
}

// Works out the four sidebar widths from either stored shape. An object of widths wins, even an
// empty one; the single width is looked at only when there is no such object.
WorkspaceSidebarWidths widths_of(const StoredWorkspaceLayout& stored) {
  WorkspaceSidebarWidths widths;
  if (stored.sidebar_widths.is_object()) {
    const json::Value& w = stored.sidebar_widths;
    // Each width falls back on its own, so {"api": 300} sets api to 300 and leaves the other three
    // at their defaults.
    widths.api = as_i32(w.find("api")).value_or(widths.api);
    widths.ssh = as_i32(w.find("ssh")).value_or(widths.ssh);
    widths.database = as_i32(w.find("database")).value_or(widths.database);
    widths.flow = as_i32(w.find("flow")).value_or(widths.flow);
  } else if (auto single = stored.sidebar_width ? as_i32(&*stored.sidebar_width) : std::nullopt) {
    // The single width covers these three and leaves flow at its default: a stored 280 gives 280
    // for api, ssh and database.
    widths.api = *single;
    widths.ssh = *single;
    widths.database = *single;
  }
  return widths;
}

}  // namespace

// The tabs of a workspace without usable ones. parse_layout pairs them with kDefaultActiveTabId
// and does not check that it is among these ids, so a change of ids here has to keep the two in
// step.
std::vector<WorkspaceLayoutTab> default_layout_tabs() {
  return {
      {"api-main", "API Client", "api"},
      {"ssh-main", "SSH Terminal", "ssh"},
      {"database-main", "Database", "database"},
  };
}

std::optional<std::string> non_empty_optional(const std::optional<std::string>& value) {
  return variables::non_empty_optional(value);
}

// Accepts a layout only if it has a tab, every tab has an id, a title and a known kind, and the
// active id names one of them. An empty Status means success.
Status validate_layout_tabs(std::string_view active_tab_id, const std::vector<WorkspaceLayoutTab>& tabs) {
  if (tabs.empty()) return core::fail(AppError::validation("layout must include at least one tab"));
  if (core::text::is_blank(active_tab_id)) {
    return core::fail(AppError::validation("layout active_tab_id cannot be empty"));
  }
  // The loop does not stop at the active tab, because the tabs after it must be checked as well.
  bool active_found = false;
  for (const auto& tab : tabs) {
    if (core::text::is_blank(tab.id) || core::text::is_blank(tab.title)) {
      return core::fail(AppError::validation("layout tabs must have non-empty id and title"));
    }
    bool known = false;
    for (std::string_view kind : kTabKinds) known = known || tab.kind == kind;
    if (!known) return core::fail(AppError::validation(fmt::format("unsupported layout tab kind: {}", tab.kind)));
    active_found = active_found || tab.id == active_tab_id;
  }
  if (!active_found) return core::fail(AppError::validation("layout active_tab_id must reference an open tab"));
  return {};
}

// Repairs the layout piece by piece. Bad tabs cost only the tabs: the widths, panel sizes and
// selected ids from the same text are still used.
WorkspaceLayout parse_layout(std::string_view workspace_id, std::string_view layout_json, std::string_view updated_at) {
  auto read = StoredWorkspaceLayout::from_json_text(layout_json);
  StoredWorkspaceLayout stored = read ? std::move(*read) : default_stored_layout();

  WorkspaceLayout layout;
  layout.workspace_id = std::string(workspace_id);
  layout.sidebar_collapsed = stored.sidebar_collapsed;
  layout.sidebar_widths = widths_of(stored);
  // Moves the tabs out only after they pass. The active id is left in `stored`, since it is needed
  // again below.
  if (validate_layout_tabs(stored.active_tab_id, stored.tabs)) {
    layout.tabs = std::move(stored.tabs);
  } else {
    layout.tabs = default_layout_tabs();
  }
  // Searched again because the tabs may now be the defaults. If the stored tabs were refused but
  // the active id was "ssh-main", that default tab is open and stays active; an id that is not
  // among the defaults gives way to kDefaultActiveTabId.
  bool active_open = false;
  for (const auto& tab : layout.tabs) active_open = active_open || tab.id == stored.active_tab_id;
  layout.active_tab_id = active_open ? std::move(stored.active_tab_id) : std::string(kDefaultActiveTabId);
  // Zero and negative sizes count as not set. The same holds for the inspector width below.
  layout.bottom_panel_height = stored.bottom_panel_height > 0 ? stored.bottom_panel_height : kDefaultBottomPanelHeight;
  layout.right_inspector_width =
      stored.right_inspector_width > 0 ? stored.right_inspector_width : kDefaultRightInspectorWidth;
  layout.selected_api_request_id = std::move(stored.selected_api_request_id);
  layout.selected_database_connection_id = std::move(stored.selected_database_connection_id);
  layout.selected_ssh_connection_id = std::move(stored.selected_ssh_connection_id);
  layout.updated_at = std::string(updated_at);
  return layout;
}

Result<StoredWorkspaceLayout> StoredWorkspaceLayout::try_from_layout(std::string_view command_workspace_id,
                                                                     const WorkspaceLayout& layout) {
  // The layout carries its own workspace id, which must agree with the command's, or one
  // workspace's layout would be saved under another.
  if (layout.workspace_id != command_workspace_id) {
    return core::fail(AppError::validation("layout workspace_id does not match command workspace_id"));
  }
  OSTREL_TRY(validate_layout_tabs(layout.active_tab_id, layout.tabs));
  WorkspaceSidebarWidths widths = layout.sidebar_widths;
  // The single width is used only while the four widths still equal the defaults, so it can't
  // override widths set separately. With 280 and default widths, api, ssh and database become 280
  // and flow keeps its default.
  if (layout.sidebar_width && widths == WorkspaceSidebarWidths{}) {
    widths.api = *layout.sidebar_width;
    widths.ssh = *layout.sidebar_width;
    widths.database = *layout.sidebar_width;
    widths.flow = WorkspaceSidebarWidths{}.flow;
  }
  StoredWorkspaceLayout stored;
  stored.sidebar_collapsed = layout.sidebar_collapsed;
  stored.active_tab_id = layout.active_tab_id;
  stored.tabs = layout.tabs;
  // An empty id is stored as no selection, here and for the two ids below.
  stored.selected_api_request_id = non_empty_optional(layout.selected_api_request_id);
  stored.selected_database_connection_id = non_empty_optional(layout.selected_database_connection_id);
  stored.selected_ssh_connection_id = non_empty_optional(layout.selected_ssh_connection_id);
  stored.sidebar_widths = widths.serialize();
  // Stored as given, even when zero or negative; parse_layout puts the default in place when it
  // reads the value back.
  stored.bottom_panel_height = layout.bottom_panel_height;
  stored.right_inspector_width = layout.right_inspector_width;
  return stored;
}

json::Value to_json(const StoredWorkspaceLayout& l) { return core::record::write_json(l); }

json::ReadStatus from_json(const json::Value& v, StoredWorkspaceLayout& out) { return core::record::read_json(v, out); }

std::string StoredWorkspaceLayout::to_json_text() const { return json::to_string(to_json(*this)); }

json::ReadResult<StoredWorkspaceLayout> StoredWorkspaceLayout::from_json_text(std::string_view text) {
  return core::models::from_json_text<StoredWorkspaceLayout>(text);
}

}  // namespace ostrel::workspace::layout

namespace ostrel::workspace {

Result<WorkspaceLayout> WorkspaceService::layout(std::string_view workspace_id) const {
  // Fetched first so that an error for the workspace itself is returned before its settings are
  // read. Its updated_at also dates the default layout when there is no settings row.
  OSTREL_TRY_ASSIGN(auto workspace, get(workspace_id));
  OSTREL_TRY_ASSIGN(auto row, db_.query_one("SELECT layout_json, updated_at FROM workspace_settings WHERE "
                                            "workspace_id = ?1 AND deleted_at IS NULL",
                                            {core::sqlite::Param(workspace_id)}));
  // A workspace written without its settings (by another process, an older build) has the
  // default layout until one is saved.
  if (!row) return layout::parse_layout(workspace_id, "{}", workspace.updated_at);
  OSTREL_TRY_ASSIGN(std::string layout_json, row->text("layout_json"));
  OSTREL_TRY_ASSIGN(std::string updated_at, row->text("updated_at"));
  return layout::parse_layout(workspace_id, layout_json, updated_at);
}

Result<WorkspaceLayout> WorkspaceService::update_layout(std::string_view workspace_id,
                                                        const WorkspaceLayout& layout) const {
  OSTREL_TRY(get(workspace_id));
  // Validation comes before the write, so a refused layout leaves the stored one as it was. Before
  // `::` only namespaces and types are looked up, which is why `layout::` still means the
  // namespace although the parameter has the same name.
  OSTREL_TRY_ASSIGN(auto stored, layout::StoredWorkspaceLayout::try_from_layout(workspace_id, layout));
  // A workspace written without its settings (or with them deleted) gets them with this layout.
  OSTREL_TRY(db_.execute("INSERT INTO workspace_settings (workspace_id, layout_json, created_at, updated_at, revision, "
                         "sync_status) VALUES (?1, ?2, ?3, ?3, 1, 'pending') ON CONFLICT (workspace_id) DO UPDATE SET "
                         "layout_json = excluded.layout_json, updated_at = excluded.updated_at, deleted_at = NULL, "
                         "revision = revision + 1, sync_status = 'pending'",
                         {core::sqlite::Param(workspace_id), core::sqlite::Param(stored.to_json_text()),
                          core::sqlite::Param(rfc3339_now())}));
  // Reads the layout back, so the caller sees it with the defaults applied: a height saved as 0
  // returns as the default height. `this->` is needed because the parameter hides the method's
  // name.
  return this->layout(workspace_id);
}

}  // namespace ostrel::workspace
