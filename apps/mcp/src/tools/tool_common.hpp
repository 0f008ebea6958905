// What the sources of many tools share: their annotations, the form of a read record, and the
// refusal of connection fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools {

inline constexpr ToolAnnotations kRead{
    .read_only = true, .destructive = false, .idempotent = true, .open_world = false};
inline constexpr ToolAnnotations kWrite{};
// Changes or replaces what is there: the earlier values are gone.
inline constexpr ToolAnnotations kOverwrite{
    .read_only = false, .destructive = true, .idempotent = false, .open_world = false};
inline constexpr ToolAnnotations kDelete{
    .read_only = false, .destructive = true, .idempotent = false, .open_world = false};

// `record` under `key`, beside where the read came from.
inline core::json::Value with_source(std::string_view key, core::json::Value record) {
  core::json::Value v = core::json::Value::object();
  v.insert(std::string(key), std::move(record));
  v.insert("source", kReadSource);
  return v;
}

inline ToolCallError invalid_fields() { return ToolCallError::invalid_arguments("Invalid connection fields."); }

}  // namespace ostrel::mcp::tools
