-- Where saved and recorded SQL runs: catalog and schema. Existing rows of PostgreSQL and
-- MySQL connections of the same workspace (soft-deleted ones included) get their
-- connection's database name as catalog; everything else stays NULL.

ALTER TABLE saved_sql ADD COLUMN catalog TEXT;
ALTER TABLE saved_sql ADD COLUMN schema TEXT;
ALTER TABLE db_query_history ADD COLUMN catalog TEXT;
ALTER TABLE db_query_history ADD COLUMN schema TEXT;

UPDATE saved_sql
SET catalog = (
  SELECT NULLIF(trim(dc.database_name), '')
  FROM connections AS c
  JOIN database_connections AS dc ON dc.connection_id = c.id
  WHERE c.id = saved_sql.connection_id
    AND c.workspace_id = saved_sql.workspace_id
    AND dc.driver IN ('postgres', 'mysql')
);

UPDATE db_query_history
SET catalog = (
  SELECT NULLIF(trim(dc.database_name), '')
  FROM connections AS c
  JOIN database_connections AS dc ON dc.connection_id = c.id
  WHERE c.id = db_query_history.connection_id
    AND c.workspace_id = db_query_history.workspace_id
    AND dc.driver IN ('postgres', 'mysql')
);
