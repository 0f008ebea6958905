// The MCP server's JSON-RPC methods: initialize, ping, tools/list and tools/call, and the
// reply objects of the protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerVersion = "0.11.0";

namespace protocol {
// {"id":id,"jsonrpc":"2.0","result":result}
core::json::Value success(core::json::Value id, core::json::Value result);
// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
core::json::Value error(core::json::Value id, std::int64_t code, std::string_view message);
}  // namespace protocol

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

class McpServer {
 public:
  // Builds the registry of every tool and logs "mcp_tools_registered".
  explicit McpServer(std::shared_ptr<CommandBusAdapter> adapter);
  // Over a registry of the caller's (tests).
  explicit McpServer(ToolRegistry registry);

  // One response, or nothing for notifications and malformed messages without an id.
  std::optional<core::json::Value> handle_message(const core::json::Value& message) const;

  std::expected<core::json::Value, RpcError> initialize(const core::json::Value* params) const;
  std::expected<core::json::Value, RpcError> call_tool(const core::json::Value* params) const;
  core::json::Value list_tools() const;

  const ToolRegistry& registry() const noexcept { return registry_; }

 private:
  ToolRegistry registry_;
};

// The `code` of the error in the first text item of an isError result, if any.
std::optional<std::string> tool_result_error_code(const core::json::Value& result);

// The fixed `instructions` text of the initialize answer.
std::string_view instructions_text();

}  // namespace ostrel::mcp
