// The JSON Schemas the flow tools advertise: the shared flow definitions ($defs) and the
// input and output schema of each tool. Built once per tool while the registry is built.
#include "tools/flow_schemas.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tools/schema.hpp"

namespace ostrel::mcp::tools::flow_schemas {

namespace json = core::json;

namespace {

using Props = std::vector<std::pair<std::string_view, json::Value>>;

using schema::array_of;
using schema::nullable_string;
using schema::typed;

json::Value string() { return typed("string"); }

// {"type":"object","properties":..,"required":[..],"additionalProperties":false}; the
// required array is written also when empty.
json::Value object(json::Value properties, std::vector<std::string> required) {
  json::Value list = json::Value::array();
  for (auto& r : required) list.push_back(std::move(r));
  json::Value v = typed("object");
  v.insert("properties", std::move(properties));
  v.insert("required", std::move(list));
  v.insert("additionalProperties", false);
  return v;
}

// Nothing here checks that the name exists: the result only resolves inside a root schema whose
// "$defs" holds it, so a schema built with this needs definitions() or its own "$defs" attached.
// reference("action") gives {"$ref":"#/$defs/action"}.
json::Value reference(std::string_view name) {  // {"$ref":"#/$defs/<name>"}
  json::Value v = json::Value::object();
  v.insert("$ref", "#/$defs/" + std::string(name));
  return v;
}

// Takes the schema by value and hands it back, so it can wrap a fresh one inline:
// minimum_zero(typed("integer")) allows 0 and refuses -1.
json::Value minimum_zero(json::Value v) {
  v.insert("minimum", 0);
  return v;
}

// The empty schema {} puts no limit on a value, null included. Where such a field is also listed
// as required, the key must be present but may hold null.
json::Value any_value() { return json::Value::object(); }

// Written without a "type" keyword, since the listed strings alone already limit the value.
json::Value enum_of(std::initializer_list<std::string_view> values) {
  json::Value list = json::Value::array();
  for (auto s : values) list.push_back(s);
  json::Value v = json::Value::object();
  v.insert("enum", std::move(list));
  return v;
}

json::Value const_of(std::string_view value) {
  json::Value v = json::Value::object();
  v.insert("const", value);
  return v;
}

// Moves the schemas out of the list it was given. The list may be in whatever order reads best,
// because it does not decide the order of the written members.
json::Value props_of(Props props) {
  json::Value out = json::Value::object();
  for (auto& [k, v] : props) out.insert(std::string(k), std::move(v));
  return out;
}

// Shared by the "summary" and "run" definitions so that both advertise the same states. A step's
// own status list, in definitions(), differs: it has "pending" and "skipped" but not
// "validationFailed".
json::Value run_status() {
  return enum_of({"running", "succeeded", "failed", "timedOut", "cancelled", "interrupted", "validationFailed"});
}

// The pattern asks for a non-space character at both ends. "a" matches through the optional group,
// "a b" matches, while " a" and "a " do not. This advertises the rule that identifier() in
// flow_tools.cpp enforces on the call itself.
json::Value identifier() {
  json::Value v = typed("string");
  v.insert("minLength", 1);
  v.insert("pattern", "^\\S(?:.*\\S)?$");
  return v;
}

// Puts the fields shared by the step kinds in front of the kind's own. Since object() closes the
// schema and "kind" is a constant, a step fits only the branch of its kind, and a field of another
// kind is refused. For "wait" the result has id, name, timeoutMs, next, kind and durationMs, of
// which only next may be left out.
json::Value step_schema(std::string_view kind, Props own, std::vector<std::string> own_required) {
  Props props;
  props.emplace_back("id", string());
  props.emplace_back("name", string());
  props.emplace_back("timeoutMs", minimum_zero(typed("integer")));
  props.emplace_back("next", nullable_string());
  props.emplace_back("kind", const_of(kind));
  for (auto& p : own) props.push_back(std::move(p));
  // "next" is left out on purpose of the required names: a step without it is still valid.
  std::vector<std::string> required{"id", "name", "timeoutMs", "kind"};
  for (auto& r : own_required) required.push_back(std::move(r));
  return object(props_of(std::move(props)), std::move(required));
}

}  // namespace

// Builds the smaller schemas first and moves them into the larger ones. Parts used in one place
// (attempt, step run, context) are nested directly; parts with a name refer to each other by
// "$ref", so run points to definition, which points to input, action and predicate.
json::Value definitions() {
  json::Value predicate = object(
      props_of(
          {{"left", any_value()}, {"op", enum_of({"eq", "ne", "gt", "ge", "lt", "le", "in"})}, {"right", any_value()}}),
      {"left", "op", "right"});
  // "arguments" is described only as an object, so this schema says nothing about which arguments
  // a capability takes. connectionId may be missing as well as null.
  json::Value action = object(props_of({{"capability", enum_of({"api", "ssh", "database"})},
                                        {"resourceId", string()},
                                        {"connectionId", nullable_string()},
                                        {"arguments", typed("object")}}),
                              {"capability", "resourceId", "arguments"});
  json::Value input = object(props_of({{"name", string()},
                                       {"type", enum_of({"string", "number", "boolean", "json"})},
                                       {"required", typed("boolean")},
                                       {"default", any_value()},
                                       {"secret", typed("boolean")},
                                       {"description", nullable_string()}}),
                             {"name", "type"});

  // A reference cannot be made nullable by widening its "type", so null is offered as a second
  // alternative next to the predicate.
  json::Value failure_when = json::Value::object();
  failure_when.insert("anyOf", json::Array{reference("predicate"), typed("null")});
  // "minimum" applies to numbers only and does not affect null: null and 0 pass, -1 does not.
  json::Value nullable_attempts = json::Value::object();
  nullable_attempts.insert("type", json::Array{"integer", "null"});
  nullable_attempts.insert("minimum", 0);
  // One branch per step kind. A new kind needs a branch here, otherwise no branch matches its
  // "kind" constant and the advertised schema refuses the step.
  json::Value steps = json::Value::array();
  steps.push_back(step_schema("action", {{"action", reference("action")}}, {"action"}));
  steps.push_back(step_schema("condition",
                              {{"predicate", reference("predicate")}, {"ifTrue", string()}, {"ifFalse", string()}},
                              {"predicate", "ifTrue", "ifFalse"}));
  steps.push_back(step_schema("poll",
                              {{"probe", reference("action")},
                               {"predicate", reference("predicate")},
                               {"intervalMs", minimum_zero(typed("integer"))},
                               {"maxAttempts", minimum_zero(typed("integer"))}},
                              {"probe", "predicate", "intervalMs", "maxAttempts"}));
  // Unlike a poll, this kind may leave out maxAttempts or give it as null; only the probe, the
  // success predicate and the interval are required.
  steps.push_back(step_schema("waitUntil",
                              {{"probe", reference("action")},
                               {"successWhen", reference("predicate")},
                               {"failureWhen", std::move(failure_when)},
                               {"intervalMs", minimum_zero(typed("integer"))},
                               {"maxAttempts", std::move(nullable_attempts)},
                               {"probeErrorPolicy", enum_of({"failImmediately", "retryTransientErrors"})},
                               {"intervalStrategy", enum_of({"fixed"})}},
                              {"probe", "successWhen", "intervalMs"}));
  steps.push_back(step_schema("wait", {{"durationMs", minimum_zero(typed("integer"))}}, {"durationMs"}));

  // An entry of "inputs" may be a bare string or a full input object. The two cannot both match,
  // as one is a string and the other an object.
  json::Value input_item = json::Value::object();
  input_item.insert("anyOf", json::Array{string(), reference("input")});
  // With oneOf exactly one branch has to match, which holds because the "kind" constants of the
  // branches differ.
  json::Value step_item = json::Value::object();
  step_item.insert("oneOf", std::move(steps));
  // The id is a plain string rather than an identifier(), because a definition with an empty id is
  // accepted by the save tool. The same schema serves as input of save and as output of get and
  // save.
  json::Value definition = object(props_of({{"id", string()},
                                            {"workspaceId", string()},
                                            {"name", string()},
                                            {"revision", typed("integer")},
                                            {"inputs", array_of(std::move(input_item))},
                                            {"steps", array_of(std::move(step_item))}}),
                                  {"id", "workspaceId", "name", "revision", "inputs", "steps"});

  // finishedAt is both required and nullable, so a reader finds the key even when there is no end
  // time to report.
  json::Value summary = object(props_of({{"id", string()},
                                         {"flowId", string()},
                                         {"status", run_status()},
                                         {"startedAt", string()},
                                         {"finishedAt", nullable_string()}}),
                               {"id", "flowId", "status", "startedAt", "finishedAt"});

  json::Value context =
      object(props_of({{"workspaceId", string()},
                       {"flowId", string()},
                       {"environmentId", nullable_string()},
                       {"inputs", typed("object")},
                       {"secretInputNames", array_of(string())},
                       {"initiator", enum_of({"human", "mcp"})},
                       {"confirmEffects", typed("boolean")}}),
             {"workspaceId", "flowId", "environmentId", "inputs", "secretInputNames", "initiator", "confirmEffects"});
  json::Value attempt = object(props_of({{"number", typed("integer")},
                                         {"input", any_value()},
                                         {"output", any_value()},
                                         {"error", nullable_string()},
                                         {"durationMs", typed("integer")}}),
                               {"number", "input", "output", "error", "durationMs"});
  // The fields are all required; those that may have nothing to report are nullable or
  // unrestricted instead of optional.
  json::Value step_run =
      object(props_of({{"stepId", string()},
                       {"status", enum_of({"pending", "running", "succeeded", "failed", "timedOut", "cancelled",
                                           "interrupted", "skipped"})},
                       {"durationMs", typed("integer")},
                       {"attempts", array_of(std::move(attempt))},
                       {"error", nullable_string()},
                       {"startedAt", nullable_string()},
                       {"nextCheckAt", nullable_string()},
                       {"output", any_value()}}),
             {"stepId", "status", "durationMs", "attempts", "error", "startedAt", "nextCheckAt", "output"});
  // The definition inside a run is a reference, so the whole step schema is written once under
  // "$defs" and not repeated here.
  json::Value run = object(props_of({{"id", string()},
                                     {"workspaceId", string()},
                                     {"flowId", string()},
                                     {"definition", reference("definition")},
                                     {"context", std::move(context)},
                                     {"resources", any_value()},
                                     {"status", run_status()},
                                     {"error", nullable_string()},
                                     {"startedAt", string()},
                                     {"finishedAt", nullable_string()},
                                     {"steps", array_of(std::move(step_run))}}),
                           {"id", "workspaceId", "flowId", "definition", "context", "resources", "status", "error",
                            "startedAt", "finishedAt", "steps"});

  // These keys are the names that reference() is called with. Renaming one here without its
  // references leaves them pointing at nothing.
  json::Value out = json::Value::object();
  out.insert("predicate", std::move(predicate));
  out.insert("action", std::move(action));
  out.insert("input", std::move(input));
  out.insert("definition", std::move(definition));
  out.insert("summary", std::move(summary));
  out.insert("run", std::move(run));
  return out;
}

// Builds the argument schema by tool name. The properties have to agree with the kAllowed list of
// the matching handler in flow_tools.cpp; a change to one side needs the other.
json::Value input(std::string_view tool) {
  Props props;
  // Offered for every tool and never put in the required list, since the handlers fall back to the
  // judged workspace when it is missing.
  props.emplace_back("workspaceId", identifier());
  std::vector<std::string> required;
  // Adds the confirmation arguments in both spellings of the text. They stay optional because a
  // first call may come without them and be answered with the question to confirm.
  const auto confirmation = [&] {
    props.emplace_back("confirm", typed("boolean"));
    props.emplace_back("confirmationText", string());
    props.emplace_back("confirmation_text", string());
  };
  if (tool == "ostrel.flow.get") {
    props.emplace_back("flowId", identifier());
    required = {"flowId"};
  } else if (tool == "ostrel.flow.save") {
    props.emplace_back("definition", reference("definition"));
    required = {"definition"};
  } else if (tool == "ostrel.flow.delete") {
    props.emplace_back("flowId", identifier());
    confirmation();
    required = {"flowId"};
  } else if (tool == "ostrel.flow.run") {
    props.emplace_back("flowId", identifier());
    props.emplace_back("environmentId", nullable_string());
    props.emplace_back("inputs", typed("object"));
    props.emplace_back("secretInputNames", array_of(string()));
    confirmation();
    required = {"flowId"};
  } else if (tool == "ostrel.flow.cancel_run" || tool == "ostrel.flow.get_run") {
    props.emplace_back("runId", identifier());
    required = {"runId"};
  } else if (tool == "ostrel.flow.list_runs") {
    // The bounds repeat those of page_limit() in flow_tools.cpp, which enforces them and uses 100
    // when the argument is missing.
    json::Value limit = typed("integer");
    limit.insert("minimum", 1);
    limit.insert("maximum", 100);
    props.emplace_back("flowId", identifier());
    props.emplace_back("limit", std::move(limit));
    props.emplace_back("cursor", identifier());
    required = {"flowId"};
  }
  json::Value s = object(props_of(std::move(props)), std::move(required));
  // Added to the root after object() has built it, and for every tool, including those whose
  // properties refer to nothing.
  s.insert("$defs", definitions());
  return s;
}

// The shapes here follow what the handlers return: a single named member for most tools, a page
// for list_runs and a small receipt for delete.
json::Value output(std::string_view tool) {
  if (tool == "ostrel.flow.list") {
    json::Value summary = object(
        props_of({{"id", string()}, {"workspaceId", string()}, {"name", string()}, {"revision", typed("integer")}}),
        {"id", "workspaceId", "name", "revision"});
    // The flow list carries its own single definition and returns early. Its "FlowSummary"
    // describes a saved flow and is not the shared "summary", which describes a run.
    json::Value s = object(props_of({{"flows", array_of(reference("FlowSummary"))}}), {"flows"});
    json::Value defs = json::Value::object();
    defs.insert("FlowSummary", std::move(summary));
    s.insert("$defs", std::move(defs));
    return s;
  }
  if (tool == "ostrel.flow.delete") {
    // Only true is possible, because a delete that fails is answered with an error and not with
    // false.
    json::Value deleted = typed("boolean");
    deleted.insert("const", true);
    return object(props_of({{"deleted", std::move(deleted)}, {"flowId", string()}}), {"deleted", "flowId"});
  }
  json::Value s;
  if (tool == "ostrel.flow.list_runs") {
    s = object(props_of({{"runs", array_of(reference("summary"))}, {"nextCursor", nullable_string()}}),
               {"runs", "nextCursor"});
  } else if (tool == "ostrel.flow.get" || tool == "ostrel.flow.save") {
    s = object(props_of({{"flow", reference("definition")}}), {"flow"});
  } else {
    // Covers run, cancel_run and get_run, which all answer with one complete run.
    s = object(props_of({{"run", reference("run")}}), {"run"});
  }
  s.insert("$defs", definitions());
  return s;
}

}  // namespace ostrel::mcp::tools::flow_schemas
