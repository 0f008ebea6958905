// The engine's host-key operations: argument checks over HostKeyStore.
#include "engine_names.hpp"
#include "host_key_internal.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

using core::models::SshHostFingerprintInfo;

namespace {

// Returns the trimmed host, and callers have to use that text for their queries, which compare
// hosts exactly: " a.com " would not find the row of "a.com". Port 0 is the only value to refuse,
// since the type already limits the rest to 65535.
Result<std::string> checked_host(std::string_view workspace_id, std::string_view host, std::uint16_t port) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  auto trimmed = core::text::trim(host);
  if (trimmed.empty()) return fail(AppError::validation("host cannot be empty"));
  if (port == 0) return fail(AppError::validation("port cannot be 0"));
  return std::string(trimmed);
}

}  // namespace

Result<std::optional<SshHostFingerprintInfo>> SshService::get_host_fingerprint(std::string_view workspace_id,
                                                                               std::string_view host,
                                                                               std::uint16_t port) const {
  OSTREL_TRY_ASSIGN(std::string trimmed, checked_host(workspace_id, host, port));
  // A plain row takes precedence over a hashed one, even when the hashed one is older.
  OSTREL_TRY_ASSIGN(auto info, HostKeyStore(db_).get_fingerprint_info(workspace_id, trimmed, port));
  if (!info) {
    // An imported hashed name of the host is its entry too (the oldest, when there are several).
    OSTREL_TRY_ASSIGN(auto hashed, detail::hashed_entries(db_, workspace_id, trimmed, port));
    // An unknown host is a successful, empty answer.
    if (hashed.empty()) return std::optional<SshHostFingerprintInfo>{};
    info.emplace(std::move(hashed.front().fingerprint), std::move(hashed.front().created_at));
  }
  // The host returned is the trimmed name that was asked for, also when the entry was found under
  // a hashed name.
  return std::optional<SshHostFingerprintInfo>(SshHostFingerprintInfo{
      std::string(workspace_id), std::move(trimmed), port, std::move(info->first), std::move(info->second)});
}

namespace {

// Takes the rows by value so that their strings can be moved out instead of copied. The order of
// the rows is kept.
std::vector<SshHostFingerprintInfo> fingerprints_of_rows(std::vector<StoredHostKey> rows) {
  std::vector<SshHostFingerprintInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(SshHostFingerprintInfo{std::move(row.workspace_id), std::move(row.host),
                                         core::models::saturate_u16(row.port), std::move(row.fingerprint),
                                         std::move(row.created_at)});
  }
  return out;
}

}  // namespace

// The answer does not line up with `servers`: malformed or unknown ones are missing, a host with
// several keys appears several times, and the newest keys come first.
Result<std::vector<SshHostFingerprintInfo>> SshService::host_fingerprints_of(
    std::string_view workspace_id, const std::vector<std::string>& servers) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, HostKeyStore(db_).list_of(workspace_id, servers));
  return fingerprints_of_rows(std::move(rows));
}

// Imported hashed names appear with their "|1|" text as the host, since the name behind them
// cannot be recovered.
Result<std::vector<SshHostFingerprintInfo>> SshService::list_all_host_fingerprints(
    std::string_view workspace_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, HostKeyStore(db_).list_all(workspace_id));
  return fingerprints_of_rows(std::move(rows));
}

Result<bool> SshService::reset_host_fingerprint(std::string_view workspace_id, std::string_view host,
                                                std::uint16_t port) const {
  OSTREL_TRY_ASSIGN(std::string trimmed, checked_host(workspace_id, host, port));
  // Removes all keys of the host, typed or not. Its revoked rows have a different host text and
  // stay, so a revoked key is still refused after a reset.
  OSTREL_TRY_ASSIGN(std::int64_t deleted,
                    db_.execute("DELETE FROM ssh_host_keys WHERE workspace_id = ?1 AND host = ?2 AND port = ?3",
                                {Param(workspace_id), Param(trimmed), Param(static_cast<int>(port))}));
  // The hashed names of the host go too: otherwise they would go on refusing its new key.
  OSTREL_TRY_ASSIGN(auto hashed, detail::hashed_entries(db_, workspace_id, trimmed, port));
  for (const auto& row : hashed) {
    // Hashed rows are stored on port 22 even when they name another port, so the delete uses 22
    // and not `port`. If two rows share one hashed name, the first delete takes both and the
    // second adds 0.
    OSTREL_TRY_ASSIGN(std::int64_t n,
                      db_.execute("DELETE FROM ssh_host_keys WHERE workspace_id = ?1 AND host = ?2 AND port = 22",
                                  {Param(workspace_id), Param(row.host)}));
    deleted += n;
  }
  // False means that nothing was stored for the host, which is not an error.
  return deleted > 0;
}

Result<core::models::SshKnownHostsImportResult> SshService::import_known_hosts(std::string_view workspace_id,
                                                                               std::string_view content) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  // Content of nothing but white space is refused here, so it does not come back as an import that
  // succeeded with no keys.
  if (core::text::is_blank(content)) return fail(AppError::validation("known_hosts content cannot be empty"));
  return HostKeyStore(db_).import_known_hosts(workspace_id, content);
}

Result<core::models::SshKnownHostsExportResult> SshService::export_known_hosts(std::string_view workspace_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  return HostKeyStore(db_).export_known_hosts(workspace_id);
}

}  // namespace ostrel::ssh
