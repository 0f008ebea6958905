// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { ApiClientPreferences, ApiCollection, ApiCollectionExportResult, ApiCollectionFolder, ApiCollectionImportResult, ApiEnvironment, ApiHistoryDetail, ApiHistoryItem, ApiPickedFile, ApiRequestInput, ApiResponse, ApiSavedRequest, ApiSavedRequestSummary, KeyValue, RequestExecutionResult } from "../../records/generated";
import type { ApiCollectionExportFormat, CollectionImportPreviewReply } from "../types";

export const apiRequestSave = (input: ApiRequestInput) =>
  invoke<ApiSavedRequest>("api_request_save", { input });

/** With `base`, the stored request as the screen read it, an update over a request changed since (its content; where it is placed aside) is refused with ROW_CONFLICT and writes nothing. */
export const apiRequestUpdate = (workspaceId: string, requestId: string, input: ApiRequestInput, base: ApiSavedRequest | null = null) =>
  invoke<ApiSavedRequest>("api_request_update", { workspaceId, requestId, input, base });

export const apiRequestDuplicate = (workspaceId: string, requestId: string) =>
  invoke<ApiSavedRequest>("api_request_duplicate", { workspaceId, requestId });

export const apiRequestDelete = (workspaceId: string, requestId: string) =>
  invoke<null>("api_request_delete", { workspaceId, requestId });

export const apiSavedRequests = (workspaceId: string) =>
  invoke<ApiSavedRequest[]>("api_saved_requests", { workspaceId });

/** The live requests as the sidebar's tree shows them. */
export const apiSavedRequestSummaries = (workspaceId: string) =>
  invoke<ApiSavedRequestSummary[]>("api_saved_request_summaries", { workspaceId });

/** The live requests among these ids, as the sidebar's tree shows them; an id of none is left out. */
export const apiSavedRequestSummariesOf = (workspaceId: string, requestIds: string[]) =>
  invoke<ApiSavedRequestSummary[]>("api_saved_request_summaries_of", { workspaceId, requestIds });

/** One live request whole. */
export const apiSavedRequestGet = (workspaceId: string, requestId: string) =>
  invoke<ApiSavedRequest>("api_saved_request_get", { workspaceId, requestId });

export const apiSendRequest = (input: ApiRequestInput) =>
  invoke<ApiResponse>("api_send_request", { input });

/** A send with scripts that `apiCancelRequest(executionId)` can stop. */
export const apiSendRequestV2 = (executionId: string, input: ApiRequestInput) =>
  invoke<RequestExecutionResult>("api_send_request_v2", { executionId, input });

/** True when a running send had that id. */
export const apiCancelRequest = (executionId: string) =>
  invoke<boolean>("api_cancel_request", { executionId });

export const apiClientPreferencesGet = () =>
  invoke<ApiClientPreferences>("api_client_preferences_get");

export const apiClientPreferencesUpdate = (preferences: ApiClientPreferences) =>
  invoke<ApiClientPreferences>("api_client_preferences_update", { preferences });

export const apiCollectionList = (workspaceId: string) =>
  invoke<ApiCollection[]>("api_collection_list", { workspaceId });

/** The live collections among these ids, in the list's order; an id of none is left out. */
export const apiCollectionsOf = (workspaceId: string, collectionIds: string[]) =>
  invoke<ApiCollection[]>("api_collections_of", { workspaceId, collectionIds });

export const apiCollectionCreate = (workspaceId: string, name: string) =>
  invoke<ApiCollection>("api_collection_create", { workspaceId, name });

export const apiCollectionRename = (workspaceId: string, collectionId: string, name: string) =>
  invoke<ApiCollection>("api_collection_rename", { workspaceId, collectionId, name });

export const apiCollectionDelete = (workspaceId: string, collectionId: string) =>
  invoke<ApiCollection[]>("api_collection_delete", { workspaceId, collectionId });

export const apiCollectionFoldersList = (workspaceId: string, collectionId: string | null = null) =>
  invoke<ApiCollectionFolder[]>("api_collection_folders_list", { workspaceId, collectionId });

