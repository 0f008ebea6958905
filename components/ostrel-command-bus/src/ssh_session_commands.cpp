// SSH terminal sessions: open, test, close and reconnect cancel, outside domain commands.
#include "bus_impl.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

Result<core::models::SshSessionSummary> CommandBus::ssh_session_connect(core::models::SshConnectInput input) const {
  return impl_->ssh->connect(input);
}

Result<core::models::SshTestResult> CommandBus::ssh_connection_test(core::models::SshConnectionInput input) const {
  return impl_->ssh->test_connection(input);
}

Result<core::models::SshSessionSummary> CommandBus::ssh_session_close(std::string_view workspace_id,
                                                                      std::string_view session_id) const {
  return impl_->ssh->close_session(workspace_id, session_id);
}

Result<core::models::SshSessionSummary> CommandBus::ssh_session_reconnect_cancel(std::string_view workspace_id,
                                                                                 std::string_view session_id) const {
  return impl_->ssh->cancel_reconnect(workspace_id, session_id);
}

}  // namespace ostrel::bus
