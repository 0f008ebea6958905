/*
 * Settles where a saved request belongs and turns its input into the column values to store.
 * `stored_request_fields_on` first calls `resolve_location_on`, which picks the collection and
 * folder and may insert a default collection, then fills in name, method, auth and JSON columns.
 * Mutations for such an insert travel back inside the location, so a caller must carry them on.
 * `sibling_requests_on` reads the live requests that share one collection and parent folder.
 */
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http::domain::requests {

namespace {

// The view borrows from `s`, so the string must outlive each use of it.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// The most specific id wins: folder, then collection, then the workspace's first live collection
// by name, then a newly created one. Only that last case writes to the database and returns a
// mutation.
Result<ResolvedLocation> resolve_location_on(Connection& conn, const CommandContext& context,
                                             std::string_view workspace_id,
                                             std::optional<std::string_view> collection_id,
                                             std::optional<std::string_view> parent_folder_id, std::string_view now) {
  auto collection = normalize_collection_id(collection_id);
  auto folder_id = helpers::normalize_entity_id(parent_folder_id);

  if (folder_id) {
    OSTREL_TRY_ASSIGN(auto folder, folder_on(conn, workspace_id, *folder_id, false));
    // The folder's own row decides the collection; a collection id passed beside it is only
    // checked against it, and a mismatch fails.
    if (collection && *collection != folder.collection_id) {
      return fail(AppError::validation("parent folder must belong to the target collection"));
    }
    return ResolvedLocation{std::move(folder.collection_id), std::move(folder.id), {}};
  }
  if (collection) {
    OSTREL_TRY_ASSIGN(auto row, collection_on(conn, workspace_id, *collection, false));
    return ResolvedLocation{std::move(row.id), std::nullopt, {}};
  }
  // NOCASE makes "alpha" sort before "Beta" and "Zeta" whatever the case of the letters.
  OSTREL_TRY_ASSIGN(auto first, conn.query_one("SELECT id FROM api_collections WHERE workspace_id = ?1 AND "
                                               "deleted_at IS NULL ORDER BY name COLLATE NOCASE LIMIT 1",
                                               {workspace_id}));
  if (first) {
    OSTREL_TRY_ASSIGN(auto id, first->text("id"));
    return ResolvedLocation{std::move(id), std::nullopt, {}};
  }
  std::string id = core::id::new_id();
  // `?4` is bound once and used twice, so both timestamps start equal.
  OSTREL_TRY(conn.execute("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at, revision, "
                          "sync_status) VALUES (?1, ?2, ?3, ?4, ?4, 1, 'local')",
                          {id, workspace_id, kDefaultCollectionName, now}));
  // `id` is copied here, not moved, because the mutation below still reads it.
  ResolvedLocation location{id, std::nullopt, {}};
  location.mutations.push_back(make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Upsert,
                                             workspace_id, id, std::nullopt, 1));
  return location;
}

Result<StoredRequestFields> stored_request_fields_on(Connection& conn, const CommandContext& context,
                                                     const ApiRequestInput& input, std::string_view now) {
  StoredRequestFields fields;
  OSTREL_TRY_ASSIGN(fields.location,
                    resolve_location_on(conn, context, input.workspace_id, view_of(input.collection_id),
                                        view_of(input.parent_folder_id), now));
  OSTREL_TRY_ASSIGN(fields.name, stored_request_name(view_of(input.name), input.method, input.url));
  // Only an absent auth takes the default; a present but empty text is stored as it came.
  fields.auth_json = input.auth_json ? *input.auth_json : std::string(kDefaultAuthJson);
  fields.method = helpers::to_upper_unicode(input.method);
  fields.headers_json = core::models::to_json_text(input.headers);
  fields.query_json = core::models::to_json_text(input.query);
  fields.settings_json = core::models::to_json_text(core::models::ApiRequestSettings{input.timeout_ms});
  return fields;
}

Result<std::vector<ApiSavedRequest>> sibling_requests_on(Connection& conn, std::string_view workspace_id,
                                                         std::string_view collection_id,
                                                         std::optional<std::string_view> parent_folder_id) {
  // `IS` lets a null parent match the rows whose parent is NULL, which `=` would never do. Ties in
  // `sort_order` fall back to `id`, so the order stays stable.
  static const std::string sql = std::string("SELECT ") + std::string(kRequestColumns) +
                                 " FROM api_requests WHERE workspace_id = ?1 AND collection_id = ?2 AND "
                                 "parent_folder_id IS ?3 AND deleted_at IS NULL ORDER BY sort_order, id";
  return core::sqlite::from_rows<ApiSavedRequest>(conn.query(sql, {workspace_id, collection_id, parent_folder_id}));
}

}  // namespace ostrel::http::domain::requests
