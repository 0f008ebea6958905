// SSH connection, host-key and known-hosts records, and the records of terminal sessions,
// their events, log exports and the SSH command history.
//
// Writers: `to_json` builds an object whose keys follow the declared field order (print it
// with json::to_string / to_json_text for the compact text; call .sorted() for the
// in-memory value form). Readers: `from_json` over a JSON object (json::read_as,
// core::from_value). Row readers: `T::from_row` over a row of the local database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/shared_fields.hpp"

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::core::models {

// ---------------------------------------------------------------- connections and host keys

// A saved SSH connection, built from the joined `connections` / `ssh_connections` rows.
struct SshConnection {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_connection.def"

  friend bool operator==(const SshConnection&, const SshConnection&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshConnection, "SshConnection", record::Forms::Write
#include "ostrel/core/entities/ssh_connection.def"

// The argument of a connection save or test. `secret` (password or key passphrase) is the
// only clear-text secret; it never reaches a row or a reply.
struct SshConnectionInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_connection.def"

  friend bool operator==(const SshConnectionInput&, const SshConnectionInput&) = default;
};
// Written with every key, absent values as null (the secret included: this is an input, not a
// reply).
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION input, SshConnectionInput, "SshConnectionInput", record::Forms::Json
#include "ostrel/core/entities/ssh_connection.def"
// copy_fields(connection, input): the fields a saved connection and its input share; the id
// and the port (optional in the input) are the caller's, the secret stays none.
#define OSTREL_ENTITY_COPY reply, SshConnection, input, SshConnectionInput, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

// The stored text of `ssh_connections.config_json`.
struct SshConnectionConfig {
#define OSTREL_ENTITY_MEMBERS config
#include "ostrel/core/entities/ssh_connection.def"

  friend bool operator==(const SshConnectionConfig&, const SshConnectionConfig&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION config, SshConnectionConfig, "SshConnectionConfig", record::Forms::Read
#include "ostrel/core/entities/ssh_connection.def"
// Compact text; `keyPath` is left out when absent ("{}").
std::string to_config_text(const SshConnectionConfig& v);
// Reads the stored text: one JSON value, only white space after it; a key given twice fails.
json::ReadResult<SshConnectionConfig> ssh_connection_config_from_text(std::string_view text);

struct SshTestResult {
  bool ok = false;
  std::string message;
};
constexpr auto record_description(std::type_identity<SshTestResult>) {
  using R = SshTestResult;
  return record::describe<R>("SshTestResult", record::Forms::Write, record::field("ok", &R::ok),
                             record::field("message", &R::message));
}

// What a saved connection reaches: {host, port, username}. A confirmation is bound to it.
json::Value connection_target(const SshConnection& connection);

// One command run once on a saved connection, without a terminal.
struct SshDiagnosticInput {
  std::string workspace_id;
  std::string connection_id;
  std::string command;  // as the caller gave it, untrimmed
  std::optional<std::uint64_t> timeout_ms;  // read limit; none: the default
  // Set by a caller whose confirmation was given for the host the connection reached then
  // (connection_target): the command runs only while the saved connection still reaches
  // it, else RowConflict.
  std::optional<json::Value> expected_target;
};

struct SshDiagnosticResult {
  std::string connection_id;
  std::string command;  // the validated, trimmed command as sent (never redacted)
  std::string stdout_text;  // lossy UTF-8, sensitive lines redacted
  std::string stderr_text;
  std::optional<std::int32_t> exit_status;
  bool truncated = false;  // output cut at the cap, or the read limit ended the read
};

// A host key trusted for one workspace, host and port.
struct SshHostFingerprintInfo {
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 22;
  std::string fingerprint;
  std::string created_at;

  friend bool operator==(const SshHostFingerprintInfo&, const SshHostFingerprintInfo&) = default;
};
constexpr auto record_description(std::type_identity<SshHostFingerprintInfo>) {
  using R = SshHostFingerprintInfo;
  using record::field;
  return record::describe<R>("SshHostFingerprintInfo", record::Forms::Write, field("workspaceId", &R::workspace_id),
                             field("host", &R::host), field("port", &R::port), field("fingerprint", &R::fingerprint),
                             field("createdAt", &R::created_at));
}

struct SshHostKeyInput {
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 0;
};
constexpr auto record_description(std::type_identity<SshHostKeyInput>) {
  using R = SshHostKeyInput;
  using record::field;
  return record::describe<R>("SshHostKeyInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("host", &R::host), field("port", &R::port));
}

struct SshKnownHostsImportInput {
  std::string workspace_id;
  std::string content;
};
constexpr auto record_description(std::type_identity<SshKnownHostsImportInput>) {
  using R = SshKnownHostsImportInput;
  return record::describe<R>("SshKnownHostsImportInput", record::Forms::Read,
                             record::field("workspaceId", &R::workspace_id), record::field("content", &R::content));
}

struct SshKnownHostsExportInput {
  std::string workspace_id;
};
constexpr auto record_description(std::type_identity<SshKnownHostsExportInput>) {
  using R = SshKnownHostsExportInput;
  return record::describe<R>("SshKnownHostsExportInput", record::Forms::Read,
                             record::field("workspaceId", &R::workspace_id));
}

struct SshKnownHostsExportResult {
  std::string content;
  std::uint32_t entry_count = 0;
};
constexpr auto record_description(std::type_identity<SshKnownHostsExportResult>) {
  using R = SshKnownHostsExportResult;
  return record::describe<R>("SshKnownHostsExportResult", record::Forms::Write, record::field("content", &R::content),
                             record::field("entryCount", &R::entry_count));
}

struct SshKnownHostsImportResult {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> errors;
};
constexpr auto record_description(std::type_identity<SshKnownHostsImportResult>) {
  using R = SshKnownHostsImportResult;
  using record::field;
  return record::describe<R>("SshKnownHostsImportResult", record::Forms::Write, field("imported", &R::imported),
                             field("skipped", &R::skipped), field("errors", &R::errors));
}

// ---------------------------------------------------------------- terminal sessions

// The state of one live terminal session.
struct SshSessionSummary {
  std::string session_id;
  std::string workspace_id;
  std::string connection_id;
  std::string status;  // "connected", "degraded", "reconnecting", "failed", "disconnected"
  std::uint8_t reconnect_attempt = 0;
  std::string auth_kind;
  std::string host;
  std::string username;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SshSessionSummary&, const SshSessionSummary&) = default;
};
constexpr auto record_description(std::type_identity<SshSessionSummary>) {
  using R = SshSessionSummary;
  using record::field;
  return record::describe<R>("SshSessionSummary", record::Forms::Write, field("sessionId", &R::session_id),
                             field("workspaceId", &R::workspace_id), field("connectionId", &R::connection_id),
                             field("status", &R::status).page("SshSessionStatus | (string & {})"),
                             field("reconnectAttempt", &R::reconnect_attempt), shared_fields::auth_kind<R>(),
                             field("host", &R::host), field("username", &R::username), field("cols", &R::cols),
                             field("rows", &R::rows), field("createdAt", &R::created_at),
                             field("updatedAt", &R::updated_at));
}

struct SshSessionEvent {
  std::string session_id;
  std::string kind;  // "output", "resize", ...
  std::string data;
  std::string created_at;

  friend bool operator==(const SshSessionEvent&, const SshSessionEvent&) = default;
};
constexpr auto record_description(std::type_identity<SshSessionEvent>) {
  using R = SshSessionEvent;
  using record::field;
  return record::describe<R>("SshSessionEvent", record::Forms::Write, field("sessionId", &R::session_id),
                             field("kind", &R::kind), field("data", &R::data), field("createdAt", &R::created_at));
}

struct SshLogExport {
  std::string session_id;
  std::string filename;
  std::string content;
  std::uint64_t line_count = 0;
  bool redacted = false;

  friend bool operator==(const SshLogExport&, const SshLogExport&) = default;
};
constexpr auto record_description(std::type_identity<SshLogExport>) {
  using R = SshLogExport;
  using record::field;
  return record::describe<R>("SshLogExport", record::Forms::Write, field("sessionId", &R::session_id),
                             field("filename", &R::filename), field("content", &R::content),
                             field("lineCount", &R::line_count), field("redacted", &R::redacted));
}

// One row of `ssh_command_history`.
struct SshCommandHistoryEntry {
  std::string id;
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> session_id;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int64_t> duration_ms;
  bool redacted = false;
  std::string executed_at;

  // Reads the columns id, workspace_id, connection_id, session_id, command, cwd,
  // exit_code, duration_ms, redacted and executed_at by name. A missing column, NULL in a
  // non-null column, a value of another storage type or an exit code beyond i32 is a
  // Database error naming the column.
  static Result<SshCommandHistoryEntry> from_row(const sqlite::Row& row);

  friend bool operator==(const SshCommandHistoryEntry&, const SshCommandHistoryEntry&) = default;
};
constexpr auto record_description(std::type_identity<SshCommandHistoryEntry>) {
  using R = SshCommandHistoryEntry;
  using record::field;
  return record::describe<R>("SshCommandHistoryEntry", record::Forms::Write | record::Forms::Row, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("connectionId", &R::connection_id),
                             field("sessionId", &R::session_id), field("command", &R::command), field("cwd", &R::cwd),
                             field("exitCode", &R::exit_code), field("durationMs", &R::duration_ms),
                             field("redacted", &R::redacted), field("executedAt", &R::executed_at));
}

// The filter of a command-history listing; the list operation gives it its meaning.
struct SshCommandHistoryQuery {
  std::string workspace_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> search;
  std::optional<std::int64_t> limit;
  bool include_redacted = false;
  std::optional<std::string> since;
  std::optional<std::string> until;

  friend bool operator==(const SshCommandHistoryQuery&, const SshCommandHistoryQuery&) = default;
};
constexpr auto record_description(std::type_identity<SshCommandHistoryQuery>) {
  using R = SshCommandHistoryQuery;
  using record::field;
  return record::describe<R>("SshCommandHistoryQuery", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("connectionId", &R::connection_id), field("search", &R::search),
                             field("limit", &R::limit),
                             field("includeRedacted", &R::include_redacted).defaulted().optional_on_page(),
                             field("since", &R::since).page_comment("RFC 3339 texts."), field("until", &R::until))
      .page_input();
}

// ---------------------------------------------------------------- terminal command arguments

// The fields of the session inputs that hold only the workspace and session ids.
template <class R>
constexpr auto session_ref_fields() {
  return record::fields(record::field("workspaceId", &R::workspace_id), record::field("sessionId", &R::session_id));
}

struct SshConnectInput {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> secret;
};
constexpr auto record_description(std::type_identity<SshConnectInput>) {
  using R = SshConnectInput;
  using record::field;
  return record::describe<R>("SshConnectInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("connectionId", &R::connection_id), field("cols", &R::cols), field("rows", &R::rows),
                             field("secret", &R::secret).as_secret());
}

struct SshSessionInput {
  std::string workspace_id;
  std::string session_id;
  std::string data;
};
constexpr auto record_description(std::type_identity<SshSessionInput>) {
  using R = SshSessionInput;
  using record::field;
  return record::describe<R>("SshSessionInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("data", &R::data));
}

struct SshResizeInput {
  std::string workspace_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
constexpr auto record_description(std::type_identity<SshResizeInput>) {
  using R = SshResizeInput;
  using record::field;
  return record::describe<R>("SshResizeInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("cols", &R::cols), field("rows", &R::rows));
}

struct SshCloseInput {
  std::string workspace_id;
  std::string session_id;
};
constexpr auto record_description(std::type_identity<SshCloseInput>) {
  return record::describe<SshCloseInput>("SshCloseInput", record::Forms::Read, session_ref_fields<SshCloseInput>());
}

struct SshReconnectCancelInput {
  std::string workspace_id;
  std::string session_id;
};
constexpr auto record_description(std::type_identity<SshReconnectCancelInput>) {
  return record::describe<SshReconnectCancelInput>("SshReconnectCancelInput", record::Forms::Read,
                                                   session_ref_fields<SshReconnectCancelInput>());
}

struct SshLogExportInput {
  std::string workspace_id;
  std::string session_id;
};
constexpr auto record_description(std::type_identity<SshLogExportInput>) {
  return record::describe<SshLogExportInput>("SshLogExportInput", record::Forms::Read,
                                             session_ref_fields<SshLogExportInput>());
}

// ---------------------------------------------------------------- narrowing

// Clamp a stored 64-bit integer into the narrower fields of a session summary
// (reconnect attempt 0..255, columns and rows 0..65535).
constexpr std::uint8_t saturate_u8(std::int64_t v) noexcept {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint8_t>(v);
}
constexpr std::uint16_t saturate_u16(std::int64_t v) noexcept {
  return v < 0 ? 0 : v > 65535 ? 65535 : static_cast<std::uint16_t>(v);
}

}  // namespace ostrel::core::models
