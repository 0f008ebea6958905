// The workspace-variable tools: list, replace the whole set, create, update and delete the
// workspace-global variables of the policy's workspace. Values of secret variables and of
// sensitive keys are masked in every result; a value sent back as exactly the mask a result
// showed for the stored variable keeps the stored value, so a list, edit and replace round
// trip never overwrites a secret with its mask. `sortOrder` is a position here: the index of
// the variable in its list, in results and in arguments; the stored sort orders, spread out
// for sync, stay inside.
#include <array>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/registry.hpp"
#include "ostrel/workspace/variable_places.hpp"
#include "tools/call_policy.hpp"
#include "tools/object_tool.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
namespace models = core::models;

namespace {

constexpr std::string_view kSource = "command-bus";

ToolCallError invalid(std::string message) { return ToolCallError::invalid_arguments(std::move(message)); }

// A missing key, a value that is not a string and a blank string share one error. The result is an
// own copy of the trimmed text, so " API_URL " comes back as "API_URL" and does not depend on
// `args`.
ToolResult<std::string> required_string(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v != nullptr && v->is_string()) {
    std::string_view trimmed = core::text::trim(v->as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(invalid("argument `" + std::string(key) + "` must be a non-empty string"));
}

// The masking module's rule for variables: the secret flag, a sensitive name (the key words
// and the kernel's sensitive-name rule) or a stored-secret reference in the value.
bool masked(const models::WorkspaceVariable& v) { return sanitize::is_sensitive_variable(v.key, v.value, v.is_secret); }

// The value a result shows for the stored variable.
std::string shown_value(const models::WorkspaceVariable& v) {
  // `parse_variable_input` recognises a mask sent back by calling `mask_secret` on the stored
  // value again. Show another form here and it would no longer be recognised, and the mask would
  // be stored as the new value.
  return masked(v) ? sanitize::mask_secret(v.value) : v.value;
}

// The caller passes the position, because the variable alone does not know its index.
// `v.sort_order` is left out on purpose of the result's form: what goes out as `sortOrder` is the
// index.
json::Value safe_variable(const models::WorkspaceVariable& v, std::size_t position) {
  json::Value out = json::Value::object();
  out.insert("id", v.id);
  out.insert("workspaceId", v.workspace_id);
  out.insert("key", v.key);
  out.insert("value", shown_value(v));
  out.insert("isSecret", v.is_secret);
  out.insert("isEnabled", v.is_enabled);
  // Secrets inside the description are masked as text, and `parse_variable_input` reverses that
  // with `unmasked_text` when the description comes back. A variable without a description shows
  // null.
  out.insert("description", v.description ? json::Value(sanitize::mask_text(*v.description)) : json::Value(nullptr));
  out.insert("sortOrder", static_cast<std::uint64_t>(position));
  out.insert("revision", v.revision);
  return out;
}

// Shared by list and replace, so both show the same form. The order of the vector is the order
// shown: stored sort orders of 10 and 500 would appear as 0 and 1.
json::Value variable_list_result(const std::vector<models::WorkspaceVariable>& variables) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < variables.size(); ++i) list.push_back(safe_variable(variables[i], i));
  json::Value out = json::Value::object();
  out.insert("variables", std::move(list));
  out.insert("count", static_cast<std::uint64_t>(variables.size()));
  out.insert("source", kSource);
  return out;
}

// The index of the variable `id` in the list, or the list's size when it is not there.
std::size_t position_of(const std::vector<models::WorkspaceVariable>& variables, std::string_view id) {
  // Callers must tell "not found" from an index by comparing with the size; for an empty list the
  // answer is 0, which is the size too.
  std::size_t i = 0;
  while (i < variables.size() && variables[i].id != id) ++i;
  return i;
}

// The written variable with its position in the list as it stands after the write.
ToolResult<json::Value> single_result(CommandBusAdapter& adapter, std::string_view workspace_id,
                                      const models::WorkspaceVariable& v) {
  // Read again after the write, because a create or a move changes indexes and a list fetched
  // earlier would give the old one. If the variable is no longer in the list, its position comes
  // out as the list's size.
  auto variables = adapter.list_workspace_variables(workspace_id);
  if (!variables) return std::unexpected(ToolCallError::from_adapter(variables.error()));
  json::Value out = json::Value::object();
  out.insert("variable", safe_variable(v, position_of(*variables, v.id)));
  out.insert("source", kSource);
  return out;
}

