// Sending saved and ad-hoc API requests for the MCP server: a saved request becomes a request
// input with the server's own timeout rule, and the sends without scripts take the token of
// the call bound, so that the bound really stops an exchange in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/api.hpp"

namespace ostrel::mcp::api_execution {

inline constexpr std::uint64_t kDefaultTimeoutMs = 60000;

// Absent: 60000; at most 2^53 - 1, else Validation "API request timeout must be between 0
// and 9007199254740991 milliseconds".
core::Result<std::uint64_t> mcp_timeout(std::optional<std::uint64_t> timeout_ms);

// The live saved request as a request input: its stored fields, its header and query lists
// (text that does not read gives an empty list), no multipart parts or temporary variables,
// and the MCP timeout in place of its stored timeout. NotFound "api request" also when a
// given workspace is not the request's own.
core::Result<core::models::ApiRequestInput> saved_request_input(const bus::CommandBus& bus,
                                                                std::optional<std::string_view> workspace_id,
                                                                std::string_view request_id,
                                                                std::optional<std::uint64_t> timeout_ms);

// Sends the saved request without its scripts, with the workspace's active environment.
// Records no activity.
core::Result<core::models::ApiResponse> execute_saved_api_request_in_workspace(
    const bus::CommandBus& bus, std::optional<std::string_view> workspace_id, std::string_view request_id,
    std::optional<std::uint64_t> timeout_ms, const core::CancelToken& cancel);
// The same in the active workspace.
core::Result<core::models::ApiResponse> execute_saved_api_request(const bus::CommandBus& bus,
                                                                  std::string_view request_id,
                                                                  std::optional<std::uint64_t> timeout_ms,
                                                                  const core::CancelToken& cancel);

// Sends the saved request with its scripts under the execution id, through the bus's
// scripted send (which registers the id, so that cancel_api_request stops it).
core::Result<core::models::RequestExecutionResult> execute_saved_api_request_with_scripts_controlled_in_workspace(
    const bus::CommandBus& bus, std::optional<std::string_view> workspace_id, std::string_view request_id,
    std::optional<std::string_view> environment_id, std::string_view execution_id,
    std::optional<std::uint64_t> timeout_ms);

// Validation "API request URL must use http or https" for a URL of another scheme; text that
// does not parse as a URL passes (the sender refuses it).
core::Status require_http_url(std::string_view url);

// The bus's plain send in an environment (the request's timeout, else the stored
// preference; "api.send_request" recorded), stopped by the token. Only http and https URLs
// (after variable resolution) are sent.
core::Result<core::models::ApiResponse> send_api_request_in_environment(const bus::CommandBus& bus,
                                                                        core::models::ApiRequestInput input,
                                                                        std::optional<std::string_view> environment_id,
                                                                        const core::CancelToken& cancel);

}  // namespace ostrel::mcp::api_execution
