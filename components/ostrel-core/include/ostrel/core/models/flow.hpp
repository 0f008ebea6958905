// Flow records: definitions and steps, the five node kinds, actions and predicates, input
// definitions, run requests, runs, step runs and attempts.
//
// Writers (`to_json`) build objects in declared key order; print them with
// json::to_string (compact text), json::to_pretty_string (indented text) or turn them into
// an in-memory value with to_json_value (record_io.hpp), whose objects are in key order.
// JSON values held by the records (arguments, defaults, inputs, outputs, resources) are
// always written with their keys in ascending byte order and their number text unchanged.
//
// Readers (`from_json`, found by json::read / from_json_text) take an object or, where the
// record has one, the positional array of its fields. Objects parsed from text with
// ParseOptions::keep_source_order are visited in text order, so a repeated key is reported
// as a duplicate field; in-memory values are visited in key order. A failed read never
// leaves a partly filled record behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::models::flow {

// ---------------------------------------------------------------- record fields

namespace flow_fields {
// A held JSON value as written: objects in key order at every level, numbers unchanged.
json::Value held(const json::Value& v);
json::Value held_or_null(const std::optional<json::Value>& v);
// Positional arrays accepted; unknown keys refused or skipped.
inline constexpr json::RecordOptions kStrict{.allow_array = true, .deny_unknown = true};
inline constexpr json::RecordOptions kLenient{.allow_array = true, .deny_unknown = false};
}  // namespace flow_fields

// ---------------------------------------------------------------- actions and predicates

// The engine that runs an action. Wire names: "api", "ssh", "database".
enum class FlowCapability : std::uint8_t { Api, Ssh, Database };

// A comparison of two JSON values. Wire names: "eq", "ne", "gt", "ge", "lt", "le", "in".
enum class FlowOperator : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, In };

// The work a step (or a probe) does: a saved resource run by one engine.
struct FlowAction {
  FlowCapability capability = FlowCapability::Api;
  std::string resource_id;
  std::optional<std::string> connection_id;  // the SSH connection of an ssh action
  json::Value arguments;  // any value, null included

  friend bool operator==(const FlowAction&, const FlowAction&) = default;
};
constexpr auto record_description(std::type_identity<FlowAction>) {
  using R = FlowAction;
  using record::field;
  return record::describe<R>("FlowAction", record::Forms::Json,
                             field("capability", &R::capability).page("FlowCapability | (string & {})"),
                             field("resourceId", &R::resource_id), field("connectionId", &R::connection_id),
                             field("arguments", &R::arguments).writer(flow_fields::held))
      .with_read_options(flow_fields::kStrict);
}

// Two JSON values compared by an operator.
struct FlowPredicate {
  json::Value left;
  FlowOperator op = FlowOperator::Eq;
  json::Value right;

  friend bool operator==(const FlowPredicate&, const FlowPredicate&) = default;
};
constexpr auto record_description(std::type_identity<FlowPredicate>) {
  using R = FlowPredicate;
  using record::field;
  return record::describe<R>("FlowPredicate", record::Forms::Json, field("left", &R::left).writer(flow_fields::held),
                             field("op", &R::op).page("FlowOperator | (string & {})"),
                             field("right", &R::right).writer(flow_fields::held))
      .with_read_options(flow_fields::kStrict);
}

// ---------------------------------------------------------------- nodes

// What an attempt whose probe fails does. Wire names: "failImmediately",
// "retryTransientErrors".
enum class FlowProbeErrorPolicy : std::uint8_t { FailImmediately, RetryTransientErrors };

// How the pause between attempts is chosen. Wire name: "fixed".
enum class FlowIntervalStrategy : std::uint8_t { Fixed };

// The node kinds in declared order; the order gives the integer form of "kind".
// Wire names: "action", "condition", "poll", "waitUntil", "wait".
enum class FlowNodeKind : std::uint8_t { Action, Condition, Poll, WaitUntil, Wait };

