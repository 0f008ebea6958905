// The health summary returned to the web interface and the MCP health tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::models {

inline constexpr std::string_view kAppName = "Ostrel";

struct SystemHealth {
  std::string app_name;
  bool storage_ready = false;
  bool command_bus_ready = false;
  std::vector<std::string> ai_reserved_capabilities;

  friend bool operator==(const SystemHealth&, const SystemHealth&) = default;
};
// The summary of a running program: the product name, the two flags as given and the
// reserved capability ids.
SystemHealth system_health(bool storage_ready, bool command_bus_ready);

// {"appName":..,"storageReady":..,"commandBusReady":..,"aiReservedCapabilities":[..]}, in
// this order.
constexpr auto record_description(std::type_identity<SystemHealth>) {
  using R = SystemHealth;
  using record::field;
  return record::describe<R>("SystemHealth", record::Forms::Write, field("appName", &R::app_name),
                             field("storageReady", &R::storage_ready), field("commandBusReady", &R::command_bus_ready),
                             field("aiReservedCapabilities", &R::ai_reserved_capabilities));
}
// The compact text of to_json.
std::string to_json_string(const SystemHealth& health);

}  // namespace ostrel::core::models
