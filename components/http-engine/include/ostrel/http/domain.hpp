// The collection store: the rules every writer of api_collections, api_collection_folders and
// api_requests obeys, the row readers, the soft deletes with their mutation records, and the
// tree and workspace deletes.
//
// Functions ending in _on run their statements, one after the other, on the connection they
// are given (as a rule the caller's open transaction) and never begin, commit or roll back.
// The others touch no database. A failing statement is a Database error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http::domain {

using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainMutation;
using core::models::ApiCollectionFolder;
using core::models::ApiSavedRequest;
using Connection = core::sqlite::Connection;

// Limits of names, scripts and timeouts.
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kDuplicateNameSourceChars = 115;
inline constexpr std::size_t kMaxScriptBytes = 65536;
inline constexpr std::uint64_t kMaxTimeoutMs = 9007199254740991ULL;
inline constexpr std::int64_t kScriptSchemaVersion = 1;
inline constexpr std::string_view kDefaultCollectionName = "My Collection";
inline constexpr std::string_view kDefaultAuthJson = R"({"type":"none"})";
inline constexpr std::string_view kMultipartBodyKind = "multipart-form-data";

// Column lists of the three tables as the readers select them.
inline constexpr std::string_view kCollectionColumns =
    "id, workspace_id, name, description, created_at, updated_at, deleted_at, revision";
inline constexpr std::string_view kFolderColumns =
    "id, workspace_id, collection_id, parent_folder_id, name, sort_order, created_at, updated_at, deleted_at, "
    "revision, sync_status, remote_id";
inline constexpr std::string_view kRequestColumns =
    "id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, method, url, headers_json, "
    "query_json, body, body_kind, settings_json, pre_request_script, post_response_script, script_schema_version, "
    "created_at, updated_at, deleted_at, revision, sync_status, remote_id";

// The full api_collections row, read by column name; into_collection drops deleted_at and
// revision.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection.def", row, ApiCollectionDomainRow, core::record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY                                               \
  static Result<ApiCollectionDomainRow> from_row(const core::sqlite::Row& row); \
  core::models::ApiCollection into_collection()&&;
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- mutation records

// Mutations are built with core::domain::make_mutation.
using core::domain::make_mutation;
// The parent entity of a folder or request: its parent folder when set, else its collection.
inline std::string_view parent_entity_of(const std::optional<std::string>& parent_folder_id,
                                         std::string_view collection_id) {
  return parent_folder_id ? std::string_view(*parent_folder_id) : collection_id;
}

// ---------------------------------------------------------------- readers

// The row with that workspace id and id; a deleted one only with include_deleted.
// NotFound "api request" / "api collection" / "api collection folder" when none matches.
Result<ApiSavedRequest> request_on(Connection& conn, std::string_view workspace_id, std::string_view request_id,
                                   bool include_deleted);
Result<ApiCollectionDomainRow> collection_on(Connection& conn, std::string_view workspace_id,
                                             std::string_view collection_id, bool include_deleted);
Result<ApiCollectionFolder> folder_on(Connection& conn, std::string_view workspace_id, std::string_view folder_id,
                                      bool include_deleted);
// The workspace's live collections ordered by name under NOCASE, then id.
Result<std::vector<core::models::ApiCollection>> list_collections_on(Connection& conn, std::string_view workspace_id);
// The collection's live folders ordered by parent (top level first, a missing parent as ''),
// sort order, then name under NOCASE.
Result<std::vector<ApiCollectionFolder>> list_folders_on(Connection& conn, std::string_view workspace_id,
                                                         std::string_view collection_id);
// The workspace's live collections among `collection_ids`, in list_collections_on's order.
Result<std::vector<core::models::ApiCollection>> collections_of_on(Connection& conn, std::string_view workspace_id,
                                                                   const std::vector<std::string>& collection_ids);
// The workspace's live folders among `folder_ids`, ordered by collection, then as
// list_folders_on orders them.
Result<std::vector<ApiCollectionFolder>> folders_of_on(Connection& conn, std::string_view workspace_id,
                                                       const std::vector<std::string>& folder_ids);
// The workspace's live saved requests ordered by collection, parent (a missing one as ''),
// sort order, then updated_at descending.
Result<std::vector<ApiSavedRequest>> list_requests_on(Connection& conn, std::string_view workspace_id);
// The same rows in the same order, with only the columns of a summary.
Result<std::vector<core::models::ApiSavedRequestSummary>> list_request_summaries_on(Connection& conn,
                                                                                    std::string_view workspace_id);
