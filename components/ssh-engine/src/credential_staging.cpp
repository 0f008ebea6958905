// The keychain side of a connection save: made before the transaction, undone after a
// failed one.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "engine_names.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

core::models::SshConnectionInput PreparedSshConnectionSave::take_transaction_input() {
  if (!transaction_input_) {
    std::fputs("prepared SSH connection input can only be consumed once\n", stderr);
    std::abort();
  }
  auto input = std::move(*transaction_input_);
  transaction_input_.reset();
  return input;
}

Result<PreparedSshConnectionSave> SshService::prepare_connection_save(core::models::SshConnectionInput input) const {
  OSTREL_TRY(validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(storage::normalize_name(input.name));
  OSTREL_TRY_ASSIGN(auto values, storage::input_to_storage(input));
  std::optional<std::string> existing_ref = validation::empty_to_none(input.credential_ref);
  input.credential_ref.reset();
  std::optional<std::string> secret = std::exchange(input.secret, std::nullopt);
  if (secret && secret->empty()) secret.reset();

  std::optional<std::string> ref;
  std::optional<SshConnectionSecretRollback> rollback;
  if (values.auth_method == "none") {
    // A secret sent with "none" is dropped.
  } else if (secret) {
    const char* kind = values.auth_method == "password" ? "ssh-password" : "ssh-key-passphrase";
    OSTREL_TRY_ASSIGN(auto change, prepare_secret_change(input.workspace_id, kind, existing_ref, *secret));
    ref = std::move(change.first);
    rollback = std::move(change.second);
  } else if (values.auth_method == "password" && !existing_ref && !validation::empty_to_none(input.id)) {
    return fail(AppError::validation("password ssh auth requires a password"));
  } else {
    ref = std::move(existing_ref);
  }
  input.credential_ref = std::move(ref);
  return PreparedSshConnectionSave(std::move(input), std::move(rollback));
}

Result<std::pair<std::string, SshConnectionSecretRollback>> SshService::prepare_secret_change(
    std::string_view workspace_id, std::string_view kind, std::optional<std::string_view> existing_ref,
    std::string_view secret) const {
  using Out = std::pair<std::string, SshConnectionSecretRollback>;
  if (!existing_ref) {
    OSTREL_TRY_ASSIGN(auto created, secret_store_.create_credential(core::models::CredentialCreateInput{
                                        std::string(workspace_id), std::string(kind),
                                        fmt::format("ssh {} credential", kind), std::string(secret)}));
    SshConnectionSecretRollback undo{
        SshConnectionSecretRollback::DeleteCredential{std::string(workspace_id), created.credential_ref}};
    return Out{created.credential_ref, std::move(undo)};
  }
  const std::string ref(*existing_ref);
  auto previous = secret_store_.read_secret(std::string(workspace_id), ref);
  SshConnectionSecretRollback undo;
  if (previous) {
    undo.action = SshConnectionSecretRollback::RestoreSecret{std::string(workspace_id), ref, std::move(*previous)};
  } else if (previous.error().kind() == core::ErrorKind::NotFound) {
    undo.action = SshConnectionSecretRollback::DeleteCredential{std::string(workspace_id), ref};
  } else {
    return fail(std::move(previous).error());
  }
  OSTREL_TRY(secret_store_.rotate_credential(
      core::models::CredentialRotateInput{std::string(workspace_id), ref, std::string(secret)}));
  return Out{ref, std::move(undo)};
}

AppError SshService::rollback_connection_save(std::optional<SshConnectionSecretRollback> rollback,
                                              AppError save_error) const {
  if (!rollback) return save_error;
  core::Status undone;
  if (auto* del = std::get_if<SshConnectionSecretRollback::DeleteCredential>(&rollback->action)) {
    undone = secret_store_.delete_credential(del->workspace_id, del->credential_ref);
    if (!undone && undone.error().kind() == core::ErrorKind::NotFound) undone = {};
  } else {
    auto& restore = std::get<SshConnectionSecretRollback::RestoreSecret>(rollback->action);
    auto rotated = secret_store_.rotate_credential(
        core::models::CredentialRotateInput{restore.workspace_id, restore.credential_ref, restore.previous_secret});
    if (!rotated) undone = fail(std::move(rotated).error());
  }
  if (undone) return save_error;
  return AppError::config(fmt::format("ssh connection save failed ({}); secret rollback failed ({})",
                                      save_error.message(), undone.error().message()));
}

}  // namespace ostrel::ssh
