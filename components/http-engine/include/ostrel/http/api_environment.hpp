// The environment an API send uses, and the expansion of a request's {{variable}}
// placeholders before it is sent. Nothing here writes to the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::http::api_environment {

// A request ready to send and the values that must be kept out of what the send records.
struct ResolvedApiRequest {
  core::models::ApiRequestInput input;
  std::vector<std::string> secret_values;
};

// A given id is trimmed (Validation "environment id cannot be empty" when blank) and must
// name a live environment of the live workspace; without one, the workspace's active
// environment, if any.
core::Result<std::optional<std::string>> resolve_api_environment_id(const workspace::WorkspaceService& workspaces,
                                                                    std::string_view workspace_id,
                                                                    std::optional<std::string_view> environment_id);

// Expands the placeholders of the URL, the auth JSON (string by string), the body (multipart
// parts: keys of enabled parts and values of enabled text parts), and every header and query
// key and value, with the workspace's variables, the environment's (when given and not
// blank) and the input's temporary variables; then applies the request's auth.
core::Result<ResolvedApiRequest> resolve_api_request_input_for_environment(
    const workspace::WorkspaceService& workspaces, const ApiClientService& api,
    std::optional<std::string_view> environment_id, core::models::ApiRequestInput input);

// The older environment shape: each variable becomes {key, value, enabled}.
core::models::ApiEnvironment legacy_api_environment(core::models::WorkspaceEnvironment environment);

}  // namespace ostrel::http::api_environment
