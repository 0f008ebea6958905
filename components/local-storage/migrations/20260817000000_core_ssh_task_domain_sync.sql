-- Local revisions of SSH tasks and their steps; existing rows start at 1.

ALTER TABLE ssh_task ADD COLUMN revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0);
ALTER TABLE ssh_task_step ADD COLUMN revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0);
