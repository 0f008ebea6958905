// The rules of the secrets in a backup payload, checked by the export before it writes and
// by the import after it reads; a breach is "WORKSPACE_BUNDLE_INVALID".
#pragma once

#include "ostrel/core/app_error.hpp"
#include "workspace_bundle/backup_payload.hpp"

namespace ostrel::bus::workspace_bundle {

// Longest secret value, in bytes.
inline constexpr std::size_t kMaxSecretBytes = 1048576;

// In list order, each secret: a value of 1 to 1 MiB; field and pointer empty unless the
// kind is "api-secret"; at least one target; no target repeated with the same field and
// pointer (within or across secrets); a known kind whose every target names a fitting
// record: a secret workspace or environment variable, a database connection whose driver
// is not "sqlite", an ssh connection authenticating by "password" (ssh-password) or
// "private-key" (ssh-key-passphrase), or a saved request whose field ("url", "auth",
// "headers" or "query") holds the redaction marker at the pointer (for "url": an empty
// pointer and "<redacted>", or "%3credacted%3e" in any letter case, inside the URL); a
// target fits when any record of that id fits. The bundle must be format
// "ostrel-workspace", version 2; the rules themselves are backup::validate_secrets.
core::Status check_secrets(const schema::BackupPayload& payload);

}  // namespace ostrel::bus::workspace_bundle
