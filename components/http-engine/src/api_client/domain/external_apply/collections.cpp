/*
 * Writes one external collection upsert into api_collections and reports whether the row changed.
 * Checks come before the row is read; then a missing row is inserted at revision 1, an equal live
 * row is left alone, and any other row, a deleted one included, is updated and made live with its
 * revision raised by one.
 */
#include "api_client/internal.hpp"
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain::external_apply::collections {

using core::sqlite::Param;

Result<ExternalMaterialization> upsert_collection(Connection& conn, const ExternalApiCollectionUpsert& record) {
  core::sqlite::StatementCache sql(conn);
  return upsert_collection(sql, record);
}

Result<ExternalMaterialization> upsert_collection(core::sqlite::StatementCache& sql,
                                                  const ExternalApiCollectionUpsert& record) {
  OSTREL_TRY(helpers::validate_external_record(record.id, record.workspace_id, record.created_at, record.updated_at));
  OSTREL_TRY(validate_workspace_on(sql, record.workspace_id));
  // Must precede the read below, which goes by id alone: past this check, a row found there
  // belongs to record.workspace_id, as the UPDATE's WHERE clause requires.
  OSTREL_TRY(helpers::validate_owner(sql, "api_collections", record.id, record.workspace_id));
  // The trimmed name is both stored and compared, so " Orders " against a stored "Orders" is no
  // change.
  std::string_view name = core::text::trim(record.name);
  if (name.empty()) return fail(AppError::validation("external API collection name cannot be empty"));

  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT id, workspace_id, name, description, created_at, updated_at, "
                                            "deleted_at, revision FROM api_collections WHERE id = ?1",
                                            {record.id}));
  if (!row) {
    // Without a stored row there is nothing to restore from, so the description is written as it
    // arrived.
    OSTREL_TRY(sql.execute("INSERT INTO api_collections (id, workspace_id, name, description, created_at, "
                           "updated_at, revision, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 'local')",
                           {record.id, record.workspace_id, name, Param::borrowed(record.description),
                            record.created_at, record.updated_at}));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(auto current, ApiCollectionDomainRow::from_row(*row));
  // A description arrives with its secret forms blanked: each mark takes back what it stands for here.
  const std::optional<std::string> description = secrets::restore_description(record.description, current.description);
  // Timestamps count as content: a new updated_at alone takes revision 4 to 5, while applying the
  // same record again keeps it at 5.
  if (!current.deleted_at && current.name == name && current.description == description &&
      current.created_at == record.created_at && current.updated_at == record.updated_at) {
    return ExternalMaterialization::unchanged();
  }
  return detail::changed_outcome(core::sqlite::required_revision(sql.query_one(
      "UPDATE api_collections SET name = ?1, description = ?2, created_at = ?3, "
      "updated_at = ?4, deleted_at = NULL, revision = revision + 1, "
      "sync_status = 'local' WHERE id = ?5 AND workspace_id = ?6 RETURNING revision",
      {name, Param::borrowed(description), record.created_at, record.updated_at, record.id, record.workspace_id})));
}

}  // namespace ostrel::http::domain::external_apply::collections
