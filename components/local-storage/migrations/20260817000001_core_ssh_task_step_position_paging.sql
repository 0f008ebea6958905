-- Live steps of one task may share a position for a while (a swap applied in two
-- pages); readers order by position, then id.

DROP INDEX IF EXISTS uq_ssh_task_step_active_position;
