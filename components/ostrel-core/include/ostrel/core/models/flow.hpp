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
#define OSTREL_ENTITY_MEMBERS flow_action
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowAction&, const FlowAction&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_action, FlowAction, "FlowAction", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// Two JSON values compared by an operator.
struct FlowPredicate {
#define OSTREL_ENTITY_MEMBERS flow_predicate
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowPredicate&, const FlowPredicate&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_predicate, FlowPredicate, "FlowPredicate", record::Forms::Json
#include "ostrel/core/entities/flow.def"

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
#define OSTREL_ENTITY_MEMBERS flow_node_action
#include "ostrel/core/entities/flow.def"
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct Condition {
#define OSTREL_ENTITY_MEMBERS flow_node_condition
#include "ostrel/core/entities/flow.def"
    friend bool operator==(const Condition&, const Condition&) = default;
  };
  struct Poll {
#define OSTREL_ENTITY_MEMBERS flow_node_poll
#include "ostrel/core/entities/flow.def"
    friend bool operator==(const Poll&, const Poll&) = default;
  };
  struct WaitUntil {
#define OSTREL_ENTITY_MEMBERS flow_node_wait_until
#include "ostrel/core/entities/flow.def"
    friend bool operator==(const WaitUntil&, const WaitUntil&) = default;
  };
  struct Wait {
#define OSTREL_ENTITY_MEMBERS flow_node_wait
#include "ostrel/core/entities/flow.def"
    friend bool operator==(const Wait&, const Wait&) = default;
  };

  std::variant<Action, Condition, Poll, WaitUntil, Wait> member;

  FlowNodeKind kind() const noexcept { return static_cast<FlowNodeKind>(member.index()); }

  friend bool operator==(const FlowNode&, const FlowNode&) = default;
};
// The node kinds' members, written and read through these (the names are those their
// readers report).
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_node_action, FlowNode::Action, "variant FlowNode::Action", record::Forms::Json
#include "ostrel/core/entities/flow.def"
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION \
  flow_node_condition, FlowNode::Condition, "variant FlowNode::Condition", record::Forms::Json
#include "ostrel/core/entities/flow.def"
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_node_poll, FlowNode::Poll, "variant FlowNode::Poll", record::Forms::Json
#include "ostrel/core/entities/flow.def"
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION \
  flow_node_wait_until, FlowNode::WaitUntil, "variant FlowNode::WaitUntil", record::Forms::Json
#include "ostrel/core/entities/flow.def"
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_node_wait, FlowNode::Wait, "variant FlowNode::Wait", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// Appends "kind" and the member's keys, in declared order, to an object (the step writer's).
void append_node_keys(json::Object& out, const FlowNode& node);

// ---------------------------------------------------------------- input definitions

// The kind of value an input takes. Wire names: "string", "number", "boolean", "json".
enum class FlowInputType : std::uint8_t { String, Number, Boolean, Json };

// One value a flow declares for its runs.
struct FlowInputDefinition {
#define OSTREL_ENTITY_MEMBERS flow_input
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowInputDefinition&, const FlowInputDefinition&) = default;
};

// The value under "default": always a present default, JSON null included.
json::ReadStatus deserialize_default(const json::Value& v, std::optional<json::Value>& out);

#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_input, FlowInputDefinition, "FlowInputDefinition", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// A flow definition's "inputs": an array whose entries are definitions (object or array
// form) or bare input names (type "json", required, not secret). An entry that is neither
// fails the whole list with one error that does not tell the entry's own fault.
json::ReadStatus deserialize_inputs(const json::Value& v, std::vector<FlowInputDefinition>& out);

// ---------------------------------------------------------------- definitions and steps

// One step: its own four keys plus the node's keys, flat in one object. Keys that are
// neither the step's nor the chosen node kind's are dropped when read.
struct FlowStep {
#define OSTREL_ENTITY_MEMBERS flow_step
#include "ostrel/core/entities/flow.def"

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
#define OSTREL_ENTITY_DESCRIPTION flow_step, FlowStep, "FlowStep", record::Forms::None
#include "ostrel/core/entities/flow.def"

// A stored and exchanged flow. Keys outside its six are refused.
struct FlowDefinition {
#define OSTREL_ENTITY_MEMBERS flow_definition
#include "ostrel/core/entities/flow.def"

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
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_definition, FlowDefinition, "FlowDefinition", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// ---------------------------------------------------------------- run requests

// Who asked for a run. Wire names: "human", "mcp".
enum class FlowInitiator : std::uint8_t { Human, Mcp };

// The request that starts a run; kept as the run's context. Keys outside its seven are
// refused.
struct FlowRunInput {
#define OSTREL_ENTITY_MEMBERS flow_run_input
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowRunInput&, const FlowRunInput&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_run_input, FlowRunInput, "FlowRunInput", record::Forms::Json
#include "ostrel/core/entities/flow.def"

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
#define OSTREL_ENTITY_MEMBERS flow_attempt
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowAttempt&, const FlowAttempt&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_attempt, FlowAttempt, "FlowAttempt", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// The state of one step within a run.
struct FlowStepRun {
#define OSTREL_ENTITY_MEMBERS flow_step_run
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowStepRun&, const FlowStepRun&) = default;
};
// The last three may be left off the end of the positional form.
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_step_run, FlowStepRun, "FlowStepRun", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// One run of a flow. Unknown keys are skipped when read (but not inside its definition or
// context, which refuse them).
struct FlowRun {
#define OSTREL_ENTITY_MEMBERS flow_run
#include "ostrel/core/entities/flow.def"

