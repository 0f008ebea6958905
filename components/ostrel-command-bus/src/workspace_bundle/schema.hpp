// The records of a workspace bundle: the root, the portable form of every workspace entity,
// local paths and API templates.
//
// Writers (`to_json`) build objects with every key in table order, an absent optional value
// as null. Readers (`from_json`) are strict: an unknown key, a key given twice, a missing
// required key or a value of the wrong kind fails the read; a record may also be given as
// the array of its values in table order. Objects parsed with keep_source_order are visited
// in text order (so a repeated key is a duplicate field); in-memory values in key order.
// Texts, layouts and the value-tree form are in schema_io.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::bus::workspace_bundle::schema {

namespace json = core::json;
using core::domain::SnapshotVariableValue;
using core::models::KeyValue;

inline constexpr std::string_view kFormat = "ostrel-workspace";
inline constexpr std::uint32_t kVersion = 2;

// ---------------------------------------------------------------- workspace and variables

struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string environment_type;
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

struct WorkspaceVariableRecord {
  std::string id;
  std::string key;
  SnapshotVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  friend bool operator==(const WorkspaceVariableRecord&, const WorkspaceVariableRecord&) = default;
};

struct WorkspaceEnvironmentRecord {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
  friend bool operator==(const WorkspaceEnvironmentRecord&, const WorkspaceEnvironmentRecord&) = default;
};

struct WorkspaceEnvironmentVariableRecord {
  std::string id;
  std::string environment_id;
  std::string key;
  SnapshotVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  friend bool operator==(const WorkspaceEnvironmentVariableRecord&,
                         const WorkspaceEnvironmentVariableRecord&) = default;
};

// ---------------------------------------------------------------- API client

struct ApiCollectionRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const ApiCollectionRecord&, const ApiCollectionRecord&) = default;
};

struct ApiFolderRecord {
  std::string id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  friend bool operator==(const ApiFolderRecord&, const ApiFolderRecord&) = default;
};

// authJson and settingsJson are JSON texts carried unparsed; headers and query are rows.
struct ApiRequestRecord {
  std::string id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string auth_json;
  std::string method;
  std::string url;
  std::vector<KeyValue> headers;
  std::vector<KeyValue> query;
  std::optional<std::string> body;
  std::string body_kind;
  std::string settings_json;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 0;
  friend bool operator==(const ApiRequestRecord&, const ApiRequestRecord&) = default;
};

// ---------------------------------------------------------------- connections

// The settings of a connection without secrets or device paths: a union tagged by "kind"
// ("ssh" or "database"), the tag anywhere in the object or first in the array form.
struct BundleConnectionConfig {
  struct Ssh {
    std::string username;
    std::string auth_method;
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };
  struct Database {
    std::string driver;
    std::optional<std::string> database_name;
    std::optional<std::string> username;
    std::optional<std::string> ssl_mode;
    bool read_only = false;
    friend bool operator==(const Database&, const Database&) = default;
  };
  std::variant<Ssh, Database> variant;

  const Ssh* ssh() const { return std::get_if<Ssh>(&variant); }
  const Database* database() const { return std::get_if<Database>(&variant); }
  friend bool operator==(const BundleConnectionConfig&, const BundleConnectionConfig&) = default;
};

