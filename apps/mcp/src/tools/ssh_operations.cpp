// The one-shot SSH tools: a remote command, and the file reads, writes and patches built on
// fixed command lines whose every argument value is one single-quoted shell word.
#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "tools/api_support.hpp"
#include "tools/ssh_helpers.hpp"
#include "tools/ssh_tools.hpp"

namespace ostrel::mcp::tools::ssh {

namespace json = core::json;
using namespace ssh_helpers;
using api_support::confirm_if_guarded;

namespace {

constexpr std::string_view kExec = "ostrel.ssh.exec";
constexpr std::string_view kReadFile = "ostrel.ssh.read_file";
constexpr std::string_view kListDir = "ostrel.ssh.list_dir";
constexpr std::string_view kWriteFile = "ostrel.ssh.write_file";
constexpr std::string_view kPatchFile = "ostrel.ssh.patch_file";

// `confirmed_target`: what the connection reached when the call's confirmation was asked;
// the command then runs only while it still reaches that host.
ToolResult<core::models::SshDiagnosticResult> run_command(CommandBusAdapter& adapter, std::string workspace_id,
                                                          std::string connection_id, std::string command,
                                                          std::optional<std::uint64_t> timeout_ms,
                                                          std::optional<json::Value> confirmed_target = std::nullopt) {
  const bool bound = confirmed_target.has_value();
  auto result = adapter.run_ssh_command({.workspace_id = std::move(workspace_id),
                                         .connection_id = std::move(connection_id),
                                         .command = std::move(command),
                                         .timeout_ms = timeout_ms,
                                         .expected_target = std::move(confirmed_target)});
  if (!result) {
    if (auto changed = bound ? api_support::target_changed(result.error()) : std::nullopt)
      return std::unexpected(std::move(*changed));
    return std::unexpected(ToolCallError::from_adapter(result.error()));
  }
  if (result->stopped_at_limit) {
    json::Value answer = json::Value::object();
    answer.insert("connectionId", result->connection_id);
    answer.insert("exitCode", nullptr);
    answer.insert("stderr", result->stderr_text);
    answer.insert("stdout", result->stdout_text);
    answer.insert("truncated", result->truncated);
    return std::unexpected(stopped_at_limit(*result, std::move(answer)));
  }
  return std::move(*result);
}

// Under guarded a write or patch first asks the host where the path leads: the remote step
// run with a check that matches no path changes nothing and reports the file it would
// open (its real path, execute bit and link count). What it reports is judged, with the
// path as written and the workspace: a test workspace, a guarded location
// (ssh_risk::is_guarded_write_path), a file that a link among the home folder's dot entries
// resolves to or leads into (is_dot_entry_target) or a file with an execute bit or other
// links asks. The
// confirmation covers that report, and the step that changes the file is held to it: a
// file that resolves elsewhere, or has gained an execute bit or links, is left alone.
struct JudgedFile {
  bool asks = true;
  ResolvedFile file;
  ssh_helpers::RemoteFileCheck check;  // what the changing step accepts
};

JudgedFile judge_file(const WorkspaceContext& context, std::string_view path, ResolvedFile file) {
  JudgedFile out;
  out.asks = context.environment_type == "test" || ssh_risk::is_guarded_write_path(path) ||
             ssh_risk::is_guarded_write_path(file.real_path) || is_dot_entry_target(file) || file.executable ||
             file.links > 1;
  out.check = ssh_helpers::RemoteFileCheck{
      .expected_path = file.real_path, .executable = file.executable, .links = std::max<std::uint64_t>(file.links, 1)};
  out.file = std::move(file);
  return out;
}

// The report's members of a confirmation payload.
void insert_resolved(json::Value& payload, const ResolvedFile& file) {
  payload.insert("resolvedPath", file.real_path);
  payload.insert("executable", file.executable);
  payload.insert("links", file.links);
}

constexpr std::int32_t kReportedFile = 4;

ToolCallError file_changed() {
  return ToolCallError::coded("SSH_REMOTE_FILE_CHANGED",
                              "The remote file changed after it was judged (another real path, an execute bit or "
                              "other links); nothing was written. Repeat the call to judge it again.");
}

// The runs of one write or patch call. Under guarded every run is held to the host the
// judgement is made on, and the file is looked at first.
class FileRuns {
 public:
  static ToolResult<FileRuns> start(CommandBusAdapter& adapter, const CallPolicy& policy, WorkspaceContext context,
                                    std::string connection_id, std::optional<std::uint64_t> timeout_ms) {
    FileRuns runs(adapter, std::move(context), std::move(connection_id), timeout_ms);
    if (policy.resolved_policy == "guarded") {
      OSTREL_TRY_ASSIGN(json::Value target, ssh_target(adapter, runs.context_.workspace_id, runs.connection_id_));
      runs.target_ = std::move(target);
    }
    return runs;
  }

