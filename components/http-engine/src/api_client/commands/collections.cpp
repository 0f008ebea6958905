// Command bodies of API collections: create, rename and delete.
#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http {

// Validates the workspace and the normalized name before inserting, then reads the row back so the
// result comes from what was stored.
Result<DomainCommandResult<ApiCollection>> ApiClientService::create_collection_on(Connection& conn,
                                                                                  const CommandContext& context,
                                                                                  std::string_view workspace_id,
                                                                                  std::string_view name) const {
  OSTREL_TRY(domain::validate_workspace_on(conn, workspace_id));
  OSTREL_TRY_ASSIGN(auto normalized, domain::normalize_collection_name(name));
  // No collection exists yet, so there is no id to pass; a rename passes its own.
  OSTREL_TRY(domain::validate_collection_name_on(conn, workspace_id, normalized, std::nullopt));
  const std::string id = core::id::new_id();
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY(conn.execute("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at, revision, "
                          "sync_status) VALUES (?1, ?2, ?3, ?4, ?4, 1, 'local')",
                          {id, workspace_id, normalized, now}));
  OSTREL_TRY_ASSIGN(auto row, domain::collection_on(conn, workspace_id, id, false));
  DomainCommandResult<ApiCollection> out{std::move(row).into_collection(), {}};
  // The 1 must match the revision literal in the INSERT above.
  out.mutations.push_back(domain::make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Upsert,
                                                workspace_id, id, std::nullopt, 1));
  return out;
}

// Compares, checks and stores the normalized name, then reads the row again so that the result
// shows the renamed state.
Result<DomainCommandResult<ApiCollection>> ApiClientService::rename_collection_on(Connection& conn,
                                                                                  const CommandContext& context,
                                                                                  std::string_view workspace_id,
                                                                                  std::string_view collection_id,
                                                                                  std::string_view name) const {
  OSTREL_TRY_ASSIGN(auto normalized, domain::normalize_collection_name(name));
  OSTREL_TRY_ASSIGN(auto stored, domain::collection_on(conn, workspace_id, collection_id, false));
  // A name that is equal after normalization is a successful no-op: nothing is written, the
  // revision stays and the mutation list is empty.
  if (stored.name == normalized) return DomainCommandResult<ApiCollection>{std::move(stored).into_collection(), {}};
  // The id tells the name check which collection is being renamed.
  OSTREL_TRY(domain::validate_collection_name_on(conn, workspace_id, normalized, collection_id));
  const std::string now = core::time::now_rfc3339();
  // The update reports the new revision, and the mutation below must carry that number and not the
  // one from the row loaded earlier.
  OSTREL_TRY_ASSIGN(auto revision,
                    detail::rename_on(conn, "api_collections", workspace_id, collection_id, normalized, now));
  OSTREL_TRY_ASSIGN(auto row, domain::collection_on(conn, workspace_id, collection_id, false));
  DomainCommandResult<ApiCollection> out{std::move(row).into_collection(), {}};
  out.mutations.push_back(domain::make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Upsert,
                                                workspace_id, collection_id, std::nullopt, revision));
  return out;
}

// Deletes the collection with its tree and returns the collections that remain, not the deleted
// one.
Result<DomainCommandResult<std::vector<ApiCollection>>> ApiClientService::delete_collection_on(
    Connection& conn, const CommandContext& context, std::string_view workspace_id,
    std::string_view collection_id) const {
  // Called only for its error: an id that cannot be loaded in this workspace ends the command
  // before anything is deleted.
  OSTREL_TRY(domain::collection_on(conn, workspace_id, collection_id, false));
  const std::string now = core::time::now_rfc3339();
  // The tree deletion builds the mutations itself, so they are passed on as they come and none is
  // added here.
  OSTREL_TRY_ASSIGN(auto mutations,
                    domain::collections::delete_collection_tree_on(conn, context, workspace_id, collection_id, now));
  // Listed after the deletion so that the result reflects it.
  OSTREL_TRY_ASSIGN(auto remaining, domain::list_collections_on(conn, workspace_id));
  return DomainCommandResult<std::vector<ApiCollection>>{std::move(remaining), std::move(mutations)};
}

}  // namespace ostrel::http
