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
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/workspace.def"
  friend bool operator==(const WorkspacePayload&, const WorkspacePayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, WorkspacePayload, "WorkspacePayload", core::record::Forms::Json
#include "ostrel/core/entities/workspace.def"

// Workspace and environment variables. A secret's value is never carried: it is written
// as null.
struct VariablePayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/variable.def"
  friend bool operator==(const VariablePayload&, const VariablePayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, VariablePayload, "VariablePayload", core::record::Forms::Json
#include "ostrel/core/entities/variable.def"

struct EnvironmentPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/environment.def"
  friend bool operator==(const EnvironmentPayload&, const EnvironmentPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, EnvironmentPayload, "EnvironmentPayload", core::record::Forms::Json
#include "ostrel/core/entities/environment.def"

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
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/api_collection.def"
  friend bool operator==(const ApiCollectionPayload&, const ApiCollectionPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, ApiCollectionPayload, "ApiCollectionPayload", core::record::Forms::Json
#include "ostrel/core/entities/api_collection.def"

struct ApiFolderPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/api_folder.def"
  friend bool operator==(const ApiFolderPayload&, const ApiFolderPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, ApiFolderPayload, "ApiFolderPayload", core::record::Forms::Json
#include "ostrel/core/entities/api_folder.def"

struct ApiRequestPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/api_request.def"
  friend bool operator==(const ApiRequestPayload&, const ApiRequestPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, ApiRequestPayload, "ApiRequestPayload", core::record::Forms::Json
#include "ostrel/core/entities/api_request.def"

struct SshTaskPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/ssh_task.def"
  friend bool operator==(const SshTaskPayload&, const SshTaskPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, SshTaskPayload, "SshTaskPayload", core::record::Forms::Json
#include "ostrel/core/entities/ssh_task.def"

struct SshTaskStepPayload {
#define OSTREL_ENTITY_MEMBERS payload
#include "ostrel/core/entities/ssh_task_step.def"
  friend bool operator==(const SshTaskStepPayload&, const SshTaskStepPayload&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(payload_fields::kPayloadRecord)
#define OSTREL_ENTITY_DESCRIPTION payload, SshTaskStepPayload, "SshTaskStepPayload", core::record::Forms::Json
#include "ostrel/core/entities/ssh_task_step.def"

OSTREL_ENTITY_WRITERS((WorkspacePayload)(VariablePayload)(EnvironmentPayload)(ConnectionPayload)(ApiCollectionPayload))
OSTREL_ENTITY_WRITERS((ApiFolderPayload)(ApiRequestPayload)(SshTaskPayload)(SshTaskStepPayload))
OSTREL_ENTITY_READERS((WorkspacePayload)(VariablePayload)(EnvironmentPayload)(ConnectionPayload)(ApiCollectionPayload))
OSTREL_ENTITY_READERS((ApiFolderPayload)(ApiRequestPayload)(SshTaskPayload)(SshTaskStepPayload))

}  // namespace ostrel::sync
