-- The variable and environment tables carry no transport columns.

ALTER TABLE workspace_variables DROP COLUMN sync_status;
ALTER TABLE workspace_variables DROP COLUMN remote_id;
ALTER TABLE workspace_environments DROP COLUMN sync_status;
ALTER TABLE workspace_environments DROP COLUMN remote_id;
ALTER TABLE workspace_environment_variables DROP COLUMN sync_status;
ALTER TABLE workspace_environment_variables DROP COLUMN remote_id;
