// The sync migration set. Each script's text is final once shipped: its SHA-384 is stored in
// every database that applied it, and another text of the same version stops those files.
#include "ostrel/sync/migrations.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/storage/line_ending_checksums.hpp"

namespace ostrel::sync {
namespace {

// One step of the schema's history, as written in scripts() and later turned into a
// storage::Migration by cloud_sync_migrator(). A schema change is made by appending a new Script,
// not by editing one: a database that has already applied a step will not pick up a change to its
// text. The initializers in scripts() are positional, so the order of these three fields matters
// too.
struct Script {
  // Versions rise strictly down the list, and later scripts lean on what earlier ones left behind.
  // The rename to cloud_sync_ tables has to come before the scripts that use those names, and the
  // pause-reason and ownership tables have to exist before the legacy safety script reads them. A
  // new script therefore takes a version above the last one and goes at the end of the list.
  std::int64_t version;
  // A view of a string literal, so it owns nothing and stays valid for the whole run.
  // cloud_sync_migrator() makes a std::string of it when it builds the migration. A description
  // assembled at run time would need an owning type here.
  std::string_view description;
  // Owns its text because three scripts are assembled at run time by entity_tables_rebuild, and
  // one of those has a further statement appended; a view would be left pointing at a destroyed
  // temporary. The other scripts are copied in from their literals. SQL comments and line breaks
  // inside a script are part of this text as well, so tidying them in a released script changes it
  // just as a changed statement would.
  std::string sql;
};

// The outbox and entity-state tables of protocols 2 to 4, rebuilt as the tables named with
// @SUFFIX@ to take the kinds @KINDS@; those of @FILL_LATER@ may wait in the outbox without
// their payload. Scripts that were released are written from it: it stays as it is.
// clang-format off
constexpr std::string_view kEntityTablesRebuild = R"sql(CREATE TABLE ostrel_sync_outbox_@SUFFIX@ (
  account_id TEXT NOT NULL,
  local_workspace_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN (@KINDS@)),
  entity_id TEXT NOT NULL,
  operation_id TEXT NOT NULL UNIQUE,
  parent_entity_id TEXT,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  base_version INTEGER NOT NULL DEFAULT 0 CHECK (base_version >= 0),
  payload_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (payload_schema_version = 1),
  canonical_payload_json TEXT CHECK (canonical_payload_json IS NULL OR json_valid(canonical_payload_json)),
  deleted_at TEXT,
  content_revision INTEGER NOT NULL CHECK (content_revision >= 0),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_flight', 'uncertain', 'dead')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  lease_owner TEXT,
  lease_started_at TEXT,
  lease_expires_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, cloud_workspace_id, entity_type, entity_id),
  FOREIGN KEY (account_id, local_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings (account_id, local_workspace_id) ON DELETE CASCADE,
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings (account_id, cloud_workspace_id) ON DELETE CASCADE,
  CHECK (
    (operation = 'upsert' AND canonical_payload_json IS NOT NULL AND deleted_at IS NULL)
    OR (operation = 'delete' AND canonical_payload_json IS NULL AND deleted_at IS NOT NULL)
    OR status = 'dead'
    OR (entity_type IN (@FILL_LATER@) AND status IN ('pending', 'uncertain') AND canonical_payload_json IS NULL AND deleted_at IS NULL)
  )
);

INSERT INTO ostrel_sync_outbox_@SUFFIX@ (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id, operation_id, parent_entity_id, operation, base_version, payload_schema_version, canonical_payload_json, deleted_at, content_revision, status, attempt_count, next_attempt_at, lease_owner, lease_started_at, lease_expires_at, last_error, created_at, updated_at)
SELECT account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id, operation_id, parent_entity_id, operation, base_version, payload_schema_version, canonical_payload_json, deleted_at, content_revision, status, attempt_count, next_attempt_at, lease_owner, lease_started_at, lease_expires_at, last_error, created_at, updated_at
FROM ostrel_sync_outbox;

CREATE TABLE ostrel_sync_entity_state_@SUFFIX@ (
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN (@KINDS@)),
  entity_id TEXT NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0 CHECK (server_version >= 0),
  last_operation_id TEXT,
  sync_status TEXT NOT NULL DEFAULT 'synced' CHECK (sync_status IN ('synced', 'conflict', 'paused')),
  conflict_remote_payload_json TEXT
    CHECK (conflict_remote_payload_json IS NULL OR json_valid(conflict_remote_payload_json)),
  conflict_remote_operation TEXT
    CHECK (conflict_remote_operation IS NULL OR conflict_remote_operation IN ('upsert', 'delete')),
  conflict_parent_entity_id TEXT,
  conflict_deleted_at TEXT,
  conflict_operation_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, cloud_workspace_id, entity_type, entity_id),
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings (account_id, cloud_workspace_id) ON DELETE CASCADE
);

