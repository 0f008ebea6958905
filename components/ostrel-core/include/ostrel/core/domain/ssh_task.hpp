// Snapshots and external upserts of SSH task definitions and their steps, with their JSON
// forms. Step configuration travels as a JSON value (never as text) and is not checked here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

struct SshTaskSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/ssh_task.def"

  json::Value serialize() const;
  friend bool operator==(const SshTaskSnapshot&, const SshTaskSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, SshTaskSnapshot, "SshTaskSnapshot", record::Forms::Write
#include "ostrel/core/entities/ssh_task.def"

struct SshTaskStepSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/ssh_task_step.def"

  json::Value serialize() const;
  friend bool operator==(const SshTaskStepSnapshot&, const SshTaskStepSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, SshTaskStepSnapshot, "SshTaskStepSnapshot", record::Forms::Write
#include "ostrel/core/entities/ssh_task_step.def"

json::Value to_json(const SshTaskSnapshot& s);
json::Value to_json(const SshTaskStepSnapshot& s);

struct ExternalSshTaskUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/ssh_task.def"

  static json::ReadResult<ExternalSshTaskUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalSshTaskUpsert&, const ExternalSshTaskUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION upsert, ExternalSshTaskUpsert, "ExternalSshTaskUpsert", record::Forms::Read
#include "ostrel/core/entities/ssh_task.def"

struct ExternalSshTaskStepUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/ssh_task_step.def"

  static json::ReadResult<ExternalSshTaskStepUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalSshTaskStepUpsert&, const ExternalSshTaskStepUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION upsert, ExternalSshTaskStepUpsert, "ExternalSshTaskStepUpsert", record::Forms::Read
#include "ostrel/core/entities/ssh_task_step.def"

json::ReadStatus from_json(const json::Value& v, ExternalSshTaskUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalSshTaskStepUpsert& out);

}  // namespace ostrel::core::domain
