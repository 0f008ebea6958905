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

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_connection_test.def", result, SshTestResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// What a saved connection reaches and as whom: {authKind, host, keyPath (null when none),
// port, username}. A confirmation is bound to it.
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
  // The time-out sentence when the read limit stopped the command: the output is what came
  // before, and there is no exit status.
  std::optional<std::string> stopped_at_limit;
};

// A host key trusted for one workspace, host and port.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_host_key.def", reply, SshHostFingerprintInfo, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_host_key.def", input, SshHostKeyInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_known_hosts.def", input, SshKnownHostsImportInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_known_hosts.def", ref, SshKnownHostsExportInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_known_hosts.def", listing, SshKnownHostsExportResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_known_hosts.def", result, SshKnownHostsImportResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- terminal sessions

// The state of one live terminal session.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", reply, SshSessionSummary, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", event, SshSessionEvent, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", log, SshLogExport, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// One row of `ssh_command_history`. Its from_row reads the columns id, workspace_id,
// connection_id, session_id, command, cwd, exit_code, duration_ms, redacted and executed_at
// by name. A missing column, NULL in a non-null column, a value of another storage type or
// an exit code beyond i32 is a Database error naming the column.
#define OSTREL_ENTITY_RECORD_BODY static Result<SshCommandHistoryEntry> from_row(const sqlite::Row& row);
#define OSTREL_ENTITY_RECORD                                                     \
  "ostrel/core/entities/ssh_command_history.def", reply, SshCommandHistoryEntry, \
      record::Forms::Write | record::Forms::Row
#include "ostrel/core/entity_record.inc"

// The filter of a command-history listing; the list operation gives it its meaning.
#define OSTREL_ENTITY_RECORD_THEN .page_input()
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/ssh_command_history.def", query, SshCommandHistoryQuery, record::Forms::Read
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- terminal command arguments

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", connect, SshConnectInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", input, SshSessionInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", resize, SshResizeInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", ref, SshCloseInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", ref, SshReconnectCancelInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/ssh_session.def", ref, SshLogExportInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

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