  bool guarded() const { return target_.has_value(); }
  // What the saved connection reached when the call began; null for none (not guarded).
  json::Value target() const { return target_.value_or(json::Value(nullptr)); }

  ToolResult<core::models::SshDiagnosticResult> run(std::string command) {
    return run_command(adapter_, context_.workspace_id, connection_id_, std::move(command), timeout_ms_, target_);
  }

  // Runs `look` (the step with a check that matches no path) and judges what it reports;
  // a step that could not look (no python3, a shell error) gives its result to answer with.
  ToolResult<std::variant<JudgedFile, core::models::SshDiagnosticResult>> judge(std::string look,
                                                                                std::string_view path) {
    OSTREL_TRY_ASSIGN(auto looked, run(std::move(look)));
    auto file = looked.exit_status == kReportedFile ? parse_resolved_file(looked.stdout_text) : std::nullopt;
    if (!file) return looked;
    return judge_file(context_, path, std::move(*file));
  }

 private:
  FileRuns(CommandBusAdapter& adapter, WorkspaceContext context, std::string connection_id,
           std::optional<std::uint64_t> timeout_ms)
      : adapter_(adapter),
        context_(std::move(context)),
        connection_id_(std::move(connection_id)),
        timeout_ms_(timeout_ms) {}

  CommandBusAdapter& adapter_;
  WorkspaceContext context_;
  std::string connection_id_;
  std::optional<std::uint64_t> timeout_ms_;
  std::optional<json::Value> target_;
};

// A one-shot call on one connection: its arguments checked against `allowed`, the connection
// id, the non-blank `target` argument (a command or a path), the workspace and the timeout,
// failing in that order.
struct RemoteCall {
  json::Value args;
  std::string connection_id;
  std::string target;
  WorkspaceContext context;
  std::optional<std::uint64_t> timeout_ms;
};

ToolResult<RemoteCall> remote_call(CommandBusAdapter& adapter, const json::Value& arguments,
                                   std::span<const std::string_view> allowed, std::string_view target,
                                   std::string_view tool) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, allowed));
  OSTREL_TRY_ASSIGN(std::string connection_id, parse_required_string(args, "connectionId", tool));
  OSTREL_TRY_ASSIGN(std::string target_value, parse_required_string(args, target, tool));
  OSTREL_TRY_ASSIGN(WorkspaceContext context, resolve_workspace(adapter, args));
  OSTREL_TRY_ASSIGN(auto timeout_ms, parse_optional_timeout(args));
  return RemoteCall{.args = std::move(args),
                    .connection_id = std::move(connection_id),
                    .target = std::move(target_value),
                    .context = std::move(context),
                    .timeout_ms = timeout_ms};
}

// The members of a write or patch answer that tell the run: connectionId, exitCode, path,
// source, stderr, stdout, truncated (a key-ordered object).
json::Value step_answer(core::models::SshDiagnosticResult& result, std::string_view connection_id,
                        std::string_view path) {
  json::Value v = json::Value::object();
  v.insert("connectionId", connection_id);
  v.insert("exitCode", exit_code(result.exit_status));
  v.insert("path", path);
  v.insert("source", kReadSource);
  v.insert("stderr", std::move(result.stderr_text));
  v.insert("stdout", std::move(result.stdout_text));
  v.insert("truncated", result.truncated);
  return v;
}

json::Value write_answer(core::models::SshDiagnosticResult& result, std::string_view content,
                         std::string_view connection_id, std::string_view mode, std::string_view path) {
  json::Value v = step_answer(result, connection_id, path);
  v.insert("bytes", static_cast<std::uint64_t>(content.size()));
  v.insert("mode", mode);
  return v;
}

json::Value patch_answer(core::models::SshDiagnosticResult& result, std::string_view search, std::string_view replace,
                         std::string_view connection_id, std::string_view path, bool allow_all) {
  const auto matches = parse_match_count(result.stdout_text);
  const bool patched = result.exit_status == 0;
  const std::uint64_t replacements = !patched ? 0 : (allow_all && matches) ? *matches : 1;
  json::Value summary = json::Value::object();
  summary.insert("replaceBytes", static_cast<std::uint64_t>(replace.size()));
  summary.insert("replacements", replacements);
  summary.insert("searchBytes", static_cast<std::uint64_t>(search.size()));
  json::Value v = step_answer(result, connection_id, path);
  v.insert("diffSummary", std::move(summary));
  v.insert("matches", matches ? json::Value(*matches) : json::Value(nullptr));
  v.insert("patched", patched);
  return v;
}

}  // namespace

