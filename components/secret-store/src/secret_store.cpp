/*
 * Validates and builds credential references, and reads, writes and removes secrets through a
 * Keychain under one service name. A reference has the form service:workspace:kind:id and doubles
 * as the keychain account, so the workspace and kind can be read back from it. Credential calls
 * that reach the keychain check their input first, then wrap the access in an OperationLog, which
 * emits a start event and a result event. Named secrets use accounts of the form named:scope:key
 * and go to the keychain without these events.
 */
#include "ostrel/secrets/secret_store.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "keychain_events.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"
#include "secret_names.hpp"

namespace ostrel::secrets {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLabelChars = 120;

// A colon or a control character (core::text::has_control_character).
bool has_separator_or_control(std::string_view text) noexcept {
  // The colon separates the parts of references and named keys, so one inside a part would shift
  // every part after it.
  return text.find(':') != std::string_view::npos || core::text::has_control_character(text);
}

// Start, success and failure events of one logged operation.
class OperationLog {
 public:
  // Emits the start event at once, so the object has to be created before the keychain call it
  // times. The three texts are kept as views and must outlive it.
  OperationLog(std::string_view verb, std::string_view operation, std::string_view kind)
      : verb_(verb), operation_(operation), kind_(kind), start_(Clock::now()) {
    detail::log_keychain_event(event("started"), operation_, "started", std::nullopt, std::nullopt, kind_);
  }
  // Logs the outcome and passes the result through, so a caller can wrap the keychain call in it.
  // That call is evaluated as the argument: after the start event and before the elapsed time is
  // taken.
  template <class T>
  T finish(T result) const {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    if (result) {
      detail::log_keychain_event(event("completed"), operation_, "ok", ms, std::nullopt, kind_);
    } else {
      const std::string error_kind = diag::app_error_kind(result.error());
      detail::log_keychain_event(event("failed"), operation_, "error", ms, error_kind, kind_);
    }
    return result;
  }

 private:
  // Verb "load" with outcome "started" gives "keychain_load_started".
  std::string event(std::string_view outcome) const {
    std::string e = "keychain_";
    e += verb_;
    e += '_';
    e += outcome;
    return e;
  }
  std::string_view verb_;
  std::string_view operation_;
  std::string_view kind_;
  Clock::time_point start_;
};

}  // namespace

// ---------------------------------------------------------------- references and keys

core::Result<std::string> normalize_segment(std::string_view value, std::string_view name) {
  const std::string_view trimmed = core::text::trim(value);
  if (trimmed.empty()) return fail(AppError::validation(std::string(name) + " cannot be empty"));
  if (has_separator_or_control(trimmed))
    return fail(AppError::validation(std::string(name) + " cannot contain separators or control characters"));
  return std::string(trimmed);
}

// The length is checked after trimming, so outer white space does not count towards the limit; 120
// is accepted and 121 refused. Colons are not checked for as in normalize_segment, because the
// label is not part of the reference.
core::Result<std::string> normalize_label(std::string_view label) {
  const std::string_view trimmed = core::text::trim(label);
  if (trimmed.empty()) return fail(AppError::validation("credential label cannot be empty"));
  if (core::text::char_count(trimmed) > kMaxLabelChars)
    return fail(AppError::validation("credential label must be 120 characters or fewer"));
  OSTREL_TRY(core::text::single_line(trimmed, "credential label"));
  return std::string(trimmed);
}

// Neither part can hold a colon, so two different pairs cannot share an account: "a" and "b" give
// "named:a:b". Both parts are trimmed first, so " a " and "a" name the same scope.
core::Result<std::string> named_secret_storage_key(std::string_view scope, std::string_view key) {
  OSTREL_TRY_ASSIGN(std::string clean_scope, normalize_segment(scope, "named secret scope"));
  OSTREL_TRY_ASSIGN(std::string clean_key, normalize_segment(key, "named secret key"));
  return "named:" + clean_scope + ":" + clean_key;
}

// Only not found is reworded, because the keychains report it as a missing credential; other
// errors pass through.
AppError named_secret_error(AppError error) {
  if (error.kind() == core::ErrorKind::NotFound) return AppError::not_found("named secret");
  return error;
}

SecretStore::SecretStore(std::string service) : SecretStore(std::move(service), secret_service_keychain()) {}

