-- The finish time of a run, taken for existing runs from their stored JSON (a run whose
-- JSON cannot be read gets none).

ALTER TABLE flow_runs ADD COLUMN finished_at TEXT;

UPDATE flow_runs
SET finished_at = CASE
  WHEN json_valid(run_json) THEN json_extract(run_json, '$.finishedAt')
END;
