-- Core schema. Every object is created only when missing, so this migration also runs
-- cleanly on databases that already hold these objects.

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  last_opened_at TEXT,
  environment_type TEXT NOT NULL DEFAULT 'dev' CHECK (environment_type IN ('dev', 'test', 'prod')),
  mcp_policy TEXT NOT NULL DEFAULT 'auto' CHECK (mcp_policy IN ('auto', 'disabled', 'read_only', 'guarded', 'full_access')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT
);

CREATE TABLE IF NOT EXISTS workspace_settings (
  workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  layout_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT
);

CREATE TABLE IF NOT EXISTS connections (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_type TEXT NOT NULL CHECK (connection_type IN ('database', 'ssh')),
  name TEXT NOT NULL,
  host TEXT,
  port INTEGER CHECK (port IS NULL OR port BETWEEN 1 AND 65535),
  credential_ref TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_connected_at TEXT,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  UNIQUE (workspace_id, id)
);

CREATE TABLE IF NOT EXISTS ssh_connections (
  connection_id TEXT PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  auth_method TEXT NOT NULL CHECK (auth_method IN ('password', 'private-key', 'none')),
  config_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS database_connections (
  connection_id TEXT PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  driver TEXT NOT NULL CHECK (driver IN ('sqlite', 'postgres', 'mysql')),
  database_name TEXT,
  username TEXT,
  ssl_mode TEXT CHECK (ssl_mode IS NULL OR ssl_mode IN ('disable', 'prefer', 'require', 'verify-ca', 'verify-full')),
  read_only INTEGER NOT NULL DEFAULT 0 CHECK (read_only IN (0, 1)),
  config_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS ssh_host_keys (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  host TEXT NOT NULL,
  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
  fingerprint TEXT NOT NULL,
  key_type TEXT,
  public_key_data TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (workspace_id, host, port)
);

CREATE TABLE IF NOT EXISTS ssh_terminal_history (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  connection_id TEXT NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  reconnect_attempt INTEGER NOT NULL DEFAULT 0,
  auth_kind TEXT NOT NULL,
  host TEXT NOT NULL,
  username TEXT NOT NULL,
  cols INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  byte_len INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (workspace_id, session_id)
);

CREATE TABLE IF NOT EXISTS api_collections (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  UNIQUE (workspace_id, id)
);

CREATE TABLE IF NOT EXISTS api_collection_folders (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL,
  parent_folder_id TEXT,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  UNIQUE (workspace_id, id),
  UNIQUE (workspace_id, collection_id, id),
  CHECK (parent_folder_id IS NULL OR parent_folder_id <> id),
  FOREIGN KEY (workspace_id, collection_id) REFERENCES api_collections(workspace_id, id),
  FOREIGN KEY (workspace_id, collection_id, parent_folder_id)
    REFERENCES api_collection_folders(workspace_id, collection_id, id)
);

CREATE TABLE IF NOT EXISTS api_requests (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  parent_folder_id TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  auth_json TEXT NOT NULL DEFAULT '{"type":"none"}',
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  headers_json TEXT NOT NULL DEFAULT '[]',
  query_json TEXT NOT NULL DEFAULT '[]',
  body TEXT,
  body_kind TEXT NOT NULL DEFAULT 'json',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT,
  FOREIGN KEY (workspace_id, collection_id) REFERENCES api_collections(workspace_id, id),
  FOREIGN KEY (workspace_id, collection_id, parent_folder_id)
    REFERENCES api_collection_folders(workspace_id, collection_id, id)
);

CREATE TABLE IF NOT EXISTS api_history (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  request_headers_json TEXT NOT NULL DEFAULT '[]',
  request_query_json TEXT NOT NULL DEFAULT '[]',
  request_body TEXT,
  status INTEGER,
  duration_ms INTEGER,
  response_headers_json TEXT NOT NULL DEFAULT '[]',
  response_body_preview TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS db_query_history (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id TEXT REFERENCES connections(id) ON DELETE SET NULL,
  connection_name TEXT NOT NULL,
  sql TEXT NOT NULL,
  status TEXT NOT NULL,
  classification TEXT,
  row_count INTEGER,
  affected_rows INTEGER,
  duration_ms INTEGER,
  error TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS api_environments (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  variables_json TEXT NOT NULL DEFAULT '[]',
  is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT
);

CREATE TABLE IF NOT EXISTS saved_sql (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id TEXT REFERENCES connections(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  sql TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  sync_status TEXT NOT NULL DEFAULT 'local',
  remote_id TEXT
);

CREATE TABLE IF NOT EXISTS activity_events (
  id TEXT PRIMARY KEY,
  workspace_id TEXT REFERENCES workspaces(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  target TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);

-- A subtype row needs a parent connection of its kind (a soft-deleted parent counts).
CREATE TRIGGER IF NOT EXISTS trg_ssh_connections_type_insert
BEFORE INSERT ON ssh_connections
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND connection_type = 'ssh'
)
BEGIN
  SELECT RAISE(ABORT, 'ssh_connections must reference a connection of type ssh');
END;

CREATE TRIGGER IF NOT EXISTS trg_ssh_connections_type_update
BEFORE UPDATE OF connection_id ON ssh_connections
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND connection_type = 'ssh'
)
BEGIN
  SELECT RAISE(ABORT, 'ssh_connections must reference a connection of type ssh');
END;

CREATE TRIGGER IF NOT EXISTS trg_database_connections_type_insert
BEFORE INSERT ON database_connections
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND connection_type = 'database'
)
BEGIN
  SELECT RAISE(ABORT, 'database_connections must reference a connection of type database');
END;

CREATE TRIGGER IF NOT EXISTS trg_database_connections_type_update
BEFORE UPDATE OF connection_id ON database_connections
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND connection_type = 'database'
)
BEGIN
  SELECT RAISE(ABORT, 'database_connections must reference a connection of type database');
END;

-- The folder tree stays free of cycles: walk the ancestors of the new parent (by id
-- alone, soft-deleted folders included) and refuse when the row itself is among them.
CREATE TRIGGER IF NOT EXISTS trg_api_collection_folders_no_cycle_insert
BEFORE INSERT ON api_collection_folders
FOR EACH ROW
WHEN NEW.parent_folder_id IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'api_collection_folders would create a cycle')
  WHERE EXISTS (
    WITH RECURSIVE ancestors(id) AS (
      SELECT NEW.parent_folder_id
      UNION
      SELECT f.parent_folder_id
      FROM api_collection_folders AS f
      JOIN ancestors AS a ON f.id = a.id
      WHERE f.parent_folder_id IS NOT NULL
    )
    SELECT 1 FROM ancestors WHERE id = NEW.id
  );
END;

CREATE TRIGGER IF NOT EXISTS trg_api_collection_folders_no_cycle_update
BEFORE UPDATE OF parent_folder_id ON api_collection_folders
FOR EACH ROW
WHEN NEW.parent_folder_id IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'api_collection_folders would create a cycle')
  WHERE EXISTS (
    WITH RECURSIVE ancestors(id) AS (
      SELECT NEW.parent_folder_id
      UNION
      SELECT f.parent_folder_id
      FROM api_collection_folders AS f
      JOIN ancestors AS a ON f.id = a.id
      WHERE f.parent_folder_id IS NOT NULL
    )
    SELECT 1 FROM ancestors WHERE id = NEW.id
  );