// What a step does. In a step its keys stand flat in the step's object; alone it is one
// object holding "kind" and the member's keys.
struct FlowNode {
  struct Action {
    FlowAction action;
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct Condition {
    FlowPredicate predicate;
    std::string if_true;  // a step id or "$end"
    std::string if_false;  // a step id or "$end"
    friend bool operator==(const Condition&, const Condition&) = default;
  };
  struct Poll {
    FlowAction probe;
    FlowPredicate predicate;
    std::uint64_t interval_ms = 0;
    std::uint32_t max_attempts = 0;
    friend bool operator==(const Poll&, const Poll&) = default;
  };
  struct WaitUntil {
    FlowAction probe;
    FlowPredicate success_when;
    std::optional<FlowPredicate> failure_when;
    std::uint64_t interval_ms = 0;
    std::optional<std::uint32_t> max_attempts;
    FlowProbeErrorPolicy probe_error_policy = FlowProbeErrorPolicy::FailImmediately;
    FlowIntervalStrategy interval_strategy = FlowIntervalStrategy::Fixed;
    friend bool operator==(const WaitUntil&, const WaitUntil&) = default;
  };
  struct Wait {
    std::uint64_t duration_ms = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
  };

  std::variant<Action, Condition, Poll, WaitUntil, Wait> member;

  FlowNodeKind kind() const noexcept { return static_cast<FlowNodeKind>(member.index()); }

  friend bool operator==(const FlowNode&, const FlowNode&) = default;
};
// The node kinds' members, written and read through these (the names are those their
// readers report).
constexpr auto record_description(std::type_identity<FlowNode::Action>) {
  using R = FlowNode::Action;
  return record::describe<R>("variant FlowNode::Action", record::Forms::Json, record::field("action", &R::action))
      .with_read_options(flow_fields::kLenient);
}
constexpr auto record_description(std::type_identity<FlowNode::Condition>) {
  using R = FlowNode::Condition;
  using record::field;
  return record::describe<R>("variant FlowNode::Condition", record::Forms::Json, field("predicate", &R::predicate),
                             field("ifTrue", &R::if_true), field("ifFalse", &R::if_false))
      .with_read_options(flow_fields::kLenient);
}
constexpr auto record_description(std::type_identity<FlowNode::Poll>) {
  using R = FlowNode::Poll;
  using record::field;
  return record::describe<R>("variant FlowNode::Poll", record::Forms::Json, field("probe", &R::probe),
                             field("predicate", &R::predicate), field("intervalMs", &R::interval_ms),
                             field("maxAttempts", &R::max_attempts))
      .with_read_options(flow_fields::kLenient);
}
constexpr auto record_description(std::type_identity<FlowNode::WaitUntil>) {
  using R = FlowNode::WaitUntil;
  using record::field;
  return record::describe<R>("variant FlowNode::WaitUntil", record::Forms::Json, field("probe", &R::probe),
                             field("successWhen", &R::success_when), field("failureWhen", &R::failure_when),
                             field("intervalMs", &R::interval_ms), field("maxAttempts", &R::max_attempts),
                             field("probeErrorPolicy", &R::probe_error_policy).defaulted().page("string"),
                             field("intervalStrategy", &R::interval_strategy).defaulted().page("string"))
      .with_read_options(flow_fields::kLenient);
}
constexpr auto record_description(std::type_identity<FlowNode::Wait>) {
  using R = FlowNode::Wait;
  return record::describe<R>("variant FlowNode::Wait", record::Forms::Json,
                             record::field("durationMs", &R::duration_ms))
      .with_read_options(flow_fields::kLenient);
}

// Appends "kind" and the member's keys, in declared order, to an object (the step writer's).
void append_node_keys(json::Object& out, const FlowNode& node);

// ---------------------------------------------------------------- input definitions

// The kind of value an input takes. Wire names: "string", "number", "boolean", "json".
enum class FlowInputType : std::uint8_t { String, Number, Boolean, Json };

// One value a flow declares for its runs.
struct FlowInputDefinition {
  std::string name;
  FlowInputType type = FlowInputType::Json;
  bool required = false;
  // nullopt: no "default" key; a null value: "default": null; else the value.
  std::optional<json::Value> default_value;
  bool secret = false;
  std::optional<std::string> description;

