-- Every change of a record the page lists, one row each, written by triggers whoever makes it
-- (this program, the sync's applies, the MCP server, the sqlite3 shell): created, updated,
-- soft-deleted (deleted_at set) or removed outright while live, restored (deleted_at cleared).
-- A record already deleted changes nothing the page shows: it is not journaled. The desktop
-- program reads the rows after the last one it has seen to tell its page, instead of reading
-- every table. Rows older than an hour are pruned as rows are added, the oldest few hundred at
-- a time, so that a large change pays little for it (the program reads the rows within a
-- second); the newest row always stays, so seq never goes back.

CREATE TABLE record_changes_journal (
  seq INTEGER PRIMARY KEY,
  entity_type TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  change TEXT NOT NULL CHECK (change IN ('created', 'updated', 'deleted', 'restored')),
  recorded_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER))
);

CREATE TRIGGER trg_record_changes_journal_prune
AFTER INSERT ON record_changes_journal
WHEN NEW.seq % 256 = 0
BEGIN
  DELETE FROM record_changes_journal
  WHERE seq IN (SELECT seq FROM record_changes_journal WHERE seq < NEW.seq ORDER BY seq LIMIT 512)
    AND recorded_at < NEW.recorded_at - 3600;
END;

CREATE TRIGGER trg_workspaces_changes_insert
AFTER INSERT ON workspaces
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspace', NEW.id, NEW.id, 'created');
END;

CREATE TRIGGER trg_workspaces_changes_update
AFTER UPDATE ON workspaces
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspace', NEW.id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_workspaces_changes_delete
AFTER DELETE ON workspaces
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspace', OLD.id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_connections_changes_insert
AFTER INSERT ON connections
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('connection', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_connections_changes_update
AFTER UPDATE ON connections
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('connection', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_connections_changes_delete
AFTER DELETE ON connections
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('connection', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_workspace_variables_changes_insert
AFTER INSERT ON workspace_variables
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceVariable', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_workspace_variables_changes_update
AFTER UPDATE ON workspace_variables
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceVariable', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_workspace_variables_changes_delete
AFTER DELETE ON workspace_variables
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceVariable', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_workspace_environments_changes_insert
AFTER INSERT ON workspace_environments
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironment', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_workspace_environments_changes_update
AFTER UPDATE ON workspace_environments
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironment', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_workspace_environments_changes_delete
AFTER DELETE ON workspace_environments
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironment', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_workspace_environment_variables_changes_insert
AFTER INSERT ON workspace_environment_variables
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironmentVariable', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_workspace_environment_variables_changes_update
AFTER UPDATE ON workspace_environment_variables
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironmentVariable', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_workspace_environment_variables_changes_delete
AFTER DELETE ON workspace_environment_variables
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('workspaceEnvironmentVariable', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_api_collections_changes_insert
AFTER INSERT ON api_collections
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiCollection', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_api_collections_changes_update
AFTER UPDATE ON api_collections
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiCollection', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_api_collections_changes_delete
AFTER DELETE ON api_collections
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiCollection', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_api_collection_folders_changes_insert
AFTER INSERT ON api_collection_folders
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiFolder', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_api_collection_folders_changes_update
AFTER UPDATE ON api_collection_folders
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiFolder', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_api_collection_folders_changes_delete
AFTER DELETE ON api_collection_folders
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiFolder', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_api_requests_changes_insert
AFTER INSERT ON api_requests
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiRequest', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_api_requests_changes_update
AFTER UPDATE ON api_requests
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiRequest', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_api_requests_changes_delete
AFTER DELETE ON api_requests
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiRequest', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_ssh_task_changes_insert
AFTER INSERT ON ssh_task
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTask', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_ssh_task_changes_update
AFTER UPDATE ON ssh_task
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTask', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_ssh_task_changes_delete
AFTER DELETE ON ssh_task
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTask', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_ssh_task_step_changes_insert
AFTER INSERT ON ssh_task_step
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskStep', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_ssh_task_step_changes_update
AFTER UPDATE ON ssh_task_step
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskStep', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_ssh_task_step_changes_delete
AFTER DELETE ON ssh_task_step
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskStep', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_saved_sql_changes_insert
AFTER INSERT ON saved_sql
WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('savedSql', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_saved_sql_changes_update
AFTER UPDATE ON saved_sql
WHEN OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('savedSql', NEW.workspace_id, NEW.id,
    CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN 'restored' ELSE 'updated' END);
END;

CREATE TRIGGER trg_saved_sql_changes_delete
AFTER DELETE ON saved_sql
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('savedSql', OLD.workspace_id, OLD.id, 'deleted');
END;

-- Flows have no soft delete: a row is live while it exists.
CREATE TRIGGER trg_flow_definitions_changes_insert
AFTER INSERT ON flow_definitions
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flow', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_flow_definitions_changes_update
AFTER UPDATE ON flow_definitions
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flow', NEW.workspace_id, NEW.id, 'updated');
END;

CREATE TRIGGER trg_flow_definitions_changes_delete
AFTER DELETE ON flow_definitions
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flow', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_database_connections_changes_insert
AFTER INSERT ON database_connections
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'connection', workspace_id, id, 'updated' FROM connections WHERE id = NEW.connection_id AND deleted_at IS NULL;
END;

CREATE TRIGGER trg_database_connections_changes_update
AFTER UPDATE ON database_connections
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'connection', workspace_id, id, 'updated' FROM connections WHERE id = NEW.connection_id AND deleted_at IS NULL;
END;

CREATE TRIGGER trg_ssh_connections_changes_insert
AFTER INSERT ON ssh_connections
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'connection', workspace_id, id, 'updated' FROM connections WHERE id = NEW.connection_id AND deleted_at IS NULL;
END;

CREATE TRIGGER trg_ssh_connections_changes_update
AFTER UPDATE ON ssh_connections
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'connection', workspace_id, id, 'updated' FROM connections WHERE id = NEW.connection_id AND deleted_at IS NULL;
END;
