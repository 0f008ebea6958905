/*
 * Checks the bundle's format and version first, then leaves the secrets to
 * backup::validate_secrets, which is reached only when both match.
 */
#include "workspace_bundle/secret_rules.hpp"

#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/invalid.hpp"

namespace ostrel::bus::workspace_bundle {

core::Status check_secrets(const schema::BackupPayload& payload) {
  if (payload.bundle.format != schema::kFormat || payload.bundle.version != schema::kVersion)
    return core::fail(invalid());
  return backup::validate_secrets(payload);
}

}  // namespace ostrel::bus::workspace_bundle
