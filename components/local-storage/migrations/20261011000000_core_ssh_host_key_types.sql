-- A host keeps one trusted key per key type, as OpenSSH's known_hosts does: the key of a
-- row becomes (workspace, host, port, key type). A key trusted on first use has no type
-- and stays the only one of its host. The rows are carried over as they are.

CREATE TABLE ssh_host_keys_by_type (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  host TEXT NOT NULL,
  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
  fingerprint TEXT NOT NULL,
  key_type TEXT,
  public_key_data TEXT,
  created_at TEXT NOT NULL
);

INSERT INTO ssh_host_keys_by_type (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at)
SELECT workspace_id, host, port, fingerprint, key_type, public_key_data, created_at FROM ssh_host_keys;

DROP TABLE ssh_host_keys;

ALTER TABLE ssh_host_keys_by_type RENAME TO ssh_host_keys;

-- One key per type; the lookups of a host's keys go through it too. Rows without a type
-- are told apart by the second index.
CREATE UNIQUE INDEX uq_ssh_host_keys_type ON ssh_host_keys(workspace_id, host, port, key_type);

CREATE UNIQUE INDEX uq_ssh_host_keys_untyped ON ssh_host_keys(workspace_id, host, port) WHERE key_type IS NULL;
