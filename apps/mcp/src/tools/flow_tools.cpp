// The flow tools: list, read, save and delete saved flows, start and cancel runs, and read
// run history. The registry has applied the workspace's MCP policy to the call's workspace
// (its `workspaceId`, else the active one) before a handler runs; that is the policy check
// a run started here ("mcp" initiator) needs before it starts. A run also needs a
// confirmation bound to the stored definition and the run input under every policy, and it
// starts only if the definition is still at the confirmed revision.
#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/api_support.hpp"
#include "tools/call_policy.hpp"
#include "tools/flow_schemas.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
namespace flow = core::models::flow;

namespace {

ToolCallError invalid(std::string message) { return ToolCallError::invalid_arguments(std::move(message)); }

// A present string that is not empty and has no white space at either end, used as given.
ToolResult<std::string> identifier(const json::Value& args, std::string_view key) {
  // The order of the tests matters: the pointer and the type are checked before the value is read
  // as a string. A missing key, null, "" and " a" all end in the same error.
  const json::Value* v = args.find(key);
  if (v != nullptr && v->is_string() && !v->as_string().empty() && core::text::trim(v->as_string()) == v->as_string())
    return v->as_string();
  return std::unexpected(invalid(std::string(key) + " must be a non-empty string without surrounding whitespace"));
}

// The fallback applies only when the key is missing. A workspaceId that is present but null, empty
// or padded is an error, so a mistyped workspace never turns silently into the judged one.
ToolResult<std::string> workspace_of(const json::Value& args, const CallPolicy& policy) {
  if (args.find("workspaceId") != nullptr) return identifier(args, "workspaceId");
  return judged_workspace_id(policy);
}

ToolCallError adapter_error(const CommandBusAdapterError& error) { return ToolCallError::from_adapter(error); }

// The confirmation arguments' types, checked under every policy before anything is read.
ToolResult<void> check_confirmation_types(const json::Value& args) {
  // Both spellings are tested, and a JSON null counts as present and is refused. Missing arguments
  // pass, as the question to confirm is raised later.
  for (std::string_view key : {"confirmationText", "confirmation_text"})
    if (const json::Value* v = args.find(key); v != nullptr && !v->is_string())
      return std::unexpected(invalid(std::string(key) + " must be a string"));
  if (const json::Value* v = args.find("confirm"); v != nullptr && !v->is_bool())
    return std::unexpected(invalid("confirm must be boolean"));
  return {};
}

// The request for confirmation travels as a tool error holding the record as JSON, so a handler
// stops at this point without having acted.
ToolCallError confirmation_error(const confirmation::ConfirmationRequired& record) {
  return ToolCallError::confirmation_required(confirmation::to_json(record));
}

// Gives {"<key>": value}, the one-member object that flow_schemas::output() advertises for
// "flows", "flow" and "run".
json::Value wrapped(std::string_view key, json::Value value) {
  json::Value out = json::Value::object();
  out.insert(std::string(key), std::move(value));
  return out;
}

// `limit` written as a plain decimal integer (an optional "+", digits only) from 1 to 100.
ToolResult<std::uint32_t> page_limit(const json::Value& args) {
  // Works on the number as it was written, not on a converted value, so 1.0 and 1e2 are refused
  // although they are whole numbers.
  const json::Value* v = args.find("limit");
  if (v == nullptr) return 100U;
  const auto refused = [] { return std::unexpected(invalid("limit must be an integer from 1 to 100")); };
  if (!v->is_number()) return refused();
  std::string_view text = v->number_text();
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most three digits keep the sum below at 999 or less, so it cannot overflow; "1000" is
  // refused here before the loop.
  if (text.empty() || text.size() > 3) return refused();
  std::uint32_t n = 0;
  // For "42" the value goes 0, 4, 42. A minus sign, a point or an exponent is not a digit and ends
  // in the refusal.
  for (char c : text) {
    if (c < '0' || c > '9') return refused();
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Catches what the length test lets through: 0 and 101 to 999.
  if (n < 1 || n > 100) return refused();
  return n;
}

// ---------------------------------------------------------------- masked definitions
//
// An API action's arguments are shown by the rules a saved request's answer uses: the URL by
// safe_request_url, header and query rows (and their patches) by mask_key_value_entry, a JSON
// body by redact_body (as stored when that masks nothing). References and plain values stay.

bool is_pair_list(std::string_view key) {
  // Used both when masking and when restoring stored values. The two have to pick the same keys,
  // or a masked row sent back would not be recognised as one.
  return key == "headers" || key == "query" || key == "headersPatch" || key == "queryPatch";
}

// A row whose value is a reference object (or missing) stays as stored.
json::Value shown_pair(json::Value entry) {
  const json::Value* value = entry.find("value");
  if (value == nullptr || !value->is_string()) return entry;
  return api_support::mask_key_value_entry(std::move(entry));
}

// Only a body guessed to be JSON is masked. The result has to be the same for the same body, since
// keep_stored_arguments() compares a returned body with this output.
std::string shown_body(const std::string& body) {
  const std::string kind = api_support::guess_body_type(body);
  if (kind != "json") return body;
  auto parsed = json::parse(body);
  if (!parsed) return body;
  // A trial mask on a copy tells whether there is anything to hide. If the copy comes out equal,
  // the original text is returned with its own spacing and key order; otherwise redact_body()
  // produces the text to show.
  json::Value masked = *parsed;
  sanitize::redact_json_value(masked);
  return masked == *parsed ? body : sanitize::redact_body(body, kind);
}

// One argument of an API action as an answer shows it.
json::Value shown_argument(std::string_view key, json::Value value) {
  // The key decides the rule and the type decides whether it applies: a url or body that is not a
  // string, such as a reference object, is returned unchanged.
  if (key == "url" && value.is_string()) return json::Value(safe_request_url(value.as_string()));
  if (key == "body" && value.is_string()) return json::Value(shown_body(value.as_string()));
  if (is_pair_list(key) && value.is_array())
    for (json::Value& entry : value.as_array()) entry = shown_pair(std::move(entry));
  return value;
}

// The actions of a step: its action, or the probe of a poll or wait-until step.
template <class Step, class F>
void each_action(Step& step, F&& f) {
  // Calls f at most once per step; condition and wait steps hold no action and are passed over.
  // The template accepts const and mutable steps alike, and decay_t strips the const so the type
  // tests work for both.
  std::visit(
      [&](auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, flow::FlowNode::Action>)
          f(node.action);
        else if constexpr (std::is_same_v<Node, flow::FlowNode::Poll> ||
                           std::is_same_v<Node, flow::FlowNode::WaitUntil>)
          f(node.probe);
      },
      step.node.member);
}

// Works on its own copy, so masking cannot reach a definition the caller still holds. What goes
// out through get, save and the run answers passes through here; what goes to the adapter must
// not, or masks would be stored or sent as real values.
flow::FlowDefinition shown_definition(flow::FlowDefinition definition) {
  for (flow::FlowStep& step : definition.steps)
    each_action(step, [](flow::FlowAction& action) {
      // Only API arguments have rules here; the arguments of SSH and database actions are passed
      // on unchanged.
      if (action.capability != flow::FlowCapability::Api || !action.arguments.is_object()) return;
      for (json::Member& member : action.arguments.as_object())
        member.value = shown_argument(member.key.view(), std::move(member.value));
    });
  return definition;
}

// A run carries the definition it was started from, so that copy needs the same masking as a saved
// flow. The handlers that return one run (start, cancel and read) all use this.
json::Value shown_run(flow::FlowRun run) {
  run.definition = shown_definition(std::move(run.definition));
  return core::models::to_json_value(run);
}

// A given API action's arguments that read as the stored ones were shown keep the stored
// values: a URL or body equal to the stored one's mask, a row's value equal to the shown value
// of a stored row with its key.
void keep_stored_arguments(json::Value& given, const json::Value& stored) {
  // Reverses shown_argument() by comparison: it masks the stored value again and checks whether
  // the caller sent back exactly that. Anything else counts as a new value and stays as given. If
  // either side is not an object there is nothing to compare.
  if (!given.is_object() || !stored.is_object()) return;
  for (json::Member& member : given.as_object()) {
    const json::Value* kept = stored.find(member.key.view());
    if (kept == nullptr) continue;
    // Rows are matched one by one, so an edited row does not stop its neighbours from getting
    // their stored values back. shown_pair is passed along so stored rows are compared in the form
    // the caller saw. Only the "value" is copied; the rest of the given row stays. The two
    // dereferences rely on a source being returned only when both rows have a "value".
    if (is_pair_list(member.key.view())) {
      if (!member.value.is_array()) continue;
      for (json::Value& entry : member.value.as_array())
        if (const json::Value* row = api_support::shown_row_source(entry, *kept, shown_pair))
          *entry.find("value") = *row->find("value");
    } else if (shown_argument(member.key.view(), *kept) == member.value) {
      // Example: a stored URL U was shown as M. If M comes back, U is put in its place; if the
      // caller sends another URL, that one is kept. Where nothing was masked the two are equal and
      // the assignment changes nothing.
      member.value = *kept;
    }
  }
}

// The steps of a definition given back that match a stored step (same id and node kind) keep
// what the masks in their API arguments stood for.
void keep_stored_values(flow::FlowDefinition& given, const flow::FlowDefinition& stored) {
  // Matching is by id and kind, not by position, so steps can be reordered without losing their
  // stored values. A step that is new, or has changed its kind, has no match and is left as given.
  // If stored steps shared an id and kind, the last one would be used.
  for (flow::FlowStep& step : given.steps) {
    const flow::FlowStep* match = nullptr;
    for (const flow::FlowStep& s : stored.steps)
      if (s.id == step.id && s.node.kind() == step.node.kind()) match = &s;
    if (match == nullptr) continue;
    // Points into the stored definition, which therefore has to outlive this loop. It stays null
    // for a condition or wait step, where the second each_action() call has nothing to visit
    // either.
    const flow::FlowAction* old = nullptr;
    each_action(*match, [&](const flow::FlowAction& action) { old = &action; });
    each_action(step, [&](flow::FlowAction& action) {
      if (old != nullptr && action.capability == flow::FlowCapability::Api &&
          old->capability == flow::FlowCapability::Api)
        keep_stored_arguments(action.arguments, old->arguments);
    });
  }
}

// A confirmed start refused: a connection or what a step reads changed after the question.
ToolCallError run_target_changed() {
  // Returned at two moments: when the confirmation no longer fits the current targets or reads,
  // and when the adapter reports a conflict at the start itself. The caller gets the same answer
  // for both, as the remedy is the same.
  return ToolCallError::coded("CONFIRMATION_TARGET_CHANGED",
                              "A connection of the flow, or what its steps read (their saved tasks and requests, the "
                              "variables they resolve), was changed after this run was confirmed; nothing ran. Repeat "
                              "the call to be asked again.");
}

// What every saved connection the flow's actions reach (probes included) reaches now:
// connection id -> core::models::connection_target, null for one the workspace does not list.
// SSH actions reach their connectionId, database actions their resource.
ToolResult<json::Value> flow_targets(CommandBusAdapter& adapter, const flow::FlowDefinition& definition) {
  // Holds pointers into the definition, so it must not be changed or moved while this function
  // runs.
  std::vector<const flow::FlowAction*> actions;
  for (const flow::FlowStep& step : definition.steps)
    std::visit(
        [&](const auto& node) {
          using Node = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<Node, flow::FlowNode::Action>)
            actions.push_back(&node.action);
          else if constexpr (std::is_same_v<Node, flow::FlowNode::Poll> ||
                             std::is_same_v<Node, flow::FlowNode::WaitUntil>)
            actions.push_back(&node.probe);
        },
        step.node.member);
  // Filled at the first action that needs them, so a list is fetched at most once per call and not
  // at all for a flow of API actions only. An unset optional means "not fetched yet", which
  // differs from a fetched list that is empty.
  std::optional<std::vector<core::models::SshConnection>> ssh;
  std::optional<std::vector<core::models::DatabaseConnection>> databases;
  json::Value targets = json::Value::object();
  for (const flow::FlowAction* action : actions) {
    // An SSH action without a connectionId adds no entry.
    if (action->capability == flow::FlowCapability::Ssh && action->connection_id) {
      if (!ssh) {
        auto listed = adapter.list_ssh_connections(definition.workspace_id);
        if (!listed) return std::unexpected(adapter_error(listed.error()));
        ssh = std::move(*listed);
      }
      // A connection that is not listed is recorded as null and is not an error. With "c1" missing
      // the result holds {"c1": null}; if "c1" is created after the question, the value is no
      // longer null and the change can be noticed.
      json::Value target(nullptr);
      for (const auto& c : *ssh)
        if (c.id == *action->connection_id) target = core::models::connection_target(c);
      targets.insert(*action->connection_id, std::move(target));
    } else if (action->capability == flow::FlowCapability::Database) {
      if (!databases) {
        auto listed = adapter.list_db_connections(definition.workspace_id);
        if (!listed) return std::unexpected(adapter_error(listed.error()));
        databases = std::move(*listed);
      }
      // The same search as for SSH, but by the action's resource id, which here names the
      // connection itself.
      json::Value target(nullptr);
      for (const auto& c : *databases)
        if (c.id == action->resource_id) target = core::models::connection_target(c);
      targets.insert(action->resource_id, std::move(target));
    }
  }
  return targets;
}

