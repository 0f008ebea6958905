#include "ostrel/storage/terminal_history.hpp"

#include <array>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "storage_names.hpp"

namespace ostrel::storage {

using core::models::SshSessionEvent;
using core::models::SshSessionSummary;

namespace terminal_history {
namespace {

constexpr std::array<std::string_view, 11> kLineMarkers = {
    "authorization:", "cookie:",        "proxy-authorization:", "x-api-key:",  "x-auth-token:", "password=",
    "passphrase=",    "credential_ref", "credentialref",        "private key", "private-key",
};

constexpr std::string_view kRedacted = core::redaction::kRedacted;

bool has_marker(std::string_view body) {
  const std::string lower = core::text::ascii_lower(body);
  for (std::string_view marker : kLineMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

Status validate_id(std::string_view id, const char* message) {
  if (core::text::is_blank(id)) return fail(AppError::validation(message));
  return {};
}

// Masks `text` line by line onto `out`. With `mask_first`, the first line is masked
// whatever it holds (it continues a line that was masked already). With
// `keep_unfinished_cr`, a carriage return that ends the unfinished last line is kept after
// a mask, so that the line still ends in CR LF once its line feed arrives.
void append_masked(std::string& out, std::string_view text, bool mask_first, bool keep_unfinished_cr) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view piece = text.substr(pos, end - pos);
    std::size_t ending_len = 0;
    if (piece.ends_with("\r\n")) {
      ending_len = 2;
    } else if (piece.ends_with('\n')) {
      ending_len = 1;
    } else if (keep_unfinished_cr && piece.ends_with('\r')) {
      ending_len = 1;
    }
    const std::string_view body = piece.substr(0, piece.size() - ending_len);
    if ((first && mask_first) || has_marker(body)) {
      out += kRedacted;
      out += piece.substr(body.size());
    } else {
      out += piece;
    }
    first = false;
    pos = end;
  }
}

}  // namespace

Status validate_workspace_id(std::string_view workspace_id) {
  return validate_id(workspace_id, "workspace id cannot be empty");
}

Status validate_session_id(std::string_view session_id) {
  return validate_id(session_id, "ssh session id cannot be empty");
}

Status validate_connection_id(std::string_view connection_id) {
  return validate_id(connection_id, "ssh connection id cannot be empty");
}

Status validate_identity(std::string_view workspace_id, std::string_view session_id, std::string_view connection_id) {
  OSTREL_TRY(validate_workspace_id(workspace_id));
  OSTREL_TRY(validate_session_id(session_id));
  OSTREL_TRY(validate_connection_id(connection_id));
  return {};
}

std::string redact_terminal_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_masked(out, text, false, false);
  return out;
}

std::string retain_utf8_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

namespace {

// The stored tail followed by the masked output. The stored tail's unfinished last line is
// masked again together with the output, so a marker split across chunks is still found;
// if that line was masked already it stays masked up to its end.
std::string join_masked(std::string_view stored, std::string_view output) {
  const std::size_t lf = stored.rfind('\n');
  const std::size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
  const std::string_view pending = stored.substr(line_start);
  const bool pending_masked = pending == kRedacted || (pending.size() == kRedacted.size() + 1 &&
                                                       pending.starts_with(kRedacted) && pending.back() == '\r');
  std::string joined;
  joined.reserve(pending.size() + output.size());
  joined += pending;
  joined += output;
  std::string out;
  out.reserve(stored.size() + output.size());
  out += stored.substr(0, line_start);
  append_masked(out, joined, pending_masked, true);
  return out;
}

}  // namespace

}  // namespace terminal_history

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, reconnect_attempt, "
    "auth_kind, host, username, cols, rows, created_at, updated_at, content, byte_len) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, '', 0) "
    "ON CONFLICT (workspace_id, session_id) DO UPDATE SET connection_id = excluded.connection_id, "
    "status = excluded.status, reconnect_attempt = excluded.reconnect_attempt, auth_kind = excluded.auth_kind, "
    "host = excluded.host, username = excluded.username, cols = excluded.cols, rows = excluded.rows, "
    "updated_at = excluded.updated_at";

constexpr std::string_view kReadContent =
    "SELECT content FROM ssh_terminal_history WHERE workspace_id = ?1 AND session_id = ?2 AND connection_id = ?3";

constexpr std::string_view kWriteContent =
    "UPDATE ssh_terminal_history SET content = ?1, byte_len = ?2, updated_at = ?3 "
    "WHERE workspace_id = ?4 AND session_id = ?5 AND connection_id = ?6";

constexpr std::string_view kUpdate =
    "UPDATE ssh_terminal_history SET status = ?1, reconnect_attempt = ?2, cols = ?3, rows = ?4, updated_at = ?5 "
    "WHERE workspace_id = ?6 AND session_id = ?7 AND connection_id = ?8";

constexpr std::string_view kList =
    "SELECT session_id, workspace_id, connection_id, status, reconnect_attempt, auth_kind, host, username, cols, "
    "rows, created_at, updated_at FROM ssh_terminal_history WHERE workspace_id = ?1 "
    "ORDER BY updated_at DESC LIMIT ?2";

constexpr std::string_view kDeleteConnection =
    "DELETE FROM ssh_terminal_history WHERE workspace_id = ?1 AND connection_id = ?2";

constexpr std::string_view kHydrate =
    "SELECT content, updated_at FROM ssh_terminal_history WHERE workspace_id = ?1 AND session_id = ?2";

}  // namespace

Result<PersistedSession> PersistedSession::from_row(const Row& row) {
  return core::record::read_row<PersistedSession>(row);
}