END;

-- Connection-scoped rows name a connection of their own workspace.
CREATE TRIGGER IF NOT EXISTS trg_ssh_terminal_history_connection_workspace_insert
BEFORE INSERT ON ssh_terminal_history
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id
)
BEGIN
  SELECT RAISE(ABORT, 'ssh terminal history connection must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_ssh_terminal_history_connection_workspace_update
BEFORE UPDATE OF workspace_id, connection_id ON ssh_terminal_history
FOR EACH ROW
WHEN NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id
)
BEGIN
  SELECT RAISE(ABORT, 'ssh terminal history connection must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_db_query_history_connection_workspace_insert
BEFORE INSERT ON db_query_history
FOR EACH ROW
WHEN NEW.connection_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id
)
BEGIN
  SELECT RAISE(ABORT, 'db_query_history connection must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_db_query_history_connection_workspace_update
BEFORE UPDATE OF workspace_id, connection_id ON db_query_history
FOR EACH ROW
WHEN NEW.connection_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM connections WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id
)
BEGIN
  SELECT RAISE(ABORT, 'db_query_history connection must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_saved_sql_connection_workspace_insert
BEFORE INSERT ON saved_sql
FOR EACH ROW
WHEN NEW.connection_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM connections
  WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL
)
BEGIN
  SELECT RAISE(ABORT, 'saved_sql connection must belong to the same workspace');
