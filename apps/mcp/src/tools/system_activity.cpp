// ostrel.system.health and ostrel.activity.list.
#include <array>

#include "ostrel/mcp/output_mask.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;

namespace {

// Takes no arguments: the empty allow list leaves no key that may be sent. The cleaned object is
// dropped, and the policy parameter is left unnamed because nothing here depends on it.
ToolResult<json::Value> system_health(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  OSTREL_TRY(object_with_allowed_keys(arguments, {}));
  auto health = adapter.system_health();
  if (!health) return std::unexpected(ToolCallError::from_adapter(health.error()));
  // Built even when nothing is reserved, so the caller then sees an empty array rather than a
  // lacking member. The output schema still leaves `aiReservedCapabilities` out of its required
  // names.
  json::Value capabilities = json::Value::array();
  for (const auto& id : health->ai_reserved_capabilities) capabilities.push_back(id);
  json::Value v = json::Value::object();
  v.insert("appName", health->app_name);
  v.insert("storageReady", health->storage_ready);
  v.insert("commandBusReady", health->command_bus_ready);
  v.insert("aiReservedCapabilities", std::move(capabilities));
  // The output schema pins `source` to one constant, so this value and the one in `system_tools`
  // have to change together.
  v.insert("source", kReadSource);
  return v;
}

// Checks the arguments into a `ListActivity` command, runs it through the adapter, then rebuilds
// each event as JSON with its details masked. A refused argument returns before the bus is asked.
ToolResult<json::Value> activity_list(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "limit"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  read::ListActivity command;
  // A missing `workspaceId` and an empty string come to the same thing: the command keeps its
  // default workspace. Other strings go through as sent, without trimming, so a blank one counts
  // as an id.
  if (const json::Value* id = args.find("workspaceId")) {
    if (!id->is_string())
      return std::unexpected(ToolCallError::invalid_arguments("argument `workspaceId` must be a string"));
    if (!id->as_string().empty()) command.workspace_id = id->as_string();
  }
  if (const json::Value* limit = args.find("limit")) {
    if (!limit->is_number())
      return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a number"));
    // Both tests have to pass: the number must be readable as a 64-bit integer and be an integer
    // in its JSON form.
    const auto v = limit->as_i64();
    if (!v || !limit->is_integer())
      return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a positive integer"));
    // Integers outside the range are pulled in, not refused: 0 and -5 become 1, 500 becomes 200,
    // and 50 stays 50. With no `limit` the command's own default stands.
    command.limit = std::clamp<std::int64_t>(*v, 1, 200);
  }
  auto result = adapter.execute_read(command);
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  // Points into `result`, which therefore has to outlive the loop below. It is not const because
  // the loop masks the details in place and moves them out.
  auto* activity = std::get_if<ActivityListResult>(&*result);
  if (activity == nullptr)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  json::Value items = json::Value::array();
  for (auto& item : activity->items) {
    // Has to run before `details` is moved into the output; afterwards the masking would work on
    // an emptied value and the event would go out unmasked.
    mask_json_value(item.details);
    json::Value v = json::Value::object();
    v.insert("id", item.id);
    // An event without a workspace gets an explicit null, as `target` does below, so both members
    // are present in each item and fit the nullable strings of the schema.
    v.insert("workspaceId", item.workspace_id ? json::Value(*item.workspace_id) : json::Value(nullptr));
    v.insert("action", item.action);
    v.insert("target", item.target ? json::Value(*item.target) : json::Value(nullptr));
    v.insert("details", std::move(item.details));
    v.insert("createdAt", item.created_at);
    items.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.insert("activity", std::move(items));
  // Counted from the adapter's list because `items` has just been moved away. The loop took the
  // details out of the events but removed no event, so the size still holds.
  v.insert("count", static_cast<std::uint64_t>(activity->items.size()));
  v.insert("source", kReadSource);
  return v;
}

}  // namespace

// Pairs the definition a client sees with the handler that serves it. The output schema is written
// by hand, so a member added to `system_health` has to be added here too.
std::vector<RegisteredTool> system_tools() {
  std::vector<RegisteredTool> tools;
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.system.health",
                     .title = "Ostrel System Health",
                     .description =
                         "Returns command-bus and storage readiness for diagnostics through the Ostrel command bus.",
                     .input_schema = schema::object({}),
                     .output_schema =
                         schema::object({{"appName", schema::typed("string")},
                                         {"storageReady", schema::typed("boolean")},
                                         {"commandBusReady", schema::typed("boolean")},
                                         {"aiReservedCapabilities", schema::array_of(schema::typed("string"))},
                                         {"source", schema::string_const("command-bus")}},
                                        {"appName", "storageReady", "commandBusReady", "source"}),
                     .annotations = kRead},
      .handler = system_health});
  return tools;
}

std::vector<RegisteredTool> activity_tools() {
  json::Value workspace_id = schema::typed("string");
  workspace_id.insert("description", "Optional workspace ID. Uses the active workspace if omitted.");
  json::Value limit = schema::typed("integer");
  limit.insert("description", "Maximum number of events to return (default 50, max 200).");
  // `details` has the empty schema, which accepts whatever shape an event's details take.
  // `workspaceId` and `target` are nullable and not required, although `activity_list` writes them
  // as null when absent.
  json::Value item = schema::object({{"id", schema::typed("string")},
                                     {"workspaceId", schema::nullable_string()},
                                     {"action", schema::typed("string")},
                                     {"target", schema::nullable_string()},
                                     {"details", json::Value::object()},
                                     {"createdAt", schema::typed("string")}},
                                    {"id", "action", "details", "createdAt"});
  std::vector<RegisteredTool> tools;
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.activity.list",
                     .title = "List Workspace Activity",
                     .description =
                         "Lists recent workspace activity events (workspace, connection, API, database, and SSH "
                         "changes) through the Ostrel command bus, newest first. Sensitive fields in event "
                         "details are masked. Useful for diagnosing what changed before a failure started.",
                     .input_schema =
                         schema::object({{"workspaceId", std::move(workspace_id)}, {"limit", std::move(limit)}}),
                     .output_schema = schema::object({{"activity", schema::array_of(std::move(item))},
                                                      {"count", schema::count()},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"activity", "count", "source"}),
                     .annotations = kRead},
      .handler = activity_list});
  return tools;
}

}  // namespace ostrel::mcp::tools
