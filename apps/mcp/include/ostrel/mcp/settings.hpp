// The settings ostrel-mcp reads from its environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace ostrel::mcp {

inline constexpr std::chrono::seconds kMaxIdleLimit{86400};

// OSTREL_MCP_IDLE_TIMEOUT_SECS: trimmed, one optional leading "+", then decimal digits that
// fit 64 bits; 0 and anything else give no limit; at most a day.
std::optional<std::chrono::seconds> idle_limit_from(std::optional<std::string_view> value);
std::optional<std::chrono::seconds> idle_limit_from_env();

}  // namespace ostrel::mcp
