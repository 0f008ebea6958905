// Written by ostrel-write-page-records from the records' descriptions in the C++ models;
// do not edit. Write it again with: ostrel-write-page-records <this file>

import type { DbDriver, SslMode } from "../commands/db";
import type { SshAuthKind } from "../commands/ssh";

export interface ApiSavedRequest {
  id: string;
  workspaceId: string;
  name: string;
  collectionId: string;
  parentFolderId: string | null;
  sortOrder: number;
  authJson: string;
  method: string;
  url: string;
  headersJson: string;
  queryJson: string;
  body: string | null;
  bodyKind: string;
  settingsJson: string;
  preRequestScript: string | null;
  postResponseScript: string | null;
  scriptSchemaVersion: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface ApiCollection {
  id: string;
  workspaceId: string;
  name: string;
  description: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ApiCollectionFolder {
  id: string;
  workspaceId: string;
  collectionId: string;
  parentFolderId: string | null;
  name: string;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface CredentialMetadata {
  workspaceId: string;
  kind: string;
  label: string;
  credentialRef: string;
}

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

export interface SavedSql {
  id: string;
  workspaceId: string;
  connectionId: string | null;
  catalog: string | null;
  schema: string | null;
  name: string;
  sql: string;
  createdAt: string;
  updatedAt: string;
}

export interface SavedSqlInput {
  id?: string | null;
  workspaceId: string;
  connectionId?: string | null;
  catalog?: string | null;
  schema?: string | null;
  name: string;
  sql: string;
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