INSERT INTO ostrel_sync_entity_state_@SUFFIX@ (account_id, cloud_workspace_id, entity_type, entity_id, server_version, last_operation_id, sync_status, conflict_remote_payload_json, conflict_remote_operation, conflict_parent_entity_id, conflict_deleted_at, conflict_operation_id, updated_at)
SELECT account_id, cloud_workspace_id, entity_type, entity_id, server_version, last_operation_id, sync_status, conflict_remote_payload_json, conflict_remote_operation, conflict_parent_entity_id, conflict_deleted_at, conflict_operation_id, updated_at
FROM ostrel_sync_entity_state;

DROP TABLE ostrel_sync_entity_state;
DROP TABLE ostrel_sync_outbox;
ALTER TABLE ostrel_sync_outbox_@SUFFIX@ RENAME TO ostrel_sync_outbox;
ALTER TABLE ostrel_sync_entity_state_@SUFFIX@ RENAME TO ostrel_sync_entity_state;

CREATE INDEX idx_ostrel_sync_outbox_due
  ON ostrel_sync_outbox (account_id, cloud_workspace_id, status, next_attempt_at, created_at);
CREATE INDEX idx_ostrel_sync_entity_state_conflicts
  ON ostrel_sync_entity_state (account_id, cloud_workspace_id, sync_status, entity_type, entity_id);
)sql";

// clang-format on

// The kinds of protocol 2, with those protocol 3 added (SSH tasks) and protocol 4 (connections).
std::string entity_tables_rebuild(std::string_view suffix, bool ssh_tasks, bool connections) {
  // The fragment brings its own comma and space, so it can stand in front of another kind without
  // further checks, and it is empty when connections are off. The exact spelling matters: this
  // text ends up inside released scripts, where even a different space after the comma makes
  // another text.
  const std::string connection = connections ? "'connection', " : "";
  // Kinds whose outbox row may wait without a payload. With both flags off the list is
  // 'apiCollection', 'apiFolder', 'apiRequest'; with both on, 'connection' stands before these and
  // 'sshTask', 'sshTaskStep' after them. The SSH part carries its comma in front because it closes
  // the list, while the connection part carries it behind because it opens the list. The
  // workspace, its variables and its environments are left out, so their rows must have a payload
  // unless they are deletes or dead.
  const std::string later =
      connection + "'apiCollection', 'apiFolder', 'apiRequest'" + (ssh_tasks ? ", 'sshTask', 'sshTaskStep'" : "");
  // Kinds that both rebuilt tables accept. The connection moves up to second place, so it is cut
  // from the front of the later list: "'connection', " has 14 characters, and substr(14) starts at
  // 'apiCollection'. With connections off the size is 0 and the whole list is taken. With both
  // flags on, the result holds the same ten names as the wire names in the entity registry. A kind
  // added to the registry is refused by the outbox and entity-state tables until a new script
  // widens these checks.
  const std::string kinds = "'workspace', " + connection +
                            "'workspaceVariable', 'workspaceEnvironment', 'workspaceEnvironmentVariable', " +
                            later.substr(connection.size());
  // Works on a copy, so each call starts from the untouched template. The template rebuilds whole
  // tables because SQLite cannot change a CHECK constraint in place. Its order of steps matters:
  // rows are copied before the old tables are dropped, the old tables are dropped before the new
  // ones take over their names, and the indexes are created last, because dropping a table also
  // drops its indexes and frees their names for reuse.
  std::string sql(kEntityTablesRebuild);
  // Replaces each marker wherever it occurs: @SUFFIX@ stands in six places, @KINDS@ in the checks
  // of both tables and @FILL_LATER@ once, in the outbox. The search goes on behind the inserted
  // text, so that text is not scanned again for the same marker and the loop ends. The first pair
  // spells out its type so that the compiler can deduce the element type of the braced list. The
  // views refer to the argument and to locals that outlive the loop.
  for (auto [marker, value] :
       {std::pair<std::string_view, std::string_view>{"@SUFFIX@", suffix}, {"@KINDS@", kinds}, {"@FILL_LATER@", later}})
    for (auto at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at + value.size()))
      sql.replace(at, marker.size(), value);
  // In the resulting outbox, a pending or uncertain apiRequest upsert may have a null payload and
  // a null deleted_at, but the same row is refused once its status becomes in_flight, so the
  // payload has to be filled in before or together with that change. A workspace upsert without a
  // payload is refused in each status except dead. The script reads from ostrel_sync_outbox and
  // ostrel_sync_entity_state, so it can run only before the script that renames those tables.
  return sql;
}

