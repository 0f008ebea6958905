#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/json_result.hpp"

#include <utility>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

namespace {

using json::Value;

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

Result<WorkspaceVariableInput> WorkspaceVariableInput::deserialize(const Value& v) {
  return from_value<WorkspaceVariableInput>(v);
}

// ------------------------------------------------------------------ layout

Value WorkspaceLayoutTab::serialize(const std::vector<WorkspaceLayoutTab>& tabs) { return to_json_array(tabs); }

Result<WorkspaceLayoutTab> WorkspaceLayoutTab::deserialize(const Value& v) { return from_value<WorkspaceLayoutTab>(v); }

Value WorkspaceSidebarWidths::serialize() const { return to_json(*this).sorted(); }

Result<WorkspaceSidebarWidths> WorkspaceSidebarWidths::deserialize(const Value& v) {
  return from_value<WorkspaceSidebarWidths>(v);
}

std::string WorkspaceLayout::body() const { return to_json_text(*this); }

Result<WorkspaceLayout> WorkspaceLayout::deserialize(const Value& v) { return from_value<WorkspaceLayout>(v); }

}  // namespace ostrel::core::models
