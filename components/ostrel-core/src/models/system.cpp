#include "ostrel/core/models/system.hpp"

#include "ostrel/core/ai_reserved.hpp"

namespace ostrel::core::models {

SystemHealth system_health(bool storage_ready, bool command_bus_ready) {
  return SystemHealth{std::string(kAppName), storage_ready, command_bus_ready, ai_reserved::capability_ids()};
}

json::Value to_json(const SystemHealth& health) {
  json::Value out = json::Value::ordered_object();
  out.insert("appName", health.app_name);
  out.insert("storageReady", health.storage_ready);
  out.insert("commandBusReady", health.command_bus_ready);
  json::Array ids;
  ids.reserve(health.ai_reserved_capabilities.size());
  for (const auto& id : health.ai_reserved_capabilities) ids.push_back(id);
  out.insert("aiReservedCapabilities", std::move(ids));
  return out;
}

std::string to_json_string(const SystemHealth& health) { return json::to_string(to_json(health)); }

}  // namespace ostrel::core::models