END;

CREATE TRIGGER IF NOT EXISTS trg_saved_sql_connection_workspace_update
BEFORE UPDATE OF workspace_id, connection_id ON saved_sql
FOR EACH ROW
WHEN NEW.connection_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM connections
  WHERE id = NEW.connection_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL
)
BEGIN
  SELECT RAISE(ABORT, 'saved_sql connection must belong to the same workspace');
END;

-- Live workspace names become unique regardless of ASCII case: of each group of live
-- rows whose names collide, the row with the smallest id stays live and the others are
-- marked deleted with "dedup-" and their own id. Nothing else changes.
UPDATE workspaces
SET deleted_at = 'dedup-' || id
WHERE deleted_at IS NULL
  AND EXISTS (
    SELECT 1
    FROM workspaces AS keeper
    WHERE keeper.deleted_at IS NULL
      AND keeper.name = workspaces.name COLLATE NOCASE
      AND keeper.id < workspaces.id
  );

CREATE UNIQUE INDEX IF NOT EXISTS uq_workspaces_name
  ON workspaces(name COLLATE NOCASE) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workspaces_recent
  ON workspaces(deleted_at, is_default DESC, last_opened_at DESC, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_connections_workspace
  ON connections(workspace_id, deleted_at);
CREATE INDEX IF NOT EXISTS idx_connections_workspace_type
  ON connections(workspace_id, connection_type, deleted_at);
CREATE INDEX IF NOT EXISTS idx_ssh_connections_connection
  ON ssh_connections(connection_id);
CREATE INDEX IF NOT EXISTS idx_database_connections_connection
  ON database_connections(connection_id);
CREATE INDEX IF NOT EXISTS idx_ssh_terminal_history_workspace_updated
  ON ssh_terminal_history(workspace_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_ssh_terminal_history_connection
  ON ssh_terminal_history(workspace_id, connection_id);
CREATE INDEX IF NOT EXISTS idx_api_collections_workspace
  ON api_collections(workspace_id, deleted_at);
CREATE INDEX IF NOT EXISTS idx_api_collection_folders_collection
  ON api_collection_folders(workspace_id, collection_id, deleted_at, sort_order);
CREATE INDEX IF NOT EXISTS idx_api_collection_folders_parent
  ON api_collection_folders(workspace_id, collection_id, parent_folder_id, deleted_at, sort_order);
CREATE INDEX IF NOT EXISTS idx_api_requests_workspace_tree
  ON api_requests(workspace_id, deleted_at, collection_id, parent_folder_id, sort_order, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_api_requests_collection_parent
  ON api_requests(workspace_id, collection_id, parent_folder_id, deleted_at, sort_order);
CREATE INDEX IF NOT EXISTS idx_api_history_workspace_created
  ON api_history(workspace_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_db_query_history_workspace_created
  ON db_query_history(workspace_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_api_environments_workspace_deleted
  ON api_environments(workspace_id, deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS uq_api_environments_active_per_workspace
  ON api_environments(workspace_id) WHERE is_active = 1 AND deleted_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_api_environments_name_per_workspace
  ON api_environments(workspace_id, name COLLATE NOCASE) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_saved_sql_workspace_updated
  ON saved_sql(workspace_id, deleted_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_activity_events_workspace_created_id
  ON activity_events(workspace_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_activity_events_created_id
  ON activity_events(created_at DESC, id DESC);
