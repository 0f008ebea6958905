/*
 * Converts environments to and from JSON text in two forms, the native one and Postman's. On
 * import, decode picks the form from markers in the document, turns each array element into a
 * variable input and then validates the list as a whole; import_preview goes through the same
 * decode but stores nothing. On export, write_environment builds the entries, with secret values
 * blanked and descriptions scrubbed, and lists what was held back. The two directions meet in the
 * "redacted" mark: export sets it, and decode then leaves the value empty. The functions share no
 * state between calls.
 */
#include "ostrel/workspace/environment_exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::environment_exchange {

namespace {

namespace json = core::json;

constexpr std::string_view kValueNotString = "environment variable value must be a string";

// Only the JSON boolean true counts. A missing key, null, the number 1 or the string "true" all
// give false, so callers can pass the result of find directly.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

bool is_string(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// Turns one array element into a variable input. `postman` selects the key that holds the enabled
// flag and allows values that are not strings; `position` is the index in the file's array.
Result<WorkspaceVariableInput> decode_entry(const json::Value& entry, bool postman, std::size_t position) {
  const json::Value* key = entry.find("key");
  if (key == nullptr || !key->is_string()) return core::fail(AppError::validation("invalid variable key"));

  WorkspaceVariableInput input;
  input.key = key->as_string();
  // Any one of the three signs is enough. A file can mark a variable as secret, but isSecret set
  // to false does not clear the mark when the key itself matches a secret rule name.
  input.is_secret = is_true(entry.find("isSecret")) || is_string(entry.find("type"), "secret") || sensitive(input.key);

  // A redacted entry keeps the empty default value and whatever stands under "value" is not looked
  // at, so even a value of the wrong type passes here.
  if (!is_true(entry.find("redacted"))) {
    const json::Value* value = entry.find("value");
    if (value == nullptr || value->is_null()) {
      // empty
    } else if (value->is_string()) {
      // A string is taken as it is in both forms. Booleans and numbers become text only for
      // Postman, so true is read as "true"; in a native file they are an error, as are arrays and
      // objects in either form.
      input.value = value->as_string();
    } else if (postman && value->is_bool()) {
      input.value = value->as_bool() ? "true" : "false";
    } else if (postman && value->is_number()) {
      input.value = value->number_text();
    } else {
      return core::fail(AppError::validation(std::string(kValueNotString)));
    }
  }

  const json::Value* enabled = entry.find(postman ? "enabled" : "isEnabled");
  // A missing flag, or one that is not a boolean, means enabled.
  input.is_enabled = enabled != nullptr && enabled->is_bool() ? enabled->as_bool() : true;
  if (const json::Value* description = entry.find("description"); description != nullptr && description->is_string()) {
    input.description = description->as_string();
  }
  // The order comes from the array alone: the third entry gets 2.
  input.sort_order = static_cast<std::int64_t>(position);
  return input;
}

// Builds the exported form of one variable. Whether the value is held back is decided from key,
// value and flag together, so a variable not marked secret can still be blanked.
json::Value entry_value(const core::models::WorkspaceEnvironmentVariable& variable, bool postman) {
  const bool redacted = core::redaction::is_secret_variable(variable.key, variable.value, variable.is_secret);
  json::Value entry = json::Value::object();
  entry.insert("description", variable.description ? json::Value(core::redaction::scrub_text(*variable.description))
                                                   : json::Value(nullptr));
  entry.insert(postman ? "enabled" : "isEnabled", variable.is_enabled);
  // Writes the decision, not the stored flag, so a variable blanked for its looks comes back as
  // secret on import. Postman files carry the same fact as type "secret", which decode_entry also
  // accepts.
  if (!postman) entry.insert("isSecret", redacted);
  entry.insert("key", variable.key);
  entry.insert("redacted", redacted);
  if (postman) entry.insert("type", redacted ? "secret" : "default");
  entry.insert("value", redacted ? std::string() : variable.value);
  return entry;
}

}  // namespace

bool sensitive(std::string_view key) { return core::redaction::is_secret_rule_name(key); }

Result<DecodedEnvironment> decode(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parser work. A text of exactly
  // kMaxFileBytes is accepted.
  if (text.size() > kMaxFileBytes) return core::fail(AppError::validation("environment import file is too large"));
  auto parsed = json::parse(text);
  if (!parsed) return core::fail(AppError::serialization(parsed.error().to_string()));
  const json::Value& doc = *parsed;

  DecodedEnvironment decoded;
  const json::Value* entries = nullptr;
  const json::Value* version = doc.find("version");
  // The native form needs both its format marker and version 1. With another version the document
  // goes on to the Postman test and, without that marker, is refused as unsupported.
  if (is_string(doc.find("format"), kNativeFormat) && version != nullptr && version->is_number() &&
      version->as_i64() == 1) {
    decoded.format = "ostrel";
    entries = doc.find("variables");
  } else if (is_string(doc.find("_postman_variable_scope"), "environment")) {
    decoded.format = "postman";
    entries = doc.find("values");
  } else {
    return core::fail(AppError::validation("unsupported environment format or version"));
  }

  const json::Value* name = doc.find("name");
  if (name == nullptr || !name->is_string()) return core::fail(AppError::validation("missing environment name"));
  if (entries == nullptr || !entries->is_array()) {
    return core::fail(AppError::validation("invalid environment variables"));
  }
  // The count is tested before the reserve and the loop, so the memory taken for variables stays
  // within kMaxVariables entries.
  if (entries->size() > kMaxVariables) return core::fail(AppError::validation("too many environment variables"));

  const bool postman = decoded.format == "postman";
  decoded.variables.reserve(entries->size());
  std::size_t position = 0;
  for (const json::Value& entry : entries->as_array()) {
    OSTREL_TRY_ASSIGN(auto input, decode_entry(entry, postman, position++));
    decoded.variables.push_back(std::move(input));
  }
  OSTREL_TRY_ASSIGN(decoded.name, variables::normalize_environment_name(name->as_string()));
  // Rules that concern the variables are applied once the list is complete, after each entry has
  // passed its own checks.
  OSTREL_TRY(variables::validate_variables(decoded.variables));
  return decoded;
}

// The file's text, read through a limit one byte past the largest import; what is not a
// regular file (a FIFO at the path) is refused, not waited on.
Result<std::string> read_file(const std::filesystem::path& path) {
  auto content = core::regular_file::read_up_to(path, kMaxFileBytes);
  if (!content) return core::fail(AppError::io(fmt::format("cannot open {}: {}", path.string(), content.error().text)));
  if (content->size() > kMaxFileBytes) {
    return core::fail(AppError::validation("environment import file is too large"));
  }
  return std::move(*content);
}

// Writes one environment in the requested form. The `format` argument is matched exactly, and the
// same word ends up in the file name, as in environment.postman.json.
Result<ExportedEnvironment> write_environment(const WorkspaceEnvironment& environment, std::string_view format) {
  bool postman = false;
  if (format == "postman") {
    postman = true;
  } else if (format != "ostrel") {
    return core::fail(AppError::validation("unsupported environment export format"));
  }
  json::Array entries;
  entries.reserve(environment.variables.size());
  std::vector<std::string> blanked;
  for (const auto& variable : environment.variables) {
    json::Value entry = entry_value(variable, postman);
    const json::Value* redacted = entry.find("redacted");
    const bool blank = redacted != nullptr && redacted->as_bool();
    entries.push_back(std::move(entry));
    // Lists only what the reader of the file will miss: a secret that was already empty lost
    // nothing and is left out. For environment "Dev" and key "TOKEN" the entry reads "Dev ›
    // TOKEN".
    if (!variable.value.empty() && blank) {
      blanked.push_back(environment.name + " \u203a " + variable.key);
    }
    // Tested apart from the value, so one variable can add two lines, one for its value and one
    // for its description.
    if (variable.description && core::redaction::scrub_text(*variable.description) != *variable.description) {
      blanked.push_back(environment.name + " \u203a " + variable.key + " \u203a description");
    }
  }

  json::Value doc = json::Value::object();
  if (postman) {
    doc.insert("_postman_variable_scope", "environment");
    doc.insert("name", environment.name);
    doc.insert("values", json::Value(std::move(entries)));
  } else {
    doc.insert("format", kNativeFormat);
    doc.insert("name", environment.name);
    doc.insert("variables", json::Value(std::move(entries)));
    doc.insert("version", 1);
  }
  ExportedEnvironment out;
  out.content = json::to_pretty_string(doc);
  out.file_name = fmt::format("environment.{}.json", format);
  out.media_type = std::string(kMediaType);
  out.blanked = std::move(blanked);
  return out;
}

// Looks for the id in the workspace's own list, so an environment of another workspace is not
// found. The format is checked only after a match; with both wrong, the caller gets the not-found
// error.
Result<ExportedEnvironment> export_environment(const WorkspaceService& service, std::string_view workspace_id,
                                               std::string_view environment_id, std::string_view format) {
  OSTREL_TRY_ASSIGN(auto environments, service.list_environments(workspace_id));
  for (const auto& environment : environments) {
    if (environment.id == environment_id) return write_environment(environment, format);
  }
  return core::fail(AppError::not_found("workspace environment"));
}

json::Value preview_value(std::string content, const DecodedEnvironment& decoded,
                          const std::vector<WorkspaceEnvironment>& live_environments) {
  // The comparison ignores ASCII case, so "dev" and "Dev" conflict. The flag only informs:
  // import_environment_on picks a copy name by itself.
  bool conflict = false;
  for (const auto& environment : live_environments) {
    conflict = conflict || core::text::ascii_iequals(environment.name, decoded.name);
  }
  json::Array variables;
  variables.reserve(decoded.variables.size());
  for (const auto& v : decoded.variables) {
    json::Value item = json::Value::object();
    // The preview items leave the value out and show only key and flags. The unchanged text
    // travels beside them as "content", the form import_environment_on takes.
    item.insert("isEnabled", v.is_enabled);
    item.insert("isSecret", v.is_secret);
    item.insert("key", v.key);
    variables.push_back(std::move(item));
  }
  json::Value preview = json::Value::object();
  preview.insert("conflict", conflict);
  preview.insert("format", decoded.format);
  preview.insert("name", decoded.name);
  preview.insert("variables", json::Value(std::move(variables)));
  preview.insert("warnings", json::Value(json::Array{json::Value("environmentCopy"), json::Value("secretExport")}));
  json::Value out = json::Value::object();
  out.insert("content", std::move(content));
  out.insert("preview", std::move(preview));
  return out;
}

Result<json::Value> import_preview(const WorkspaceService& service, std::string_view workspace_id,
                                   std::string content) {
  // Has to come before `content` is moved into the answer. As the import uses the same decode, a
  // text refused there is refused here too.
  OSTREL_TRY_ASSIGN(auto decoded, decode(content));
  OSTREL_TRY_ASSIGN(auto environments, service.list_environments(workspace_id));
  return preview_value(std::move(content), decoded, environments);
}

}  // namespace ostrel::workspace::environment_exchange
