// SSH tasks: step configurations and placeholders, domain keys, stored rows and run-log
// paths. Pure functions except where a function takes a connection.
//
// Every failure is a Validation error unless its comment says otherwise; messages never
// contain an input value.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::ssh::task {

using core::Result;
using core::Status;
using core::models::SshTaskCommandConfig;
using core::models::SshTaskDownloadConfig;
using core::models::SshTaskStep;
using core::models::SshTaskUploadConfig;

// ---------------------------------------------------------------- templates

// The template fields of a step type in scan order ("unsupported SSH task step type: {type}").
Result<std::vector<std::string_view>> fields_for_type(std::string_view step_type);
// Non-empty, [A-Za-z_] then [A-Za-z0-9_]*.
bool valid_variable_name(std::string_view name) noexcept;
// Distinct "{{name}}" names in order of first occurrence ("unterminated SSH task
// placeholder", "invalid SSH task placeholder: {{name}}").
Result<std::vector<std::string>> scan_placeholders(std::string_view text);
// The object, refused when not an object or when it carries a version key.
Result<core::json::Object> step_config_object(const core::json::Value& value);
// Version must be 1; unknown keys are ignored.
Result<SshTaskCommandConfig> parse_command_config(std::int64_t version, const core::json::Value& value);
Result<SshTaskUploadConfig> parse_upload_config(std::int64_t version, const core::json::Value& value);
Result<SshTaskDownloadConfig> parse_download_config(std::int64_t version, const core::json::Value& value);
// The command trimmed; refuses empty, over 4096 characters and control characters other
// than tab, line feed and carriage return.
Result<std::string> validate_task_command(std::string_view command);
Status validate_transfer_paths(std::string_view local_path, std::string_view remote_path);
// The typed config written back (sorted keys, every field present).
Result<core::json::Value> normalized_step_config(std::string_view step_type, std::int64_t version,
                                                 const core::json::Value& value);
// normalized_step_config plus refusal of keys the type does not have.
Status validate_step_config(std::string_view step_type, std::int64_t version, const core::json::Value& value);
std::string canonical_local_path_placeholder(std::string_view step_id);
bool is_canonical_local_path_placeholder(std::string_view step_id, std::string_view text);
Result<core::json::Value> canonical_step_config(std::string_view step_id, std::string_view step_type,
                                                std::int64_t version, const core::json::Value& value);
Result<core::json::Value> restore_device_local_step_config(std::string_view step_id, std::string_view incoming_type,
                                                           std::int64_t incoming_version,
                                                           const core::json::Value& incoming,
                                                           std::string_view existing_type,
                                                           std::int64_t existing_version,
                                                           const core::json::Value& existing);
// Placeholder names used by the steps (all of them, enabled or not), in order of first use.
Result<std::vector<std::string>> detected_inputs(const std::vector<SshTaskStep>& steps);
// detected_inputs of the enabled steps.
Result<std::vector<std::string>> detected_task_inputs(const std::vector<SshTaskStep>& steps);
// Replaces every placeholder by its value in one pass over the text; values are inserted
// as they are and never scanned for placeholders ("missing SSH task input: {name}").
Result<std::string> replace_placeholders(std::string_view text, const std::map<std::string, std::string>& inputs);

// How input values enter a command step's `command` text.
enum class InputSubstitution : std::uint8_t {
  // The value is inserted as it is: it becomes shell code. For runs a person starts (they
  // could edit the command anyway).
  Verbatim,
  // Each value is inserted as one shell-quoted word: for runs started by flows or the MCP
  // server, whose values another system chose. Templates for them use bare placeholders.
  ShellQuoted,
};

// The enabled steps, template fields substituted ("missing SSH task inputs: a, b" when an
// input is absent or blank). With ShellQuoted only the `command` field of command steps
// gets quoted values; the working directory is quoted whole when the command line is built.
Result<std::vector<SshTaskStep>> resolve_enabled_steps(const std::vector<SshTaskStep>& steps,
                                                       const std::map<std::string, std::string>& inputs,
                                                       InputSubstitution substitution = InputSubstitution::Verbatim);
// Non-empty secret values and the forms they take in a command line (shell-quoted, and
// escaped inside quotes), longest first (stable).
Result<std::vector<std::string>> task_secret_values(const std::map<std::string, std::string>& inputs,
                                                    const std::vector<std::string>& names);
std::string redact_task_secret_values(std::string_view text, const std::vector<std::string>& values);
// 'text' with each ' written '\'' : one word for a POSIX shell.
std::string shell_quote(std::string_view text);

// ---------------------------------------------------------------- domain keys

namespace domain {

core::domain::DomainMutation mutation(const core::domain::CommandContext& context,
                                      core::domain::DomainEntityType entity_type,
                                      core::domain::DomainOperation operation, std::string_view workspace_id,
                                      std::string_view entity_id, std::optional<std::string_view> parent_task_id,
                                      std::int64_t revision);
// "workspace id cannot be empty", "invalid SSH task domain entity id" (blank or over 128
// characters).
Status validate_domain_key(const core::domain::DomainEntityKey& key);
// NotFound "workspace" when no live workspace has the id.
Status validate_workspace_on(core::sqlite::Connection& conn, std::string_view workspace_id);

namespace external_apply {

using TaskApply = core::domain::ExternalApply<core::domain::ExternalSshTaskUpsert>;
using StepApply = core::domain::ExternalApply<core::domain::ExternalSshTaskStepUpsert>;

std::pair<std::vector<core::domain::ExternalSshTaskUpsert>, std::vector<core::domain::ExternalDelete>> split_tasks(
    std::vector<TaskApply> items);
std::pair<std::vector<core::domain::ExternalSshTaskStepUpsert>, std::vector<core::domain::ExternalDelete>> split_steps(
    std::vector<StepApply> items);
Status validate_delete(const core::domain::ExternalDelete& change, core::domain::DomainEntityType expected);
Status validate_external_record(std::string_view id, std::string_view workspace_id, std::string_view created_at,
                                std::string_view updated_at);

}  // namespace external_apply

}  // namespace domain

