// Operations on the shared `connections` table that the database and SSH engines both
// need. `connection_type` is "database" or "ssh".
//
// Functions ending in _on run on the connection they are given (as a rule the caller's
// open transaction) and never begin, commit or roll back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage::connection_rows {

// Keys (type Connection, no parent) of every soft-deleted connection of the workspace and
// connection type, by id.
core::Result<std::vector<core::domain::DomainEntityKey>> already_tombstoned_connection_keys(
    core::sqlite::Connection& conn, std::string_view workspace_id, std::string_view connection_type);

// Whether a live connection of the workspace or its bundle credential journal still names
// the credential reference.
core::Result<bool> credential_ref_in_use_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                            std::string_view credential_ref);

// A connection soft-deleted by delete_workspace_connections_on.
struct DeletedConnection {
  std::string id;
  std::optional<std::string> credential_ref;

  friend bool operator==(const DeletedConnection&, const DeletedConnection&) = default;
};

struct WorkspaceConnectionsDeleted {
  // One Delete mutation per connection deleted by the call, by id.
  std::vector<core::domain::DomainMutation> mutations;
  // The connections deleted by the call, in the same order.
  std::vector<DeletedConnection> connections;
  // The mutations' keys, then the keys of every soft-deleted connection of the workspace and
  // type by id (so the connections just deleted appear twice).
  std::vector<core::domain::DomainEntityKey> keys;
};

// Runs on the caller's connection right after one connection's row was soft-deleted.
using AfterConnectionDeleted = std::function<core::Status(std::string_view connection_id)>;

// Soft-deletes every live connection of the workspace and type, by id: deleted_at and
// updated_at become `deleted_at`, revision + 1, sync_status 'deleted'. `after_each`, when
// set, runs after each row's update; its failure fails the call.
core::Result<WorkspaceConnectionsDeleted> delete_workspace_connections_on(
    core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view connection_type, std::string_view deleted_at, const AfterConnectionDeleted& after_each = {});

// Deletes one keychain secret of a workspace; failures are the deleter's to ignore. It may
// run on a thread of its own after the call that handed it over has returned, so it holds
// copies of what it uses.
using DeleteSecret = std::function<void(std::string_view workspace_id, std::string_view credential_ref)>;

// How long the credential release keeps the write lock while it waits for the keychain.
inline constexpr std::chrono::milliseconds kCredentialReleaseTimeLimit{2000};

// Runs `call` on a thread of its own and waits for it up to `time_limit`: its result, or none
// when it has not returned by then (it finishes, or fails, on its own thread, so it holds
// copies of what it uses). For keychain calls made while the write lock is held.
template <class Call>
std::optional<std::invoke_result_t<Call&>> call_within(Call call, std::chrono::milliseconds time_limit) {
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Call&>()>>(std::move(call));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(time_limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// After the commit of a connection change: unless the reference is absent or empty, checks
// in one immediate transaction whether a live connection or a journal row of the workspace
// still names it, and when none does calls `delete_secret` while the transaction is open,
// so no writer can attach the reference between the check and the deletion. The keychain
// is given `time_limit`: when it has not answered by then, the transaction ends anyway
// (releasing the lock of every writer of the file) and the deletion finishes, or fails, on
// its own thread; false is returned for that case. Best effort otherwise: when the
// transaction cannot begin or the check fails, the secret is kept.
bool release_credential_if_unused(const LocalDb& db, std::string_view workspace_id,
                                  const std::optional<std::string>& credential_ref, const DeleteSecret& delete_secret,
                                  std::chrono::milliseconds time_limit = kCredentialReleaseTimeLimit);

// The stored configuration of one live connection.
struct ConnectionConfigRow {
  std::string connection_id;
  std::string config_json;
  std::optional<std::string> credential_ref;

  friend bool operator==(const ConnectionConfigRow&, const ConnectionConfigRow&) = default;
};
constexpr auto record_description(std::type_identity<ConnectionConfigRow>) {
  using R = ConnectionConfigRow;
  using core::record::field;
  return core::record::describe<R>("ConnectionConfigRow", core::record::Forms::Row,
                                   field("connection_id", &R::connection_id).at_column("id"),
                                   field("config_json", &R::config_json), field("credential_ref", &R::credential_ref));
}

// (id, config_json of its type's detail row, credential_ref) of each live connection of
// the workspace that has a detail row of its type, in the database's order. Config
// "unknown connection type" for a type other than "database" or "ssh".
core::Result<std::vector<ConnectionConfigRow>> live_connection_configs_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id,
                                                                          std::string_view connection_type);

// An external delete of a connection: the row's revision after the tombstone and its
// credential reference.
struct TombstonedConnection {
  std::int64_t revision = 0;
  std::optional<std::string> credential_ref;
};

// Tombstones the connection `change` names (validated first). Nothing (nullopt) when the row
// is absent or already deleted; Validation "external connection workspace ownership
// mismatch" for another workspace's row and `wrong_type` for a row of another type than
// `connection_type`.
core::Result<std::optional<TombstonedConnection>> tombstone_external_connection_on(
    core::sqlite::Connection& conn, const core::domain::ExternalDelete& change, std::string_view connection_type,
    std::string_view wrong_type);

}  // namespace ostrel::storage::connection_rows
