// The send with pre-request and post-response scripts under a registered execution id.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "api_script_commands.hpp"
#include "api_send_reads.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

using core::models::RequestExecutionResult;
using core::models::ScriptExecutionResult;
using core::models::ScriptExecutionStatus;
using core::models::ScriptVariable;
namespace sr = http::script_runtime;

namespace api_script_commands {

namespace {

constexpr const char* kCancelledText = "API request cancelled: cancelled by user";
constexpr const char* kCancelledCode = "API_CANCELLED";

bool is_sensitive_header(std::string_view name) {
  return core::redaction::is_sensitive_key(name) || core::text::ascii_iequals(name, "set-cookie");
}

}  // namespace

// Together with its inverse below this keeps key, value and enabled flag, so variables can go into
// a script and back into a request without loss.
ScriptVariable script_variable_from_key_value(const KeyValue& kv) {
  return ScriptVariable{kv.key, kv.value, kv.enabled};
}

KeyValue key_value_from_script_variable(const ScriptVariable& v) { return KeyValue{v.key, v.value, v.enabled}; }

sr::ScriptRunInput script_input(sr::ScriptPhase phase, const ApiRequestInput& input,
                                const std::optional<WorkspaceEnvironment>& environment,
                                std::vector<ScriptVariable> variables,
                                std::optional<sr::ScriptResponseContext> response,
                                const std::vector<std::string>& secret_values) {
  sr::ScriptRunInput out;
  out.phase = phase;
  out.request = {input.method, input.url, input.headers, input.body};
  out.has_environment = environment.has_value();
  std::unordered_set<std::string> seen;
  // The set remembers what was added while the vector keeps the order: the values "a", "", "b",
  // "a" give the redactions "a", "b". An empty value is skipped because it would match at every
  // position of a text.
  auto redact = [&](const std::string& value) {
    if (!value.empty() && seen.insert(value).second) out.redactions.push_back(value);
  };
  if (environment) {
    for (const WorkspaceEnvironmentVariable& v : environment->variables) {
      out.environment.push_back(ScriptVariable{v.key, v.value, v.is_enabled});
      if (v.is_secret || core::redaction::is_sensitive_key(v.key)) redact(v.value);
    }
  }
  for (const ScriptVariable& v : variables) {
    if (core::redaction::is_sensitive_key(v.key)) redact(v.value);
  }
  for (const KeyValue& h : input.headers) {
    if (is_sensitive_header(h.key)) redact(h.value);
  }
  if (response) {
    for (const KeyValue& h : response->headers) {
      if (is_sensitive_header(h.key)) redact(h.value);
    }
  }
  // The request's own secrets (auth settings, sensitive pairs, the URL's password), then the
  // secret values its variable resolution used. Auth settings that do not read as JSON add
  // nothing here; the send reports them.
  if (auto own = http::domain::secrets::runtime_request_secret_values(input)) {
    for (const std::string& v : *own) redact(v);
  }
  for (const std::string& v : secret_values) redact(v);
  // The variables and the response are moved only here, after the loops above have read them for
  // redactions. Moving them earlier would leave those loops with nothing to look at.
  out.variables = std::move(variables);
  out.response = std::move(response);
  return out;
}

core::Status record_sent_request(const CommandBus& bus, std::string_view workspace_id,
                                 const http::ApiClientService::SentExchange& sent, const core::json::Value& details) {
  // The history row goes first because the activity refers to its id. An error in either step
  // returns before the commit, so a row is not committed without its activity.
  OSTREL_TRY_ASSIGN(storage::Transaction tx, bus.pool().begin_immediate());
  OSTREL_TRY(bus.api_client().write_history_on(*tx, sent));
  OSTREL_TRY(bus.activity_log().record_on(tx, workspace_id, "api.send_request", sent.response.history_id, details));
  return tx.commit();
}

core::Status record_sent_history(const CommandBus& bus, const http::ApiClientService::SentExchange& sent) {
  OSTREL_TRY_ASSIGN(storage::Transaction tx, bus.pool().begin_immediate());
  OSTREL_TRY(bus.api_client().write_history_on(*tx, sent));
  return tx.commit();
}

RequestExecutionResult cancelled_execution(ScriptExecutionResult pre_request, ScriptExecutionResult post_response) {
  RequestExecutionResult r;
  r.http_error = kCancelledText;
  r.http_error_code = kCancelledCode;
  r.pre_request = std::move(pre_request);
  r.post_response = std::move(post_response);
  return r;
}

ScriptExecutionResult execution_result(const sr::ScriptRunOutcome& outcome) {
  return ScriptExecutionResult{.status = outcome.status,
                               .duration_ms = outcome.duration_ms,
                               .console = outcome.console,
                               .tests = outcome.tests,
                               .error = outcome.error};
}

namespace {

// What a send without a pre-request script reads before its exchange, in the order the
// steps of the send look at it: a read that failed leaves the later ones unread (the send
// stops at that error before it would look at them).
struct SendReads {
  // Three layers: the outer optional tells whether the read was tried, the Result whether it
  // worked, and the inner optional whether there was a value. An environment_id that holds a
  // successful empty value means that no environment applies, which is not an error.
  std::optional<Result<std::optional<std::string>>> timeout_setting;
  std::optional<Result<std::optional<std::string>>> environment_id;
  std::optional<Result<std::optional<WorkspaceEnvironment>>> environment;
  std::optional<Result<workspace::WorkspaceVariableResolver>> resolver;
};

// The reads of resolve_desktop_api_timeout, resolve_api_environment_id, script_environment and
// the variable resolver of resolve_api_request_input_for_environment, with the same
// statements and results, in one read transaction: nothing runs between them that could
// change what they read. The error is the transaction's own.
Result<SendReads> read_send_state(const CommandBus& bus, const ApiRequestInput& input,
                                  std::optional<std::string_view> given_environment_id) {
  SendReads reads;
  OSTREL_TRY_ASSIGN(storage::Transaction tx, bus.pool().begin_read());
  reads.timeout_setting = api_send_reads::timeout_setting_on(*tx);
  // A failed read is not returned as this function's error. It stays in reads, and the send raises
  // it at the step that needs the value, so other checks that come before that step still report
  // first.
  if (!*reads.timeout_setting) return reads;

  const std::string_view workspace_id = input.workspace_id;
  // The lambda is called on the spot so that OSTREL_TRY returns from it and not from the function:
  // the error ends up in environment_id.
  reads.environment_id = [&]() -> Result<std::optional<std::string>> {
    // A given id must be non-empty after trimming and must exist: "  " is an error and does not
    // fall back to the active environment. The fallback is used only when no id is given.
    if (given_environment_id) {
      std::string_view trimmed = core::text::trim(*given_environment_id);
      if (trimmed.empty()) return fail(AppError::validation("environment id cannot be empty"));
      OSTREL_TRY(workspace::get_workspace_on(*tx, workspace_id, false));
      OSTREL_TRY(workspace::variables::require_environment_on(*tx, workspace_id, trimmed));
      return std::optional<std::string>(std::string(trimmed));
    }
    OSTREL_TRY(workspace::get_workspace_on(*tx, workspace_id, false));
    return workspace::variables::active_environment_id_on(*tx, workspace_id);
  }();
  if (!*reads.environment_id) return reads;
  // Refers into reads, and the view resolver_environment below points at the same string, so reads
  // must not be moved before the resolver has been built.
  const std::optional<std::string>& environment_id = **reads.environment_id;

  // The workspace was read live in this snapshot above; script_environment's and the
  // resolver's own reads of it would give the same.
  reads.environment = [&]() -> Result<std::optional<WorkspaceEnvironment>> {
    if (!environment_id) return std::optional<WorkspaceEnvironment>();
    OSTREL_TRY_ASSIGN(WorkspaceEnvironment environment,
                      workspace::variables::get_environment_on(*tx, workspace_id, *environment_id, false));
    return std::optional<WorkspaceEnvironment>(std::move(environment));
  }();
  if (!*reads.environment) return reads;

  std::vector<ScriptVariable> temporary;
  temporary.reserve(input.temporary_variables.size());
  for (const KeyValue& kv : input.temporary_variables) temporary.push_back(script_variable_from_key_value(kv));
  std::optional<std::string_view> resolver_environment;
  if (environment_id) resolver_environment = *environment_id;
  reads.resolver = workspace::variable_resolver_on(*tx, workspace_id, resolver_environment, temporary);
  if (!*reads.resolver) return reads;
  // Nothing was written, so a rollback is enough to end the snapshot.
  OSTREL_TRY(tx.rollback());
  return reads;
}

}  // namespace

}  // namespace api_script_commands

