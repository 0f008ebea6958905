// Flow run requests, runs, step runs, attempts and run summaries.
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::Value;

Value flow_fields::held(const Value& v) { return v.sorted(); }

Value flow_fields::held_or_null(const std::optional<Value>& v) { return v ? v->sorted() : Value(nullptr); }

// ---------------------------------------------------------------- run requests

Value to_json(const FlowRunInput& v) { return record::write_json(v); }

json::ReadStatus from_json(const Value& v, FlowRunInput& out) { return record::read_json(v, out); }

// ---------------------------------------------------------------- attempts and step runs

Value to_json(const FlowAttempt& v) { return record::write_json(v); }

json::ReadStatus from_json(const Value& v, FlowAttempt& out) { return record::read_json(v, out); }

Value to_json(const FlowStepRun& v) { return record::write_json(v); }

json::ReadStatus from_json(const Value& v, FlowStepRun& out) { return record::read_json(v, out); }

// ---------------------------------------------------------------- runs

Value to_json(const FlowRun& v) { return record::write_json(v); }

json::ReadStatus from_json(const Value& v, FlowRun& out) { return record::read_json(v, out); }

std::string FlowRun::serialize() const { return json::to_string(to_json(*this)); }

Value FlowRun::to_value() const { return to_json(*this).sorted(); }

Result<FlowRun> FlowRun::deserialize(std::string_view text) { return detail::as_result(from_json_text<FlowRun>(text)); }

Value to_json(const FlowRunSummary& v) { return record::write_json(v); }

Value to_json(const FlowRunPage& v) { return record::write_json(v); }

Value to_json(const FlowSummary& v) { return record::write_json(v); }

}  // namespace ostrel::core::models::flow
