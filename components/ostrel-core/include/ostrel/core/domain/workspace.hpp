// Snapshots and external upserts of workspaces, workspace variables, environments and
// environment variables, with their JSON forms.
//
// Snapshots are written into in-memory JSON values (sorted keys); upserts are read from
// them (object or positional array, unknown keys skipped). A secret variable's value never
// travels: a snapshot marks it redacted, an upsert keeps or clears the local value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

// The value of a variable in a snapshot: {"kind":"plain","value":...} or
// {"kind":"secretRedacted"}.
struct SnapshotVariableValue {
  enum class Kind : std::uint8_t { Plain = 0, SecretRedacted = 1 };
  Kind kind = Kind::Plain;
  std::string value;  // Plain only

  static SnapshotVariableValue plain(std::string value) { return {Kind::Plain, std::move(value)}; }
  static SnapshotVariableValue secret_redacted() { return {Kind::SecretRedacted, {}}; }
  // The one rule for a stored row: a secret row gives the redaction mark, its value dropped.
  static SnapshotVariableValue from_row(bool is_secret, std::string value) {
    return is_secret ? secret_redacted() : plain(std::move(value));
  }

  json::Value serialize() const;
  static json::ReadResult<SnapshotVariableValue> deserialize(const json::Value& v);
  // Reads JSON text; repeated "kind" or "value" keys fail as duplicate fields.
  static json::ReadResult<SnapshotVariableValue> deserialize_text(std::string_view text);

  friend bool operator==(const SnapshotVariableValue&, const SnapshotVariableValue&) = default;
};

// The value of a variable in an upsert: {"operation":"set","value":...},
// {"operation":"preserveLocal"} or {"operation":"clear"}.
struct ExternalVariableValue {
  enum class Kind : std::uint8_t { Set = 0, PreserveLocal = 1, Clear = 2 };
  Kind kind = Kind::Set;
  std::string value;  // Set only

  static ExternalVariableValue set(std::string value) { return {Kind::Set, std::move(value)}; }
  static ExternalVariableValue preserve_local() { return {Kind::PreserveLocal, {}}; }
  static ExternalVariableValue clear() { return {Kind::Clear, {}}; }

  json::Value serialize() const;
  static json::ReadResult<ExternalVariableValue> deserialize(const json::Value& v);

  friend bool operator==(const ExternalVariableValue&, const ExternalVariableValue&) = default;
};

json::Value to_json(const SnapshotVariableValue& v);
json::Value to_json(const ExternalVariableValue& v);
json::ReadStatus from_json(const json::Value& v, SnapshotVariableValue& out);
json::ReadStatus from_json(const json::Value& v, ExternalVariableValue& out);

// The fields a snapshot and an upsert of one kind share, in their order; a snapshot adds its
// revision. A variable's fields after its ids are also those of the bundle's variables.
template <class R>
constexpr auto workspace_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("name", &R::name), field("environmentType", &R::environment_type),
                        field("mcpPolicy", &R::mcp_policy), field("createdAt", &R::created_at),
                        field("updatedAt", &R::updated_at));
}
template <class R>
constexpr auto variable_portable_fields() {
  using record::field;
  return record::fields(field("key", &R::key), field("value", &R::value), field("isSecret", &R::is_secret),
                        field("isEnabled", &R::is_enabled), field("description", &R::description),
                        field("sortOrder", &R::sort_order));
}
template <class R, bool environment>
constexpr auto variable_snapshot_fields() {
  using record::field;
  auto ids = record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id));
  auto times = record::fields(field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
  if constexpr (environment) {
    return record::fields(ids, record::fields(field("environmentId", &R::environment_id)),
                          variable_portable_fields<R>(), times);
  } else {
    return record::fields(ids, variable_portable_fields<R>(), times);
  }
}
template <class R>
constexpr auto environment_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id), field("name", &R::name),
                        field("sortOrder", &R::sort_order), field("createdAt", &R::created_at),
                        field("updatedAt", &R::updated_at));
}

struct WorkspaceSnapshot {
  std::string id;
  std::string name;
  std::string environment_type;
  std::string mcp_policy;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};
constexpr auto record_description(std::type_identity<WorkspaceSnapshot>) {
  using R = WorkspaceSnapshot;
  return record::describe<R>("WorkspaceSnapshot", record::Forms::Write, workspace_fields<R>(),
                             record::field("revision", &R::revision));
}

