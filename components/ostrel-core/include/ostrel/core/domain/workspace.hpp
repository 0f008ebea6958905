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

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/workspace.def", snapshot, WorkspaceSnapshot, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/variable.def", snapshot, WorkspaceVariableSnapshot, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/environment.def", snapshot, WorkspaceEnvironmentSnapshot, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/variable.def", env_snapshot, WorkspaceEnvironmentVariableSnapshot, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

json::Value to_json(const WorkspaceSnapshot& s);
json::Value to_json(const WorkspaceVariableSnapshot& s);
json::Value to_json(const WorkspaceEnvironmentSnapshot& s);
json::Value to_json(const WorkspaceEnvironmentVariableSnapshot& s);

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/workspace.def", upsert, ExternalWorkspaceUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalWorkspaceUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/variable.def", upsert, ExternalWorkspaceVariableUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalWorkspaceVariableUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/environment.def", upsert, ExternalWorkspaceEnvironmentUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY \
  static json::ReadResult<ExternalWorkspaceEnvironmentUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/variable.def", env_upsert, ExternalWorkspaceEnvironmentVariableUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY \
  static json::ReadResult<ExternalWorkspaceEnvironmentVariableUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceVariableUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceEnvironmentUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalWorkspaceEnvironmentVariableUpsert& out);

}  // namespace ostrel::core::domain
