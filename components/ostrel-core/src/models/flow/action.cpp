// Flow actions and predicates.
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::Value;

// Writing and reading both go through the shared record templates, so key handling is not repeated
// here.
Value to_json(const FlowAction& v) { return record::write_json(v); }

Value to_json(const FlowPredicate& v) { return record::write_json(v); }

// The returned status must be checked before the action is used.
json::ReadStatus from_json(const Value& v, FlowAction& out) { return record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, FlowPredicate& out) { return record::read_json(v, out); }

}  // namespace ostrel::core::models::flow
