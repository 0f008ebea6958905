// Written by ostrel-write-page-records from the records' descriptions in the C++ models;
// do not edit. Write it again with: ostrel-write-page-records <this file>

import type { DbDriver, SslMode } from "../commands/db";
import type { SshAuthKind } from "../commands/ssh";

export interface DatabaseConnection {
  id: string;
  workspaceId: string;
  name: string;
  driver: DbDriver;
  host: string | null;
  port: number | null;
  database: string | null;
  username: string | null;
  sslMode: SslMode | null;
  sqlitePath: string | null;
  credentialRef: string | null;
  readOnly: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface DatabaseConnectionInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  driver: DbDriver;
  host?: string | null;
  port?: number | null;
  database?: string | null;
  username?: string | null;
  sslMode?: SslMode | null;
  sqlitePath?: string | null;
  credentialRef?: string | null;
  readOnly: boolean;
}

export interface DatabaseTestResult {
  ok: boolean;
  message: string;
  serverVersion: string | null;
  protocol?: string;
  detectedServer?: string;
}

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
