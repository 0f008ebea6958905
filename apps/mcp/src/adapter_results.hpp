// What the command-bus adapter's operations share when they turn the bus's answers into
// adapter results.
#pragma once

#include <string_view>
#include <utility>

#include "ostrel/mcp/adapter.hpp"

namespace ostrel::mcp::adapter_results {

// Operations after shutdown never reach the bus; the process is ending.
inline CommandBusAdapterError shut_down() {
  return CommandBusAdapterError{.code = "INTERNAL_ERROR", .message = "command-bus runtime already shut down"};
}

// The bus's answer, or the operation's fixed message over the bus's error code.
template <class T>
AdapterResult<T> mapped(core::Result<T> result, std::string_view message) {
  if (!result) return std::unexpected(CommandBusAdapterError::from_app_error(message, result.error()));
  return std::move(*result);
}

}  // namespace ostrel::mcp::adapter_results
