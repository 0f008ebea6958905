#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/json_result.hpp"

#include <utility>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

namespace {

using json::RecordReader;
using json::Value;

// The inputs of this module are read from JSON objects only.
constexpr json::RecordOptions kObjectOnly{.allow_array = false};

}  // namespace

// ------------------------------------------------------------------ workspaces

Result<Workspace> Workspace::from_row(const sqlite::Row& row) { return record::read_row<Workspace>(row); }

std::string Workspace::serialize() const { return to_json_text(*this); }

std::string WorkspaceState::body() const { return to_json_text(*this); }

// ------------------------------------------------------------------ variables

Result<WorkspaceVariable> WorkspaceVariable::from_row(const sqlite::Row& row) {
  return record::read_row<WorkspaceVariable>(row);
}

std::string WorkspaceVariable::serialize() const { return to_json_text(*this); }

Result<WorkspaceEnvironmentVariable> WorkspaceEnvironmentVariable::from_row(const sqlite::Row& row) {
  return record::read_row<WorkspaceEnvironmentVariable>(row);
}

std::string WorkspaceEnvironmentVariable::serialize() const { return to_json_text(*this); }

std::string WorkspaceEnvironment::serialize() const { return to_json_text(*this); }

Value to_json(const WorkspaceEnvironment& e) {
  Value o = Value::ordered_object();
  o.insert("id", e.id);
  o.insert("workspaceId", e.workspace_id);
  o.insert("name", e.name);
  o.insert("sortOrder", e.sort_order);
  o.insert("isActive", e.is_active);
  o.insert("variables", to_json_array(e.variables));
  o.insert("createdAt", e.created_at);
  o.insert("updatedAt", e.updated_at);
  o.insert("deletedAt", json_or_null(e.deleted_at));
  o.insert("revision", e.revision);
  return o;
}

json::ReadStatus from_json(const Value& v, WorkspaceVariableInput& out) {
  RecordReader r(v, "WorkspaceVariableInput",
                 {"id", "key", "value", "isSecret", "isEnabled", "description", "sortOrder"}, kObjectOnly);
  WorkspaceVariableInput in;
  r.optional("id", in.id);
  r.required("key", in.key);
  r.required("value", in.value);
  r.defaulted("isSecret", in.is_secret);
  r.defaulted("isEnabled", in.is_enabled);
  r.optional("description", in.description);
  r.defaulted("sortOrder", in.sort_order);
  return finish_record(r, in, out);
}

Result<WorkspaceVariableInput> WorkspaceVariableInput::deserialize(const Value& v) {
  return from_value<WorkspaceVariableInput>(v);
}

// ------------------------------------------------------------------ layout

Value to_json(const WorkspaceLayoutTab& t) {
  Value o = Value::ordered_object();
  o.insert("id", t.id);
  o.insert("title", t.title);
  o.insert("kind", t.kind);
  return o;
}

json::ReadStatus from_json(const Value& v, WorkspaceLayoutTab& out) {
  RecordReader r(v, "WorkspaceLayoutTab", {"id", "title", "kind"}, kObjectOnly);
  WorkspaceLayoutTab t;
  r.required("id", t.id);
  r.required("title", t.title);
  r.required("kind", t.kind);
  return finish_record(r, t, out);
}

Value WorkspaceLayoutTab::serialize(const std::vector<WorkspaceLayoutTab>& tabs) { return to_json_array(tabs); }

Result<WorkspaceLayoutTab> WorkspaceLayoutTab::deserialize(const Value& v) { return from_value<WorkspaceLayoutTab>(v); }

Value to_json(const WorkspaceSidebarWidths& w) {
  Value o = Value::ordered_object();
  o.insert("api", w.api);
  o.insert("ssh", w.ssh);
  o.insert("database", w.database);
  o.insert("flow", w.flow);
  return o;
}

json::ReadStatus from_json(const Value& v, WorkspaceSidebarWidths& out) {
  RecordReader r(v, "WorkspaceSidebarWidths", {"api", "ssh", "database", "flow"}, kObjectOnly);
  WorkspaceSidebarWidths w;
  r.required("api", w.api);
  r.required("ssh", w.ssh);
  r.required("database", w.database);
  r.defaulted("flow", w.flow);
  return finish_record(r, w, out);
}

Value WorkspaceSidebarWidths::serialize() const { return to_json(*this).sorted(); }

Result<WorkspaceSidebarWidths> WorkspaceSidebarWidths::deserialize(const Value& v) {
  return from_value<WorkspaceSidebarWidths>(v);
}

Value to_json(const WorkspaceLayout& l) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", l.workspace_id);
  o.insert("sidebarCollapsed", l.sidebar_collapsed);
  o.insert("activeTabId", l.active_tab_id);
  o.insert("tabs", WorkspaceLayoutTab::serialize(l.tabs));
  o.insert("selectedApiRequestId", json_or_null(l.selected_api_request_id));
  o.insert("selectedDatabaseConnectionId", json_or_null(l.selected_database_connection_id));
  o.insert("selectedSshConnectionId", json_or_null(l.selected_ssh_connection_id));
  o.insert("sidebarWidths", to_json(l.sidebar_widths));
  o.insert("bottomPanelHeight", l.bottom_panel_height);
  o.insert("rightInspectorWidth", l.right_inspector_width);
  o.insert("updatedAt", l.updated_at);
  return o;
}

std::string WorkspaceLayout::body() const { return to_json_text(*this); }

json::ReadStatus from_json(const Value& v, WorkspaceLayout& out) {
  RecordReader r(v, "WorkspaceLayout",
                 {"workspaceId", "sidebarCollapsed", "activeTabId", "tabs", "selectedApiRequestId",
                  "selectedDatabaseConnectionId", "selectedSshConnectionId", "sidebarWidths", "sidebarWidth",
                  "bottomPanelHeight", "rightInspectorWidth", "updatedAt"},
                 kObjectOnly);
  WorkspaceLayout l;
  r.required("workspaceId", l.workspace_id);
  r.required("sidebarCollapsed", l.sidebar_collapsed);
  r.required("activeTabId", l.active_tab_id);
  r.required("tabs", l.tabs);
  r.optional("selectedApiRequestId", l.selected_api_request_id);
  r.optional("selectedDatabaseConnectionId", l.selected_database_connection_id);
  r.optional("selectedSshConnectionId", l.selected_ssh_connection_id);
  r.defaulted("sidebarWidths", l.sidebar_widths);
  r.optional("sidebarWidth", l.sidebar_width);
  r.defaulted("bottomPanelHeight", l.bottom_panel_height);
  r.defaulted("rightInspectorWidth", l.right_inspector_width);
  r.required("updatedAt", l.updated_at);
  return finish_record(r, l, out);
}

Result<WorkspaceLayout> WorkspaceLayout::deserialize(const Value& v) { return from_value<WorkspaceLayout>(v); }

}  // namespace ostrel::core::models
