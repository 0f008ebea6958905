// The saved SSH task tools: list, read, save, copy, reorder and delete tasks; start, stop,
// list, read and clear their runs. Results never carry a run's local log path.
#include <array>
#include <span>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "tools/api_support.hpp"
#include "tools/call_policy.hpp"
#include "tools/object_tool.hpp"
#include "tools/schema.hpp"
#include "tools/ssh_helpers.hpp"
#include "tools/ssh_tools.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools::ssh {

namespace json = core::json;
namespace models = core::models;
using api_support::confirm_if_guarded;

namespace {

ToolCallError invalid(std::string message) { return ToolCallError::invalid_arguments(std::move(message)); }
std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

template <class T>
ToolResult<T> adapted(AdapterResult<T> result) {
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The trimmed text when it is not blank.
std::optional<std::string> non_blank(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view trimmed = core::text::trim(v.as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ToolResult<std::string> required_string(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  auto text = v ? non_blank(*v) : std::nullopt;
  if (!text) return std::unexpected(invalid("argument " + quoted(key) + " must be a non-empty string"));
  return std::move(*text);
}

ToolResult<std::optional<std::string>> optional_string(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto text = non_blank(*v);
  if (!text) return std::unexpected(invalid("argument " + quoted(key) + " must be a non-empty string when provided"));
  return text;
}

ToolResult<std::vector<std::string>> parse_string_array(const json::Value* value, std::string_view key) {
  const auto fail = [&] { return invalid("argument " + quoted(key) + " must be an array of non-empty strings"); };
  if (value == nullptr || !value->is_array()) return std::unexpected(fail());
  std::vector<std::string> out;
  for (const auto& item : value->as_array()) {
    auto text = non_blank(item);
    if (!text) return std::unexpected(fail());
    out.push_back(std::move(*text));
  }
  return out;
}

ToolResult<std::vector<models::SshTaskStepInput>> parse_steps(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::unexpected(invalid("argument `steps` must be an array"));
  std::vector<models::SshTaskStepInput> steps;
  for (const auto& item : value->as_array()) {
    models::SshTaskStepInput step;
    if (!models::from_json(item, step))
      return std::unexpected(invalid("argument `steps` contains an invalid SSH task step"));
    steps.push_back(std::move(step));
  }
  return steps;
}

ToolResult<std::map<std::string, std::string>> parse_inputs(const json::Value* value) {
  std::map<std::string, std::string> inputs;
  if (value == nullptr) return inputs;
  if (!value->is_object()) return std::unexpected(invalid("argument `inputs` must be an object"));
  for (const auto& member : value->as_object()) {
    if (!member.value.is_string()) return std::unexpected(invalid("argument `inputs` must map strings to strings"));
    inputs.emplace(std::string(member.key.view()), member.value.as_string());
  }
  return inputs;
}

// A call on one task or run: its arguments checked against `allowed`, its workspace and the
// non-blank `key` argument, failing in that order.
struct OneTarget {
  json::Value args;
  std::string workspace_id;
  std::string id;
};

ToolResult<OneTarget> one_target(const CallPolicy& policy, const json::Value& arguments,
                                 std::span<const std::string_view> allowed, std::string_view key) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, allowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(std::string id, required_string(args, key));
  return OneTarget{.args = std::move(args), .workspace_id = std::move(workspace_id), .id = std::move(id)};
}

// A task's description as every answer shows it: by the one rule, each blank a descriptor.
json::Value shown_task(const models::SshTask& task) {
  json::Value v = models::to_json(task).sorted();
  if (v.is_object()) v.insert("description", sanitize::mask_text(task.description));
  return v;
}

json::Value task_list_result(const std::vector<models::SshTask>& tasks) {
  json::Value list = json::Value::array();
  for (const auto& t : tasks) list.push_back(shown_task(t));
  json::Value v = with_source("tasks", std::move(list));
  v.insert("count", static_cast<std::uint64_t>(tasks.size()));
  return v;
}

json::Value safe_task_detail(const models::SshTaskDetail& detail) {
  json::Value v = models::to_json(detail).sorted();
  if (!v.is_object()) v = json::Value::object();
  sanitize::redact_json_value(v);
  if (v.find("task") != nullptr) v.insert("task", shown_task(detail.task));
  return v;
}

// What a given value that reads as the stored one was shown (`shown`) stood for: a value equal
// to its shown form keeps the stored one; objects member by member and lists of the same
// length item by item; anything else edited stays as given.
void keep_stored(json::Value& given, const json::Value& shown, const json::Value& stored) {
  if (shown == stored) return;
  if (given == shown) {
    given = stored;
  } else if (given.is_object() && shown.is_object() && stored.is_object()) {
    for (json::Member& member : given.as_object()) {
      const json::Value* s = shown.find(member.key.view());
      const json::Value* kept = stored.find(member.key.view());
      if (s != nullptr && kept != nullptr) keep_stored(member.value, *s, *kept);
    }
  } else if (given.is_array() && shown.is_array() && stored.is_array() && given.size() == stored.size() &&
             shown.size() == stored.size()) {
    for (std::size_t i = 0; i < given.size(); ++i)
      keep_stored(given.as_array()[i], shown.as_array()[i], stored.as_array()[i]);
  }
}

// The configs of given steps that match a stored step by id keep what their masks stood for.
void keep_stored_configs(std::vector<models::SshTaskStepInput>& steps, const models::SshTaskDetail& stored) {
  for (models::SshTaskStepInput& step : steps) {
    if (!step.id) continue;
    for (const models::SshTaskStep& old : stored.steps) {
      if (old.id != *step.id) continue;
      json::Value shown = old.config_json;
      sanitize::redact_json_value(shown);
      keep_stored(step.config_json, shown, old.config_json);
    }
  }
}

json::Value nullable(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

json::Value safe_run(const models::SshTaskRun& run) {
  json::Value v = json::Value::object();
  v.insert("id", run.id);
  v.insert("workspaceId", run.workspace_id);
  v.insert("taskId", run.task_id);
  v.insert("connectionId", nullable(run.connection_id));
  v.insert("status", run.status);
  v.insert("startedAt", run.started_at);
  v.insert("finishedAt", nullable(run.finished_at));
  // A refused connection's sentence quotes the host as a connection summary shows it.
  v.insert("errorMessage", run.error_message ? json::Value(safe_error_text(*run.error_message)) : json::Value(nullptr));
  return v;
}

constexpr std::size_t kLogChars = 131072;
constexpr std::size_t kLogMaskMargin = 4096;

}  // namespace

ToolResult<json::Value> list_tasks(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(auto tasks, adapted(adapter.list_ssh_tasks(workspace_id)));
  return task_list_result(tasks);
}

ToolResult<json::Value> get_task(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "taskId"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "taskId"));
  OSTREL_TRY_ASSIGN(auto detail, adapted(adapter.get_ssh_task(call.workspace_id, call.id)));
  return with_source("task", safe_task_detail(detail));
}

ToolResult<json::Value> save_task(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 6> kAllowed{"workspaceId",         "taskId", "name", "description",
                                                            "defaultConnectionId", "steps"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(auto task_id, optional_string(args, "taskId"));
  std::optional<models::SshTaskDetail> existing;
  if (task_id) {
    OSTREL_TRY_ASSIGN(existing, adapted(adapter.get_ssh_task(workspace_id, *task_id)));
  }
  OSTREL_TRY_ASSIGN(auto steps, parse_steps(args.find("steps")));
  if (existing) keep_stored_configs(steps, *existing);
  OSTREL_TRY_ASSIGN(std::string name, required_string(args, "name"));
  std::string description = existing ? existing->task.description : std::string();
  if (const json::Value* d = args.find("description")) {
    if (d->is_null())
      description.clear();
    else if (d->is_string())
      description = sanitize::unmasked_text(d->as_string(), description);
    else
      return std::unexpected(invalid("argument `description` must be a string or null when provided"));
  }
  std::optional<std::string> default_connection =
      existing && existing->local_binding ? existing->local_binding->default_connection_id : std::nullopt;
  if (const json::Value* d = args.find("defaultConnectionId")) {
    if (d->is_null()) {
      default_connection.reset();
    } else {
      default_connection = non_blank(*d);
      if (!default_connection)
        return std::unexpected(
            invalid("argument `defaultConnectionId` must be a non-empty string or null when provided"));
    }
  }
  OSTREL_TRY_ASSIGN(auto saved, adapted(adapter.save_ssh_task({.id = std::move(task_id),
                                                               .workspace_id = workspace_id,
                                                               .name = std::move(name),
                                                               .description = std::move(description),
                                                               .default_connection_id = std::move(default_connection),
                                                               .steps = std::move(steps)})));
  return with_source("task", safe_task_detail(saved));
}

ToolResult<json::Value> duplicate_task(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "taskId"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "taskId"));
  OSTREL_TRY_ASSIGN(auto copy, adapted(adapter.duplicate_ssh_task(call.workspace_id, call.id)));
  return with_source("task", safe_task_detail(copy));
}

