// The canonical payload records of the ten entity kinds (payload schema version 1).
//
// Writing (to_json) cannot fail: every field with its camelCase key, absent values as null.
// The payload's text (canonical_text) is compact with the keys of every object in byte
// order, at every depth, with minimal escaping; equal content gives equal text, and byte
// budgets and comparisons rely on it.
//
// Reading (from_json): an object only; keys match exactly; unknown keys are ignored and
// lost; a missing required field fails; null is absent for optional fields and fails for
// required ones, except configJson, which keeps any JSON value. Integers take integer text
// in the signed 64-bit range, the port 0..65535; lists read every element as the record.
// Enumerated texts, times, identities and parent links are judged elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::sync {

namespace json = core::json;

namespace payload_fields {

// Readers and writers of the fields whose form is not their member's own.
// A list of KeyValue objects; each entry must be an object with key, value and enabled.
json::ReadStatus read_key_values(const json::Value& v, std::vector<core::models::KeyValue>& out);
// An object only, then the tagged connection settings.
json::ReadStatus read_connection_config(const json::Value& v, core::domain::ConnectionSnapshotConfig& out);
// Any value, kept in key order.
json::ReadStatus read_sorted(const json::Value& v, json::Value& out);
json::Value write_sorted(const json::Value& v);

// Objects only; unknown keys are skipped.
inline constexpr json::RecordOptions kPayloadRecord{.allow_array = false, .deny_unknown = false};

}  // namespace payload_fields

// The text a payload is stored, compared and counted by.
std::string canonical_text(const json::Value& payload);

// The settingsJson of a request payload that has none: {"timeoutMs":null}.
std::string_view default_api_request_settings_json() noexcept;

