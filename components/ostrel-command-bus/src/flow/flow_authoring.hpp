// The rules for what a flow action's arguments may hold, how an API action's arguments
// change the request it names, and how SSH inputs and failure diagnostics are read and
// scrubbed. Plain functions over JSON; every failure is a coded validation error.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::bus::flow_authoring {

// The argument keys an API action accepts.
inline constexpr std::array<std::string_view, 6> kApiArgumentKeys = {"url",   "body",         "headers",
                                                                     "query", "headersPatch", "queryPatch"};

// The member `key` of an object, or null when it has none.
const core::json::Value& member_or_null(const core::json::Value& object, std::string_view key);

// True when an SSH action's arguments hold "workspaceDefaults": true.
bool uses_workspace_defaults(const core::json::Value& arguments);

// The arguments of an API action; references pass where allowed.
core::Status validate_api_arguments(const core::json::Value& arguments, bool allow_references);

// Whether a value is a valid {"$ref": "/inputs/…" or "/steps/…"} object; an object holding
// "$ref" that is not one fails with "FLOW_INVALID_REFERENCE".
core::Result<bool> api_reference(const core::json::Value& value);

// Applies resolved API arguments to a request in ApiRequestInput's JSON form. After a
// failure the request must be dropped.
core::Status apply_api_arguments(core::json::Value& request, const core::json::Value& arguments);

// The "sql" argument of a database action: one statement in the driver's dialect.
core::Status validate_sql_argument(const core::json::Value& arguments, std::string_view driver);

// The inputs map of an SSH action: declared inputs from "inputs", else from the workspace
// defaults.
core::Result<FlowTextMap> ssh_inputs(const core::json::Value& arguments, std::span<const std::string> declared_inputs,
                                     const FlowTextMap& workspace_defaults, bool allow_references);

// True when a value is bound to a sensitive field.
bool sensitive_binding(const core::json::Value& value);

// Appends the text of every leaf of a value.
void secret_leaves(const core::json::Value& value, std::vector<std::string>& out);

// Replaces every secret inside the text leaves of a value by "<redacted>".
void scrub_diagnostics(core::json::Value& value, std::span<const std::string> secrets);

}  // namespace ostrel::bus::flow_authoring