ToolResult<json::Value> list(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  auto flows = adapter.list_flows(workspace_id);
  if (!flows) return std::unexpected(adapter_error(flows.error()));
  // Names the local array and hides the function of the same name for the rest of this body.
  json::Value list = json::Value::array();
  for (const auto& f : *flows) list.push_back(core::models::to_json_value(f));
  return wrapped("flows", std::move(list));
}

// The definition is masked before it is turned into JSON. A caller may edit this answer and hand
// it to save, which puts the stored values back where the masks are unchanged.
ToolResult<json::Value> get(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "flowId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string flow_id, identifier(args, "flowId"));
  auto definition = adapter.get_flow(workspace_id, flow_id);
  if (!definition) return std::unexpected(adapter_error(definition.error()));
  return wrapped("flow", core::models::to_json_value(shown_definition(std::move(*definition))));
}

// The order is parse, check the workspace, restore masked values, store, then mask the answer.
// Restoring needs the parsed definition and the confirmed workspace, and must come before storing.
ToolResult<json::Value> save(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "definition"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  // A missing definition is read as null, so it takes the same path as one of the wrong shape and
  // needs no message of its own.
  const json::Value* given = args.find("definition");
  auto definition = json::read_as<flow::FlowDefinition>(given != nullptr ? *given : json::Value(nullptr));
  if (!definition) return std::unexpected(invalid("definition must be a FlowDefinition"));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  // The definition names a workspace itself. Without this comparison a call judged for one
  // workspace could carry a definition that belongs to another.
  if (definition->workspace_id != workspace_id)
    return std::unexpected(invalid("definition.workspaceId must match the selected workspace"));
  // Without this step a definition read through get and sent back would overwrite real values with
  // their masks. An empty id has no stored version to look up. If the lookup fails, the definition
  // goes on as given and save_flow() decides the outcome.
  if (!definition->id.empty())
    if (auto stored = adapter.get_flow(workspace_id, definition->id)) keep_stored_values(*definition, *stored);
  auto saved = adapter.save_flow(std::move(*definition));
  if (!saved) return std::unexpected(adapter_error(saved.error()));
  return wrapped("flow", core::models::to_json_value(shown_definition(std::move(*saved))));
}