struct WorkspacePayload {
  std::string name;
  std::string environment_type;
  std::string mcp_policy;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  friend bool operator==(const WorkspacePayload&, const WorkspacePayload&) = default;
};
constexpr auto record_description(std::type_identity<WorkspacePayload>) {
  using R = WorkspacePayload;
  using core::record::field;
  return core::record::describe<R>("WorkspacePayload", core::record::Forms::Json, field("name", &R::name),
                                   field("environmentType", &R::environment_type), field("mcpPolicy", &R::mcp_policy),
                                   field("createdAt", &R::created_at), field("updatedAt", &R::updated_at),
                                   field("deletedAt", &R::deleted_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

// Workspace and environment variables. A secret's value is never carried: it is written
// as null.
struct VariablePayload {
  std::string key;
  std::optional<std::string> value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  friend bool operator==(const VariablePayload&, const VariablePayload&) = default;
};
constexpr auto record_description(std::type_identity<VariablePayload>) {
  using R = VariablePayload;
  using core::record::field;
  return core::record::describe<R>("VariablePayload", core::record::Forms::Json,
                                   core::domain::variable_portable_fields<R>(), field("createdAt", &R::created_at),
                                   field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

struct EnvironmentPayload {
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  friend bool operator==(const EnvironmentPayload&, const EnvironmentPayload&) = default;
};
constexpr auto record_description(std::type_identity<EnvironmentPayload>) {
  using R = EnvironmentPayload;
  using core::record::field;
  return core::record::describe<R>("EnvironmentPayload", core::record::Forms::Json, field("name", &R::name),
                                   field("sortOrder", &R::sort_order), field("createdAt", &R::created_at),
                                   field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

// SSH and database connections; no password, key, passphrase or credential reference.
// The config is a nested object tagged by "kind".
struct ConnectionPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/connection.def"
  friend bool operator==(const ConnectionPayload&, const ConnectionPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, ConnectionPayload, "ConnectionPayload", core::record::Forms::Json
#include "ostrel/core/entities/connection.def"

struct ApiCollectionPayload {
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiCollectionPayload&, const ApiCollectionPayload&) = default;
};
constexpr auto record_description(std::type_identity<ApiCollectionPayload>) {
  using R = ApiCollectionPayload;
  using core::record::field;
  return core::record::describe<R>("ApiCollectionPayload", core::record::Forms::Json, field("name", &R::name),
                                   field("description", &R::description), field("createdAt", &R::created_at),
                                   field("updatedAt", &R::updated_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

struct ApiFolderPayload {
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiFolderPayload&, const ApiFolderPayload&) = default;
};
constexpr auto record_description(std::type_identity<ApiFolderPayload>) {
  using R = ApiFolderPayload;
  using core::record::field;
  return core::record::describe<R>(
             "ApiFolderPayload", core::record::Forms::Json, field("collectionId", &R::collection_id),
             field("parentFolderId", &R::parent_folder_id), field("name", &R::name), field("sortOrder", &R::sort_order),
             field("createdAt", &R::created_at), field("updatedAt", &R::updated_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

struct ApiRequestPayload {
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string auth_json;  // JSON text in a string
  std::string method;
  std::string url;
  std::vector<core::models::KeyValue> headers;
  std::vector<core::models::KeyValue> query;
  std::optional<std::string> body;
  std::string body_kind;
  std::string settings_json = std::string(default_api_request_settings_json());
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiRequestPayload&, const ApiRequestPayload&) = default;
};
constexpr auto record_description(std::type_identity<ApiRequestPayload>) {
  using R = ApiRequestPayload;
  return core::record::describe<R>("ApiRequestPayload", core::record::Forms::Json,
                                   core::domain::api_request_fields<R, false>(false, payload_fields::read_key_values))
      .with_read_options(payload_fields::kPayloadRecord);
}

struct SshTaskPayload {
  std::string name;
  std::string description;  // "" when there is none, never null
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const SshTaskPayload&, const SshTaskPayload&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskPayload>) {
  using R = SshTaskPayload;
  using core::record::field;
  return core::record::describe<R>("SshTaskPayload", core::record::Forms::Json, field("name", &R::name),
                                   field("description", &R::description), field("sortOrder", &R::sort_order),
                                   field("createdAt", &R::created_at), field("updatedAt", &R::updated_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

struct SshTaskStepPayload {
  std::string task_id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  bool enabled = false;
  std::int64_t config_version = 0;
  json::Value config_json;  // any JSON value, null included
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const SshTaskStepPayload&, const SshTaskStepPayload&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskStepPayload>) {
  using R = SshTaskStepPayload;
  using core::record::field;
  return core::record::describe<R>("SshTaskStepPayload", core::record::Forms::Json, field("taskId", &R::task_id),
                                   field("name", &R::name), field("stepType", &R::step_type),
                                   field("position", &R::position), field("enabled", &R::enabled),
                                   field("configVersion", &R::config_version),
                                   field("configJson", &R::config_json)
                                       .reader(payload_fields::read_sorted)
                                       .writer(payload_fields::write_sorted),
                                   field("createdAt", &R::created_at), field("updatedAt", &R::updated_at))
      .with_read_options(payload_fields::kPayloadRecord);
}

json::Value to_json(const WorkspacePayload& p);
json::Value to_json(const VariablePayload& p);
json::Value to_json(const EnvironmentPayload& p);
json::Value to_json(const ConnectionPayload& p);
json::Value to_json(const ApiCollectionPayload& p);
json::Value to_json(const ApiFolderPayload& p);
json::Value to_json(const ApiRequestPayload& p);
json::Value to_json(const SshTaskPayload& p);
json::Value to_json(const SshTaskStepPayload& p);

json::ReadStatus from_json(const json::Value& v, WorkspacePayload& out);
json::ReadStatus from_json(const json::Value& v, VariablePayload& out);
json::ReadStatus from_json(const json::Value& v, EnvironmentPayload& out);
json::ReadStatus from_json(const json::Value& v, ConnectionPayload& out);
json::ReadStatus from_json(const json::Value& v, ApiCollectionPayload& out);
json::ReadStatus from_json(const json::Value& v, ApiFolderPayload& out);
json::ReadStatus from_json(const json::Value& v, ApiRequestPayload& out);
json::ReadStatus from_json(const json::Value& v, SshTaskPayload& out);
json::ReadStatus from_json(const json::Value& v, SshTaskStepPayload& out);

}  // namespace ostrel::sync