  friend bool operator==(const FlowInputDefinition&, const FlowInputDefinition&) = default;
};

// The value under "default": always a present default, JSON null included.
json::ReadStatus deserialize_default(const json::Value& v, std::optional<json::Value>& out);

constexpr auto record_description(std::type_identity<FlowInputDefinition>) {
  using R = FlowInputDefinition;
  using record::field;
  return record::describe<R>("FlowInputDefinition", record::Forms::Json, field("name", &R::name),
                             field("type", &R::type).page("FlowInputType | (string & {})"),
                             field("required", &R::required).defaulted().optional_on_page(),
                             field("default", &R::default_value)
                                 .defaulted()
                                 .reader(deserialize_default)
                                 .left_out_when_absent()
                                 .writer(flow_fields::held_or_null)
                                 .page("unknown")
                                 .page_comment("Absent: no default; null is a default of null."),
                             field("secret", &R::secret).defaulted().optional_on_page(),
                             field("description", &R::description).left_out_when_absent().page("string | null"))
      .with_read_options(flow_fields::kStrict);
}

// A flow definition's "inputs": an array whose entries are definitions (object or array
// form) or bare input names (type "json", required, not secret). An entry that is neither
// fails the whole list with one error that does not tell the entry's own fault.
json::ReadStatus deserialize_inputs(const json::Value& v, std::vector<FlowInputDefinition>& out);

// ---------------------------------------------------------------- definitions and steps

// One step: its own four keys plus the node's keys, flat in one object. Keys that are
// neither the step's nor the chosen node kind's are dropped when read.
struct FlowStep {
  std::string id;
  std::string name;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> next;  // absent: the next step in list order
  FlowNode node;

  // Compact text in declared key order.
  std::string serialize() const;
  // Indented text (two spaces per level) in declared key order.
  std::string serialize_indented() const;
  // Reads a step from JSON text (characters or bytes); failures are Serialization errors.
  static Result<FlowStep> deserialize(std::string_view text);
  static Result<FlowStep> from_value(const json::Value& v);

  friend bool operator==(const FlowStep&, const FlowStep&) = default;
};
// The page's form: the node's keys beside the tag, each optional.
constexpr auto record_description(std::type_identity<FlowStep>) {
  using R = FlowStep;
  using record::field;
  return record::describe<R>(
      "FlowStep", record::Forms::None, field("id", &R::id), field("name", &R::name), field("timeoutMs", &R::timeout_ms),
      field("next", &R::next).optional_on_page(),
      field("kind", &R::node).page("FlowNodeKind | (string & {})").page_union<decltype(FlowNode::member)>());
}

// A stored and exchanged flow. Keys outside its six are refused.
struct FlowDefinition {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::int64_t revision = 0;
  std::vector<FlowInputDefinition> inputs;
  std::vector<FlowStep> steps;

  // Compact text in declared key order: the stored definition_json.
  std::string serialize() const;
  // In-memory value (objects in key order).
  json::Value to_value() const;
  // Reads a definition from JSON text (characters or bytes); failures are Serialization
  // errors.
  static Result<FlowDefinition> deserialize(std::string_view text);
  static Result<FlowDefinition> from_value(const json::Value& v);