// clang-format off
const std::vector<Script>& scripts() {
  // Built once, on the first call. The second script moves the tables to keys that include an
  // account. Old bindings arrive as 'unclaimed', disabled and paused, and their outbox rows arrive
  // dead with the payload removed, which the table's check allows for dead rows. The text cursor
  // becomes a number: '42' gives 42, while an empty text or 'x9' gives 0. Entity states whose
  // cloud workspace has no binding are left behind, as the new foreign key would refuse them. The
  // child tables are dropped before the bindings, so that no cascade is set off.
  static const std::vector<Script> list = {
{20260727120000, "ostrel workspace cloud sync v1", R"sql(CREATE TABLE ostrel_workspace_sync_bindings (
  local_workspace_id TEXT PRIMARY KEY NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  cloud_workspace_id TEXT NOT NULL UNIQUE,
  last_pulled_cursor TEXT NOT NULL DEFAULT '',
  sync_enabled INTEGER NOT NULL DEFAULT 1 CHECK (sync_enabled IN (0, 1)),
  state TEXT NOT NULL DEFAULT 'preparing' CHECK (state IN ('preparing', 'uploading', 'downloading', 'reconciling', 'active', 'paused', 'conflict', 'error')),
  last_success_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE ostrel_sync_outbox (
  operation_id TEXT PRIMARY KEY NOT NULL,
  local_workspace_id TEXT NOT NULL
    REFERENCES ostrel_workspace_sync_bindings (local_workspace_id) ON DELETE CASCADE,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('workspace', 'workspaceVariable', 'workspaceEnvironment', 'workspaceEnvironmentVariable')),
  entity_id TEXT NOT NULL,
  parent_entity_id TEXT,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  base_version INTEGER NOT NULL DEFAULT 0 CHECK (base_version >= 0),
  payload_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (payload_schema_version = 1),
  canonical_payload_json TEXT CHECK (canonical_payload_json IS NULL OR json_valid(canonical_payload_json)),
  content_revision INTEGER NOT NULL CHECK (content_revision >= 0),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_flight', 'uncertain')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX uq_ostrel_sync_outbox_pending_entity
  ON ostrel_sync_outbox (cloud_workspace_id, entity_type, entity_id) WHERE status = 'pending';
CREATE INDEX idx_ostrel_sync_outbox_due
  ON ostrel_sync_outbox (cloud_workspace_id, status, next_attempt_at, created_at);

CREATE TABLE ostrel_sync_entity_state (
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('workspace', 'workspaceVariable', 'workspaceEnvironment', 'workspaceEnvironmentVariable')),
  entity_id TEXT NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0 CHECK (server_version >= 0),
  last_operation_id TEXT,
  sync_status TEXT NOT NULL DEFAULT 'synced' CHECK (sync_status IN ('synced', 'conflict')),
  conflict_remote_payload_json TEXT
    CHECK (conflict_remote_payload_json IS NULL OR json_valid(conflict_remote_payload_json)),
  conflict_remote_operation TEXT
    CHECK (conflict_remote_operation IS NULL OR conflict_remote_operation IN ('upsert', 'delete')),
  conflict_parent_entity_id TEXT,
  conflict_deleted_at TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (cloud_workspace_id, entity_type, entity_id)
);

CREATE INDEX idx_ostrel_sync_entity_state_conflicts
  ON ostrel_sync_entity_state (cloud_workspace_id, sync_status, entity_type, entity_id);
)sql"},
{20260728100000, "ostrel cloud sync recovery and accounts", R"sql(CREATE TABLE ostrel_workspace_sync_bindings_v2 (
  account_id TEXT NOT NULL,
  local_workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  cloud_workspace_id TEXT NOT NULL,
  last_pulled_cursor INTEGER NOT NULL DEFAULT 0 CHECK (last_pulled_cursor >= 0),
  sync_enabled INTEGER NOT NULL DEFAULT 1 CHECK (sync_enabled IN (0, 1)),
  state TEXT NOT NULL DEFAULT 'preparing' CHECK (state IN ('preparing', 'uploading', 'downloading', 'reconciling', 'active', 'paused', 'conflict', 'error')),
  initial_cursor INTEGER,
  initial_total INTEGER NOT NULL DEFAULT 0 CHECK (initial_total >= 0),
  initial_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (initial_confirmed >= 0),
  initialization_checkpoint TEXT,
  generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
  last_success_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, local_workspace_id),
  UNIQUE (account_id, cloud_workspace_id)
);

INSERT INTO ostrel_workspace_sync_bindings_v2 (account_id, local_workspace_id, cloud_workspace_id, last_pulled_cursor, sync_enabled, state,
  initial_cursor, initial_total, initial_confirmed, initialization_checkpoint, generation, last_success_at,
  last_error, created_at, updated_at)
