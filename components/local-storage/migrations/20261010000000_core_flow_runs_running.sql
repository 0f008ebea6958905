-- Running runs by the time of their last write. Every read of runs first recovers the
-- stale ones; this index lets it find them without reading the workspace's finished runs.

CREATE INDEX flow_runs_running ON flow_runs(workspace_id, updated_at) WHERE status = 'running';
