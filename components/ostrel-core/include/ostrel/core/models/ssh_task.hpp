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
struct SshTaskCommandConfig {
#define OSTREL_ENTITY_MEMBERS command
#include "ostrel/core/entities/ssh_task_step_config.def"

  friend bool operator==(const SshTaskCommandConfig&, const SshTaskCommandConfig&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION command, SshTaskCommandConfig, "SshTaskCommandConfig", record::Forms::Read
#include "ostrel/core/entities/ssh_task_step_config.def"
// A sorted object with every key: command, continueOnError, timeoutSeconds, workingDirectory.
json::Value to_json(const SshTaskCommandConfig& v);

// Configuration of an "upload" step.
struct SshTaskUploadConfig {
#define OSTREL_ENTITY_MEMBERS upload
#include "ostrel/core/entities/ssh_task_step_config.def"

  friend bool operator==(const SshTaskUploadConfig&, const SshTaskUploadConfig&) = default;
};
#define OSTREL_ENTITY_THEN .page_as("SshTaskTransferConfig")  // the page's config of both transfer steps
#define OSTREL_ENTITY_DESCRIPTION upload, SshTaskUploadConfig, "SshTaskUploadConfig", record::Forms::Read
#include "ostrel/core/entities/ssh_task_step_config.def"
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskUploadConfig& v);

// Configuration of a "download" step (remote path first when read as an array).
struct SshTaskDownloadConfig {
#define OSTREL_ENTITY_MEMBERS download
#include "ostrel/core/entities/ssh_task_step_config.def"

  friend bool operator==(const SshTaskDownloadConfig&, const SshTaskDownloadConfig&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION download, SshTaskDownloadConfig, "SshTaskDownloadConfig", record::Forms::Read
#include "ostrel/core/entities/ssh_task_step_config.def"
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskDownloadConfig& v);

// The text stored in ssh_task_step.config_json: the canonical form of the configuration
// (keys sorted at every level, no white space).
std::string stored_step_config_text(const json::Value& config);

// ---------------------------------------------------------------- tasks and steps

// One row of `ssh_task`.
struct SshTask {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_task.def"

  // Columns id, workspace_id, name, description, sort_order, created_at, updated_at,
  // deleted_at, read by name.
  static Result<SshTask> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTask&, const SshTask&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshTask, "SshTask", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/ssh_task.def"

// One step of a task; `config_json` holds the configuration as a JSON value (normally the
// canonical object of its step type; the reader accepts any value, null included).
struct SshTaskStep {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_task_step.def"

  friend bool operator==(const SshTaskStep&, const SshTaskStep&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshTaskStep, "SshTaskStep", record::Forms::Json
#include "ostrel/core/entities/ssh_task_step.def"

// One row of `ssh_task_local_binding`: the connections this device uses for a task.
struct SshTaskLocalBinding {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_task_local_binding.def"

  // Columns task_id, workspace_id, default_connection_id, last_used_connection_id,
  // created_at, updated_at, read by name.
  static Result<SshTaskLocalBinding> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTaskLocalBinding&, const SshTaskLocalBinding&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  reply, SshTaskLocalBinding, "SshTaskLocalBinding", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/ssh_task_local_binding.def"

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

struct SshTaskStepInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_task_step.def"

  friend bool operator==(const SshTaskStepInput&, const SshTaskStepInput&) = default;
};
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION input, SshTaskStepInput, "SshTaskStepInput", record::Forms::Read
#include "ostrel/core/entities/ssh_task_step.def"

struct SshTaskSaveInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_task.def"

  friend bool operator==(const SshTaskSaveInput&, const SshTaskSaveInput&) = default;
};
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION input, SshTaskSaveInput, "SshTaskSaveInput", record::Forms::Read
#include "ostrel/core/entities/ssh_task.def"

struct SshTasksReorderInput {
#define OSTREL_ENTITY_MEMBERS reorder
#include "ostrel/core/entities/ssh_task.def"
};
#define OSTREL_ENTITY_DESCRIPTION reorder, SshTasksReorderInput, "SshTasksReorderInput", record::Forms::Read
#include "ostrel/core/entities/ssh_task.def"

// ---------------------------------------------------------------- runs

// One row of `ssh_task_run`.
struct SshTaskRun {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_task_run.def"

  // Columns id, workspace_id, task_id, connection_id, status, started_at, finished_at,
  // error_message, log_path, read by name.
  static Result<SshTaskRun> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTaskRun&, const SshTaskRun&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshTaskRun, "SshTaskRun", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/ssh_task_run.def"

// One progress event of a run ("run", "step", "output" or "transfer"); fields a kind does
// not fill stay absent and are written as null.
struct SshTaskRunEvent {
#define OSTREL_ENTITY_MEMBERS event
#include "ostrel/core/entities/ssh_task_run.def"

  friend bool operator==(const SshTaskRunEvent&, const SshTaskRunEvent&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION event, SshTaskRunEvent, "SshTaskRunEvent", record::Forms::Write
#include "ostrel/core/entities/ssh_task_run.def"

struct SshTaskRunInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_task_run.def"

  friend bool operator==(const SshTaskRunInput&, const SshTaskRunInput&) = default;
};
// Read by hand: the generic reader has no form for the map of inputs.
json::ReadStatus from_json(const json::Value& v, SshTaskRunInput& out);
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION input, SshTaskRunInput, "SshTaskRunInput", record::Forms::None
#include "ostrel/core/entities/ssh_task_run.def"

struct SshTaskCancelInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/ssh_task_run.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SshTaskCancelInput, "SshTaskCancelInput", record::Forms::Read
#include "ostrel/core/entities/ssh_task_run.def"

struct SshTaskCleanupInput {
#define OSTREL_ENTITY_MEMBERS query
#include "ostrel/core/entities/ssh_task_run.def"
};
#define OSTREL_ENTITY_DESCRIPTION query, SshTaskCleanupInput, "SshTaskCleanupInput", record::Forms::Read
#include "ostrel/core/entities/ssh_task_run.def"

struct SshTaskCleanupResult {
#define OSTREL_ENTITY_MEMBERS result
#include "ostrel/core/entities/ssh_task_run.def"
};
#define OSTREL_ENTITY_DESCRIPTION result, SshTaskCleanupResult, "SshTaskCleanupResult", record::Forms::Write
#include "ostrel/core/entities/ssh_task_run.def"

// ---------------------------------------------------------------- transfer rates

// A non-negative floating-point count as u64: NaN and negative values give 0, values at or
// beyond 2^64 give the largest u64, the fraction is dropped.
std::uint64_t saturate_u64(double v) noexcept;
// Bytes moved divided by the seconds elapsed (at least 0.001 s; NaN counts as 0.001),
// fraction dropped, clamped into u64.
std::uint64_t transfer_bytes_per_second(std::uint64_t bytes, double elapsed_seconds) noexcept;

}  // namespace ostrel::core::models
