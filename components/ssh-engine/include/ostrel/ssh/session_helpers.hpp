// Small rules shared by the terminal session operations: the pending output buffer, the
// event journal, session lookups and the session log export.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh::session_helpers {

// Bytes of terminal text a live session keeps in memory before its oldest text is dropped.
inline constexpr std::size_t kMaxPendingOutputBytes = 524288;
// Events a live session journals; the oldest is dropped first.
inline constexpr std::size_t kMaxSessionEvents = 2000;

using SessionMap = std::map<std::string, SshSessionState, std::less<>>;

// Appends `text` and keeps the last kMaxPendingOutputBytes bytes, cut forward to the first
// byte that starts a UTF-8 character.
void append_pending_output(std::string& pending, std::string_view text);

// Appends the event, keeping the newest kMaxSessionEvents.
void record_session_event(SshSessionState& session, core::models::SshSessionEvent event);

// The ids a session call names: the workspace id's rules first, then the session id's.
core::Status validate_session_key(std::string_view workspace_id, std::string_view session_id);

// The live session of that workspace; NotFound "ssh session" otherwise (a session of
// another workspace reads exactly like a missing one).
core::Result<SshSessionState*> session_for_workspace_mut(SessionMap& sessions, std::string_view workspace_id,
                                                         std::string_view session_id);

// Validation "ssh session is not connected" unless the status is exactly "connected".
core::Status ensure_session_active(const SshSessionState& session);

// The core line redaction: (text, whether a line was replaced).
std::pair<std::string, bool> redact_ssh_log(std::string_view text);

// One line per event, "[createdAt] kind data" with the data redacted, joined by LF with no
// final line feed; `redacted` when a line was replaced now or "<redacted>" appears.
core::models::SshLogExport build_ssh_log_export(std::string_view session_id,
                                                const std::vector<core::models::SshSessionEvent>& events);

}  // namespace ostrel::ssh::session_helpers