// A `sortOrder` argument: the index the variable is to take in its list.
ToolResult<std::optional<std::size_t>> requested_position(const json::Value& args) {
  // An absent argument gives an empty optional, which callers take as "leave the place alone";
  // that is different from 0, which asks for the first place.
  const json::Value* sort = args.find("sortOrder");
  if (sort == nullptr) return std::optional<std::size_t>();
  auto n = sort->is_number() ? sort->as_i64() : std::nullopt;
  if (!n) return std::unexpected(invalid("argument `sortOrder` must be an integer"));
  // Negative numbers mean the start, so -3 becomes 0. The test has to come before the cast, which
  // would turn -3 into a huge index. There is no upper bound here; `stored_order_at` treats a
  // position past the end as the end.
  return std::optional<std::size_t>(*n < 0 ? 0 : static_cast<std::size_t>(*n));
}

// The stored sort order that puts the variable `id` at `position` of the list, or its own
// when it stands there already.
std::int64_t stored_order_at(const std::vector<models::WorkspaceVariable>& variables, std::string_view id,
                             std::int64_t own, std::size_t position) {
  // The position counts among the other variables, as the list stands with this one taken out. In
  // a list A, B, C, moving A to 2 leaves B and C as the others and puts A after both.
  std::vector<std::int64_t> others;
  for (const auto& v : variables)
    if (v.id != id) others.push_back(v.sort_order);
  const std::size_t at = position_of(variables, id);
  // With the variable taken out, the index it would return to equals its present index, so
  // equality means no move. For C in A, B, C and position 9, min(9, 2) is 2, its own index, and
  // its order is kept. The first test matters when the id is not in the list: `at` is then the
  // list's size, which a position past the end would equal, and `own` would be returned for a
  // variable that has no place there.
  if (at < variables.size() && std::min(position, others.size()) == at) return own;
  return workspace::variable_places::sort_order_at(others, position, id);
}

// One variable input from an object; omitted optional fields keep the current variable's.
// The id is left empty.
ToolResult<models::WorkspaceVariableInput> parse_variable_input(const json::Value& args,
                                                                const models::WorkspaceVariable* current) {
  // `current` is the stored variable whose fields fill the gaps, or null for a new one, which gets
  // fixed defaults instead. `key` and `value` have to be sent in both cases. Nothing is written
  // here, so callers can refuse bad input before they change the store.
  models::WorkspaceVariableInput input;
  OSTREL_TRY_ASSIGN(input.key, required_string(args, "key"));
  const json::Value* value = args.find("value");
  if (value == nullptr || !value->is_string()) return std::unexpected(invalid("argument `value` must be a string"));
  // Kept exactly as sent, with no trimming and the empty string allowed, unlike the key. The mask
  // is exchanged for the stored value only when the stored variable is one that results show
  // masked and the text matches its mask in full. For a new variable, a plain one or an edited
  // mask, the text is stored as it stands.
  input.value = value->as_string();
  // The mask of a stored secret, sent back unchanged, stands for the stored value.
  if (current != nullptr && masked(*current) && input.value.starts_with("[mask ") &&
      input.value == sanitize::mask_secret(current->value))
    input.value = current->value;

  // Leaving the description out and sending null differ: the first keeps the stored text, the
  // second clears it. A string is set against the stored text, if there is one, so that masked
  // parts sent back can stand for what they hid.
  const json::Value* description = args.find("description");
  if (description == nullptr)
    input.description = current ? current->description : std::nullopt;
  else if (description->is_null())
    input.description = std::nullopt;
  else if (description->is_string())
    input.description = current && current->description
                            ? sanitize::unmasked_text(description->as_string(), *current->description)
                            : description->as_string();
  else
    return std::unexpected(invalid("argument `description` must be a string or null"));

  // The fallback applies to an absent flag alone. Null, 0 or "true" are refused rather than read
  // as a boolean.
  const auto flag = [&](std::string_view key, bool fallback) -> ToolResult<bool> {
    const json::Value* v = args.find(key);
    if (v == nullptr) return fallback;
    if (!v->is_bool()) return std::unexpected(invalid("argument `" + std::string(key) + "` must be a boolean"));
    return v->as_bool();
  };
  // A new variable is not secret and is enabled unless the call says otherwise; a stored one keeps
  // its own flags.
  OSTREL_TRY_ASSIGN(input.is_secret, flag("isSecret", current ? current->is_secret : false));
  OSTREL_TRY_ASSIGN(input.is_enabled, flag("isEnabled", current ? current->is_enabled : true));

  // A position is read by requested_position; the stored order stays until it is asked for.
  OSTREL_TRY(requested_position(args));
  // The result of the check above is dropped, but the check still refuses a malformed `sortOrder`;
  // for replace, which does not use the position, it is the one place where that happens. A new
  // variable starts with 0 here.
  input.sort_order = current ? current->sort_order : 0;
  return input;
}