// ---------------------------------------------------------------- stored rows

// Non-blank and at most 128 characters, never rewritten ("invalid SSH task id").
Status validate_task_id(std::string_view id);
// Trimmed, 1 to 128 characters.
Result<std::string> normalize_task_name(std::string_view name);
// Trimmed, or "{Command|Upload|Download|Step} {index + 1}" when blank.
Result<std::string> normalize_step_name(std::string_view name, std::string_view step_type, std::size_t index);
// One row of `ssh_task_step` as stored, its configuration still the stored text.
struct StoredStep {
#define OSTREL_ENTITY_MEMBERS row
#include "ostrel/core/entities/ssh_task_step.def"

  // The columns of kStepColumns, read by name.
  static Result<StoredStep> from_row(const core::sqlite::Row& row);
};
#define OSTREL_ENTITY_DESCRIPTION row, StoredStep, "StoredStep", core::record::Forms::Row
#include "ostrel/core/entities/ssh_task_step.def"
inline constexpr std::string_view kStepColumns =
    "id, workspace_id, task_id, name, step_type, position, enabled, config_version, config_json, created_at, "
    "updated_at, deleted_at, revision";
// The stored configuration text as a JSON value (Config "stored SSH task step config is
// invalid: ..." when it does not parse).
Result<core::json::Value> parse_stored_step_config(std::string_view text);
// A step row with its configuration normalized (and the Config error above).
Result<SshTaskStep> step_from_row(const core::sqlite::Row& row);
// The stored step as the step record T (the model or the snapshot), its configuration
// the value given; deleted_at and revision go where T has them.
template <class T>
T stored_step_as(StoredStep&& row, core::json::Value config) {
  // Both records start with the stored fields in the row's order.
  T out{.id = std::move(row.id),
        .workspace_id = std::move(row.workspace_id),
        .task_id = std::move(row.task_id),
        .name = std::move(row.name),
        .step_type = std::move(row.step_type),
        .position = row.position,
        .enabled = row.enabled,
        .config_version = row.config_version,
        .config_json = std::move(config),
        .created_at = std::move(row.created_at),
        .updated_at = std::move(row.updated_at)};
  if constexpr (requires { out.deleted_at; }) out.deleted_at = std::move(row.deleted_at);
  if constexpr (requires { out.revision; }) out.revision = row.revision;
  return out;
}

namespace convert {

// The nine run columns.
Result<core::models::SshTaskRun> run_from_row(const core::sqlite::Row& row);
// The path lies directly or deeper under `dir` (compared by components, no ".." anywhere)
// and its extension is exactly "log".
bool safe_task_log_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& dir);
// Deletes the safe paths that exist; returns how many were deleted.
std::size_t remove_task_logs(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& dir);

}  // namespace convert

}  // namespace ostrel::ssh::task

// ---------------------------------------------------------------- external apply of tasks and steps

namespace ostrel::ssh::task::domain::external_apply {

// What one page has applied so far; only appended to.
struct Applied {
  std::vector<core::domain::DomainMutation> mutations;
  std::vector<core::domain::DomainEntityKey> keys;
};

// One task upsert: the record checked (ids and times, "external SSH task sort order cannot
// be negative", a live workspace or NotFound "workspace", "external SSH task name cannot
// be empty" for a blank name), then inserted (revision 1), left alone when the live row
// already equals it (trimmed name, description, sort_order, created_at, updated_at) or
// updated and revived. A row of another workspace fails ("external SSH task workspace
// ownership mismatch"). Steps, binding and runs are not touched.
Result<core::domain::ExternalMaterialization> upsert_task(core::sqlite::StatementCache& sql,
                                                          const core::domain::ExternalSshTaskUpsert& record);
// One task delete: a live task's live steps are soft-deleted first (their keys, then their
// mutations), then the task (its mutation, then the delete's key); a missing or deleted
// task records only the key. Binding and runs stay.
Status apply_task_delete(core::sqlite::StatementCache& sql, const core::domain::CommandContext& context,
                         Applied& applied, const core::domain::ExternalDelete& change);

// One step upsert. The config must already be canonical (no device-local transfer path);
// a step whose task is missing or soft-deleted is Skipped; a live step never moves to
// another task; an update keeps the local path this device stored for a transfer step.
Result<core::domain::ExternalMaterialization> upsert_step(core::sqlite::StatementCache& sql,
                                                          const core::domain::ExternalSshTaskStepUpsert& record);
// One step delete: a live step of the key's workspace (and of the key's parent, when the
// key names one) is soft-deleted; its mutation names the stored task. A missing or deleted
// step records only the key.
Status apply_step_delete(core::sqlite::StatementCache& sql, const core::domain::CommandContext& context,
                         Applied& applied, const core::domain::ExternalDelete& change);

}  // namespace ostrel::ssh::task::domain::external_apply
