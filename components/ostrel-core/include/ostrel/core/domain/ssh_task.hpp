// Snapshots and external upserts of SSH task definitions and their steps, with their JSON
// forms. Step configuration travels as a JSON value (never as text) and is not checked here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task.def", snapshot, SshTaskSnapshot, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_step.def", snapshot, SshTaskStepSnapshot, record::Forms::Write
#include "ostrel/core/entity_record.inc"

json::Value to_json(const SshTaskSnapshot& s);
json::Value to_json(const SshTaskStepSnapshot& s);

#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalSshTaskUpsert> deserialize(json::Value v);
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task.def", upsert, ExternalSshTaskUpsert, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalSshTaskStepUpsert> deserialize(json::Value v);
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_step.def", upsert, ExternalSshTaskStepUpsert, record::Forms::Read
#include "ostrel/core/entity_record.inc"

json::ReadStatus from_json(const json::Value& v, ExternalSshTaskUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalSshTaskStepUpsert& out);

}  // namespace ostrel::core::domain
