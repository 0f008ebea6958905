#include <string>
#include <utility>
#include <vector>

#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle::schema {
namespace {

using json::RecordReader;
using json::Value;

void newline(std::string& out, Layout layout, std::size_t depth) {
  if (layout != Layout::Pretty) return;
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void key(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  newline(out, layout, depth + 1);
  json::write_string(out, name);
  out.push_back(':');
  if (layout == Layout::Pretty) out.push_back(' ');
}

// A list member: "[]" when empty, else one element per line, each written on its own.
template <class T, class WriteOne>
void list(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name,
          const std::vector<T>& items, WriteOne&& write_one) {
  key(out, layout, depth, first, name);
  out.push_back('[');
  if (items.empty()) {
    out.push_back(']');
    return;
  }
  bool first_item = true;
  for (const T& item : items) {
    if (!first_item) out.push_back(',');
    first_item = false;
    newline(out, layout, depth + 2);
    write_one(item, depth + 2);
  }
  newline(out, layout, depth + 1);
  out.push_back(']');
}

template <class T>
void record_list(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name,
                 const std::vector<T>& items) {
  list(out, layout, depth, first, name, items,
       [&](const T& item, std::size_t d) { write_record(out, item, layout, d); });
}

}  // namespace

// The pretty text of a nested value is its own pretty text with every line after the first
// indented by its depth; strings never hold a raw line feed, so every one is a line break.
void write_value(std::string& out, const Value& v, Layout layout, std::size_t depth) {
  if (layout != Layout::Pretty) {
    json::write(out, v);
    return;
  }
  const std::string text = json::to_pretty_string(v);
  if (depth == 0) {
    out += text;
    return;
  }
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.append(text, start, nl + 1 - start);
    out.append(depth * 2, ' ');
    start = nl + 1;
  }
  out.append(text, start);
}

void write_bundle(std::string& out, const WorkspaceBundle& b, Layout layout, std::size_t depth) {
  out.push_back('{');
  bool first = true;
  key(out, layout, depth, first, "format");
  json::write_string(out, b.format);
  key(out, layout, depth, first, "version");
  out += std::to_string(b.version);
  key(out, layout, depth, first, "workspace");
  write_record(out, b.workspace, layout, depth + 1);
  record_list(out, layout, depth, first, "variables", b.variables);
  record_list(out, layout, depth, first, "environments", b.environments);
  record_list(out, layout, depth, first, "environmentVariables", b.environment_variables);
  record_list(out, layout, depth, first, "collections", b.collections);
  record_list(out, layout, depth, first, "folders", b.folders);
  record_list(out, layout, depth, first, "requests", b.requests);
  record_list(out, layout, depth, first, "connections", b.connections);
  record_list(out, layout, depth, first, "sshTasks", b.ssh_tasks);
  record_list(out, layout, depth, first, "sshSteps", b.ssh_steps);
  record_list(out, layout, depth, first, "savedSql", b.saved_sql);
  record_list(out, layout, depth, first, "flows", b.flows);
  if (!b.local_paths.empty()) record_list(out, layout, depth, first, "localPaths", b.local_paths);
  if (!b.credential_requirements.empty())
    list(out, layout, depth, first, "credentialRequirements", b.credential_requirements,
         [&](const std::string& id, std::size_t) { json::write_string(out, id); });
  if (!b.api_templates.empty()) record_list(out, layout, depth, first, "apiTemplates", b.api_templates);
  newline(out, layout, depth);
  out.push_back('}');
}

std::string to_pretty_text(const WorkspaceBundle& bundle) {
  std::string out;
  write_bundle(out, bundle, Layout::Pretty);
  return out;
}

std::string to_compact_text(const WorkspaceBundle& bundle) {
  std::string out;
  write_bundle(out, bundle, Layout::Compact);
  return out;
}

void write_flow_compact(std::string& out, const FlowRecord& record) { json::write(out, to_json(record)); }

json::ParseOptions document_options() {
  json::ParseOptions options;
  options.max_depth = 127;
  options.keep_source_order = true;
  return options;
}

json::ReadResult<Value> parse_document(std::string_view text) {
  auto parsed = json::parse(text, document_options());
  if (!parsed) return std::unexpected(json::Error{parsed.error().to_string()});
  return std::move(*parsed);
}

json::ReadStatus from_json(const Value& v, WorkspaceBundle& out) {
  return detail::read_strict(v, "WorkspaceBundle",
                             {"format", "version", "workspace", "variables", "environments", "environmentVariables",
                              "collections", "folders", "requests", "connections", "sshTasks", "sshSteps", "savedSql",
                              "flows", "localPaths", "credentialRequirements", "apiTemplates"},
                             out, [](WorkspaceBundle& s, RecordReader& r) {
                               r.required("format", s.format);
                               r.required("version", s.version);
                               r.required("workspace", s.workspace);
                               r.required("variables", s.variables);
                               r.required("environments", s.environments);
                               r.required("environmentVariables", s.environment_variables);
                               r.required("collections", s.collections);
                               r.required("folders", s.folders);
                               r.required("requests", s.requests);
                               r.required("connections", s.connections);
                               r.required("sshTasks", s.ssh_tasks);
                               r.required("sshSteps", s.ssh_steps);
                               r.required("savedSql", s.saved_sql);
                               r.required("flows", s.flows);
                               r.defaulted("localPaths", s.local_paths);
                               r.defaulted("credentialRequirements", s.credential_requirements);
                               r.defaulted("apiTemplates", s.api_templates);
                             });
}

}  // namespace ostrel::bus::workspace_bundle::schema