ToolResult<json::Value> reorder_tasks(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "taskIds"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(auto ids, parse_string_array(args.find("taskIds"), "taskIds"));
  OSTREL_TRY_ASSIGN(auto tasks,
                    adapted(adapter.reorder_ssh_tasks({.workspace_id = workspace_id, .task_ids = std::move(ids)})));
  return task_list_result(tasks);
}

ToolResult<json::Value> delete_task(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "taskId", "confirm", "confirmationText",
                                                            "confirmation_text"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "taskId"));
  json::Value payload = json::Value::object();
  payload.insert("tool", "ostrel.ssh.delete_task");
  payload.insert("workspaceId", call.workspace_id);
  payload.insert("taskId", call.id);
  OSTREL_TRY(confirm_if_guarded(
      policy, call.args, "SSH_DELETE_TASK",
      "Deleting an SSH task hides its saved workflow and requires confirmation under guarded policy.",
      std::move(payload)));
  OSTREL_TRY(adapted(adapter.delete_ssh_task(call.workspace_id, call.id)));
  json::Value v = with_source("taskId", call.id);
  v.insert("deleted", true);
  return v;
}

ToolResult<json::Value> run_task(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 8> kAllowed{"workspaceId",      "taskId",           "connectionId",
                                                            "inputs",           "secretInputNames", "confirm",
                                                            "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "taskId"));
  OSTREL_TRY_ASSIGN(auto connection_id, optional_string(call.args, "connectionId"));
  OSTREL_TRY_ASSIGN(auto inputs, parse_inputs(call.args.find("inputs")));
  std::vector<std::string> secret_names;
  if (const json::Value* names = call.args.find("secretInputNames")) {
    OSTREL_TRY_ASSIGN(secret_names, parse_string_array(names, "secretInputNames"));
  }
  json::Value input_object = json::Value::object();
  for (const auto& [k, v] : inputs) input_object.insert(k, v);
  json::Value name_list = json::Value::array();
  for (const auto& n : secret_names) name_list.push_back(n);
  // The confirmation covers the task as it is now (its steps), and is kept with the host the
  // connection reaches (connection_target): a save of the task after the question needs a
  // new confirmation, a changed connection refuses the confirmed run.
  OSTREL_TRY_ASSIGN(auto detail, adapted(adapter.get_ssh_task(call.workspace_id, call.id)));
  if (!connection_id && detail.local_binding)
    connection_id = detail.local_binding->default_connection_id ? detail.local_binding->default_connection_id
                                                                : detail.local_binding->last_used_connection_id;
  json::Value steps = json::Value::array();
  for (const auto& step : detail.steps) steps.push_back(models::to_json(step));
  json::Value payload = json::Value::object();
  payload.insert("tool", "ostrel.ssh.run_task");
  payload.insert("workspaceId", call.workspace_id);
  payload.insert("taskId", call.id);
  payload.insert("taskUpdatedAt", detail.task.updated_at);
  payload.insert("steps", std::move(steps));
  payload.insert("connectionId", nullable(connection_id));
  payload.insert("inputs", std::move(input_object));
  payload.insert("secretInputNames", std::move(name_list));
  std::optional<json::Value> confirmed_target;
  if (policy.resolved_policy == "guarded") {
    json::Value target(nullptr);
    if (connection_id) {
      OSTREL_TRY_ASSIGN(target, ssh_helpers::ssh_target(adapter, call.workspace_id, *connection_id));
    }
    json::Value targets = json::Value::object();
    if (connection_id) targets.insert(*connection_id, target);
    auto confirmed = confirmation::ensure_confirmed_at_targets(
        call.args, "SSH_RUN_TASK",
        "Running a saved SSH task may execute multiple remote commands or file transfers and requires confirmation "
        "under guarded policy.",
        std::move(payload), targets);
    if (!confirmed) {
      if (auto* asked = std::get_if<confirmation::ConfirmationRequired>(&confirmed.error()))
        return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(*asked)));
      return std::unexpected(api_support::target_changed_error());
    }
    if (connection_id) confirmed_target = std::move(target);
  }
  const bool bound = confirmed_target.has_value();
  models::SshTaskRunInput input{.workspace_id = call.workspace_id,
                                .task_id = std::move(call.id),
                                .connection_id = std::move(connection_id),
                                .inputs = std::move(inputs),
                                .secret_input_names = std::move(secret_names)};
  input.expected_target = std::move(confirmed_target);
  auto run = adapter.run_ssh_task(input);
  if (!run) {
    if (auto changed = bound ? api_support::target_changed(run.error()) : std::nullopt)
      return std::unexpected(std::move(*changed));
    return std::unexpected(ToolCallError::from_adapter(run.error()));
  }
  return with_source("run", safe_run(*run));
}

