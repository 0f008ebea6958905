// Incoming workspace-variable and environment-variable upserts and deletes.
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/workspace/external_apply.hpp"
#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "workspace/external_apply/live_rows.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::external_apply::variable {

namespace {

// Applies incoming variable changes for workspaces and for environments, in two parallel paths of
// the same shape. Each apply function looks at the variant in its item and either hands a delete
// to its delete helper or runs the matching upsert, which checks that the owner is live, resolves
// the incoming values against the stored row, and then skips, inserts, leaves alone or updates.
// Results gather in the page's shared lists: mutations for rows that changed, keys for entities
// handled, and secret outcomes for upserts whose value resolution reported a state. The secret
// outcome has to be added before the entity key is moved into the record step.
void add_secret_outcome(PageLists& lists, const DomainEntityKey& key, std::optional<SecretMaterialState> state) {
  if (state) lists.secret_outcomes.push_back({key, *state == SecretMaterialState::Missing});
}

// An upsert's variable as it would be stored, beside its stored row (deleted or not).
template <class Stored>
struct Incoming {
  // Empty when no row has this id in this workspace. A soft-deleted row still fills it, so
  // presence alone does not mean the variable is live.
  std::optional<Stored> stored;
  std::string key;
  // The value to store as worked out by external_value, which need not be the text the upsert
  // carried.
  std::string value;
  // Set only when external_value reports a state; when empty, add_secret_outcome adds nothing to
  // the page.
  std::optional<SecretMaterialState> secret_state;
  std::optional<std::string> description;

  // Whether the stored row is live and holds the upsert's values in the fields every
  // variable has.
  template <class Upsert>
  bool stored_unchanged(const Upsert& upsert) const {
    // The stored side is compared with the normalised key and description and the resolved value,
    // not the raw upsert, so a difference that normalising removes does not count as a change. A
    // soft-deleted row never matches, even with equal fields, which sends it on to the update that
    // revives it. Timestamps count too: a new updated_at alone is enough to cause a write.
    return stored && !stored->deleted_at && stored->key == key && stored->value == value &&
           stored->is_secret == upsert.is_secret && stored->is_enabled == upsert.is_enabled &&
           stored->description == description && stored->sort_order == upsert.sort_order &&
           stored->created_at == upsert.created_at && stored->updated_at == upsert.updated_at;
  }
};

// Normalises the upsert's key and description, reads its stored row (`select` by ?1 id and ?2
// workspace) and resolves its value against the stored one.
template <class Stored, class Upsert>
Result<Incoming<Stored>> read_incoming(Runner& sql, std::string_view select, const Upsert& upsert) {
  Incoming<Stored> in;
  // An unusable key fails here, before any query runs.
  OSTREL_TRY_ASSIGN(in.key, normalized_key(upsert.key));
  // Both ids must match, so a row with this id in another workspace reads as not stored.
  OSTREL_TRY_ASSIGN(auto row, sql.query_one(select, {Param(upsert.id), Param(upsert.workspace_id)}));
  if (row) {
    OSTREL_TRY_ASSIGN(in.stored, Stored::from_row(*row));
  }
  // The stored value is passed as a view into in.stored, so the row must be loaded before this
  // call and stay in place during it. With no stored row the fallback is nullopt, which
  // external_value can tell apart from a stored empty string.
  OSTREL_TRY_ASSIGN(auto resolved,
                    external_value(upsert.is_secret, upsert.value,
                                   in.stored ? std::optional<std::string_view>(in.stored->value) : std::nullopt));
  in.value = std::move(resolved.first);
  in.secret_state = resolved.second;
  in.description = variables::normalize_description(upsert.description);
  return in;
}

Status apply_workspace_variable_delete(Runner& sql, const CommandContext& context, PageLists& lists,
                                       const ExternalDelete& del) {
  // The delete must be for this entity type before any row is touched.
  OSTREL_TRY(validate_delete(del, DomainEntityType::WorkspaceVariable));
  // A revision comes back only when a live row was soft-deleted. For an unknown or already deleted
  // variable it is empty, and the outcome becomes unchanged instead of an error.
  OSTREL_TRY_ASSIGN(auto revision, delete_existing(sql, variable_persistence::kWorkspaceVariablesTable,
                                                   del.key.workspace_id, del.key.entity_id, del.deleted_at));
  auto outcome = revision ? ExternalMaterialization::changed(*revision) : ExternalMaterialization::unchanged();
  // The callback builds the mutation from the new revision, so the operation, ids and context are
  // fixed here while record supplies the number.
  ExternalMaterialization::record(outcome, lists.mutations, lists.keys, del.key, [&](std::int64_t rev) {
    return variable_executor::entity_mutation(context, DomainEntityType::WorkspaceVariable, DomainOperation::Delete,
                                              del.key.workspace_id, del.key.entity_id, rev);
  });
  return {};
}

Status apply_environment_variable_delete(Runner& sql, const CommandContext& context, PageLists& lists,
                                         const ExternalDelete& del) {
  OSTREL_TRY(validate_delete(del, DomainEntityType::WorkspaceEnvironmentVariable));
  // The environment id is read before the delete because the incoming key may lack a parent, and
  // the mutation needs one. The query does not filter on deleted_at, so a row that is already
  // deleted is found as well.
  OSTREL_TRY_ASSIGN(auto stored, sql.query_one("SELECT environment_id FROM workspace_environment_variables WHERE id = "
                                               "?1 AND workspace_id = ?2",
                                               {Param(del.key.entity_id), Param(del.key.workspace_id)}));
  OSTREL_TRY_ASSIGN(auto revision, delete_existing(sql, variable_persistence::kWorkspaceEnvironmentVariablesTable,
                                                   del.key.workspace_id, del.key.entity_id, del.deleted_at));
  if (revision) {
    // A live row was soft-deleted, so the row was read above.
    if (!stored) return fail(core::sqlite::row_not_found());
    OSTREL_TRY_ASSIGN(std::string environment_id, stored->text("environment_id"));
    // The parent is optional in the key and is compared only when given. A key without one accepts
    // whichever environment the local row names.
    if (del.key.parent_entity_id && *del.key.parent_entity_id != environment_id) {
      return fail(AppError::validation("environment variable delete parent entity does not match local metadata"));
    }
    // The parent in the mutation is the one from the local row, so it is present even when the
    // incoming key left it out.
    lists.mutations.push_back(variable_executor::entity_mutation_with_parent(
        context, DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, del.key.workspace_id,
        del.key.entity_id, environment_id, *revision));
  }
  // The key is listed whether or not a row changed. Deleting the same variable twice gives one
  // mutation but two keys: the second pass finds no live row, gets no revision and reaches this
  // line directly.
  lists.keys.push_back(del.key);
  return {};
}

}  // namespace

