#include "ostrel/core/models/ssh_task.hpp"

#include "models/conn_records_util.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

using json::RecordReader;
using json::Value;

// ---------------------------------------------------------------- step configurations

Value to_json(const SshTaskCommandConfig& v) {
  Value o = Value::object();
  o.insert("command", v.command);
  o.insert("workingDirectory", v.working_directory);
  o.insert("timeoutSeconds", v.timeout_seconds);
  o.insert("continueOnError", v.continue_on_error);
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskCommandConfig& out) {
  return read_record(v, "SshTaskCommandConfig", {"command", "workingDirectory", "timeoutSeconds", "continueOnError"},
                     out, [](SshTaskCommandConfig& t, RecordReader& r) {
                       r.required("command", t.command);
                       r.defaulted("workingDirectory", t.working_directory);
                       r.defaulted("timeoutSeconds", t.timeout_seconds);
                       r.defaulted("continueOnError", t.continue_on_error);
                     });
}

Value to_json(const SshTaskUploadConfig& v) {
  Value o = Value::object();
  o.insert("localPath", v.local_path);
  o.insert("remotePath", v.remote_path);
  o.insert("overwrite", v.overwrite);
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskUploadConfig& out) {
  return read_record(v, "SshTaskUploadConfig", {"localPath", "remotePath", "overwrite"}, out,
                     [](SshTaskUploadConfig& t, RecordReader& r) {
                       r.required("localPath", t.local_path);
                       r.required("remotePath", t.remote_path);
                       r.defaulted("overwrite", t.overwrite);
                     });
}

Value to_json(const SshTaskDownloadConfig& v) {
  Value o = Value::object();
  o.insert("remotePath", v.remote_path);
  o.insert("localPath", v.local_path);
  o.insert("overwrite", v.overwrite);
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskDownloadConfig& out) {
  return read_record(v, "SshTaskDownloadConfig", {"remotePath", "localPath", "overwrite"}, out,
                     [](SshTaskDownloadConfig& t, RecordReader& r) {
                       r.required("remotePath", t.remote_path);
                       r.required("localPath", t.local_path);
                       r.defaulted("overwrite", t.overwrite);
                     });
}

std::string stored_step_config_text(const Value& config) { return json::to_canonical_string(config); }

// ---------------------------------------------------------------- tasks and steps

