// Secret scrubbing of bundles and the issues an import preview lists.
//
// Every bundle that leaves the program (the export snapshot) or enters it (a plain bundle
// text, the bundle of a decrypted backup) passes through sanitize. All functions are pure
// over data the caller owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/scrub.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::safety {

// The placeholder a transfer step's config carries in place of its local file.
inline constexpr std::string_view kLocalPathPlaceholder = "{{local_path}}";

// The text and value rules of ostrel/core/scrub.hpp, which every collection export shares.
using core::redaction::is_reference_text;
using core::redaction::scrub_text;
using core::redaction::shows_redaction_mark;

// core::redaction::scrub with the local paths of the records (filePath and the stored path
// keys of local_fields.hpp) hidden too; blanks recorded under `part` when `blanks` is given.
// Never fails.
void scrub(core::json::Value& value, core::redaction::Blanks* blanks = nullptr, std::string_view part = {});

// A value the bundle leaves out: the kind of record ("variable", "environment variable",
// "request", "task step", "saved SQL", "flow") and its name, the part of the record ("value",
// "url", "header", "query", "auth", "settings", "body", the scripts, "config", "sql", "input",
// "step <name>") and the name or form the value stood under (empty for a variable's value).
struct BundleBlank {
  std::string kind;
  std::string name;
  std::string part;
  std::string member;

  friend bool operator==(const BundleBlank&, const BundleBlank&) = default;
};

// "<kind> <name> › <part> › <member>", the last step left out when the member is empty.
std::string describe(const BundleBlank& blank);

// Cleans a bundle in place: secret variables lose their values, requests go through the
// portable snapshot rules and are scrubbed (settings rewritten compact; scripts and body
// scrubbed), SQLite connections lose host, port, database name, user name and SSL mode,
// task step configs are scrubbed (transfer steps get the local path placeholder), saved SQL
// is scrubbed by lines, flows lose secret input defaults and have their nodes scrubbed, and
// the API templates are applied last. Errors: Serialization for a request or flow node that
// does not convert; Validation "WORKSPACE_BUNDLE_INVALID" for request settings that do not
// read or a step config that is not an object; the template errors. On failure the bundle is
// partly cleaned and must be dropped. Each value blanked is appended to `blanked` when given,
// record by record in the order above (an empty value is not counted).
core::Status sanitize(schema::WorkspaceBundle& bundle, std::vector<BundleBlank>* blanked = nullptr);

// What an import of the bundle lacks, in a fixed order: per connection (credential, key
// file, SQLite file), secret variables and redacted variable descriptions, the same of
// environment variables, redacted collection descriptions, redacted request fields and
// multipart files, redacted task descriptions, per task step (local file, redacted
// config), redacted saved SQL, redacted flows, then one "pathCheck" issue per local path.
// Counts hold the eleven record lists. Reads only; never fails.
WorkspaceBundlePreview preview(const schema::WorkspaceBundle& bundle);

}  // namespace ostrel::bus::workspace_bundle::safety
