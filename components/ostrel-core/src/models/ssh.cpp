#include "ostrel/core/models/ssh.hpp"

#include "models/conn_records_util.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

using json::RecordReader;
using json::Value;

// ---------------------------------------------------------------- connections and host keys

std::string to_config_text(const SshConnectionConfig& v) { return json::to_string(record::write_json(v)); }

json::ReadResult<SshConnectionConfig> ssh_connection_config_from_text(std::string_view text) {
  return from_json_text<SshConnectionConfig>(text);
}

Value to_json(const SshTestResult& v) {
  Value o = Value::ordered_object();
  o.insert("ok", v.ok);
  o.insert("message", v.message);
  return o;
}

Value to_json(const SshHostFingerprintInfo& v) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", v.workspace_id);
  o.insert("host", v.host);
  o.insert("port", v.port);
  o.insert("fingerprint", v.fingerprint);
  o.insert("createdAt", v.created_at);
  return o;
}

json::ReadStatus from_json(const Value& v, SshHostKeyInput& out) {
  return read_record(v, "SshHostKeyInput", {"workspaceId", "host", "port"}, out,
                     [](SshHostKeyInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("host", t.host);
                       r.required("port", t.port);
                     });
}

json::ReadStatus from_json(const Value& v, SshKnownHostsImportInput& out) {
  return read_record(v, "SshKnownHostsImportInput", {"workspaceId", "content"}, out,
                     [](SshKnownHostsImportInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("content", t.content);
                     });
}

json::ReadStatus from_json(const Value& v, SshKnownHostsExportInput& out) {
  return read_record(v, "SshKnownHostsExportInput", {"workspaceId"}, out,
                     [](SshKnownHostsExportInput& t, RecordReader& r) { r.required("workspaceId", t.workspace_id); });
}

Value to_json(const SshKnownHostsExportResult& v) {
  Value o = Value::ordered_object();
  o.insert("content", v.content);
  o.insert("entryCount", v.entry_count);
  return o;
}

Value to_json(const SshKnownHostsImportResult& v) {
  Value o = Value::ordered_object();
  o.insert("imported", v.imported);
  o.insert("skipped", v.skipped);
  o.insert("errors", detail::string_list(v.errors));
  return o;
}

// ---------------------------------------------------------------- terminal sessions

Value to_json(const SshSessionSummary& v) {
  Value o = Value::ordered_object();
  o.insert("sessionId", v.session_id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("connectionId", v.connection_id);
  o.insert("status", v.status);
  o.insert("reconnectAttempt", static_cast<unsigned>(v.reconnect_attempt));
  o.insert("authKind", v.auth_kind);
  o.insert("host", v.host);
  o.insert("username", v.username);
  o.insert("cols", static_cast<unsigned>(v.cols));
  o.insert("rows", static_cast<unsigned>(v.rows));
  o.insert("createdAt", v.created_at);
  o.insert("updatedAt", v.updated_at);
  return o;
}

Value to_json(const SshSessionEvent& v) {
  Value o = Value::ordered_object();
  o.insert("sessionId", v.session_id);
  o.insert("kind", v.kind);
  o.insert("data", v.data);
  o.insert("createdAt", v.created_at);
  return o;
}

Value to_json(const SshLogExport& v) {
  Value o = Value::ordered_object();
  o.insert("sessionId", v.session_id);
  o.insert("filename", v.filename);
  o.insert("content", v.content);
  o.insert("lineCount", v.line_count);
  o.insert("redacted", v.redacted);
  return o;
}

Result<SshCommandHistoryEntry> SshCommandHistoryEntry::from_row(const sqlite::Row& row) {
  SshCommandHistoryEntry e;
  OSTREL_TRY_ASSIGN(e.id, row.text("id"));
  OSTREL_TRY_ASSIGN(e.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(e.connection_id, row.text("connection_id"));
  OSTREL_TRY_ASSIGN(e.session_id, row.opt_text("session_id"));
  OSTREL_TRY_ASSIGN(e.command, row.text("command"));
  OSTREL_TRY_ASSIGN(e.cwd, row.opt_text("cwd"));
  OSTREL_TRY_ASSIGN(e.exit_code, detail::opt_i32(row, "exit_code"));
  OSTREL_TRY_ASSIGN(e.duration_ms, row.opt_i64("duration_ms"));
  OSTREL_TRY_ASSIGN(e.redacted, row.boolean("redacted"));
  OSTREL_TRY_ASSIGN(e.executed_at, row.text("executed_at"));
  return e;
}

Value to_json(const SshCommandHistoryEntry& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("connectionId", v.connection_id);
  o.insert("sessionId", json_or_null(v.session_id));
  o.insert("command", v.command);
  o.insert("cwd", json_or_null(v.cwd));
  o.insert("exitCode", json_or_null(v.exit_code));
  o.insert("durationMs", json_or_null(v.duration_ms));
  o.insert("redacted", v.redacted);
  o.insert("executedAt", v.executed_at);
  return o;
}

json::ReadStatus from_json(const Value& v, SshCommandHistoryQuery& out) {
  return read_record(v, "SshCommandHistoryQuery",
                     {"workspaceId", "connectionId", "search", "limit", "includeRedacted", "since", "until"}, out,
                     [](SshCommandHistoryQuery& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.optional("connectionId", t.connection_id);
                       r.optional("search", t.search);
                       r.optional("limit", t.limit);
                       r.defaulted("includeRedacted", t.include_redacted);
                       r.optional("since", t.since);
                       r.optional("until", t.until);
                     });
}

// ---------------------------------------------------------------- terminal command arguments

json::ReadStatus from_json(const Value& v, SshConnectInput& out) {
  return read_record(v, "SshConnectInput", {"workspaceId", "connectionId", "cols", "rows", "secret"}, out,
                     [](SshConnectInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("connectionId", t.connection_id);
                       r.optional("cols", t.cols);
                       r.optional("rows", t.rows);
                       r.optional("secret", t.secret);
                     });
}

json::ReadStatus from_json(const Value& v, SshSessionInput& out) {
  return read_record(v, "SshSessionInput", {"workspaceId", "sessionId", "data"}, out,
                     [](SshSessionInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("data", t.data);
                     });
}

json::ReadStatus from_json(const Value& v, SshResizeInput& out) {
  return read_record(v, "SshResizeInput", {"workspaceId", "sessionId", "cols", "rows"}, out,
                     [](SshResizeInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("cols", t.cols);
                       r.required("rows", t.rows);
                     });
}

namespace {

// The three session inputs that hold only the workspace and session ids.
template <class T>
json::ReadStatus read_session_ref(const Value& v, std::string_view name, T& out) {
  return read_record(v, name, {"workspaceId", "sessionId"}, out, [](T& t, RecordReader& r) {
    r.required("workspaceId", t.workspace_id);
    r.required("sessionId", t.session_id);
  });
}

}  // namespace

json::ReadStatus from_json(const Value& v, SshCloseInput& out) { return read_session_ref(v, "SshCloseInput", out); }

json::ReadStatus from_json(const Value& v, SshReconnectCancelInput& out) {
  return read_session_ref(v, "SshReconnectCancelInput", out);
}

json::ReadStatus from_json(const Value& v, SshLogExportInput& out) {
  return read_session_ref(v, "SshLogExportInput", out);
}

}  // namespace ostrel::core::models
