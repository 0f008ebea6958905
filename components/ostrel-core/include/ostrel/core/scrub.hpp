// Scrubbing of free text and JSON values that leave the machine: bundles, the diagnostics
// bundle and every collection export call these, so that a rule mended here holds in all of
// them. The rules are those of secret_rules.hpp (by place and by form). Pure functions over
// the caller's data; none fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/secret_rules.hpp"

namespace ostrel::core::redaction {

// True when the text is only a reference to a value held elsewhere, optionally after
// "Bearer " (exact case): one "{{name}}" variable (ASCII letters, digits, "_", "-" and "."
// between the braces), or one "${/...}" flow step reference ("${" once, no "}" before the
// last byte). Nothing is trimmed; "$X", "${X}" and "$(...)" are no references.
bool is_reference_text(std::string_view text);

// True when the text contains "<redacted>", its XML text "&lt;redacted&gt;" or,
// ASCII-lowercased, "%3credacted%3e".
bool shows_redaction_mark(std::string_view text);

// The text through redact_text of secret_rules.hpp (Code for scripts, Plain for the rest):
// each secret value blanked where it stands, the line count kept, a text with nothing to
// blank byte for byte. Each blank is appended to `blanks` when given, with `part`.
std::string scrub_text(std::string_view text, TextKind kind = TextKind::Plain, Blanks* blanks = nullptr,
                       std::string_view part = {});

struct ScrubOptions {
  // Member names whose string values are hidden (at any depth) like those with a secret name.
  std::span<const std::string_view> hidden_members = {};
  // Where the blanks are recorded, and the part they are recorded under.
  Blanks* blanks = nullptr;
  std::string_view part = {};
};

// Cleans a value in place by redact_value of secret_rules.hpp, after the string values of
// the hidden members became "<redacted>".
void scrub(json::Value& value, const ScrubOptions& options = {});

// A stored text (a request body, a raw list, a response preview) as it goes into a file that
// leaves the machine: the text byte for byte when nothing is blanked; else, for JSON text, its
// redacted value written compact (number text kept), for other text its redact_text form.
std::string scrub_stored_text(std::string_view text, Blanks* blanks = nullptr, std::string_view part = {});

}  // namespace ostrel::core::redaction
