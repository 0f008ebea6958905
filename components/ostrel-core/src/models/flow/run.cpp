// Flow run requests, runs, step runs, attempts and run summaries.
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::RecordReader;
using json::Value;

namespace {

Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(Value(s));
  return Value(std::move(out));
}

Value held_or_null(const std::optional<Value>& v) { return v ? detail::held(*v) : Value(nullptr); }

}  // namespace

// ---------------------------------------------------------------- run requests

Value to_json(const FlowRunInput& v) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", v.workspace_id);
  o.insert("flowId", v.flow_id);
  o.insert("environmentId", json_or_null(v.environment_id));
  o.insert("inputs", detail::held(v.inputs));
  o.insert("secretInputNames", string_list(v.secret_input_names));
  o.insert("initiator", to_json(v.initiator));
  o.insert("confirmEffects", v.confirm_effects);
  return o;
}

json::ReadStatus from_json(const Value& v, FlowRunInput& out) {
  return read_record(
      v, "FlowRunInput",
      {"workspaceId", "flowId", "environmentId", "inputs", "secretInputNames", "initiator", "confirmEffects"}, out,
      [](FlowRunInput& in, RecordReader& r) {
        r.required("workspaceId", in.workspace_id);
        r.required("flowId", in.flow_id);
        r.optional("environmentId", in.environment_id);
        r.required("inputs", in.inputs);
        r.defaulted("secretInputNames", in.secret_input_names);
        r.required("initiator", in.initiator);
        r.required("confirmEffects", in.confirm_effects);
      },
      detail::kStrict);
}

// ---------------------------------------------------------------- attempts and step runs

Value to_json(const FlowAttempt& v) {
  Value o = Value::ordered_object();
  o.insert("number", v.number);
  o.insert("input", detail::held(v.input));
  o.insert("output", held_or_null(v.output));
  o.insert("error", json_or_null(v.error));
  o.insert("durationMs", v.duration_ms);
  return o;
}

json::ReadStatus from_json(const Value& v, FlowAttempt& out) {
  return read_record(
      v, "FlowAttempt", {"number", "input", "output", "error", "durationMs"}, out,
      [](FlowAttempt& a, RecordReader& r) {
        r.required("number", a.number);
        r.required("input", a.input);
        r.optional("output", a.output);
        r.optional("error", a.error);
        r.required("durationMs", a.duration_ms);
      },
      detail::kLenient);
}

Value to_json(const FlowStepRun& v) {
  Value o = Value::ordered_object();
  o.insert("stepId", v.step_id);
  o.insert("status", to_json(v.status));
  o.insert("durationMs", v.duration_ms);
  o.insert("attempts", to_json_array(v.attempts));
  o.insert("error", json_or_null(v.error));
  o.insert("startedAt", json_or_null(v.started_at));
  o.insert("nextCheckAt", json_or_null(v.next_check_at));
  o.insert("output", held_or_null(v.output));
  return o;
}

json::ReadStatus from_json(const Value& v, FlowStepRun& out) {
  return read_record(
      v, "FlowStepRun", {"stepId", "status", "durationMs", "attempts", "error", "startedAt", "nextCheckAt", "output"},
      out,
      [](FlowStepRun& s, RecordReader& r) {
        r.required("stepId", s.step_id);
        r.required("status", s.status);
        r.required("durationMs", s.duration_ms);
        r.required("attempts", s.attempts);
        r.optional("error", s.error);
        // The last three may be left off the end of the positional form.
        r.defaulted("startedAt", s.started_at);
        r.defaulted("nextCheckAt", s.next_check_at);
        r.defaulted("output", s.output);
      },
      detail::kLenient);
}

// ---------------------------------------------------------------- runs

Value to_json(const FlowRun& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("flowId", v.flow_id);
  o.insert("definition", to_json(v.definition));
  o.insert("context", to_json(v.context));
  o.insert("resources", detail::held(v.resources));
  o.insert("status", to_json(v.status));
  o.insert("error", json_or_null(v.error));
  o.insert("startedAt", v.started_at);
  o.insert("finishedAt", json_or_null(v.finished_at));
  o.insert("steps", to_json_array(v.steps));
  return o;
}

json::ReadStatus from_json(const Value& v, FlowRun& out) {
  return read_record(
      v, "FlowRun",
      {"id", "workspaceId", "flowId", "definition", "context", "resources", "status", "error", "startedAt",
       "finishedAt", "steps"},
      out,
      [](FlowRun& run, RecordReader& r) {
        r.required("id", run.id);
        r.required("workspaceId", run.workspace_id);
        r.required("flowId", run.flow_id);
        r.required("definition", run.definition);
        r.required("context", run.context);
        r.required("resources", run.resources);
        r.required("status", run.status);
        r.optional("error", run.error);
        r.required("startedAt", run.started_at);
        r.optional("finishedAt", run.finished_at);
        r.required("steps", run.steps);
      },
      detail::kLenient);
}

std::string FlowRun::serialize() const { return json::to_string(to_json(*this)); }

Value FlowRun::to_value() const { return to_json(*this).sorted(); }

Result<FlowRun> FlowRun::deserialize(std::string_view text) { return detail::as_result(from_json_text<FlowRun>(text)); }

Value to_json(const FlowRunSummary& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("flowId", v.flow_id);
  o.insert("status", to_json(v.status));
  o.insert("startedAt", v.started_at);
  o.insert("finishedAt", json_or_null(v.finished_at));
  return o;
}

Value to_json(const FlowRunPage& v) {
  Value o = Value::ordered_object();
  o.insert("runs", to_json_array(v.runs));
  o.insert("nextCursor", json_or_null(v.next_cursor));
  return o;
}

Value to_json(const FlowSummary& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("name", v.name);
  o.insert("revision", Value(v.revision));
  return o;
}

}  // namespace ostrel::core::models::flow
