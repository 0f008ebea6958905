/*
 * Masks a JSON value in place by handing it to `sanitize::redact_json_value`.
 */
#include "ostrel/mcp/output_mask.hpp"

#include "ostrel/mcp/masking.hpp"

namespace ostrel::mcp {

void mask_json_value(core::json::Value& value) { sanitize::redact_json_value(value); }

}  // namespace ostrel::mcp
