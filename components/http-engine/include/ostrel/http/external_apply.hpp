// Incoming pages (cloud sync pull, workspace bundle import) applied to the collection store:
// the page splitters, the record checks, and the upserts and deletes of collections, folders
// and saved requests. Everything runs on the caller's open transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http::domain::external_apply {

using core::domain::ExternalApiCollectionApply;
using core::domain::ExternalApiCollectionUpsert;
using core::domain::ExternalApiFolderApply;
using core::domain::ExternalApiFolderUpsert;
using core::domain::ExternalApiRequestApply;
using core::domain::ExternalApiRequestUpsert;
using core::domain::ExternalDelete;
using core::domain::ExternalMaterialization;

// What one apply has produced so far; only appended to.
struct Materialized {
  std::vector<DomainMutation> mutations;
  std::vector<core::domain::DomainEntityKey> keys;
};

// Upserts and deletes of one list, each in page order.
std::pair<std::vector<ExternalApiCollectionUpsert>, std::vector<ExternalDelete>> split_collections(
    std::vector<ExternalApiCollectionApply> items);
std::pair<std::vector<ExternalApiFolderUpsert>, std::vector<ExternalDelete>> split_folders(
    std::vector<ExternalApiFolderApply> items);
std::pair<std::vector<ExternalApiRequestUpsert>, std::vector<ExternalDelete>> split_requests(
    std::vector<ExternalApiRequestApply> items);

namespace helpers {

// Validation "external API upsert requires ids and timestamps" when one of them is blank.
Status validate_external_record(std::string_view id, std::string_view workspace_id, std::string_view created_at,
                                std::string_view updated_at);
Status validate_delete(const ExternalDelete& del, core::domain::DomainEntityType expected);
// A parent named by the delete must equal the local parent byte for byte.
Status validate_parent(const ExternalDelete& del, std::string_view local_parent_id);
// An id already used (live or deleted) in another workspace is refused.
Status validate_owner(Connection& conn, std::string_view table, std::string_view entity_id,
                      std::string_view workspace_id);
// Whether a read found its row: a row that is not found is a placement that cannot be made
// now, not an error; another failure passes on.
template <class T>
Result<bool> found(Result<T>& read) {
  if (read) return true;
  if (read.error().kind() == core::ErrorKind::NotFound) return false;
  return core::fail(std::move(read).error());
}

}  // namespace helpers

namespace requests {

Status validate_request_settings_json(std::string_view settings_json);
// Where given, `left_empty` gets the places of the secrets the take-back left empty
// (headers, query rows, URL pairs and body) when the request is written.
Result<ExternalMaterialization> upsert_request(Connection& conn, const ExternalApiRequestUpsert& record,
                                               std::vector<std::string>* left_empty = nullptr);

}  // namespace requests

namespace collections {

Result<ExternalMaterialization> upsert_collection(Connection& conn, const ExternalApiCollectionUpsert& record);

}  // namespace collections

namespace folders {

// All folder upserts of a page, parents first: a folder whose parent is still pending waits
// for a later pass; a pass without progress fails.
Status apply_folder_upserts(Connection& conn, const CommandContext& context,
                            std::vector<ExternalApiFolderUpsert> records, Materialized& out);
Result<ExternalMaterialization> upsert_folder(Connection& conn, const ExternalApiFolderUpsert& record);

}  // namespace folders

namespace deletes {

// A request or folder delete removes the row its id names under the parent it has here, whatever
// parent the key names (a move this computer has not taken yet); its mutation names the stored one.
Status apply_request_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                            Materialized& out);
Status apply_folder_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                           Materialized& out);
Status apply_collection_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                               Materialized& out);

}  // namespace deletes

}  // namespace ostrel::http::domain::external_apply
