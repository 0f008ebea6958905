#include "ostrel/mcp/settings.hpp"

#include <cstdint>
#include <cstdlib>

#include "ostrel/core/text.hpp"

namespace ostrel::mcp {

std::optional<std::chrono::seconds> idle_limit_from(std::optional<std::string_view> value) {
  if (!value || !core::text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view digits = core::text::trim(*value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - d) / 10) return std::nullopt;
    seconds = seconds * 10 + d;
  }
  if (seconds == 0) return std::nullopt;
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxIdleLimit.count()));
}

std::optional<std::chrono::seconds> idle_limit_from_env() {
  const char* value = std::getenv("OSTREL_MCP_IDLE_TIMEOUT_SECS");
  return idle_limit_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace ostrel::mcp
