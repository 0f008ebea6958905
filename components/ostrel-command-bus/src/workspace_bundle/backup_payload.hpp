// The plaintext of an encrypted workspace backup: the bundle and the secrets that the
// bundle records leave out.
//
// Written compact: {"bundle":<the bundle, compact>,"secrets":[{"kind":...,"targets":[...],
// "field":...,"pointer":...,"value":...},...]}, every key always, no white space. Read
// strictly like the bundle (object or array form); a secret's field and pointer read as
// empty when absent, null is refused everywhere.
//
// A secret's field, pointer and value live in buffers wiped over their whole capacity when
// released; so do the written payload bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secure_bytes.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

using SecretText = secrets::SecureBytes;

SecretText secret_text(std::string_view text);
inline std::string_view view(const SecretText& text) {
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The kinds of secrets.
inline constexpr std::string_view kWorkspaceVariableSecret = "workspace-variable";
inline constexpr std::string_view kEnvironmentVariableSecret = "environment-variable";
inline constexpr std::string_view kDatabasePasswordSecret = "database-password";
inline constexpr std::string_view kSshPasswordSecret = "ssh-password";
inline constexpr std::string_view kSshKeyPassphraseSecret = "ssh-key-passphrase";
inline constexpr std::string_view kApiSecret = "api-secret";

struct BackupSecret {
  std::string kind;
  std::vector<std::string> targets;  // ids of the bundle records holding the secret
  SecretText field;  // "api-secret" only: "url", "auth", "headers" or "query"
  SecretText pointer;  // "api-secret" only: RFC 6901 into that data
  SecretText value;
  friend bool operator==(const BackupSecret&, const BackupSecret&) = default;
};

struct BackupPayload {
  WorkspaceBundle bundle;
  std::vector<BackupSecret> secrets;
  friend bool operator==(const BackupPayload&, const BackupPayload&) = default;
};

json::ReadStatus from_json(const json::Value& v, BackupSecret& out);
json::ReadStatus from_json(const json::Value& v, BackupPayload& out);

// The payload's compact bytes.
secrets::SecureBytes write_backup_payload(const BackupPayload& payload);

// Reads payload bytes (valid UTF-8, white space only after the payload). Every string of
// the parsed document is wiped before the document is released, whatever the outcome.
json::ReadResult<BackupPayload> read_backup_payload(std::span<const std::uint8_t> bytes);

// Overwrites the bytes of every string in a value with zeros (its whole capacity).
void wipe_strings(json::Value& v) noexcept;

}  // namespace ostrel::bus::workspace_bundle::schema

namespace ostrel::bus::workspace_bundle {

// Reads decrypted payload bytes for an import: a read failure, or a bundle whose format is
// not "ostrel-workspace" or whose version is not 2, is "WORKSPACE_BUNDLE_INVALID".
core::Result<schema::BackupPayload> decode_backup_payload(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::bus::workspace_bundle