  friend bool operator==(const FlowDefinition&, const FlowDefinition&) = default;
};
constexpr auto record_description(std::type_identity<FlowDefinition>) {
  using R = FlowDefinition;
  using record::field;
  return record::describe<R>("FlowDefinition", record::Forms::Json, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("name", &R::name),
                             field("revision", &R::revision),
                             field("inputs", &R::inputs)
                                 .reader(deserialize_inputs)
                                 .page("(FlowInputDefinition | string)[]")
                                 .page_comment("A bare name stands for a required input of type json."),
                             field("steps", &R::steps))
      .with_read_options(flow_fields::kStrict);
}

// ---------------------------------------------------------------- run requests

// Who asked for a run. Wire names: "human", "mcp".
enum class FlowInitiator : std::uint8_t { Human, Mcp };

// The request that starts a run; kept as the run's context. Keys outside its seven are
// refused.
struct FlowRunInput {
  std::string workspace_id;
  std::string flow_id;
  std::optional<std::string> environment_id;
  json::Value inputs;  // normally an object keyed by input name; null is kept as null
  std::vector<std::string> secret_input_names;
  FlowInitiator initiator = FlowInitiator::Human;
  bool confirm_effects = false;

  friend bool operator==(const FlowRunInput&, const FlowRunInput&) = default;
};
constexpr auto record_description(std::type_identity<FlowRunInput>) {
  using R = FlowRunInput;
  using record::field;
  return record::describe<R>("FlowRunInput", record::Forms::Json, field("workspaceId", &R::workspace_id),
                             field("flowId", &R::flow_id),
                             field("environmentId", &R::environment_id).optional_on_page(),
                             field("inputs", &R::inputs).writer(flow_fields::held).page("Record<string, unknown>"),
                             field("secretInputNames", &R::secret_input_names).defaulted(),
                             field("initiator", &R::initiator).page("\"human\" | \"mcp\""),
                             field("confirmEffects", &R::confirm_effects))
      .with_read_options(flow_fields::kStrict);
}

// ---------------------------------------------------------------- runs

// Wire names: "running", "succeeded", "failed", "timedOut", "cancelled", "interrupted",
// "validationFailed" (also the values of flow_runs.status).
enum class FlowRunStatus : std::uint8_t {
  Running,
  Succeeded,
  Failed,
  TimedOut,
  Cancelled,
  Interrupted,
  ValidationFailed
};

// Wire names: "pending", "running", "succeeded", "failed", "timedOut", "cancelled",
// "interrupted", "skipped".
enum class FlowStepRunStatus : std::uint8_t {
  Pending,
  Running,
  Succeeded,
  Failed,
  TimedOut,
  Cancelled,
  Interrupted,
  Skipped
};

// One execution of a step's action or probe.
struct FlowAttempt {
  std::uint32_t number = 0;  // from 1 within its step
  json::Value input;  // null is a present null
  std::optional<json::Value> output;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;

  friend bool operator==(const FlowAttempt&, const FlowAttempt&) = default;
};
constexpr auto record_description(std::type_identity<FlowAttempt>) {
  using R = FlowAttempt;
  using record::field;
  return record::describe<R>(
             "FlowAttempt", record::Forms::Json, field("number", &R::number),
             field("input", &R::input).writer(flow_fields::held),
             field("output", &R::output).writer(flow_fields::held_or_null).page("unknown").optional_on_page(),
             field("error", &R::error).optional_on_page(), field("durationMs", &R::duration_ms))
      .with_read_options(flow_fields::kLenient);
}

// The state of one step within a run.
struct FlowStepRun {
  std::string step_id;
  FlowStepRunStatus status = FlowStepRunStatus::Pending;
  std::uint64_t duration_ms = 0;
  std::vector<FlowAttempt> attempts;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> next_check_at;
  std::optional<json::Value> output;

