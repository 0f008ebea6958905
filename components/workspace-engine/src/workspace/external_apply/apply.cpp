// The workspace page driver and the rules its appliers share.
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/external_apply.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace/external_apply/live_rows.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace external_apply {

Status validate_delete(const ExternalDelete& del, DomainEntityType expected) {
  if (del.key.entity_type != expected) {
    return fail(AppError::validation("external delete entity type does not match its apply collection"));
  }
  if (core::text::is_blank(del.key.workspace_id) || core::text::is_blank(del.key.entity_id)) {
    return fail(AppError::validation("external delete requires non-empty entity ids"));
  }
  return {};
}

Result<std::optional<std::int64_t>> delete_existing(Runner& sql, std::string_view table, std::string_view workspace_id,
                                                    std::string_view entity_id, std::string_view deleted_at) {
  if (core::text::is_blank(deleted_at)) return fail(AppError::validation("external delete requires deleted_at"));
  if (table == "workspaces") {
    return core::sqlite::optional_revision(
        sql.query_one("UPDATE workspaces SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE id = ?2 "
                      "AND deleted_at IS NULL RETURNING revision",
                      {Param(deleted_at), Param(entity_id)}));
  }
  std::string_view statement;
  if (table == "workspace_environments") {
    statement = "UPDATE workspace_environments SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE "
                "id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL RETURNING revision";
  } else if (table == "workspace_variables") {
    statement = "UPDATE workspace_variables SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE "
                "id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL RETURNING revision";
  } else if (table == "workspace_environment_variables") {
    statement = "UPDATE workspace_environment_variables SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 "
                "WHERE id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL RETURNING revision";
  } else {
    return fail(AppError::config("unsupported external entity table"));
  }
  return core::sqlite::optional_revision(
      sql.query_one(statement, {Param(deleted_at), Param(entity_id), Param(workspace_id)}));
}

Result<ExternalMaterialization> changed_by(Result<std::optional<core::sqlite::Row>> updated) {
  OSTREL_TRY_ASSIGN(std::int64_t revision, core::sqlite::required_revision(std::move(updated)));
  return ExternalMaterialization::changed(revision);
}

Result<std::pair<std::string, std::optional<SecretMaterialState>>> external_value(
    bool is_secret, const ExternalVariableValue& value, std::optional<std::string_view> local_value) {
  using Kind = ExternalVariableValue::Kind;
  using Out = std::pair<std::string, std::optional<SecretMaterialState>>;
  if (is_secret) {
    switch (value.kind) {
      case Kind::Set:
        return fail(AppError::validation("secret external values must use PreserveLocal or Clear"));
      case Kind::PreserveLocal: {
        std::string kept(local_value.value_or(std::string_view()));
        auto state = kept.empty() ? SecretMaterialState::Missing : SecretMaterialState::Preserved;
        return Out(std::move(kept), state);
      }
      case Kind::Clear:
        return Out(std::string(), SecretMaterialState::Missing);
    }
  }
  switch (value.kind) {
    case Kind::Set:
      return Out(value.value, std::nullopt);
    case Kind::PreserveLocal:
      return fail(AppError::validation("plain external values must use Set or Clear"));
    case Kind::Clear:
      break;
  }
  return Out(std::string(), std::nullopt);
}

Result<bool> workspace_is_live(Runner& sql, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(
      auto row, sql.query_one("SELECT 1 FROM workspaces WHERE id = ?1 AND deleted_at IS NULL", {Param(workspace_id)}));
  return row.has_value();
}

Result<bool> environment_is_live(Runner& sql, std::string_view workspace_id, std::string_view environment_id) {
  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT 1 FROM workspace_environments WHERE id = ?1 AND workspace_id = ?2 "
                                            "AND deleted_at IS NULL",
                                            {Param(environment_id), Param(workspace_id)}));
  return row.has_value();
}

Result<std::string> normalized_key(std::string_view key) {
  std::string_view trimmed = core::text::trim(key);
  if (trimmed.empty()) return fail(AppError::validation("variable key cannot be empty"));
  if (core::text::char_count(trimmed) > variables::kMaxVariableKeyChars) {
    return fail(AppError::validation("variable key must be 120 characters or fewer"));
  }
  return std::string(trimmed);
}

}  // namespace external_apply

Result<DomainCommandResult<core::domain::ExternalApplyReport>> WorkspaceService::apply_external_page_on(
    Executor& ex, const CommandContext& context, core::domain::ExternalApplyPage page) {
  namespace ea = external_apply;
  if (context.origin != core::domain::CommandOrigin::External) {
    return core::fail(AppError::config("external apply requires an External command context"));
  }
  // One runner for the page, so that each statement text is prepared once.
  core::sqlite::StatementCache sql(ex, true);
  ea::PageLists lists;
  for (auto& item : page.workspaces) {
    OSTREL_TRY(ea::workspace::apply_workspace(sql, context, lists, std::move(item)));
  }
  for (auto& item : page.workspace_environments) {
    OSTREL_TRY(ea::environment::apply_environment(sql, context, lists, std::move(item)));
  }
  for (auto& item : page.workspace_variables) {
    OSTREL_TRY(ea::variable::apply_workspace_variable(sql, context, lists, std::move(item)));
  }
  for (auto& item : page.workspace_environment_variables) {
    OSTREL_TRY(ea::variable::apply_environment_variable(sql, context, lists, std::move(item)));
  }

  DomainCommandResult<core::domain::ExternalApplyReport> result;
  result.value.mutations = lists.mutations;
  result.value.secret_outcomes = std::move(lists.secret_outcomes);
  result.value.materialized = std::move(lists.keys);
  result.mutations = std::move(lists.mutations);
  return result;
}

}  // namespace ostrel::workspace
