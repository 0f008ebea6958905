/*
 * Writes a preview and its issues as JSON values. The preview form builds its nested containers
 * first, using the issue form for each reconfigure entry, then moves them into an outer object.
 * Both outer objects are ordered, so the sequence of insert calls decides the key order and must
 * not be rearranged.
 */
#include "workspace_bundle/preview.hpp"

namespace ostrel::bus::workspace_bundle {

namespace json = core::json;

json::Value to_json(const WorkspaceBundleIssue& issue) {
  json::Value out = json::Value::ordered_object();
  out.insert("entityId", json::Value(issue.entity_id));
  out.insert("name", json::Value(issue.name));
  out.insert("code", json::Value(issue.code));
  out.insert("field", json::Value(issue.field));
  out.insert("status", json::Value(issue.status));
  return out;
}

json::Value to_json(const WorkspaceBundlePreview& preview) {
  json::Value counts = json::Value::object();
  for (const auto& [key, count] : preview.counts)
    counts.insert(key, json::Value(static_cast<unsigned long long>(count)));
  json::Value reconfigure = json::Value::array();
  // An empty list still ends as an empty array under its key.
  for (const auto& issue : preview.reconfigure) reconfigure.push_back(to_json(issue));
  json::Value paths = json::Value::array();
  for (const auto& path : preview.paths) paths.push_back(schema::to_json(path));

  json::Value out = json::Value::ordered_object();
  out.insert("name", json::Value(preview.name));
  out.insert("environmentType", json::Value(preview.environment_type));
  out.insert("counts", std::move(counts));
  out.insert("reconfigure", std::move(reconfigure));
  out.insert("paths", std::move(paths));
  return out;
}

}  // namespace ostrel::bus::workspace_bundle