/** The live folders among these ids, in the order of the workspace's folder list; an id of none is left out. */
export const apiCollectionFoldersOf = (workspaceId: string, folderIds: string[]) =>
  invoke<ApiCollectionFolder[]>("api_collection_folders_of", { workspaceId, folderIds });

export const apiCollectionFolderCreate = (workspaceId: string, collectionId: string, parentFolderId: string | null, name: string) =>
  invoke<ApiCollectionFolder>("api_collection_folder_create", { workspaceId, collectionId, parentFolderId, name });

export const apiCollectionFolderRename = (workspaceId: string, folderId: string, name: string) =>
  invoke<ApiCollectionFolder>("api_collection_folder_rename", { workspaceId, folderId, name });

export const apiCollectionFolderDelete = (workspaceId: string, folderId: string) =>
  invoke<ApiCollectionFolder[]>("api_collection_folder_delete", { workspaceId, folderId });

export const apiRequestMove = (workspaceId: string, requestId: string, collectionId: string | null, parentFolderId: string | null) =>
  invoke<ApiSavedRequest>("api_request_move", { workspaceId, requestId, collectionId, parentFolderId });

export const apiRequestsReorder = (workspaceId: string, collectionId: string, parentFolderId: string | null, requestIds: string[]) =>
  invoke<ApiSavedRequest[]>("api_requests_reorder", { workspaceId, collectionId, parentFolderId, requestIds });

export const apiCollectionFolderMove = (workspaceId: string, folderId: string, targetParentFolderId: string | null) =>
  invoke<ApiCollectionFolder>("api_collection_folder_move", { workspaceId, folderId, targetParentFolderId });

export const apiCollectionFoldersReorder = (workspaceId: string, collectionId: string, parentFolderId: string | null, folderIds: string[]) =>
  invoke<ApiCollectionFolder[]>("api_collection_folders_reorder", { workspaceId, collectionId, parentFolderId, folderIds });

export const apiHistoryList = (workspaceId: string, limit: number | null = null) =>
  invoke<ApiHistoryItem[]>("api_history_list", { workspaceId, limit });

/** The entries among these ids, newest first; an id of none is left out. */
export const apiHistoryOf = (workspaceId: string, ids: string[]) =>
  invoke<ApiHistoryItem[]>("api_history_of", { workspaceId, ids });

export const apiHistoryDetail = (workspaceId: string, historyId: string) =>
  invoke<ApiHistoryDetail>("api_history_detail", { workspaceId, historyId });

export const apiEnvironmentsList = (workspaceId: string) =>
  invoke<ApiEnvironment[]>("api_environments_list", { workspaceId });

export const apiEnvironmentCreate = (workspaceId: string, name: string) =>
  invoke<ApiEnvironment>("api_environment_create", { workspaceId, name });

export const apiEnvironmentUpdate = (workspaceId: string, environmentId: string, name: string, variables: KeyValue[]) =>
  invoke<ApiEnvironment>("api_environment_update", { workspaceId, environmentId, name, variables });

export const apiEnvironmentDelete = (workspaceId: string, environmentId: string) =>
  invoke<ApiEnvironment[]>("api_environment_delete", { workspaceId, environmentId });

export const apiEnvironmentActivate = (workspaceId: string, environmentId: string | null) =>
  invoke<ApiEnvironment[]>("api_environment_activate", { workspaceId, environmentId });

/** Native opens the file dialog; `null` when the user picked nothing. */
export const apiRequestFilePick = () =>
  invoke<ApiPickedFile | null>("api_request_file_pick");

/** Native opens the file dialog and reads the file; `null` when the user picked nothing. */
export const apiCollectionImportPreview = (workspaceId: string) =>
  invoke<CollectionImportPreviewReply | null>("api_collection_import_preview", { workspaceId });

export const apiCollectionImport = (workspaceId: string, content: string) =>
  invoke<ApiCollectionImportResult>("api_collection_import", { workspaceId, content });

/** Native opens the save dialog; `saved` is false when the user cancelled; `blanked` names each value the file leaves out. */
export const apiCollectionExport = (workspaceId: string, collectionId: string, format: ApiCollectionExportFormat) =>
  invoke<ApiCollectionExportResult>("api_collection_export", { workspaceId, collectionId, format });
