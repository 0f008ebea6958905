// The records of a workspace bundle: the root, the portable form of every workspace entity,
// local paths and API templates.
//
// Each record is described once beside its struct (ostrel/core/record.hpp); its writer
// (`to_json`) and reader (`from_json`) are the walks of that description. Writers build
// objects with every key in field order, an absent optional value as null. Readers are
// strict: an unknown key, a key given twice, a missing required key or a value of the wrong
// kind fails the read; a record may also be given as the array of its values in field order. Objects parsed with
// keep_source_order are visited in text order (so a repeated key is a duplicate field); in-memory values in key order.
// Texts, layouts and the value-tree form are in schema_io.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::bus::workspace_bundle::schema {

namespace json = core::json;
using core::domain::SnapshotVariableValue;
using core::models::KeyValue;
// The walks of the records' descriptions, found with the records.
using core::models::from_json;
using core::models::to_json;

// Every bundle record: unknown keys refused, the array form accepted.
inline constexpr json::RecordOptions kStrict{.allow_array = true, .deny_unknown = true};

// A bundle record's description, written and read strictly: fields and shared field lists,
// in order.
template <class R, class... F>
constexpr auto describe(std::string_view name, const F&... fields) {
  return core::record::describe<R>(name, core::record::Forms::Json, fields...).with_read_options(kStrict);
}

inline constexpr std::string_view kFormat = "ostrel-workspace";
inline constexpr std::uint32_t kVersion = 2;

// ---------------------------------------------------------------- workspace and variables

struct WorkspaceRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/workspace.def"
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, WorkspaceRecord, "WorkspaceRecord", core::record::Forms::Json
#include "ostrel/core/entities/workspace.def"

