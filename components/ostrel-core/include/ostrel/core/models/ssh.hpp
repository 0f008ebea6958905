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

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::core::models {

// ---------------------------------------------------------------- connections and host keys

// A saved SSH connection, built from the joined `connections` / `ssh_connections` rows.
struct SshConnection {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_kind;  // "password", "private-key" or "none" (column auth_method)
  std::optional<std::string> key_path;
  std::optional<std::string> credential_ref;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 1;
  std::string sync_status;
  std::optional<std::string> remote_id;

  friend bool operator==(const SshConnection&, const SshConnection&) = default;
};
constexpr auto record_description(std::type_identity<SshConnection>) {
  using R = SshConnection;
  using record::field;
  return record::describe<R>(
      "SshConnection", record::Forms::Write, field("id", &R::id), field("workspaceId", &R::workspace_id),
      field("name", &R::name), field("host", &R::host), field("port", &R::port), field("username", &R::username),
      field("authKind", &R::auth_kind).page("SshAuthKind | (string & {})"), field("keyPath", &R::key_path),
      field("credentialRef", &R::credential_ref), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at), field("revision", &R::revision),
      field("syncStatus", &R::sync_status), field("remoteId", &R::remote_id));
}

// The argument of a connection save or test. `secret` (password or key passphrase) is the
// only clear-text secret; it never reaches a row or a reply.
struct SshConnectionInput {
  std::optional<std::string> id;
  std::string workspace_id;
  std::string name;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string username;
  std::string auth_kind;
  std::optional<std::string> key_path;
  std::optional<std::string> credential_ref;
  std::optional<std::string> secret;

  friend bool operator==(const SshConnectionInput&, const SshConnectionInput&) = default;
};
// Written with all ten keys, absent values as null (the secret included: this is an input,
// not a reply).
constexpr auto record_description(std::type_identity<SshConnectionInput>) {
  using R = SshConnectionInput;
  using record::field;
  return record::describe<R>(
             "SshConnectionInput", record::Forms::Json, field("id", &R::id), field("workspaceId", &R::workspace_id),
             field("name", &R::name), field("host", &R::host), field("port", &R::port), field("username", &R::username),
             field("authKind", &R::auth_kind).page("SshAuthKind | (string & {})"), field("keyPath", &R::key_path),
             field("credentialRef", &R::credential_ref), field("secret", &R::secret).as_secret())
      .page_input();
}

// The stored text of `ssh_connections.config_json`.
struct SshConnectionConfig {
  std::optional<std::string> key_path;

  friend bool operator==(const SshConnectionConfig&, const SshConnectionConfig&) = default;
};
constexpr auto record_description(std::type_identity<SshConnectionConfig>) {
  using R = SshConnectionConfig;
  return record::describe<R>("SshConnectionConfig", record::Forms::Read,
                             record::field("keyPath", &R::key_path).left_out_when_absent());
}
// Compact text; `keyPath` is left out when absent ("{}").
std::string to_config_text(const SshConnectionConfig& v);
// Reads the stored text: one JSON value, only white space after it; a key given twice fails.
json::ReadResult<SshConnectionConfig> ssh_connection_config_from_text(std::string_view text);

struct SshTestResult {
  bool ok = false;
  std::string message;
};
json::Value to_json(const SshTestResult& v);

// One command run once on a saved connection, without a terminal.
struct SshDiagnosticInput {
  std::string workspace_id;
  std::string connection_id;
  std::string command;  // as the caller gave it, untrimmed
  std::optional<std::uint64_t> timeout_ms;  // read limit; none: the default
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
json::Value to_json(const SshHostFingerprintInfo& v);

struct SshHostKeyInput {
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 0;
};
json::ReadStatus from_json(const json::Value& v, SshHostKeyInput& out);

struct SshKnownHostsImportInput {
  std::string workspace_id;
  std::string content;
};
json::ReadStatus from_json(const json::Value& v, SshKnownHostsImportInput& out);

struct SshKnownHostsExportInput {
  std::string workspace_id;
};
json::ReadStatus from_json(const json::Value& v, SshKnownHostsExportInput& out);

struct SshKnownHostsExportResult {
  std::string content;
  std::uint32_t entry_count = 0;
};
json::Value to_json(const SshKnownHostsExportResult& v);

struct SshKnownHostsImportResult {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> errors;
};
json::Value to_json(const SshKnownHostsImportResult& v);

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
json::Value to_json(const SshSessionSummary& v);

struct SshSessionEvent {
  std::string session_id;
  std::string kind;  // "output", "resize", ...
  std::string data;
  std::string created_at;

  friend bool operator==(const SshSessionEvent&, const SshSessionEvent&) = default;
};
json::Value to_json(const SshSessionEvent& v);

struct SshLogExport {
  std::string session_id;
  std::string filename;
  std::string content;
  std::uint64_t line_count = 0;
  bool redacted = false;

  friend bool operator==(const SshLogExport&, const SshLogExport&) = default;
};
json::Value to_json(const SshLogExport& v);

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
json::Value to_json(const SshCommandHistoryEntry& v);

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
json::ReadStatus from_json(const json::Value& v, SshCommandHistoryQuery& out);

// ---------------------------------------------------------------- terminal command arguments

struct SshConnectInput {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> secret;
};
json::ReadStatus from_json(const json::Value& v, SshConnectInput& out);

struct SshSessionInput {
  std::string workspace_id;
  std::string session_id;
  std::string data;
};
json::ReadStatus from_json(const json::Value& v, SshSessionInput& out);

struct SshResizeInput {
  std::string workspace_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
json::ReadStatus from_json(const json::Value& v, SshResizeInput& out);

struct SshCloseInput {
  std::string workspace_id;
  std::string session_id;
};
json::ReadStatus from_json(const json::Value& v, SshCloseInput& out);

struct SshReconnectCancelInput {
  std::string workspace_id;
  std::string session_id;
};
json::ReadStatus from_json(const json::Value& v, SshReconnectCancelInput& out);

struct SshLogExportInput {
  std::string workspace_id;
  std::string session_id;
};
json::ReadStatus from_json(const json::Value& v, SshLogExportInput& out);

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
