// Written by ostrel-write-page-records from the records' descriptions in the C++ models;
// do not edit. Write it again with: ostrel-write-page-records <this file>

import type { SshAuthKind } from "../commands/ssh";

export interface SshConnection {
  id: string;
  workspaceId: string;
  name: string;
  host: string;
  port: number;
  username: string;
  authKind: SshAuthKind | (string & {});
  keyPath: string | null;
  credentialRef: string | null;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface SshConnectionInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  host: string;
  port?: number | null;
  username: string;
  authKind: SshAuthKind | (string & {});
  keyPath?: string | null;
  credentialRef?: string | null;
  secret?: string | null;
}
