// ApiCommands: API collections, folders and requests, sends with their scripts, history and the API
// environments. A view of a bus, as cheap to make as a copy of it:
// bus::ApiCommands(bus).operation(...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::bus {

namespace workspace_variable_commands {

// The older API environment shape: each variable becomes {key, value, enabled}.
core::models::ApiEnvironment legacy_api_environment(core::models::WorkspaceEnvironment environment);

}  // namespace workspace_variable_commands

// A request ready to send and the secret values that its variable resolution used, which
// the send keeps out of what it records.
struct ResolvedApiRequest {
  core::models::ApiRequestInput input;
  std::vector<std::string> secret_values;
};

// An exported collection: the file's text, the name offered for it and its media type, and
// each value the file leaves out, as "request › part › name" in request order.
struct ApiCollectionExportDocument {
  std::string content;
  std::string file_name;
  std::string media_type;
  // Sentences about what the file holds in another form than the collection.
  std::vector<std::string> warnings;
  std::vector<std::string> blanked = {};

  friend bool operator==(const ApiCollectionExportDocument&, const ApiCollectionExportDocument&) = default;
};

class ApiCommands : public CommandBus {
 public:
  explicit ApiCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ API collections, folders and requests
  //
  // Domain commands over the collection store; the context's actor and the activity action
  // are the texts named below. A command that changes nothing records no activity. Failures
  // are the store's: NotFound "workspace", "api collection", "api collection folder" or "api
  // request" for rows that are not live, Validation for names, ids, inputs and placements.

  // "api.collection.create", details {"name"}.
  Result<core::models::ApiCollection> api_collection_create(std::string_view workspace_id, std::string_view name) const;
  // "api.collection.rename", details {"name"}.
  Result<core::models::ApiCollection> api_collection_rename(std::string_view workspace_id,
                                                            std::string_view collection_id,
                                                            std::string_view name) const;
  // "api.collection.delete", details {"cascade": true, "softDelete": true}; returns the
  // remaining live collections by name.
  Result<std::vector<core::models::ApiCollection>> api_collection_delete(std::string_view workspace_id,
                                                                         std::string_view collection_id) const;

  // ---------------------------------------------------------------- collection import
  //
  // The content is a native collection document, a Postman v2.1 collection or an OpenAPI 3
  // description, as JSON or YAML text of at most 10485760 bytes.

  // "api.collection.import", details {"contentBytes", "folderCount", "requestCount"}; stores
  // the decoded tree as a new collection ("<name> (Copy N)" on a name clash) in one command.
  Result<core::models::ApiCollectionImportResult> api_collection_import(std::string_view workspace_id,
                                                                        std::string_view content) const;
  // What api_collection_import would store, writing nothing.
  Result<core::models::CollectionImportPreview> api_collection_import_preview(std::string_view workspace_id,
                                                                              std::string_view content) const;

  // ---------------------------------------------------------------- collection export
  //
  // Reads only: no row is written and no activity recorded. Every secret value is removed
  // (values under sensitive names, URL passwords, credentials of auth objects); whole
  // {{variable}} placeholders in headers, query and auth stay.
  //
  // json / yaml: OpenAPI 3.1.0 with responses from the request history and the given
  // environments (listed by the caller) in "x-ostrel-environments";
  // "<stem>.openapi.json" / "<stem>.openapi.yaml", "application/json" / "application/yaml".
  // ostrel: the native collection document, "<stem>.ostrel.json"; postman: a Postman
  // Collection v2.1 document, "<stem>.postman_collection.json"; both "application/json",
  // two-space indented. The stem is the collection name made safe for a file name.
  // Validation "workspace id cannot be empty", "api collection id cannot be empty"; NotFound
  // "api collection"; Serialization for stored JSON texts that do not read.
  Result<ApiCollectionExportDocument> api_collection_export(
      std::string_view workspace_id, std::string_view collection_id, core::models::ApiCollectionExportFormat format,
      std::vector<core::models::WorkspaceEnvironment> environments) const;

  // "api.collection.folder.create", details {"collectionId", "parentFolderId"} (null at the
  // top level).
  Result<core::models::ApiCollectionFolder> api_collection_folder_create(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::string_view name) const;
  // "api.collection.folder.rename", details {"name"}.
  Result<core::models::ApiCollectionFolder> api_collection_folder_rename(std::string_view workspace_id,
                                                                         std::string_view folder_id,
                                                                         std::string_view name) const;
  // "api.collection.folder.move", details {"parentFolderId"}; a blank target is the top level.
  Result<core::models::ApiCollectionFolder> api_collection_folder_move(
      std::string_view workspace_id, std::string_view folder_id,
      std::optional<std::string_view> target_parent_folder_id) const;
  // "api.collection.folder.reorder" on the collection, details {"folderCount"}; returns the
  // collection's live folders.
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folders_reorder(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::vector<std::string> folder_ids) const;
  // "api.collection.folder.delete", details {"recursive": true, "softDelete": true}; returns
  // the live folders left in the folder's collection.
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folder_delete(std::string_view workspace_id,
                                                                                      std::string_view folder_id) const;