SELECT 'unclaimed', local_workspace_id, cloud_workspace_id,
  CASE WHEN last_pulled_cursor <> '' AND last_pulled_cursor GLOB '[0-9]*'
    THEN CAST(last_pulled_cursor AS INTEGER) ELSE 0 END,
  0, 'paused', NULL, 0, 0, 'legacy-unclaimed', 0, last_success_at, 'legacy_binding_unclaimed',
  created_at, updated_at
FROM ostrel_workspace_sync_bindings;

CREATE TABLE ostrel_sync_outbox_v2 (
  account_id TEXT NOT NULL,
  local_workspace_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('workspace', 'workspaceVariable', 'workspaceEnvironment', 'workspaceEnvironmentVariable')),
  entity_id TEXT NOT NULL,
  operation_id TEXT NOT NULL UNIQUE,
  parent_entity_id TEXT,
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  base_version INTEGER NOT NULL DEFAULT 0 CHECK (base_version >= 0),
  payload_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (payload_schema_version = 1),
  canonical_payload_json TEXT CHECK (canonical_payload_json IS NULL OR json_valid(canonical_payload_json)),
  deleted_at TEXT,
  content_revision INTEGER NOT NULL CHECK (content_revision >= 0),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_flight', 'uncertain', 'dead')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  lease_owner TEXT,
  lease_started_at TEXT,
  lease_expires_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, cloud_workspace_id, entity_type, entity_id),
  FOREIGN KEY (account_id, local_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings_v2 (account_id, local_workspace_id) ON DELETE CASCADE,
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings_v2 (account_id, cloud_workspace_id) ON DELETE CASCADE,
  CHECK (
    (operation = 'upsert' AND canonical_payload_json IS NOT NULL AND deleted_at IS NULL)
    OR (operation = 'delete' AND canonical_payload_json IS NULL AND deleted_at IS NOT NULL)
    OR status = 'dead'
  )
);

-- One intent per entity survives: the most recently updated. Every one arrives dead.
INSERT OR REPLACE INTO ostrel_sync_outbox_v2 (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id, operation_id, parent_entity_id, operation, base_version, payload_schema_version, canonical_payload_json, deleted_at, content_revision, status, attempt_count, next_attempt_at, lease_owner, lease_started_at, lease_expires_at, last_error, created_at, updated_at)
SELECT 'unclaimed', o.local_workspace_id, o.cloud_workspace_id, o.entity_type, o.entity_id, o.operation_id,
  o.parent_entity_id, o.operation, o.base_version, o.payload_schema_version, NULL,
  CASE WHEN o.operation = 'delete' THEN o.updated_at END,
  o.content_revision, 'dead', o.attempt_count, NULL, NULL, NULL, NULL, 'legacy_binding_unclaimed',
  o.created_at, o.updated_at
FROM ostrel_sync_outbox o
JOIN ostrel_workspace_sync_bindings b
  ON b.local_workspace_id = o.local_workspace_id AND b.cloud_workspace_id = o.cloud_workspace_id
ORDER BY o.updated_at, o.operation_id;

CREATE TABLE ostrel_sync_entity_state_v2 (
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('workspace', 'workspaceVariable', 'workspaceEnvironment', 'workspaceEnvironmentVariable')),
  entity_id TEXT NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0 CHECK (server_version >= 0),
  last_operation_id TEXT,
  sync_status TEXT NOT NULL DEFAULT 'synced' CHECK (sync_status IN ('synced', 'conflict', 'paused')),
  conflict_remote_payload_json TEXT
    CHECK (conflict_remote_payload_json IS NULL OR json_valid(conflict_remote_payload_json)),
  conflict_remote_operation TEXT
    CHECK (conflict_remote_operation IS NULL OR conflict_remote_operation IN ('upsert', 'delete')),
  conflict_parent_entity_id TEXT,
  conflict_deleted_at TEXT,
  conflict_operation_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, cloud_workspace_id, entity_type, entity_id),
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings_v2 (account_id, cloud_workspace_id) ON DELETE CASCADE
);

INSERT INTO ostrel_sync_entity_state_v2 (account_id, cloud_workspace_id, entity_type, entity_id, server_version, last_operation_id, sync_status, conflict_remote_payload_json, conflict_remote_operation, conflict_parent_entity_id, conflict_deleted_at, conflict_operation_id, updated_at)
SELECT 'unclaimed', s.cloud_workspace_id, s.entity_type, s.entity_id, s.server_version, s.last_operation_id, 'paused',
  s.conflict_remote_payload_json, s.conflict_remote_operation, s.conflict_parent_entity_id, s.conflict_deleted_at,
  NULL, s.updated_at
