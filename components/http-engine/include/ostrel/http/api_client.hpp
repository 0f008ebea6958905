// ApiClientService: the HTTP engine's service over collections, saved requests and their
// sync and bundle forms, request sending and request history. It holds the shared local
// database pool and one HTTP client; copies share both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::http {

namespace client {
class HttpClient;
struct ClientOptions;
}  // namespace client

using core::Result;
using core::Status;

// A request whose body secrets an incoming upsert left empty because this computer cannot
// tell which of its entries they belong to: its name as stored and each place (member names
// joined by " › "), in the body's order.
struct BodySecretsLeftEmpty {
  std::string workspace_id;
  std::string request_id;
  std::string request_name;
  std::vector<std::string> places;

  friend bool operator==(const BodySecretsLeftEmpty&, const BodySecretsLeftEmpty&) = default;
};

// What applying the API lists of an incoming page produced.
struct ApiExternalApplyResult {
  // The created mutations (copied), no secret outcomes, and the applied keys.
  core::domain::ExternalApplyReport report;
  std::size_t mutation_count = 0;
  std::vector<core::domain::DomainMutation> mutations;
  // The requests written with body secrets left empty, in page order; every other request
  // written left none empty.
  std::vector<BodySecretsLeftEmpty> secrets_left_empty;
};

class ApiClientService {
 public:
  // A service with a new HTTP client that trusts the system CA bundle.
  explicit ApiClientService(storage::LocalDb db);
  // A service whose HTTP client uses the given options (another CA bundle, for example).
  ApiClientService(storage::LocalDb db, const client::ClientOptions& options);

  const storage::LocalDb& db() const noexcept { return db_; }
  const client::HttpClient& http_client() const noexcept { return *http_; }

  // ------------------------------------------------------------ sending

  // Sends one prepared request (variables resolved, auth applied, timeout set): validates
  // it, sends it with its headers and body, follows redirects, captures the response under
  // the 10 MiB cap, writes one redacted history row (redaction_version 1) and logs
  // "api_request_started" then "api_request_completed" or "api_request_failed". Every HTTP
  // status is a result. `secrets` are scrubbed from the history row and the log fields
  // together with the request's own secret values. A fired token ends the send with
  // ApiCancelled and writes no row and no further event.
  Result<core::models::ApiResponse> send_cancellable_with_secrets(core::models::ApiRequestInput input,
                                                                  core::CancelToken cancel,
                                                                  const std::vector<std::string>& secrets) const;

  // A completed exchange whose redacted history row is made but not yet written; the
  // response's history_id is the row's id.
  struct SentExchange {
    core::models::ApiResponse response;
    std::vector<core::sqlite::Param> history_row;
  };
  // send_cancellable_with_secrets without the history write: the caller writes the row with
  // write_history_on, in its own transaction with what else the send records.
  // "api_request_completed" is logged once the row is made.
  Result<SentExchange> send_deferring_history(core::models::ApiRequestInput input, core::CancelToken cancel,
                                              const std::vector<std::string>& secrets) const;
  // Writes the history row of a sent exchange on the caller's connection (inside its
  // transaction, as a rule).
  Status write_history_on(core::sqlite::Connection& conn, const SentExchange& sent) const;

  // Writes the redacted history row of a completed exchange; returns its id.
  Result<std::string> insert_history(const core::models::ApiRequestInput& input, std::uint16_t status,
                                     std::uint64_t duration_ms,
                                     const std::vector<core::models::KeyValue>& response_headers,
                                     std::string_view response_body, const std::vector<std::string>& secrets) const;

  // ------------------------------------------------------------ history

  // The newest rows of the workspace (50 without a limit, else clamped to 1..200), each
  // redacted again.
  Result<std::vector<core::models::ApiHistoryItem>> list_history(std::string_view workspace_id,
                                                                 std::optional<std::int64_t> limit) const;
  // The workspace's rows among these ids, newest first, each redacted again; an id of none is
  // left out.
  Result<std::vector<core::models::ApiHistoryItem>> history_of(std::string_view workspace_id,
                                                               const std::vector<std::string>& history_ids) const;
  // One row, redacted again; Validation "history id cannot be empty", NotFound "api history".
  Result<core::models::ApiHistoryDetail> history_detail(std::string_view workspace_id,
                                                        std::string_view history_id) const;
  // Redacts every row still at redaction_version 0, in BEGIN IMMEDIATE batches of 100; a
  // read-only database counts as success.
  Status redact_legacy_history() const;
  // The batch loop of redact_legacy_history, without the read-only tolerance.
  Status repair_legacy_history() const;

  // ------------------------------------------------------------ reads on the pool

