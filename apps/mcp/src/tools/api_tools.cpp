// The API tools: collections and saved-request listing, and the family's order.
#include <array>

#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/api_support.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
using namespace api_support;

namespace {

// The delete tool's name in its three uses: the registered definition, the argument errors and the
// "tool" member of the confirmation payload. A confirmation is bound to that payload, so changing
// this text also changes what a confirmation covers.
constexpr std::string_view kDeleteCollection = "ostrel.api.delete_collection";

// Passes the workspace filter to the read without going through resolve_workspace_id, unlike the
// write tools below: an absent or empty `workspaceId` reaches the bus as no value, not as the
// active workspace's id.
ToolResult<json::Value> api_list_collections(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  // The keys are checked before anything is read, so a misspelt argument such as `workspace_id`
  // ends the call here. Were it ignored, the caller would get an unfiltered list and take it for a
  // filtered one.
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  auto result = adapter.execute_read(read::ApiCollections{.workspace_id = std::move(workspace_id)});
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  // The read answers with a variant, and get_if gives null for every alternative but the
  // collection list. The pointer looks into `result`, so `result` has to stay alive until to_json
  // has run.
  const auto* list = std::get_if<ApiCollectionListResult>(&*result);
  if (list == nullptr)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  return to_json(*list);
}

// Takes the same path as api_list_collections with two independent filters. Either may be absent,
// and a `collectionId` given alone is passed on without a workspace.
ToolResult<json::Value> api_list_requests(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "collectionId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  OSTREL_TRY_ASSIGN(auto collection_id, parse_optional_string(args, "collectionId"));
  auto result = adapter.execute_read(
      read::ApiRequests{.workspace_id = std::move(workspace_id), .collection_id = std::move(collection_id)});
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  // Any other alternative of the variant is answered as a mismatch, so an unexpected reply never
  // reads as an empty list of requests.
  auto* list = std::get_if<ApiRequestListResult>(&*result);
  if (list == nullptr)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  return to_json(*list);
}

// A collection as its answers show it: the description by the one rule, each blank a mask.
json::Value shown_collection(const core::models::ApiCollection& collection) {
  // The masked description is laid over the model's own JSON, so the insert must come after
  // to_json; the other way round the unmasked text could win. A collection without a description
  // keeps the model's form as it is.
  json::Value v = core::models::to_json(collection);
  if (collection.description && v.is_object()) v.insert("description", sanitize::mask_text(*collection.description));
  return v;
}

// Writes need a definite workspace, so the id is resolved here. That happens before `name` is
// read: a call that fails on both counts reports the workspace error, not the missing name.
ToolResult<json::Value> api_create_collection(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "name"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, "name", "ostrel.api.create_collection"));
  auto created = adapter.create_api_collection(workspace_id, name);
  if (!created) return std::unexpected(ToolCallError::from_adapter(created.error()));
  // The answer is built from the record the bus returned, not from the arguments, and goes through
  // shown_collection so that its description is masked.
  return with_source("collection", shown_collection(*created));
}

// Changes only the name: both the collection id and the new name are required and trimmed, so a
// blank name is refused before the bus is called.
ToolResult<json::Value> api_update_collection(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 3> kAllowed{"workspaceId", "collectionId", "name"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string collection_id,
                    parse_required_string(args, "collectionId", "ostrel.api.update_collection"));
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, "name", "ostrel.api.update_collection"));
  auto renamed = adapter.update_api_collection(workspace_id, collection_id, name);
  if (!renamed) return std::unexpected(ToolCallError::from_adapter(renamed.error()));
  // A rename can return a collection that already has a description, which is why this answer
  // needs the masking of shown_collection too.
  return with_source("collection", shown_collection(*renamed));
}

// Works in a fixed order: resolve the ids, build the payload from them, confirm, then delete. The
// payload has to hold the same ids that the delete uses, otherwise a confirmation would cover
// something other than what is removed.
ToolResult<json::Value> api_delete_collection(CommandBusAdapter& adapter, const CallPolicy& policy,
                                              json::Value arguments) {
  // Both spellings of the confirmation text are let through, and the input schema of this tool
  // lists both. A key added in one place has to be added in the other.
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "collectionId", "confirm",
                                                            "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string collection_id, parse_required_string(args, "collectionId", kDeleteCollection));
  json::Value payload = json::Value::object();
  payload.insert("tool", kDeleteCollection);
  // This is the resolved id, not the argument. If the question was asked with workspace A active
  // and the confirmed call omits `workspaceId` while B is active, the payload differs and the
  // earlier confirmation does not cover it.
  payload.insert("workspaceId", workspace_id);
  payload.insert("collectionId", collection_id);
  // Outside the guarded policy this passes without a question. An unconfirmed guarded call returns
  // from here, so nothing that changes data may be placed above this line.
  OSTREL_TRY(confirm_if_guarded(
      policy, args, "API_DELETE_COLLECTION",
      "Deleting an API collection cascades soft-delete to local folders and requests. Confirmation is required.",
      std::move(payload)));
  // The bus answers with the collections that are left, of which the tool reports only the number:
  // with three collections before the call and one deleted, `remainingCount` is 2.
  auto remaining = adapter.delete_api_collection(workspace_id, collection_id);
  if (!remaining) return std::unexpected(ToolCallError::from_adapter(remaining.error()));
  json::Value v = json::Value::object();
  v.insert("softDelete", true);
  // The id appears here as it was used, that is trimmed, and can differ in outer whitespace from
  // the argument the caller sent.
  v.insert("deletedCollectionId", collection_id);
  v.insert("remainingCount", static_cast<std::uint64_t>(remaining->size()));
  v.insert("source", kReadSource);
  return v;
}

