#include "ostrel/core/models/system.hpp"

#include "ostrel/core/ai_reserved.hpp"

namespace ostrel::core::models {

SystemHealth system_health(bool storage_ready, bool command_bus_ready) {
  return SystemHealth{std::string(kAppName), storage_ready, command_bus_ready, ai_reserved::capability_ids()};
}

std::string to_json_string(const SystemHealth& health) { return json::to_string(to_json(health)); }

}  // namespace ostrel::core::models