struct WorkspaceVariableRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/variable.def"
  friend bool operator==(const WorkspaceVariableRecord&, const WorkspaceVariableRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, WorkspaceVariableRecord, "WorkspaceVariableRecord", core::record::Forms::Json
#include "ostrel/core/entities/variable.def"

struct WorkspaceEnvironmentRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/environment.def"
  friend bool operator==(const WorkspaceEnvironmentRecord&, const WorkspaceEnvironmentRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION \
  bundle, WorkspaceEnvironmentRecord, "WorkspaceEnvironmentRecord", core::record::Forms::Json
#include "ostrel/core/entities/environment.def"

struct WorkspaceEnvironmentVariableRecord {
#define OSTREL_ENTITY_MEMBERS env_bundle
#include "ostrel/core/entities/variable.def"
  friend bool operator==(const WorkspaceEnvironmentVariableRecord&,
                         const WorkspaceEnvironmentVariableRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION \
  env_bundle, WorkspaceEnvironmentVariableRecord, "WorkspaceEnvironmentVariableRecord", core::record::Forms::Json
#include "ostrel/core/entities/variable.def"

// ---------------------------------------------------------------- API client

struct ApiCollectionRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/api_collection.def"
  friend bool operator==(const ApiCollectionRecord&, const ApiCollectionRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, ApiCollectionRecord, "ApiCollectionRecord", core::record::Forms::Json
#include "ostrel/core/entities/api_collection.def"

struct ApiFolderRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/api_folder.def"
  friend bool operator==(const ApiFolderRecord&, const ApiFolderRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, ApiFolderRecord, "ApiFolderRecord", core::record::Forms::Json
#include "ostrel/core/entities/api_folder.def"

// authJson and settingsJson are JSON texts carried unparsed; headers and query are rows.
struct ApiRequestRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/api_request.def"
  friend bool operator==(const ApiRequestRecord&, const ApiRequestRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, ApiRequestRecord, "ApiRequestRecord", core::record::Forms::Json
#include "ostrel/core/entities/api_request.def"

// ---------------------------------------------------------------- connections

// The settings of a connection without secrets or device paths: a union tagged by "kind"
// ("ssh" or "database"), the tag anywhere in the object or first in the array form.
struct BundleConnectionConfig {
  struct Ssh {
#define OSTREL_ENTITY_MEMBERS settings
#include "ostrel/core/entities/ssh_connection.def"
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };
  struct Database {
#define OSTREL_ENTITY_MEMBERS settings
#include "ostrel/core/entities/database_connection.def"
    friend bool operator==(const Database&, const Database&) = default;
  };
  std::variant<Ssh, Database> variant;

  const Ssh* ssh() const { return std::get_if<Ssh>(&variant); }
  const Database* database() const { return std::get_if<Database>(&variant); }
  friend bool operator==(const BundleConnectionConfig&, const BundleConnectionConfig&) = default;
};
// The variants' own keys, those of the snapshot's settings; the readers name them as struct
// variants.
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION \
  settings, BundleConnectionConfig::Ssh, "variant BundleConnectionConfig::Ssh", core::record::Forms::Json
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION \
  settings, BundleConnectionConfig::Database, "variant BundleConnectionConfig::Database", core::record::Forms::Json
#include "ostrel/core/entities/database_connection.def"

// connectionType is not compared with the config's kind here.
struct ConnectionRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/connection.def"
  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, ConnectionRecord, "ConnectionRecord", core::record::Forms::Json
#include "ostrel/core/entities/connection.def"

// ---------------------------------------------------------------- tasks, saved SQL, flows

struct SshTaskRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/ssh_task.def"
  friend bool operator==(const SshTaskRecord&, const SshTaskRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, SshTaskRecord, "SshTaskRecord", core::record::Forms::Json
#include "ostrel/core/entities/ssh_task.def"

// configJson is any JSON value (null included), carried as it is.
struct SshTaskStepRecord {
#define OSTREL_ENTITY_MEMBERS bundle
#include "ostrel/core/entities/ssh_task_step.def"
  friend bool operator==(const SshTaskStepRecord&, const SshTaskStepRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle, SshTaskStepRecord, "SshTaskStepRecord", core::record::Forms::Json
#include "ostrel/core/entities/ssh_task_step.def"

struct SavedSqlRecord {
#define OSTREL_ENTITY_MEMBERS saved_sql_record
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const SavedSqlRecord&, const SavedSqlRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION saved_sql_record, SavedSqlRecord, "SavedSqlRecord", core::record::Forms::Json
#include "ostrel/core/entities/workspace_bundle.def"

// Inputs are definitions (object or array form); a bare input name is refused.
struct FlowRecord {
#define OSTREL_ENTITY_MEMBERS flow_bundle
#include "ostrel/core/entities/flow.def"
  friend bool operator==(const FlowRecord&, const FlowRecord&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION flow_bundle, FlowRecord, "FlowRecord", core::record::Forms::Json
#include "ostrel/core/entities/flow.def"

// ---------------------------------------------------------------- local paths and templates

// A local path of bundles that pass the rules.
struct LocalPath {
#define OSTREL_ENTITY_MEMBERS local_path
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict).page_as("BundleLocalPath")
#define OSTREL_ENTITY_DESCRIPTION local_path, LocalPath, "LocalPath", core::record::Forms::Json
#include "ostrel/core/entities/workspace_bundle.def"

struct ApiTemplate {
#define OSTREL_ENTITY_MEMBERS api_template
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const ApiTemplate&, const ApiTemplate&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION api_template, ApiTemplate, "ApiTemplate", core::record::Forms::Json
#include "ostrel/core/entities/workspace_bundle.def"

// ---------------------------------------------------------------- the root

struct WorkspaceBundle {
#define OSTREL_ENTITY_MEMBERS bundle_root
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const WorkspaceBundle&, const WorkspaceBundle&) = default;
};
// Read by the description; written by write_bundle (schema_io.hpp), which walks it too. A
// list left out when absent is written only when it is not empty.
#define OSTREL_ENTITY_THEN .with_read_options(kStrict)
#define OSTREL_ENTITY_DESCRIPTION bundle_root, WorkspaceBundle, "WorkspaceBundle", core::record::Forms::Read
#include "ostrel/core/entities/workspace_bundle.def"

// ---------------------------------------------------------------- the tagged settings

// Written with "kind" first; read with the tag anywhere in the object or first in the array.
json::Value to_json(const BundleConnectionConfig& r);
json::ReadStatus from_json(const json::Value& v, BundleConnectionConfig& out);

}  // namespace ostrel::bus::workspace_bundle::schema