  // The live collection; NotFound "api collection".
  Result<core::models::ApiCollection> get_collection(std::string_view workspace_id,
                                                     std::string_view collection_id) const;
  // Live folders of the workspace, or of one collection (checked to exist first), ordered by
  // collection, parent, sort order and name (NOCASE).
  Result<std::vector<core::models::ApiCollectionFolder>> list_collection_folders(
      std::string_view workspace_id, std::optional<std::string_view> collection_id) const;
  // Live saved requests ordered by collection, parent, sort order, then most recently updated.
  Result<std::vector<core::models::ApiSavedRequest>> list_saved_requests(std::string_view workspace_id) const;
  // The same requests in the same order, each with only what the sidebar shows.
  Result<std::vector<core::models::ApiSavedRequestSummary>> list_saved_request_summaries(
      std::string_view workspace_id) const;
  // Those of them whose ids are among `request_ids`; an id of none is left out.
  Result<std::vector<core::models::ApiSavedRequestSummary>> saved_request_summaries_of(
      std::string_view workspace_id, const std::vector<std::string>& request_ids) const;
  // One live saved request whole; NotFound "api request".
  Result<core::models::ApiSavedRequest> get_saved_request(std::string_view workspace_id,
                                                          std::string_view request_id) const;
  // The live saved requests of one collection (not checked to exist: none for an unknown
  // one), in the order of list_saved_requests.
  Result<std::vector<core::models::ApiSavedRequest>> list_collection_requests(std::string_view workspace_id,
                                                                              std::string_view collection_id) const;
  // The number of live saved requests of each collection of the workspace that has any.
  Result<std::map<std::string, std::int64_t, std::less<>>> count_requests_by_collection(
      std::string_view workspace_id) const;

  // ------------------------------------------------------------ on the caller's connection

  // Live requests of the workspace, in the database's order.
  Result<std::vector<core::models::ApiSavedRequest>> bundle_requests_on(core::sqlite::Connection& conn,
                                                                        std::string_view workspace_id) const;

  // ------------------------------------------------------------ command bodies
  //
  // Each runs on the command's open transaction with one timestamp taken per call, and
  // returns its value with the mutations it made, in order (none when nothing changed). Rows
  // are read live only: a missing or deleted row is NotFound "workspace", "api collection",
  // "api collection folder" or "api request". Written rows get revision + 1 and sync status
  // "pending" ("deleted" for a delete); new rows revision 1 and "local".

