// Feeds arbitrary messages to the MCP server's JSON-RPC dispatch over an in-memory store: any
// message that parses gets at most one reply, and every reply is a JSON-RPC 2.0 object with
// either a result or an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/server.hpp"

namespace json = ostrel::core::json;

namespace {

const ostrel::mcp::McpServer& server() {
  static const auto* instance = [] {
    auto adapter = ostrel::mcp::LocalCommandBusAdapter::from_storage_mode(ostrel::mcp::StorageMode::Ephemeral);
    if (!adapter) std::abort();
    return new ostrel::mcp::McpServer(std::shared_ptr<ostrel::mcp::CommandBusAdapter>(*adapter));
  }();
  return *instance;
}

void require(bool ok, const char* what, const json::Value& reply) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%s\n", what, json::to_string(reply).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto reply = server().handle_message(*message);
  if (!reply) return 0;
  require(reply->is_object(), "a reply is an object", *reply);
  const auto* version = reply->find("jsonrpc");
  require(version != nullptr && version->is_string() && version->as_string() == "2.0", "a reply says 2.0", *reply);
  require((reply->find("result") != nullptr) != (reply->find("error") != nullptr), "a result or an error", *reply);
  return 0;
}