ToolResult<json::Value> cancel_task_run(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "runId"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "runId"));
  OSTREL_TRY_ASSIGN(auto run, adapted(adapter.cancel_ssh_task_run(call.workspace_id, call.id)));
  return with_source("run", safe_run(run));
}

ToolResult<json::Value> list_task_runs(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "taskId"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "taskId"));
  OSTREL_TRY_ASSIGN(auto runs, adapted(adapter.list_ssh_task_runs(call.workspace_id, call.id)));
  json::Value list = json::Value::array();
  for (const auto& r : runs) list.push_back(safe_run(r));
  json::Value v = with_source("runs", std::move(list));
  v.insert("count", static_cast<std::uint64_t>(runs.size()));
  return v;
}

ToolResult<json::Value> read_task_run_log(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "runId"};
  OSTREL_TRY_ASSIGN(OneTarget call, one_target(policy, arguments, kAllowed, "runId"));
  OSTREL_TRY_ASSIGN(std::string stored, adapted(adapter.read_ssh_task_run_log(call.workspace_id, call.id)));
  // The engine's line rule ran as the log was written; the one rule runs on what is shown, read
  // a little past the cut so that a secret across it is blanked whole.
  const bool cut = core::text::char_count(stored) > kLogChars + kLogMaskMargin;
  std::string log = sanitize::mask_text(cut ? core::text::truncate_chars(stored, kLogChars + kLogMaskMargin)
                                            : std::string_view(stored));
  const bool truncated = cut || core::text::char_count(log) > kLogChars;
  std::string content = truncated ? std::string(core::text::truncate_chars(log, kLogChars)) : std::move(log);
  const auto returned = static_cast<std::uint64_t>(core::text::char_count(content));
  json::Value v = with_source("content", std::move(content));
  v.insert("runId", call.id);
  v.insert("truncated", truncated);
  v.insert("returnedChars", returned);
  return v;
}

