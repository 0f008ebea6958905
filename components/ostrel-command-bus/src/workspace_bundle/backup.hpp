// Bundle text of either form (plain bundle or password envelope) into a checked backup
// payload, and the checks every backup secret must pass against its bundle.
#pragma once

#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/secret_rules.hpp"

namespace ostrel::bus::workspace_bundle::backup {

inline constexpr std::string_view kPasswordRequired = "WORKSPACE_BUNDLE_PASSWORD_REQUIRED";

// In this order: text over 48 MiB is "WORKSPACE_BUNDLE_INVALID" (unread); a plain text is
// parsed (parse's errors pass through) into a payload without secrets; an envelope needs the
// options' password ("WORKSPACE_BUNDLE_PASSWORD_REQUIRED"; an empty one is tried), is
// decrypted (its errors pass through), read as a payload whose bundle must be format
// "ostrel-workspace" version 2 ("WORKSPACE_BUNDLE_INVALID" otherwise, the reader's words
// dropped) and sanitized, the plaintext wiped right after it is read. Then the options'
// path mappings and overrides are applied and the secrets validated. Uses only the password,
// pathMappings and pathOverrides of the options. Pure.
core::Result<schema::BackupPayload> decode(std::string_view text, const WorkspaceBundleOptions& options);

// Each secret in order: field and pointer empty unless "api-secret"; a value of 1 to 1 MiB;
// at least one target; each (target, field, pointer) used once in the whole payload,
// whatever the kinds; and each target names a bundle record that can hold the kind:
// "workspace-variable" / "environment-variable" a secret variable, "database-password" a
// database connection whose driver is not "sqlite", "ssh-password" / "ssh-key-passphrase"
// an SSH connection with "password" / "private-key" authentication, "api-secret" a request
// (any of the records with that id) whose slot holds the redaction marker. Every breach is
// "WORKSPACE_BUNDLE_INVALID", without saying which.
core::Status validate_secrets(const schema::BackupPayload& payload);

}  // namespace ostrel::bus::workspace_bundle::backup