  // "api.save_request", details {"method", "name"}.
  Result<core::models::ApiSavedRequest> save_api_request(core::models::ApiRequestInput input) const;
  // "api.update_request", details {"method", "name"}. The mode says whether markers left in
  // the input keep the stored secrets (KeepStoredSecrets) or are stored as they stand. With
  // `base` (the stored request as the caller read it), an update over a request whose content
  // changed since is refused inside the update's transaction (RowConflict).
  Result<core::models::ApiSavedRequest> update_api_request(
      std::string_view workspace_id, std::string_view request_id, core::models::ApiRequestInput input,
      core::models::ApiRequestUpdateMode mode = core::models::ApiRequestUpdateMode::StoreAsGiven,
      std::optional<core::models::ApiSavedRequest> base = std::nullopt) const;
  // "api.duplicate_request" on the copy, details {"name", "sourceId"}.
  Result<core::models::ApiSavedRequest> duplicate_api_request(std::string_view workspace_id,
                                                              std::string_view request_id) const;
  // "api.request.move", details {"collectionId", "parentFolderId"}.
  Result<core::models::ApiSavedRequest> api_request_move(std::string_view workspace_id, std::string_view request_id,
                                                         std::optional<std::string_view> collection_id,
                                                         std::optional<std::string_view> parent_folder_id) const;
  // "api.request.reorder" on the collection, details {"requestCount"}; returns the
  // workspace's live requests.
  Result<std::vector<core::models::ApiSavedRequest>> api_requests_reorder(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::vector<std::string> request_ids) const;
  // "api.delete_request", details {"softDelete": true}.
  Status delete_api_request_alone(std::string_view workspace_id, std::string_view request_id) const;
  // The same; returns how many live requests the workspace holds after it (the MCP tool
  // answers it), counted in the delete's transaction.
  Result<std::uint64_t> delete_api_request(std::string_view workspace_id, std::string_view request_id) const;

  // ================================================================ API client
  //
  // Plain sends and reads: no domain rows, no transaction of their own.

  // A given id is trimmed (Validation "environment id cannot be empty" when blank) and must
  // name a live environment of the live workspace; without one, the workspace's active
  // environment, if any.
  Result<std::optional<std::string>> resolve_api_environment_id(std::string_view workspace_id,
                                                                std::optional<std::string_view> environment_id) const;
  // Expands the {{variable}} placeholders of the URL, auth JSON, body and every header and
  // query row with the workspace's, the environment's (when given and not blank) and the
  // input's temporary variables, then applies the auth.
  Result<ResolvedApiRequest> resolve_api_request_input_for_environment(std::optional<std::string_view> environment_id,
                                                                       core::models::ApiRequestInput input) const;
  // Sets timeoutMs to the effective timeout: the request's own when it has one, else the
  // stored "api_request_timeout_ms" preference (0 without one).
  Result<core::models::ApiRequestInput> resolve_desktop_api_timeout(core::models::ApiRequestInput input) const;
  // resolve_api_environment_id, resolve_api_request_input_for_environment and
  // resolve_desktop_api_timeout in one, with their errors in that order (a failed read
  // before any expansion error); what they read is read in one read transaction.
  Result<ResolvedApiRequest> resolve_api_send(core::models::ApiRequestInput input,
                                              std::optional<std::string_view> environment_id) const;
  // Cancels the registered send of the execution id; false when none runs under it.
  bool cancel_api_request(std::string_view execution_id) const;

  // Resolves the environment, the variables and the auth, applies the timeout and sends,
  // then writes the history row and records "api.send_request" (the caller's method and the
  // status) in one transaction. A failed send records nothing.
  Result<core::models::ApiResponse> send_api_request(core::models::ApiRequestInput input) const {
    return send_api_request_in_environment(std::move(input), std::nullopt);
  }
  Result<core::models::ApiResponse> send_api_request_in_environment(
      core::models::ApiRequestInput input, std::optional<std::string_view> environment_id) const;
  // Sends a resolved request (variables, auth and timeout applied) under the token, then
  // writes its history row and records "api.send_request" ({method: `caller_method`,
  // status}) in the input's workspace, in one transaction. A failed or cancelled send records
  // nothing.
  Result<core::models::ApiResponse> send_resolved_api_request(core::models::ApiRequestInput input,
                                                              const core::CancelToken& cancel,
                                                              const std::vector<std::string>& secret_values,
                                                              std::string_view caller_method) const;

