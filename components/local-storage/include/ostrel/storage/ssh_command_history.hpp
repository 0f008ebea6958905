// The SSH command history: the command lines a user ran in SSH terminals, per workspace and
// SSH connection, masked with the shared shell-command rule before they are stored. A
// command that repeats the connection's newest one refreshes that row; each connection
// keeps its 200 newest commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage {

namespace ssh_command_history {

// Longest trimmed command accepted, in bytes (inclusive).
inline constexpr std::size_t kMaxCommandBytes = 32768;
// Commands kept per (workspace, connection).
inline constexpr std::int64_t kKeptPerConnection = 200;
// Listing size without a limit, and its bounds.
inline constexpr std::int64_t kDefaultListLimit = 100;
inline constexpr std::int64_t kMaxListLimit = 200;

// Validation errors for ids that are empty or only white space; ids are never trimmed.
core::Status validate_workspace_id(std::string_view workspace_id);
core::Status validate_connection_id(std::string_view connection_id);

// Absent stays absent; otherwise the trimmed text, or absent when nothing is left.
std::optional<std::string> trim_to_option(const std::optional<std::string>& value);

// No bound for an absent or blank value; otherwise the timestamp text of the trimmed value,
// or Validation "ssh command history {bound_name} must be an RFC 3339 timestamp".
core::Result<std::optional<std::string>> normalize_time_bound(const std::optional<std::string>& value,
                                                              std::string_view bound_name);

// Escapes backslash, percent and underscore with a backslash for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace ssh_command_history

// One completed command line as the SSH engine saw it; `executed_at` is any RFC 3339
// date-time, stored as UTC timestamp text.
struct SshCommandRecordInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/ssh_command_history.def"
};

class SshCommandHistoryService {
 public:
  explicit SshCommandHistoryService(LocalDb db) : db_(std::move(db)) {}

  // Stores the masked, trimmed command (or refreshes the connection's newest row when it
  // holds the same text and flag) and trims the connection's history to its 200 newest
  // rows, all in one transaction. Returns the row as stored, or nothing for a blank command.
  core::Result<std::optional<core::models::SshCommandHistoryEntry>> record(const SshCommandRecordInput& input) const;

  // The matching commands, newest first (executed_at, then id, descending).
  core::Result<std::vector<core::models::SshCommandHistoryEntry>> list(
      const core::models::SshCommandHistoryQuery& query) const;
  // Those among `ids` that match the query's filters, in the same order, however many (the
  // query's limit aside); an id of none is left out.
  core::Result<std::vector<core::models::SshCommandHistoryEntry>> list_of(
      const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>& ids) const;

 private:
  core::Result<std::vector<core::models::SshCommandHistoryEntry>> matching(
      const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>* ids) const;

  LocalDb db_;
};

}  // namespace ostrel::storage
