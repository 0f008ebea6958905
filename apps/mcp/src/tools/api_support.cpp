#include "tools/api_support.hpp"

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"

namespace ostrel::mcp::tools::api_support {

namespace json = core::json;

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

ToolResult<std::optional<std::string>> parse_optional_string(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a string"));
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

ToolResult<std::string> parse_required_string(const json::Value& arguments, std::string_view key,
                                              std::string_view tool) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments(std::string(tool) + " requires argument " + quoted(key)));
  const std::string_view trimmed = core::text::trim(v->as_string());
  if (trimmed.empty())
    return std::unexpected(
        ToolCallError::invalid_arguments(std::string(tool) + " argument " + quoted(key) + " cannot be empty"));
  return std::string(trimmed);
}

ToolResult<std::optional<bool>> parse_optional_bool(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool())
    return std::unexpected(ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a boolean"));
  return v->as_bool();
}

ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto given, parse_optional_string(arguments, "workspaceId"));
  if (given) return std::move(*given);
  auto read = adapter.execute_read(read::CurrentWorkspace{});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  const auto* current = std::get_if<CurrentWorkspaceResult>(&*read);
  if (current == nullptr)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  return current->workspace_id;
}

ToolResult<void> confirm_if_guarded(const CallPolicy& policy, const json::Value& arguments, std::string_view action,
                                    std::string_view reason, json::Value payload) {
  if (policy.resolved_policy != "guarded") return {};
  auto confirmed = confirmation::ensure_confirmed(arguments, action, reason, std::move(payload));
  if (!confirmed)
    return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  return {};
}

}  // namespace ostrel::mcp::tools::api_support
