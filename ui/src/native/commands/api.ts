// The API client: saved requests and their order, sends and cancellation, the timeout
// preference, collections, folders, history, API environments and collection files.

export * from "./generated/api";

import type { CollectionImportPreview, KeyValue, MultipartRuntimePart } from "../records/generated";
// A MultipartRuntimePart is the local file chosen for a file part, given at send time only.
export type {
  ApiClientPreferences,
  ApiCollection,
  ApiCollectionFolder,
  ApiCollectionImportResult,
  ApiEnvironment,
  ApiHistoryDetail,
  ApiHistoryItem,
  ApiPickedFile,
  ApiResponse,
  ApiSavedRequest,
  CollectionImportPreview,
  KeyValue,
  MultipartRuntimePart,
  RequestExecutionResult,
  ScriptConsoleEntry,
  ScriptExecutionResult,
  ScriptTestResult,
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

export interface CollectionImportPreviewReply {
  content: string;
  preview: CollectionImportPreview;
}

export type ApiCollectionExportFormat = "json" | "yaml" | "ostrel" | "postman";

