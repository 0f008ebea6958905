// Scrubbing of free text and JSON values that leave the machine: bundles and every collection
// export call these, so that a rule mended here holds in all of them. Where the key rules of
// redaction.hpp judge one named value, these judge whole texts: lines that look like secrets,
// PEM private-key blocks, members and key/value rows with a sensitive name at any depth.
// Pure functions over the caller's data; none fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::core::redaction {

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

struct ScrubOptions {
  // Member names whose values are hidden like those with a sensitive name.
  std::span<const std::string_view> hidden_members = {};
  // A string holding a JSON array or object that scrubbing does not change keeps its text;
  // otherwise every such string is written back compact, members sorted.
  bool keep_unchanged_text = false;
};

// Cleans a value in place. A string holding a JSON array or object is scrubbed as that
// value and stored back as its compact text (members sorted); a string that is not JSON is
// scrubbed by lines; a JSON scalar in a string stays. In objects, members with a sensitive
// name (is_sensitive_flow_name), the hidden members of the options, and the "value" of a
// {"key": <sensitive>} row become "<redacted>" unless they hold a reference text or an object
// with "$ref" (then they are scrubbed inside); the "key" of such a row is left alone.
void scrub(json::Value& value, const ScrubOptions& options = {});

// A stored text (a request body, a script, a response preview, a raw list) as it goes into a
// file that leaves the machine: the text byte for byte when scrubbing finds nothing, else
// its scrubbed form (scrub of the text as a JSON string).
std::string scrub_stored_text(std::string_view text);

}  // namespace ostrel::core::redaction
