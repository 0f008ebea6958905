// Helpers of the send with scripts: the script input of one phase, the variable copies and
// the cancelled result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::bus {
class CommandBus;
}

namespace ostrel::bus::api_script_commands {

// Writes the history row of a sent request, then, with `details`, its "api.send_request"
// activity on that row, in one transaction: one commit per send.
core::Status record_sent_request(const CommandBus& bus, std::string_view workspace_id,
                                 const http::ApiClientService::SentExchange& sent, const core::json::Value& details);
// Writes the history row alone (a send that records no activity).
core::Status record_sent_history(const CommandBus& bus, const http::ApiClientService::SentExchange& sent);

core::models::ScriptVariable script_variable_from_key_value(const core::models::KeyValue& kv);
core::models::KeyValue key_value_from_script_variable(const core::models::ScriptVariable& v);

// The input of one phase: the environment's variables in order (disabled and secret ones
// with their values; hasEnvironment false and an empty list without one), the request's
// method, url, every header and its body, and the redactions: the non-empty values of the
// environment variables that are secret or have a sensitive key, of the temporary variables
// with a sensitive key, and of the request (and response) headers whose name is sensitive or
// "set-cookie" (ASCII case ignored), then the request's own runtime secret values and the
// given secret values of its variable resolution, each once, in the order met.
http::script_runtime::ScriptRunInput script_input(http::script_runtime::ScriptPhase phase,
                                                  const core::models::ApiRequestInput& input,
                                                  const std::optional<core::models::WorkspaceEnvironment>& environment,
                                                  std::vector<core::models::ScriptVariable> variables,
                                                  std::optional<http::script_runtime::ScriptResponseContext> response,
                                                  const std::vector<std::string>& secret_values);

// No response, httpError "API request cancelled: cancelled by user", httpErrorCode
// "API_CANCELLED" and the two script results.
core::models::RequestExecutionResult cancelled_execution(core::models::ScriptExecutionResult pre_request,
                                                         core::models::ScriptExecutionResult post_response);

// The phase's result of a script outcome.
core::models::ScriptExecutionResult execution_result(const http::script_runtime::ScriptRunOutcome& outcome);

}  // namespace ostrel::bus::api_script_commands
