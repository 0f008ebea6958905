// Row records of the sync store, each described once (ostrel/core/record.hpp; a field's
// column is its key in snake case). Each from_row reads its fields by column name, in field
// order, from a row of any query (extra columns are ignored, every field's column must be
// there, optional or not). Text fields take only TEXT, integers only INTEGER, the boolean
// an INTEGER (non-zero is true); NULL gives an absent optional field. The first failing
// field fails the read with the SQL layer's error, which the store reports as
// StorageFailed.
//
// SyncBinding, DeadLetterView and SyncDiagnosticEvent are also shown to the interface:
// to_json writes camelCase keys in field order, null for absent values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {

struct OutboxEntry {
#define OSTREL_ENTITY_MEMBERS outbox_row
#include "ostrel/core/entities/sync_change.def"

  static core::Result<OutboxEntry> from_row(const core::sqlite::Row& row);
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION outbox_row, OutboxEntry, "OutboxEntry", core::record::Forms::Row
#include "ostrel/core/entities/sync_change.def"

// A dead intent as the user sees it. The query supplies entity_name from the entity's own
// table and error_code as the intent's last_error or "cloud_sync_permanent_failure".
struct DeadLetterView {
#define OSTREL_ENTITY_MEMBERS dead_letter
#include "ostrel/core/entities/sync_change.def"

  static core::Result<DeadLetterView> from_row(const core::sqlite::Row& row);
  friend bool operator==(const DeadLetterView&, const DeadLetterView&) = default;
};
#define OSTREL_ENTITY_THEN .page_as("DeadLetter")
#define OSTREL_ENTITY_DESCRIPTION \
  dead_letter, DeadLetterView, "DeadLetterView", core::record::Forms::Row | core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const DeadLetterView& v);
json::Value to_json(const std::vector<DeadLetterView>& list);

struct SyncBinding {
#define OSTREL_ENTITY_MEMBERS binding
#include "ostrel/core/entities/sync_binding.def"

  static core::Result<SyncBinding> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncBinding&, const SyncBinding&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  binding, SyncBinding, "SyncBinding", core::record::Forms::Row | core::record::Forms::Write
#include "ostrel/core/entities/sync_binding.def"
json::Value to_json(const SyncBinding& b);

// The stored conflict of one entity (an entity-state row in "conflict").
struct SyncConflict {
#define OSTREL_ENTITY_MEMBERS conflict_row
#include "ostrel/core/entities/sync_change.def"

  static core::Result<SyncConflict> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncConflict&, const SyncConflict&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION conflict_row, SyncConflict, "SyncConflict", core::record::Forms::Row
#include "ostrel/core/entities/sync_change.def"

// The latest complete remote envelope of an entity.
struct RemoteEntityRecord {
#define OSTREL_ENTITY_MEMBERS remote_row
#include "ostrel/core/entities/sync_change.def"

  static core::Result<RemoteEntityRecord> from_row(const core::sqlite::Row& row);

  // The envelope as a change at `cursor`: operation id "snapshot-remote-record" when none
  // is stored; InvalidData for an operation other than exactly "upsert" or "delete" and
  // for a payload text that is not JSON. Nothing else is checked.
  SyncResult<RemoteChange> as_change(std::int64_t cursor) const;

  friend bool operator==(const RemoteEntityRecord&, const RemoteEntityRecord&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION remote_row, RemoteEntityRecord, "RemoteEntityRecord", core::record::Forms::Row
#include "ostrel/core/entities/sync_change.def"

// One diagnostics row, without its id, account and cloud workspace.
struct SyncDiagnosticEvent {
#define OSTREL_ENTITY_MEMBERS diagnostic
#include "ostrel/core/entities/sync_change.def"

  static core::Result<SyncDiagnosticEvent> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncDiagnosticEvent&, const SyncDiagnosticEvent&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  diagnostic, SyncDiagnosticEvent, "SyncDiagnosticEvent", core::record::Forms::Row | core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const SyncDiagnosticEvent& e);
json::Value to_json(const std::vector<SyncDiagnosticEvent>& list);

}  // namespace ostrel::sync
