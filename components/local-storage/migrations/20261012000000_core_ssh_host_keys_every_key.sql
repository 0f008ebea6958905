-- A host keeps every key a known_hosts file lists for it, as OpenSSH does: an old and a new
-- key of one type side by side, and imported keys beside the one trusted on first use. A
-- row's key becomes (workspace, host, port, fingerprint); a key trusted on first use still
-- has no type and stays its host's only untyped row.

-- A key held twice (untyped and typed) keeps its typed row.
DELETE FROM ssh_host_keys
WHERE key_type IS NULL AND EXISTS (
  SELECT 1 FROM ssh_host_keys AS typed
  WHERE typed.workspace_id = ssh_host_keys.workspace_id AND typed.host = ssh_host_keys.host
    AND typed.port = ssh_host_keys.port AND typed.fingerprint = ssh_host_keys.fingerprint
    AND typed.key_type IS NOT NULL);

DELETE FROM ssh_host_keys
WHERE rowid NOT IN (SELECT MIN(rowid) FROM ssh_host_keys GROUP BY workspace_id, host, port, fingerprint);

DROP INDEX uq_ssh_host_keys_type;

CREATE UNIQUE INDEX uq_ssh_host_keys_key ON ssh_host_keys(workspace_id, host, port, fingerprint);