  friend bool operator==(const FlowStepRun&, const FlowStepRun&) = default;
};
// The last three may be left off the end of the positional form.
constexpr auto record_description(std::type_identity<FlowStepRun>) {
  using R = FlowStepRun;
  using record::field;
  return record::describe<R>("FlowStepRun", record::Forms::Json, field("stepId", &R::step_id),
                             field("status", &R::status).page("FlowStepRunStatus | (string & {})"),
                             field("durationMs", &R::duration_ms), field("attempts", &R::attempts),
                             field("error", &R::error).optional_on_page(),
                             field("startedAt", &R::started_at).defaulted().optional_on_page(),
                             field("nextCheckAt", &R::next_check_at).defaulted().optional_on_page(),
                             field("output", &R::output)
                                 .defaulted()
                                 .writer(flow_fields::held_or_null)
                                 .page("unknown")
                                 .optional_on_page())
      .with_read_options(flow_fields::kLenient);
}

// One run of a flow. Unknown keys are skipped when read (but not inside its definition or
// context, which refuse them).
struct FlowRun {
  std::string id;
  std::string workspace_id;
  std::string flow_id;
  FlowDefinition definition;
  FlowRunInput context;
  json::Value resources;  // step id -> resource snapshot
  FlowRunStatus status = FlowRunStatus::Running;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::vector<FlowStepRun> steps;

  // Compact text in declared key order (the reply form).
  std::string serialize() const;
  // In-memory value (objects in key order); printed compact it is the stored form.
  json::Value to_value() const;
  // Reads a run from JSON text (run_json); failures are Serialization errors.
  static Result<FlowRun> deserialize(std::string_view text);

  friend bool operator==(const FlowRun&, const FlowRun&) = default;
};
constexpr auto record_description(std::type_identity<FlowRun>) {
  using R = FlowRun;
  using record::field;
  return record::describe<R>(
             "FlowRun", record::Forms::Json, field("id", &R::id), field("workspaceId", &R::workspace_id),
             field("flowId", &R::flow_id), field("definition", &R::definition), field("context", &R::context),
             field("resources", &R::resources).writer(flow_fields::held).page("Record<string, unknown>"),
             field("status", &R::status).page("FlowRunStatus | (string & {})"), field("error", &R::error),
             field("startedAt", &R::started_at), field("finishedAt", &R::finished_at), field("steps", &R::steps))
      .with_read_options(flow_fields::kLenient);
}

// The short form of a run in run lists. Written only.
struct FlowRunSummary {
  std::string id;
  std::string flow_id;
  FlowRunStatus status = FlowRunStatus::Running;
  std::string started_at;
  std::optional<std::string> finished_at;

  friend bool operator==(const FlowRunSummary&, const FlowRunSummary&) = default;
};
constexpr auto record_description(std::type_identity<FlowRunSummary>) {
  using R = FlowRunSummary;
  using record::field;
  return record::describe<R>("FlowRunSummary", record::Forms::Write, field("id", &R::id), field("flowId", &R::flow_id),
                             field("status", &R::status).page("FlowRunStatus | (string & {})"),
                             field("startedAt", &R::started_at), field("finishedAt", &R::finished_at));
}

// One page of a flow's runs, newest first; next_cursor is the id of the page's last run
// when another page follows. Written only.
struct FlowRunPage {
  std::vector<FlowRunSummary> runs;
  std::optional<std::string> next_cursor;

  friend bool operator==(const FlowRunPage&, const FlowRunPage&) = default;
};
constexpr auto record_description(std::type_identity<FlowRunPage>) {
  using R = FlowRunPage;
  return record::describe<R>("FlowRunPage", record::Forms::Write, record::field("runs", &R::runs),
                             record::field("nextCursor", &R::next_cursor));
}

// The light list entry of a stored flow, read from its row (columns: the keys in snake case).
struct FlowSummary {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::int64_t revision = 0;

