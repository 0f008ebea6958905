// The secret slots of saved requests in a bundle: "url" (the whole URL), "auth" (a JSON
// pointer into the authJson value), "headers" and "query" (a pointer into the rows written
// as a JSON array of {key, value, enabled} objects).
#pragma once

#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::api_fields {

// The host of the URL that stands in for a secret URL the backup restores; under a
// top-level domain that never resolves.
inline constexpr std::string_view kRestoredUrl = "https://restored.invalid/";
// What stands in for a secret string the backup restores.
inline constexpr std::string_view kRestoredText = "restored";

// Walks the live value with the sanitized value beside it, the pointer growing by array
// index or escaped member name (members in key order). Appends an "api-secret" (target the
// request, the field, the string's pointer, the live string) for every live string that is
// not empty, not "<redacted>", not a bundle variable template, and whose sanitized
// counterpart is the string "<redacted>". Never fails.
void collect_api_secrets(std::string_view request_id, std::string_view field, std::string_view pointer,
                         const core::json::Value& live, const core::json::Value& sanitized,
                         std::vector<schema::BackupSecret>& out);

// Whether the slot (field, pointer) of the record holds the redaction marker: for "url" (the
// pointer empty) the URL shows the marker raw or percent-encoded in any case; for the other
// three fields the string at the pointer is exactly "<redacted>". Any other field, or an
// authJson that is not JSON, is false.
bool slot_holds_marker(const schema::ApiRequestRecord& record, std::string_view field, std::string_view pointer);

// Puts a stand-in where a backup secret will go, so that the preview no longer reports the
// slot: "url" becomes kRestoredUrl (the pointer not looked at); for the other fields the
// node at the pointer, whatever it is, becomes "restored" and the value is written back
// (authJson compact). Validation "WORKSPACE_BUNDLE_INVALID" for another field or a pointer
// that names nothing; Serialization for an authJson that is not JSON or rows that do not
// read back.
core::Status mark_api_slot_ready(schema::ApiRequestRecord& record, std::string_view field, std::string_view pointer);

}  // namespace ostrel::bus::workspace_bundle::api_fields