SshSessionSummary PersistedSession::to_summary() const {
  SshSessionSummary out;
  out.session_id = session_id;
  out.workspace_id = workspace_id;
  out.connection_id = connection_id;
  // A stored row is never a live session; the SSH engine overlays the open ones.
  out.status = (status == "connected" || status == "reconnecting" || status == "degraded") ? "disconnected" : status;
  out.reconnect_attempt = core::models::saturate_u8(reconnect_attempt);
  out.auth_kind = auth_kind;
  out.host = host;
  out.username = username;
  out.cols = core::models::saturate_u16(cols);
  out.rows = core::models::saturate_u16(rows);
  out.created_at = created_at;
  out.updated_at = updated_at;
  return out;
}

Status TerminalHistoryService::save_session(const SshSessionSummary& s) const {
  OSTREL_TRY(terminal_history::validate_identity(s.workspace_id, s.session_id, s.connection_id));
  OSTREL_TRY(
      db_.execute(kUpsert, {Param(s.workspace_id), Param(s.session_id), Param(s.connection_id), Param(s.status),
                            Param(static_cast<std::int64_t>(s.reconnect_attempt)), Param(s.auth_kind), Param(s.host),
                            Param(s.username), Param(static_cast<std::int64_t>(s.cols)),
                            Param(static_cast<std::int64_t>(s.rows)), Param(s.created_at), Param(s.updated_at)}));
  return {};
}

Status TerminalHistoryService::append_output(std::string_view workspace_id, std::string_view session_id,
                                             std::string_view connection_id, std::string_view output) const {
  OSTREL_TRY(terminal_history::validate_identity(workspace_id, session_id, connection_id));
  if (output.empty()) return {};

  // Read and rewrite under the write lock: an append that overlaps another one waits for it
  // instead of overwriting its output.
  OSTREL_TRY_ASSIGN(auto tx, db_.begin_immediate());
  const std::vector<Param> ids = {Param(workspace_id), Param(session_id), Param(connection_id)};
  OSTREL_TRY_ASSIGN(auto row, tx->query_one(kReadContent, ids));
  if (!row) return fail(AppError::not_found("ssh terminal history session"));
  OSTREL_TRY_ASSIGN(const std::string stored, row->text("content"));

  std::string tail = terminal_history::retain_utf8_tail(terminal_history::join_masked(stored, output),
                                                        terminal_history::kMaxOutputBytes);
  const auto byte_len = static_cast<std::int64_t>(tail.size());
  OSTREL_TRY(tx->execute(kWriteContent, {Param(std::move(tail)), Param(byte_len), Param(core::time::now_rfc3339()),
                                         Param(workspace_id), Param(session_id), Param(connection_id)}));
  return tx.commit();
}

Status TerminalHistoryService::update_session(const SshSessionSummary& s) const {
  OSTREL_TRY(terminal_history::validate_identity(s.workspace_id, s.session_id, s.connection_id));
  OSTREL_TRY(
      db_.execute(kUpdate, {Param(s.status), Param(static_cast<std::int64_t>(s.reconnect_attempt)),
                            Param(static_cast<std::int64_t>(s.cols)), Param(static_cast<std::int64_t>(s.rows)),
                            Param(s.updated_at), Param(s.workspace_id), Param(s.session_id), Param(s.connection_id)}));
  return {};
}

Result<std::vector<SshSessionSummary>> TerminalHistoryService::list_sessions(std::string_view workspace_id) const {
  OSTREL_TRY(terminal_history::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, db_.query(kList, {Param(workspace_id), Param(terminal_history::kListLimit)}));
  std::vector<SshSessionSummary> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    OSTREL_TRY_ASSIGN(auto stored, PersistedSession::from_row(row));
    out.push_back(stored.to_summary());
  }
  return out;
}

Result<SshSessionSummary> TerminalHistoryService::get_session(std::string_view workspace_id,
                                                              std::string_view session_id) const {
  OSTREL_TRY(terminal_history::validate_workspace_id(workspace_id));
  OSTREL_TRY(terminal_history::validate_session_id(session_id));
  OSTREL_TRY_ASSIGN(auto sessions, list_sessions(workspace_id));
  for (auto& s : sessions) {
    if (s.session_id == session_id) return std::move(s);
  }
  return fail(AppError::not_found("ssh session"));
}

Status TerminalHistoryService::delete_connection_history(std::string_view workspace_id,
                                                         std::string_view connection_id) const {
  OSTREL_TRY(terminal_history::validate_workspace_id(workspace_id));
  OSTREL_TRY(terminal_history::validate_connection_id(connection_id));
  OSTREL_TRY(db_.execute(kDeleteConnection, {Param(workspace_id), Param(connection_id)}));
  return {};
}

Result<std::vector<SshSessionEvent>> TerminalHistoryService::hydrate(std::string_view workspace_id,
                                                                     std::string_view session_id) const {
  OSTREL_TRY(terminal_history::validate_workspace_id(workspace_id));
  OSTREL_TRY(terminal_history::validate_session_id(session_id));
  OSTREL_TRY_ASSIGN(auto row, db_.query_one(kHydrate, {Param(workspace_id), Param(session_id)}));
  std::vector<SshSessionEvent> out;
  if (!row) return out;
  OSTREL_TRY_ASSIGN(std::string content, row->text("content"));
  if (content.empty()) return out;
  OSTREL_TRY_ASSIGN(std::string updated_at, row->text("updated_at"));
  out.push_back(SshSessionEvent{std::string(session_id), "output", std::move(content), std::move(updated_at)});
  return out;
}

}  // namespace ostrel::storage
