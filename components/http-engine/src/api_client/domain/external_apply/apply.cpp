/*
 * Applies one page of external changes to collections, folders and requests on the caller's
 * connection. The page is split by kind into upserts and deletes; upserts run from collections
 * down to requests, deletes the other way round. The steps add their mutations and keys to one
 * shared accumulator, which becomes the result at the end. The first error returns at once, and no
 * transaction is opened or rolled back here, so rows written before it are the caller's to undo.
 */
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"

namespace ostrel::http {

Result<ApiExternalApplyResult> ApiClientService::apply_external_page_on(core::sqlite::Connection& conn,
                                                                        const core::domain::CommandContext& context,
                                                                        core::domain::ExternalApplyPage page) const {
  namespace ea = domain::external_apply;
  using core::domain::DomainEntityKey;
  using core::domain::ExternalMaterialization;

  if (context.origin != core::domain::CommandOrigin::External) {
    return fail(AppError::config("external apply requires an External command context"));
  }
  auto [collection_upserts, collection_deletes] = ea::split_collections(std::move(page.api_collections));
  auto [folder_upserts, folder_deletes] = ea::split_folders(std::move(page.api_folders));
  auto [request_upserts, request_deletes] = ea::split_requests(std::move(page.api_requests));

  // One runner for the whole page, so each statement text is prepared once.
  core::sqlite::StatementCache sql(conn, true);
  ea::Materialized out;
  std::vector<BodySecretsLeftEmpty> left_empty;
  // Collections go first because folder and request upserts are skipped when their collection is
  // not found, so a new collection must be stored before its contents from the same page.
  for (const auto& record : collection_upserts) {
    OSTREL_TRY_ASSIGN(auto outcome, ea::collections::upsert_collection(sql, record));
    ExternalMaterialization::record(
        outcome, out.mutations, out.keys,
        DomainEntityKey::make(DomainEntityType::ApiCollection, record.workspace_id, record.id),
        [&](std::int64_t revision) {
          return domain::make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Upsert,
                                       record.workspace_id, record.id, std::nullopt, revision);
        });
  }
  OSTREL_TRY(ea::folders::apply_folder_upserts(sql, context, std::move(folder_upserts), out));
  for (const auto& record : request_upserts) {
    std::vector<std::string> places;
    OSTREL_TRY_ASSIGN(auto outcome, ea::requests::upsert_request(sql, record, &places));
    // An unchanged request is reported too: its places were gathered before the comparison with
    // the stored row.
    if (!places.empty() && outcome.kind() != ExternalMaterialization::Kind::Skipped) {
      left_empty.push_back(
          {record.workspace_id, record.id, std::string(core::text::trim(record.name)), std::move(places)});
    }
    ExternalMaterialization::record(
        outcome, out.mutations, out.keys,
        DomainEntityKey::make(DomainEntityType::ApiRequest, record.workspace_id, record.id),
        [&](std::int64_t revision) {
          return domain::make_mutation(
              context, DomainEntityType::ApiRequest, DomainOperation::Upsert, record.workspace_id, record.id,
              domain::parent_entity_of(record.parent_folder_id, record.collection_id), revision);
        });
  }
  // Deletes wait for the upserts, so an entry moved out of a folder in this page has left before
  // that folder's tree is removed.
  for (const auto& del : request_deletes) OSTREL_TRY(ea::deletes::apply_request_delete(conn, context, del, out));
  for (const auto& del : folder_deletes) OSTREL_TRY(ea::deletes::apply_folder_delete(conn, context, del, out));
  for (const auto& del : collection_deletes) {
    OSTREL_TRY(ea::deletes::apply_collection_delete(conn, context, del, out));
  }

  ApiExternalApplyResult result;
  // The report needs its own copy, since the list itself is moved into the result below; the count
  // must be read before that move.
  result.report.mutations = out.mutations;
  result.report.materialized = std::move(out.keys);
  result.mutation_count = out.mutations.size();
  result.mutations = std::move(out.mutations);
  result.secrets_left_empty = std::move(left_empty);
  return result;
}

}  // namespace ostrel::http