// Returns what happened to the row together with the secret state, and leaves the page lists to
// the caller.
Result<Upserted> upsert_workspace_variable(Runner& sql, const ExternalWorkspaceVariableUpsert& upsert) {
  OSTREL_TRY_ASSIGN(bool live_workspace, workspace_is_live(sql, upsert.workspace_id));
  // With no live workspace nothing is read or written, and the empty secret state means no secret
  // outcome is reported for a skipped variable.
  if (!live_workspace) return Upserted(ExternalMaterialization::skipped(), std::nullopt);
  OSTREL_TRY_ASSIGN(auto in, read_incoming<WorkspaceVariable>(
                                 sql,
                                 "SELECT id, workspace_id, key, value, is_secret, is_enabled, description, "
                                 "sort_order, created_at, updated_at, deleted_at, revision FROM "
                                 "workspace_variables WHERE id = ?1 AND workspace_id = ?2",
                                 upsert));
  // The bindings follow the declaration order of Incoming's fields. Reordering that struct would
  // silently swap names here, since key and value are both strings.
  const auto& [stored, key, value, secret_state, description] = in;

  // This branch is for an id with no row at all; a soft-deleted row goes to the update below.
  if (!stored) {
    OSTREL_TRY(sql.execute("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, "
                           "description, sort_order, created_at, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                           "?7, ?8, ?9, ?10, 1)",
                           {Param(upsert.id), Param(upsert.workspace_id), Param(key), Param(value),
                            Param(upsert.is_secret), Param(upsert.is_enabled), Param(description),
                            Param(upsert.sort_order), Param(upsert.created_at), Param(upsert.updated_at)}));
    // The 1 must agree with the literal revision in the INSERT above.
    return Upserted(ExternalMaterialization::changed(1), secret_state);
  }
  // The secret state is returned even though no row is written, so a repeated upsert still reports
  // its secret outcome.
  if (in.stored_unchanged(upsert)) return Upserted(ExternalMaterialization::unchanged(), secret_state);
  // Setting deleted_at to NULL revives a soft-deleted row in the same write. The revision goes up
  // by one from the stored number: a row deleted at revision 4 comes back as revision 5, and
  // RETURNING hands that 5 to the outcome.
  OSTREL_TRY_ASSIGN(auto changed,
                    changed_by(sql.query_one(
                        "UPDATE workspace_variables SET key = ?1, value = ?2, is_secret = ?3, is_enabled = ?4, "
                        "description = ?5, sort_order = ?6, created_at = ?7, updated_at = ?8, deleted_at = NULL, "
                        "revision = revision + 1 WHERE id = ?9 AND workspace_id = ?10 RETURNING revision",
                        {Param(key), Param(value), Param(upsert.is_secret), Param(upsert.is_enabled),
                         Param(description), Param(upsert.sort_order), Param(upsert.created_at),
                         Param(upsert.updated_at), Param(upsert.id), Param(upsert.workspace_id)})));
  return Upserted(changed, secret_state);
}

