#include "ostrel/flow/validation.hpp"
#include "ostrel/core/line_text.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <variant>

#include "core_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/flow/expression.hpp"

namespace ostrel::flow::validation {

using core::models::flow::FlowDefinition;
using core::models::flow::FlowInputType;
using core::models::flow::FlowNode;

namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMinSteps = 1;
constexpr std::size_t kMaxSteps = 100;
constexpr std::size_t kMaxDefinitionBytes = 1'048'576;
constexpr std::size_t kMaxStepIdBytes = 80;
constexpr std::uint64_t kMaxTimeoutMs = 3'600'000;
constexpr std::uint64_t kMinIntervalMs = 10;
constexpr std::uint64_t kMaxIntervalMs = 60'000;
constexpr std::uint32_t kMinAttempts = 1;
constexpr std::uint32_t kMaxAttempts = 1'000;

core::Status fail(std::string_view code) { return core::fail(expression::invalid(code)); }

bool matches_type(const json::Value& value, FlowInputType type) {
  switch (type) {
    case FlowInputType::String:
      return value.is_string();
    case FlowInputType::Number:
      return value.is_number();
    case FlowInputType::Boolean:
      return value.is_bool();
    case FlowInputType::Json:
      return true;
  }
  return false;
}

// A name is one line of text.
bool is_unfit_name(std::string_view name) {
  return core::text::is_blank(name) || name.size() > kMaxNameBytes || core::text::has_control_character(name);
}

bool is_step_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool in_range(std::uint64_t v, std::uint64_t low, std::uint64_t high) { return v >= low && v <= high; }

core::Status check_inputs(const FlowDefinition& definition) {
  std::set<std::string_view, std::less<>> names;
  for (const auto& input : definition.inputs) {
    if (is_unfit_name(input.name) || !names.insert(input.name).second) return fail("FLOW_INVALID_INPUT_DEFINITION");
    if (!input.default_value) continue;
    if (input.secret || expression::names_secret(input.name)) return fail("FLOW_SECRET_DEFAULT_NOT_ALLOWED");
    if (!matches_type(*input.default_value, input.type)) return fail("FLOW_INPUT_TYPE_MISMATCH");
  }
  return {};
}

core::Status check_step_ids(const FlowDefinition& definition) {
  std::set<std::string_view, std::less<>> ids;
  for (const core::models::flow::FlowStep& step : definition.steps) {
    const bool id_ok = !step.id.empty() && step.id.size() <= kMaxStepIdBytes &&
                       std::ranges::all_of(step.id, is_step_id_char) && ids.insert(step.id).second;
    if (!id_ok || !in_range(step.timeout_ms, 1, kMaxTimeoutMs)) return fail("FLOW_INVALID_STEP");
  }
  return {};
}

core::Status check_nodes(const FlowDefinition& definition) {
  std::map<std::string_view, std::size_t, std::less<>> index_of;
  for (std::size_t i = 0; i < definition.steps.size(); ++i) index_of.emplace(definition.steps[i].id, i);
  for (std::size_t i = 0; i < definition.steps.size(); ++i) {
    const core::models::flow::FlowStep& step = definition.steps[i];
    const auto forward = [&](std::string_view target) {
      if (target == "$end") return true;
      const auto found = index_of.find(target);
      return found != index_of.end() && found->second > i;
    };
    if (step.next && !forward(*step.next)) return fail("FLOW_BRANCH_MUST_POINT_FORWARD");
    if (const auto* condition = std::get_if<FlowNode::Condition>(&step.node.member)) {
      if (!forward(condition->if_true) || !forward(condition->if_false)) return fail("FLOW_BRANCH_MUST_POINT_FORWARD");
    } else if (const auto* poll = std::get_if<FlowNode::Poll>(&step.node.member)) {
      if (!in_range(poll->interval_ms, kMinIntervalMs, kMaxIntervalMs) ||
          !in_range(poll->max_attempts, kMinAttempts, kMaxAttempts))
        return fail("FLOW_INVALID_POLL_BOUNDS");
    } else if (const auto* wait_until = std::get_if<FlowNode::WaitUntil>(&step.node.member)) {
      if (!in_range(wait_until->interval_ms, kMinIntervalMs, kMaxIntervalMs) ||
          (wait_until->max_attempts && !in_range(*wait_until->max_attempts, kMinAttempts, kMaxAttempts)))
        return fail("FLOW_INVALID_WAIT_UNTIL_BOUNDS");
      if (wait_until->probe.capability == core::models::flow::FlowCapability::Ssh)
        return fail("FLOW_SSH_PROBE_UNSUPPORTED");
    } else if (const auto* wait = std::get_if<FlowNode::Wait>(&step.node.member)) {
      if (wait->duration_ms >= step.timeout_ms) return fail("FLOW_WAIT_EXCEEDS_TIMEOUT");
    }
  }
  return {};
}

}  // namespace

core::Status validate(const FlowDefinition& definition) {
  if (definition.workspace_id.empty() || is_unfit_name(definition.name) ||
      !in_range(definition.steps.size(), kMinSteps, kMaxSteps))
    return fail("FLOW_INVALID_DEFINITION");
  // Writing the definition cannot fail here: the records hold only JSON values.
  if (definition.serialize().size() > kMaxDefinitionBytes) return fail("FLOW_INVALID_DEFINITION");
  OSTREL_TRY(check_inputs(definition));
  OSTREL_TRY(check_step_ids(definition));
  OSTREL_TRY(check_nodes(definition));
  return reference_graph::validate_references(definition.steps);
}

core::Status resolve_inputs(const FlowDefinition& definition, json::Value& inputs) {
  if (!inputs.is_object()) return fail("FLOW_INPUTS_OBJECT_REQUIRED");
  for (const auto& input : definition.inputs) {
    const json::Value* given = inputs.find(input.name);
    if (given == nullptr) {
      if (input.default_value) {
        given = &inputs.insert(input.name, *input.default_value);
      } else if (input.required) {
        return fail("FLOW_REQUIRED_INPUT_MISSING");
      } else {
        continue;
      }
    }
    if (!matches_type(*given, input.type)) return fail("FLOW_INPUT_TYPE_MISMATCH");
  }
  return {};
}

}  // namespace ostrel::flow::validation