FROM ostrel_sync_entity_state s
WHERE s.cloud_workspace_id IN (SELECT cloud_workspace_id FROM ostrel_workspace_sync_bindings);

DROP TABLE ostrel_sync_entity_state;
DROP TABLE ostrel_sync_outbox;
DROP TABLE ostrel_workspace_sync_bindings;
ALTER TABLE ostrel_workspace_sync_bindings_v2 RENAME TO ostrel_workspace_sync_bindings;
ALTER TABLE ostrel_sync_outbox_v2 RENAME TO ostrel_sync_outbox;
ALTER TABLE ostrel_sync_entity_state_v2 RENAME TO ostrel_sync_entity_state;

CREATE INDEX idx_ostrel_sync_bindings_account_enabled
  ON ostrel_workspace_sync_bindings (account_id, sync_enabled, state, updated_at);

CREATE TABLE ostrel_sync_runtime_context (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  active_account_id TEXT,
  generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
  updated_at TEXT NOT NULL
);

CREATE INDEX idx_ostrel_sync_outbox_due
  ON ostrel_sync_outbox (account_id, cloud_workspace_id, status, next_attempt_at, created_at);

CREATE TABLE ostrel_sync_attempts (
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  base_version INTEGER NOT NULL CHECK (base_version >= 0),
  status TEXT NOT NULL CHECK (status IN ('in_flight', 'uncertain', 'applied', 'no_op', 'failed')),
  lease_owner TEXT,
  started_at TEXT NOT NULL,
  lease_expires_at TEXT,
  finished_at TEXT,
  result_server_version INTEGER,
  result_cursor INTEGER,
  error_code TEXT,
  PRIMARY KEY (account_id, cloud_workspace_id, operation_id),
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES ostrel_workspace_sync_bindings (account_id, cloud_workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_ostrel_sync_attempts_recovery
  ON ostrel_sync_attempts (account_id, status, lease_expires_at, started_at);

CREATE TABLE ostrel_sync_snapshot_staging (
  stage_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  at_cursor INTEGER NOT NULL CHECK (at_cursor >= 0),
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  parent_entity_id TEXT,
  server_version INTEGER NOT NULL CHECK (server_version >= 1),
  payload_schema_version INTEGER NOT NULL CHECK (payload_schema_version = 1),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  topology_rank INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (stage_id, entity_type, entity_id)
);

CREATE INDEX idx_ostrel_sync_snapshot_staging_apply
  ON ostrel_sync_snapshot_staging (stage_id, topology_rank, entity_type, entity_id);

CREATE TABLE ostrel_sync_diagnostics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT,
  category TEXT NOT NULL CHECK (category IN ('retryable', 'permanent', 'dead_letter', 'conflict')),
  error_code TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  occurred_at TEXT NOT NULL
);

CREATE INDEX idx_ostrel_sync_diagnostics_recent ON ostrel_sync_diagnostics (account_id, occurred_at DESC);
)sql"},
{20260729120000, "ostrel global sync settings", R"sql(CREATE TABLE ostrel_sync_account_settings (
  account_id TEXT PRIMARY KEY NOT NULL,
  sync_enabled INTEGER NOT NULL DEFAULT 0 CHECK (sync_enabled IN (0, 1)),
  updated_at TEXT NOT NULL
);

