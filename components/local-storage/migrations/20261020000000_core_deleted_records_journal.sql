-- The records deleted, one row each, written by triggers whoever deletes them (this program,
-- the MCP server, the sqlite3 shell): a record soft-deleted (deleted_at set), or a live row
-- removed outright (cascades included). The desktop program reads the rows after the last one
-- it has seen to tell its page, instead of reading every table. Rows older than a day are
-- pruned as rows are added; the newest row always stays, so seq never goes back.

CREATE TABLE deleted_records_journal (
  seq INTEGER PRIMARY KEY,
  entity_type TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  recorded_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER))
);

CREATE TRIGGER trg_deleted_records_journal_prune
AFTER INSERT ON deleted_records_journal
WHEN NEW.seq % 256 = 0
BEGIN
  DELETE FROM deleted_records_journal WHERE seq < NEW.seq AND recorded_at < NEW.recorded_at - 86400;
END;

CREATE TRIGGER trg_workspaces_deleted_journal_update
AFTER UPDATE OF deleted_at ON workspaces
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspace', NEW.id, NEW.id);
END;

CREATE TRIGGER trg_workspaces_deleted_journal_delete
AFTER DELETE ON workspaces
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspace', OLD.id, OLD.id);
END;

CREATE TRIGGER trg_connections_deleted_journal_update
AFTER UPDATE OF deleted_at ON connections
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('connection', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_connections_deleted_journal_delete
AFTER DELETE ON connections
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('connection', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_workspace_variables_deleted_journal_update
AFTER UPDATE OF deleted_at ON workspace_variables
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceVariable', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_workspace_variables_deleted_journal_delete
AFTER DELETE ON workspace_variables
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceVariable', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_workspace_environments_deleted_journal_update
AFTER UPDATE OF deleted_at ON workspace_environments
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceEnvironment', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_workspace_environments_deleted_journal_delete
AFTER DELETE ON workspace_environments
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceEnvironment', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_workspace_environment_variables_deleted_journal_update
AFTER UPDATE OF deleted_at ON workspace_environment_variables
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceEnvironmentVariable', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_workspace_environment_variables_deleted_journal_delete
AFTER DELETE ON workspace_environment_variables
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('workspaceEnvironmentVariable', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_api_collections_deleted_journal_update
AFTER UPDATE OF deleted_at ON api_collections
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiCollection', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_api_collections_deleted_journal_delete
AFTER DELETE ON api_collections
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiCollection', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_api_collection_folders_deleted_journal_update
AFTER UPDATE OF deleted_at ON api_collection_folders
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiFolder', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_api_collection_folders_deleted_journal_delete
AFTER DELETE ON api_collection_folders
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiFolder', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_api_requests_deleted_journal_update
AFTER UPDATE OF deleted_at ON api_requests
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiRequest', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_api_requests_deleted_journal_delete
AFTER DELETE ON api_requests
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiRequest', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_ssh_task_deleted_journal_update
AFTER UPDATE OF deleted_at ON ssh_task
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('sshTask', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_ssh_task_deleted_journal_delete
AFTER DELETE ON ssh_task
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('sshTask', OLD.workspace_id, OLD.id);
END;

CREATE TRIGGER trg_ssh_task_step_deleted_journal_update
AFTER UPDATE OF deleted_at ON ssh_task_step
WHEN OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('sshTaskStep', NEW.workspace_id, NEW.id);
END;

CREATE TRIGGER trg_ssh_task_step_deleted_journal_delete
AFTER DELETE ON ssh_task_step
WHEN OLD.deleted_at IS NULL
BEGIN
  INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('sshTaskStep', OLD.workspace_id, OLD.id);
END;
