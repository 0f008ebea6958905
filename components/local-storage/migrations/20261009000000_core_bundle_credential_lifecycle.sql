-- The state of each journal entry: staged before the import commits, attached after,
-- garbage once it is to be removed.

ALTER TABLE workspace_bundle_credential_journal ADD COLUMN state TEXT NOT NULL DEFAULT 'staged'
  CHECK (state IN ('staged', 'attached', 'garbage'));

CREATE INDEX workspace_bundle_credential_workspace_state
  ON workspace_bundle_credential_journal(workspace_id, state);