ALTER TABLE ostrel_workspace_sync_bindings ADD COLUMN consecutive_failure_count INTEGER NOT NULL DEFAULT 0
  CHECK (consecutive_failure_count >= 0);
)sql"},
{20260813010000, "ostrel api client cloud sync entities", entity_tables_rebuild("api_v2", false, false)},
{20260817020000, "ostrel ssh task cloud sync entities", entity_tables_rebuild("protocol_v3", true, false)},
{20260818010000, "ostrel ssh task v3 bootstrap state", R"sql(ALTER TABLE ostrel_workspace_sync_bindings ADD COLUMN ssh_task_v3_bootstrap_state TEXT NOT NULL DEFAULT 'pending'
  CHECK (ssh_task_v3_bootstrap_state IN ('pending', 'completed'));
)sql"},
{20260821055320, "ostrel connection cloud sync protocol v4", entity_tables_rebuild("protocol_v4", true, true) + R"sql(
ALTER TABLE ostrel_workspace_sync_bindings ADD COLUMN connection_v4_bootstrap_state TEXT NOT NULL DEFAULT 'pending'
  CHECK (connection_v4_bootstrap_state IN ('pending', 'completed'));
)sql"},
{20260821120000, "ostrel connection cloud sync v4 reconciliation retry", R"sql(-- The first protocol 4 bootstrap could mark a binding completed without reconciling its current
-- connections; the corrected bootstrap runs once more.
UPDATE ostrel_workspace_sync_bindings
SET connection_v4_bootstrap_state = 'pending'
WHERE connection_v4_bootstrap_state = 'completed';
)sql"},
{20260827010000, "core cloud sync table rename", R"sql(ALTER TABLE ostrel_workspace_sync_bindings RENAME TO cloud_sync_workspace_bindings;
ALTER TABLE ostrel_sync_runtime_context RENAME TO cloud_sync_runtime_context;
ALTER TABLE ostrel_sync_outbox RENAME TO cloud_sync_outbox;
ALTER TABLE ostrel_sync_entity_state RENAME TO cloud_sync_entity_state;
ALTER TABLE ostrel_sync_attempts RENAME TO cloud_sync_attempts;
ALTER TABLE ostrel_sync_snapshot_staging RENAME TO cloud_sync_snapshot_staging;
ALTER TABLE ostrel_sync_diagnostics RENAME TO cloud_sync_diagnostics;
ALTER TABLE ostrel_sync_account_settings RENAME TO cloud_sync_account_settings;
)sql"},
{20260903010000, "core cloud sync api v2 bootstrap state", R"sql(-- Bindings made before API entities joined sync backfill their older API data once.
ALTER TABLE cloud_sync_workspace_bindings ADD COLUMN api_v2_bootstrap_state TEXT NOT NULL DEFAULT 'pending'
  CHECK (api_v2_bootstrap_state IN ('pending', 'completed'));
)sql"},
{20260903020000, "core cloud sync account pause reasons", R"sql(CREATE TABLE cloud_sync_account_binding_pause_reasons (
  account_id TEXT NOT NULL,
  local_workspace_id TEXT NOT NULL,
  previous_state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, local_workspace_id),
  FOREIGN KEY (account_id, local_workspace_id)
    REFERENCES cloud_sync_workspace_bindings (account_id, local_workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_cloud_sync_account_pause_reasons_account
  ON cloud_sync_account_binding_pause_reasons (account_id, local_workspace_id);
)sql"},
{20260903030000, "core cloud sync workspace ownership", R"sql(CREATE TABLE cloud_sync_workspace_ownership (
  local_workspace_id TEXT PRIMARY KEY NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (account_id, local_workspace_id)
    REFERENCES cloud_sync_workspace_bindings (account_id, local_workspace_id) ON DELETE CASCADE,
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES cloud_sync_workspace_bindings (account_id, cloud_workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_cloud_sync_workspace_ownership_account
  ON cloud_sync_workspace_ownership (account_id, local_workspace_id);

-- Only a local workspace with exactly one binding has an unambiguous owner.
INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at, updated_at)
SELECT b.local_workspace_id, b.account_id, b.cloud_workspace_id, b.created_at, b.updated_at
FROM cloud_sync_workspace_bindings b
WHERE (SELECT COUNT(*) FROM cloud_sync_workspace_bindings o WHERE o.local_workspace_id = b.local_workspace_id) = 1;
)sql"},
{20260903040000, "core cloud sync legacy safety", R"sql(-- A pause from before pause reasons existed may have been the user's or an account change's: it is
-- never resumed on its own.
UPDATE cloud_sync_workspace_bindings AS b
SET last_error = 'cloud_sync_legacy_paused_binding_ambiguous'
WHERE sync_enabled = 0 AND state = 'paused' AND NOT EXISTS (
  SELECT 1 FROM cloud_sync_account_binding_pause_reasons r
  WHERE r.account_id = b.account_id AND r.local_workspace_id = b.local_workspace_id)
AND (b.last_error IS NULL OR trim(b.last_error) = '');

INSERT INTO cloud_sync_diagnostics (account_id, cloud_workspace_id, category, error_code, entity_type, entity_id,
  occurred_at)
SELECT b.account_id, b.cloud_workspace_id, 'permanent', 'cloud_sync_legacy_paused_binding_ambiguous', NULL, NULL,
  b.updated_at
FROM cloud_sync_workspace_bindings b
WHERE sync_enabled = 0 AND state = 'paused' AND NOT EXISTS (
  SELECT 1 FROM cloud_sync_account_binding_pause_reasons r
  WHERE r.account_id = b.account_id AND r.local_workspace_id = b.local_workspace_id);

-- A local workspace bound more than once without an owner stops until ownership is settled.
UPDATE cloud_sync_workspace_bindings AS b
SET sync_enabled = 0,
  state = CASE WHEN b.state = 'paused' THEN 'paused' ELSE 'error' END,
  last_error = CASE WHEN b.last_error IS NULL OR trim(b.last_error) = ''
    THEN 'cloud_sync_workspace_ownership_ambiguous' ELSE b.last_error END
WHERE NOT EXISTS (
  SELECT 1 FROM cloud_sync_workspace_ownership o WHERE o.local_workspace_id = b.local_workspace_id)
AND EXISTS (
  SELECT 1 FROM cloud_sync_workspace_bindings x
  WHERE x.local_workspace_id = b.local_workspace_id
    AND (x.account_id <> b.account_id OR x.cloud_workspace_id <> b.cloud_workspace_id));

INSERT INTO cloud_sync_diagnostics (account_id, cloud_workspace_id, category, error_code, entity_type, entity_id,
  occurred_at)
SELECT b.account_id, b.cloud_workspace_id, 'permanent', 'cloud_sync_workspace_ownership_ambiguous', NULL, NULL,
  b.updated_at
FROM cloud_sync_workspace_bindings b
WHERE NOT EXISTS (
  SELECT 1 FROM cloud_sync_workspace_ownership o WHERE o.local_workspace_id = b.local_workspace_id)
AND EXISTS (
  SELECT 1 FROM cloud_sync_workspace_bindings x
  WHERE x.local_workspace_id = b.local_workspace_id
    AND (x.account_id <> b.account_id OR x.cloud_workspace_id <> b.cloud_workspace_id));
)sql"},
{20260904010000, "core cloud sync diagnostic context", R"sql(ALTER TABLE cloud_sync_diagnostics ADD COLUMN request_id TEXT;
ALTER TABLE cloud_sync_diagnostics ADD COLUMN http_status INTEGER;
ALTER TABLE cloud_sync_diagnostics ADD COLUMN phase TEXT;
ALTER TABLE cloud_sync_diagnostics ADD COLUMN operation_id TEXT;
ALTER TABLE cloud_sync_diagnostics ADD COLUMN operation_index INTEGER;
ALTER TABLE cloud_sync_diagnostics ADD COLUMN source TEXT
  CHECK (source IS NULL OR source IN ('domain', 'local', 'remote'));
)sql"},
{20260904020000, "core cloud sync entity registry", R"sql(-- New bindings upload every registered entity through the common initial outbox.
ALTER TABLE cloud_sync_workspace_bindings DROP COLUMN api_v2_bootstrap_state;
ALTER TABLE cloud_sync_workspace_bindings DROP COLUMN ssh_task_v3_bootstrap_state;
ALTER TABLE cloud_sync_workspace_bindings DROP COLUMN connection_v4_bootstrap_state;

CREATE TABLE cloud_sync_remote_entity (
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  parent_entity_id TEXT,
  server_version INTEGER NOT NULL CHECK (server_version >= 1),
  payload_schema_version INTEGER NOT NULL CHECK (payload_schema_version >= 1),
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  canonical_payload_json TEXT CHECK (canonical_payload_json IS NULL OR json_valid(canonical_payload_json)),
  deleted_at TEXT,
  operation_id TEXT,
  compatibility_state TEXT NOT NULL CHECK (compatibility_state IN ('supported', 'deferred_compatibility')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, cloud_workspace_id, entity_type, entity_id),
  FOREIGN KEY (account_id, cloud_workspace_id)
    REFERENCES cloud_sync_workspace_bindings (account_id, cloud_workspace_id) ON DELETE CASCADE,
  CHECK (
    (operation = 'upsert' AND canonical_payload_json IS NOT NULL AND deleted_at IS NULL)
    OR (operation = 'delete' AND canonical_payload_json IS NULL AND deleted_at IS NOT NULL)
  )
);

CREATE INDEX idx_cloud_sync_remote_entity_compatibility
  ON cloud_sync_remote_entity (account_id, cloud_workspace_id, compatibility_state, entity_type, entity_id);

ALTER TABLE cloud_sync_entity_state ADD COLUMN conflict_payload_schema_version INTEGER
  CHECK (conflict_payload_schema_version IS NULL OR conflict_payload_schema_version >= 1);

CREATE TABLE cloud_sync_snapshot_staging_protocol_5 (
  stage_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  at_cursor INTEGER NOT NULL CHECK (at_cursor >= 0),
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  parent_entity_id TEXT,
  server_version INTEGER NOT NULL CHECK (server_version >= 1),
  payload_schema_version INTEGER NOT NULL CHECK (payload_schema_version >= 1),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  topology_rank INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (stage_id, entity_type, entity_id)
);

INSERT INTO cloud_sync_snapshot_staging_protocol_5 (stage_id, account_id, cloud_workspace_id, at_cursor, entity_type, entity_id, parent_entity_id, server_version, payload_schema_version, payload_json, topology_rank, created_at)
SELECT stage_id, account_id, cloud_workspace_id, at_cursor, entity_type, entity_id, parent_entity_id, server_version, payload_schema_version, payload_json, topology_rank, created_at
FROM cloud_sync_snapshot_staging;

DROP TABLE cloud_sync_snapshot_staging;
ALTER TABLE cloud_sync_snapshot_staging_protocol_5 RENAME TO cloud_sync_snapshot_staging;

CREATE INDEX idx_cloud_sync_snapshot_staging_apply
  ON cloud_sync_snapshot_staging (stage_id, topology_rank, entity_type, entity_id);
)sql"},
{20260906010000, "core cloud sync applied reader revision", R"sql(-- Existing rows read 0: an upgraded reader replays each retained remote envelope once.
ALTER TABLE cloud_sync_entity_state ADD COLUMN applied_reader_revision INTEGER NOT NULL DEFAULT 0
  CHECK (applied_reader_revision >= 0);
)sql"},
{20261230010000, "core cloud sync diagnostic entity name", R"sql(-- The name of a change held before anything of it was retained (one too large to download).
ALTER TABLE cloud_sync_diagnostics ADD COLUMN entity_name TEXT;
)sql"},
{20261231010000, "core cloud sync conflict base", R"sql(-- The version a conflict's two sides both started from, so that the conflict can say what each changed:
-- the retained payload a newer envelope replaced while a change of this computer waited, and a conflict's copy.
ALTER TABLE cloud_sync_remote_entity ADD COLUMN base_payload_json TEXT;
ALTER TABLE cloud_sync_entity_state ADD COLUMN conflict_base_payload_json TEXT;
)sql"},
{20261231020000, "core cloud sync secret notices", R"sql(-- The requests whose body secrets a pulled change left empty, this computer not knowing which entry each
-- belonged to, until the person dismisses the notice or saves or deletes the request here.
CREATE TABLE cloud_sync_secret_notices (
  local_workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  request_name TEXT NOT NULL,
  places_json TEXT NOT NULL CHECK (json_valid(places_json) AND json_type(places_json) = 'array'),
  PRIMARY KEY (local_workspace_id, request_id)
);
)sql"},
  };
  // After the last script the tables carry cloud_sync_ names, while indexes made before the rename
  // keep their ostrel_ names unless their table was rebuilt later, as snapshot staging was. In the
  // ownership steps, a local workspace with one binding gets an owner row. One bound to two
  // accounts gets none: both bindings are disabled, an active one goes to error and a paused one
  // stays paused. An error text already present is kept, so the legacy pause mark, written first,
  // is not replaced by the ambiguity mark.
  return list;
}
// clang-format on

}  // namespace

