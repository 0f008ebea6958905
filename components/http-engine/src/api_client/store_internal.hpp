// Forms of the store's readers, checks and upserts that run through a statement cache, so
// that the apply of a whole page can reuse prepared statements.
#pragma once

#include "ostrel/core/sqlite.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"

namespace ostrel::http::domain {

Result<ApiSavedRequest> request_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                   std::string_view request_id, bool include_deleted);
Result<ApiCollectionDomainRow> collection_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                             std::string_view collection_id, bool include_deleted);
Result<ApiCollectionFolder> folder_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                      std::string_view folder_id, bool include_deleted);
Status validate_workspace_on(core::sqlite::StatementCache& sql, std::string_view workspace_id);
// Whether `candidate` is the folder itself or lies anywhere below it. The walk follows the
// stored parent links through deleted folders too: a folder under a deleted child of the
// folder would otherwise close a loop once it became the folder's parent.
Result<bool> folder_subtree_holds_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                     std::string_view folder_id, std::string_view candidate);

namespace external_apply {
namespace helpers {
Status validate_owner(core::sqlite::StatementCache& sql, std::string_view table, std::string_view entity_id,
                      std::string_view workspace_id);
}  // namespace helpers
namespace collections {
Result<ExternalMaterialization> upsert_collection(core::sqlite::StatementCache& sql,
                                                  const ExternalApiCollectionUpsert& record);
}  // namespace collections
namespace folders {
Status apply_folder_upserts(core::sqlite::StatementCache& sql, const CommandContext& context,
                            std::vector<ExternalApiFolderUpsert> records, Materialized& out);
Result<ExternalMaterialization> upsert_folder(core::sqlite::StatementCache& sql, const ExternalApiFolderUpsert& record);
}  // namespace folders
namespace requests {
Result<ExternalMaterialization> upsert_request(core::sqlite::StatementCache& sql,
                                               const ExternalApiRequestUpsert& record,
                                               std::vector<std::string>* left_empty = nullptr);
}  // namespace requests
}  // namespace external_apply

}  // namespace ostrel::http::domain
