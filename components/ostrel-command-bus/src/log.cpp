#include "log.hpp"

#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::bus::detail {

namespace {
thread_local LogObserver* g_observer = nullptr;
}

LogObserver* set_log_observer(LogObserver* observer) noexcept {
  LogObserver* previous = g_observer;
  g_observer = observer;
  return previous;
}

void log_warning(std::string_view target, std::string_view message) {
  if (g_observer != nullptr) g_observer->on_warning(target, message);
  core::json::Value fields = core::json::Value::object();
  fields.insert("message", core::json::Value(message));
  diag::log_operation_event("command_bus_warning", "command_bus", target, "warning", std::nullopt, std::nullopt,
                            fields);
}

}  // namespace ostrel::bus::detail
