// Flow records of a bundle as flows of the new workspace: new step ids, step targets and
// resources rewritten, step pointers inside expressions rewritten.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "bus_names.hpp"
#include "flow/flow_authoring.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/validation.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/remap.hpp"

namespace ostrel::bus::workspace_bundle::remap {
namespace {

namespace json = core::json;
namespace model = core::models::flow;

// Step target that map_step_reference hands back unchanged, without looking it up among the steps.
constexpr std::string_view kEnd = "$end";
// Only a pointer that begins with this names a step. pointer returns any other text as it is.
constexpr std::string_view kStepsPrefix = "/steps/";

// The resource and connection of an action in the new workspace, after the capability's
// argument check. Arguments are left as they are.
core::Status convert_action(model::FlowAction& action, const IdMap& ids, const core::StringMap<std::string>& drivers) {
  // Each case ends in a return, whether it succeeds or fails. A failure can leave the action half
  // converted, for example with a new resource id and the old connection id, so the caller has to
  // drop it.
  switch (action.capability) {
    case model::FlowCapability::Api: {
      if (action.connection_id) return fail(invalid());
      OSTREL_TRY(flow_authoring::validate_api_arguments(action.arguments, true));
      OSTREL_TRY_ASSIGN(action.resource_id, reference(ids, action.resource_id, id_kind::kRequest));
      return {};
    }
    case model::FlowCapability::Ssh: {
      // An SSH action needs both a task and a connection. A missing connection is reported as a
      // missing reference, while an unexpected one on the other two capabilities is an invalid
      // bundle.
      if (!action.connection_id) return fail(AppError::validation(std::string(kMissingReference)));
      OSTREL_TRY_ASSIGN(action.resource_id, reference(ids, action.resource_id, id_kind::kTask));
      OSTREL_TRY_ASSIGN(*action.connection_id, reference(ids, *action.connection_id, id_kind::kSshConnection));
      return {};
    }
    case model::FlowCapability::Database: {
      if (action.connection_id) return fail(invalid());
      // The drivers are keyed by the ids of the bundle, so this lookup has to come before
      // resource_id is replaced below.
      const auto driver = drivers.find(action.resource_id);
      if (driver == drivers.end()) return fail(invalid());
      OSTREL_TRY(flow_authoring::validate_sql_argument(action.arguments, driver->second));
      OSTREL_TRY_ASSIGN(action.resource_id, reference(ids, action.resource_id, id_kind::kDbConnection));
      return {};
    }
  }
  // Reached only when the capability holds a value outside the three cases.
  return fail(invalid());
}

// Rewrites the typed references of a node in place: the two targets of a condition, the action of
// an action node and the probe of the two waiting kinds. Other kinds pass through unchanged.
// Pointers inside expressions are left to rewrite_expressions.
core::Status convert_node(model::FlowNode& node, const StepMap& steps, const IdMap& ids,
                          const core::StringMap<std::string>& drivers) {
  return std::visit(
      [&](auto& member) -> core::Status {
        using M = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<M, model::FlowNode::Condition>) {
          OSTREL_TRY_ASSIGN(member.if_true, map_step_reference(steps, member.if_true));
          OSTREL_TRY_ASSIGN(member.if_false, map_step_reference(steps, member.if_false));
        } else if constexpr (std::is_same_v<M, model::FlowNode::Action>) {
          OSTREL_TRY(convert_action(member.action, ids, drivers));
        } else if constexpr (std::is_same_v<M, model::FlowNode::Poll> ||
                             std::is_same_v<M, model::FlowNode::WaitUntil>) {
          OSTREL_TRY(convert_action(member.probe, ids, drivers));
        }
        return {};
      },
      node.member);
}

// The pointers of every interpolation of a text rewritten.
core::Status rewrite_text(std::string& text, const StepMap& steps) {
  // The view looks into the text itself, so the text must not change until the loop is done. A
  // failure therefore leaves it as it was.
  const std::string_view s = text;
  auto found = ostrel::flow::expression::next_interpolation(s, 0);
  if (!found) return {};
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (; found; found = ostrel::flow::expression::next_interpolation(s, pos)) {
    const auto [open, close] = *found;
    // An interpolation that is opened but never closed makes the bundle invalid; it is not kept as
    // plain text.
    if (close == std::string_view::npos) return fail(invalid());
    // The inner text starts two characters after the opening and ends before the closing brace. In
    // "id=${/steps/a/output}" open is 3 and close is 20, so 15 characters from index 5 are taken,
    // "/steps/a/output". If step a becomes b, the result is "id=${/steps/b/output}".
    OSTREL_TRY_ASSIGN(const std::string rewritten, pointer(s.substr(open + 2, close - open - 2), steps));
    out.append(s.substr(pos, open - pos)).append("${").append(rewritten).push_back('}');
    pos = close + 1;
  }
  out.append(s.substr(pos));
  text = std::move(out);
  return {};
}

}  // namespace