ToolResult<json::Value> ssh_exec(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 9> kAllowed{
      "connectionId", "command",          "workspaceId",      "cwd", "env", "timeoutMs",
      "confirm",      "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(RemoteCall call, remote_call(adapter, arguments, kAllowed, "command", kExec));
  OSTREL_TRY_ASSIGN(auto cwd, parse_optional_text(call.args, "cwd"));
  const json::Value* env = call.args.find("env");
  const json::Object* env_object = env && env->is_object() ? &env->as_object() : nullptr;
  auto line = ssh_risk::build_ssh_exec_command(call.target, cwd, env_object);
  if (!line) return std::unexpected(ToolCallError::invalid_arguments(std::move(line.error())));
  auto risk = ssh_risk::classify_high_risk_command(*line);
  // Under guarded, a line of no named class still asks unless it is known to only read.
  if (!risk && policy.resolved_policy == "guarded" && !ssh_risk::is_known_readonly_ssh_line(*line))
    risk = ssh_risk::HighRiskClass{ssh_risk::kUnverifiedCommandCode, ssh_risk::kUnverifiedCommandMessage};
  std::optional<json::Value> confirmed_target;
  if (risk && policy.resolved_policy == "guarded") {
    OSTREL_TRY_ASSIGN(json::Value target, ssh_target(adapter, call.context.workspace_id, call.connection_id));
    json::Value payload = json::Value::object();
    payload.insert("tool", kExec);
    payload.insert("workspaceId", call.context.workspace_id);
    payload.insert("connectionId", call.connection_id);
    payload.insert("target", target);
    payload.insert("command", *line);
    OSTREL_TRY(confirm_if_guarded(policy, call.args, risk->code, risk->message, std::move(payload)));
    confirmed_target = std::move(target);
  }
  const bool bound = confirmed_target.has_value();
  core::models::SshDiagnosticInput input{.workspace_id = call.context.workspace_id,
                                         .connection_id = std::move(call.connection_id),
                                         .command = std::move(*line),
                                         .timeout_ms = call.timeout_ms,
                                         .expected_target = std::move(confirmed_target)};
  auto result = ssh_risk::is_readonly_ssh_command(input.command) ? adapter.run_ssh_diagnostic(input)
                                                                 : adapter.run_ssh_command(input);
  if (!result) {
    if (auto changed = bound ? api_support::target_changed(result.error()) : std::nullopt)
      return std::unexpected(std::move(*changed));
    return std::unexpected(ToolCallError::from_adapter(result.error()));
  }
  if (result->stopped_at_limit) return std::unexpected(stopped_at_limit(*result, ssh_command_result(*result)));
  return ssh_command_result(*result);
}

ToolResult<json::Value> ssh_read_file(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 7> kAllowed{"connectionId", "path",      "workspaceId", "offset",
                                                            "limit",        "tailLines", "timeoutMs"};
  OSTREL_TRY_ASSIGN(RemoteCall call, remote_call(adapter, arguments, kAllowed, "path", kReadFile));
  OSTREL_TRY_ASSIGN(auto limit_arg, parse_optional_count(call.args, "limit"));
  const std::uint64_t limit = std::clamp<std::uint64_t>(limit_arg.value_or(20480), 1, 131072);
  OSTREL_TRY_ASSIGN(auto tail_lines, parse_optional_count(call.args, "tailLines"));
  const std::string quoted = ssh_risk::shell_quote(call.target);
  std::string command;
  if (tail_lines) {
    command = fmt::format("tail -n {} -- {}", std::clamp<std::uint64_t>(*tail_lines, 1, 10000), quoted);
  } else {
    OSTREL_TRY_ASSIGN(auto offset, parse_optional_count(call.args, "offset"));
    if (offset && *offset > 0)
      command = fmt::format("dd if={} bs=1 skip={} count={} 2>/dev/null", quoted, *offset, limit);
    else
      command = fmt::format("head -c {} -- {}", limit, quoted);
  }
  OSTREL_TRY_ASSIGN(auto result, run_command(adapter, call.context.workspace_id, call.connection_id, std::move(command),
                                             call.timeout_ms));
  json::Value v = json::Value::object();
  v.insert("connectionId", call.connection_id);
  v.insert("content", std::move(result.stdout_text));
  v.insert("exitCode", exit_code(result.exit_status));
  v.insert("limit", limit);
  v.insert("path", call.target);
  v.insert("source", kReadSource);
  v.insert("stderr", std::move(result.stderr_text));
  v.insert("truncated", result.truncated);
  return v;
}

ToolResult<json::Value> ssh_list_dir(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 5> kAllowed{"connectionId", "path", "workspaceId", "limit",
                                                            "timeoutMs"};
  OSTREL_TRY_ASSIGN(RemoteCall call, remote_call(adapter, arguments, kAllowed, "path", kListDir));
  OSTREL_TRY_ASSIGN(auto limit_arg, parse_optional_count(call.args, "limit"));
  const std::uint64_t limit = std::clamp<std::uint64_t>(limit_arg.value_or(200), 1, 1000);
  std::string command =
      fmt::format("find {} -maxdepth 1 -mindepth 1 -printf '%f\\t%y\\t%s\\t%TY-%Tm-%TdT%TH:%TM:%TS%Tz\\n' | head -n {}",
                  ssh_risk::shell_quote(call.target), limit);
  OSTREL_TRY_ASSIGN(auto result, run_command(adapter, call.context.workspace_id, call.connection_id, std::move(command),
                                             call.timeout_ms));
  json::Value entries = json::Value::array();
  std::uint64_t count = 0;
  for (auto& e : parse_find_entries(result.stdout_text)) {
    json::Value item = json::Value::object();
    item.insert("modifiedAt", std::move(e.modified_at));
    item.insert("name", std::move(e.name));
    item.insert("size", e.size);
    item.insert("type", std::move(e.type));
    entries.push_back(std::move(item));
    ++count;
  }
  json::Value v = json::Value::object();
  v.insert("connectionId", call.connection_id);
  v.insert("count", count);
  v.insert("entries", std::move(entries));
  v.insert("exitCode", exit_code(result.exit_status));
  v.insert("path", call.target);
  v.insert("source", kReadSource);
  v.insert("stderr", std::move(result.stderr_text));
  v.insert("truncated", result.truncated);
  return v;
}

ToolResult<json::Value> ssh_write_file(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 9> kAllowed{
      "connectionId",     "path", "content", "mode", "workspaceId", "timeoutMs", "confirm", "confirmationText",
      "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string connection_id, parse_required_string(args, "connectionId", kWriteFile));
  OSTREL_TRY_ASSIGN(std::string path, parse_required_string(args, "path", kWriteFile));
  OSTREL_TRY_ASSIGN(std::string content, parse_required_raw_string(args, "content", kWriteFile, true));
  OSTREL_TRY_ASSIGN(auto mode_arg, parse_optional_text(args, "mode"));
  const std::string mode = mode_arg.value_or("overwrite");
  OSTREL_TRY_ASSIGN(WorkspaceContext context, resolve_workspace(adapter, args));
  OSTREL_TRY_ASSIGN(auto timeout_ms, parse_optional_timeout(args));
  OSTREL_TRY_ASSIGN(FileRuns runs, FileRuns::start(adapter, policy, context, connection_id, timeout_ms));
  ssh_helpers::RemoteFileCheck check;
  if (runs.guarded()) {
    // A write too large to send is refused before anything runs.
    OSTREL_TRY(python_write_file_command(path, content, "wb", {.expected_path = ""}));
    OSTREL_TRY_ASSIGN(std::string look, python_look_file_command(path));
    OSTREL_TRY_ASSIGN(auto judgement, runs.judge(std::move(look), path));
    if (auto* looked = std::get_if<core::models::SshDiagnosticResult>(&judgement))
      return write_answer(*looked, content, connection_id, mode, path);
    JudgedFile& judged = std::get<JudgedFile>(judgement);
    if (judged.asks) {
      json::Value payload = json::Value::object();
      payload.insert("tool", kWriteFile);
      payload.insert("workspaceId", context.workspace_id);
      payload.insert("connectionId", connection_id);
      payload.insert("target", runs.target());
      payload.insert("path", path);
      payload.insert("mode", mode);
      payload.insert("contentSha256", confirmation::content_digest(content));
      insert_resolved(payload, judged.file);
      OSTREL_TRY(confirm_if_guarded(
          policy, args, "SSH_WRITE_FILE",
          "Writing remote files in test or sensitive paths, or files that run or have other links, requires "
          "confirmation.",
          std::move(payload)));
    }
    check = std::move(judged.check);
  }
  std::string_view open_mode;
  if (mode == "overwrite")
    open_mode = "wb";
  else if (mode == "append")
    open_mode = "ab";
  else if (mode == "create")
    open_mode = "xb";
  else
    return std::unexpected(
        ToolCallError::invalid_arguments("argument `mode` must be one of: overwrite, append, create"));
  OSTREL_TRY_ASSIGN(std::string command, python_write_file_command(path, content, open_mode, check));
  OSTREL_TRY_ASSIGN(auto result, runs.run(std::move(command)));
  if (runs.guarded() && result.exit_status == kReportedFile) return std::unexpected(file_changed());
  return write_answer(result, content, connection_id, mode, path);
}

ToolResult<json::Value> ssh_patch_file(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 9> kAllowed{
      "connectionId", "path",    "search",           "replace",          "workspaceId",
      "timeoutMs",    "confirm", "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string connection_id, parse_required_string(args, "connectionId", kPatchFile));
  OSTREL_TRY_ASSIGN(std::string path, parse_required_string(args, "path", kPatchFile));
  OSTREL_TRY_ASSIGN(std::string search, parse_required_raw_string(args, "search", kPatchFile, false));
  OSTREL_TRY_ASSIGN(std::string replace, parse_required_raw_string(args, "replace", kPatchFile, true));
  OSTREL_TRY_ASSIGN(WorkspaceContext context, resolve_workspace(adapter, args));
  OSTREL_TRY_ASSIGN(auto timeout_ms, parse_optional_timeout(args));
  OSTREL_TRY_ASSIGN(FileRuns runs, FileRuns::start(adapter, policy, context, connection_id, timeout_ms));
  json::Value payload = json::Value::object();
  payload.insert("tool", kPatchFile);
  payload.insert("workspaceId", context.workspace_id);
  payload.insert("connectionId", connection_id);
  if (runs.guarded()) payload.insert("target", runs.target());
  payload.insert("path", path);
  payload.insert("searchSha256", confirmation::content_digest(search));
  payload.insert("replaceSha256", confirmation::content_digest(replace));
  std::optional<JudgedFile> judged;
  if (runs.guarded()) {
    OSTREL_TRY(python_patch_file_command(path, search, replace, "0", {.expected_path = ""}));
    OSTREL_TRY_ASSIGN(std::string look, python_look_file_command(path));
    OSTREL_TRY_ASSIGN(auto judgement, runs.judge(std::move(look), path));
    if (auto* looked = std::get_if<core::models::SshDiagnosticResult>(&judgement))
      return patch_answer(*looked, search, replace, connection_id, path, false);
    judged = std::move(std::get<JudgedFile>(judgement));
    insert_resolved(payload, judged->file);
  }
  json::Value multiple = payload;
  multiple.insert("replaceAllMatches", true);
  // One text answers both questions of a call: the replace-all text (given when several
  // matches were found) also confirms the path; a path text confirms one replacement.
  const bool allow_all = confirmation::is_confirmed(args, "SSH_PATCH_MULTIPLE_MATCHES", multiple);
  if (judged && judged->asks && !allow_all)
    OSTREL_TRY(confirm_if_guarded(policy, args, "SSH_PATCH_FILE",
                                  "Patching remote files in test or sensitive paths, or files that run or have other "
                                  "links, requires confirmation.",
                                  payload));
  const std::string_view allow = allow_all ? "1" : "0";
  OSTREL_TRY_ASSIGN(std::string command, python_patch_file_command(path, search, replace, allow,
                                                                   judged ? judged->check : RemoteFileCheck{}));
  OSTREL_TRY_ASSIGN(auto result, runs.run(std::move(command)));
  if (judged && result.exit_status == kReportedFile) return std::unexpected(file_changed());
  const auto matches = parse_match_count(result.stdout_text);
  // Several matches left the file as it was; replacing them all is asked under guarded and
  // under full access alike, so that it can be done at all.
  if (result.exit_status == 3 && matches && *matches >= 2 &&
      (policy.resolved_policy == "guarded" || policy.resolved_policy == "full_access")) {
    auto confirmed =
        confirmation::ensure_confirmed(args, "SSH_PATCH_MULTIPLE_MATCHES",
                                       "Patching multiple remote matches requires confirmation.", std::move(multiple));
    if (!confirmed)
      return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  }
  return patch_answer(result, search, replace, connection_id, path, allow_all);
}

}  // namespace ostrel::mcp::tools::ssh