using namespace api_script_commands;

Result<std::optional<WorkspaceEnvironment>> ApiCommands::script_environment(
    std::string_view workspace_id, std::optional<std::string_view> environment_id) const {
  // The one environment, not the workspace's list, in one read transaction.
  OSTREL_TRY_ASSIGN(storage::Transaction tx, pool().begin_read());
  // The workspace is looked up even when no environment is asked for, so a bad workspace id is an
  // error and not an empty result.
  OSTREL_TRY(workspace::get_workspace_on(*tx, workspace_id, false));
  if (!environment_id) return std::optional<WorkspaceEnvironment>();
  OSTREL_TRY_ASSIGN(WorkspaceEnvironment environment,
                    workspace::variables::get_environment_on(*tx, workspace_id, *environment_id, false));
  OSTREL_TRY(tx.rollback());
  return std::optional<WorkspaceEnvironment>(std::move(environment));
}

// Stores the variables a script left behind, as a merge of three states: what the script was given
// (environment), what it returned, and what is stored now (current). The inputs are built from the
// script's list alone, so a variable the script removed is not among them.
Result<std::vector<WorkspaceEnvironmentVariable>> ApiCommands::commit_script_environment(
    std::string_view workspace_id, const std::optional<WorkspaceEnvironment>& environment,
    const std::vector<ScriptVariable>& script_environment) const {
  if (!environment) return fail(AppError::validation("no active workspace environment is selected"));
  std::map<std::string, const WorkspaceEnvironmentVariable*, std::less<>> known;
  // The map holds pointers into environment, which the caller keeps alive for the whole call.
  for (const auto& v : environment->variables) known[v.key] = &v;
  // Reads the stored state afresh, since it may have changed while the script ran; an environment
  // that is gone by now ends in not_found.
  OSTREL_TRY_ASSIGN(auto environments, workspaces().list_environments(workspace_id));
  auto current = std::ranges::find_if(environments, [&](const auto& e) { return e.id == environment->id; });
  if (current == environments.end()) return fail(AppError::not_found("workspace environment"));

  std::vector<core::models::WorkspaceVariableInput> inputs;
  inputs.reserve(script_environment.size());
  for (std::size_t i = 0; i < script_environment.size(); ++i) {
    const ScriptVariable& entry = script_environment[i];
    core::models::WorkspaceVariableInput input;
    input.key = entry.key;
    input.is_enabled = entry.enabled;
    // The position in the script's list becomes the sort order, so the third entry gets 2. The cap
    // keeps the cast from turning negative.
    input.sort_order = static_cast<std::int64_t>(
        std::min<std::size_t>(i, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    input.value = entry.value;
    // Matching is by key. A known variable keeps its id, secret flag and description, which the
    // script's entries do not carry; a key the script renamed is therefore treated as new.
    if (auto it = known.find(entry.key); it != known.end()) {
      const WorkspaceEnvironmentVariable& was = *it->second;
      input.id = was.id;
      input.is_secret = was.is_secret;
      input.description = was.description;
      // Example: the script was given "a" and another command has since stored "b". If the script
      // returns "a", "b" is kept; if it returns "c", "c" is written.
      if (entry.value == was.value) {
        // Left as the script was given it: keep what another command may have stored since.
        auto now = std::ranges::find_if(current->variables, [&](const auto& v) { return v.id == was.id; });
        if (now != current->variables.end()) input.value = now->value;
      }
    } else {
      // A new variable has no earlier secret flag, so its key decides.
      input.is_secret = core::redaction::is_sensitive_key(entry.key);
    }
    inputs.push_back(std::move(input));
  }
  return WorkspaceCommands(*this).workspace_environment_variables_replace(workspace_id, environment->id,
                                                                          std::move(inputs));
}

// Runs the whole send: checks, pre-request script, variable resolution, exchange, post-response
// script and records. Failed setup steps come back as errors. A cancelled run, a failed
// pre-request script and a failed exchange come back as normal results, so that the caller still
// gets the script results gathered so far.
Result<RequestExecutionResult> ApiCommands::send_api_request_with_scripts_controlled_in_environment(
    ApiRequestInput input, std::string_view execution_id, std::optional<std::string_view> environment_id) const {
  // The lease lives until the function returns, so each way out frees the id. Until then a second
  // send with the same id is refused.
  OSTREL_TRY_ASSIGN(ApiExecutionLease lease, api_executions().register_execution(execution_id));
  const core::CancelToken token = lease.token();
  const ScriptExecutionResult skipped;

  // Without a pre-request script nothing runs before the exchange that could change what the
  // send reads, so it is read in one transaction; each result is looked at where it would
  // have been read.
  const bool has_pre_script = !core::text::is_blank(input.pre_request_script.value_or(""));
  std::optional<SendReads> reads;
  if (!has_pre_script) {
    OSTREL_TRY_ASSIGN(reads, read_send_state(*this, input, environment_id));
  }

  if (reads) {
    // Each stored Result is moved out once, at the step where the other branch would do its own
    // read. This keeps the order of errors the same with and without a pre-request script.
    OSTREL_TRY_ASSIGN(auto stored, std::move(*reads->timeout_setting));
    OSTREL_TRY_ASSIGN(input, api_send_reads::apply_timeout_setting(std::move(input), stored));
  } else {
    OSTREL_TRY_ASSIGN(input, resolve_desktop_api_timeout(std::move(input)));
  }
  // The token is checked again between later steps as well. Up to the exchange there is no
  // response to keep, so the plain cancelled result is enough.
  if (token.is_cancelled()) return cancelled_execution(skipped, skipped);
  const bool multipart = input.body_kind == "multipart-form-data";
  // The parsed definition is not kept; parsing here only makes a malformed body fail before any
  // script runs.
  if (multipart) {
    OSTREL_TRY(core::models::parse_multipart_definition(input.body));
  }
  // Both scripts are checked now, so a bad post-response script stops the send before the request
  // goes out.
  OSTREL_TRY(
      sr::validate_script_config(input.pre_request_script, input.post_response_script, input.script_schema_version));
  std::optional<std::string> resolved_id;
  std::optional<WorkspaceEnvironment> environment;
  if (reads) {
    // The order matters: environment is left unset only if environment_id failed, and that error
    // returns here before the next line reads through the optional.
    OSTREL_TRY_ASSIGN(resolved_id, std::move(*reads->environment_id));
    OSTREL_TRY_ASSIGN(environment, std::move(*reads->environment));
  } else {
    OSTREL_TRY_ASSIGN(resolved_id, resolve_api_environment_id(input.workspace_id, environment_id));
    OSTREL_TRY_ASSIGN(environment, script_environment(input.workspace_id, resolved_id));
  }

  std::vector<ScriptVariable> temporary;
  temporary.reserve(input.temporary_variables.size());
  for (const KeyValue& kv : input.temporary_variables) temporary.push_back(script_variable_from_key_value(kv));
  // A blank script runs nothing and sees none of its input but the request and the
  // variables, so the redactions are gathered only for a script that runs.
  sr::ScriptRunInput pre_input;
  if (has_pre_script) {
    // The secret values are empty because variables have not been resolved yet; the post-response
    // script gets the real list.
    pre_input = script_input(sr::ScriptPhase::PreRequest, input, environment, std::move(temporary), std::nullopt, {});
  } else {
    pre_input.phase = sr::ScriptPhase::PreRequest;
    pre_input.request = {input.method, input.url, input.headers, input.body};
    pre_input.variables = std::move(temporary);
  }
  auto pre = sr::run_script(pre_input, input.pre_request_script.value_or(""), &token);
  // A cancel error counts as a user's cancel only if this run's token is set. Otherwise it is
  // returned as an error below.
  if (!pre && pre.error().kind() == core::ErrorKind::ApiCancelled && token.is_cancelled()) {
    return cancelled_execution(skipped, skipped);
  }
  if (!pre) return fail(std::move(pre).error());
  if (token.is_cancelled()) return cancelled_execution(skipped, skipped);
  const ScriptExecutionResult pre_result = execution_result(*pre);
  // A script that failed or timed out ends the send: no request goes out, its environment changes
  // are not stored and no history row is written. The result has neither a response nor an
  // http_error, so the reason is found in pre_request.
  if (pre->status == ScriptExecutionStatus::Failed || pre->status == ScriptExecutionStatus::Timeout) {
    RequestExecutionResult r;
    r.pre_request = pre_result;
    return r;
  }
  if (token.is_cancelled()) return cancelled_execution(pre_result, skipped);
  // Checked before the commit below, so a refused body change leaves the environment as it was.
  if (multipart && pre->request.body_raw != input.body) {
    return fail(AppError::validation("Multipart body mutation from pre-request scripts is not supported yet."));
  }
  // The commit must come before the variables are resolved, because the resolution below reads the
  // stored environment and should see the script's new values. A cancel after this point does not
  // undo it.
  if (pre->environment_changed) {
    OSTREL_TRY(commit_script_environment(input.workspace_id, environment, pre->environment));
  }
  if (token.is_cancelled()) return cancelled_execution(pre_result, skipped);

  // Works on a copy, as later steps still read the workspace id, the post-response script and the
  // method from input.
  ApiRequestInput to_send = input;
  to_send.method = pre->request.method;
  to_send.url = pre->request.url;
  to_send.headers = pre->request.headers;
  to_send.body = pre->request.body_raw;
  // The script's list replaces the temporary variables and is not added to them, so one the script
  // deleted does not come back.
  to_send.temporary_variables.clear();
  for (const ScriptVariable& v : pre->variables)
    to_send.temporary_variables.push_back(key_value_from_script_variable(v));
  std::optional<ResolvedApiRequest> resolved_request;
  if (reads) {
    // The resolver was read with the input's temporary variables, which a blank script gives back unchanged.
    OSTREL_TRY_ASSIGN(auto resolver, std::move(*reads->resolver));
    OSTREL_TRY_ASSIGN(resolved_request, api_send_reads::resolve_request_with(*this, resolver, std::move(to_send)));
  } else {
    // Reads anew instead of using an earlier snapshot, since the pre-request script may have
    // changed the environment.
    OSTREL_TRY_ASSIGN(resolved_request, resolve_api_request_input_for_environment(resolved_id, to_send));
  }
  const ResolvedApiRequest resolved = std::move(*resolved_request);

  auto sent = api_client().send_deferring_history(resolved.input, token, resolved.secret_values);
  // A failed exchange is a normal result that carries the error's text and code beside the
  // pre-request outcome. The post-response script does not run, as it has no response to work on.
  if (!sent) {
    RequestExecutionResult r;
    r.http_error = sent.error().message();
    r.http_error_code = std::string(sent.error().code());
    r.pre_request = pre_result;
    return r;
  }
  // The history row is written on every way out from here. Before a post-response script it
  // is written at once, so that the exchange is on record whatever the script does; without
  // one it is written with the activity record in one transaction at the end, or alone where
  // the run stops before that.
  const http::ApiClientService::SentExchange exchange = std::move(*sent);
  // A reference into exchange, which therefore has to live, unmoved, until the function ends.
  const core::models::ApiResponse& response = exchange.response;
  bool history_written = false;
  // May be called from several exits: the flag is set only after a successful write and keeps the
  // row from being written twice.
  auto write_history = [&]() -> core::Status {
    if (history_written) return {};
    OSTREL_TRY(record_sent_history(*this, exchange));
    history_written = true;
    return {};
  };
  auto cancelled_with_response = [&](ScriptExecutionResult post) -> Result<RequestExecutionResult> {
    OSTREL_TRY(write_history());
    RequestExecutionResult r = cancelled_execution(pre_result, std::move(post));
    r.response = response;
    return r;
  };
  // The run's error; a failure to write the row as well is not reported over it.
  auto failed_with_response = [&](AppError error) -> Result<RequestExecutionResult> {
    (void)write_history();
    return fail(std::move(error));
  };
  const bool has_post_script = !core::text::is_blank(input.post_response_script.value_or(""));
  if (has_post_script) {
    // If the row cannot be written, the post-response script is not started and the failure is
    // reported as http_error.
    if (auto written = write_history(); !written) {
      RequestExecutionResult r;
      r.http_error = written.error().message();
      r.http_error_code = std::string(written.error().code());
      r.pre_request = pre_result;
      return r;
    }
  }
  if (token.is_cancelled()) return cancelled_with_response(skipped);

  // Without a post-response script nothing runs, so the environment is not read again.
  ScriptExecutionResult post_result;
  if (has_post_script) {
    // Loaded again because the pre-request script or another command may have changed the
    // environment since the first read.
    auto reloaded = script_environment(input.workspace_id, resolved_id);
    if (!reloaded) return failed_with_response(std::move(reloaded).error());
    // The script sees the request as it was sent, with variables filled in. The secret values used
    // for that are passed along, so that they join the redactions.
    auto post_input =
        script_input(sr::ScriptPhase::PostResponse, resolved.input, *reloaded, pre->variables,
                     sr::ScriptResponseContext::create(response.status, response.status_text, response.duration_ms,
                                                       response.headers, response.body),
                     resolved.secret_values);
    auto post = sr::run_script(post_input, input.post_response_script.value_or(""), &token);
    if (!post && post.error().kind() == core::ErrorKind::ApiCancelled && token.is_cancelled()) {
      return cancelled_with_response(skipped);
    }
    if (!post) return failed_with_response(std::move(post).error());
    post_result = execution_result(*post);
    if (token.is_cancelled()) return cancelled_with_response(post_result);
    // Only a successful script may change the environment. A failed one does not stop the send:
    // its status goes into the result and the activity. The merge starts from reloaded, which is
    // what this script was given, and not from the older environment.
    if (post->status == ScriptExecutionStatus::Success && post->environment_changed) {
      if (auto committed = commit_script_environment(input.workspace_id, *reloaded, post->environment); !committed)
        return failed_with_response(std::move(committed).error());
    }
  }
  // Last point at which a cancel counts. Without a post-response script the history row is then
  // written alone, and no send activity is recorded.
  if (token.is_cancelled()) return cancelled_with_response(post_result);

  core::json::Value details = core::json::Value::object();
  details.insert("method", input.method);
  details.insert("status", static_cast<unsigned>(response.status));
  details.insert("preScriptStatus", core::models::wire_name(pre_result.status));
  details.insert("postScriptStatus", core::models::wire_name(post_result.status));
  // With the row already stored, only the activity is left to write. Otherwise row and activity
  // share one commit. Either failure is returned as an error, even though the exchange itself
  // succeeded.
  if (history_written) {
    OSTREL_TRY(activity_log().record(input.workspace_id, "api.send_request", response.history_id, details));
  } else {
    OSTREL_TRY(record_sent_request(*this, input.workspace_id, exchange, details));
  }

  RequestExecutionResult r;
  r.response = response;
  r.pre_request = pre_result;
  r.post_response = post_result;
  return r;
}

}  // namespace ostrel::bus