  // Compact text in declared key order (the reply form).
  std::string serialize() const;
  // In-memory value (objects in key order); printed compact it is the stored form.
  json::Value to_value() const;
  // Reads a run from JSON text (run_json); failures are Serialization errors.
  static Result<FlowRun> deserialize(std::string_view text);

  friend bool operator==(const FlowRun&, const FlowRun&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(flow_fields::kLenient)
#define OSTREL_ENTITY_DESCRIPTION flow_run, FlowRun, "FlowRun", record::Forms::Json
#include "ostrel/core/entities/flow.def"

// The short form of a run in run lists. Written only.
struct FlowRunSummary {
#define OSTREL_ENTITY_MEMBERS flow_run_summary
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowRunSummary&, const FlowRunSummary&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION flow_run_summary, FlowRunSummary, "FlowRunSummary", record::Forms::Write
#include "ostrel/core/entities/flow.def"

// One page of a flow's runs, newest first; next_cursor is the id of the page's last run
// when another page follows. Written only.
struct FlowRunPage {
#define OSTREL_ENTITY_MEMBERS flow_run_page
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowRunPage&, const FlowRunPage&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION flow_run_page, FlowRunPage, "FlowRunPage", record::Forms::Write
#include "ostrel/core/entities/flow.def"

// The light list entry of a stored flow, read from its row (columns: the keys in snake case).
struct FlowSummary {
#define OSTREL_ENTITY_MEMBERS flow_summary
#include "ostrel/core/entities/flow.def"

  friend bool operator==(const FlowSummary&, const FlowSummary&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION flow_summary, FlowSummary, "FlowSummary", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/flow.def"

// ---------------------------------------------------------------- enumerations

// Wire names; an enumeration is written as its wire name string. Readers take the exact
// wire name, or an object whose single key is a wire name and whose value is null.
OSTREL_ENTITY_WIRE_NAMES((FlowCapability)(FlowOperator)(FlowProbeErrorPolicy)(FlowIntervalStrategy)(FlowNodeKind))
OSTREL_ENTITY_WIRE_NAMES((FlowInputType)(FlowInitiator)(FlowRunStatus)(FlowStepRunStatus))

// A run status from its wire name (the flow_runs.status column); nullopt for any other text.
std::optional<FlowRunStatus> flow_run_status_from_wire(std::string_view text) noexcept;

OSTREL_ENTITY_ENUM_WRITERS((FlowCapability)(FlowOperator)(FlowProbeErrorPolicy)(FlowIntervalStrategy))
OSTREL_ENTITY_ENUM_WRITERS((FlowInputType)(FlowInitiator)(FlowRunStatus)(FlowStepRunStatus))
OSTREL_ENTITY_READERS((FlowCapability)(FlowOperator)(FlowProbeErrorPolicy)(FlowIntervalStrategy))
OSTREL_ENTITY_READERS((FlowInputType)(FlowInitiator)(FlowRunStatus)(FlowStepRunStatus))

// ---------------------------------------------------------------- records

// The node alone: "kind" first, then the member's keys.
json::Value to_json(const FlowNode& v);
// The node alone: an object holding "kind" (anywhere) and the member's keys, or an array
// of the tag followed by the member's fields.
json::ReadStatus from_json(const json::Value& v, FlowNode& out);

OSTREL_ENTITY_WRITERS((FlowAction)(FlowPredicate)(FlowInputDefinition)(FlowStep)(FlowDefinition)(FlowRunInput))
OSTREL_ENTITY_WRITERS((FlowAttempt)(FlowStepRun)(FlowRun)(FlowRunSummary)(FlowRunPage)(FlowSummary))
OSTREL_ENTITY_READERS((FlowAction)(FlowPredicate)(FlowInputDefinition)(FlowStep)(FlowDefinition)(FlowRunInput))
OSTREL_ENTITY_READERS((FlowAttempt)(FlowStepRun)(FlowRun))

// Indented JSON text of a record (two spaces per level, keys in declared order).
template <class T>
std::string to_indented_json_text(const T& record) {
  return json::to_pretty_string(to_json(record));
}

}  // namespace ostrel::core::models::flow
