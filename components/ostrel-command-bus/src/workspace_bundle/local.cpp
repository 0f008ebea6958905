/*
 * Reads the import options from JSON and fits a bundle's local path entries to them. map_paths
 * swaps path prefixes, and override_paths sets or adds entries by entity id and field; both then
 * run the bundle rules over the result. They work in place, so after an error the bundle may
 * already hold some of the changes. check_paths leaves the bundle alone and only updates matching
 * issues in a preview.
 */
#include "workspace_bundle/local.hpp"
#include "bus_names.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/local_path.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/rules.hpp"

namespace ostrel::bus::workspace_bundle {

namespace json = core::json;
using json::RecordReader;

json::ReadStatus from_json(const json::Value& v, PathMapping& out) {
  // A mapping must be a JSON object, whereas the options record below may also come as an array;
  // both refuse unknown keys.
  return core::models::read_record(
      v, "PathMapping", {"from", "to"}, out,
      [](PathMapping& m, RecordReader& r) {
        r.required("from", m.from);
        r.required("to", m.to);
      },
      json::RecordOptions{.allow_array = false, .deny_unknown = true});
}

json::ReadStatus from_json(const json::Value& v, WorkspaceBundleOptions& out) {
  return core::models::read_record(
      v, "WorkspaceBundleOptions",
      {"mcpPolicy", "password", "includeSecrets", "keepLocalPaths", "pathMappings", "pathOverrides", "checkPaths"}, out,
      [](WorkspaceBundleOptions& o, RecordReader& r) {
        r.optional("mcpPolicy", o.mcp_policy);
        r.custom("password", RecordReader::Presence::Optional, [&](const json::Value& p) -> json::ReadStatus {
          // Null leaves the password unset, but "" sets an empty one, which decode then tries
          // instead of reporting that a password is required.
          if (p.is_null()) return {};
          if (!p.is_string()) return std::unexpected(json::invalid_type(p, "a string"));
          const std::string& text = p.as_string();
          o.password.emplace(text.begin(), text.end());
          return {};
        });
        r.defaulted("includeSecrets", o.include_secrets);
        r.defaulted("keepLocalPaths", o.keep_local_paths);
        r.defaulted("pathMappings", o.path_mappings);
        r.defaulted("pathOverrides", o.path_overrides);
        r.defaulted("checkPaths", o.check_paths);
      },
      json::RecordOptions{.allow_array = true, .deny_unknown = true});
}

}  // namespace ostrel::bus::workspace_bundle

