// The activity rows of the commands on API collections, folders and saved requests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "entity_activity.hpp"

namespace ostrel::bus::api_commands {

// The activity of one command with its target and details built from the given members.
inline CommandActivity activity(std::string_view workspace_id, std::string_view action, std::string_view target_id,
                                std::initializer_list<std::pair<const char*, core::json::Value>> details) {
  CommandActivity out = workspace_variable_commands::entity_activity(workspace_id, action, target_id);
  for (const auto& [key, value] : details) out.details.insert(key, value);
  return out;
}

// The JSON form of an optional id: the text, or null.
inline core::json::Value optional_id(const std::optional<std::string>& id) {
  return id ? core::json::Value(*id) : core::json::Value(nullptr);
}

}  // namespace ostrel::bus::api_commands
