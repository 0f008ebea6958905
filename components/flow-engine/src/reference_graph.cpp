/*
 * Checks before a run that each reference in a flow's steps leads to data certain to exist when
 * its step executes. validate_references first works out, for each step, which steps have finished
 * on every path to it, then passes that set down through check_step and check to check_pointer,
 * which judges one pointer at a time. The sets come from a single pass in index order, which is
 * enough because only jumps to later steps count. The first error found ends the validation.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core_names.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/validation.hpp"
#include "reference_scan.hpp"

namespace ostrel::flow::reference_graph {

using core::models::flow::FlowNode;
using core::models::flow::FlowStep;
using StepSet = std::set<std::string, std::less<>>;

namespace {

// For pointers with a known first token whose target is not certain to be there; malformed
// pointers and unknown first tokens get kInvalidReference instead.
constexpr std::string_view kUnsafeReference = "FLOW_UNSAFE_REFERENCE";
constexpr std::string_view kEnd = "$end";

// The steps a step hands its outgoing set to, as indexes (only later steps count).
std::vector<std::size_t> successors(const std::vector<FlowStep>& steps, std::size_t i,
                                    const std::map<std::string_view, std::size_t, std::less<>>& index_of) {
  std::vector<std::string_view> targets;
  // The branches of a condition replace its `next`, and an explicit `next` replaces the
  // fall-through to the following step. A last step with neither has no successors.
  if (const auto* condition = std::get_if<FlowNode::Condition>(&steps[i].node.member)) {
    targets = {condition->if_true, condition->if_false};
  } else if (steps[i].next) {
    targets = {*steps[i].next};
  } else if (i + 1 < steps.size()) {
    return {i + 1};
  }
  std::vector<std::size_t> out;
  for (std::string_view target : targets) {
    if (target == kEnd) continue;
    const auto found = index_of.find(target);
    // Dropping targets at or before i keeps each set final once its step's turn comes. Unknown ids
    // are dropped here without an error.
    if (found != index_of.end() && found->second > i) out.push_back(found->second);
  }
  return out;
}

// For each step, the ids of the steps finished on every path from the first step to it.
std::vector<StepSet> available_sets(const std::vector<FlowStep>& steps) {
  std::map<std::string_view, std::size_t, std::less<>> index_of;
  // emplace keeps the first of several equal ids, the same step the run loop's search would find.
  // The keys are views into `steps`.
  for (std::size_t i = 0; i < steps.size(); ++i) index_of.emplace(steps[i].id, i);
  // The intersection of the sets that reached each step so far; nullopt while none has.
  std::vector<std::optional<StepSet>> incoming(steps.size());
  // An empty set differs from nullopt: the first step is reached with nothing finished, while a
  // step at nullopt has not been reached and takes over the first set that arrives whole.
  if (!steps.empty()) incoming[0] = StepSet{};
  std::vector<StepSet> available(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!incoming[i]) continue;  // unreachable: reads no step and passes nothing on
    // Moving is fine here, since sets come only from lower indexes and no later step can add to
    // this one.
    available[i] = std::move(*incoming[i]);
    StepSet outgoing = available[i];
    outgoing.insert(steps[i].id);
    for (const std::size_t next : successors(steps, i, index_of)) {
      if (!incoming[next]) {
        incoming[next] = outgoing;
        continue;
      }
      StepSet& into = *incoming[next];
      // Keeps only ids that this path has finished as well. If condition a branches to b and c,
      // and both go on to d, then d gets {a, b} from b and {a, c} from c, which leaves {a}.
      std::erase_if(into, [&](const std::string& id) { return !outgoing.contains(id); });
    }
  }
  return available;
}

// The predicate is checked in its JSON form, so references anywhere inside it go through the same
// walk as arguments.
core::Status check_predicate(const core::models::flow::FlowPredicate& predicate, const StepSet& available,
                             bool probe_allowed) {
  return check(core::models::flow::to_json(predicate), available, probe_allowed);
}

core::Status check_step(const FlowStep& step, const StepSet& available) {
  return std::visit(
      [&](const auto& node) -> core::Status {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, FlowNode::Action>) {
          return check(node.action.arguments, available, false);
        } else if constexpr (std::is_same_v<Node, FlowNode::Condition>) {
          return check_predicate(node.predicate, available, false);
        } else if constexpr (std::is_same_v<Node, FlowNode::Poll>) {
          // The probe's own arguments may not refer to "/probe", because its result does not exist
          // until it has run; the predicates that judge that result may.
          OSTREL_TRY(check(node.probe.arguments, available, false));
          return check_predicate(node.predicate, available, true);
        } else if constexpr (std::is_same_v<Node, FlowNode::WaitUntil>) {
          OSTREL_TRY(check(node.probe.arguments, available, false));
          OSTREL_TRY(check_predicate(node.success_when, available, true));
          if (node.failure_when) return check_predicate(*node.failure_when, available, true);
          return {};
        } else {
          return {};
        }
      },
      step.node.member);
}

}  // namespace

core::Status validate_references(const std::vector<FlowStep>& steps) {
  const std::vector<StepSet> available = available_sets(steps);
  for (std::size_t i = 0; i < steps.size(); ++i) OSTREL_TRY(check_step(steps[i], available[i]));
  return {};
}

// Literal text between interpolations is ignored, and so are member keys. Recursion carries the
// same set and probe permission down to each nested value.
core::Status check(const json::Value& value, const StepSet& available, bool probe_allowed) {
  switch (value.type()) {
    case json::Type::String:
      return detail::scan_interpolations(
          value.as_string(), [](std::string_view) {},
          [&](std::string_view pointer) { return check_pointer(pointer, available, probe_allowed); });
    case json::Type::Array:
      for (const json::Value& item : value.as_array()) OSTREL_TRY(check(item, available, probe_allowed));
      return {};
    case json::Type::Object: {
      OSTREL_TRY_ASSIGN(const std::string* pointer, detail::ref_pointer(value.as_object()));
      // A "$ref" string is a bare pointer without "${" and "}", so it goes straight to
      // check_pointer instead of being scanned as text.
      if (pointer != nullptr) return check_pointer(*pointer, available, probe_allowed);
      for (const json::Member& member : value.as_object()) OSTREL_TRY(check(member.value, available, probe_allowed));
      return {};
    }
    default:
      return {};
  }
}

core::Status check_pointer(std::string_view pointer, const StepSet& available, bool probe_allowed) {
  const auto invalid = [] { return core::fail(expression::invalid(detail::kInvalidReference)); };
  if (pointer.empty() || pointer.front() != '/') return invalid();
  // Escapes are checked over the whole pointer first, so "/inputs/a~2" fails even though nothing
  // after "inputs" is looked at later.
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return invalid();
  }
  // The token after the leading "/" at `from`, unescaped, and where the next one starts.
  const auto token_at = [&](std::size_t from) {
    const std::size_t slash = pointer.find('/', from);
    const std::size_t end = slash == std::string_view::npos ? pointer.size() : slash;
    return std::pair{detail::unescape_token(pointer.substr(from, end - from)), slash};
  };
  // For "/steps/fetch/output" this yields "steps" and the slash at index 6; reading on from index
  // 7 then yields "fetch".
  const auto [first, slash] = token_at(1);
  // Any input name passes; whether the input exists is not checked here.
  if (first == "inputs") return {};
  if (first == "probe") {
    if (probe_allowed) return {};
    return core::fail(expression::invalid(kUnsafeReference));
  }
  if (first != "steps") return invalid();
  // "/steps" alone names no particular step, so there is nothing to look up in the set.
  if (slash == std::string_view::npos) return core::fail(expression::invalid(kUnsafeReference));
  const std::string step_id = token_at(slash + 1).first;
  // Unknown ids, later steps, the step itself and steps that some path skips all fail here. The
  // rest of the pointer, into the step's output, is not checked.
  if (!available.contains(step_id)) return core::fail(expression::invalid(kUnsafeReference));
  return {};
}

}  // namespace ostrel::flow::reference_graph