Result<SshTask> SshTask::from_row(const sqlite::Row& row) {
  SshTask t;
  OSTREL_TRY_ASSIGN(t.id, row.text("id"));
  OSTREL_TRY_ASSIGN(t.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(t.name, row.text("name"));
  OSTREL_TRY_ASSIGN(t.description, row.text("description"));
  OSTREL_TRY_ASSIGN(t.sort_order, row.i64("sort_order"));
  OSTREL_TRY_ASSIGN(t.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(t.updated_at, row.text("updated_at"));
  OSTREL_TRY_ASSIGN(t.deleted_at, row.opt_text("deleted_at"));
  return t;
}

Value to_json(const SshTask& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("name", v.name);
  o.insert("description", v.description);
  o.insert("sortOrder", v.sort_order);
  o.insert("createdAt", v.created_at);
  o.insert("updatedAt", v.updated_at);
  o.insert("deletedAt", json_or_null(v.deleted_at));
  return o;
}

Value to_json(const SshTaskStep& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("taskId", v.task_id);
  o.insert("name", v.name);
  o.insert("stepType", v.step_type);
  o.insert("position", v.position);
  o.insert("enabled", v.enabled);
  o.insert("configVersion", v.config_version);
  o.insert("configJson", v.config_json);
  o.insert("createdAt", v.created_at);
  o.insert("updatedAt", v.updated_at);
  o.insert("deletedAt", json_or_null(v.deleted_at));
  return o;
}

namespace {

// Any JSON value, null included.
auto any_value(Value& out) {
  return [&out](const Value& v) -> json::ReadStatus {
    out = v;
    return {};
  };
}

}  // namespace

json::ReadStatus from_json(const Value& v, SshTaskStep& out) {
  return read_record(v, "SshTaskStep",
                     {"id", "workspaceId", "taskId", "name", "stepType", "position", "enabled", "configVersion",
                      "configJson", "createdAt", "updatedAt", "deletedAt"},
                     out, [](SshTaskStep& t, RecordReader& r) {
                       r.required("id", t.id);
                       r.required("workspaceId", t.workspace_id);
                       r.required("taskId", t.task_id);
                       r.required("name", t.name);
                       r.required("stepType", t.step_type);
                       r.required("position", t.position);
                       r.required("enabled", t.enabled);
                       r.required("configVersion", t.config_version);
                       r.custom("configJson", RecordReader::Presence::Required, any_value(t.config_json));
                       r.required("createdAt", t.created_at);
                       r.required("updatedAt", t.updated_at);
                       r.optional("deletedAt", t.deleted_at);
                     });
}

Result<SshTaskLocalBinding> SshTaskLocalBinding::from_row(const sqlite::Row& row) {
  SshTaskLocalBinding b;
  OSTREL_TRY_ASSIGN(b.task_id, row.text("task_id"));
  OSTREL_TRY_ASSIGN(b.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(b.default_connection_id, row.opt_text("default_connection_id"));
  OSTREL_TRY_ASSIGN(b.last_used_connection_id, row.opt_text("last_used_connection_id"));
  OSTREL_TRY_ASSIGN(b.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(b.updated_at, row.text("updated_at"));
  return b;
}

Value to_json(const SshTaskLocalBinding& v) {
  Value o = Value::ordered_object();
  o.insert("taskId", v.task_id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("defaultConnectionId", json_or_null(v.default_connection_id));
  o.insert("lastUsedConnectionId", json_or_null(v.last_used_connection_id));
  o.insert("createdAt", v.created_at);
  o.insert("updatedAt", v.updated_at);
  return o;
}

Value to_json(const SshTaskDetail& v) {
  Value o = Value::ordered_object();
  o.insert("task", to_json(v.task));
  o.insert("steps", to_json_array(v.steps));
  o.insert("localBinding", json_or_null(v.local_binding));
  o.insert("detectedInputs", detail::string_list(v.detected_inputs));
  return o;
}

json::ReadStatus from_json(const Value& v, SshTaskStepInput& out) {
  return read_record(v, "SshTaskStepInput",
                     {"id", "name", "stepType", "position", "enabled", "configVersion", "configJson"}, out,
                     [](SshTaskStepInput& t, RecordReader& r) {
                       r.optional("id", t.id);
                       r.required("name", t.name);
                       r.required("stepType", t.step_type);
                       r.required("position", t.position);
                       r.required("enabled", t.enabled);
                       r.optional("configVersion", t.config_version);
                       r.custom("configJson", RecordReader::Presence::Required, any_value(t.config_json));
                     });
}

json::ReadStatus from_json(const Value& v, SshTaskSaveInput& out) {
  return read_record(v, "SshTaskSaveInput",
                     {"id", "workspaceId", "name", "description", "defaultConnectionId", "steps"}, out,
                     [](SshTaskSaveInput& t, RecordReader& r) {
                       r.optional("id", t.id);
                       r.required("workspaceId", t.workspace_id);
                       r.required("name", t.name);
                       r.defaulted("description", t.description);
                       r.optional("defaultConnectionId", t.default_connection_id);
                       r.defaulted("steps", t.steps);
                     });
}

json::ReadStatus from_json(const Value& v, SshTasksReorderInput& out) {
  return read_record(v, "SshTasksReorderInput", {"workspaceId", "taskIds"}, out,
                     [](SshTasksReorderInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("taskIds", t.task_ids);
                     });
}

// ---------------------------------------------------------------- runs

Result<SshTaskRun> SshTaskRun::from_row(const sqlite::Row& row) {
  SshTaskRun t;
  OSTREL_TRY_ASSIGN(t.id, row.text("id"));
  OSTREL_TRY_ASSIGN(t.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(t.task_id, row.text("task_id"));
  OSTREL_TRY_ASSIGN(t.connection_id, row.opt_text("connection_id"));
  OSTREL_TRY_ASSIGN(t.status, row.text("status"));
  OSTREL_TRY_ASSIGN(t.started_at, row.text("started_at"));
  OSTREL_TRY_ASSIGN(t.finished_at, row.opt_text("finished_at"));
  OSTREL_TRY_ASSIGN(t.error_message, row.opt_text("error_message"));
  OSTREL_TRY_ASSIGN(t.log_path, row.text("log_path"));
  return t;
}

Value to_json(const SshTaskRun& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("taskId", v.task_id);
  o.insert("connectionId", json_or_null(v.connection_id));
  o.insert("status", v.status);
  o.insert("startedAt", v.started_at);
  o.insert("finishedAt", json_or_null(v.finished_at));
  o.insert("errorMessage", json_or_null(v.error_message));
  o.insert("logPath", v.log_path);
  return o;
}

Value to_json(const SshTaskRunEvent& v) {
  Value o = Value::ordered_object();
  o.insert("runId", v.run_id);
  o.insert("taskId", v.task_id);
  o.insert("kind", v.kind);
  o.insert("stepId", json_or_null(v.step_id));
  o.insert("stepName", json_or_null(v.step_name));
  o.insert("stepType", json_or_null(v.step_type));
  o.insert("position", json_or_null(v.position));
  o.insert("status", json_or_null(v.status));
  o.insert("stream", json_or_null(v.stream));
  o.insert("data", json_or_null(v.data));
  o.insert("exitCode", json_or_null(v.exit_code));
  o.insert("durationMs", json_or_null(v.duration_ms));
  o.insert("direction", json_or_null(v.direction));
  o.insert("transferredBytes", json_or_null(v.transferred_bytes));
  o.insert("totalBytes", json_or_null(v.total_bytes));
  o.insert("bytesPerSecond", json_or_null(v.bytes_per_second));
  o.insert("error", json_or_null(v.error));
  o.insert("createdAt", v.created_at);
  return o;
}

namespace {

// A JSON object whose values are all strings.
json::ReadStatus read_string_map(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> tmp;
  for (const json::Member& m : v.as_object()) {
    std::string s;
    if (auto r = json::read(m.value, s); !r) return r;
    tmp.insert_or_assign(m.key, std::move(s));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace

json::ReadStatus from_json(const Value& v, SshTaskRunInput& out) {
  return read_record(v, "SshTaskRunInput", {"workspaceId", "taskId", "connectionId", "inputs", "secretInputNames"}, out,
                     [](SshTaskRunInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("taskId", t.task_id);
                       r.optional("connectionId", t.connection_id);
                       r.custom("inputs", RecordReader::Presence::Defaulted,
                                [&t](const Value& v) { return read_string_map(v, t.inputs); });
                       r.defaulted("secretInputNames", t.secret_input_names);
                     });
}

json::ReadStatus from_json(const Value& v, SshTaskCancelInput& out) {
  return read_record(v, "SshTaskCancelInput", {"workspaceId", "runId"}, out,
                     [](SshTaskCancelInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("runId", t.run_id);
                     });
}

json::ReadStatus from_json(const Value& v, SshTaskCleanupInput& out) {
  return read_record(v, "SshTaskCleanupInput", {"workspaceId", "taskId"}, out,
                     [](SshTaskCleanupInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.optional("taskId", t.task_id);
                     });
}

Value to_json(const SshTaskCleanupResult& v) {
  Value o = Value::ordered_object();
  o.insert("deletedRuns", v.deleted_runs);
  o.insert("deletedLogs", v.deleted_logs);
  return o;
}

// ---------------------------------------------------------------- transfer rates

std::uint64_t saturate_u64(double v) noexcept {
  // 2^64 is exact as a double; every double below it converts without overflow.
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (!(v > 0)) return 0;  // NaN and non-positive values
  if (v >= kTwoPow64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t transfer_bytes_per_second(std::uint64_t bytes, double elapsed_seconds) noexcept {
  if (!(elapsed_seconds >= 0.001)) elapsed_seconds = 0.001;
  return saturate_u64(static_cast<double>(bytes) / elapsed_seconds);
}

}  // namespace ostrel::core::models