  // Sends with the request's scripts under the execution id (registered for the whole run,
  // so that cancel_api_request can stop it; "API execution id is already active" while
  // another run holds it). The pre-request script may change the method, URL, headers, body
  // and temporary variables; its environment changes are committed before the send (as
  // "workspace.environment_variables.replace"). A failed or timed-out pre-request script
  // sends nothing. The post-response script sees the resolved request and the response; its
  // environment changes are committed only when it succeeds. A completed run records
  // "api.send_request" with {method (the caller's), status, preScriptStatus,
  // postScriptStatus}; without a post-response script in the transaction that writes the
  // history row, with one after the row, which is written before the script runs (and a run
  // that stops after the response writes the row alone). A cancellation gives httpError
  // "API request cancelled: cancelled by user" and httpErrorCode "API_CANCELLED" (with the
  // response when it had arrived); what was committed before stays.
  Result<core::models::RequestExecutionResult> send_api_request_with_scripts_controlled(
      core::models::ApiRequestInput input, std::string_view execution_id) const {
    return send_api_request_with_scripts_controlled_in_environment(std::move(input), execution_id, std::nullopt);
  }
  Result<core::models::RequestExecutionResult> send_api_request_with_scripts_controlled_in_environment(
      core::models::ApiRequestInput input, std::string_view execution_id,
      std::optional<std::string_view> environment_id) const;
  // The workspace's environment with the id (NotFound "workspace environment" when none
  // matches byte for byte); none without an id.
  Result<std::optional<core::models::WorkspaceEnvironment>> script_environment(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;
  // Replaces the environment's variables by the script's list in one domain command. A key
  // the script saw keeps its id, secret flag and description, and keeps the value stored now
  // when the script left the value as it was given; a new key is secret when its name is
  // sensitive. Validation "no active workspace environment is selected" without one.
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> commit_script_environment(
      std::string_view workspace_id, const std::optional<core::models::WorkspaceEnvironment>& environment,
      const std::vector<core::models::ScriptVariable>& script_environment) const;

  // Live collections of the workspace by name (NOCASE), then id.
  Result<std::vector<core::models::ApiCollection>> api_collection_list(std::string_view workspace_id) const;
  // Those of them whose ids are among `collection_ids`, in the list's order.
  Result<std::vector<core::models::ApiCollection>> api_collections_of(
      std::string_view workspace_id, const std::vector<std::string>& collection_ids) const;
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folders_list(
      std::string_view workspace_id, std::optional<std::string_view> collection_id) const;
  // The workspace's live folders whose ids are among `folder_ids`, in the order of the
  // workspace's folder list.
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folders_of(
      std::string_view workspace_id, const std::vector<std::string>& folder_ids) const;
  Result<std::vector<core::models::ApiSavedRequest>> list_saved_api_requests(std::string_view workspace_id) const;
  // The live requests in list_saved_api_requests's order, each with only what the sidebar shows.
  Result<std::vector<core::models::ApiSavedRequestSummary>> list_saved_api_request_summaries(
      std::string_view workspace_id) const;
  // Those of them whose ids are among `request_ids`: the requests a change names, read at once.
  Result<std::vector<core::models::ApiSavedRequestSummary>> saved_api_request_summaries_of(
      std::string_view workspace_id, const std::vector<std::string>& request_ids) const;
  // One live saved request whole; NotFound "api request".
  Result<core::models::ApiSavedRequest> get_saved_api_request(std::string_view workspace_id,
                                                              std::string_view request_id) const;
  Result<std::vector<core::models::ApiHistoryItem>> list_api_history(std::string_view workspace_id,
                                                                     std::optional<std::int64_t> limit) const;
  Result<std::vector<core::models::ApiHistoryItem>> api_history_of(std::string_view workspace_id,
                                                                   const std::vector<std::string>& history_ids) const;
  Result<core::models::ApiHistoryDetail> api_history_detail(std::string_view workspace_id,
                                                            std::string_view history_id) const;

  // The workspace environments in the older API environment shape.
  Result<std::vector<core::models::ApiEnvironment>> api_environments_list(std::string_view workspace_id) const;
  Result<core::models::ApiEnvironment> api_environment_create(std::string_view workspace_id,
                                                              std::string_view name) const;
  // Replaces the environment's variables by the list: a key already present keeps its id,
  // secret flag and description; a new key is not secret; missing keys are removed.
  Result<core::models::ApiEnvironment> api_environment_update(std::string_view workspace_id,
                                                              std::string_view environment_id, std::string_view name,
                                                              std::vector<core::models::KeyValue> variables) const;
  Result<std::vector<core::models::ApiEnvironment>> api_environment_delete(std::string_view workspace_id,
                                                                           std::string_view environment_id) const;
  Result<std::vector<core::models::ApiEnvironment>> api_environment_activate(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;
};

}  // namespace ostrel::bus
