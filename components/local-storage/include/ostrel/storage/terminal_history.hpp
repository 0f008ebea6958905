// The terminal history: per interactive SSH session one row of `ssh_terminal_history`,
// holding the session's summary and the masked tail (at most 256 KiB) of its output. This
// service is the only writer of that table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/shared_fields.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage {

namespace terminal_history {

// Bytes of output kept per session (UTF-8 bytes).
inline constexpr std::size_t kMaxOutputBytes = 262144;
// Sessions returned by a listing.
inline constexpr std::int64_t kListLimit = 20;

// Validation errors for ids that are empty or only white space; ids are never trimmed.
core::Status validate_workspace_id(std::string_view workspace_id);
core::Status validate_session_id(std::string_view session_id);
core::Status validate_connection_id(std::string_view connection_id);
// The three checks in this order; the first failure is returned.
core::Status validate_identity(std::string_view workspace_id, std::string_view session_id,
                               std::string_view connection_id);

// Replaces every line whose body (ASCII case ignored) holds a credential marker by
// "<redacted>", keeping its line ending (LF or CRLF). Other lines stay byte for byte.
std::string redact_terminal_output(std::string_view text);

// The last at most `limit` bytes of text, starting at a character boundary.
std::string retain_utf8_tail(std::string_view text, std::size_t limit);

}  // namespace terminal_history

// The twelve summary columns of a stored row, with the stored (wide) numbers.
// Its to_summary is the summary a listing reports: a live status reads as "disconnected",
// numbers clamped.
#define OSTREL_ENTITY_RECORD_BODY                                               \
  static core::Result<PersistedSession> from_row(const core::sqlite::Row& row); \
  core::models::SshSessionSummary to_summary() const;
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", row, PersistedSession, core::record::Forms::Row
#include "ostrel/core/entity_record.inc"

class TerminalHistoryService {
 public:
  explicit TerminalHistoryService(LocalDb db) : db_(std::move(db)) {}

  // Creates the session's row, or updates the summary of an existing one, keeping its
  // output and creation time.
  core::Status save_session(const core::models::SshSessionSummary& summary) const;

  // Masks the output and appends it to the session's kept tail. The read and the write run
  // in one immediate transaction, so concurrent appends to one session all land. A line
  // that arrives in several chunks is masked as a whole: the stored tail's unfinished last
  // line is masked again together with the new output. NotFound when the session has no
  // row for these three ids.
  core::Status append_output(std::string_view workspace_id, std::string_view session_id, std::string_view connection_id,
                             std::string_view output) const;

  // Sets status, reconnect attempt, size and update time; a missing row is not an error.
  core::Status update_session(const core::models::SshSessionSummary& summary) const;

  // The 20 most recently updated sessions of the workspace, newest first.
  core::Result<std::vector<core::models::SshSessionSummary>> list_sessions(std::string_view workspace_id) const;

  // One session among those list_sessions returns; NotFound "ssh session" otherwise.
  core::Result<core::models::SshSessionSummary> get_session(std::string_view workspace_id,
                                                            std::string_view session_id) const;

  core::Status delete_connection_history(std::string_view workspace_id, std::string_view connection_id) const;

  // The stored output as one "output" event, or nothing when there is none.
  core::Result<std::vector<core::models::SshSessionEvent>> hydrate(std::string_view workspace_id,
                                                                   std::string_view session_id) const;

 private:
  LocalDb db_;
};

}  // namespace ostrel::storage
