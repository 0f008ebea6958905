/*
 * Expands `{{name}}` placeholders in plain text or in the strings of a JSON document, from a table
 * of values gathered out of the database. The table is built in layers: enabled workspace
 * variables, then those of the given environment, then enabled temporary ones, a later layer
 * replacing the value of an equal key. Expansion reads that table only, so one resolver can serve
 * many texts without further queries. Values judged sensitive are handed to the resolver as a
 * separate list.
 */
#include "ostrel/workspace/variable_resolver.hpp"

#include <fmt/format.h>

#include "ostrel/core/json.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace {

namespace json = core::json;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

struct Entry {
  std::string value;
  bool is_secret = false;
};

using WorkingMap = core::StringMap<Entry>;

// Replaces every string of the value by its expansion; members are visited in key order.
core::Status resolve_strings(const WorkspaceVariableResolver& resolver, json::Value& value) {
  switch (value.type()) {
    case json::Type::String: {
      // A failure leaves earlier strings of the tree already replaced, so the caller has to drop
      // the tree, as `resolve_json` does.
      OSTREL_TRY_ASSIGN(std::string expanded, resolver.resolve(value.as_string()));
      value.as_string() = std::move(expanded);
      return {};
    }
    case json::Type::Array:
      for (json::Value& item : value.as_array()) OSTREL_TRY(resolve_strings(resolver, item));
      return {};
    case json::Type::Object:
      for (json::Member& member : value.as_object()) OSTREL_TRY(resolve_strings(resolver, member.value));
      return {};
    default:
      return {};
  }
}

}  // namespace

// One pass from left to right; an inserted value is not scanned again, so placeholders inside
// values stay as text. With host = "h", "x{{ host }}y" has open = 1 and close = 9, the name trims
// to "host", pos becomes 11 and the result is "xhy".
core::Result<std::string> WorkspaceVariableResolver::resolve(std::string_view input) const {
  std::string out;
  out.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t open = input.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    out.append(input.substr(pos, open - pos));
    std::size_t close = input.find(kClose, open + kOpen.size());
    // Braces that never close are no error: the rest, braces included, is copied after the loop.
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    std::string_view name = core::text::trim(input.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (name.empty()) {
      out.append("{{}}");
    } else if (auto it = values_.find(name); it != values_.end()) {
      out.append(it->second);
    } else {
      return core::fail(AppError::validation(fmt::format("unresolved variable: {}", name)));
    }
    pos = close + kClose.size();
  }
  if (pos < input.size()) out.append(input.substr(pos));
  return out;
}

// Parsing comes before expansion, so quotes or braces in a value stay inside their string and
// cannot alter the document's structure.
core::Result<std::string> WorkspaceVariableResolver::resolve_json(std::string_view document) const {
  auto parsed = json::parse(document);
  if (!parsed) return core::fail(AppError::serialization(parsed.error().to_string()));
  OSTREL_TRY(resolve_strings(*this, *parsed));
  return json::to_string(*parsed);
}

Result<WorkspaceVariableResolver> WorkspaceService::variable_resolver(
    std::string_view workspace_id, std::optional<std::string_view> environment_id,
    const std::vector<core::models::ScriptVariable>& temporary_variables) const {
  // One read transaction covers the workspace check and the variable lists, so they all see the
  // same state.
  OSTREL_TRY_ASSIGN(storage::Transaction tx, db_.begin_read());
  OSTREL_TRY(get_workspace_on(*tx, workspace_id, false));
  OSTREL_TRY_ASSIGN(auto resolver, variable_resolver_on(*tx, workspace_id, environment_id, temporary_variables));
  OSTREL_TRY(tx.rollback());
  return resolver;
}

Result<WorkspaceVariableResolver> variable_resolver_on(
    Executor& ex, std::string_view workspace_id, std::optional<std::string_view> environment_id,
    const std::vector<core::models::ScriptVariable>& temporary_variables) {
  WorkingMap working;
  OSTREL_TRY_ASSIGN(auto workspace_variables, variables::list_variables_on(ex, workspace_id, false));
  for (auto& v : workspace_variables) {
    if (v.is_enabled) working.insert_or_assign(std::move(v.key), Entry{std::move(v.value), v.is_secret});
  }
  if (environment_id && !core::text::is_blank(*environment_id)) {
    // Without this check an unknown or deleted environment would just list no variables, and
    // workspace values would be used without notice.
    OSTREL_TRY(variables::require_environment_on(ex, workspace_id, *environment_id));
    OSTREL_TRY_ASSIGN(auto environment_variables,
                      variables::list_environment_variables_on(ex, workspace_id, *environment_id, false));
    for (auto& v : environment_variables) {
      // A disabled row is skipped, so it does not hide an enabled workspace variable of the same
      // key.
      if (v.is_enabled) working.insert_or_assign(std::move(v.key), Entry{std::move(v.value), v.is_secret});
    }
  }
  for (const auto& t : temporary_variables) {
    if (!t.enabled) continue;
    if (auto it = working.find(t.key); it != working.end()) {
      // Only the value changes: a temporary value for a secret key is still treated as secret.
      it->second.value = t.value;
    } else {
      working.emplace(t.key, Entry{t.value, false});
    }
  }

  std::vector<std::string> secrets;
  VariableValues values;
  values.reserve(working.size());
  for (auto& [key, entry] : working) {
    if (!entry.value.empty() && core::redaction::is_sensitive_workspace_variable(key, entry.value, entry.is_secret)) {
      // Copied here because the next step moves the value out of the entry.
      secrets.push_back(entry.value);
    }
    values.emplace(key, std::move(entry.value));
  }
  return WorkspaceVariableResolver(std::move(values), std::move(secrets));
}

Result<std::string> WorkspaceService::resolve_variables(std::string_view workspace_id,
                                                        std::optional<std::string_view> environment_id,
                                                        std::string_view input) const {
  OSTREL_TRY_ASSIGN(auto resolver, variable_resolver(workspace_id, environment_id, {}));
  return resolver.resolve(input);
}

}  // namespace ostrel::workspace
