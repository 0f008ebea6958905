// Snapshots and external upserts of SSH task definitions and their steps, with their JSON
// forms. Step configuration travels as a JSON value (never as text) and is not checked here.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/core/json.hpp"

namespace ostrel::core::domain {

struct SshTaskSnapshot {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;  // empty when there is none
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const SshTaskSnapshot&, const SshTaskSnapshot&) = default;
};

struct SshTaskStepSnapshot {
  std::string id;
  std::string workspace_id;
  std::string task_id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  bool enabled = false;
  std::int64_t config_version = 0;
  json::Value config_json;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const SshTaskStepSnapshot&, const SshTaskStepSnapshot&) = default;
};

json::Value to_json(const SshTaskSnapshot& s);
json::Value to_json(const SshTaskStepSnapshot& s);

struct ExternalSshTaskUpsert {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalSshTaskUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalSshTaskUpsert&, const ExternalSshTaskUpsert&) = default;
};

struct ExternalSshTaskStepUpsert {
  std::string id;
  std::string workspace_id;
  std::string task_id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  bool enabled = false;
  std::int64_t config_version = 0;
  json::Value config_json;  // any JSON value, null included
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalSshTaskStepUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalSshTaskStepUpsert&, const ExternalSshTaskStepUpsert&) = default;
};

json::ReadStatus from_json(const json::Value& v, ExternalSshTaskUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalSshTaskStepUpsert& out);

}  // namespace ostrel::core::domain
