/*
 * Turns bundle text into a payload whose secrets are known to fit its records. Plain and encrypted
 * text take separate branches in decode and meet again before the path options, so both get the
 * same path and secret checks. validate_secrets hands each target to target_fits, which picks the
 * record list by the secret's kind. It has to see the bundle after sanitizing, because an API slot
 * fits only while it shows the redaction marker.
 */
#include "workspace_bundle/backup.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ostrel/secrets/backup.hpp"
#include "workspace_bundle/api_fields.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/parse.hpp"
#include "workspace_bundle/safety.hpp"

namespace ostrel::bus::workspace_bundle::backup {
namespace {

using schema::BackupPayload;
using schema::BackupSecret;
using schema::view;

// A record with the right id that does not fit does not end the search, so with two records of id
// "r1" the second can still satisfy the test.
template <class Record, class Fits>
bool any_record(const std::vector<Record>& records, std::string_view id, Fits&& fits) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.id == id && fits(r); });
}

bool connection_fits(const schema::ConnectionRecord& c, std::string_view kind) {
  // A database record is settled here for every kind, so an SSH kind aimed at one is false.
  if (const auto* db = c.config.database()) return kind == schema::kDatabasePasswordSecret && db->driver != "sqlite";
  if (const auto* ssh = c.config.ssh()) {
    if (kind == schema::kSshPasswordSecret) return ssh->auth_method == "password";
    if (kind == schema::kSshKeyPassphraseSecret) return ssh->auth_method == "private-key";
  }
  return false;
}

bool target_fits(const schema::WorkspaceBundle& bundle, const BackupSecret& secret, std::string_view target) {
  const std::string_view kind = secret.kind;
  if (kind == schema::kWorkspaceVariableSecret)
    return any_record(bundle.variables, target, [](const auto& v) { return v.is_secret; });
  if (kind == schema::kEnvironmentVariableSecret)
    return any_record(bundle.environment_variables, target, [](const auto& v) { return v.is_secret; });
  if (kind == schema::kDatabasePasswordSecret || kind == schema::kSshPasswordSecret ||
      kind == schema::kSshKeyPassphraseSecret)
    return any_record(bundle.connections, target, [&](const auto& c) { return connection_fits(c, kind); });
  if (kind == schema::kApiSecret) {
    return any_record(bundle.requests, target, [&](const schema::ApiRequestRecord& r) {
      return api_fields::slot_holds_marker(r, view(secret.field), view(secret.pointer));
    });
  }
  // A kind outside the known ones fits no record, which is how validate_secrets comes to refuse
  // it.
  return false;
}

}  // namespace

core::Status validate_secrets(const BackupPayload& payload) {
  // The views point into the payload, which stays unchanged while the set lives. Secrets for "url"
  // and "auth" of one request can coexist, but a target listed twice in one secret is refused.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const BackupSecret& secret : payload.secrets) {
    if (secret.kind != schema::kApiSecret && (!secret.field.empty() || !secret.pointer.empty()))
      return core::fail(invalid());
    if (secret.value.empty() || secret.value.size() > kMaxSecretBytes) return core::fail(invalid());
    if (secret.targets.empty()) return core::fail(invalid());
    for (const std::string& target : secret.targets) {
      if (!seen.emplace(target, view(secret.field), view(secret.pointer)).second) return core::fail(invalid());
      if (!target_fits(payload.bundle, secret, target)) return core::fail(invalid());
    }
  }
  return {};
}

core::Result<BackupPayload> decode(std::string_view text, const WorkspaceBundleOptions& options) {
  if (text.size() > kMaxTextBytes) return core::fail(invalid());
  BackupPayload payload;
  if (!secrets::backup::is_encrypted(text)) {
    OSTREL_TRY_ASSIGN(payload.bundle, parse(text));
  } else {
    if (!options.password) return core::fail(core::AppError::validation(std::string(kPasswordRequired)));
    const secrets::SecureBytes& password = *options.password;
    {
      // The inner block ends the plaintext's life before sanitize and the path steps run; the
      // payload keeps its own copies.
      OSTREL_TRY_ASSIGN(secrets::SecureBytes plaintext,
                        secrets::backup::decrypt(
                            text, std::string_view(reinterpret_cast<const char*>(password.data()), password.size())));
      OSTREL_TRY_ASSIGN(payload, decode_backup_payload(plaintext));
    }
    OSTREL_TRY(safety::sanitize(payload.bundle));
  }
  // Mappings go first so that an override's path is final and no prefix rule rewrites it.
  OSTREL_TRY(local::map_paths(payload.bundle, options.path_mappings));
  OSTREL_TRY(local::override_paths(payload.bundle, options.path_overrides));
  OSTREL_TRY(validate_secrets(payload));
  return payload;
}

}  // namespace ostrel::bus::workspace_bundle::backup
