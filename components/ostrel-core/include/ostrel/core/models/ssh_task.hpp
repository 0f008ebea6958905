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
  std::string command;
  std::string working_directory;  // defaults to ""
  std::uint64_t timeout_seconds = 300;  // defaults to 300
  bool continue_on_error = false;  // defaults to false

  friend bool operator==(const SshTaskCommandConfig&, const SshTaskCommandConfig&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskCommandConfig>) {
  using R = SshTaskCommandConfig;
  using record::field;
  return record::describe<R>("SshTaskCommandConfig", record::Forms::Read, field("command", &R::command),
                             field("workingDirectory", &R::working_directory).defaulted().optional_on_page(),
                             field("timeoutSeconds", &R::timeout_seconds).defaulted().optional_on_page(),
                             field("continueOnError", &R::continue_on_error).defaulted().optional_on_page());
}
// A sorted object with every key: command, continueOnError, timeoutSeconds, workingDirectory.
json::Value to_json(const SshTaskCommandConfig& v);

// Configuration of an "upload" step.
struct SshTaskUploadConfig {
  std::string local_path;
  std::string remote_path;
  bool overwrite = false;

  friend bool operator==(const SshTaskUploadConfig&, const SshTaskUploadConfig&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskUploadConfig>) {
  using R = SshTaskUploadConfig;
  using record::field;
  return record::describe<R>("SshTaskUploadConfig", record::Forms::Read, field("localPath", &R::local_path),
                             field("remotePath", &R::remote_path),
                             field("overwrite", &R::overwrite).defaulted().optional_on_page())
      .page_as("SshTaskTransferConfig");  // the page's config of both transfer steps
}
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskUploadConfig& v);

// Configuration of a "download" step (remote path first when read as an array).
struct SshTaskDownloadConfig {
  std::string remote_path;
  std::string local_path;
  bool overwrite = false;

  friend bool operator==(const SshTaskDownloadConfig&, const SshTaskDownloadConfig&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskDownloadConfig>) {
  using R = SshTaskDownloadConfig;
  using record::field;
  return record::describe<R>("SshTaskDownloadConfig", record::Forms::Read, field("remotePath", &R::remote_path),
                             field("localPath", &R::local_path), field("overwrite", &R::overwrite).defaulted());
}
// A sorted object: localPath, overwrite, remotePath.
json::Value to_json(const SshTaskDownloadConfig& v);

// The text stored in ssh_task_step.config_json: the canonical form of the configuration
// (keys sorted at every level, no white space).
std::string stored_step_config_text(const json::Value& config);

// ---------------------------------------------------------------- tasks and steps

// One row of `ssh_task`.
struct SshTask {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  // Columns id, workspace_id, name, description, sort_order, created_at, updated_at,
  // deleted_at, read by name.
  static Result<SshTask> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTask&, const SshTask&) = default;
};
constexpr auto record_description(std::type_identity<SshTask>) {
  using R = SshTask;
  using record::field;
  return record::describe<R>(
      "SshTask", record::Forms::Write | record::Forms::Row, field("id", &R::id), field("workspaceId", &R::workspace_id),
      field("name", &R::name), field("description", &R::description), field("sortOrder", &R::sort_order),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at));
}

// One step of a task; `config_json` holds the configuration as a JSON value (normally the
// canonical object of its step type; the reader accepts any value, null included).
struct SshTaskStep {
  std::string id;
  std::string workspace_id;
  std::string task_id;
  std::string name;
  std::string step_type;  // "command", "upload" or "download"
  std::int64_t position = 0;
  bool enabled = true;
  std::int64_t config_version = 1;
  json::Value config_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  friend bool operator==(const SshTaskStep&, const SshTaskStep&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskStep>) {
  using R = SshTaskStep;
  using record::field;
  return record::describe<R>(
      "SshTaskStep", record::Forms::Json, field("id", &R::id), field("workspaceId", &R::workspace_id),
      field("taskId", &R::task_id), field("name", &R::name),
      field("stepType", &R::step_type).page("SshTaskStepType | (string & {})"), field("position", &R::position),
      field("enabled", &R::enabled), field("configVersion", &R::config_version),
      field("configJson", &R::config_json).reader(ssh_task_fields::read_any).page(kStepConfigPageType),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at));
}

