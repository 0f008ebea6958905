-- Workspace variables and environments in their own tables, the device-local active
-- environment, and a copy of the environments kept in api_environments until now.

CREATE TABLE IF NOT EXISTS workspace_variables (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  is_secret INTEGER NOT NULL DEFAULT 0 CHECK (is_secret IN (0, 1)),
  is_enabled INTEGER NOT NULL DEFAULT 1 CHECK (is_enabled IN (0, 1)),
  description TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT
);

CREATE TABLE IF NOT EXISTS workspace_environments (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  UNIQUE (workspace_id, id)
);

CREATE TABLE IF NOT EXISTS workspace_environment_variables (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  environment_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  is_secret INTEGER NOT NULL DEFAULT 0 CHECK (is_secret IN (0, 1)),
  is_enabled INTEGER NOT NULL DEFAULT 1 CHECK (is_enabled IN (0, 1)),
  description TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  FOREIGN KEY (workspace_id, environment_id)
    REFERENCES workspace_environments(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS workspace_local_state (
  workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  active_environment_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_workspace_variables_key
  ON workspace_variables(workspace_id, key) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workspace_variables_workspace
  ON workspace_variables(workspace_id, deleted_at, sort_order, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS uq_workspace_environments_name
  ON workspace_environments(workspace_id, name COLLATE NOCASE) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workspace_environments_workspace
  ON workspace_environments(workspace_id, deleted_at, sort_order, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS uq_workspace_environment_variables_key
  ON workspace_environment_variables(environment_id, key) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workspace_environment_variables_environment
  ON workspace_environment_variables(workspace_id, environment_id, deleted_at, sort_order, created_at);

-- The copies below skip rows that already exist or break a constraint, so running them
-- again adds nothing.

-- Every legacy environment, deleted ones included, ordered within its workspace by age.
INSERT OR IGNORE INTO workspace_environments
  (id, workspace_id, name, sort_order, created_at, updated_at, deleted_at, revision, sync_status, remote_id)
SELECT
  id,
  workspace_id,
  name,
  ROW_NUMBER() OVER (PARTITION BY workspace_id ORDER BY created_at ASC, id ASC) - 1,
  created_at,
  updated_at,
  deleted_at,
  revision,
  sync_status,
  remote_id
FROM api_environments
ORDER BY workspace_id, created_at, id;

-- The variables of each copied environment, one row per element of its JSON array (an
-- unreadable array counts as empty). Within one environment the first enabled element
-- of a key keeps it; blank keys and the losing duplicates keep their values under a
-- disabled placeholder key.
INSERT OR IGNORE INTO workspace_environment_variables
  (id, workspace_id, environment_id, key, value, is_secret, is_enabled, description, sort_order,
   created_at, updated_at, deleted_at, revision, sync_status)
WITH elements AS (
  SELECT
    env.id AS environment_id,
    env.workspace_id AS workspace_id,
    env.created_at AS created_at,
    env.updated_at AS updated_at,
    env.revision AS revision,
    env.sync_status AS sync_status,
    CAST(item.key AS INTEGER) AS place,
    CASE WHEN item.type = 'object' THEN item.value END AS element
  FROM api_environments AS env
  JOIN workspace_environments AS copied
    ON copied.id = env.id AND copied.workspace_id = env.workspace_id
  JOIN json_each(
    CASE
      WHEN NOT json_valid(env.variables_json) THEN '[]'
      WHEN json_type(env.variables_json) = 'array' THEN env.variables_json
      ELSE '[]'
    END
  ) AS item
),
parsed AS (
  SELECT
    environment_id,
    workspace_id,
    created_at,
    updated_at,
    revision,
    sync_status,
    place,
    COALESCE(trim(json_extract(element, '$.key')), '') AS key_text,
    COALESCE(json_extract(element, '$.value'), '') AS value_text,
    CASE
      WHEN json_type(element, '$.enabled') = 'false' THEN 0
      WHEN json_type(element, '$.enabled') IN ('integer', 'real')
        AND json_extract(element, '$.enabled') = 0 THEN 0
      ELSE 1
    END AS enabled
  FROM elements
),
ranked AS (
  SELECT
    *,
    ROW_NUMBER() OVER (
      PARTITION BY environment_id, key_text
      ORDER BY enabled DESC, place ASC
    ) AS key_rank
  FROM parsed
)
SELECT
  environment_id || ':variable:' || printf('%06d', place),
  workspace_id,
  environment_id,
  CASE
    WHEN key_text <> '' AND key_rank = 1 THEN key_text
    ELSE '__OSTREL_MIGRATED_' || replace(environment_id, '-', '_') || '_' || printf('%06d', place)
  END,
  value_text,
  0,
  CASE WHEN key_text <> '' AND key_rank = 1 THEN enabled ELSE 0 END,
  NULL,
  place,
  created_at,
  updated_at,
  NULL,
  revision,
  sync_status
FROM ranked
ORDER BY environment_id, place;

-- Each workspace's active environment: its live legacy environment marked active (the
-- oldest when several are).
INSERT OR IGNORE INTO workspace_local_state (workspace_id, active_environment_id, created_at, updated_at)
SELECT
  w.id,
  (
    SELECT env.id
    FROM api_environments AS env
    WHERE env.workspace_id = w.id AND env.is_active = 1 AND env.deleted_at IS NULL
    ORDER BY env.created_at ASC, env.id ASC
    LIMIT 1
  ),
  w.created_at,
  w.updated_at
FROM workspaces AS w;

-- The active environment must be a live environment of the same workspace.
CREATE TRIGGER IF NOT EXISTS trg_workspace_local_state_active_environment_insert
BEFORE INSERT ON workspace_local_state
FOR EACH ROW
WHEN NEW.active_environment_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM workspace_environments
  WHERE id = NEW.active_environment_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL
)
BEGIN
  SELECT RAISE(ABORT, 'active environment must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_workspace_local_state_active_environment_update
BEFORE UPDATE OF workspace_id, active_environment_id ON workspace_local_state
FOR EACH ROW
WHEN NEW.active_environment_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM workspace_environments
  WHERE id = NEW.active_environment_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL
)
BEGIN
  SELECT RAISE(ABORT, 'active environment must belong to the same workspace');
END;