// `workspaceId` is let through but not read in this handler. The id comes from the policy, so the
// workspace listed is the one the call was judged for; the other handlers here do the same.
ToolResult<json::Value> list_variables(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY(object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  auto variables = adapter.list_workspace_variables(workspace_id);
  if (!variables) return std::unexpected(ToolCallError::from_adapter(variables.error()));
  return variable_list_result(*variables);
}

// One write when no position is given or the variable already stands there, otherwise two: create,
// then an update that moves it. The arguments are parsed in full before the first write, so a
// malformed one creates nothing.
ToolResult<json::Value> create_variable(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 7> kAllowed{"workspaceId", "key",         "value",    "isSecret",
                                                            "isEnabled",   "description", "sortOrder"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(models::WorkspaceVariableInput input, parse_variable_input(args, nullptr));
  OSTREL_TRY_ASSIGN(std::optional<std::size_t> position, requested_position(args));
  // Created after the last variable, then moved to the position asked for.
  auto created = adapter.create_workspace_variable(workspace_id, input);
  if (!created) return std::unexpected(ToolCallError::from_adapter(created.error()));
  // The place can be worked out only now, since it needs the new variable's id and its stored
  // order, and a list that contains it.
  if (position) {
    auto variables = adapter.list_workspace_variables(workspace_id);
    if (!variables) return std::unexpected(ToolCallError::from_adapter(variables.error()));
    // With A and B stored and C just created behind them, position 2 or 7 gives C's own order back
    // and no second write follows. Position 0 asks for an order that puts C before A.
    input.sort_order = stored_order_at(*variables, created->id, created->sort_order, *position);
    if (input.sort_order != created->sort_order) {
      // The update carries the whole input again, so the fields just created are sent with the new
      // order. `input` is moved away here and must not be used afterwards.
      created = adapter.update_workspace_variable(workspace_id, created->id, std::move(input));
      if (!created) return std::unexpected(ToolCallError::from_adapter(created.error()));
    }
  }
  return single_result(adapter, workspace_id, *created);
}

// Merges the arguments over the stored variable and writes the whole of it back. An omitted flag
// or description keeps its value, and an omitted `sortOrder` keeps the stored order.
ToolResult<json::Value> update_variable(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 8> kAllowed{"workspaceId", "variableId", "key",         "value",
                                                            "isSecret",    "isEnabled",  "description", "sortOrder"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(std::string variable_id, required_string(args, "variableId"));
  // This one list serves three ends: it finds the variable, supplies the fields to keep and the
  // value behind a mask, and gives the orders among which a new position is sought.
  auto variables = adapter.list_workspace_variables(workspace_id);
  if (!variables) return std::unexpected(ToolCallError::from_adapter(variables.error()));
  // Will point into `variables`, so that list must stay unchanged for as long as `current` is in
  // use.
  const models::WorkspaceVariable* current = nullptr;
  for (const auto& v : *variables)
    if (v.id == variable_id) current = &v;
  if (current == nullptr)
    return std::unexpected(
        ToolCallError::coded("WORKSPACE_VARIABLE_NOT_FOUND", "The requested workspace variable was not found."));
  OSTREL_TRY_ASSIGN(models::WorkspaceVariableInput input, parse_variable_input(args, current));
  OSTREL_TRY_ASSIGN(std::optional<std::size_t> position, requested_position(args));
  // Without a position the input already holds the stored order from `parse_variable_input`. The
  // present index likewise yields the variable's own order, so sending a listed `sortOrder` back
  // does not move it.
  if (position) input.sort_order = stored_order_at(*variables, variable_id, current->sort_order, *position);
  auto updated = adapter.update_workspace_variable(workspace_id, variable_id, std::move(input));
  if (!updated) return std::unexpected(ToolCallError::from_adapter(updated.error()));
  return single_result(adapter, workspace_id, *updated);
}

// Settles the confirmation before it touches the store. It does not look the variable up first, so
// an unknown id is left to the adapter to answer.
ToolResult<json::Value> delete_variable(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  // Both spellings of the confirmation text are accepted. This handler reads neither of them nor
  // `confirm`; the whole object is handed to the confirmation module.
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "variableId", "confirm", "confirmationText",
                                                            "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(std::string variable_id, required_string(args, "variableId"));
  // Names the tool, the workspace and the variable, which is the content the confirmation is bound
  // to. The trimmed id is used here and in the delete below, so what is confirmed and what is
  // deleted are the same.
  json::Value payload = json::Value::object();
  payload.insert("tool", "ostrel.workspace.delete_variable");
  payload.insert("workspaceId", workspace_id);
  payload.insert("variableId", variable_id);
  if (auto confirmed = confirmation::ensure_confirmed_if_guarded(
          *policy.evaluation, args, "WORKSPACE_DELETE_VARIABLE",
          "Deleting a workspace variable hides local configuration and requires confirmation under guarded policy.",
          std::move(payload));
      !confirmed)
    return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  // Reached only once the guard has let the call through. The adapter answers with the variables
  // that are left, which gives the count without a second read.
  auto remaining = adapter.delete_workspace_variable(workspace_id, variable_id);
  if (!remaining) return std::unexpected(ToolCallError::from_adapter(remaining.error()));
  json::Value out = json::Value::object();
  out.insert("deleted", true);
  out.insert("variableId", variable_id);
  out.insert("remainingCount", static_cast<std::uint64_t>(remaining->size()));
  out.insert("source", kSource);
  return out;
}

// Parses the whole array into inputs and hands them over in one write, so a bad item anywhere in
// it returns an error while the stored set is still untouched.
ToolResult<json::Value> replace_variables(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "variables"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  // Needed before parsing: items that carry an id take their omitted fields, and the values behind
  // their masks, from this list.
  auto current = adapter.list_workspace_variables(workspace_id);
  if (!current) return std::unexpected(ToolCallError::from_adapter(current.error()));
  const json::Value* items = args.find("variables");
  if (items == nullptr || !items->is_array())
    return std::unexpected(invalid("argument `variables` must be an array of workspace variable objects"));
  // An empty array is valid and leaves this empty, which asks the adapter for a set with no
  // variables in it.
  std::vector<models::WorkspaceVariableInput> inputs;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_object())
      return std::unexpected(invalid("argument `variables` contains an invalid workspace variable"));
    std::optional<std::string> id;
    // Null counts as no id, so the item is a new variable. A number, "" and "  " share one error,
    // because a value that is not a string is read as an empty view; " v1 " is taken as "v1".
    if (const json::Value* raw = item.find("id"); raw != nullptr && !raw->is_null()) {
      std::string_view trimmed = raw->is_string() ? core::text::trim(raw->as_string()) : std::string_view();
      if (trimmed.empty())
        return std::unexpected(invalid("argument `variables[].id` must be a non-empty string when provided"));
      id = std::string(trimmed);
    }
    // Stays null for an item without an id and for an id that is not in the list. Either is parsed
    // as new, with default flags, and a mask in its value is then plain text. An unknown id is
    // still passed on with the input.
    const models::WorkspaceVariable* stored = nullptr;
    if (id)
      for (const auto& v : *current)
        if (v.id == *id) stored = &v;
    OSTREL_TRY_ASSIGN(models::WorkspaceVariableInput input, parse_variable_input(item, stored));
    // Set after parsing, which leaves the id empty, and after the lookup above, because the move
    // empties `id`.
    input.id = std::move(id);
    inputs.push_back(std::move(input));
  }
  auto replaced = adapter.replace_workspace_variables(workspace_id, std::move(inputs));
  if (!replaced) return std::unexpected(ToolCallError::from_adapter(replaced.error()));
  // Shows the set the adapter returned, not the inputs, so ids, revisions and positions are those
  // of the stored variables.
  return variable_list_result(*replaced);
}

// ---------------------------------------------------------------- definitions

json::Value position_schema() {
  json::Value v = schema::count();
  v.insert("description",
           "Position in the variable list, from 0; past the end is the end. Omitted: a new variable goes last, an "
           "updated one stays where it is. Replace ignores it: its list order is the order.");
  return v;
}

// The form of one item in a replace, and the base from which the create and update schemas are
// derived. `id` is optional here, since an item without one is a new variable.
json::Value variable_input_schema() {
  return schema::object({{"id", schema::typed("string")},
                         {"key", schema::typed("string")},
                         {"value", schema::typed("string")},
                         {"isSecret", schema::typed("boolean")},
                         {"isEnabled", schema::typed("boolean")},
                         {"description", schema::nullable_string()},
                         {"sortOrder", position_schema()}},
                        {"key", "value"});
}

// Turns the item form into the arguments of a single-variable tool: `id` goes, `workspaceId` comes
// in, and an update names its target by `variableId`. The result has to list the same names as
// `kAllowed` in the matching handler, or clients would be offered arguments that the handler does
// not admit.
json::Value variable_mutation_schema(bool update) {
  json::Value s = variable_input_schema();
  s["properties"].insert("workspaceId", schema::typed("string"));
  s["properties"].as_object().erase("id");
  if (update) {
    s["properties"].insert("variableId", schema::typed("string"));
    // An update has to send `key` and `value` even when they do not change, because
    // `parse_variable_input` insists on both. For a secret, the mask from an earlier result will
    // do as the value.
    s.insert("required", json::Array{"variableId", "key", "value"});
  }
  return s;
}

}  // namespace