// Named remove because delete is a C++ keyword; the tool itself is still called "delete" in the
// table below.
ToolResult<json::Value> remove(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "flowId", "confirm", "confirmationText",
                                                            "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY(check_confirmation_types(args));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string flow_id, identifier(args, "flowId"));
  // Read before anything is asked, for two reasons: an unknown flow fails without a question, and
  // the revision found here goes into both the confirmation and the delete.
  auto stored = adapter.get_flow(workspace_id, flow_id);
  if (!stored) return std::unexpected(adapter_error(stored.error()));
  // What the confirmation is about. As the revision is part of it, a confirmation asked at
  // revision 3 describes a different payload once the flow is at revision 4.
  json::Value payload = json::Value::object();
  payload.insert("workspaceId", workspace_id);
  payload.insert("flowId", flow_id);
  payload.insert("revision", stored->revision);
  if (policy.evaluation)
    if (auto confirmed = confirmation::ensure_confirmed_if_guarded(
            *policy.evaluation, args, "FLOW_DELETE", "Deleting a Flow removes its definition but retains run history.",
            std::move(payload));
        !confirmed)
      return std::unexpected(confirmation_error(confirmed.error()));
  // Removed only if nobody saved it since the read above.
  if (auto deleted = adapter.delete_flow(workspace_id, flow_id, stored->revision); !deleted)
    return std::unexpected(adapter_error(deleted.error()));
  json::Value out = json::Value::object();
  out.insert("deleted", true);
  out.insert("flowId", flow_id);
  return out;
}

