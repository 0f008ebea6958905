// What an API send reads before its exchange, as pieces that run on a caller's connection,
// so that a send can read them all in one read transaction.
#pragma once

#include <optional>
#include <string>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/workspace/variable_resolver.hpp"

namespace ostrel::bus::api_send_reads {

// The stored "api_request_timeout_ms" text, if any.
Result<std::optional<std::string>> timeout_setting_on(core::sqlite::Connection& conn);
// Sets timeoutMs to the effective timeout from the request's own and the stored text, with
// the errors of resolve_desktop_api_timeout.
Result<core::models::ApiRequestInput> apply_timeout_setting(core::models::ApiRequestInput input,
                                                            const std::optional<std::string>& stored);
// resolve_api_request_input_for_environment with variables already read.
Result<ResolvedApiRequest> resolve_request_with(const CommandBus& bus,
                                                const workspace::WorkspaceVariableResolver& resolver,
                                                core::models::ApiRequestInput input);

}  // namespace ostrel::bus::api_send_reads
