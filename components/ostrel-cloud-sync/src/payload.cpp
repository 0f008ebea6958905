#include "ostrel/sync/payload.hpp"

#include "wire_read.hpp"

namespace ostrel::sync {
namespace {

using detail::finish;
using detail::kRecord;
using json::RecordReader;
using json::Value;

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// A list of KeyValue objects; each entry must be an object with key, value and enabled.
json::ReadStatus read_key_values(const Value& v, std::vector<core::models::KeyValue>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<core::models::KeyValue> items;
  for (const Value& item : v.as_array()) {
    RecordReader r(item, "KeyValue", {"key", "value", "enabled"}, kRecord);
    core::models::KeyValue kv;
    r.required("key", kv.key);
    r.required("value", kv.value);
    r.required("enabled", kv.enabled);
    if (auto s = r.finish(); !s) return s;
    items.push_back(std::move(kv));
  }
  out = std::move(items);
  return {};
}

Value key_values(const std::vector<core::models::KeyValue>& list) {
  json::Array a;
  for (const auto& kv : list) a.push_back(core::models::to_json(kv));
  return Value(std::move(a));
}

}  // namespace

std::string canonical_text(const Value& payload) { return json::to_canonical_string(payload); }

std::string_view default_api_request_settings_json() noexcept { return R"({"timeoutMs":null})"; }

// ---------------------------------------------------------------- workspace family

Value to_json(const WorkspacePayload& p) {
  Value o = Value::ordered_object();
  o.insert("name", p.name);
  o.insert("environmentType", p.environment_type);
  o.insert("mcpPolicy", p.mcp_policy);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  o.insert("deletedAt", opt_text(p.deleted_at));
  return o;
}

json::ReadStatus from_json(const Value& v, WorkspacePayload& out) {
  RecordReader r(v, "WorkspacePayload", {"name", "environmentType", "mcpPolicy", "createdAt", "updatedAt", "deletedAt"},
                 kRecord);
  WorkspacePayload p;
  r.required("name", p.name);
  r.required("environmentType", p.environment_type);
  r.required("mcpPolicy", p.mcp_policy);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  r.optional("deletedAt", p.deleted_at);
  return finish(r, p, out);
}

Value to_json(const VariablePayload& p) {
  Value o = Value::ordered_object();
  o.insert("key", p.key);
  o.insert("value", opt_text(p.value));
  o.insert("isSecret", p.is_secret);
  o.insert("isEnabled", p.is_enabled);
  o.insert("description", opt_text(p.description));
  o.insert("sortOrder", p.sort_order);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  o.insert("deletedAt", opt_text(p.deleted_at));
  return o;
}

json::ReadStatus from_json(const Value& v, VariablePayload& out) {
  RecordReader r(
      v, "VariablePayload",
      {"key", "value", "isSecret", "isEnabled", "description", "sortOrder", "createdAt", "updatedAt", "deletedAt"},
      kRecord);
  VariablePayload p;
  r.required("key", p.key);
  r.optional("value", p.value);
  r.required("isSecret", p.is_secret);
  r.required("isEnabled", p.is_enabled);
  r.optional("description", p.description);
  r.required("sortOrder", p.sort_order);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  r.optional("deletedAt", p.deleted_at);
  return finish(r, p, out);
}

Value to_json(const EnvironmentPayload& p) {
  Value o = Value::ordered_object();
  o.insert("name", p.name);
  o.insert("sortOrder", p.sort_order);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  o.insert("deletedAt", opt_text(p.deleted_at));
  return o;
}

json::ReadStatus from_json(const Value& v, EnvironmentPayload& out) {
  RecordReader r(v, "EnvironmentPayload", {"name", "sortOrder", "createdAt", "updatedAt", "deletedAt"}, kRecord);
  EnvironmentPayload p;
  r.required("name", p.name);
  r.required("sortOrder", p.sort_order);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  r.optional("deletedAt", p.deleted_at);
  return finish(r, p, out);
}

// ---------------------------------------------------------------- connection

Value to_json(const ConnectionPayload& p) {
  Value o = Value::ordered_object();
  o.insert("id", p.id);
  o.insert("workspaceId", p.workspace_id);
  o.insert("connectionType", p.connection_type);
  o.insert("name", p.name);
  o.insert("host", opt_text(p.host));
  o.insert("port", p.port ? Value(static_cast<unsigned>(*p.port)) : Value(nullptr));
  o.insert("config", core::domain::to_json(p.config));
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, ConnectionPayload& out) {
  RecordReader r(v, "ConnectionPayload",
                 {"id", "workspaceId", "connectionType", "name", "host", "port", "config", "createdAt", "updatedAt"},
                 kRecord);
  ConnectionPayload p;
  r.required("id", p.id);
  r.required("workspaceId", p.workspace_id);
  r.required("connectionType", p.connection_type);
  r.required("name", p.name);
  r.optional("host", p.host);
  r.optional("port", p.port);
  r.custom("config", RecordReader::Presence::Required, [&](const Value& c) -> json::ReadStatus {
    if (!c.is_object())
      return std::unexpected(json::invalid_type(c, "internally tagged enum ConnectionSnapshotConfig"));
    return core::domain::from_json(c, p.config);
  });
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

// ---------------------------------------------------------------- API client

Value to_json(const ApiCollectionPayload& p) {
  Value o = Value::ordered_object();
  o.insert("name", p.name);
  o.insert("description", opt_text(p.description));
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, ApiCollectionPayload& out) {
  RecordReader r(v, "ApiCollectionPayload", {"name", "description", "createdAt", "updatedAt"}, kRecord);
  ApiCollectionPayload p;
  r.required("name", p.name);
  r.optional("description", p.description);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

Value to_json(const ApiFolderPayload& p) {
  Value o = Value::ordered_object();
  o.insert("collectionId", p.collection_id);
  o.insert("parentFolderId", opt_text(p.parent_folder_id));
  o.insert("name", p.name);
  o.insert("sortOrder", p.sort_order);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, ApiFolderPayload& out) {
  RecordReader r(v, "ApiFolderPayload",
                 {"collectionId", "parentFolderId", "name", "sortOrder", "createdAt", "updatedAt"}, kRecord);
  ApiFolderPayload p;
  r.required("collectionId", p.collection_id);
  r.optional("parentFolderId", p.parent_folder_id);
  r.required("name", p.name);
  r.required("sortOrder", p.sort_order);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

Value to_json(const ApiRequestPayload& p) {
  Value o = Value::ordered_object();
  o.insert("collectionId", p.collection_id);
  o.insert("parentFolderId", opt_text(p.parent_folder_id));
  o.insert("name", p.name);
  o.insert("sortOrder", p.sort_order);
  o.insert("authJson", p.auth_json);
  o.insert("method", p.method);
  o.insert("url", p.url);
  o.insert("headers", key_values(p.headers));
  o.insert("query", key_values(p.query));
  o.insert("body", opt_text(p.body));
  o.insert("bodyKind", p.body_kind);
  o.insert("settingsJson", p.settings_json);
  o.insert("preRequestScript", opt_text(p.pre_request_script));
  o.insert("postResponseScript", opt_text(p.post_response_script));
  o.insert("scriptSchemaVersion", p.script_schema_version);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, ApiRequestPayload& out) {
  RecordReader r(v, "ApiRequestPayload",
                 {"collectionId", "parentFolderId", "name", "sortOrder", "authJson", "method", "url", "headers",
                  "query", "body", "bodyKind", "settingsJson", "preRequestScript", "postResponseScript",
                  "scriptSchemaVersion", "createdAt", "updatedAt"},
                 kRecord);
  ApiRequestPayload p;
  r.required("collectionId", p.collection_id);
  r.optional("parentFolderId", p.parent_folder_id);
  r.required("name", p.name);
  r.required("sortOrder", p.sort_order);
  r.required("authJson", p.auth_json);
  r.required("method", p.method);
  r.required("url", p.url);
  r.custom("headers", RecordReader::Presence::Required, [&](const Value& h) { return read_key_values(h, p.headers); });
  r.custom("query", RecordReader::Presence::Required, [&](const Value& q) { return read_key_values(q, p.query); });
  r.optional("body", p.body);
  r.required("bodyKind", p.body_kind);
  r.defaulted("settingsJson", p.settings_json);
  r.optional("preRequestScript", p.pre_request_script);
  r.optional("postResponseScript", p.post_response_script);
  r.required("scriptSchemaVersion", p.script_schema_version);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

// ---------------------------------------------------------------- SSH tasks

Value to_json(const SshTaskPayload& p) {
  Value o = Value::ordered_object();
  o.insert("name", p.name);
  o.insert("description", p.description);
  o.insert("sortOrder", p.sort_order);
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskPayload& out) {
  RecordReader r(v, "SshTaskPayload", {"name", "description", "sortOrder", "createdAt", "updatedAt"}, kRecord);
  SshTaskPayload p;
  r.required("name", p.name);
  r.required("description", p.description);
  r.required("sortOrder", p.sort_order);
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

Value to_json(const SshTaskStepPayload& p) {
  Value o = Value::ordered_object();
  o.insert("taskId", p.task_id);
  o.insert("name", p.name);
  o.insert("stepType", p.step_type);
  o.insert("position", p.position);
  o.insert("enabled", p.enabled);
  o.insert("configVersion", p.config_version);
  o.insert("configJson", p.config_json.sorted());
  o.insert("createdAt", p.created_at);
  o.insert("updatedAt", p.updated_at);
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskStepPayload& out) {
  RecordReader r(
      v, "SshTaskStepPayload",
      {"taskId", "name", "stepType", "position", "enabled", "configVersion", "configJson", "createdAt", "updatedAt"},
      kRecord);
  SshTaskStepPayload p;
  r.required("taskId", p.task_id);
  r.required("name", p.name);
  r.required("stepType", p.step_type);
  r.required("position", p.position);
  r.required("enabled", p.enabled);
  r.required("configVersion", p.config_version);
  r.custom("configJson", RecordReader::Presence::Required, [&](const Value& c) {
    p.config_json = c.sorted();
    return json::ReadStatus{};
  });
  r.required("createdAt", p.created_at);
  r.required("updatedAt", p.updated_at);
  return finish(r, p, out);
}

}  // namespace ostrel::sync