// Goes through fixed stages: check the arguments, read the flow, collect what it reaches and
// reads, confirm, then start. Nothing is started before the confirmation holds, and the values
// that were confirmed are the ones handed to the adapter.
ToolResult<json::Value> run(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 8> kAllowed{"workspaceId",      "flowId",           "environmentId",
                                                            "inputs",           "secretInputNames", "confirm",
                                                            "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY(check_confirmation_types(args));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string flow_id, identifier(args, "flowId"));
  // The fallback is for a missing key only. An explicit null is passed on as null and left to the
  // parsing below.
  const auto given = [&](std::string_view key, json::Value fallback) {
    const json::Value* v = args.find(key);
    return v != nullptr ? *v : std::move(fallback);
  };
  // The input is put together field by field and not taken from the arguments as a whole, so the
  // initiator and confirmEffects come from here and never from the caller.
  json::Value request = json::Value::object();
  request.insert("workspaceId", workspace_id);
  request.insert("flowId", flow_id);
  request.insert("environmentId", given("environmentId", json::Value(nullptr)));
  request.insert("inputs", given("inputs", json::Value::object()));
  request.insert("secretInputNames", given("secretInputNames", json::Value::array()));
  request.insert("initiator", "mcp");
  // False while the call is unconfirmed. The payload below is therefore written with false on the
  // first call and on the repeated one, which keeps the two comparable; the flag is set only after
  // the confirmation.
  request.insert("confirmEffects", false);
  auto input = json::read_as<flow::FlowRunInput>(request);
  if (!input) return std::unexpected(invalid("invalid FlowRunInput fields"));
  // Checked apart from the parsing, so that a wrong "inputs" gets a message that names it.
  if (!input->inputs.is_object()) return std::unexpected(invalid("inputs must be an object"));

  // Read once and used for the payload, the targets, the reads and the revision, so these four
  // describe the same stored flow.
  auto definition = adapter.get_flow(workspace_id, flow_id);
  if (!definition) return std::unexpected(adapter_error(definition.error()));
  // Holds the complete definition and input, so a confirmation given for one set of inputs does
  // not describe a run with another.
  json::Value payload = json::Value::object();
  payload.insert("definition", core::models::to_json_value(*definition));
  payload.insert("input", core::models::to_json_value(*input));
  // The confirmation is kept with where the flow's connections point and with everything its
  // steps will read (their saved tasks and requests, the variables they resolve): a change of
  // any after the question refuses the confirmed start.
  OSTREL_TRY_ASSIGN(json::Value targets, flow_targets(adapter, *definition));
  // Needs the input as well as the definition, because the environment and inputs take part in
  // what the steps resolve.
  auto reads = adapter.flow_run_reads(*input, *definition);
  if (!reads) return std::unexpected(adapter_error(reads.error()));
  // Takes copies of the targets and reads: both are needed again below, where they are moved into
  // run_flow().
  json::Value confirmed_at = json::Value::object();
  confirmed_at.insert("connections", targets);
  confirmed_at.insert("reads", *reads);
  // Two different failures come back here. Either the caller still has to confirm, and gets the
  // record to do so, or a confirmation was given but the targets or reads have changed since, and
  // the caller must start over.
  if (auto confirmed = confirmation::ensure_confirmed_at_targets(
          args, "FLOW_RUN", "Flow may perform remote side effects; cancellation does not undo them.",
          std::move(payload), confirmed_at);
      !confirmed) {
    if (const auto* asked = std::get_if<confirmation::ConfirmationRequired>(&confirmed.error()))
      return std::unexpected(confirmation_error(*asked));
    return std::unexpected(run_target_changed());
  }

  // Set only past the confirmation. The payload was built earlier from the unset flag, so moving
  // these lines up would change what is being confirmed.
  input->initiator = flow::FlowInitiator::Mcp;
  input->confirm_effects = true;
  // The confirmed revision: a save in between makes the start fail, FLOW_CONFIRMATION_STALE;
  // a connection changed in between, ROW_CONFLICT.
  auto started = adapter.run_flow(std::move(*input), definition->revision, std::move(targets), std::move(*reads));
  if (!started) {
    // This conflict means the same to the caller as a change found during the confirmation, so it
    // gets the same error. Other codes, such as a stale revision, pass through with the adapter's
    // own error.
    if (started.error().code == "ROW_CONFLICT") return std::unexpected(run_target_changed());
    return std::unexpected(adapter_error(started.error()));
  }
  return wrapped("run", shown_run(std::move(*started)));
}

// Asks for no confirmation. The answer is the run as the adapter returns it for the request, so
// its status has to be read from there and not assumed to be "cancelled".
ToolResult<json::Value> cancel(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "runId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string run_id, identifier(args, "runId"));
  auto cancelled = adapter.cancel_flow_run(workspace_id, run_id);
  if (!cancelled) return std::unexpected(adapter_error(cancelled.error()));
  return wrapped("run", shown_run(std::move(*cancelled)));
}

ToolResult<json::Value> list_runs(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 4> kAllowed{"workspaceId", "flowId", "limit", "cursor"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  // Checked before the workspace and flow, so a bad limit is reported first when several arguments
  // are wrong.
  OSTREL_TRY_ASSIGN(std::uint32_t limit, page_limit(args));
  // No cursor means the first page. An empty cursor is not treated as missing: identifier()
  // refuses it.
  std::optional<std::string> cursor;
  if (args.find("cursor") != nullptr) {
    OSTREL_TRY_ASSIGN(cursor, identifier(args, "cursor"));
  }
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string flow_id, identifier(args, "flowId"));
  // The view passed on points into the local cursor string, which lives until the call has
  // returned.
  auto page = adapter.list_flow_runs_page(workspace_id, flow_id, limit,
                                          cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
  if (!page) return std::unexpected(adapter_error(page.error()));
  // Not wrapped like the other answers, because the page is already the object with "runs" and
  // "nextCursor" that the output schema describes.
  return core::models::to_json_value(*page);
}

ToolResult<json::Value> get_run(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "runId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, workspace_of(args, policy));
  OSTREL_TRY_ASSIGN(std::string run_id, identifier(args, "runId"));
  auto found = adapter.get_flow_run(workspace_id, run_id);
  if (!found) return std::unexpected(adapter_error(found.error()));
  return wrapped("run", shown_run(std::move(*found)));
}

// One line of the tool table. The views are meant for string literals, which live as long as the
// program; the name is the part after "ostrel.flow.".
struct Row {
  std::string_view name;
  std::string_view description;
  ToolResult<json::Value> (*handler)(CommandBusAdapter&, const CallPolicy&, json::Value);
  ToolAnnotations annotations;
};

}  // namespace

// Turns the table into registered tools. A new tool needs a row here and branches in
// flow_schemas::input() and output(); without them it would silently get the fallback schemas.
std::vector<RegisteredTool> flow_tools() {
  constexpr ToolAnnotations kRead{.read_only = true, .destructive = false, .idempotent = true, .open_world = false};
  // For a call that reaches beyond the workspace without being marked destructive; only cancel_run
  // uses it. The tools that store, delete or start something spell out their own annotations in
  // their rows.
  constexpr ToolAnnotations kRemote{.read_only = false, .destructive = false, .idempotent = false, .open_world = true};
  static constexpr std::array<Row, 8> kRows{{
      {"list", "List saved Flow summaries; use get for the complete definition.", list, kRead},
      {"get", "Read a saved Flow definition for use in Desktop Canvas or MCP.", get, kRead},
      {"save",
       "Save a FlowDefinition using existing validation and revision checks. Empty id creates; updates require the "
       "current revision.",
       save,
       {.read_only = false, .destructive = true, .idempotent = false, .open_world = false}},
      {"delete",
       "Delete a saved Flow definition while retaining its run history. Guarded workspaces require confirmation bound "
       "to the current revision.",
       remove,
       {.read_only = false, .destructive = true, .idempotent = false, .open_world = false}},
      {"run",
       "Start a Flow with initiator=mcp. Requires payload-bound confirmation even with full_access. Read-only/disabled "
       "policy blocks execution. The confirmation holds only while the Flow's saved connections still point where "
       "they did when it was asked (else CONFIRMATION_TARGET_CHANGED). Cancellation does not undo effects.",
       run,
       {.read_only = false, .destructive = true, .idempotent = false, .open_world = true}},
      {"cancel_run", "Request cancellation of a running Flow; remote effects are not rolled back.", cancel, kRemote},
      {"list_runs", "Read lightweight FlowRunSummary history without loading run details.", list_runs, kRead},
      {"get_run", "Read the complete redacted Flow run history shared with Desktop.", get_run, kRead},
  }};
  std::vector<RegisteredTool> tools;
  for (const Row& row : kRows) {
    // The schemas are chosen by this full name, so the prefix has to match the names compared in
    // flow_schemas.cpp: "get_run" becomes "ostrel.flow.get_run".
    const std::string name = "ostrel.flow." + std::string(row.name);
    tools.push_back(RegisteredTool{.definition = {.name = name,
                                                  .title = name,
                                                  .description = std::string(row.description),
                                                  .input_schema = flow_schemas::input(name),
                                                  .output_schema = flow_schemas::output(name),
                                                  .annotations = row.annotations},
                                   .handler = row.handler});
  }
  return tools;
}

}  // namespace ostrel::mcp::tools
