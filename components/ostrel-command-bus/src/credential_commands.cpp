// Credential commands: keychain credentials created, rotated, deleted and inspected without a
// connection, and the reveal of a connection's stored secret.
#include <optional>
#include <string>
#include <utility>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "credential_staging.hpp"
#include "ostrel/bus/credential_commands.hpp"
#include "ostrel/secrets/secure_bytes.hpp"

namespace ostrel::bus {

using core::models::CredentialMetadata;

namespace {

constexpr std::string_view kCreateAction = "credential.create";
constexpr std::string_view kRotateAction = "credential.rotate";
constexpr std::string_view kCredentialDeleteAction = "credential.delete";

void wipe(std::string& text) noexcept {
  secrets::secure_wipe(text.data(), text.capacity());
  text.clear();
}

// Zeroes a secret's working copy on every way out of the scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

// The revision of the live connection of a live workspace that has this type, its sub-row
// of that type and exactly this reference; none when any of it does not hold.
Result<std::optional<std::int64_t>> connection_revision(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                        std::string_view connection_id,
                                                        std::string_view connection_type,
                                                        std::string_view credential_ref) {
  const bool ssh = connection_type == "ssh";
  const std::string_view sql =
      ssh ? "SELECT c.revision FROM connections c JOIN workspaces w ON w.id = c.workspace_id "
            "WHERE c.workspace_id = ? AND c.id = ? AND c.connection_type = ? AND c.credential_ref = ? "
            "AND c.deleted_at IS NULL AND w.deleted_at IS NULL "
            "AND EXISTS (SELECT 1 FROM ssh_connections s WHERE s.connection_id = c.id)"
          : "SELECT c.revision FROM connections c JOIN workspaces w ON w.id = c.workspace_id "
            "WHERE c.workspace_id = ? AND c.id = ? AND c.connection_type = ? AND c.credential_ref = ? "
            "AND c.deleted_at IS NULL AND w.deleted_at IS NULL "
            "AND EXISTS (SELECT 1 FROM database_connections d WHERE d.connection_id = c.id)";
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(sql, {Param(workspace_id), Param(connection_id), Param(connection_type),
                                                   Param(credential_ref)}));
  if (!row) return std::optional<std::int64_t>();
  OSTREL_TRY_ASSIGN(std::int64_t revision, row->i64("revision"));
  return std::optional<std::int64_t>(revision);
}

}  // namespace

Result<CredentialMetadata> CredentialCommands::create_credential(core::models::CredentialCreateInput input) const {
  WipeOnExit wiped(input.secret);
  OSTREL_TRY_ASSIGN(CredentialMetadata created, impl_->secret_store.create_credential(std::move(input)));
  core::json::Value details = core::json::Value::object();
  details.insert("kind", core::json::Value(created.kind));
  details.insert("label", core::json::Value(created.label));
  details.insert("secretStored", core::json::Value(true));
  OSTREL_TRY(impl_->activity_log.record(created.workspace_id, kCreateAction, created.credential_ref, details));
  return created;
}

Result<CredentialMetadata> CredentialCommands::rotate_credential(core::models::CredentialRotateInput input) const {
  WipeOnExit wiped(input.secret);
  // The keyring may not answer for the bus's timeout: it is called holding the credential
  // lock only, never SQLite's write lock, so the saves of both programs go on meanwhile. No
  // row is read or changed; the activity row is one short write after the keyring answered.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  OSTREL_TRY_ASSIGN(CredentialMetadata rotated, impl_->secret_store.rotate_credential(std::move(input)));
  core::json::Value details = core::json::Value::object();
  details.insert("kind", core::json::Value(rotated.kind));
  details.insert("secretStored", core::json::Value(true));
  OSTREL_TRY(impl_->activity_log.record(rotated.workspace_id, kRotateAction, rotated.credential_ref, details));
  return rotated;
}

Status CredentialCommands::delete_credential(core::models::CredentialDeleteInput input) const {
  // As rotate_credential: the keyring is called outside the write lock.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  OSTREL_TRY(impl_->secret_store.delete_credential(input.workspace_id, input.credential_ref));
  core::json::Value details = core::json::Value::object();
  details.insert("deleted", core::json::Value(true));
  return impl_->activity_log.record(input.workspace_id, kCredentialDeleteAction, input.credential_ref, details);
}

Result<CredentialMetadata> CredentialCommands::inspect_credential(core::models::CredentialInspectInput input) const {
  return impl_->secret_store.inspect_credential(std::move(input.workspace_id), std::move(input.credential_ref));
}

Result<std::string> CredentialCommands::reveal_connection_secret(std::string_view workspace_id,
                                                                 std::string_view connection_id,
                                                                 std::string_view connection_type,
                                                                 std::string_view credential_ref) const {
  if (connection_type != "ssh" && connection_type != "database") {
    return core::fail(credential_commands::credential_unavailable());
  }
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  std::optional<std::int64_t> before;
  {
    OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    OSTREL_TRY_ASSIGN(before, connection_revision(*conn, workspace_id, connection_id, connection_type, credential_ref));
  }
  if (!before) return core::fail(credential_commands::credential_unavailable());

  auto read = impl_->secret_store.read_secret(std::string(workspace_id), std::string(credential_ref));
  if (!read) return core::fail(credential_commands::credential_unavailable());
  std::string secret = std::move(*read);
  WipeOnExit wiped(secret);
  wipe(*read);

  OSTREL_TRY_ASSIGN(auto tx, impl_->pool.begin_immediate());
  auto after = connection_revision(*tx, workspace_id, connection_id, connection_type, credential_ref);
  OSTREL_TRY(tx.rollback());
  if (!after) return core::fail(std::move(after).error());
  if (*after != before) return core::fail(credential_commands::credential_unavailable());
  return std::string(secret);
}

}  // namespace ostrel::bus