// The list tools ask for the description and the write tools leave it out. The flag affects the
// published schema alone; how an omitted workspace is handled is decided in the handlers.
json::Value workspace_id_property(bool described) {
  json::Value v = schema::typed("string");
  if (described) v.insert("description", "Optional workspace ID. Uses the active workspace if omitted.");
  return v;
}

}  // namespace

// The order of the push_back calls matters: the two list tools must come first, because the
// request tools are later inserted at position 2.
std::vector<RegisteredTool> api_tools() {
  std::vector<RegisteredTool> tools;
  // `count` is copied into several schemas and so is never moved from, while `item` is used once
  // and moved into its array schema.
  json::Value count = schema::count();
  json::Value item = schema::object({{"id", schema::typed("string")},
                                     {"name", schema::typed("string")},
                                     {"requestCount", count},
                                     {"workspaceId", schema::typed("string")}},
                                    {"id", "name", "requestCount", "workspaceId"});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.list_collections",
                     .title = "List API Collections",
                     .description =
                         "Lists API request collections for the active workspace through the Ostrel command bus.",
                     .input_schema = schema::object({{"workspaceId", workspace_id_property(true)}}),
                     .output_schema = schema::object({{"collections", schema::array_of(std::move(item))},
                                                      {"count", count},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"collections", "count", "source"}),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = api_list_collections});
  // Every property is also listed as required, so a property added here needs its name in the
  // second list as well if clients are to rely on it.
  json::Value request_item =
      schema::object({{"id", schema::typed("string")},
                      {"name", schema::typed("string")},
                      {"method", schema::typed("string")},
                      {"urlPreview", schema::typed("string")},
                      {"collectionId", schema::typed("string")},
                      {"workspaceId", schema::typed("string")},
                      {"hasBody", schema::typed("boolean")},
                      {"headerCount", count}},
                     {"id", "name", "method", "urlPreview", "collectionId", "workspaceId", "hasBody", "headerCount"});
  // Neither filter is required, which matches the handler: a call with an empty argument object is
  // valid.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.list_requests",
                     .title = "List API Requests",
                     .description = "Lists saved API requests for the active workspace through the Ostrel command bus. "
                                    "Sensitive URL parameters are redacted.",
                     .input_schema = schema::object(
                         {{"workspaceId", workspace_id_property(true)},
                          {"collectionId", schema::with(schema::typed("string"), "description",
                                                        json::Value("Optional collection ID filter."))}}),
                     .output_schema = schema::object({{"requests", schema::array_of(std::move(request_item))},
                                                      {"count", count},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"requests", "count", "source"}),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = api_list_requests});
  // Only `name` is required, since the handler falls back to the active workspace. The output is
  // declared as a plain object, so this schema does not have to follow changes to the collection's
  // fields.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.create_collection",
                     .title = "Create API Collection",
                     .description = "Creates an API collection in local Ostrel metadata through the command bus. "
                                    "Dev/test allow it; prod blocks by workspace policy. Returns the new collection id "
                                    "and summary.",
                     .input_schema = schema::object(
                         {{"workspaceId", workspace_id_property(false)}, {"name", schema::typed("string")}}, {"name"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kWrite},
      .handler = api_create_collection});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.update_collection",
                     .title = "Update API Collection",
                     .description = "Renames an API collection in local Ostrel metadata through the command bus. "
                                    "Dev/test allow it; prod blocks by workspace policy.",
                     .input_schema = schema::object({{"workspaceId", workspace_id_property(false)},
                                                     {"collectionId", schema::typed("string")},
                                                     {"name", schema::typed("string")}},
                                                    {"collectionId", "name"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kOverwrite},
      .handler = api_update_collection});
  // The confirmation fields are optional in the schema because the first call of a guarded delete
  // is made without them and is answered with the question.
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kDeleteCollection),
                     .title = "Delete API Collection",
                     .description = "Soft-deletes an API collection and cascades soft-deletion to its folders and "
                                    "requests through the command bus. Dev/test require a content-bound "
                                    "confirmation_text; prod blocks by policy.",
                     .input_schema = schema::object({{"workspaceId", workspace_id_property(false)},
                                                     {"collectionId", schema::typed("string")},
                                                     {"confirm", schema::typed("boolean")},
                                                     {"confirmationText", schema::typed("string")},
                                                     {"confirmation_text", schema::typed("string")}},
                                                    {"collectionId"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kDelete},
      .handler = api_delete_collection});
  // The family in its served order: lists, the request tools, collections, history,
  // environments.
  auto requests = api_request_tools();
  // Position 2 is just behind the two lists. With the five request tools inserted there,
  // create_collection moves from index 2 to index 7, and update and delete follow it at 8 and 9.
  tools.insert(tools.begin() + 2, std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
  // The loop runs over the two factory functions and calls each in turn, history before
  // environments. Each returned vector is a temporary that lives for its inner loop, so its tools
  // can be moved out.
  for (auto family : {api_history_tools, api_environment_tools})
    for (auto& t : family()) tools.push_back(std::move(t));
  return tools;
}

}  // namespace ostrel::mcp::tools
