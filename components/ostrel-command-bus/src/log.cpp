#include "log.hpp"

#include <string>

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
  diag::log_warning(message);
}

}  // namespace ostrel::bus::detail
