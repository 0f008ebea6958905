// The workspace page driver and the rules its appliers share.
#include <fmt/format.h>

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

namespace {

// A live row's name under a unique index of live rows: the statements that read it (?1 id,
// ?2 workspace; columns `name` and `scope`, the part of the index beside the name) and
// rename it (?1 new name, ?2 id, ?3 the name it must still hold).
struct UniqueName {
  std::string_view select;
  std::string_view rename;
};

constexpr UniqueName kWorkspaceName{
    "SELECT name, '' AS scope FROM workspaces WHERE id = ?1 AND id = ?2 AND deleted_at IS NULL",
    "UPDATE workspaces SET name = ?1 WHERE id = ?2 AND name = ?3"};
constexpr UniqueName kEnvironmentName{
    "SELECT name, '' AS scope FROM workspace_environments WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL",
    "UPDATE workspace_environments SET name = ?1 WHERE id = ?2 AND name = ?3"};
constexpr UniqueName kVariableKey{
    "SELECT key AS name, '' AS scope FROM workspace_variables WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS "
    "NULL",
    "UPDATE workspace_variables SET key = ?1 WHERE id = ?2 AND key = ?3"};
constexpr UniqueName kEnvironmentVariableKey{
    "SELECT key AS name, environment_id AS scope FROM workspace_environment_variables WHERE id = ?1 AND workspace_id "
    "= ?2 AND deleted_at IS NULL",
    "UPDATE workspace_environment_variables SET key = ?1 WHERE id = ?2 AND key = ?3"};

struct SetAside {
  const UniqueName* table;
  std::string id;
  std::string name;
  std::string placeholder;
};

// Moves a live row's name out of the way when the page gives it another name (or scope),
// so that names swapped or rotated within one page never meet the unique index half-way.
// An incoming name the upsert will refuse sets nothing aside.
Status set_aside(external_apply::Runner& sql, const UniqueName& table, std::string_view id,
                 std::string_view workspace_id, const Result<std::string>& incoming, std::string_view scope,
                 std::vector<SetAside>& aside) {
  if (!incoming) return {};
  OSTREL_TRY_ASSIGN(auto row, sql.query_one(table.select, {Param(id), Param(workspace_id)}));
  if (!row) return {};
  OSTREL_TRY_ASSIGN(std::string name, row->text("name"));
  OSTREL_TRY_ASSIGN(std::string stored_scope, row->text("scope"));
  if (name == *incoming && stored_scope == scope) return {};
  // No normalised name starts with a control character, and ids are unique.
  std::string placeholder = fmt::format("\x01"
                                        "aside:{}",
                                        id);
  OSTREL_TRY(sql.execute(table.rename, {Param(placeholder), Param(id), Param(name)}));
  aside.push_back({&table, std::string(id), std::move(name), std::move(placeholder)});
  return {};
}

Result<std::vector<SetAside>> set_names_aside(external_apply::Runner& sql,
                                              const core::domain::ExternalApplyPage& page) {
  std::vector<SetAside> aside;
  for (const auto& item : page.workspaces)
    if (const auto* u = std::get_if<ExternalWorkspaceUpsert>(&item.change))
      OSTREL_TRY(set_aside(sql, kWorkspaceName, u->id, u->id, normalize_name(u->name), "", aside));
  for (const auto& item : page.workspace_environments)
    if (const auto* u = std::get_if<ExternalWorkspaceEnvironmentUpsert>(&item.change))
      OSTREL_TRY(set_aside(sql, kEnvironmentName, u->id, u->workspace_id,
                           variables::normalize_environment_name(u->name), "", aside));
  for (const auto& item : page.workspace_variables)
    if (const auto* u = std::get_if<ExternalWorkspaceVariableUpsert>(&item.change))
      OSTREL_TRY(
          set_aside(sql, kVariableKey, u->id, u->workspace_id, external_apply::normalized_key(u->key), "", aside));
  for (const auto& item : page.workspace_environment_variables)
    if (const auto* u = std::get_if<ExternalWorkspaceEnvironmentVariableUpsert>(&item.change))
      OSTREL_TRY(set_aside(sql, kEnvironmentVariableKey, u->id, u->workspace_id, external_apply::normalized_key(u->key),
                           u->environment_id, aside));
  return aside;
}

// Gives back its name to every row set aside whose upsert wrote nothing (a skipped upsert);
// a name another row of the page has taken since fails here, and the page with it.
Status restore_names(external_apply::Runner& sql, const std::vector<SetAside>& aside) {
  for (const auto& a : aside)
    OSTREL_TRY(sql.execute(a.table->rename, {Param(a.name), Param(a.id), Param(a.placeholder)}));
  return {};
}

}  // namespace

Result<DomainCommandResult<core::domain::ExternalApplyReport>> WorkspaceService::apply_external_page_on(
    Executor& ex, const CommandContext& context, core::domain::ExternalApplyPage page) {
  namespace ea = external_apply;
  if (context.origin != core::domain::CommandOrigin::External) {
    return core::fail(AppError::config("external apply requires an External command context"));
  }
  // One runner for the page, so that each statement text is prepared once.
  core::sqlite::StatementCache sql(ex, true);
  ea::PageLists lists;
  OSTREL_TRY_ASSIGN(auto aside, set_names_aside(sql, page));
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
  OSTREL_TRY(restore_names(sql, aside));

  DomainCommandResult<core::domain::ExternalApplyReport> result;
  result.value.mutations = lists.mutations;
  result.value.secret_outcomes = std::move(lists.secret_outcomes);
  result.value.materialized = std::move(lists.keys);
  result.mutations = std::move(lists.mutations);
  return result;
}

}  // namespace ostrel::workspace
