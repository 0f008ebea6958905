#include "ostrel/mcp/output_mask.hpp"

#include "ostrel/core/redaction.hpp"

namespace ostrel::mcp {

void mask_json_value(core::json::Value& value) { (void)core::redaction::redact_json_value(value); }

}  // namespace ostrel::mcp