namespace ostrel::bus::workspace_bundle::local {

namespace {

std::string slashes_forward(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool ascii_case_prefix(std::string_view text, std::string_view prefix, bool ignore_case) {
  if (text.size() < prefix.size()) return false;
  const std::string_view head = text.substr(0, prefix.size());
  return ignore_case ? core::text::ascii_iequals(head, prefix) : head == prefix;
}

// The prefix of a mapping's `from`; nullopt when nothing is left of it.
std::optional<std::string> mapping_prefix(std::string_view from) {
  std::string prefix = slashes_forward(from);
  // The root is tested before the stripping, which would leave nothing of it. "C:\Users\" becomes
  // "C:/Users", while "//" strips to nothing and is refused by the caller.
  if (prefix == "/") return prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

core::Status apply_mapping(schema::WorkspaceBundle& bundle, const PathMapping& mapping) {
  auto prefix = mapping_prefix(mapping.from);
  if (!prefix) return fail(invalid());
  if (mapping.to.empty()) return fail(invalid());
  // Case is ignored for ASCII letters when the prefix looks like a Windows path, either a drive
  // ("C:") or a share ("//server").
  const bool ignore_case = prefix->size() > 1 && ((*prefix)[1] == ':' || prefix->starts_with("//"));
  // One backslash anywhere in the new prefix makes the rewritten path use backslashes throughout.
  // From "/home/me" to "D:\work\", the entry "/home/me/a/b" becomes "D:\work\a\b".
  const char separator = mapping.to.find('\\') != std::string::npos ? '\\' : '/';
  std::string_view stem = mapping.to;
  while (!stem.empty() && (stem.back() == '/' || stem.back() == '\\')) stem.remove_suffix(1);

  for (auto& entry : bundle.local_paths) {
    // Matching uses this copy, so an entry that does not match keeps its own slashes.
    const std::string normalized = slashes_forward(entry.path);
    if (!ascii_case_prefix(normalized, *prefix, ignore_case)) continue;
    if (normalized.size() == prefix->size()) {
      // A path equal to the prefix takes the target as written, with its trailing slash if it has
      // one.
      entry.path = mapping.to;
      continue;
    }
    const char next = normalized[prefix->size()];
    const bool boundary = (static_cast<unsigned char>(next) & 0xC0) != 0x80;
    // The prefix must end at a path component: "/home/me" does not match "/home/meg/x". The root
    // already ends in its slash, so any character that starts there may follow it.
    if (!boundary || (next != '/' && *prefix != "/")) continue;
    std::string_view rest = std::string_view(normalized).substr(prefix->size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string mapped(stem);
    mapped += separator;
    for (char c : rest) mapped += c == '/' ? separator : c;
    entry.path = std::move(mapped);
  }
  return {};
}

}  // namespace

// Runs the rules for the whole bundle, not just its paths.
core::Status validate_paths(const schema::WorkspaceBundle& bundle) { return check_bundle_rules(bundle); }

core::Status map_paths(schema::WorkspaceBundle& bundle, const std::vector<PathMapping>& mappings) {
  if (mappings.size() > kMaxPathMappings) return fail(invalid());
  // Mappings chain, so their order matters: with "/a" to "/b" and then "/b" to "/c", the entry
  // "/a/x" ends as "/c/x".
  for (const auto& mapping : mappings) OSTREL_TRY(apply_mapping(bundle, mapping));
  // Also reached with no mappings, so an import without path options still has its bundle rules
  // checked.
  return validate_paths(bundle);
}

core::Status override_paths(schema::WorkspaceBundle& bundle, const std::vector<schema::LocalPath>& overrides) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& o : overrides) {
    // Two overrides for one entity and field are refused, even with equal paths, so that neither
    // silently wins.
    if (!seen.emplace(o.entity_id, o.field).second) return fail(invalid());
    auto entry = std::find_if(bundle.local_paths.begin(), bundle.local_paths.end(), [&](const schema::LocalPath& p) {
      return p.entity_id == o.entity_id && p.field == o.field;
    });
    if (entry != bundle.local_paths.end()) {
      entry->path = o.path;
    } else {
      // An override may name a pair the bundle has no entry for; the rules check below then judges
      // the added entry with the rest.
      bundle.local_paths.push_back(o);
    }
  }
  return validate_paths(bundle);
}

void check_paths(const schema::WorkspaceBundle& bundle, WorkspaceBundlePreview& preview) {
  for (const auto& entry : bundle.local_paths) {
    const bool download =
        entry.field == "localPath" &&
        std::any_of(bundle.ssh_steps.begin(), bundle.ssh_steps.end(), [&](const schema::SshTaskStepRecord& s) {
          return s.id == entry.entity_id && s.step_type == "download";
        });
    const auto state = core::local_path::check_runtime(entry.path, download);
    auto issue =
        std::find_if(preview.reconfigure.begin(), preview.reconfigure.end(), [&](const WorkspaceBundleIssue& i) {
          // Only an issue still marked "pathCheck" is taken. Its code changes below, so a second
          // entry for the same entity and field cannot overwrite that result.
          return i.entity_id == entry.entity_id && i.field == entry.field && i.code == "pathCheck";
        });
    if (issue == preview.reconfigure.end()) continue;
    // An empty state means the check found nothing to report.
    if (!state) {
      issue->code = "pathReady";
      issue->status = "ready";
    } else {
      issue->code = std::string(core::local_path::wire_name(*state));
      // A path holding a template, such as "{{home}}/key", is reported as "unchecked" instead of
      // "missing", though the code still names the state found.
      issue->status = entry.path.find("{{") != std::string::npos ? "unchecked" : "missing";
    }
  }
}

}  // namespace ostrel::bus::workspace_bundle::local
