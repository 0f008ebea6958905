// Argument readers and workspace resolution shared by the API tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools::api_support {

// Absent or "": nothing; a string: as given; anything else (null included):
// "argument `key` must be a string".
ToolResult<std::optional<std::string>> parse_optional_string(const core::json::Value& arguments, std::string_view key);
// The trimmed string. Absent, null or not a string: "<tool> requires argument `key`";
// blank: "<tool> argument `key` cannot be empty".
ToolResult<std::string> parse_required_string(const core::json::Value& arguments, std::string_view key,
                                              std::string_view tool);
// Absent: nothing; a boolean: it; anything else: "argument `key` must be a boolean".
ToolResult<std::optional<bool>> parse_optional_bool(const core::json::Value& arguments, std::string_view key);
// `workspaceId` as given, or the active workspace's id when it is absent or empty.
ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const core::json::Value& arguments);
// Asks for the payload-bound confirmation when the call runs under the guarded policy.
ToolResult<void> confirm_if_guarded(const CallPolicy& policy, const core::json::Value& arguments,
                                    std::string_view action, std::string_view reason, core::json::Value payload);
// A confirmation covers the call's payload and what the saved connection reached when it
// was asked (connection_target, in the payload as "target"); the run carries that target as
// its expected target, and the engine refuses it (RowConflict) when the connection was
// changed since. That refusal as the tool's error: CONFIRMATION_TARGET_CHANGED with a
// sentence; none for any other failure.
std::optional<ToolCallError> target_changed(const CommandBusAdapterError& error);
// That refusal itself: for a confirmation whose targets changed between the question and
// the confirmed call (confirmation::TargetsChanged), and for the engine's RowConflict.
ToolCallError target_changed_error();

// ---------------------------------------------------------------- requests, sends, history

inline constexpr std::size_t kPreviewBytes = 20480;

// COMMAND_BUS_RESULT_MISMATCH "The command-bus returned an unexpected result.".
ToolCallError result_mismatch();
// TOOL_RESULT_SERIALIZATION_FAILED "The tool result could not be serialized.".
ToolCallError serialization_failed();

// `body`: absent gives the fallback, null none, a string (also "") itself; anything else:
// "argument `body` must be a string or null".
ToolResult<std::optional<std::string>> parse_optional_body(const core::json::Value& arguments,
                                                           std::optional<std::string> fallback);
// `timeoutMs`: absent or null give 60000; an unsigned 64-bit integer is taken as it is;
// another number: "... must be a non-negative integer"; another type: "... must be a number".
ToolResult<std::uint64_t> parse_optional_timeout(const core::json::Value& arguments);
// `limit`: absent gives 50; a signed 64-bit integer is clamped to 1..200; another number:
// "... must be a positive integer"; null or another type: "... must be a number".
ToolResult<std::int64_t> parse_optional_history_limit(const core::json::Value& arguments);
// `parentFolderId`, else its alias `parentId` (both read, so either may fail).
ToolResult<std::optional<std::string>> parse_parent_folder_id(const core::json::Value& arguments);
// A non-empty `authJson` as it stands, else `auth` (absent or null: none) as compact JSON.
ToolResult<std::optional<std::string>> parse_auth_json(const core::json::Value& arguments);
// Headers or query pairs: none or null give none; an object one enabled entry per member in
// key order (non-string values as their JSON text); an array of {key, value, enabled}
// objects or [key, value, enabled] triples.
ToolResult<std::vector<core::models::KeyValue>> parse_key_values(const core::json::Value* value);
// "json" for text that (trimmed) starts with { or [ and parses, "xml" for one that starts
// with <, else "text".
std::string guess_body_type(std::string_view text);
// The live saved request by id, in any workspace.
ToolResult<core::models::ApiSavedRequest> get_saved_request(CommandBusAdapter& adapter, std::string_view request_id);
// {id, workspaceId, collectionId, parentId, name, method, url (safe_request_url), hasBody,
// headerCount, updatedAt}.
core::json::Value safe_request_summary(const core::models::ApiSavedRequest& request);
// An object whose `key` is sensitive gets its `value` masked (added as "[mask empty]" when
// missing or not a string); anything else passes unchanged.
core::json::Value mask_key_value_entry(core::json::Value entry);
// The text as a JSON array (else empty), each element through mask_key_value_entry.
core::json::Value mask_kv_json_array(std::string_view text);
// The row of `stored` (an array of {key, value, ...} objects) that `given` reads as, when an
// answer shows each stored row through `shown`: the first with the same key whose shown value
// is the given row's value. None for a row edited around a mask: it is stored as typed, since
// restoring a partial mask would let a caller move a stored secret into text of its own.
const core::json::Value* shown_row_source(const core::json::Value& given, const core::json::Value& stored,
                                          core::json::Value (*shown)(core::json::Value));
// The body masked by redact_body under the kind guess_body_type finds, cut to 20480 bytes.
struct BodyPreview {
  std::string text;
  bool truncated = false;
};
BodyPreview redact_and_truncate(std::string_view body);

}  // namespace ostrel::mcp::tools::api_support

namespace ostrel::mcp::tools {
// get_request, send_request, create_request, update_request, delete_request
std::vector<RegisteredTool> api_request_tools();
// list_history, get_history
std::vector<RegisteredTool> api_history_tools();
// create/update/delete_environment, set/delete_environment_variable, list_environments
std::vector<RegisteredTool> api_environment_tools();
}  // namespace ostrel::mcp::tools