ToolResult<json::Value> clear_task_runs(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "taskId", "confirm", "confirmationText",
                                                            "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  OSTREL_TRY_ASSIGN(auto task_id, optional_string(args, "taskId"));
  json::Value payload = json::Value::object();
  payload.insert("tool", "ostrel.ssh.clear_task_runs");
  payload.insert("workspaceId", workspace_id);
  payload.insert("taskId", nullable(task_id));
  OSTREL_TRY(confirm_if_guarded(
      policy, args, "SSH_CLEAR_TASK_RUNS",
      "Clearing SSH task runs deletes local run records and log files and requires confirmation under guarded policy.",
      std::move(payload)));
  OSTREL_TRY_ASSIGN(
      auto cleared,
      adapted(adapter.clear_ssh_task_runs({.workspace_id = workspace_id, .task_id = std::move(task_id)})));
  json::Value v = with_source("deletedRuns", cleared.deleted_runs);
  v.insert("deletedLogs", cleared.deleted_logs);
  return v;
}

// ---------------------------------------------------------------- definitions

namespace {

json::Value str() { return schema::typed("string"); }

json::Value workspace_schema() { return schema::object({{"workspaceId", str()}}); }

json::Value id_schema(std::string_view id, bool confirmation) {
  json::Value props = json::Value::object();
  props.insert("workspaceId", str());
  props.insert(std::string(id), str());
  if (confirmation) {
    props.insert("confirm", schema::typed("boolean"));
    props.insert("confirmationText", str());
    props.insert("confirmation_text", str());
  }
  json::Value v = schema::typed("object");
  v.insert("properties", std::move(props));
  v.insert("additionalProperties", false);
  v.insert("required", json::Array{std::string(id)});
  return v;
}

json::Value either(std::string_view type) {
  json::Value v = json::Value::object();
  v.insert("type", json::Array{std::string(type), "null"});
  return v;
}

json::Value save_schema() {
  json::Value step = schema::object({{"id", str()},
                                     {"name", str()},
                                     {"stepType", schema::string_enum({"command", "upload", "download"})},
                                     {"position", schema::typed("integer")},
                                     {"enabled", schema::typed("boolean")},
                                     {"configVersion", schema::typed("integer")},
                                     {"configJson", schema::typed("object")}},
                                    {"name", "stepType", "position", "enabled", "configJson"});
  return schema::object({{"workspaceId", str()},
                         {"taskId", str()},
                         {"name", str()},
                         {"description", either("string")},
                         {"defaultConnectionId", either("string")},
                         {"steps", schema::array_of(std::move(step))}},
                        {"name", "steps"});
}

json::Value run_schema() {
  return schema::object({{"workspaceId", str()},
                         {"taskId", str()},
                         {"connectionId", str()},
                         {"inputs", schema::with(schema::typed("object"), "additionalProperties", str())},
                         {"secretInputNames", schema::array_of(str())},
                         {"confirm", schema::typed("boolean")},
                         {"confirmationText", str()},
                         {"confirmation_text", str()}},
                        {"taskId"});
}

constexpr ToolAnnotations kDestroy{.read_only = false, .destructive = true, .idempotent = false, .open_world = false};
constexpr ToolAnnotations kRemote{.read_only = false, .destructive = false, .idempotent = false, .open_world = true};
constexpr ToolAnnotations kRunRemote{.read_only = false, .destructive = true, .idempotent = false, .open_world = true};

}  // namespace