// New id of a step target. An id that is not a key of the map fails, so a target cannot keep an
// old id unnoticed.
core::Result<std::string> map_step_reference(const StepMap& steps, std::string_view step_id) {
  if (step_id == kEnd) return std::string(kEnd);
  const auto found = steps.find(step_id);
  if (found == steps.end()) return fail(invalid());
  return found->second;
}

// Replaces only the step id of a pointer and keeps what follows. "/steps/a/output/0" splits into
// the id "a" and the tail "/output/0". "/steps/a" has no further slash, so the whole rest is the
// id and the tail is empty.
core::Result<std::string> pointer(std::string_view text, const StepMap& steps) {
  if (!text.starts_with(kStepsPrefix)) return std::string(text);
  const std::string_view rest = text.substr(kStepsPrefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view step_id = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // An empty id, as in "/steps/" or "/steps//x", counts as unknown without a lookup.
  const auto found = step_id.empty() ? steps.end() : steps.find(step_id);
  if (found == steps.end()) return fail(invalid());
  std::string out;
  out.reserve(kStepsPrefix.size() + found->second.size() + tail.size());
  out.append(kStepsPrefix).append(found->second).append(tail);
  return out;
}

// Walks the value recursively and changes it in place. Object keys are left alone. On an error the
// items already visited stay rewritten, so the value must not be used afterwards.
core::Status rewrite_expressions(Value& value, const StepMap& steps) {
  switch (value.type()) {
    case json::Type::String:
      return rewrite_text(value.as_string(), steps);
    case json::Type::Array:
      for (Value& item : value.as_array()) OSTREL_TRY(rewrite_expressions(item, steps));
      return {};
    case json::Type::Object:
      for (json::Member& member : value.as_object()) {
        // The value of a "$ref" member is a bare pointer with no "${" around it. rewrite_text
        // would find no interpolation there and leave the old step id in place, so it goes to
        // pointer directly.
        if (member.key != "$ref") {
          OSTREL_TRY(rewrite_expressions(member.value, steps));
          continue;
        }
        if (!member.value.is_string()) return fail(invalid());
        OSTREL_TRY_ASSIGN(std::string rewritten, pointer(member.value.as_string(), steps));
        member.value = Value(std::move(rewritten));
      }
      return {};
    default:
      return {};
  }
}

core::Result<model::FlowDefinition> convert_flow_record(const schema::FlowRecord& record, std::string_view workspace_id,
                                                        const IdMap& id_map,
                                                        const core::StringMap<std::string>& drivers) {
  model::FlowDefinition definition;
  OSTREL_TRY_ASSIGN(definition.id, reference(id_map, record.id, id_kind::kFlow));
  definition.workspace_id = std::string(workspace_id);
  definition.name = record.name;
  definition.revision = 1;
  definition.inputs = record.inputs;
  definition.steps = record.steps;
  // This check sees the record with its old step ids, before the map is built from them.
  OSTREL_TRY(ostrel::flow::validation::validate(definition));

  StepMap steps;
  steps.reserve(definition.steps.size());
  // The map must hold every step before the next loop starts, because a step can point to one that
  // comes later in the list.
  for (const auto& step : definition.steps) steps.try_emplace(step.id, core::id::new_id());

  for (auto& step : definition.steps) {
    OSTREL_TRY_ASSIGN(step.id, map_step_reference(steps, step.id));
    if (step.next) {
      OSTREL_TRY_ASSIGN(*step.next, map_step_reference(steps, *step.next));
    }
    OSTREL_TRY(convert_node(step.node, steps, id_map, drivers));
    // Expressions can sit at any depth of a node, so it goes through JSON and back for the
    // rewrite. convert_node has run by then, which means its argument checks see the old pointers.
    Value node = to_json(step.node);
    OSTREL_TRY(rewrite_expressions(node, steps));
    OSTREL_TRY_ASSIGN(step.node, core::from_value<model::FlowNode>(node));
  }
  // Checks the flow again with its new ids. On failure the local definition is dropped and the
  // caller gets only the error.
  OSTREL_TRY(ostrel::flow::validation::validate(definition));
  return definition;
}

}  // namespace ostrel::bus::workspace_bundle::remap
