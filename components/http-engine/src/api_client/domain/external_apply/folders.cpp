/*
 * Writes external folder upserts, singly or as a list in which children may come before their
 * parents. A list is worked through in passes: a folder whose parent is still waiting is put off
 * to the next pass, and a pass that handles no folder ends in an error. Each single upsert checks
 * ownership, collection, parent and cycles against the stored rows before it inserts, updates or
 * leaves the folder, so parents have to be written before their children.
 */
#include <string>
#include <unordered_set>

#include "api_client/internal.hpp"
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http::domain::external_apply::folders {

namespace {

// The workspace is part of the condition, so a parent that is deleted or belongs to another
// workspace counts as not live.
Result<bool> live_folder_exists(core::sqlite::StatementCache& sql, std::string_view folder_id,
                                std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT EXISTS(SELECT 1 FROM api_collection_folders WHERE id = ?1 "
                                            "AND workspace_id = ?2 AND deleted_at IS NULL) AS present",
                                            {folder_id, workspace_id}));
  if (!row) return false;
  return row->boolean("present");
}

}  // namespace

Result<ExternalMaterialization> upsert_folder(Connection& conn, const ExternalApiFolderUpsert& record) {
  core::sqlite::StatementCache sql(conn);
  return upsert_folder(sql, record);
}

Result<ExternalMaterialization> upsert_folder(core::sqlite::StatementCache& sql,
                                              const ExternalApiFolderUpsert& record) {
  OSTREL_TRY(helpers::validate_external_record(record.id, record.workspace_id, record.created_at, record.updated_at));
  OSTREL_TRY(helpers::validate_owner(sql, "api_collection_folders", record.id, record.workspace_id));
  {
    auto collection = collection_on(sql, record.workspace_id, record.collection_id, false);
    OSTREL_TRY_ASSIGN(bool placed, helpers::found(collection));
    // A skip is a normal outcome, so the rest of the list goes on; an error would end the whole
    // apply.
    if (!placed) return ExternalMaterialization::skipped();
  }
  // The normalized id, not the raw field, is used for the checks, the comparison and the writes
  // below.
  auto parent = http::helpers::normalize_entity_id(detail::as_view(record.parent_folder_id));
  std::string_view name = core::text::trim(record.name);
  if (name.empty()) return fail(AppError::validation("external API folder name cannot be empty"));

  if (parent) {
    // Tested before the lookup: a new folder that names itself has no row yet and would be skipped
    // there instead of refused.
    if (*parent == record.id) return fail(AppError::validation("external API folder cannot be its own parent"));
    auto parent_row = folder_on(sql, record.workspace_id, *parent, false);
    OSTREL_TRY_ASSIGN(bool placed, helpers::found(parent_row));
    if (!placed) return ExternalMaterialization::skipped();
    if (parent_row->collection_id != record.collection_id) {
      return fail(AppError::validation("external API folder parent must belong to the same collection"));
    }
    // With B stored under A, a record that puts A under B is refused, because B lies in A's own
    // subtree.
    OSTREL_TRY_ASSIGN(bool cyclic, folder_subtree_holds_on(sql, record.workspace_id, record.id, *parent));
    if (cyclic) return fail(AppError::validation("external API folder move would create a cycle"));
  }

  // Built once and kept for later calls. It reads deleted rows too, so an id still held by a
  // deleted folder leads to the UPDATE and not to a second INSERT.
  static const std::string select_by_id =
      std::string("SELECT ") + std::string(kFolderColumns) + " FROM api_collection_folders WHERE id = ?1";
  OSTREL_TRY_ASSIGN(auto row, sql.query_one(select_by_id, {record.id}));
  if (!row) {
    OSTREL_TRY(sql.execute("INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, "
                           "name, sort_order, created_at, updated_at, revision, sync_status) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 'local')",
                           {record.id, record.workspace_id, record.collection_id, parent, name, record.sort_order,
                            record.created_at, record.updated_at}));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(auto current, core::models::ApiCollectionFolder::from_row(*row));
  // A deleted row skips both tests: it may return in another collection, and even with equal
  // values it must be updated to become live again.
  if (!current.deleted_at) {
    if (current.collection_id != record.collection_id) {
      return fail(AppError::validation("external API folder cannot change collection"));
    }
    if (current.parent_folder_id == parent && current.name == name && current.sort_order == record.sort_order &&
        current.created_at == record.created_at && current.updated_at == record.updated_at) {
      return ExternalMaterialization::unchanged();
    }
  }
  return detail::changed_outcome(core::sqlite::required_revision(
      sql.query_one("UPDATE api_collection_folders SET collection_id = ?1, parent_folder_id = ?2, name = ?3, "
                    "sort_order = ?4, created_at = ?5, updated_at = ?6, deleted_at = NULL, "
                    "revision = revision + 1, sync_status = 'local' "
                    "WHERE id = ?7 AND workspace_id = ?8 RETURNING revision",
                    {record.collection_id, parent, name, record.sort_order, record.created_at, record.updated_at,
                     record.id, record.workspace_id})));
}

Status apply_folder_upserts(Connection& conn, const CommandContext& context,
                            std::vector<ExternalApiFolderUpsert> records, Materialized& out) {
  core::sqlite::StatementCache sql(conn);
  return apply_folder_upserts(sql, context, std::move(records), out);
}

// For new folders listed as C under B, B under A, then A, the first pass writes A, the second B
// and the third C. Listed as A, B, C they need one pass, since the parent is looked up afresh for
// each folder.
Status apply_folder_upserts(core::sqlite::StatementCache& sql, const CommandContext& context,
                            std::vector<ExternalApiFolderUpsert> records, Materialized& out) {
  std::vector<ExternalApiFolderUpsert> pending = std::move(records);
  while (!pending.empty()) {
    std::unordered_set<std::string> pending_ids;
    // Rebuilt for each pass, so a parent that was skipped no longer holds its children back: on
    // the next pass they go to upsert_folder, which decides about them.
    for (const auto& f : pending) pending_ids.insert(f.id);
    std::vector<ExternalApiFolderUpsert> deferred;
    std::size_t progress = 0;
    for (auto& folder : pending) {
      if (folder.parent_folder_id) {
        OSTREL_TRY_ASSIGN(bool parent_live, live_folder_exists(sql, *folder.parent_folder_id, folder.workspace_id));
        // Only a parent still in the list is worth waiting for. With one that is neither live nor
        // listed, upsert_folder runs now and can skip the folder.
        if (!parent_live && pending_ids.contains(*folder.parent_folder_id)) {
          deferred.push_back(std::move(folder));
          continue;
        }
      }
      OSTREL_TRY_ASSIGN(auto outcome, upsert_folder(sql, folder));
      ExternalMaterialization::record(
          outcome, out.mutations, out.keys,
          DomainEntityKey::make(DomainEntityType::ApiFolder, folder.workspace_id, folder.id), [&](std::int64_t rev) {
            return make_mutation(context, DomainEntityType::ApiFolder, DomainOperation::Upsert, folder.workspace_id,
                                 folder.id, parent_entity_of(folder.parent_folder_id, folder.collection_id), rev);
          });
      // Skipped and unchanged folders count as well: progress means the list got shorter, not that
      // a row was written.
      ++progress;
    }
    // Here each remaining folder waits for another one in the list, as with new folders X under Y
    // and Y under X. Without this exit the loop would repeat the same list forever.
    if (progress == 0) {
      return fail(AppError::validation("external API folder hierarchy is cyclic or has an unavailable parent"));
    }
    pending = std::move(deferred);
  }
  return {};
}

}  // namespace ostrel::http::domain::external_apply::folders
