// Secret scrubbing of bundles and the issues an import preview lists.
//
// Every bundle that leaves the program (the export snapshot) or enters it (a plain bundle
// text, the bundle of a decrypted backup) passes through sanitize. All functions are pure
// over data the caller owns.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::safety {

// The placeholder a transfer step's config carries in place of its local file.
inline constexpr std::string_view kLocalPathPlaceholder = "{{local_path}}";

// True when the text is only a reference to a value held elsewhere, optionally after
// "Bearer " (exact case): one "{{...}}" variable ("{{" once, no "}}" before the final one),
// or one "${/...}" flow step reference ("${" once, no "}" before the last byte). Nothing is
// trimmed.
bool is_reference_text(std::string_view text);

// True when the text contains "<redacted>" or, ASCII-lowercased, "%3credacted%3e".
bool shows_redaction_mark(std::string_view text);

// Cleans a text line by line; a line keeps its own ending (LF, CRLF or none). A line is
// replaced by "<redacted>" when it lies inside a PEM private-key block (its opening and
// closing lines included; an unclosed block runs to the end), holds "@ostrel-secret:", is a
// sensitive log line, or holds ':' or '=' and a sensitive name, unless the line without
// trailing white space is a reference text. The line count never changes.
std::string scrub_text(std::string_view text);

// Cleans a value in place. A string holding a JSON array or object is scrubbed as that
// value and stored back as its compact text (members sorted); a string that is not JSON is
// scrubbed by lines; a JSON scalar in a string stays. In objects, members with a sensitive
// name, "filePath", the transfer and SQLite file keys (local_fields.hpp), and the "value" of
// a {"key": <sensitive>}
// row become "<redacted>" unless they hold a reference text or an object with "$ref" (then
// they are scrubbed inside); the "key" of such a row is left alone. Never fails.
void scrub(core::json::Value& value);

// Cleans a bundle in place: secret variables lose their values, requests go through the
// portable snapshot rules and are scrubbed (settings rewritten compact; scripts and body
// scrubbed), SQLite connections lose host, port, database name, user name and SSL mode,
// task step configs are scrubbed (transfer steps get the local path placeholder), saved SQL
// is scrubbed by lines, flows lose secret input defaults and have their nodes scrubbed, and
// the API templates are applied last. Errors: Serialization for a request or flow node that
// does not convert; Validation "WORKSPACE_BUNDLE_INVALID" for request settings that do not
// read or a step config that is not an object; the template errors. On failure the bundle is
// partly cleaned and must be dropped.
core::Status sanitize(schema::WorkspaceBundle& bundle);

// What an import of the bundle lacks, in a fixed order: per connection (credential, key
// file, SQLite file), secret variables, secret environment variables, redacted request
// fields and multipart files, per task step (local file, redacted config), redacted saved
// SQL, redacted flows, then one "pathCheck" issue per local path. Counts hold the eleven
// record lists. Reads only; never fails.
WorkspaceBundlePreview preview(const schema::WorkspaceBundle& bundle);

}  // namespace ostrel::bus::workspace_bundle::safety
