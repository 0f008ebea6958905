// Opening an interactive terminal session and testing a connection form.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "service_shared.hpp"
#include "session_stop.hpp"

namespace ostrel::ssh {

using core::models::SshConnectInput;
using core::models::SshTestResult;

namespace {

constexpr std::uint16_t kTestCols = 80;
constexpr std::uint16_t kTestRows = 24;

std::uint16_t clamp_size(std::optional<std::uint16_t> value, std::uint16_t fallback, std::uint16_t low,
                         std::uint16_t high) {
  return value ? std::clamp(*value, low, high) : fallback;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return diag::elapsed_ms(start, std::chrono::steady_clock::now());
}

core::json::Value connect_fields(const SshConnection& connection, bool with_host) {
  core::json::Value fields = core::json::Value::ordered_object();
  fields.insert("auth_method", connection.auth_kind);
  if (with_host) fields.insert("host", connection.host);
  fields.insert("port", static_cast<unsigned>(connection.port));
  return fields;
}

}  // namespace

Result<SshSessionSummary> SshService::connect_native(const SshConnection& connection, const SshConnectInput& input,
                                                     const BeforeSupervisor& before_supervisor) const {
  const std::string now = core::time::now_rfc3339();
  const std::string session_id = core::id::new_id();
  const std::uint16_t cols = clamp_size(input.cols, kDefaultCols, 20, 300);
  const std::uint16_t rows = clamp_size(input.rows, kDefaultRows, 8, 100);
  std::optional<std::string_view> password;
  if (input.secret) password = *input.secret;
  OSTREL_TRY_ASSIGN(NativeSshHandle handle, open_native_transport(connection, password, cols, rows));

  auto stop = std::make_shared<SupervisorStop>();
  SshSessionSummary summary;
  summary.session_id = session_id;
  summary.workspace_id = connection.workspace_id;
  summary.connection_id = connection.id;
  summary.status = std::string(kConnected);
  summary.reconnect_attempt = 0;
  summary.auth_kind = connection.auth_kind;
  summary.host = connection.host;
  summary.username = connection.username;
  summary.cols = cols;
  summary.rows = rows;
  summary.created_at = now;
  summary.updated_at = now;

  SshSessionState state;
  state.summary = summary;
  state.events.push_back(
      SshSessionEvent{session_id, "output",
                      fmt::format("Connected to {}@{} via native transport with {} auth. PTY {}x{} allocated.\r\n",
                                  summary.username, summary.host, summary.auth_kind, cols, rows),
                      now});
  state.native = handle;
  state.supervisor_stop = std::make_shared<SupervisorStopSender>(stop);
  register_session(session_id, std::move(state));
  // The supervisor flushes output into the history row from its first turn: the row and its
  // banner come first.
  if (before_supervisor) before_supervisor(summary);
  // Started after the insert, so it always finds its session; output that arrived meanwhile
  // waits in the channel's queue.
  spawn_native_supervisor(session_id, connection, std::move(handle), std::move(stop));
  return summary;
}

Result<SshSessionSummary> SshService::connect(const SshConnectInput& input) const {
  OSTREL_TRY(validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(validation::validate_connection_id(input.connection_id));
  OSTREL_TRY_ASSIGN(SshConnection connection, get_connection(input.workspace_id, input.connection_id));
  OSTREL_TRY(storage::validate_connection_ready_for_session(connection));

  const auto started = std::chrono::steady_clock::now();
  const auto fields = connect_fields(connection, true);
  diag::log_operation_event("ssh_connect_started", "ssh", "connect", "started", std::nullopt, std::nullopt, fields);
  std::optional<AppError> history_failed;
  auto summary = connect_native(connection, input, [&](const SshSessionSummary& s) {
    ostrel::storage::TerminalHistoryService history(db_);
    Status written = history.save_session(s);
    if (written) {
      written = history.append_output(
          s.workspace_id, s.session_id, s.connection_id,
          fmt::format("Connected to {}@{}. PTY {}x{} allocated.\r\n", s.username, s.host, s.cols, s.rows));
    }
    if (!written) history_failed = written.error();
  });
  if (!summary) {
    diag::log_operation_event("ssh_connect_failed", "ssh", "connect", "error", elapsed_ms(started),
                              diag::app_error_kind(summary.error()), fields);
    return summary;
  }
  diag::log_operation_event("ssh_connect_succeeded", "ssh", "connect", "ok", elapsed_ms(started), std::nullopt, fields);
  if (history_failed) return fail(std::move(*history_failed));
  return summary;
}

Result<SshTestResult> SshService::test_connection(const core::models::SshConnectionInput& input) const {
  OSTREL_TRY(validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY_ASSIGN(auto values, storage::input_to_storage(input));

  const std::string now = core::time::now_rfc3339();
  SshConnection connection;
  connection.id = core::id::new_uuid_v4();
  connection.workspace_id = input.workspace_id;
  connection.name = std::string(core::text::trim(input.name));
  connection.auth_kind = std::move(values.auth_method);
  storage::copy_fields(std::move(values), connection);
  connection.credential_ref = input.credential_ref;
  connection.created_at = now;
  connection.updated_at = now;
  connection.revision = 0;
  connection.sync_status = "new";

  const auto started = std::chrono::steady_clock::now();
  const auto fields = connect_fields(connection, false);
  diag::log_operation_event("ssh_test_started", "ssh", "test_connection", "started", std::nullopt, std::nullopt,
                            fields);
  SshConnectInput connect_input;
  connect_input.workspace_id = input.workspace_id;
  connect_input.connection_id = connection.id;
  connect_input.secret = input.secret;
  connect_input.cols = kTestCols;
  connect_input.rows = kTestRows;
  auto summary = connect_native(connection, connect_input);
  if (!summary) {
    diag::log_operation_event("ssh_test_failed", "ssh", "test_connection", "error", elapsed_ms(started),
                              diag::app_error_kind(summary.error()), fields);
    return SshTestResult{false, summary.error().message()};
  }
  diag::log_operation_event("ssh_test_succeeded", "ssh", "test_connection", "ok", elapsed_ms(started), std::nullopt,
                            fields);
  (void)close_session(input.workspace_id, summary->session_id);
  return SshTestResult{true, fmt::format("Connected to {}@{} successfully", connection.username, connection.host)};
}

}  // namespace ostrel::ssh
