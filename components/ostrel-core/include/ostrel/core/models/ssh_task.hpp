// SSH task records: step configurations, tasks, steps, local bindings, task details, save
// and reorder inputs, runs and their progress events.
//
// Writers (`to_json`) keep the declared field order (compact text with json::to_string /
// to_json_text; .sorted() for the in-memory value form). Step configurations are the
// exception: their writers build sorted objects, and their stored text is the canonical
// form (stored_step_config_text), so every device stores the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::core::models {

// ---------------------------------------------------------------- field readers

// The page's type of a step's configuration.
inline constexpr std::string_view kStepConfigPageType = "SshTaskCommandConfig | SshTaskTransferConfig";

namespace ssh_task_fields {
// Any JSON value, null included.
json::ReadStatus read_any(const json::Value& v, json::Value& out);
}  // namespace ssh_task_fields

// ---------------------------------------------------------------- step configurations

// Configuration of a "command" step.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_step_config.def", command, SshTaskCommandConfig, record::Forms::Read
#include "ostrel/core/entity_record.inc"
// A sorted object with every key: command, continueOnError, timeoutSeconds, workingDirectory.
json::Value to_json(const SshTaskCommandConfig& v);

// Configuration of an "upload" step.
#define OSTREL_ENTITY_RECORD_THEN .page_as("SshTaskTransferConfig")  // the page's config of both transfer steps
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_step_config.def", upload, SshTaskUploadConfig, record::Forms::Read
#include "ostrel/core/entity_record.inc"
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskUploadConfig& v);

// Configuration of a "download" step (remote path first when read as an array).
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_step_config.def", download, SshTaskDownloadConfig, record::Forms::Read
#include "ostrel/core/entity_record.inc"
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskDownloadConfig& v);

// The text stored in ssh_task_step.config_json: the canonical form of the configuration
// (keys sorted at every level, no white space).
std::string stored_step_config_text(const json::Value& config);

// ---------------------------------------------------------------- tasks and steps

// One row of `ssh_task`. Its from_row reads the columns id, workspace_id, name, description,
// sort_order, created_at, updated_at, deleted_at by name.
#define OSTREL_ENTITY_RECORD_BODY static Result<SshTask> from_row(const sqlite::Row& row);
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task.def", reply, SshTask, record::Forms::Write | record::Forms::Row
#include "ostrel/core/entity_record.inc"

// One step of a task; `config_json` holds the configuration as a JSON value (normally the
// canonical object of its step type; the reader accepts any value, null included).
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_step.def", reply, SshTaskStep, record::Forms::Json
#include "ostrel/core/entity_record.inc"

// One row of `ssh_task_local_binding`: the connections this device uses for a task. Its
// from_row reads the columns task_id, workspace_id, default_connection_id,
// last_used_connection_id, created_at, updated_at by name.
#define OSTREL_ENTITY_RECORD_BODY static Result<SshTaskLocalBinding> from_row(const sqlite::Row& row);
#define OSTREL_ENTITY_RECORD                                                     \
  "ostrel/core/entities/ssh_task_local_binding.def", reply, SshTaskLocalBinding, \
      record::Forms::Write | record::Forms::Row
#include "ostrel/core/entity_record.inc"

struct SshTaskDetail {
  SshTask task;
  std::vector<SshTaskStep> steps;
  std::optional<SshTaskLocalBinding> local_binding;
  std::vector<std::string> detected_inputs;

  friend bool operator==(const SshTaskDetail&, const SshTaskDetail&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskDetail>) {
  using R = SshTaskDetail;
  using record::field;
  return record::describe<R>("SshTaskDetail", record::Forms::Write, field("task", &R::task), field("steps", &R::steps),
                             field("localBinding", &R::local_binding), field("detectedInputs", &R::detected_inputs));
}

#define OSTREL_ENTITY_RECORD_THEN .page_input()
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_step.def", input, SshTaskStepInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD_THEN .page_input()
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task.def", input, SshTaskSaveInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task.def", reorder, SshTasksReorderInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- runs

// One row of `ssh_task_run`. Its from_row reads the columns id, workspace_id, task_id,
// connection_id, status, started_at, finished_at, error_message, log_path by name.
#define OSTREL_ENTITY_RECORD_BODY static Result<SshTaskRun> from_row(const sqlite::Row& row);
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_task_run.def", reply, SshTaskRun, record::Forms::Write | record::Forms::Row
#include "ostrel/core/entity_record.inc"

// One progress event of a run ("run", "step", "output" or "transfer"); fields a kind does
// not fill stay absent and are written as null.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_run.def", event, SshTaskRunEvent, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// Set by a caller whose confirmation was given for the host the connection reached then
// (connection_target, models/ssh.hpp): the run starts only while the connection still reaches
// it, else RowConflict. Not part of any JSON form.
#define OSTREL_ENTITY_RECORD_BODY std::optional<json::Value> expected_target;
#define OSTREL_ENTITY_RECORD_THEN .page_input()
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_run.def", input, SshTaskRunInput, record::Forms::None
#include "ostrel/core/entity_record.inc"
// Read by hand: the generic reader has no form for the map of inputs.
json::ReadStatus from_json(const json::Value& v, SshTaskRunInput& out);

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_run.def", ref, SshTaskCancelInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_run.def", query, SshTaskCleanupInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_task_run.def", result, SshTaskCleanupResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- transfer rates

// A non-negative floating-point count as u64: NaN and negative values give 0, values at or
// beyond 2^64 give the largest u64, the fraction is dropped.
std::uint64_t saturate_u64(double v) noexcept;
// Bytes moved divided by the seconds elapsed (at least 0.001 s; NaN counts as 0.001),
// fraction dropped, clamped into u64.
std::uint64_t transfer_bytes_per_second(std::uint64_t bytes, double elapsed_seconds) noexcept;

}  // namespace ostrel::core::models