Result<Upserted> upsert_environment_variable(Runner& sql, const ExternalWorkspaceEnvironmentVariableUpsert& upsert) {
  // The environment is checked under its workspace, so an environment id that belongs to another
  // workspace leads to a skip.
  OSTREL_TRY_ASSIGN(bool live_environment, environment_is_live(sql, upsert.workspace_id, upsert.environment_id));
  if (!live_environment) return Upserted(ExternalMaterialization::skipped(), std::nullopt);
  OSTREL_TRY_ASSIGN(auto in, read_incoming<WorkspaceEnvironmentVariable>(
                                 sql,
                                 "SELECT id, workspace_id, environment_id, key, value, is_secret, "
                                 "is_enabled, description, sort_order, created_at, updated_at, deleted_at, "
                                 "revision FROM workspace_environment_variables WHERE id = ?1 AND "
                                 "workspace_id = ?2",
                                 upsert));
  const auto& [stored, key, value, secret_state, description] = in;

  if (!stored) {
    OSTREL_TRY(sql.execute("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, "
                           "value, is_secret, is_enabled, description, sort_order, created_at, updated_at, revision) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1)",
                           {Param(upsert.id), Param(upsert.workspace_id), Param(upsert.environment_id), Param(key),
                            Param(value), Param(upsert.is_secret), Param(upsert.is_enabled), Param(description),
                            Param(upsert.sort_order), Param(upsert.created_at), Param(upsert.updated_at)}));
    return Upserted(ExternalMaterialization::changed(1), secret_state);
  }
  // The environment is compared here because stored_unchanged covers only the fields both kinds of
  // variable share. Without it, a move from one environment to another with all else equal would
  // be taken for no change.
  if (stored->environment_id == upsert.environment_id && in.stored_unchanged(upsert)) {
    return Upserted(ExternalMaterialization::unchanged(), secret_state);
  }
  // The row is found by id and workspace only, and environment_id is among the columns set, so a
  // variable can move to another environment and keep its id and revision count.
  OSTREL_TRY_ASSIGN(
      auto changed,
      changed_by(sql.query_one(
          "UPDATE workspace_environment_variables SET environment_id = ?1, key = ?2, value = ?3, is_secret = ?4, "
          "is_enabled = ?5, description = ?6, sort_order = ?7, created_at = ?8, updated_at = ?9, deleted_at = NULL, "
          "revision = revision + 1 WHERE id = ?10 AND workspace_id = ?11 RETURNING revision",
          {Param(upsert.environment_id), Param(key), Param(value), Param(upsert.is_secret), Param(upsert.is_enabled),
           Param(description), Param(upsert.sort_order), Param(upsert.created_at), Param(upsert.updated_at),
           Param(upsert.id), Param(upsert.workspace_id)})));
  return Upserted(changed, secret_state);
}

Status apply_workspace_variable(Runner& sql, const CommandContext& context, PageLists& lists,
                                core::domain::ExternalWorkspaceVariableApply item) {
  auto* upsert = std::get_if<ExternalWorkspaceVariableUpsert>(&item.change);
  // std::get fits here because the change is taken to be either an upsert or a delete; a further
  // alternative in the variant would make it throw.
  if (!upsert) return apply_workspace_variable_delete(sql, context, lists, std::get<ExternalDelete>(item.change));
  OSTREL_TRY_ASSIGN(auto upserted, upsert_workspace_variable(sql, *upsert));
  auto key = DomainEntityKey::make(DomainEntityType::WorkspaceVariable, upsert->workspace_id, upsert->id);
  // Uses key before the next statement moves it away.
  add_secret_outcome(lists, key, upserted.second);
  ExternalMaterialization::record(upserted.first, lists.mutations, lists.keys, std::move(key), [&](std::int64_t rev) {
    return variable_executor::entity_mutation(context, DomainEntityType::WorkspaceVariable, DomainOperation::Upsert,
                                              upsert->workspace_id, upsert->id, rev);
  });
  return {};
}

Status apply_environment_variable(Runner& sql, const CommandContext& context, PageLists& lists,
                                  core::domain::ExternalWorkspaceEnvironmentVariableApply item) {
  auto* upsert = std::get_if<ExternalWorkspaceEnvironmentVariableUpsert>(&item.change);
  if (!upsert) return apply_environment_variable_delete(sql, context, lists, std::get<ExternalDelete>(item.change));
  OSTREL_TRY_ASSIGN(auto upserted, upsert_environment_variable(sql, *upsert));
  // The parent is the environment named by the upsert, so after a move the key points at the new
  // environment, not the previous one.
  auto key = DomainEntityKey::make(DomainEntityType::WorkspaceEnvironmentVariable, upsert->workspace_id, upsert->id)
                 .with_parent_entity_id(upsert->environment_id);
  add_secret_outcome(lists, key, upserted.second);
  ExternalMaterialization::record(upserted.first, lists.mutations, lists.keys, std::move(key), [&](std::int64_t rev) {
    return variable_executor::entity_mutation_with_parent(context, DomainEntityType::WorkspaceEnvironmentVariable,
                                                          DomainOperation::Upsert, upsert->workspace_id, upsert->id,
                                                          upsert->environment_id, rev);
  });
  return {};
}

}  // namespace ostrel::workspace::external_apply::variable