// The live requests among `request_ids`, as list_request_summaries_on gives them, in its order.
Result<std::vector<core::models::ApiSavedRequestSummary>> request_summaries_of_on(
    Connection& conn, std::string_view workspace_id, const std::vector<std::string>& request_ids);
// The live saved requests of one collection of the workspace, in the order of
// list_requests_on.
Result<std::vector<ApiSavedRequest>> list_collection_requests_on(Connection& conn, std::string_view workspace_id,
                                                                 std::string_view collection_id);
// The number of live saved requests of each collection of the workspace that has any.
Result<std::map<std::string, std::int64_t, std::less<>>> count_requests_by_collection_on(Connection& conn,
                                                                                         std::string_view workspace_id);

// ---------------------------------------------------------------- rules without the database

std::optional<std::string> normalize_collection_id(std::optional<std::string_view> id);
// Trimmed, not empty, at most 120 characters.
Result<std::string> normalize_collection_name(std::string_view name);
// Trimmed, not empty, at most 120 characters, without control characters, '"', '<', '>' or '|'.
Result<std::string> normalize_folder_name(std::string_view name);
// Workspace id, multipart definition, timeout, script schema version and script sizes, in
// this order; the first failure is returned.
Status validate_request_input(const core::models::ApiRequestInput& input);
// The trimmed name (at most 120 characters), or, for an absent or blank name, the
// upper-cased method, a space and the URL cut to 120 characters.
Result<std::string> stored_request_name(std::optional<std::string_view> name, std::string_view method,
                                        std::string_view url);
// The first 115 characters of the trimmed source name, trimmed at the end, then " Copy".
std::string duplicate_request_name(std::string_view source_name);
// The requested ids must name every current sibling exactly once:
// Validation "{label} reorder must contain every sibling exactly once".
Status validate_reorder_ids(const std::vector<std::string>& requested, const std::vector<std::string>& current,
                            std::string_view label);
Status validate_request_reorder(const std::vector<std::string>& requested, const std::vector<std::string>& current);

// ---------------------------------------------------------------- rules on the caller's connection

// NotFound "workspace" unless a live workspace has that id.
Status validate_workspace_on(Connection& conn, std::string_view workspace_id);
// Validation "collection name '{name}' already exists in this workspace" when another live
// collection (not `exclude_id`) has the name, ASCII case ignored.
Status validate_collection_name_on(Connection& conn, std::string_view workspace_id, std::string_view name,
                                   std::optional<std::string_view> exclude_id);
// The largest live sort_order under the parent plus 1, or 0.
Result<std::int64_t> next_folder_sort_order_on(Connection& conn, std::string_view workspace_id,
                                               std::string_view collection_id,
                                               std::optional<std::string_view> parent_folder_id);
Result<std::int64_t> next_request_sort_order_on(Connection& conn, std::string_view workspace_id,
                                                std::string_view collection_id,
                                                std::optional<std::string_view> parent_folder_id);

namespace requests {

// Where a request is to be stored, with the mutation of a collection created on the way.
struct ResolvedLocation {
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::vector<DomainMutation> mutations;

  friend bool operator==(const ResolvedLocation&, const ResolvedLocation&) = default;
};

// The stored column values prepared from a request input; body, body kind, scripts and
// script schema version are taken from the input as they stand.
struct StoredRequestFields {
  ResolvedLocation location;
  std::string name;
  std::string auth_json;
  std::string method;
  std::string headers_json;
  std::string query_json;
  std::string settings_json;

  friend bool operator==(const StoredRequestFields&, const StoredRequestFields&) = default;
};

// The folder (and its collection), else the collection, else the workspace's first live
// collection by name, else a new "My Collection".
Result<ResolvedLocation> resolve_location_on(Connection& conn, const CommandContext& context,
                                             std::string_view workspace_id,
                                             std::optional<std::string_view> collection_id,
                                             std::optional<std::string_view> parent_folder_id, std::string_view now);
Result<StoredRequestFields> stored_request_fields_on(Connection& conn, const CommandContext& context,
                                                     const core::models::ApiRequestInput& input, std::string_view now);
// The live requests of the workspace in the collection whose parent folder IS the given one
// (none matches none), ordered by sort order, then id.
Result<std::vector<ApiSavedRequest>> sibling_requests_on(Connection& conn, std::string_view workspace_id,
                                                         std::string_view collection_id,
                                                         std::optional<std::string_view> parent_folder_id);

}  // namespace requests

