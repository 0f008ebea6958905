// Snapshots and external upserts of SSH task definitions and their steps, with their JSON
// forms. Step configuration travels as a JSON value (never as text) and is not checked here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

// The fields a snapshot and an upsert of one kind share, in their order; a snapshot adds its
// revision.
template <class R>
constexpr auto ssh_task_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id), field("name", &R::name),
                        field("description", &R::description), field("sortOrder", &R::sort_order),
                        field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
}
template <class R>
constexpr auto ssh_task_step_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id), field("taskId", &R::task_id),
                        field("name", &R::name), field("stepType", &R::step_type), field("position", &R::position),
                        field("enabled", &R::enabled), field("configVersion", &R::config_version),
                        field("configJson", &R::config_json), field("createdAt", &R::created_at),
                        field("updatedAt", &R::updated_at));
}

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
constexpr auto record_description(std::type_identity<SshTaskSnapshot>) {
  using R = SshTaskSnapshot;
  return record::describe<R>("SshTaskSnapshot", record::Forms::Write, ssh_task_fields<R>(),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<SshTaskStepSnapshot>) {
  using R = SshTaskStepSnapshot;
  return record::describe<R>("SshTaskStepSnapshot", record::Forms::Write, ssh_task_step_fields<R>(),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<ExternalSshTaskUpsert>) {
  using R = ExternalSshTaskUpsert;
  return record::describe<R>("ExternalSshTaskUpsert", record::Forms::Read, ssh_task_fields<R>());
}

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
constexpr auto record_description(std::type_identity<ExternalSshTaskStepUpsert>) {
  using R = ExternalSshTaskStepUpsert;
  return record::describe<R>("ExternalSshTaskStepUpsert", record::Forms::Read, ssh_task_step_fields<R>());
}

json::ReadStatus from_json(const json::Value& v, ExternalSshTaskUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalSshTaskStepUpsert& out);

}  // namespace ostrel::core::domain
