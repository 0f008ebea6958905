-- The change journal's triggers are made by the program from its description of the tables
-- the page lists (each time the migrations run): those written by hand here go, and with
-- them the prune at every 256th row, which the programs do instead (the one that reads the
-- journal prunes what it read; every start prunes rows older than an hour). The journal is
-- built again without the CHECK of its change column: SQLite compiles a table's constraints
-- into every statement whose triggers write to it, and every write of a listed record has
-- one. Its rows and columns stay as they were, for the builds that read it.

DROP TRIGGER IF EXISTS trg_record_changes_journal_prune;
DROP TRIGGER IF EXISTS trg_workspaces_changes_insert;
DROP TRIGGER IF EXISTS trg_workspaces_changes_update;
DROP TRIGGER IF EXISTS trg_workspaces_changes_delete;
DROP TRIGGER IF EXISTS trg_connections_changes_insert;
DROP TRIGGER IF EXISTS trg_connections_changes_update;
DROP TRIGGER IF EXISTS trg_connections_changes_delete;
DROP TRIGGER IF EXISTS trg_workspace_variables_changes_insert;
DROP TRIGGER IF EXISTS trg_workspace_variables_changes_update;
DROP TRIGGER IF EXISTS trg_workspace_variables_changes_delete;
DROP TRIGGER IF EXISTS trg_workspace_environments_changes_insert;
DROP TRIGGER IF EXISTS trg_workspace_environments_changes_update;
DROP TRIGGER IF EXISTS trg_workspace_environments_changes_delete;
DROP TRIGGER IF EXISTS trg_workspace_environment_variables_changes_insert;
DROP TRIGGER IF EXISTS trg_workspace_environment_variables_changes_update;
DROP TRIGGER IF EXISTS trg_workspace_environment_variables_changes_delete;
DROP TRIGGER IF EXISTS trg_api_collections_changes_insert;
DROP TRIGGER IF EXISTS trg_api_collections_changes_update;
DROP TRIGGER IF EXISTS trg_api_collections_changes_delete;
DROP TRIGGER IF EXISTS trg_api_collection_folders_changes_insert;
DROP TRIGGER IF EXISTS trg_api_collection_folders_changes_update;
DROP TRIGGER IF EXISTS trg_api_collection_folders_changes_delete;
DROP TRIGGER IF EXISTS trg_api_requests_changes_insert;
DROP TRIGGER IF EXISTS trg_api_requests_changes_update;
DROP TRIGGER IF EXISTS trg_api_requests_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_task_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_task_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_task_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_task_step_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_task_step_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_task_step_changes_delete;
DROP TRIGGER IF EXISTS trg_saved_sql_changes_insert;
DROP TRIGGER IF EXISTS trg_saved_sql_changes_update;
DROP TRIGGER IF EXISTS trg_saved_sql_changes_delete;
DROP TRIGGER IF EXISTS trg_flow_definitions_changes_insert;
DROP TRIGGER IF EXISTS trg_flow_definitions_changes_update;
DROP TRIGGER IF EXISTS trg_flow_definitions_changes_delete;
DROP TRIGGER IF EXISTS trg_database_connections_changes_insert;
DROP TRIGGER IF EXISTS trg_database_connections_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_connections_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_connections_changes_update;
DROP TRIGGER IF EXISTS trg_api_history_changes_insert;
DROP TRIGGER IF EXISTS trg_api_history_changes_delete;
DROP TRIGGER IF EXISTS trg_db_query_history_changes_insert;
DROP TRIGGER IF EXISTS trg_db_query_history_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_command_history_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_command_history_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_command_history_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_terminal_history_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_terminal_history_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_host_keys_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_host_keys_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_host_keys_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_task_run_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_task_run_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_task_run_changes_delete;
DROP TRIGGER IF EXISTS trg_flow_runs_changes_insert;
DROP TRIGGER IF EXISTS trg_flow_runs_changes_update;
DROP TRIGGER IF EXISTS trg_flow_runs_changes_delete;
DROP TRIGGER IF EXISTS trg_ssh_task_local_binding_changes_insert;
DROP TRIGGER IF EXISTS trg_ssh_task_local_binding_changes_update;
DROP TRIGGER IF EXISTS trg_ssh_task_local_binding_changes_delete;

CREATE TABLE record_changes_journal_rebuilt (
  seq INTEGER PRIMARY KEY,
  entity_type TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  change TEXT NOT NULL,
  recorded_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER))
);
INSERT INTO record_changes_journal_rebuilt (seq, entity_type, workspace_id, entity_id, change, recorded_at)
  SELECT seq, entity_type, workspace_id, entity_id, change, recorded_at FROM record_changes_journal;
DROP TABLE record_changes_journal;
ALTER TABLE record_changes_journal_rebuilt RENAME TO record_changes_journal;
