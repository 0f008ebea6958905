/*
 * Passes each warning first to the observer installed on the calling thread, if there is one, and
 * then to the diagnostics log. The observer pointer is thread-local and not owned, so whoever
 * installs one must put the previous one back before it is destroyed.
 */
#include "log.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "ostrel/diag/diag.hpp"

namespace ostrel::bus::detail {

namespace {
thread_local LogObserver* g_observer = nullptr;
}

LogObserver* set_log_observer(LogObserver* observer) noexcept { return std::exchange(g_observer, observer); }

void log_warning(std::string_view target, std::string_view message) {
  if (g_observer != nullptr) g_observer->on_warning(target, message);
  diag::log_warning(message);
}

std::vector<std::string> log_unrecorded_activity(std::string_view target, std::string_view action,
                                                 const core::Status& recorded) {
  if (recorded) return {};
  std::string warning = fmt::format("{} activity was not recorded: {}", action, recorded.error().message());
  log_warning(target, warning);
  return {std::move(warning)};
}

}  // namespace ostrel::bus::detail
