-- Keychain entries written for a workspace import (metadata only, never a secret).

CREATE TABLE workspace_bundle_credential_journal (
  credential_ref TEXT NOT NULL PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