// One row of `ssh_task_local_binding`: the connections this device uses for a task.
struct SshTaskLocalBinding {
  std::string task_id;
  std::string workspace_id;
  std::optional<std::string> default_connection_id;
  std::optional<std::string> last_used_connection_id;
  std::string created_at;
  std::string updated_at;

  // Columns task_id, workspace_id, default_connection_id, last_used_connection_id,
  // created_at, updated_at, read by name.
  static Result<SshTaskLocalBinding> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTaskLocalBinding&, const SshTaskLocalBinding&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskLocalBinding>) {
  using R = SshTaskLocalBinding;
  using record::field;
  return record::describe<R>("SshTaskLocalBinding", record::Forms::Write | record::Forms::Row,
                             field("taskId", &R::task_id), field("workspaceId", &R::workspace_id),
                             field("defaultConnectionId", &R::default_connection_id),
                             field("lastUsedConnectionId", &R::last_used_connection_id),
                             field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
}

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
  std::optional<std::string> id;
  std::string name;
  std::string step_type;
  std::int64_t position = 0;
  bool enabled = true;
  std::optional<std::int64_t> config_version;
  json::Value config_json;

  friend bool operator==(const SshTaskStepInput&, const SshTaskStepInput&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskStepInput>) {
  using R = SshTaskStepInput;
  using record::field;
  return record::describe<R>(
             "SshTaskStepInput", record::Forms::Read, field("id", &R::id), field("name", &R::name),
             field("stepType", &R::step_type).page("SshTaskStepType"), field("position", &R::position),
             field("enabled", &R::enabled), field("configVersion", &R::config_version),
             field("configJson", &R::config_json).reader(ssh_task_fields::read_any).page(kStepConfigPageType))
      .page_input();
}

struct SshTaskSaveInput {
  std::optional<std::string> id;
  std::string workspace_id;
  std::string name;
  std::string description;  // defaults to ""
  std::optional<std::string> default_connection_id;
  std::vector<SshTaskStepInput> steps;  // defaults to []

  friend bool operator==(const SshTaskSaveInput&, const SshTaskSaveInput&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskSaveInput>) {
  using R = SshTaskSaveInput;
  using record::field;
  return record::describe<R>(
             "SshTaskSaveInput", record::Forms::Read, field("id", &R::id), field("workspaceId", &R::workspace_id),
             field("name", &R::name), field("description", &R::description).defaulted().optional_on_page(),
             field("defaultConnectionId", &R::default_connection_id), field("steps", &R::steps).defaulted())
      .page_input();
}

struct SshTasksReorderInput {
  std::string workspace_id;
  std::vector<std::string> task_ids;
};
constexpr auto record_description(std::type_identity<SshTasksReorderInput>) {
  using R = SshTasksReorderInput;
  return record::describe<R>("SshTasksReorderInput", record::Forms::Read,
                             record::field("workspaceId", &R::workspace_id), record::field("taskIds", &R::task_ids));
}

// ---------------------------------------------------------------- runs

// One row of `ssh_task_run`.
struct SshTaskRun {
  std::string id;
  std::string workspace_id;
  std::string task_id;
  std::optional<std::string> connection_id;
  std::string status;  // "running", "success", "failed" or "cancelled"
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error_message;
  std::string log_path;

  // Columns id, workspace_id, task_id, connection_id, status, started_at, finished_at,
  // error_message, log_path, read by name.
  static Result<SshTaskRun> from_row(const sqlite::Row& row);

  friend bool operator==(const SshTaskRun&, const SshTaskRun&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskRun>) {
  using R = SshTaskRun;
  using record::field;
  return record::describe<R>(
      "SshTaskRun", record::Forms::Write | record::Forms::Row, field("id", &R::id),
      field("workspaceId", &R::workspace_id), field("taskId", &R::task_id), field("connectionId", &R::connection_id),
      field("status", &R::status).page("SshTaskRunStatus"), field("startedAt", &R::started_at),
      field("finishedAt", &R::finished_at), field("errorMessage", &R::error_message), field("logPath", &R::log_path));
}

// One progress event of a run ("run", "step", "output" or "transfer"); fields a kind does
// not fill stay absent and are written as null.
struct SshTaskRunEvent {
  std::string run_id;
  std::string task_id;
  std::string kind;
  std::optional<std::string> step_id;
  std::optional<std::string> step_name;
  std::optional<std::string> step_type;
  std::optional<std::int64_t> position;
  std::optional<std::string> status;
  std::optional<std::string> stream;  // "stdout" or "stderr"
  std::optional<std::string> data;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> direction;  // "upload" or "download"
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::string> error;
  std::string created_at;

  friend bool operator==(const SshTaskRunEvent&, const SshTaskRunEvent&) = default;
};
constexpr auto record_description(std::type_identity<SshTaskRunEvent>) {
  using R = SshTaskRunEvent;
  using record::field;
  return record::describe<R>(
      "SshTaskRunEvent", record::Forms::Write, field("runId", &R::run_id), field("taskId", &R::task_id),
      field("kind", &R::kind), field("stepId", &R::step_id), field("stepName", &R::step_name),
      field("stepType", &R::step_type), field("position", &R::position), field("status", &R::status),
      field("stream", &R::stream).page("\"stdout\" | \"stderr\" | null"), field("data", &R::data),
      field("exitCode", &R::exit_code), field("durationMs", &R::duration_ms),
      field("direction", &R::direction).page("SftpTransferDirection | null"),
      field("transferredBytes", &R::transferred_bytes), field("totalBytes", &R::total_bytes),
      field("bytesPerSecond", &R::bytes_per_second), field("error", &R::error), field("createdAt", &R::created_at));
}

struct SshTaskRunInput {
  std::string workspace_id;
  std::string task_id;
  std::optional<std::string> connection_id;
  std::map<std::string, std::string> inputs;  // defaults to {}
  std::vector<std::string> secret_input_names;  // defaults to []

  friend bool operator==(const SshTaskRunInput&, const SshTaskRunInput&) = default;
};
// Read by hand: the generic reader has no form for the map of inputs.
json::ReadStatus from_json(const json::Value& v, SshTaskRunInput& out);
constexpr auto record_description(std::type_identity<SshTaskRunInput>) {
  using R = SshTaskRunInput;
  using record::field;
  return record::describe<R>("SshTaskRunInput", record::Forms::None, field("workspaceId", &R::workspace_id),
                             field("taskId", &R::task_id), field("connectionId", &R::connection_id),
                             field("inputs", &R::inputs).defaulted().optional_on_page(),
                             field("secretInputNames", &R::secret_input_names).defaulted().optional_on_page())
      .page_input();
}

struct SshTaskCancelInput {
  std::string workspace_id;
  std::string run_id;
};
constexpr auto record_description(std::type_identity<SshTaskCancelInput>) {
  using R = SshTaskCancelInput;
  return record::describe<R>("SshTaskCancelInput", record::Forms::Read, record::field("workspaceId", &R::workspace_id),
                             record::field("runId", &R::run_id));
}

struct SshTaskCleanupInput {
  std::string workspace_id;
  std::optional<std::string> task_id;
};
constexpr auto record_description(std::type_identity<SshTaskCleanupInput>) {
  using R = SshTaskCleanupInput;
  return record::describe<R>("SshTaskCleanupInput", record::Forms::Read, record::field("workspaceId", &R::workspace_id),
                             record::field("taskId", &R::task_id));
}

struct SshTaskCleanupResult {
  std::uint64_t deleted_runs = 0;
  std::uint64_t deleted_logs = 0;
};
constexpr auto record_description(std::type_identity<SshTaskCleanupResult>) {
  using R = SshTaskCleanupResult;
  return record::describe<R>("SshTaskCleanupResult", record::Forms::Write,
                             record::field("deletedRuns", &R::deleted_runs),
                             record::field("deletedLogs", &R::deleted_logs));
}

// ---------------------------------------------------------------- transfer rates

// A non-negative floating-point count as u64: NaN and negative values give 0, values at or
// beyond 2^64 give the largest u64, the fraction is dropped.
std::uint64_t saturate_u64(double v) noexcept;
// Bytes moved divided by the seconds elapsed (at least 0.001 s; NaN counts as 0.001),
// fraction dropped, clamped into u64.
std::uint64_t transfer_bytes_per_second(std::uint64_t bytes, double elapsed_seconds) noexcept;

}  // namespace ostrel::core::models
