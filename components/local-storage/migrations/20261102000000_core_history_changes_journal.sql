-- The change journal also names the histories and runs the page lists, so that it reads them
-- again when another process (the MCP server, the sqlite3 shell) adds or removes some. They
-- have no soft delete: a row is live while it exists. Histories are written on every send,
-- query and command: they journal only rows added and removed (and what a listed row shows
-- changing: a run's state, a command's exit), never a rewrite of what the list leaves out.
-- A task's default connection is part of its task: its change is an update of the task.

CREATE TRIGGER trg_api_history_changes_insert
AFTER INSERT ON api_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiHistory', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_api_history_changes_delete
AFTER DELETE ON api_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('apiHistory', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_db_query_history_changes_insert
AFTER INSERT ON db_query_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('queryHistory', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_db_query_history_changes_delete
AFTER DELETE ON db_query_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('queryHistory', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_ssh_command_history_changes_insert
AFTER INSERT ON ssh_command_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshCommandHistory', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_ssh_command_history_changes_update
AFTER UPDATE OF exit_code, executed_at ON ssh_command_history
WHEN OLD.exit_code IS NOT NEW.exit_code OR OLD.executed_at IS NOT NEW.executed_at
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshCommandHistory', NEW.workspace_id, NEW.id, 'updated');
END;

CREATE TRIGGER trg_ssh_command_history_changes_delete
AFTER DELETE ON ssh_command_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshCommandHistory', OLD.workspace_id, OLD.id, 'deleted');
END;

-- A terminal's history is rewritten as output comes: only its session added or removed is journaled.
CREATE TRIGGER trg_ssh_terminal_history_changes_insert
AFTER INSERT ON ssh_terminal_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTerminalHistory', NEW.workspace_id, NEW.session_id, 'created');
END;

CREATE TRIGGER trg_ssh_terminal_history_changes_delete
AFTER DELETE ON ssh_terminal_history
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTerminalHistory', OLD.workspace_id, OLD.session_id, 'deleted');
END;

-- A host key is named by its server, "host:port": the page lists and forgets keys by server.
CREATE TRIGGER trg_ssh_host_keys_changes_insert
AFTER INSERT ON ssh_host_keys
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshHostKey', NEW.workspace_id, NEW.host || ':' || NEW.port, 'created');
END;

CREATE TRIGGER trg_ssh_host_keys_changes_update
AFTER UPDATE ON ssh_host_keys
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshHostKey', NEW.workspace_id, NEW.host || ':' || NEW.port, 'updated');
END;

CREATE TRIGGER trg_ssh_host_keys_changes_delete
AFTER DELETE ON ssh_host_keys
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshHostKey', OLD.workspace_id, OLD.host || ':' || OLD.port, 'deleted');
END;

CREATE TRIGGER trg_ssh_task_run_changes_insert
AFTER INSERT ON ssh_task_run
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskRun', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_ssh_task_run_changes_update
AFTER UPDATE OF status ON ssh_task_run
WHEN OLD.status IS NOT NEW.status
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskRun', NEW.workspace_id, NEW.id, 'updated');
END;

CREATE TRIGGER trg_ssh_task_run_changes_delete
AFTER DELETE ON ssh_task_run
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('sshTaskRun', OLD.workspace_id, OLD.id, 'deleted');
END;

-- A running flow writes its run as its steps go: only its state changing is journaled.
CREATE TRIGGER trg_flow_runs_changes_insert
AFTER INSERT ON flow_runs
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flowRun', NEW.workspace_id, NEW.id, 'created');
END;

CREATE TRIGGER trg_flow_runs_changes_update
AFTER UPDATE OF status ON flow_runs
WHEN OLD.status IS NOT NEW.status
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flowRun', NEW.workspace_id, NEW.id, 'updated');
END;

CREATE TRIGGER trg_flow_runs_changes_delete
AFTER DELETE ON flow_runs
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) VALUES ('flowRun', OLD.workspace_id, OLD.id, 'deleted');
END;

CREATE TRIGGER trg_ssh_task_local_binding_changes_insert
AFTER INSERT ON ssh_task_local_binding
WHEN NEW.default_connection_id IS NOT NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'sshTask', workspace_id, id, 'updated' FROM ssh_task WHERE id = NEW.task_id AND deleted_at IS NULL;
END;

CREATE TRIGGER trg_ssh_task_local_binding_changes_update
AFTER UPDATE OF default_connection_id ON ssh_task_local_binding
WHEN OLD.default_connection_id IS NOT NEW.default_connection_id
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'sshTask', workspace_id, id, 'updated' FROM ssh_task WHERE id = NEW.task_id AND deleted_at IS NULL;
END;

CREATE TRIGGER trg_ssh_task_local_binding_changes_delete
AFTER DELETE ON ssh_task_local_binding
WHEN OLD.default_connection_id IS NOT NULL
BEGIN
  INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)
    SELECT 'sshTask', workspace_id, id, 'updated' FROM ssh_task WHERE id = OLD.task_id AND deleted_at IS NULL;
END;