// Create is marked as not destructive, since it adds a variable and leaves the values of the
// others alone. Replace and update are marked destructive because earlier values are lost, and
// delete because the variable goes.
std::vector<RegisteredTool> workspace_variable_tools() {
  constexpr ToolAnnotations kWrite{.read_only = false, .destructive = false, .idempotent = false, .open_world = false};
  constexpr ToolAnnotations kOverwrite{
      .read_only = false, .destructive = true, .idempotent = false, .open_world = false};
  std::vector<RegisteredTool> tools;
  tools.push_back(
      object_tool("ostrel.workspace.list_variables", "List Workspace Variables",
                  "Lists workspace-global variables through the command bus. Secret variables and sensitive keys "
                  "are masked before returning to the MCP client.",
                  schema::object({{"workspaceId", schema::typed("string")}}),
                  {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}, list_variables));
  // `variables` is required even though an empty array is allowed, so clearing the set takes an
  // explicit empty list and cannot come from a forgotten argument.
  tools.push_back(object_tool(
      "ostrel.workspace.replace_variables", "Replace Workspace Variables",
      "Replaces the complete workspace-global variable set through the command bus. Omitted existing "
      "variables are soft-deleted. For items that include an existing id, omitted optional fields "
      "keep their current values. Returned values are masked when secret or sensitive.",
      schema::object(
          {{"workspaceId", schema::typed("string")}, {"variables", schema::array_of(variable_input_schema())}},
          {"variables"}),
      kOverwrite, replace_variables));
  tools.push_back(
      object_tool("ostrel.workspace.create_variable", "Create Workspace Variable",
                  "Creates one workspace-global variable through the command bus. Returned values are masked when "
                  "secret or sensitive.",
                  variable_mutation_schema(false), kWrite, create_variable));
  tools.push_back(
      object_tool("ostrel.workspace.update_variable", "Update Workspace Variable",
                  "Updates one workspace-global variable through the command bus. Omitted optional fields keep "
                  "their current values. Returned values are masked when secret or sensitive.",
                  variable_mutation_schema(true), kOverwrite, update_variable));
  // Only `variableId` is required: the confirmation arguments are optional in the schema because a
  // first call may come without them and get the confirmation request back as its error.
  tools.push_back(object_tool("ostrel.workspace.delete_variable", "Delete Workspace Variable",
                              "Soft-deletes one workspace-global variable. Guarded policy requires the content-bound "
                              "confirmation handshake.",
                              schema::object({{"workspaceId", schema::typed("string")},
                                              {"variableId", schema::typed("string")},
                                              {"confirmationText", schema::typed("string")},
                                              {"confirmation_text", schema::typed("string")},
                                              {"confirm", schema::typed("boolean")}},
                                             {"variableId"}),
                              {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
                              delete_variable));
  return tools;
}

}  // namespace ostrel::mcp::tools
