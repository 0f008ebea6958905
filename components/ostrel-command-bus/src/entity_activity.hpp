// The activity of a command on one entity of a workspace, shared by the variable and
// environment commands and the tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/bus/command_bus.hpp"

namespace ostrel::bus::workspace_variable_commands {

// Activity with the workspace id, the action, an optional target and empty details.
CommandActivity entity_activity(std::string_view workspace_id, std::string_view action,
                                std::optional<std::string_view> target_id);

// entity_activity with one count in the details under the given key.
CommandActivity counted_activity(std::string_view workspace_id, std::string_view action,
                                 std::optional<std::string_view> target_id, std::string key, std::size_t count);

}  // namespace ostrel::bus::workspace_variable_commands
