-- A manual order of SSH tasks, starting from the order the list showed so far: newest
-- change first, then by name (ignoring ASCII case), then by id.

ALTER TABLE ssh_task ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;

UPDATE ssh_task
SET sort_order = ordered.place
FROM (
  SELECT
    id,
    ROW_NUMBER() OVER (
      PARTITION BY workspace_id
      ORDER BY updated_at DESC, name COLLATE NOCASE ASC, id ASC
    ) - 1 AS place
  FROM ssh_task
) AS ordered
WHERE ordered.id = ssh_task.id;

CREATE INDEX IF NOT EXISTS idx_ssh_task_workspace_sort
  ON ssh_task(workspace_id, deleted_at, sort_order, name COLLATE NOCASE, id);
