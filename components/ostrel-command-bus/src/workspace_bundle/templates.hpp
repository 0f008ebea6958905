// Variable templates of saved requests ("{{name}}", "Bearer {{name}}") in a bundle's
// apiTemplates list: found in the live rows at export, written back after sanitizing.
#pragma once

#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::templates {

// Appends one template per string of the value that is a bundle variable template, walking
// depth first from `prefix`: array elements by index, object members in ascending byte order
// of their (pointer-escaped) keys. Other values add nothing. Never fails.
void collect(std::string_view entity_id, std::string_view field, std::string_view prefix,
             const core::json::Value& value, std::vector<schema::ApiTemplate>& out);

// Writes every template of the list into its request, in list order, each on the record as
// the earlier ones left it: "auth" into authJson (then compact, keys sorted), "headers" and
// "query" into the rows. Validation "WORKSPACE_BUNDLE_INVALID" for a value that is not a
// variable template, a repeated (entityId, field, pointer), no such request, another field, or
// a pointer that does not name a string; Serialization for an authJson that is not JSON or rows
// that no longer read. On failure the bundle may be partly changed.
core::Status apply(schema::WorkspaceBundle& bundle);

}  // namespace ostrel::bus::workspace_bundle::templates
