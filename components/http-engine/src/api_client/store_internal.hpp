// Forms of the store's readers, checks and upserts that run through a statement runner, so
// that the apply of a whole page can reuse prepared statements.
#pragma once

#include "api_client/sql.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"

namespace ostrel::http::domain {

Result<ApiSavedRequest> request_on(detail::Sql& sql, std::string_view workspace_id, std::string_view request_id,
                                   bool include_deleted);
Result<ApiCollectionDomainRow> collection_on(detail::Sql& sql, std::string_view workspace_id,
                                             std::string_view collection_id, bool include_deleted);
Result<ApiCollectionFolder> folder_on(detail::Sql& sql, std::string_view workspace_id, std::string_view folder_id,
                                      bool include_deleted);
Status validate_workspace_on(detail::Sql& sql, std::string_view workspace_id);

namespace external_apply {
namespace helpers {
Status validate_owner(detail::Sql& sql, std::string_view table, std::string_view entity_id,
                      std::string_view workspace_id);
}  // namespace helpers
namespace collections {
Result<ExternalMaterialization> upsert_collection(detail::Sql& sql, const ExternalApiCollectionUpsert& record);
}  // namespace collections
namespace folders {
Status apply_folder_upserts(detail::Sql& sql, const CommandContext& context,
                            std::vector<ExternalApiFolderUpsert> records, Materialized& out);
Result<ExternalMaterialization> upsert_folder(detail::Sql& sql, const ExternalApiFolderUpsert& record);
}  // namespace folders
namespace requests {
Result<ExternalMaterialization> upsert_request(detail::Sql& sql, const ExternalApiRequestUpsert& record);
}  // namespace requests
}  // namespace external_apply

}  // namespace ostrel::http::domain
