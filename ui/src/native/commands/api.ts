// The API client: saved requests and their order, sends and cancellation, the timeout
// preference, collections, folders, history, API environments and collection files.

export * from "./generated/api";

import type { ApiCollection, KeyValue } from "../records/generated";
export type {
  ApiCollection,
  ApiCollectionFolder,
  ApiEnvironment,
  ApiHistoryDetail,
  ApiHistoryItem,
  ApiSavedRequest,
  KeyValue,
} from "../records/generated";

export interface MultipartTextPart {
  type: "text";
  id: string;
  enabled: boolean;
  key: string;
  value: string;
}

export interface MultipartFilePart {
  type: "file";
  id: string;
  enabled: boolean;
  key: string;
  fileName: string | null;
}

export type MultipartPart = MultipartTextPart | MultipartFilePart;

/** The local file chosen for a file part, given at send time only. */
export interface MultipartRuntimePart {
  id: string;
  filePath: string;
}

export interface ApiRequestInput {
  workspaceId: string;
  name?: string | null;
  collectionId?: string | null;
  parentFolderId?: string | null;
  authJson?: string | null;
  method: string;
  url: string;
  headers: KeyValue[];
  query: KeyValue[];
  body?: string | null;
  bodyKind: string;
  timeoutMs?: number | null;
  preRequestScript?: string | null;
  postResponseScript?: string | null;
  scriptSchemaVersion?: number;
  temporaryVariables?: KeyValue[];
  multipartParts?: MultipartRuntimePart[];
}

export interface ApiResponse {
  historyId: string;
  status: number;
  statusText: string;
  headers: KeyValue[];
  body: string;
  durationMs: number;
  /** The body's bytes in base64, present when the content type names an image. */
  bodyBase64?: string;
}

export interface ScriptConsoleEntry {
  level: "log" | "warn" | "error";
  message: string;
  sequence: number;
}

export interface ScriptTestResult {
  name: string;
  passed: boolean;
  errorMessage: string | null;
  durationMs: number;
}

export interface ScriptExecutionResult {
  status: "skipped" | "success" | "failed" | "timeout";
  durationMs: number;
  console: ScriptConsoleEntry[];
  tests: ScriptTestResult[];
  error: { kind: string; code: string; message: string } | null;
}

export interface RequestExecutionResult {
  response: ApiResponse | null;
  httpError: string | null;
  httpErrorCode: string | null;
  preRequest: ScriptExecutionResult;
  postResponse: ScriptExecutionResult;
}

export interface ApiClientPreferences {
  requestTimeoutMs: number;
}

export interface CollectionImportPreview {
  conflict: boolean;
  targetName: string;
  format: string;
  name: string;
  folderCount: number;
  requestCount: number;
  scriptCount: number;
  variables: string[];
  warnings: string[];
}

export interface CollectionImportPreviewReply {
  content: string;
  preview: CollectionImportPreview;
}

export interface ApiCollectionImportResult {
  imported: boolean;
  collection: ApiCollection | null;
  folderCount: number;
  requestCount: number;
}

export type ApiCollectionExportFormat = "json" | "yaml" | "ostrel" | "postman";

export interface ApiPickedFile {
  path: string;
  name: string;
}
