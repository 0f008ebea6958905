// Checks of a flow definition before it is stored or run, and of a run's inputs.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::flow::validation {

// The shape bounds, then the reference graph; the first failure found.
core::Status validate(const core::models::flow::FlowDefinition& definition);

// Checks the run inputs against the declarations and inserts defaults in place.
core::Status resolve_inputs(const core::models::flow::FlowDefinition& definition, core::json::Value& inputs);

}  // namespace ostrel::flow::validation

namespace ostrel::flow::reference_graph {

// Every reference of every step can only name inputs, steps finished on every path to it,
// or (inside poll and waitUntil predicates) the probe.
core::Status validate_references(const std::vector<core::models::flow::FlowStep>& steps);

// Tests every reference inside a value.
core::Status check(const core::json::Value& value, const std::set<std::string, std::less<>>& available,
                   bool probe_allowed);

// Tests one pointer.
core::Status check_pointer(std::string_view pointer, const std::set<std::string, std::less<>>& available,
                           bool probe_allowed);

}  // namespace ostrel::flow::reference_graph
