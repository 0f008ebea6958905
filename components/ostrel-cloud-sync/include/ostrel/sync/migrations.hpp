// The sync store's tables (names beginning cloud_sync_) and the migrations that build
// them and carry older files forward. Both programs apply them right after the core
// set, into the same migrations table; each set passes over the other's versions.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"

namespace ostrel::sync {

// The sync migration set, in version order, each in its own transaction, ignoring applied
// versions it does not contain. The SQL texts are final once shipped: their SHA-384 is
// stored in every file that applied them.
const storage::Migrator& cloud_sync_migrator();

// Start-up step of both programs, after LocalDb::migrate: reconciles line-ending
// checksums of the sync set, then applies its pending migrations. Errors end start-up.
core::Status migrate_cloud_sync(const storage::LocalDb& db);

}  // namespace ostrel::sync