  friend bool operator==(const FlowSummary&, const FlowSummary&) = default;
};
constexpr auto record_description(std::type_identity<FlowSummary>) {
  using R = FlowSummary;
  using record::field;
  return record::describe<R>("FlowSummary", record::Forms::Write | record::Forms::Row, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("name", &R::name),
                             field("revision", &R::revision));
}

// ---------------------------------------------------------------- enumerations

// Wire names; an enumeration is written as its wire name string. Readers take the exact
// wire name, or an object whose single key is a wire name and whose value is null.
std::string_view wire_name(FlowCapability v) noexcept;
std::string_view wire_name(FlowOperator v) noexcept;
std::string_view wire_name(FlowProbeErrorPolicy v) noexcept;
std::string_view wire_name(FlowIntervalStrategy v) noexcept;
std::string_view wire_name(FlowNodeKind v) noexcept;
std::string_view wire_name(FlowInputType v) noexcept;
std::string_view wire_name(FlowInitiator v) noexcept;
std::string_view wire_name(FlowRunStatus v) noexcept;
std::string_view wire_name(FlowStepRunStatus v) noexcept;

// A run status from its wire name (the flow_runs.status column); nullopt for any other text.
std::optional<FlowRunStatus> flow_run_status_from_wire(std::string_view text) noexcept;

json::Value to_json(FlowCapability v);
json::Value to_json(FlowOperator v);
json::Value to_json(FlowProbeErrorPolicy v);
json::Value to_json(FlowIntervalStrategy v);
json::Value to_json(FlowInputType v);
json::Value to_json(FlowInitiator v);
json::Value to_json(FlowRunStatus v);
json::Value to_json(FlowStepRunStatus v);

json::ReadStatus from_json(const json::Value& v, FlowCapability& out);
json::ReadStatus from_json(const json::Value& v, FlowOperator& out);
json::ReadStatus from_json(const json::Value& v, FlowProbeErrorPolicy& out);
json::ReadStatus from_json(const json::Value& v, FlowIntervalStrategy& out);
json::ReadStatus from_json(const json::Value& v, FlowInputType& out);
json::ReadStatus from_json(const json::Value& v, FlowInitiator& out);
json::ReadStatus from_json(const json::Value& v, FlowRunStatus& out);
json::ReadStatus from_json(const json::Value& v, FlowStepRunStatus& out);

// ---------------------------------------------------------------- records

json::Value to_json(const FlowAction& v);
json::Value to_json(const FlowPredicate& v);
// The node alone: "kind" first, then the member's keys.
json::Value to_json(const FlowNode& v);
json::Value to_json(const FlowInputDefinition& v);
json::Value to_json(const FlowStep& v);
json::Value to_json(const FlowDefinition& v);
json::Value to_json(const FlowRunInput& v);
json::Value to_json(const FlowAttempt& v);
json::Value to_json(const FlowStepRun& v);
json::Value to_json(const FlowRun& v);
json::Value to_json(const FlowRunSummary& v);
json::Value to_json(const FlowRunPage& v);
json::Value to_json(const FlowSummary& v);

json::ReadStatus from_json(const json::Value& v, FlowAction& out);
json::ReadStatus from_json(const json::Value& v, FlowPredicate& out);
// The node alone: an object holding "kind" (anywhere) and the member's keys, or an array
// of the tag followed by the member's fields.
json::ReadStatus from_json(const json::Value& v, FlowNode& out);
json::ReadStatus from_json(const json::Value& v, FlowInputDefinition& out);
json::ReadStatus from_json(const json::Value& v, FlowStep& out);
json::ReadStatus from_json(const json::Value& v, FlowDefinition& out);
json::ReadStatus from_json(const json::Value& v, FlowRunInput& out);
json::ReadStatus from_json(const json::Value& v, FlowAttempt& out);
json::ReadStatus from_json(const json::Value& v, FlowStepRun& out);
json::ReadStatus from_json(const json::Value& v, FlowRun& out);

// Indented JSON text of a record (two spaces per level, keys in declared order).
template <class T>
std::string to_indented_json_text(const T& record) {
  return json::to_pretty_string(to_json(record));
}

}  // namespace ostrel::core::models::flow