  // Collections. Create checks the workspace, then the name (trimmed, 1..120 characters,
  // unique in the workspace ignoring ASCII case); rename writes nothing for an unchanged
  // name; delete soft-deletes the tree and returns the remaining collections by name.
  Result<core::domain::DomainCommandResult<core::models::ApiCollection>> create_collection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view name) const;
  Result<core::domain::DomainCommandResult<core::models::ApiCollection>> rename_collection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view collection_id, std::string_view name) const;
  Result<core::domain::DomainCommandResult<std::vector<core::models::ApiCollection>>> delete_collection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view collection_id) const;

  // Import: decodes the document text (at most 10485760 bytes, checked first) and stores it as
  // a new collection named as decoded, or "<name> (Copy N)" when a live collection has that
  // name (ASCII case ignored). Folders are inserted parents first; every row starts at revision
  // 1, "local". Mutations: the collection, the folders in insert order, the requests in order.
  // Validation "workspace id cannot be empty", "collection import file is too large",
  // "collection import contains an invalid folder hierarchy", "collection import references an
  // unknown folder", the decoder's and the name rules' failures; NotFound "workspace".
  Result<core::domain::DomainCommandResult<core::models::ApiCollectionImportResult>> import_collection_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view content) const;
  // What importing would do, writing nothing: the decoder's preview with targetName the name
  // the import would store and conflict set when it differs from the decoded name as the
  // store normalises it.
  Result<core::models::CollectionImportPreview> preview_collection_import_on(core::sqlite::Connection& conn,
                                                                             std::string_view workspace_id,
                                                                             std::string_view content) const;

  // Folders. A blank parent or target id is the top level. A new or moved folder goes after
  // its last live sibling. A move refuses the folder itself and every folder below it as the
  // target, deleted folders on the way included (Validation "moving folder would create a
  // cycle"). Reorder and delete return the collection's live folders (list_folders_on).
  Result<core::domain::DomainCommandResult<core::models::ApiCollectionFolder>> create_collection_folder_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view collection_id, std::optional<std::string_view> parent_folder_id, std::string_view name) const;
  Result<core::domain::DomainCommandResult<core::models::ApiCollectionFolder>> rename_collection_folder_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view folder_id, std::string_view name) const;
  Result<core::domain::DomainCommandResult<core::models::ApiCollectionFolder>> move_collection_folder_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view folder_id, std::optional<std::string_view> target_parent_folder_id) const;
  Result<core::domain::DomainCommandResult<std::vector<core::models::ApiCollectionFolder>>>
  reorder_collection_folders_on(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                                std::string_view workspace_id, std::string_view collection_id,
                                std::optional<std::string_view> parent_folder_id,
                                const std::vector<std::string>& folder_ids) const;
  Result<core::domain::DomainCommandResult<std::vector<core::models::ApiCollectionFolder>>> delete_collection_folder_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view folder_id) const;

  // Saved requests. Save and update derive every stored value from the input (update is a
  // full replacement that keeps id, sort order and created_at; it writes nothing when the
  // derived values equal the stored ones). With KeepStoredSecrets, markers left in the
  // input's auth JSON, headers, query, body and URL password or query take the stored values
  // first (domain::secrets merge mode).
  Result<core::domain::DomainCommandResult<core::models::ApiSavedRequest>> save_request_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context,
      const core::models::ApiRequestInput& input) const;
  // With `base` (the stored request the caller read), an update is refused with RowConflict
  // "api request changed elsewhere since it was read: {fields}" when the stored request's
  // content (request_changed_since) differs from it now, and nothing is written.
  Result<core::domain::DomainCommandResult<core::models::ApiSavedRequest>> update_request_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view request_id, const core::models::ApiRequestInput& input,
      core::models::ApiRequestUpdateMode mode = core::models::ApiRequestUpdateMode::StoreAsGiven,
      const std::optional<core::models::ApiSavedRequest>& base = std::nullopt) const;
  // The content fields of the stored request that differ from `base` (JSON keys): name,
  // method, URL, headers, query, body and its kind, auth, settings and scripts; where the
  // request is placed and its sort order are not content. Empty when none.
  static std::vector<std::string_view> request_changed_since(const core::models::ApiSavedRequest& stored,
                                                             const core::models::ApiSavedRequest& base);
  // A copy named "<name> Copy" in the source's place with the source's sort order.
  Result<core::domain::DomainCommandResult<core::models::ApiSavedRequest>> duplicate_request_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view request_id) const;
  // To the location resolved as for a save; appended after the last live request there.
  Result<core::domain::DomainCommandResult<core::models::ApiSavedRequest>> move_request_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view request_id, std::optional<std::string_view> collection_id,
      std::optional<std::string_view> parent_folder_id) const;
  // Reorder returns the workspace's live requests (domain::list_requests_on).
  Result<core::domain::DomainCommandResult<std::vector<core::models::ApiSavedRequest>>> reorder_requests_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      const std::vector<std::string>& request_ids) const;
  // Soft-deletes one live request; NOT_FOUND when there is none.
  Result<core::domain::DomainCommandResult<std::monostate>> delete_request_on(
      core::sqlite::Connection& conn, const core::domain::CommandContext& context, std::string_view workspace_id,
      std::string_view request_id) const;

  // Soft-deletes every live request, folder and collection of the workspace with one
  // timestamp (now when none is given); returns the Delete mutations and, as applied keys,
  // their keys followed by the keys of every deleted row of the workspace.
  Result<std::pair<std::vector<core::domain::DomainMutation>, std::vector<core::domain::DomainEntityKey>>>
  delete_workspace_api_entities_on(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                                   std::string_view workspace_id, std::optional<std::string_view> timestamp) const;

  // Applies the API collection, folder and request lists of a page (the other lists are
  // dropped): upserts parents first, then deletes children first. Requires an External
  // context; the first failure ends the call and the caller's transaction decides what stays.
  Result<ApiExternalApplyResult> apply_external_page_on(core::sqlite::Connection& conn,
                                                        const core::domain::CommandContext& context,
                                                        core::domain::ExternalApplyPage page) const;

  // The sync / bundle snapshot of one collection, folder or saved request (secrets replaced
  // by markers), or its tombstone when soft-deleted.
  Result<core::domain::DomainSnapshot> read_domain_snapshot_on(core::sqlite::Connection& conn,
                                                               const core::domain::DomainEntityKey& key) const;

  // Writes `value` into one field ("url", "auth", "query" or "headers") of a live saved
  // request, at a JSON pointer into the stored JSON (an empty pointer with "url" replaces the
  // whole URL). Revision, updated_at and sync status stay as they are. The value is read in
  // place (a secret stays in the caller's wiping buffer); the copies made here are wiped.
  Status restore_bundle_token_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                 std::string_view request_id, std::string_view field, std::string_view pointer,
                                 std::string_view value) const;

  // The request's auth settings applied as a header or query row (auth::materialize_auth).
  Result<core::models::ApiRequestInput> materialize_auth(core::models::ApiRequestInput input) const;

 private:
  storage::LocalDb db_;
  std::shared_ptr<const client::HttpClient> http_;
};

}  // namespace ostrel::http
