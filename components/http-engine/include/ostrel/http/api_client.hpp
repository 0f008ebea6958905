// ApiClientService: the HTTP engine's service over collections, saved requests and their
// sync and bundle forms, holding the shared local database pool. Copies share the pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::http {

using core::Result;
using core::Status;

// What applying the API lists of an incoming page produced.
struct ApiExternalApplyResult {
  // The created mutations (copied), no secret outcomes, and the applied keys.
  core::domain::ExternalApplyReport report;
  std::size_t mutation_count = 0;
  std::vector<core::domain::DomainMutation> mutations;
};

class ApiClientService {
 public:
  explicit ApiClientService(storage::LocalDb db) : db_(std::move(db)) {}

  const storage::LocalDb& db() const noexcept { return db_; }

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

  // ------------------------------------------------------------ on the caller's connection

  // Live requests of the workspace, in the database's order.
  Result<std::vector<core::models::ApiSavedRequest>> bundle_requests_on(core::sqlite::Connection& conn,
                                                                        std::string_view workspace_id) const;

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
  // whole URL). Revision, updated_at and sync status stay as they are.
  Status restore_bundle_token_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                 std::string_view request_id, std::string_view field, std::string_view pointer,
                                 std::string value) const;

  // The request's auth settings applied as a header or query row (auth::materialize_auth).
  Result<core::models::ApiRequestInput> materialize_auth(core::models::ApiRequestInput input) const;

 private:
  storage::LocalDb db_;
};

}  // namespace ostrel::http
