/*
 * Holds the MCP tools under their names and runs calls to them. A registry is built once from a
 * list of tools, with an alias for each dotted name, and is refused if names clash. A call then
 * resolves its name, asks the policy gate, checks for cancellation and only then runs the handler.
 * Denials, confirmation requests and coded errors come back as ordinary results marked with
 * `isError`, shaped by the functions in `response`; the remaining error kinds go back to the
 * caller as errors.
 */
#include "ostrel/mcp/registry.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "ostrel/mcp/call_control.hpp"

namespace ostrel::mcp {

namespace json = core::json;

// The requested name travels in `message`, not in `code`, so whoever reports this error has to
// build the sentence around it.
ToolCallError ToolCallError::unknown_tool(std::string name) {
  return ToolCallError{.kind = Kind::UnknownTool, .code = {}, .message = std::move(name), .payload = {}};
}
ToolCallError ToolCallError::invalid_arguments(std::string message) {
  return ToolCallError{.kind = Kind::InvalidArguments, .code = {}, .message = std::move(message), .payload = {}};
}
// Code and message stay empty because everything is in the record:
// structured_confirmation_required reads `reason`, `confirmationText`, `confirmationHint` and
// `details` from it, and call() reads `riskLevel`.
ToolCallError ToolCallError::confirmation_required(json::Value record) {
  return ToolCallError{.kind = Kind::ConfirmationRequired, .code = {}, .message = {}, .payload = std::move(record)};
}
ToolCallError ToolCallError::policy_denied(json::Value denial) {
  return ToolCallError{.kind = Kind::PolicyDenied, .code = {}, .message = {}, .payload = std::move(denial)};
}
// Has no details of its own. The response carries an empty object in their place unless the
// payload is an object.
ToolCallError ToolCallError::coded(std::string code, std::string message) {
  return ToolCallError{.kind = Kind::Coded, .code = std::move(code), .message = std::move(message), .payload = {}};
}
ToolCallError ToolCallError::coded_with_details(std::string code, std::string message, json::Value details) {
  return ToolCallError{.kind = Kind::CodedWithDetails,
                       .code = std::move(code),
                       .message = std::move(message),
                       .payload = std::move(details)};
}
ToolCallError ToolCallError::from_adapter(const CommandBusAdapterError& error) {
  return coded(error.code, error.message);
}

// The strings are the names that MCP clients read, such as `inputSchema` and `readOnlyHint`. The
// C++ fields may be renamed, these keys may not.
json::Value to_json(const ToolDefinition& d) {
  json::Value annotations = json::Value::object();
  annotations.insert("readOnlyHint", d.annotations.read_only);
  annotations.insert("destructiveHint", d.annotations.destructive);
  annotations.insert("idempotentHint", d.annotations.idempotent);
  annotations.insert("openWorldHint", d.annotations.open_world);
  json::Value v = json::Value::object();
  v.insert("name", d.name);
  v.insert("title", d.title);
  v.insert("description", d.description);
  v.insert("inputSchema", d.input_schema);
  v.insert("outputSchema", d.output_schema);
  v.insert("annotations", std::move(annotations));
  return v;
}

// Refuses arguments that are not an object or that have a key outside `allowed`, and otherwise
// returns a copy of them. Only key names at the top level are checked, so missing keys and wrong
// value types are left to the caller.
ToolResult<json::Value> object_with_allowed_keys(const json::Value& arguments,
                                                 std::span<const std::string_view> allowed) {
  if (!arguments.is_object())
    return std::unexpected(ToolCallError::invalid_arguments("tool arguments must be a JSON object"));
  // Keeps the smallest unknown key, so the message does not depend on the order of the members:
  // with only `a` allowed, `{"z":1,"b":2}` names `b`. The view points into `arguments`, which
  // outlives it here.
  std::optional<std::string_view> first;
  for (const auto& member : arguments.as_object()) {
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || member.key == a;
    if (!ok && (!first || member.key.view() < *first)) first = member.key.view();
  }
  if (first)
    return std::unexpected(ToolCallError::invalid_arguments("unexpected tool argument `" + std::string(*first) + "`"));
  return arguments;
}

// Works in two passes. All canonical names are gathered first, so that an alias is also checked
// against tools that come later in the list.
std::expected<ToolRegistry, std::string> ToolRegistry::build(std::shared_ptr<CommandBusAdapter> adapter,
                                                             std::vector<RegisteredTool> tools, PolicyGate gate) {
  std::set<std::string, std::less<>> canonical;
  for (const auto& t : tools)
    if (!canonical.insert(t.definition.name).second)
      return std::unexpected("duplicate canonical MCP tool name `" + t.definition.name + "`");
  ToolRegistry registry;
  for (const auto& t : tools) {
    std::string alias = t.definition.name;
    // `api.send` gets the alias `api_send`. A name without a dot would be its own alias and is
    // skipped.
    for (char& c : alias)
      if (c == '.') c = '_';
    if (alias == t.definition.name) continue;
    if (canonical.contains(alias))
      return std::unexpected("MCP tool alias `" + alias + "` collides between `" + alias + "` and `" +
                             t.definition.name + "`");
    // Two dotted names can fall together although they differ: `a.b_c` and `a_b.c` both become
    // `a_b_c`. Refusing this keeps a call by alias from reaching whichever tool was registered
    // first.
    if (auto it = registry.aliases_.find(alias); it != registry.aliases_.end())
      return std::unexpected("MCP tool alias `" + alias + "` collides between `" + it->second + "` and `" +
                             t.definition.name + "`");
    registry.aliases_.emplace(std::move(alias), t.definition.name);
  }
  // Moved only after the loop, which still reads the names from `tools`. The aliases hold their
  // own copies of the names.
  registry.tools_ = std::move(tools);
  registry.adapter_ = std::move(adapter);
  registry.gate_ = std::move(gate);
  return registry;
}

// Joins the tools of all families in the order given, which is also the order of `tools_`. A clash
// of names or aliases prints its reason and aborts the process, so a tool added to any family
// needs a name that is unique across all of them.
ToolRegistry ToolRegistry::with_command_bus(std::shared_ptr<CommandBusAdapter> adapter) {
  std::vector<RegisteredTool> all;
  for (auto family : {tools::workspace_reads, tools::workspace_variable_tools, tools::api_tools, tools::database_tools,
                      tools::system_tools, tools::activity_tools, tools::flow_tools, tools::ssh_tools,
                      tools::connection_update_tools, tools::ssh_diagnostic_tools, tools::connection_management_tools})
    for (auto& t : family()) all.push_back(std::move(t));
  auto registry = build(std::move(adapter), std::move(all));
  if (!registry) {
    std::fprintf(stderr, "MCP tool registry rejected: %s\n", registry.error().c_str());
    std::abort();
  }
  return std::move(*registry);
}

// The canonical name wins, then the alias is tried; both give the canonical name. Matching is
// exact, including upper and lower case.
ToolResult<std::string> ToolRegistry::resolve_tool_name(std::string_view requested) const {
  for (const auto& t : tools_)
    if (t.definition.name == requested) return t.definition.name;
  if (auto it = aliases_.find(requested); it != aliases_.end()) return it->second;
  return std::unexpected(ToolCallError::unknown_tool(std::string(requested)));
}

namespace {

// The view points into the policy, so it must not outlive it. In call() the policy lives until the
// result has been built.
std::string_view risk_of(const CallPolicy& policy) { return policy.risk_level; }

}  // namespace

// An error return means that no result was built, as for an unknown tool or arguments the handler
// refused. A caller therefore has to look at `isError` too, since a denied or failed call arrives
// as a value.
ToolResult<json::Value> ToolRegistry::call(std::string_view requested, json::Value arguments) const {
  // The time runs from before the name lookup, so the reported duration includes the gate's reads
  // as well as the handler. A steady clock keeps it from going backwards when the system time is
  // changed.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  OSTREL_TRY_ASSIGN(std::string name, resolve_tool_name(requested));
  // Will be found: the resolved name comes either from `tools_` itself or from an alias whose
  // target build() took from the same list.
  const RegisteredTool* tool = nullptr;
  for (const auto& t : tools_)
    if (t.definition.name == name) tool = &t;

  // The gate is given the canonical name, so a call by alias meets the same rules. The arguments
  // are still whole here and are moved away only into the handler.
  auto policy = gate_(*adapter_, name, arguments);
  if (!policy) {
    ToolCallError& e = policy.error();
    switch (e.kind) {
      case ToolCallError::Kind::PolicyDenied: {
        const json::Value* env = e.payload.find("environmentType");
        const json::Value* risk = e.payload.find("riskLevel");
        // There is no CallPolicy after a refusal, so environment and risk come from the denial,
        // with "unknown" and "medium" where it has no text for them.
        return response::structured_policy_error(name, env && env->is_string() ? env->as_string() : "unknown",
                                                 risk && risk->is_string() ? risk->as_string() : "medium", elapsed(),
                                                 e.payload);
      }
      case ToolCallError::Kind::Coded:
      case ToolCallError::Kind::CodedWithDetails:
        return response::structured_tool_error_with_details(name, "unknown", "medium", elapsed(), e.code, e.message,
                                                            e.payload);
      default:
        return std::unexpected(std::move(e));
    }
  }
  // Asked after the gate because its reads can take time, during which the client may cancel. The
  // flag belongs to the current thread, so this sees a cancellation only when the call runs inside
  // with_cancellation on the same thread.
  if (call_control::is_cancelled())
    return response::structured_tool_error_with_details(
        name, policy->environment, risk_of(*policy), elapsed(), "MCP_CALL_CANCELLED",
        "The MCP call was cancelled before execution.", json::Value::object());

  auto outcome = tool->handler(*adapter_, *policy, std::move(arguments));
  if (outcome)
    return response::success_tool_result(name, policy->environment, risk_of(*policy), elapsed(), std::move(*outcome));
  ToolCallError& e = outcome.error();
  switch (e.kind) {
    // A handler asks for confirmation by returning this error. The risk falls back to "high" here
    // and not to the level from the policy.
    case ToolCallError::Kind::ConfirmationRequired: {
      const json::Value* risk = e.payload.find("riskLevel");
      return response::structured_confirmation_required(
          name, policy->environment, risk && risk->is_string() ? risk->as_string() : "high", elapsed(), e.payload);
    }
    // The handler can deny a call that the gate let through. What its denial says about
    // environment and risk comes first, and the values from the gate fill the gaps.
    case ToolCallError::Kind::PolicyDenied: {
      const json::Value* env = e.payload.find("environmentType");
      const json::Value* risk = e.payload.find("riskLevel");
      return response::structured_policy_error(name, env && env->is_string() ? env->as_string() : policy->environment,
                                               risk && risk->is_string() ? risk->as_string() : risk_of(*policy),
                                               elapsed(), e.payload);
    }
    case ToolCallError::Kind::Coded:
    case ToolCallError::Kind::CodedWithDetails:
      return response::structured_tool_error_with_details(name, policy->environment, risk_of(*policy), elapsed(),
                                                          e.code, e.message, e.payload);
    default:
      return std::unexpected(std::move(e));
  }
}

// ---------------------------------------------------------------- results

namespace response {

namespace {

// Wraps a value as MCP content: an array with a single text item that holds the sorted JSON as a
// string.
json::Value text_content(const json::Value& value) {
  json::Value item = json::Value::object();
  item.insert("type", "text");
  item.insert("text", json::to_string(value.sorted()));
  json::Value content = json::Value::array();
  content.push_back(std::move(item));
  return content;
}

// Null covers three cases alike: `v` is no object, the key is absent, or its value is not a
// string. Callers can thus put their default text in one place. The pointer is into `v`.
const json::Value* text_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m : nullptr;
}

}  // namespace

json::Value call_meta(std::string_view tool, std::string_view environment, std::string_view risk_level,
                      std::uint64_t duration_ms) {
  json::Value meta = json::Value::object();
  meta.insert("tool", tool);
  meta.insert("environment", environment);
  meta.insert("riskLevel", risk_level);
  meta.insert("durationMs", duration_ms);
  return meta;
}

json::Value success_tool_result(std::string_view tool, std::string_view environment, std::string_view risk_level,
                                std::uint64_t duration_ms, json::Value structured) {
  json::Value result = json::Value::object();
  // The same data is sent twice, as text and as `structuredContent`, both sorted so that they show
  // the same order.
  result.insert("content", text_content(structured));
  result.insert("structuredContent", structured.sorted());
  result.insert("_meta", call_meta(tool, environment, risk_level, duration_ms));
  result.insert("isError", false);
  return result;
}

// Unlike a success it has no `structuredContent`; the error object is found only as JSON text
// inside `content`.
json::Value error_tool_result(std::string_view tool, std::string_view environment, std::string_view risk_level,
                              std::uint64_t duration_ms, const json::Value& structured_error) {
  json::Value result = json::Value::object();
  result.insert("content", text_content(structured_error));
  result.insert("_meta", call_meta(tool, environment, risk_level, duration_ms));
  result.insert("isError", true);
  return result;
}

json::Value structured_tool_error_with_details(std::string_view tool, std::string_view environment,
                                               std::string_view risk_level, std::uint64_t duration_ms,
                                               std::string_view code, std::string_view message,
                                               const json::Value& details) {
  json::Value error = json::Value::object();
  error.insert("code", code);
  error.insert("message", message);
  // Clients can rely on `details` being an object: any other type of value is replaced by an empty
  // one.
  error.insert("details", details.is_object() ? details : json::Value::object());
  json::Value structured = json::Value::object();
  structured.insert("error", std::move(error));
  return error_tool_result(tool, environment, risk_level, duration_ms, structured);
}

// The code is taken from the denial's own `error.code` if that is a string, so
// `{"error":{"code":"X"}}` reports X, and is PERMISSION_DENIED otherwise.
json::Value structured_policy_error(std::string_view tool, std::string_view environment, std::string_view risk_level,
                                    std::uint64_t duration_ms, const json::Value& denial) {
  std::string code = "PERMISSION_DENIED";
  if (denial.is_object())
    if (const json::Value* e = denial.find("error"))
      if (const json::Value* c = text_member(*e, "code")) code = c->as_string();
  const json::Value* reason = text_member(denial, "reason");
  json::Value error = json::Value::object();
  error.insert("code", code);
  error.insert("message", reason ? reason->as_string() : std::string("The MCP tool call was blocked by policy."));
  error.insert("details", denial);
  json::Value structured = json::Value::object();
  structured.insert("error", std::move(error));
  // Repeats the chosen fields next to `error`, where a client can read them without opening
  // `details`. Absent ones are left out, and fields not in the list, such as `riskLevel`, are
  // found only in `details`.
  if (denial.is_object())
    for (std::string_view key : {"blocked", "reason", "workspaceId", "workspaceName", "environmentType", "mcpPolicy",
                                 "resolvedPolicy", "capability", "risk"})
      if (const json::Value* m = denial.find(key); m && !structured.find(key)) structured.insert(std::string(key), *m);
  return error_tool_result(tool, environment, risk_level, duration_ms, structured);
}

// Turns the camelCase fields of the record into the snake_case ones of the response, where
// `confirmation_text` has the name that the hint tells the client to send back. A missing text
// becomes an empty string, so the key is there in any case.
json::Value structured_confirmation_required(std::string_view tool, std::string_view environment,
                                             std::string_view risk_level, std::uint64_t duration_ms,
                                             const json::Value& record) {
  const json::Value* reason = text_member(record, "reason");
  const json::Value* text = text_member(record, "confirmationText");
  const json::Value* hint = text_member(record, "confirmationHint");
  const json::Value* details = record.is_object() ? record.find("details") : nullptr;
  const std::string reason_text = reason ? reason->as_string() : "This MCP tool call requires confirmation.";
  json::Value error = json::Value::object();
  error.insert("code", "CONFIRMATION_REQUIRED");
  error.insert("message", reason_text);
  error.insert("details", details ? *details : json::Value::object());
  json::Value structured = json::Value::object();
  structured.insert("error", std::move(error));
  structured.insert("reason", reason_text);
  structured.insert("confirmation_text", text ? text->as_string() : std::string());
  structured.insert(
      "confirmation_hint",
      hint ? hint->as_string() : std::string("Re-run with confirm=true and the exact confirmation_text."));
  structured.insert("requires_confirmation", true);
  return error_tool_result(tool, environment, risk_level, duration_ms, structured);
}

// Adds the members that `target` lacks and keeps its own where both have one: `{"a":1}` with
// `{"a":2,"b":3}` becomes `{"a":1,"b":3}`. Nested objects are not merged, and nothing happens if
// either value is no object.
void copy_object_fields(json::Value& target, const json::Value& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& member : source.as_object())
    if (!target.find(member.key.view())) target.insert(std::string(member.key.view()), member.value);
}

}  // namespace response

}  // namespace ostrel::mcp