SecretStore::SecretStore(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

SecretStore SecretStore::in_memory(std::string service) { return SecretStore(std::move(service), memory_keychain()); }

std::string SecretStore::make_ref(std::string_view workspace_id, std::string_view kind, std::string_view id) const {
  std::string ref;
  // The 3 extra bytes are the colons: service "ostrel", workspace "w1", kind "token" and id "42"
  // take 6 + 2 + 5 + 2 + 3 = 18 bytes as "ostrel:w1:token:42".
  ref.reserve(service_.size() + workspace_id.size() + kind.size() + id.size() + 3);
  ref.append(service_).append(":").append(workspace_id).append(":").append(kind).append(":").append(id);
  return ref;
}

// Cuts at the first three colons: "ostrel:w1:token:42" gives the parts "ostrel", "w1" and "token"
// and leaves "42" in rest. A missing colon, an empty part and a foreign service all give the same
// error. The service name itself must hold no colon, or parts[0] could never equal it.
core::Result<ParsedCredentialRef> SecretStore::parse_ref(std::string_view credential_ref) const {
  auto invalid = [] { return fail(AppError::validation("credential reference is invalid")); };
  std::string_view parts[3];
  std::string_view rest = credential_ref;
  for (auto& part : parts) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return invalid();
    part = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  // rest is the id: everything after the third colon, colons included.
  if (parts[0] != service_ || parts[1].empty() || parts[2].empty() || rest.empty()) return invalid();
  return ParsedCredentialRef{std::string(parts[1]), std::string(parts[2])};
}

// ---------------------------------------------------------------- account level

core::Result<std::string> SecretStore::load_secret(std::string_view account) const {
  return keychain_->get(service_, account);
}

core::Status SecretStore::write_secret(std::string_view account, std::string_view secret) const {
  return keychain_->set(service_, account, secret);
}

core::Status SecretStore::remove_secret(std::string_view account) const { return keychain_->remove(service_, account); }

// ---------------------------------------------------------------- credential level

namespace {

struct Owned {
  std::string workspace_id;
  ParsedCredentialRef parsed;
};

// Trims the workspace id as create_credential does, so that like forms are compared. Callers run
// it before they make an OperationLog, so a rejected reference causes neither an event nor a
// keychain access.
core::Result<Owned> check_ownership(const SecretStore& store, std::string_view workspace_id,
                                    std::string_view credential_ref) {
  OSTREL_TRY_ASSIGN(std::string clean, normalize_segment(workspace_id, "workspace id"));
  OSTREL_TRY_ASSIGN(ParsedCredentialRef parsed, store.parse_ref(credential_ref));
  if (parsed.workspace_id != clean)
    return fail(AppError::validation("credential reference does not belong to the workspace"));
  return Owned{std::move(clean), std::move(parsed)};
}

}  // namespace

core::Result<std::string> SecretStore::read_secret(std::string workspace_id, std::string credential_ref) const {
  OSTREL_TRY_ASSIGN(Owned owned, check_ownership(*this, workspace_id, credential_ref));
  OperationLog log("load", "read_secret", owned.parsed.kind);
  return log.finish(load_secret(credential_ref));
}

core::Status SecretStore::delete_credential(std::string workspace_id, std::string credential_ref) const {
  OSTREL_TRY_ASSIGN(Owned owned, check_ownership(*this, workspace_id, credential_ref));
  OperationLog log("delete", "delete_credential", owned.parsed.kind);
  return log.finish(remove_secret(credential_ref));
}

core::Result<CredentialMetadata> SecretStore::create_credential(CredentialCreateInput input) const {
  OSTREL_TRY_ASSIGN(std::string workspace_id, normalize_segment(input.workspace_id, "workspace id"));
  OSTREL_TRY_ASSIGN(std::string kind, normalize_segment(input.kind, "credential kind"));
  OSTREL_TRY_ASSIGN(std::string label, normalize_label(input.label));
  if (input.secret.empty()) return fail(AppError::validation("credential secret cannot be empty"));
  // log only views kind, so kind may be moved into the metadata only after finish has run.
  OperationLog log("save", "create_credential", kind);
  std::string ref = make_ref(workspace_id, kind, core::id::new_uuid_v4());
  auto written = log.finish(write_secret(ref, input.secret));
  if (!written) return fail(std::move(written.error()));
  return CredentialMetadata{std::move(workspace_id), std::move(kind), std::move(label), std::move(ref)};
}

core::Result<CredentialMetadata> SecretStore::rotate_credential(CredentialRotateInput input) const {
  // The copy has to come first, since the wipe overwrites the buffer of the input itself.
  const SecureBytes secret(input.secret.begin(), input.secret.end());
  secure_wipe(input.secret.data(), input.secret.capacity());
  return rotate_credential(std::move(input.workspace_id), std::move(input.credential_ref), secret);
}

core::Result<CredentialMetadata> SecretStore::rotate_credential(std::string workspace_id, std::string credential_ref,
                                                                const SecureBytes& secret) const {
  if (secret.empty()) return fail(AppError::validation("credential secret cannot be empty"));
  // This does the ownership check and supplies the kind for the events. credential_ref is passed
  // as a copy because the write below still needs it.
  OSTREL_TRY_ASSIGN(CredentialMetadata metadata, inspect_credential(std::move(workspace_id), credential_ref));
  OperationLog log("save", "rotate_credential", metadata.kind);
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  auto written = log.finish(write_secret(credential_ref, text));
  if (!written) return fail(std::move(written.error()));
  metadata.label = kRotatedLabel;
  return metadata;
}

// Works from the reference alone and does not contact the keychain, so success does not prove that
// a secret is stored. The label is a fixed text because a reference carries none.
core::Result<CredentialMetadata> SecretStore::inspect_credential(std::string workspace_id,
                                                                 std::string credential_ref) const {
  OSTREL_TRY_ASSIGN(Owned owned, check_ownership(*this, workspace_id, credential_ref));
  return CredentialMetadata{std::move(owned.workspace_id), std::move(owned.parsed.kind), std::string(kInspectedLabel),
                            std::move(credential_ref)};
}

// ---------------------------------------------------------------- named secrets

core::Result<std::string> SecretStore::get_named_secret(std::string_view scope, std::string_view key) const {
  OSTREL_TRY_ASSIGN(std::string account, named_secret_storage_key(scope, key));
  auto secret = load_secret(account);
  if (!secret) return fail(named_secret_error(std::move(secret.error())));
  return secret;
}

core::Status SecretStore::put_named_secret(std::string_view scope, std::string_view key, std::string_view value) const {
  OSTREL_TRY_ASSIGN(std::string account, named_secret_storage_key(scope, key));
  if (value.empty()) return fail(AppError::validation("named secret value cannot be empty"));
  return write_secret(account, value);
}

}  // namespace ostrel::secrets
