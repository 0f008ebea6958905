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
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_host_key.def"

  friend bool operator==(const SshHostFingerprintInfo&, const SshHostFingerprintInfo&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshHostFingerprintInfo, "SshHostFingerprintInfo", record::Forms::Write
#include "ostrel/core/entities/ssh_host_key.def"

struct SshHostKeyInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_host_key.def"
};
#define OSTREL_ENTITY_DESCRIPTION input, SshHostKeyInput, "SshHostKeyInput", record::Forms::Read
#include "ostrel/core/entities/ssh_host_key.def"

struct SshKnownHostsImportInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_known_hosts.def"
};
#define OSTREL_ENTITY_DESCRIPTION input, SshKnownHostsImportInput, "SshKnownHostsImportInput", record::Forms::Read
#include "ostrel/core/entities/ssh_known_hosts.def"

struct SshKnownHostsExportInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/ssh_known_hosts.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SshKnownHostsExportInput, "SshKnownHostsExportInput", record::Forms::Read
#include "ostrel/core/entities/ssh_known_hosts.def"

struct SshKnownHostsExportResult {
#define OSTREL_ENTITY_MEMBERS listing
#include "ostrel/core/entities/ssh_known_hosts.def"
};
#define OSTREL_ENTITY_DESCRIPTION listing, SshKnownHostsExportResult, "SshKnownHostsExportResult", record::Forms::Write
#include "ostrel/core/entities/ssh_known_hosts.def"

struct SshKnownHostsImportResult {
#define OSTREL_ENTITY_MEMBERS result
#include "ostrel/core/entities/ssh_known_hosts.def"
};
#define OSTREL_ENTITY_DESCRIPTION result, SshKnownHostsImportResult, "SshKnownHostsImportResult", record::Forms::Write
#include "ostrel/core/entities/ssh_known_hosts.def"

// ---------------------------------------------------------------- terminal sessions

// The state of one live terminal session.
struct SshSessionSummary {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_session.def"

  friend bool operator==(const SshSessionSummary&, const SshSessionSummary&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SshSessionSummary, "SshSessionSummary", record::Forms::Write
#include "ostrel/core/entities/ssh_session.def"

struct SshSessionEvent {
#define OSTREL_ENTITY_MEMBERS event
#include "ostrel/core/entities/ssh_session.def"

  friend bool operator==(const SshSessionEvent&, const SshSessionEvent&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION event, SshSessionEvent, "SshSessionEvent", record::Forms::Write
#include "ostrel/core/entities/ssh_session.def"

struct SshLogExport {
#define OSTREL_ENTITY_MEMBERS log
#include "ostrel/core/entities/ssh_session.def"

  friend bool operator==(const SshLogExport&, const SshLogExport&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION log, SshLogExport, "SshLogExport", record::Forms::Write
#include "ostrel/core/entities/ssh_session.def"

// One row of `ssh_command_history`.
struct SshCommandHistoryEntry {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/ssh_command_history.def"

  // Reads the columns id, workspace_id, connection_id, session_id, command, cwd,
  // exit_code, duration_ms, redacted and executed_at by name. A missing column, NULL in a
  // non-null column, a value of another storage type or an exit code beyond i32 is a
  // Database error naming the column.
  static Result<SshCommandHistoryEntry> from_row(const sqlite::Row& row);

  friend bool operator==(const SshCommandHistoryEntry&, const SshCommandHistoryEntry&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  reply, SshCommandHistoryEntry, "SshCommandHistoryEntry", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/ssh_command_history.def"

// The filter of a command-history listing; the list operation gives it its meaning.
struct SshCommandHistoryQuery {
#define OSTREL_ENTITY_MEMBERS query
#include "ostrel/core/entities/ssh_command_history.def"

  friend bool operator==(const SshCommandHistoryQuery&, const SshCommandHistoryQuery&) = default;
};
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION query, SshCommandHistoryQuery, "SshCommandHistoryQuery", record::Forms::Read
#include "ostrel/core/entities/ssh_command_history.def"

// ---------------------------------------------------------------- terminal command arguments

struct SshConnectInput {
#define OSTREL_ENTITY_MEMBERS connect
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION connect, SshConnectInput, "SshConnectInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

struct SshSessionInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION input, SshSessionInput, "SshSessionInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

struct SshResizeInput {
#define OSTREL_ENTITY_MEMBERS resize
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION resize, SshResizeInput, "SshResizeInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

struct SshCloseInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SshCloseInput, "SshCloseInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

struct SshReconnectCancelInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SshReconnectCancelInput, "SshReconnectCancelInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

struct SshLogExportInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/ssh_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SshLogExportInput, "SshLogExportInput", record::Forms::Read
#include "ostrel/core/entities/ssh_session.def"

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
