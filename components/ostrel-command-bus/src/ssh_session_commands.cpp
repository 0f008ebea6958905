// SSH terminal sessions: open, test, close and reconnect cancel, outside domain commands,
// with the activities of connects, tests and closes (recorded once the engine succeeded).
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

namespace {

constexpr std::string_view kConnectAction = "ssh.session.connect";
constexpr std::string_view kTestAction = "ssh.connection.test";
constexpr std::string_view kCloseAction = "ssh.session.close";

}  // namespace

Result<core::models::SshSessionSummary> SshCommands::connect_ssh_session(core::models::SshConnectInput input) const {
  OSTREL_TRY_ASSIGN(auto summary, impl_->ssh->connect(input));
  Value details = Value::ordered_object();
  details.insert("connectionId", summary.connection_id);
  OSTREL_TRY(impl_->activity_log.record(summary.workspace_id, kConnectAction, summary.session_id, details));
  return summary;
}

Result<core::models::SshTestResult> SshCommands::test_ssh_connection(core::models::SshConnectionInput input) const {
  OSTREL_TRY_ASSIGN(auto result, impl_->ssh->test_connection(input));
  Value details = Value::ordered_object();
  details.insert("ok", result.ok);
  const std::string target = input.id.value_or(input.host);
  OSTREL_TRY(impl_->activity_log.record(input.workspace_id, kTestAction, target, details));
  return result;
}

Result<core::models::SshSessionSummary> SshCommands::close_ssh_session(std::string_view workspace_id,
                                                                       std::string_view session_id) const {
  OSTREL_TRY_ASSIGN(auto summary, impl_->ssh->close_session(workspace_id, session_id));
  Value details = Value::ordered_object();
  details.insert("connectionId", summary.connection_id);
  OSTREL_TRY(impl_->activity_log.record(workspace_id, kCloseAction, session_id, details));
  return summary;
}

Result<core::models::SshSessionSummary> SshCommands::cancel_ssh_reconnect(std::string_view workspace_id,
                                                                          std::string_view session_id) const {
  return impl_->ssh->cancel_reconnect(workspace_id, session_id);
}

}  // namespace ostrel::bus