// Gives both steps of migrate_cloud_sync the same set of migrations, so the checksums that are
// reconciled belong to the very scripts that are then run. The reference points to a
// function-local static and stays valid until the program ends, so callers need not copy it. None
// of the scripts creates the workspaces table, although several refer to it by foreign key; this
// set covers the sync tables alone.
const storage::Migrator& cloud_sync_migrator() {
  // The lambda runs once, on the first call, and the language makes other threads that arrive
  // meanwhile wait for it. Afterwards the object is const and shared, so each setting has to be
  // made inside the lambda. If building throws, the static counts as not initialized and the next
  // call tries again.
  static const storage::Migrator migrator = [] {
    storage::Migrator m;
    // Set while the migrator is still local, so both the checksum step and the run see the same
    // value. It belongs to the whole set, not to a single script.
    m.ignore_missing = true;
    // Keeps the order of the list, so the rising versions carry over to the migrator. The
    // description is copied into a string of its own and the SQL is passed on exactly as scripts()
    // holds it. Nothing may be trimmed or normalized on the way, because the text handed over here
    // has to be the same on each start for databases that have already applied it.
    for (const auto& s : scripts())
      m.migrations.push_back(storage::Migration::make(s.version, std::string(s.description), s.sql));
    return m;
  }();
  return migrator;
}

// Brings the sync tables of one database up to the newest script. The workspaces table has to be
// there first: the bindings refer to it, and with foreign keys enforced the second script could
// not copy existing bindings without it. Code that reads or writes cloud_sync_ tables has to run
// after this has succeeded, since on an older database those names do not exist yet.
core::Status migrate_cloud_sync(const storage::LocalDb& db) {
  // Goes before the run, so that stored checksums are reconciled by the time run_migrator works
  // through the same set. In the opposite order, a database whose checksums still need reconciling
  // would reach the run unprepared. A failure here returns at once, and no script of this set is
  // run.
  OSTREL_TRY(storage::line_ending_checksums::reconcile_line_ending_checksums(db, cloud_sync_migrator()));
  // The status of the run is the status of the whole call, so a failing script reaches the caller
  // as an error. It should then not go on to use the sync tables, as the schema may stand at an
  // earlier version than the rest of the code expects.
  return storage::run_migrator(db, cloud_sync_migrator());
}

}  // namespace ostrel::sync