std::vector<RegisteredTool> ssh_task_tools() {
  std::vector<RegisteredTool> t;
  t.push_back(object_tool("ostrel.ssh.list_tasks", "List SSH Tasks", "Lists saved SSH task summaries for a workspace.",
                          workspace_schema(), kRead, list_tasks));
  t.push_back(object_tool("ostrel.ssh.get_task", "Get SSH Task",
                          "Returns one SSH task with steps and local connection binding. Sensitive fields inside step "
                          "configuration are masked.",
                          id_schema("taskId", false), kRead, get_task));
  t.push_back(
      object_tool("ostrel.ssh.save_task", "Save SSH Task",
                  "Creates or updates a saved SSH task through the command bus. On update, omitted description and "
                  "defaultConnectionId keep their current values; pass null for defaultConnectionId to clear it. Step "
                  "types and configuration are validated by the SSH engine.",
                  save_schema(), kOverwrite, save_task));
  t.push_back(object_tool("ostrel.ssh.duplicate_task", "Duplicate SSH Task",
                          "Duplicates a saved SSH task and its steps through the command bus.",
                          id_schema("taskId", false), kWrite, duplicate_task));
  t.push_back(
      object_tool("ostrel.ssh.reorder_tasks", "Reorder SSH Tasks",
                  "Reorders all active SSH tasks in a workspace. taskIds must contain the exact active task set.",
                  schema::object({{"workspaceId", str()}, {"taskIds", schema::array_of(str())}}, {"taskIds"}), kWrite,
                  reorder_tasks));
  t.push_back(object_tool("ostrel.ssh.delete_task", "Delete SSH Task",
                          "Soft-deletes a saved SSH task. Guarded policy requires content-bound confirmation.",
                          id_schema("taskId", true), kDestroy, delete_task));
  t.push_back(
      object_tool("ostrel.ssh.run_task", "Run SSH Task",
                  "Starts a saved SSH task on its selected saved connection. Production/read-only policy blocks "
                  "execution; guarded policy requires content-bound confirmation because a task may execute commands "
                  "or transfer files. The confirmation holds only while the connection still points where it did "
                  "when it was asked; otherwise the run is refused with CONFIRMATION_TARGET_CHANGED.",
                  run_schema(), kRunRemote, run_task));
  t.push_back(object_tool("ostrel.ssh.cancel_task_run", "Cancel SSH Task Run",
                          "Cancels an active SSH task run through the command bus.", id_schema("runId", false), kRemote,
                          cancel_task_run));
  t.push_back(object_tool("ostrel.ssh.list_task_runs", "List SSH Task Runs",
                          "Lists saved run summaries for one SSH task without exposing local log paths.",
                          id_schema("taskId", false), kRead, list_task_runs));
  t.push_back(
      object_tool("ostrel.ssh.read_task_run_log", "Read SSH Task Run Log",
                  "Reads a capped SSH task run log. The SSH engine redacts configured secret inputs and the MCP "
                  "response omits the local log path.",
                  id_schema("runId", false), kRead, read_task_run_log));
  t.push_back(
      object_tool("ostrel.ssh.clear_task_runs", "Clear SSH Task Runs",
                  "Deletes saved SSH task run records and local log files for one task or the workspace. Guarded "
                  "policy requires content-bound confirmation.",
                  schema::object({{"workspaceId", str()},
                                  {"taskId", str()},
                                  {"confirm", schema::typed("boolean")},
                                  {"confirmationText", str()},
                                  {"confirmation_text", str()}}),
                  kDestroy, clear_task_runs));
  return t;
}

}  // namespace ostrel::mcp::tools::ssh
