#include "ostrel/storage/ssh_command_history.hpp"

#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "storage_names.hpp"

namespace ostrel::storage {

using core::models::SshCommandHistoryEntry;
using core::models::SshCommandHistoryQuery;

namespace ssh_command_history {

Status validate_workspace_id(std::string_view workspace_id) {
  if (core::text::is_blank(workspace_id)) return fail(AppError::validation("workspace id cannot be empty"));
  return {};
}

Status validate_connection_id(std::string_view connection_id) {
  if (core::text::is_blank(connection_id)) return fail(AppError::validation("ssh connection id cannot be empty"));
  return {};
}

std::optional<std::string> trim_to_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>> normalize_time_bound(const std::optional<std::string>& value,
                                                        std::string_view bound_name) {
  const auto trimmed = trim_to_option(value);
  if (!trimmed) return std::optional<std::string>();
  auto normalized = core::time::normalize_rfc3339_utc(*trimmed);
  if (!normalized) {
    return fail(AppError::validation(fmt::format("ssh command history {} must be an RFC 3339 timestamp", bound_name)));
  }
  return std::optional<std::string>(std::move(*normalized));
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace ssh_command_history

namespace {

namespace hist = ssh_command_history;

constexpr std::string_view kColumns =
    "id, workspace_id, connection_id, session_id, command, cwd, exit_code, duration_ms, redacted, executed_at";

constexpr std::string_view kNewest =
    "SELECT id, command, redacted FROM ssh_command_history WHERE workspace_id = ?1 AND connection_id = ?2 "
    "ORDER BY executed_at DESC, id DESC LIMIT 1";

constexpr std::string_view kRefresh =
    "UPDATE ssh_command_history SET session_id = ?1, cwd = ?2, exit_code = ?3, duration_ms = ?4, executed_at = ?5 "
    "WHERE id = ?6 AND workspace_id = ?7 AND connection_id = ?8";

constexpr std::string_view kInsertCommand =
    "INSERT INTO ssh_command_history (id, workspace_id, connection_id, session_id, command, cwd, exit_code, "
    "duration_ms, redacted, executed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr std::string_view kTrim =
    "DELETE FROM ssh_command_history WHERE workspace_id = ?1 AND connection_id = ?2 AND id IN ("
    "SELECT id FROM ssh_command_history WHERE workspace_id = ?1 AND connection_id = ?2 "
    "ORDER BY executed_at DESC, id DESC LIMIT -1 OFFSET ?3)";

// Both listings bind the same seven parameters; the one with a connection id is served by
// the per-connection index.
constexpr std::string_view kListFilters =
    " AND (?3 = 1 OR redacted = 0) AND (?4 IS NULL OR command LIKE ?4 ESCAPE '\\') "
    "AND (?6 IS NULL OR executed_at >= ?6) AND (?7 IS NULL OR executed_at <= ?7) "
    "ORDER BY executed_at DESC, id DESC LIMIT ?5";

std::string list_sql(bool by_connection) {
  return fmt::format("SELECT {} FROM ssh_command_history WHERE workspace_id = ?1 AND {}{}", kColumns,
                     by_connection ? "connection_id = ?2" : "?2 IS NULL", kListFilters);
}

// The same filters over the rows among the ids of ?8 only, each looked up by the primary key.
std::string list_of_sql(bool by_connection) {
  return fmt::format(
      "SELECT {} FROM ssh_command_history WHERE id IN (SELECT value FROM json_each(?8)) AND workspace_id = ?1 AND "
      "{}{}",
      kColumns, by_connection ? "connection_id = ?2" : "?2 IS NULL", kListFilters);
}

std::int64_t list_limit(std::optional<std::int64_t> limit) {
  if (!limit) return hist::kDefaultListLimit;
  if (*limit < 2) return 1;
  if (*limit > hist::kMaxListLimit) return hist::kMaxListLimit;
  return *limit;
}

}  // namespace

Result<std::optional<SshCommandHistoryEntry>> SshCommandHistoryService::record(const SshCommandRecordInput& in) const {
  OSTREL_TRY(hist::validate_workspace_id(in.workspace_id));
  OSTREL_TRY(hist::validate_connection_id(in.connection_id));
  if (in.duration_ms && *in.duration_ms < 0) {
    return fail(AppError::validation("ssh command history duration cannot be negative"));
  }
  const std::string_view trimmed = core::text::trim(in.command);
  if (trimmed.empty()) return std::optional<SshCommandHistoryEntry>();
  if (trimmed.size() > hist::kMaxCommandBytes) {
    return fail(
        AppError::validation(fmt::format("ssh command history command exceeds {} bytes", hist::kMaxCommandBytes)));
  }
  auto executed_at = core::time::normalize_rfc3339_utc(in.executed_at);
  if (!executed_at) return fail(AppError::validation("ssh command history executed_at must be an RFC 3339 timestamp"));
  auto [command, redacted] = core::redaction::redact_shell_command(trimmed);
  const auto cwd = hist::trim_to_option(in.cwd);
  const auto session_id = hist::trim_to_option(in.session_id);
  const Param exit_code = in.exit_code ? Param(static_cast<std::int64_t>(*in.exit_code)) : Param();

  // Immediate: the newest-row read, the write and the trim see one snapshot, and two
  // recordings at once queue for the write lock instead of one failing as busy.
  OSTREL_TRY_ASSIGN(auto tx, db_.begin_immediate());
  OSTREL_TRY_ASSIGN(auto newest, tx->query_one(kNewest, {Param(in.workspace_id), Param(in.connection_id)}));
  std::optional<std::string> repeat_id;
  if (newest) {
    OSTREL_TRY_ASSIGN(auto newest_command, newest->text("command"));
    OSTREL_TRY_ASSIGN(bool newest_redacted, newest->boolean("redacted"));
    if (newest_command == command && newest_redacted == redacted) {
      OSTREL_TRY_ASSIGN(repeat_id, newest->text("id"));
    }
  }
  std::string id;
  if (repeat_id) {
    id = std::move(*repeat_id);
    OSTREL_TRY(
        tx->execute(kRefresh, {Param(session_id), Param(cwd), exit_code, Param(in.duration_ms), Param(*executed_at),
                               Param(id), Param(in.workspace_id), Param(in.connection_id)}));
  } else {
    id = core::id::new_id();
    OSTREL_TRY(tx->execute(
        kInsertCommand, {Param(id), Param(in.workspace_id), Param(in.connection_id), Param(session_id), Param(command),
                         Param(cwd), exit_code, Param(in.duration_ms), Param(redacted), Param(*executed_at)}));
  }
  OSTREL_TRY_ASSIGN(
      auto written,
      tx->query_one(fmt::format("SELECT {} FROM ssh_command_history WHERE id = ?1 AND workspace_id = ?2", kColumns),
                    {Param(id), Param(in.workspace_id)}));
  if (!written) return fail(AppError::database("ssh command history row missing after write"));
  OSTREL_TRY_ASSIGN(auto entry, SshCommandHistoryEntry::from_row(*written));
  OSTREL_TRY(tx->execute(kTrim, {Param(in.workspace_id), Param(in.connection_id), Param(hist::kKeptPerConnection)}));
  OSTREL_TRY(tx.commit());
  return std::optional<SshCommandHistoryEntry>(std::move(entry));
}

Result<std::vector<SshCommandHistoryEntry>> SshCommandHistoryService::list(const SshCommandHistoryQuery& q) const {
  return matching(q, nullptr);
}

Result<std::vector<SshCommandHistoryEntry>> SshCommandHistoryService::list_of(
    const SshCommandHistoryQuery& q, const std::vector<std::string>& ids) const {
  return matching(q, &ids);
}

Result<std::vector<SshCommandHistoryEntry>> SshCommandHistoryService::matching(
    const SshCommandHistoryQuery& q, const std::vector<std::string>* ids) const {
  OSTREL_TRY(hist::validate_workspace_id(q.workspace_id));
  if (q.connection_id) OSTREL_TRY(hist::validate_connection_id(*q.connection_id));
  // Among ids, every one that matches: the page keeps the newest `limit` of what it shows.
  const std::int64_t limit = ids ? static_cast<std::int64_t>(ids->size()) : list_limit(q.limit);
  std::optional<std::string> pattern;
  if (auto search = hist::trim_to_option(q.search)) pattern = "%" + hist::escape_like(*search) + "%";
  OSTREL_TRY_ASSIGN(auto since, hist::normalize_time_bound(q.since, "since"));
  OSTREL_TRY_ASSIGN(auto until, hist::normalize_time_bound(q.until, "until"));
  if (since && until && *since > *until) {
    return fail(AppError::validation("ssh command history since must not be later than until"));
  }
  if (!ids) {
    OSTREL_TRY_ASSIGN(auto rows, db_.query(list_sql(q.connection_id.has_value()),
                                           {Param(q.workspace_id), Param(q.connection_id), Param(q.include_redacted),
                                            Param(pattern), Param(limit), Param(since), Param(until)}));
    return core::sqlite::from_rows<SshCommandHistoryEntry>(rows);
  }
  core::json::Array named;
  for (const std::string& id : *ids) named.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(auto rows, db_.query(list_of_sql(q.connection_id.has_value()),
                                         {Param(q.workspace_id), Param(q.connection_id), Param(q.include_redacted),
                                          Param(pattern), Param(limit), Param(since), Param(until),
                                          Param(core::json::to_string(core::json::Value(std::move(named))))}));
  return core::sqlite::from_rows<SshCommandHistoryEntry>(rows);
}

}  // namespace ostrel::storage