namespace collections {

// The columns that place a folder or request about to be deleted, in read order.
template <class R>
constexpr auto placement_columns() {
  using core::record::field;
  return core::record::fields(field("id", &R::id), field("collection_id", &R::collection_id),
                              field("parent_folder_id", &R::parent_folder_id));
}

// A folder of a tree about to be deleted; depth 0 is where the walk starts.
struct FolderDeleteRow {
  std::string id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::int64_t depth = 0;

  static Result<FolderDeleteRow> from_row(const core::sqlite::Row& row);
  friend bool operator==(const FolderDeleteRow&, const FolderDeleteRow&) = default;
};
constexpr auto record_description(std::type_identity<FolderDeleteRow>) {
  using R = FolderDeleteRow;
  return core::record::describe<R>("FolderDeleteRow", core::record::Forms::Row, placement_columns<R>(),
                                   core::record::field("depth", &R::depth));
}

// A live request about to be deleted with its folder or collection.
struct RequestDeleteRow {
  std::string id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;

  static Result<RequestDeleteRow> from_row(const core::sqlite::Row& row);
  friend bool operator==(const RequestDeleteRow&, const RequestDeleteRow&) = default;
};
constexpr auto record_description(std::type_identity<RequestDeleteRow>) {
  return core::record::describe<RequestDeleteRow>("RequestDeleteRow", core::record::Forms::Row,
                                                  placement_columns<RequestDeleteRow>());
}

// Soft delete of the one live row with that workspace id and id: deleted_at and updated_at
// become `now`, revision + 1, sync_status 'deleted'. Returns the new revision; a request or
// folder that is not live is a Database error, a collection that is not live gives none.
Result<std::int64_t> soft_delete_request_on(Connection& conn, std::string_view workspace_id,
                                            std::string_view request_id, std::string_view now);
Result<std::int64_t> soft_delete_folder_on(Connection& conn, std::string_view workspace_id, std::string_view folder_id,
                                           std::string_view now);
Result<std::optional<std::int64_t>> soft_delete_collection_on(Connection& conn, std::string_view workspace_id,
                                                              std::string_view collection_id, std::string_view now);

// Soft-deletes each row in order and appends its Delete mutation (parent: its parent
// folder, else its collection) to `out`; a row that is not live fails the call.
Status delete_requests_on(Connection& conn, const CommandContext& context, std::string_view workspace_id,
                          const std::vector<RequestDeleteRow>& requests, std::string_view now,
                          std::vector<DomainMutation>& out);
Status delete_folders_on(Connection& conn, const CommandContext& context, std::string_view workspace_id,
                         const std::vector<FolderDeleteRow>& folders, std::string_view now,
                         std::vector<DomainMutation>& out);

// The live folders of the workspace in the collection whose parent folder IS the given one
// (none matches none), ordered by sort order, then id.
Result<std::vector<ApiCollectionFolder>> list_sibling_folders_on(Connection& conn, std::string_view workspace_id,
                                                                 std::string_view collection_id,
                                                                 std::optional<std::string_view> parent_folder_id);

// The live folder and its live descendants, deepest first and by id within a depth.
Result<std::vector<FolderDeleteRow>> folder_tree_for_delete_on(Connection& conn, std::string_view workspace_id,
                                                               std::string_view folder_id);

// Soft-deletes the live requests below the folder (at any depth, by id), then the folder's
// live tree deepest first; one Delete mutation per row. A folder that is not live gives an
// empty list and writes nothing.
Result<std::vector<DomainMutation>> delete_folder_tree_on(Connection& conn, const CommandContext& context,
                                                          std::string_view workspace_id, std::string_view folder_id,
                                                          std::string_view now);
// Soft-deletes the collection's live requests (by id), its folders reachable from live
// top-level folders (deepest first), then the collection itself when still live.
Result<std::vector<DomainMutation>> delete_collection_tree_on(Connection& conn, const CommandContext& context,
                                                              std::string_view workspace_id,
                                                              std::string_view collection_id, std::string_view now);

}  // namespace collections

namespace workspace_cascade {

// Keys (no parent) of the workspace's deleted requests, then folders, then collections, each
// group ordered by id.
Result<std::vector<core::domain::DomainEntityKey>> already_tombstoned_api_keys(Connection& conn,
                                                                               std::string_view workspace_id);

}  // namespace workspace_cascade

}  // namespace ostrel::http::domain