struct WorkspaceVariableSnapshot {
  std::string id;
  std::string workspace_id;
  std::string key;
  SnapshotVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const WorkspaceVariableSnapshot&, const WorkspaceVariableSnapshot&) = default;
};
constexpr auto record_description(std::type_identity<WorkspaceVariableSnapshot>) {
  using R = WorkspaceVariableSnapshot;
  return record::describe<R>("WorkspaceVariableSnapshot", record::Forms::Write, variable_snapshot_fields<R, false>(),
                             record::field("revision", &R::revision));
}

struct WorkspaceEnvironmentSnapshot {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const WorkspaceEnvironmentSnapshot&, const WorkspaceEnvironmentSnapshot&) = default;
};
constexpr auto record_description(std::type_identity<WorkspaceEnvironmentSnapshot>) {
  using R = WorkspaceEnvironmentSnapshot;
  return record::describe<R>("WorkspaceEnvironmentSnapshot", record::Forms::Write, environment_fields<R>(),
                             record::field("revision", &R::revision));
}

struct WorkspaceEnvironmentVariableSnapshot {
  std::string id;
  std::string workspace_id;
  std::string environment_id;
  std::string key;
  SnapshotVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const WorkspaceEnvironmentVariableSnapshot&,
                         const WorkspaceEnvironmentVariableSnapshot&) = default;
};
constexpr auto record_description(std::type_identity<WorkspaceEnvironmentVariableSnapshot>) {
  using R = WorkspaceEnvironmentVariableSnapshot;
  return record::describe<R>("WorkspaceEnvironmentVariableSnapshot", record::Forms::Write,
                             variable_snapshot_fields<R, true>(), record::field("revision", &R::revision));
}

json::Value to_json(const WorkspaceSnapshot& s);
json::Value to_json(const WorkspaceVariableSnapshot& s);
json::Value to_json(const WorkspaceEnvironmentSnapshot& s);
json::Value to_json(const WorkspaceEnvironmentVariableSnapshot& s);

struct ExternalWorkspaceUpsert {
  std::string id;
  std::string name;
  std::string environment_type;
  std::string mcp_policy;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalWorkspaceUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalWorkspaceUpsert&, const ExternalWorkspaceUpsert&) = default;
};
constexpr auto record_description(std::type_identity<ExternalWorkspaceUpsert>) {
  using R = ExternalWorkspaceUpsert;
  return record::describe<R>("ExternalWorkspaceUpsert", record::Forms::Read, workspace_fields<R>());
}

struct ExternalWorkspaceVariableUpsert {
  std::string id;
  std::string workspace_id;
  std::string key;
  ExternalVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalWorkspaceVariableUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalWorkspaceVariableUpsert&, const ExternalWorkspaceVariableUpsert&) = default;
};
constexpr auto record_description(std::type_identity<ExternalWorkspaceVariableUpsert>) {
  using R = ExternalWorkspaceVariableUpsert;
  return record::describe<R>("ExternalWorkspaceVariableUpsert", record::Forms::Read,
                             variable_snapshot_fields<R, false>());
}

struct ExternalWorkspaceEnvironmentUpsert {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalWorkspaceEnvironmentUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalWorkspaceEnvironmentUpsert&,
                         const ExternalWorkspaceEnvironmentUpsert&) = default;
};
constexpr auto record_description(std::type_identity<ExternalWorkspaceEnvironmentUpsert>) {
  using R = ExternalWorkspaceEnvironmentUpsert;
  return record::describe<R>("ExternalWorkspaceEnvironmentUpsert", record::Forms::Read, environment_fields<R>());
}

struct ExternalWorkspaceEnvironmentVariableUpsert {
  std::string id;
  std::string workspace_id;
  std::string environment_id;
  std::string key;
  ExternalVariableValue value;
  bool is_secret = false;
  bool is_enabled = false;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalWorkspaceEnvironmentVariableUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalWorkspaceEnvironmentVariableUpsert&,
                         const ExternalWorkspaceEnvironmentVariableUpsert&) = default;
};
constexpr auto record_description(std::type_identity<ExternalWorkspaceEnvironmentVariableUpsert>) {
  using R = ExternalWorkspaceEnvironmentVariableUpsert;
  return record::describe<R>("ExternalWorkspaceEnvironmentVariableUpsert", record::Forms::Read,
                             variable_snapshot_fields<R, true>());
}

json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceVariableUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceEnvironmentUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceEnvironmentVariableUpsert& out);

}  // namespace ostrel::core::domain