// connectionType is not compared with the config's kind here.
struct ConnectionRecord {
  std::string id;
  std::string connection_type;
  std::string name;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  BundleConnectionConfig config;
  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

// ---------------------------------------------------------------- tasks, saved SQL, flows

struct SshTaskRecord {
  std::string id;
  std::string name;
  std::string description;  // required, may be empty
  std::int64_t sort_order = 0;
  friend bool operator==(const SshTaskRecord&, const SshTaskRecord&) = default;
};

// configJson is any JSON value (null included), carried as it is.
struct SshTaskStepRecord {
  std::string id;
  std::string task_id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  bool enabled = false;
  std::int64_t config_version = 0;
  json::Value config_json;
  friend bool operator==(const SshTaskStepRecord&, const SshTaskStepRecord&) = default;
};

struct SavedSqlRecord {
  std::string id;
  std::optional<std::string> connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string name;
  std::string sql;
  friend bool operator==(const SavedSqlRecord&, const SavedSqlRecord&) = default;
};

// Inputs are definitions (object or array form); a bare input name is refused.
struct FlowRecord {
  std::string id;
  std::string name;
  std::vector<core::models::flow::FlowInputDefinition> inputs;
  std::vector<core::models::flow::FlowStep> steps;
  friend bool operator==(const FlowRecord&, const FlowRecord&) = default;
};

// ---------------------------------------------------------------- local paths and templates

// field: "keyPath", "sqlitePath" or "localPath" in bundles that pass the rules.
struct LocalPath {
  std::string entity_id;
  std::string field;
  std::string path;
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};

// field: "auth", "headers" or "query"; pointer: RFC 6901 into that data.
struct ApiTemplate {
  std::string entity_id;
  std::string field;
  std::string pointer;
  std::string value;
  friend bool operator==(const ApiTemplate&, const ApiTemplate&) = default;
};

// ---------------------------------------------------------------- the root

// The last three lists are written only when not empty and read as empty when absent.
struct WorkspaceBundle {
  std::string format;
  std::uint32_t version = 0;
  WorkspaceRecord workspace;
  std::vector<WorkspaceVariableRecord> variables;
  std::vector<WorkspaceEnvironmentRecord> environments;
  std::vector<WorkspaceEnvironmentVariableRecord> environment_variables;
  std::vector<ApiCollectionRecord> collections;
  std::vector<ApiFolderRecord> folders;
  std::vector<ApiRequestRecord> requests;
  std::vector<ConnectionRecord> connections;
  std::vector<SshTaskRecord> ssh_tasks;
  std::vector<SshTaskStepRecord> ssh_steps;
  std::vector<SavedSqlRecord> saved_sql;
  std::vector<FlowRecord> flows;
  std::vector<LocalPath> local_paths;
  std::vector<std::string> credential_requirements;
  std::vector<ApiTemplate> api_templates;
  friend bool operator==(const WorkspaceBundle&, const WorkspaceBundle&) = default;
};

// ---------------------------------------------------------------- writers and readers

json::Value to_json(const WorkspaceRecord& r);
json::Value to_json(const WorkspaceVariableRecord& r);
json::Value to_json(const WorkspaceEnvironmentRecord& r);
json::Value to_json(const WorkspaceEnvironmentVariableRecord& r);
json::Value to_json(const ApiCollectionRecord& r);
json::Value to_json(const ApiFolderRecord& r);
json::Value to_json(const ApiRequestRecord& r);
json::Value to_json(const BundleConnectionConfig& r);
json::Value to_json(const ConnectionRecord& r);
json::Value to_json(const SshTaskRecord& r);
json::Value to_json(const SshTaskStepRecord& r);
json::Value to_json(const SavedSqlRecord& r);
json::Value to_json(const FlowRecord& r);
json::Value to_json(const LocalPath& r);
json::Value to_json(const ApiTemplate& r);

json::ReadStatus from_json(const json::Value& v, WorkspaceRecord& out);
json::ReadStatus from_json(const json::Value& v, WorkspaceVariableRecord& out);
json::ReadStatus from_json(const json::Value& v, WorkspaceEnvironmentRecord& out);
json::ReadStatus from_json(const json::Value& v, WorkspaceEnvironmentVariableRecord& out);
json::ReadStatus from_json(const json::Value& v, ApiCollectionRecord& out);
json::ReadStatus from_json(const json::Value& v, ApiFolderRecord& out);
json::ReadStatus from_json(const json::Value& v, ApiRequestRecord& out);
json::ReadStatus from_json(const json::Value& v, BundleConnectionConfig& out);
json::ReadStatus from_json(const json::Value& v, ConnectionRecord& out);
json::ReadStatus from_json(const json::Value& v, SshTaskRecord& out);
json::ReadStatus from_json(const json::Value& v, SshTaskStepRecord& out);
json::ReadStatus from_json(const json::Value& v, SavedSqlRecord& out);
json::ReadStatus from_json(const json::Value& v, FlowRecord& out);
json::ReadStatus from_json(const json::Value& v, LocalPath& out);
json::ReadStatus from_json(const json::Value& v, ApiTemplate& out);
json::ReadStatus from_json(const json::Value& v, WorkspaceBundle& out);

}  // namespace ostrel::bus::workspace_bundle::schema
