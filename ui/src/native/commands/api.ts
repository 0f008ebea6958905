// The API client: saved requests and their order, sends and cancellation, the timeout
// preference, collections, folders, history, API environments and collection files.

export * from "./generated/api";
export type { ApiCollectionExportFormat, CollectionImportPreviewReply } from "./types";

import { invoke } from "../index";
import type { ApiRequestInput, ApiResponse, MultipartFilePart, MultipartTextPart, RequestExecutionResult } from "../records/generated";
// A MultipartRuntimePart is the local file chosen for a file part, given at send time only.
export type {
  ApiClientPreferences,
  ApiCollection,
  ApiCollectionExportResult,
  ApiCollectionFolder,
  ApiCollectionImportResult,
  ApiEnvironment,
  ApiHistoryDetail,
  ApiHistoryItem,
  ApiPickedFile,
  ApiRequestInput,
  ApiResponse,
  ApiSavedRequest,
  ApiSavedRequestSummary,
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

/** A response as the page holds it: a long body may come as its UTF-8 bytes, undecoded. */
export type HeldApiResponse = ApiResponse & { bodyBytes?: ArrayBuffer };
export type HeldExecutionResult = Omit<RequestExecutionResult, "response"> & { response: HeldApiResponse | null };

/**
 * `api_send_request_v2`, with a long response body left as the bytes it came as (`bodyBytes`,
 * `body` then empty): the body worker decodes it, the page's main thread never does.
 */
export async function apiSendRequestV2Held(executionId: string, input: ApiRequestInput): Promise<HeldExecutionResult> {
  const result = await invoke<HeldExecutionResult>("api_send_request_v2", { executionId, input }, { bytesAt: [["response", "body"]] });
  const response = result.response as (Omit<HeldApiResponse, "body"> & { body: string | ArrayBuffer }) | null;
  if (response && response.body instanceof ArrayBuffer) {
    response.bodyBytes = response.body;
    response.body = "";
  }
  return result;
}
