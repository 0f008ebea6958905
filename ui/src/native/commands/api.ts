// The API client: saved requests and their order, sends and cancellation, the timeout
// preference, collections, folders, history, API environments and collection files.

export * from "./generated/api";

import type { CollectionImportPreview, MultipartFilePart, MultipartTextPart } from "../records/generated";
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
  ApiRequestInput,
  ApiResponse,
  ApiSavedRequest,
  CollectionImportPreview,
  KeyValue,
  MultipartFilePart,
  MultipartRuntimePart,
  MultipartTextPart,
  RequestExecutionResult,
  ScriptConsoleEntry,
  ScriptExecutionResult,
  ScriptTestResult,
} from "../records/generated";

export type MultipartPart = MultipartTextPart | MultipartFilePart;

export interface CollectionImportPreviewReply {
  content: string;
  preview: CollectionImportPreview;
}

export type ApiCollectionExportFormat = "json" | "yaml" | "ostrel" | "postman";

