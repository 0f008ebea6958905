// Incoming pages applied to workspaces, environments and variables: revisions, unchanged
// writes, revival, deletes and their cascades, secret values, checks and the page frame.
#include "ostrel/workspace/external_apply.hpp"

#include <gtest/gtest.h>

#include <set>

#include "external_apply_support.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

namespace ea = external_apply;

// Times are compared and stored as text in these tests. kT1 is the usual creation and update time,
// kT2 a later one, and kGone the usual deletion time.
constexpr const char* kT1 = "2025-02-01T00:00:00+00:00";
constexpr const char* kT2 = "2025-03-01T00:00:00+00:00";
constexpr const char* kGone = "2025-04-01T12:00:00.5+00:00";

// The defaults form a valid record, so a case changes just the field it is about. updated_at stays
// at kT1 even when another creation time is passed.
ExternalWorkspaceUpsert ws_record(const std::string& id, const std::string& name, const std::string& type = "dev",
                                  const std::string& policy = "auto", const std::string& created = kT1) {
  return {id, name, type, policy, created, kT1};
}

ExternalWorkspaceEnvironmentUpsert env_record(const std::string& id, const std::string& ws, const std::string& name,
                                              std::int64_t sort_order = 0) {
  return {id, ws, name, sort_order, kT1, kT1};
}

// An enabled variable upsert of either kind, created and updated at kT1.
template <class Upsert>
Upsert variable_record(const std::string& id, const std::string& ws, const std::string& key,
                       ExternalVariableValue value, bool is_secret) {
  // Designated initialisers let one template fill both record types, provided both declare these
  // fields in this order. Fields not named here, such as the description, keep their defaults.
  return Upsert{.id = id,
                .workspace_id = ws,
                .key = key,
                .value = std::move(value),
                .is_secret = is_secret,
                .is_enabled = true,
                .created_at = kT1,
                .updated_at = kT1};
}

ExternalWorkspaceVariableUpsert var_record(const std::string& id, const std::string& ws, const std::string& key,
                                           ExternalVariableValue value, bool is_secret = false) {
  return variable_record<ExternalWorkspaceVariableUpsert>(id, ws, key, std::move(value), is_secret);
}

ExternalWorkspaceEnvironmentVariableUpsert env_var_record(const std::string& id, const std::string& ws,
                                                          const std::string& env, const std::string& key,
                                                          ExternalVariableValue value, bool is_secret = false) {
  // The environment id is added afterwards because the shared template can name only fields that
  // both record types have.
  auto r = variable_record<ExternalWorkspaceEnvironmentVariableUpsert>(id, ws, key, std::move(value), is_secret);
  r.environment_id = env;
  return r;
}

// Defaults to a delete without a parent. Tests of environment variables pass one when the parent
// itself matters.
ExternalDelete del(DomainEntityType type, const std::string& ws, const std::string& id,
                   std::optional<std::string> parent = std::nullopt, const std::string& at = kGone) {
  return ostrel::testing::external_delete(type, ws, id, at, std::move(parent));
}

// Apply appears only as the return type, so callers must name it, while Change is deduced. The
// same helper therefore wraps upserts and deletes for a page list.
template <class Apply, class Change>
Apply item(Change change) {
  return Apply{std::move(change)};
}

DomainEntityKey key(DomainEntityType type, const std::string& ws, const std::string& id,
                    std::optional<std::string> parent = std::nullopt) {
  auto k = DomainEntityKey::make(type, ws, id);
  // The parent is part of what key comparisons look at, so an expected key must carry the same
  // parent as the reported one, or none.
  k.parent_entity_id = std::move(parent);
  return k;
}

DomainMutation mutation(DomainEntityType type, DomainOperation op, const std::string& ws, const std::string& id,
                        std::int64_t revision, std::optional<std::string> parent = std::nullopt) {
  // Expected mutations have the External origin built in, so comparing a report with them checks
  // the origin too.
  return {key(type, ws, id, std::move(parent)), revision, op, CommandOrigin::External};
}

// Feeds whole pages through the service and reads the result back with SQL. The helpers split by
// expected outcome: apply_ok for pages that must succeed, apply_error for pages that must fail,
// and apply when a case may do either.
class ExternalApplyTest : public EngineTest {
 protected:
  CommandContext external = CommandContext::external("workspace.bundle.materialize");

  // Applies the page in its own transaction, committed when the page succeeds.
  core::Result<ExternalApplyReport> apply(ExternalApplyPage page) {
    // The page was taken by value, so moving it here leaves the caller's page intact. Tests rely
    // on that when they pass a page and then change one list for the next step.
    return ostrel::testing::apply_page(
        *db, [&](auto& tx) { return WorkspaceService::apply_external_page_on(tx, external, std::move(page)); });
  }
  ExternalApplyReport apply_ok(ExternalApplyPage page) { return ostrel::testing::applied(apply(std::move(page))); }
  // The error of a page expected to fail.
  core::AppError apply_error(ExternalApplyPage page) {
    auto report = apply(std::move(page));
    EXPECT_FALSE(report);
    return report ? core::AppError::config("page did not fail") : report.error();
  }

  ExternalApplyPage ws_page(std::vector<core::domain::ExternalWorkspaceApply> items) {
    ExternalApplyPage page;
    page.workspaces = std::move(items);
    return page;
  }
  std::int64_t revision_of(const std::string& table, const std::string& id) {
    // The table name is joined into the text because SQLite binds values, not identifiers. The
    // callers pass literal table names.
    return scalar("SELECT revision FROM " + table + " WHERE id = ?1", {id});
  }
  std::optional<std::string> active_workspace() {
    return text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'");
  }
};

using WsApply = core::domain::ExternalWorkspaceApply;
using EnvApply = core::domain::ExternalWorkspaceEnvironmentApply;
using VarApply = core::domain::ExternalWorkspaceVariableApply;
using EnvVarApply = core::domain::ExternalWorkspaceEnvironmentVariableApply;

// ---------------------------------------------------------------- workspaces

TEST_F(ExternalApplyTest, WorkspaceUpsertInsertsLeavesEqualAloneUpdatesAndRevives) {
  // The report has two lists with different meanings: mutations holds what was written, while
  // materialized holds the keys the page dealt with, written or not. For a new row they name the
  // same entity.
  auto report = apply_ok(ws_page({item<WsApply>(ws_record("w1", "Remote"))}));
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::Workspace, DomainOperation::Upsert, "w1", "w1", 1)});
  EXPECT_EQ(report.materialized, std::vector{key(DomainEntityType::Workspace, "w1", "w1")});
  EXPECT_TRUE(report.secret_outcomes.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE id = 'w1' AND is_default = 0 AND last_opened_at IS NULL AND "
                   "environment_type = 'dev' AND mcp_policy = 'auto' AND created_at = ?1 AND updated_at = ?1",
                   {kT1}),
            1);
  // Inserting a workspace also creates its settings and local state rows, both stamped with the
  // record's creation time and not with the current time.
  EXPECT_EQ(text("SELECT created_at FROM workspace_settings WHERE workspace_id = 'w1'"), kT1);
  EXPECT_EQ(text("SELECT created_at FROM workspace_local_state WHERE workspace_id = 'w1'"), kT1);

  // Equal after normalising: blanks around the name, capitals in the type.
  report = apply_ok(ws_page({item<WsApply>(ws_record("w1", "  Remote ", "DEV", " Auto"))}));
  EXPECT_TRUE(report.mutations.empty());
  // An unchanged record still reports its key, although it writes nothing and leaves the revision
  // at 1.
  EXPECT_EQ(report.materialized.size(), 1u);
  EXPECT_EQ(revision_of("workspaces", "w1"), 1);

  struct Case {
    const char* what;
    ExternalWorkspaceUpsert record;
    std::int64_t revision;
  };
  // The cases depend on their order, since each starts from the row the previous one left:
  // revision 1 becomes 2, then 3, then 4. Names are compared with letter case and times as text,
  // so a different spelling of the same instant counts as a change.
  const Case cases[] = {
      {"name differs in letter case only", ws_record("w1", "REMOTE"), 2},
      {"created_at differs in form only", ws_record("w1", "REMOTE", "dev", "auto", "2025-02-01T00:00:00.000+00:00"), 3},
      {"empty type and policy give the defaults, Prod is lower-cased", ws_record("w1", "REMOTE", "Prod", ""), 4},
  };
  for (const auto& c : cases) {
    report = apply_ok(ws_page({item<WsApply>(c.record)}));
    EXPECT_EQ(report.mutations,
              std::vector{mutation(DomainEntityType::Workspace, DomainOperation::Upsert, "w1", "w1", c.revision)})
        << c.what;
  }
  EXPECT_EQ(text("SELECT environment_type || ' ' || mcp_policy FROM workspaces WHERE id = 'w1'"), "prod auto");

  // A soft-deleted row equal in every field comes back.
  exec("UPDATE workspaces SET deleted_at = ?1 WHERE id = 'w1'", {kGone});
  report =
      apply_ok(ws_page({item<WsApply>(ws_record("w1", "REMOTE", "prod", "auto", "2025-02-01T00:00:00.000+00:00"))}));
  // Revival is reported as an ordinary upsert and raises the revision from 4 to 5.
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::Workspace, DomainOperation::Upsert, "w1", "w1", 5)});
  EXPECT_EQ(scalar("SELECT deleted_at IS NULL FROM workspaces WHERE id = 'w1'"), 1);
}

TEST_F(ExternalApplyTest, WorkspaceUpsertChecksInOrder) {
  const std::string eighty(80, 'x');
  std::string eighty_wide;
  // The result is 160 bytes but 80 characters, so it passes further down only if the limit counts
  // characters.
  for (int i = 0; i < 80; ++i) eighty_wide += "\xC3\xA9";  // é, two bytes each
  struct Case {
    ExternalWorkspaceUpsert record;
    const char* code;
    const char* message;
  };
  // A record with several faults shows the order of the checks. The first has a blank name, a bad
  // type and a bad policy, and the name is reported; the third has a bad type and policy, and the
  // type is reported.
  const Case cases[] = {
      {ws_record("a", "   ", "bad", "bad"), "VALIDATION_ERROR", "workspace name cannot be empty"},
      {ws_record("a", eighty + "y"), "VALIDATION_ERROR", "workspace name must be 80 characters or fewer"},
      {ws_record("a", "A", "staging", "bad"), "VALIDATION_ERROR",
       "workspace environment_type must be one of: dev, test, prod"},
      {ws_record("a", "A", "test", "open"), "VALIDATION_ERROR",
       "workspace mcp_policy must be one of: auto, disabled, read_only, guarded, full_access"},
      {ws_record("a", "main"), "DATABASE_ERROR", nullptr},  // the live "Main", another letter case
  };
  for (const auto& c : cases) {
    auto error = apply_error(ws_page({item<WsApply>(c.record)}));
    EXPECT_EQ(error.code(), c.code) << c.record.name;
    // For the name clash only the code is compared, because the message belongs to the database.
    if (c.message) {
      EXPECT_EQ(error.text(), c.message);
    }
  }
  // The workspace from the fixture is still the only one, so none of the refused pages left a row
  // behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), 1);
  auto report = apply_ok(ws_page({item<WsApply>(ws_record("b", eighty)), item<WsApply>(ws_record("c", eighty_wide))}));
  EXPECT_EQ(report.mutations.size(), 2u);
}

TEST_F(ExternalApplyTest, WorkspaceDeleteCascadesThenDeletesAndMovesTheActiveWorkspace) {
  std::string other;
  {
    // The inner scope gives up the connection before the statements below run.
    auto conn = db->acquire();
    ASSERT_TRUE(conn);
    // The two candidates pull in different directions: "other" is marked default, while "newer"
    // has the later time. This separates the two rules for choosing the next active workspace.
    other = add_workspace(**conn, {.id = "other", .name = "Other", .is_default = true});
    add_workspace(**conn, {.id = "newer", .name = "Newer", .created_at = "2030-01-01T00:00:00+00:00"});
  }
  // Inserted with "env-b" before "env-a", while the expected mutations list "env-a" first, so the
  // cascade order cannot simply be insertion order. ?1 serves as both id and name.
  for (const char* env : {"env-b", "env-a"}) {
    exec("INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES (?1, ?2, ?1, ?3, "
         "?3)",
         {env, main_id, kT1});
    exec("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'k', ?4, ?4)",
         {std::string("v-") + env, main_id, env, kT1});
  }
  exec("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('wv', ?1, 'k', ?2, ?2)",
       {main_id, kT1});
  exec("UPDATE workspace_local_state SET active_environment_id = 'env-a' WHERE workspace_id = ?1", {main_id});
  // Replaces the setting if the key already has a row, so the workspace about to be deleted is
  // certainly the active one.
  exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('active_workspace_id', ?1, ?2)",
       {main_id, kT1});

  auto report = apply_ok(ws_page({item<WsApply>(del(DomainEntityType::Workspace, main_id, main_id))}));
  // Children come before their parents: environment variables, environments, workspace variables,
  // and the workspace last. The rows were inserted without a revision and start at 1, so each
  // delete reports 2. Environment variables carry their environment as parent.
  const std::vector<DomainMutation> want = {
      mutation(DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, main_id, "v-env-a", 2, "env-a"),
      mutation(DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, main_id, "v-env-b", 2, "env-b"),
      mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Delete, main_id, "env-a", 2),
      mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Delete, main_id, "env-b", 2),
      mutation(DomainEntityType::WorkspaceVariable, DomainOperation::Delete, main_id, "wv", 2),
      mutation(DomainEntityType::Workspace, DomainOperation::Delete, main_id, main_id, 2),
  };
  EXPECT_EQ(report.mutations, want);
  ASSERT_EQ(report.materialized.size(), want.size());
  // Cascaded rows are reported as materialized too, in the same order as the mutations, although
  // the page named only the workspace.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(report.materialized[i], want[i].key) << i;
  // The received deletion time is written to updated_at as well as deleted_at.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM workspaces WHERE id = ?1 AND deleted_at = ?2 AND updated_at = ?2", {main_id, kGone}),
      1);
  EXPECT_EQ(
      scalar("SELECT active_environment_id IS NULL FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), 1);
  // The live default one wins over the more recently updated one.
  EXPECT_EQ(active_workspace(), other);
  EXPECT_EQ(scalar("SELECT SUM(is_default) FROM workspaces WHERE deleted_at IS NULL"), 1);

  // Deleting the default, active workspace: the most recently updated live one becomes active,
  // and none is made default.
  report = apply_ok(ws_page({item<WsApply>(del(DomainEntityType::Workspace, other, other))}));
  EXPECT_EQ(active_workspace(), "newer");
  // SUM over no rows would be NULL, so 0 also shows that a live workspace remains and is not
  // marked as default.
  EXPECT_EQ(scalar("SELECT SUM(is_default) FROM workspaces WHERE deleted_at IS NULL"), 0);

  // A workspace that is not active: the setting stays.
  std::string spare = add_workspace("Spare");
  apply_ok(ws_page({item<WsApply>(del(DomainEntityType::Workspace, spare, spare))}));
  EXPECT_EQ(active_workspace(), "newer");

  // Again on the deleted workspace: only its key (and still-live children), same revision.
  exec("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('late', ?1, 'k', ?2, "
       "?2)",
       {main_id, kT1});
  // The child is deleted and reported, followed by the workspace's own key. The workspace has no
  // mutation, and its revision stays at 2 from the first delete.
  report = apply_ok(ws_page({item<WsApply>(del(DomainEntityType::Workspace, main_id, main_id, std::nullopt, kT2))}));
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::WorkspaceVariable, DomainOperation::Delete, main_id, "late", 2)});
  EXPECT_EQ(report.materialized, (std::vector{key(DomainEntityType::WorkspaceVariable, main_id, "late"),
                                              key(DomainEntityType::Workspace, main_id, main_id)}));
  EXPECT_EQ(revision_of("workspaces", main_id), 2);
  EXPECT_EQ(active_workspace(), "newer");
}

TEST_F(ExternalApplyTest, DeletingTheLastLiveWorkspaceCreatesADefaultOne) {
  // Gives the workspace being deleted the very name its replacement will take. That works only if
  // a deleted workspace no longer holds its name.
  exec("UPDATE workspaces SET name = 'Default Workspace' WHERE id = ?1", {main_id});
  auto report = apply_ok(ws_page({item<WsApply>(del(DomainEntityType::Workspace, main_id, main_id))}));
  auto fresh = text("SELECT id FROM workspaces WHERE deleted_at IS NULL");
  ASSERT_TRUE(fresh);
  // The replacement counts as opened at the moment it was created, and starts at revision 1.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL AND name = 'Default Workspace' AND "
                   "is_default = 1 AND environment_type = 'dev' AND mcp_policy = 'auto' AND revision = 1 AND "
                   "last_opened_at = created_at"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_settings WHERE workspace_id = ?1", {*fresh}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_local_state WHERE workspace_id = ?1", {*fresh}), 1);
  EXPECT_EQ(active_workspace(), fresh);
  // The replacement is a mutation because it was written, but it is absent from materialized
  // below, which holds the one key the page asked for.
  EXPECT_EQ(report.mutations,
            (std::vector{mutation(DomainEntityType::Workspace, DomainOperation::Delete, main_id, main_id, 2),
                         mutation(DomainEntityType::Workspace, DomainOperation::Upsert, *fresh, *fresh, 1)}));
  EXPECT_EQ(report.materialized, std::vector{key(DomainEntityType::Workspace, main_id, main_id)});

  // The replacement name skips live names, ASCII case ignored.
  exec("UPDATE workspaces SET name = 'default workspace 2' WHERE id = ?1", {*fresh});
  add_workspace("DEFAULT WORKSPACE");
  // The name search is called directly on an open transaction, so it can be checked without
  // deleting another workspace.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  core::sqlite::StatementCache sql(*tx);
  ASSERT_OK_AND_ASSIGN(std::string name, ea::workspace::available_default_workspace_name(sql));
  // "Default Workspace" and "Default Workspace 2" are both held by live workspaces under other
  // letter case, so the first free number is 3.
  EXPECT_EQ(name, "Default Workspace 3");
}

TEST_F(ExternalApplyTest, WorkspaceDeleteChecksInOrder) {
  auto bad_time = del(DomainEntityType::Workspace, main_id, main_id, std::nullopt, "  ");
  struct Case {
    ExternalDelete change;
    const char* code;
    const char* message;
  };
  // The order of checks is type, blank ids, matching ids, existence, then time. Most cases also
  // break a later rule to prove it: the first has blank ids besides the wrong type, and the fourth
  // has a blank time but is reported as not found.
  const Case cases[] = {
      {del(DomainEntityType::WorkspaceVariable, " ", " "), "VALIDATION_ERROR",
       "external delete entity type does not match its apply collection"},
      {del(DomainEntityType::Workspace, main_id, " \t"), "VALIDATION_ERROR",
       "external delete requires non-empty entity ids"},
      {del(DomainEntityType::Workspace, main_id, "other"), "VALIDATION_ERROR",
       "workspace delete key must use the workspace id as entity id"},
      {del(DomainEntityType::Workspace, "nowhere", "nowhere", std::nullopt, " "), "NOT_FOUND", "workspace"},
      {bad_time, "VALIDATION_ERROR", "external delete requires deleted_at"},
  };
  for (const auto& c : cases) {
    auto error = apply_error(ws_page({item<WsApply>(c.change)}));
    EXPECT_EQ(error.code(), c.code) << c.message;
    EXPECT_EQ(error.text(), c.message);
  }
  // A blank time also fails on an already deleted workspace, before its children are touched.
  exec("UPDATE workspaces SET deleted_at = ?1 WHERE id = ?2", {kGone, main_id});
  exec("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('wv', ?1, 'k', ?2, ?2)",
       {main_id, kT1});
  EXPECT_EQ(apply_error(ws_page({item<WsApply>(bad_time)})).text(), "external delete requires deleted_at");
  EXPECT_EQ(scalar("SELECT deleted_at IS NULL FROM workspace_variables WHERE id = 'wv'"), 1);
}

// Calls the shared soft-delete step directly. Its result is the new revision when a live row was
// deleted, or nullopt when there was none, and callers can tell from that whether a mutation is
// due.
TEST_F(ExternalApplyTest, DeleteExistingSoftDeletesOneLiveRow) {
  std::string other = add_workspace("Other");
  exec("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('wv', ?1, 'k', ?2, ?2)",
       {main_id, kT1});
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  core::sqlite::StatementCache sql(*tx);
  // Another workspace's id finds nothing; blanks around the time are kept.
  ASSERT_OK_AND_ASSIGN(auto none, ea::delete_existing(sql, "workspace_variables", other, "wv", kGone));
  EXPECT_EQ(none, std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto first, ea::delete_existing(sql, "workspace_variables", main_id, "wv", " t1 "));
  EXPECT_EQ(first, 2);
  // The row is no longer live, so the second call changes nothing. The values read next are still
  // those of the first call, " t1 " and revision 2, not "t2" and 3.
  ASSERT_OK_AND_ASSIGN(auto again, ea::delete_existing(sql, "workspace_variables", main_id, "wv", "t2"));
  EXPECT_EQ(again, std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto row, tx->query_one("SELECT deleted_at, updated_at, revision FROM workspace_variables"));
  EXPECT_EQ(row->text("deleted_at").value(), " t1 ");
  EXPECT_EQ(row->text("updated_at").value(), " t1 ");
  EXPECT_EQ(row->i64("revision").value(), 2);
  // Workspaces are found by id alone.
  ASSERT_OK_AND_ASSIGN(auto ws, ea::delete_existing(sql, "workspaces", "whatever", other, kGone));
  EXPECT_EQ(ws, 2);

  // This table is not supported either, but the blank time is reported, so the time is checked
  // before the table.
  auto blank = ea::delete_existing(sql, "api_requests", main_id, "x", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "external delete requires deleted_at");
  auto table = ea::delete_existing(sql, "api_requests", main_id, "x", kGone);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().code(), "CONFIG_ERROR");
  EXPECT_EQ(table.error().text(), "unsupported external entity table");
}

// ---------------------------------------------------------------- environments

TEST_F(ExternalApplyTest, EnvironmentUpsertSkipsDeadWorkspacesAndNeverTouchesTheActiveOne) {
  std::string gone = add_workspace("Gone");
  exec("UPDATE workspaces SET deleted_at = ?1 WHERE id = ?2", {kGone, gone});
  ExternalApplyPage page;
  // The first two records have empty names, which would fail validation. The page still succeeds,
  // so the workspace is looked up before the name is checked, and a record without a live
  // workspace is passed over.
  page.workspace_environments = {item<EnvApply>(env_record("e0", "missing", "")),
                                 item<EnvApply>(env_record("e1", gone, "")),
                                 item<EnvApply>(env_record("e2", main_id, "  Dev  "))};
  auto report = apply_ok(page);
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Upsert, main_id, "e2", 1)});
  // Skipped records leave no key behind, unlike unchanged ones, which are reported as
  // materialized.
  EXPECT_EQ(report.materialized, std::vector{key(DomainEntityType::WorkspaceEnvironment, main_id, "e2")});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environments"), 1);
  EXPECT_EQ(text("SELECT name FROM workspace_environments WHERE id = 'e2'"), "Dev");
  // This is the workspace's first live environment, and a local create would activate it. An
  // incoming one leaves the choice alone.
  EXPECT_EQ(
      scalar("SELECT active_environment_id IS NULL FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), 1);

  struct Case {
    ExternalWorkspaceEnvironmentUpsert record;
    std::int64_t revision;  // 0: unchanged
  };
  auto later = env_record("e2", main_id, "Dev");
  // The same instant written with milliseconds. Times are compared as text, so this spelling
  // differs from the stored one.
  later.updated_at = "2025-02-01T00:00:00.000+00:00";
  // Each case builds on the row left by the one before: the trimmed name matches and the revision
  // stays at 1, then letter case, sort order and the last record raise it to 2, 3 and 4.
  const Case cases[] = {
      {env_record("e2", main_id, " Dev"), 0},
      {env_record("e2", main_id, "DEV"), 2},
      {env_record("e2", main_id, "DEV", 3), 3},
      {later, 4},
  };
  for (const auto& c : cases) {
    // Starts from an empty page, so no list from an earlier step is applied again.
    page = {};
    page.workspace_environments = {item<EnvApply>(c.record)};
    report = apply_ok(page);
    EXPECT_EQ(report.materialized.size(), 1u);
    if (c.revision == 0) {
      EXPECT_TRUE(report.mutations.empty());
    } else {
      EXPECT_EQ(report.mutations, std::vector{mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Upsert,
                                                       main_id, "e2", c.revision)});
    }
  }
  // Revived even when equal; still not active.
  exec("UPDATE workspace_environments SET deleted_at = ?1 WHERE id = 'e2'", {kGone});
  page = {};
  page.workspace_environments = {item<EnvApply>(later)};
  report = apply_ok(page);
  // Coming back from deletion is a write, so the revision goes from 4 to 5.
  EXPECT_EQ(report.mutations.at(0).revision, 5);
  EXPECT_EQ(
      scalar("SELECT active_environment_id IS NULL FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), 1);

  // Name checks; an id of another workspace's environment meets the primary key.
  std::string other = add_workspace("Other");
  // An empty message marks a failure raised by the database, where only the code is compared.
  // "dev" clashes with the live "Dev", and "e2" is already used as an id in the main workspace.
  const std::pair<ExternalWorkspaceEnvironmentUpsert, std::string> failures[] = {
      {env_record("e3", main_id, " "), "environment name cannot be empty"},
      {env_record("e3", main_id, std::string(81, 'n')), "environment name must be 80 characters or fewer"},
      {env_record("e3", main_id, "dev"), ""},
      {env_record("e2", other, "Elsewhere"), ""},
  };
  for (const auto& [record, message] : failures) {
    page = {};
    page.workspace_environments = {item<EnvApply>(record)};
    auto error = apply_error(page);
    EXPECT_EQ(error.code(), message.empty() ? "DATABASE_ERROR" : "VALIDATION_ERROR") << record.name;
    if (!message.empty()) {
      EXPECT_EQ(error.text(), message);
    }
  }
}

TEST_F(ExternalApplyTest, EnvironmentDeleteCascadesAndRepairsTheActiveEnvironment) {
  // Three environments; the active one holds three live variables and a deleted one.
  struct Env {
    const char* id;
    std::int64_t sort_order;
    const char* created;
  };
  // "late" and "early" share sort order 1 and differ in creation time. "late" is inserted first,
  // so picking "early" later cannot come from insertion order.
  for (const Env& e : {Env{"active", 0, kT1}, Env{"late", 1, kT2}, Env{"early", 1, kT1}}) {
    exec("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, updated_at) VALUES (?1, "
         "?2, ?1, ?3, ?4, ?4)",
         {e.id, main_id, e.sort_order, e.created});
  }
  for (const char* v : {"v1", "v2", "v3", "v4"}) {
    exec("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) "
         "VALUES (?1, ?2, 'active', ?1, ?3, ?3)",
         {v, main_id, kT1});
  }
  // The deleted variable gets its own time and revision 5, so a cascade that touched it would show
  // in either value.
  exec("UPDATE workspace_environment_variables SET deleted_at = ?1, revision = 5 WHERE id = 'v4'", {kT2});
  exec("UPDATE workspace_local_state SET active_environment_id = 'active' WHERE workspace_id = ?1", {main_id});

  ExternalApplyPage page;
  page.workspace_environments = {item<EnvApply>(del(DomainEntityType::WorkspaceEnvironment, main_id, "active"))};
  auto report = apply_ok(page);
  // One mutation for the environment and three for its live variables; "v4" was deleted earlier
  // and adds none.
  ASSERT_EQ(report.mutations.size(), 4u);
  // The environment comes first here and its variables follow, the reverse of the order used when
  // a whole workspace is deleted.
  EXPECT_EQ(report.mutations[0],
            mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Delete, main_id, "active", 2));
  EXPECT_EQ(report.materialized[0], key(DomainEntityType::WorkspaceEnvironment, main_id, "active"));
  // The order among the cascaded variables is not fixed by this test, so their ids are gathered in
  // a set and compared at the end.
  std::set<std::string> cascaded;
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& m = report.mutations[i];
    // The expected mutation borrows the id from the reported one, so this checks everything else
    // about it: type, operation, revision 2 and the parent. The set below checks the ids.
    EXPECT_EQ(m, mutation(DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, main_id,
                          m.key.entity_id, 2, "active"));
    EXPECT_EQ(report.materialized.at(i), m.key);
    cascaded.insert(m.key.entity_id);
  }
  EXPECT_EQ(cascaded, (std::set<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(text("SELECT deleted_at FROM workspace_environment_variables WHERE id = 'v4'"), kT2);
  EXPECT_EQ(revision_of("workspace_environment_variables", "v4"), 5);
  EXPECT_EQ(text("SELECT deleted_at FROM workspace_environment_variables WHERE id = 'v1'"), kGone);
  // Lowest sort order, then the earlier created_at.
  EXPECT_EQ(text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {main_id}),
            "early");
  // Choosing a new active environment stamps the local state with the delete's own time.
  EXPECT_EQ(text("SELECT updated_at FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), kGone);

  // A missing or already deleted environment records only its key; an inactive one leaves
  // the local state alone.
  page = {};
  // "late" is deleted at kT2, not kGone. If deleting an inactive environment wrote to the local
  // state, its updated_at would change from kGone, which is checked below.
  page.workspace_environments = {item<EnvApply>(del(DomainEntityType::WorkspaceEnvironment, main_id, "active")),
                                 item<EnvApply>(del(DomainEntityType::WorkspaceEnvironment, main_id, "never")),
                                 item<EnvApply>(del(DomainEntityType::WorkspaceEnvironment, main_id, "late", {}, kT2))};
  report = apply_ok(page);
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::WorkspaceEnvironment, DomainOperation::Delete, main_id, "late", 2)});
  // All three keys are reported, though only "late" was live and produced a mutation.
  EXPECT_EQ(report.materialized.size(), 3u);
  EXPECT_EQ(text("SELECT updated_at FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), kGone);

  // The last live environment goes: none is active.
  page = {};
  page.workspace_environments = {item<EnvApply>(del(DomainEntityType::WorkspaceEnvironment, main_id, "early"))};
  apply_ok(page);
  EXPECT_EQ(
      scalar("SELECT active_environment_id IS NULL FROM workspace_local_state WHERE workspace_id = ?1", {main_id}), 1);

  page = {};
  // The delete itself names a workspace but travels in the environment list, so it is refused.
  page.workspace_environments = {item<EnvApply>(del(DomainEntityType::Workspace, main_id, "early"))};
  EXPECT_EQ(apply_error(page).text(), "external delete entity type does not match its apply collection");
}

// ---------------------------------------------------------------- variables

TEST(ExternalValueTest, SecretAndPlainRules) {
  using State = ea::SecretMaterialState;
  struct Case {
    bool is_secret;
    ExternalVariableValue value;
    std::optional<std::string_view> local;
    // A null pointer and an empty string mean different things here: the first expects a refusal,
    // the second expects an empty value to be stored.
    const char* stored;  // nullptr: refused
    std::optional<State> state;
  };
  // A secret may be kept or cleared but not set from outside; a plain value may be set or cleared
  // but not kept. An empty local secret is reported as Missing, just like an absent one, and plain
  // values have no state at all. A plain value keeps its blanks.
  const Case cases[] = {
      {true, ExternalVariableValue::set("x"), "old", nullptr, {}},
      {true, ExternalVariableValue::preserve_local(), "old", "old", State::Preserved},
      {true, ExternalVariableValue::preserve_local(), "", "", State::Missing},
      {true, ExternalVariableValue::preserve_local(), std::nullopt, "", State::Missing},
      {true, ExternalVariableValue::clear(), "old", "", State::Missing},
      {false, ExternalVariableValue::set(" v "), "old", " v ", {}},
      {false, ExternalVariableValue::preserve_local(), "old", nullptr, {}},
      {false, ExternalVariableValue::clear(), "old", "", {}},
  };
  for (const auto& c : cases) {
    // On success the result is a pair: the value to store first, the secret state second.
    auto out = ea::external_value(c.is_secret, c.value, c.local);
    if (!c.stored) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.is_secret ? "secret external values must use PreserveLocal or Clear"
                                                : "plain external values must use Set or Clear");
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->first, c.stored);
    EXPECT_EQ(out->second, c.state);
  }
}

TEST_F(ExternalApplyTest, SecretVariablesKeepOrClearTheLocalValue) {
  // "tok" already holds a secret, while "pl" is a plain variable that the page will turn into a
  // secret.
  exec("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, sort_order, created_at, updated_at, "
       "revision) VALUES ('tok', ?1, 'API_TOKEN', 'local-secret', 1, 0, ?2, ?2, 3), ('pl', ?1, 'plain', 'p', 0, 1, ?2, "
       "?2, 1)",
       {main_id, kT1});
  std::int64_t token_revision = revision_of("workspace_variables", "tok");

  // Equal but for the value, which stays: nothing written, key and Preserved recorded.
  ExternalApplyPage page;
  // The three records cover an existing secret that stays equal, a new secret with no local value
  // to keep, and a plain variable that becomes secret.
  page.workspace_variables = {
      item<VarApply>(var_record("tok", main_id, "API_TOKEN", ExternalVariableValue::preserve_local(), true)),
      item<VarApply>(var_record("fresh", main_id, "NEW_SECRET", ExternalVariableValue::preserve_local(), true)),
      item<VarApply>(var_record("pl", main_id, "plain", ExternalVariableValue::preserve_local(), true))};
  auto report = apply_ok(page);
  // The flag beside each key tells whether the value is missing. Only "fresh" had nothing to
  // preserve, so it is the one marked true. The outcome is reported for "tok" too, although
  // nothing was written.
  EXPECT_EQ(report.secret_outcomes,
            (std::vector<SecretMaterialOutcome>{{key(DomainEntityType::WorkspaceVariable, main_id, "tok"), false},
                                                {key(DomainEntityType::WorkspaceVariable, main_id, "fresh"), true},
                                                {key(DomainEntityType::WorkspaceVariable, main_id, "pl"), false}}));
  // "tok" is left out because nothing about it changed. The other two are an insert at revision 1
  // and the change of "pl" into a secret.
  EXPECT_EQ(report.mutations,
            (std::vector{mutation(DomainEntityType::WorkspaceVariable, DomainOperation::Upsert, main_id, "fresh", 1),
                         mutation(DomainEntityType::WorkspaceVariable, DomainOperation::Upsert, main_id, "pl",
                                  revision_of("workspace_variables", "pl"))}));
  EXPECT_EQ(report.materialized.size(), 3u);
  EXPECT_EQ(revision_of("workspace_variables", "tok"), token_revision);
  EXPECT_EQ(text("SELECT value FROM workspace_variables WHERE id = 'tok'"), "local-secret");
  EXPECT_EQ(text("SELECT value FROM workspace_variables WHERE id = 'fresh'"), "");
  // A plain row taken over as a secret keeps its value and becomes secret.
  EXPECT_EQ(text("SELECT value || is_secret FROM workspace_variables WHERE id = 'pl'"), "p1");

  // A soft-deleted secret row gives its value to the revived row; Clear empties it.
  exec("UPDATE workspace_variables SET deleted_at = ?1 WHERE id = 'tok'", {kGone});
  page = {};
  page.workspace_variables = {
      item<VarApply>(var_record("tok", main_id, "API_TOKEN", ExternalVariableValue::preserve_local(), true))};
  report = apply_ok(page);
  // One more than before the page, since bringing the row back counts as a write even though its
  // value is kept.
  EXPECT_EQ(report.mutations.at(0).revision, token_revision + 1);
  EXPECT_EQ(text("SELECT value FROM workspace_variables WHERE id = 'tok' AND deleted_at IS NULL"), "local-secret");
  page = {};
  page.workspace_variables = {
      item<VarApply>(var_record("tok", main_id, "API_TOKEN", ExternalVariableValue::clear(), true))};
  report = apply_ok(page);
  // Clearing leaves an empty value, which is reported as missing.
  EXPECT_EQ(report.secret_outcomes.at(0).value_missing, true);
  EXPECT_EQ(text("SELECT value FROM workspace_variables WHERE id = 'tok'"), "");

  // A secret record that asks to set a value fails the page.
  page = {};
  page.workspace_variables = {
      item<VarApply>(var_record("tok", main_id, "API_TOKEN", ExternalVariableValue::set("x"), true))};
  EXPECT_EQ(apply_error(page).text(), "secret external values must use PreserveLocal or Clear");
}

TEST_F(ExternalApplyTest, VariableUpsertNormalisesSkipsAndDeletes) {
  // The key and description are trimmed, but the blanks inside the value are kept because they may
  // be part of it.
  auto record = var_record("v", main_id, "  KEY  ", ExternalVariableValue::set("  spaced  "));
  record.description = "  about  ";
  ExternalApplyPage page;
  page.workspace_variables = {item<VarApply>(record)};
  auto report = apply_ok(page);
  EXPECT_TRUE(report.secret_outcomes.empty());
  EXPECT_EQ(text("SELECT key || '|' || value || '|' || description FROM workspace_variables WHERE id = 'v'"),
            "KEY|  spaced  |about");
  // Equal after normalising; then a blank description becomes NULL (a change).
  record.key = "KEY";
  record.description = "about";
  page.workspace_variables = {item<VarApply>(record)};
  EXPECT_TRUE(apply_ok(page).mutations.empty());
  record.description = "   ";
  page.workspace_variables = {item<VarApply>(record)};
  // The upsert raises the revision from 1 to 2: NULL in place of "about" is a real change, unlike
  // the spelling of the key just before.
  EXPECT_EQ(apply_ok(page).mutations.at(0).revision, 2);
  EXPECT_EQ(scalar("SELECT description IS NULL FROM workspace_variables WHERE id = 'v'"), 1);

  // Dead or missing workspaces skip the record unchecked.
  std::string gone = add_workspace("Gone");
  exec("UPDATE workspaces SET deleted_at = ?1 WHERE id = ?2", {kGone, gone});
  // The first record has an empty key and tries to set a secret, and either would fail under a
  // live workspace. Here both records are skipped before those checks, and neither leaves a key or
  // a secret outcome.
  page.workspace_variables = {item<VarApply>(var_record("s1", gone, "", ExternalVariableValue::set("x"), true)),
                              item<VarApply>(var_record("s2", "missing", "k", ExternalVariableValue::clear()))};
  report = apply_ok(page);
  EXPECT_TRUE(report.materialized.empty());
  EXPECT_TRUE(report.secret_outcomes.empty());

  std::string wide_key;
  // Three bytes per character: 120 characters make 360 bytes, so the first key below passes only
  // if characters are counted, not bytes.
  for (int i = 0; i < 120; ++i) wide_key += "\xE2\x82\xAC";  // €
  const std::pair<std::string, std::string> keys[] = {
      {wide_key, ""},
      {wide_key + "x", "variable key must be 120 characters or fewer"},
      {" ", "variable key cannot be empty"},
      {"KEY", "DATABASE_ERROR"},  // taken by the live "v"
  };
  // An empty message means the page must succeed. The id is built from the key's byte length, 360,
  // 361, 1 and 3, so the four records never share an id and each tests its key alone.
  for (const auto& [k, message] : keys) {
    page.workspace_variables = {
        item<VarApply>(var_record("k-" + std::to_string(k.size()), main_id, k, ExternalVariableValue::set("1")))};
    auto result = apply(page);
    if (message.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      // The clash with the live "KEY" is compared by error code because its text comes from the
      // database; the other failures are compared by text.
      EXPECT_EQ(message == "DATABASE_ERROR" ? std::string(result.error().code()) : result.error().text(), message);
    }
  }

  // Deletes: a live row, then the same again (key only), then a missing one.
  page = {};
  // Items in a list take effect one after another, so the second delete already finds the row
  // deleted by the first.
  page.workspace_variables = {item<VarApply>(del(DomainEntityType::WorkspaceVariable, main_id, "v")),
                              item<VarApply>(del(DomainEntityType::WorkspaceVariable, main_id, "v")),
                              item<VarApply>(del(DomainEntityType::WorkspaceVariable, main_id, "nope"))};
  report = apply_ok(page);
  // Only the first delete wrote, raising the revision from 2 to 3, while all three keys are still
  // reported.
  EXPECT_EQ(report.mutations,
            std::vector{mutation(DomainEntityType::WorkspaceVariable, DomainOperation::Delete, main_id, "v", 3)});
  EXPECT_EQ(report.materialized.size(), 3u);
  EXPECT_EQ(text("SELECT deleted_at || updated_at FROM workspace_variables WHERE id = 'v'"),
            std::string(kGone) + kGone);
}

TEST_F(ExternalApplyTest, EnvironmentVariablesMoveSkipAndCheckTheirParentOnDelete) {
  std::string other = add_workspace("Other");
  // Two usable environments, one that will be deleted and one that belongs to another workspace.
  const std::pair<std::string, std::string> environments[] = {
      {"ea", main_id}, {"eb", main_id}, {"edead", main_id}, {"eother", other}};
  for (const auto& [id, ws] : environments) {
    exec("INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES (?1, ?2, ?1, ?3, "
         "?3)",
         {id, ws, kT1});
  }
  exec("UPDATE workspace_environments SET deleted_at = ?1 WHERE id = 'edead'", {kGone});

  ExternalApplyPage page;
  // The last three records point at a deleted environment, at one of another workspace and at
  // none. They are skipped, and "s1" shows that this happens before its empty key and its attempt
  // to set a secret are checked.
  page.workspace_environment_variables = {
      item<EnvVarApply>(env_var_record("x", main_id, "ea", "SECRET", ExternalVariableValue::preserve_local(), true)),
      item<EnvVarApply>(env_var_record("s1", main_id, "edead", "", ExternalVariableValue::set("x"), true)),
      item<EnvVarApply>(env_var_record("s2", main_id, "eother", "k", ExternalVariableValue::set("x"))),
      item<EnvVarApply>(env_var_record("s3", main_id, "none", "k", ExternalVariableValue::set("x")))};
  auto report = apply_ok(page);
  auto x_key = key(DomainEntityType::WorkspaceEnvironmentVariable, main_id, "x", "ea");
  EXPECT_EQ(report.mutations, std::vector{mutation(DomainEntityType::WorkspaceEnvironmentVariable,
                                                   DomainOperation::Upsert, main_id, "x", 1, "ea")});
  EXPECT_EQ(report.materialized, std::vector{x_key});
  // The new secret has no local value to preserve, so it is reported as missing. The outcome's key
  // includes the environment as parent.
  EXPECT_EQ(report.secret_outcomes, (std::vector<SecretMaterialOutcome>{{x_key, true}}));

  // Another environment moves the variable.
  page.workspace_environment_variables = {
      item<EnvVarApply>(env_var_record("x", main_id, "eb", "SECRET", ExternalVariableValue::preserve_local(), true))};
  report = apply_ok(page);
  // The row keeps its id and goes to revision 2, and the mutation already names the new
  // environment "eb" as parent.
  EXPECT_EQ(report.mutations, std::vector{mutation(DomainEntityType::WorkspaceEnvironmentVariable,
                                                   DomainOperation::Upsert, main_id, "x", 2, "eb")});
  EXPECT_EQ(text("SELECT environment_id FROM workspace_environment_variables WHERE id = 'x'"), "eb");

  // A delete naming another parent fails only on a live row.
  page.workspace_environment_variables = {
      item<EnvVarApply>(del(DomainEntityType::WorkspaceEnvironmentVariable, main_id, "x", "ea"))};
  EXPECT_EQ(apply_error(page).text(), "environment variable delete parent entity does not match local metadata");
  EXPECT_EQ(scalar("SELECT deleted_at IS NULL FROM workspace_environment_variables WHERE id = 'x'"), 1);
  // Without a parent: the mutation names the stored environment, the key stays as received.
  auto no_parent = del(DomainEntityType::WorkspaceEnvironmentVariable, main_id, "x");
  // The second delete names the wrong parent as well, but the first has already removed the live
  // row, so there is no live parent left to compare with and the page succeeds.
  page.workspace_environment_variables = {
      item<EnvVarApply>(no_parent),
      item<EnvVarApply>(del(DomainEntityType::WorkspaceEnvironmentVariable, main_id, "x", "ea"))};
  report = apply_ok(page);
  EXPECT_EQ(report.mutations, std::vector{mutation(DomainEntityType::WorkspaceEnvironmentVariable,
                                                   DomainOperation::Delete, main_id, "x", 3, "eb")});
  // These keys repeat what the page sent: no parent for the first, "ea" for the second. The
  // mutation above instead carries "eb", taken from the stored row.
  EXPECT_EQ(report.materialized,
            (std::vector{no_parent.key, key(DomainEntityType::WorkspaceEnvironmentVariable, main_id, "x", "ea")}));
}

// ---------------------------------------------------------------- the page

TEST_F(ExternalApplyTest, PageFrameOrderAndFailure) {
  // Not External: refused before anything is read.
  ExternalApplyPage page;
  // The record is valid, so the refusal below can be due only to the origin of the command.
  page.workspaces = {item<WsApply>(ws_record("w1", "One"))};
  for (CommandOrigin origin : {CommandOrigin::Local, CommandOrigin::System}) {
    ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
    auto refused = WorkspaceService::apply_external_page_on(*tx, CommandContext::make("test", origin), page);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(refused.error().text(), "external apply requires an External command context");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), 1);

  // An empty page and a page of other engines' lists give an empty report.
  EXPECT_EQ(apply_ok({}), ExternalApplyReport{});
  ExternalApplyPage foreign;
  // Lists that belong to other engines are passed over without an error, and their keys are not
  // reported here either.
  foreign.ssh_tasks = {core::domain::ExternalSshTaskApply{del(DomainEntityType::SshTask, main_id, "t")}};
  foreign.api_collections = {core::domain::ExternalApiCollectionApply{del(DomainEntityType::ApiCollection, "x", "y")}};
  EXPECT_EQ(apply_ok(foreign), ExternalApplyReport{});

  // Lists are applied workspaces, environments, workspace variables, environment variables,
  // whatever the children need: each finds its parent written by an earlier list.
  page = {};
  // The lists are filled in reverse of their dependencies. The environment variable needs the
  // environment, which needs the workspace, so the page succeeds as a whole only if the parents
  // are written first.
  page.workspace_environment_variables = {
      item<EnvVarApply>(env_var_record("ev", "w1", "e1", "k", ExternalVariableValue::set("1")))};
  page.workspace_variables = {item<VarApply>(var_record("wv", "w1", "k", ExternalVariableValue::set("1")))};
  page.workspace_environments = {item<EnvApply>(env_record("e1", "w1", "Dev"))};
  page.workspaces = {item<WsApply>(ws_record("w1", "One"))};
  auto report = apply_ok(page);
  std::vector<DomainEntityType> order;
  for (const auto& m : report.mutations) {
    order.push_back(m.key.entity_type);
    // The origin comes from the command context and is passed on to every mutation.
    EXPECT_EQ(m.origin, CommandOrigin::External);
  }
  EXPECT_EQ(order, (std::vector{DomainEntityType::Workspace, DomainEntityType::WorkspaceEnvironment,
                                DomainEntityType::WorkspaceVariable, DomainEntityType::WorkspaceEnvironmentVariable}));

  // A workspace deleted by the page is gone when its environments come.
  page = {};
  // The workspace list runs first, so "w1" is already deleted when the environment record is
  // reached, and that record is skipped instead of failing.
  page.workspaces = {item<WsApply>(del(DomainEntityType::Workspace, "w1", "w1"))};
  page.workspace_environments = {item<EnvApply>(env_record("e2", "w1", "Test"))};
  report = apply_ok(page);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environments WHERE id = 'e2'"), 0);

  // The third variable fails: the earlier items stay in the caller's transaction, only the
  // error comes back.
  page = {};
  page.workspaces = {item<WsApply>(ws_record("w2", "Two"))};
  page.workspace_variables = {item<VarApply>(var_record("a", "w2", "a", ExternalVariableValue::set("1"))),
                              item<VarApply>(var_record("b", "w2", "b", ExternalVariableValue::set("1"))),
                              item<VarApply>(var_record("c", "w2", "", ExternalVariableValue::set("1"))),
                              item<VarApply>(var_record("d", "w2", "d", ExternalVariableValue::set("1")))};
  // Calls the service on an open transaction instead of going through apply, so the partial writes
  // can still be seen after the failure. Undoing them is left to the caller.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  auto failed = WorkspaceService::apply_external_page_on(*tx, external, page);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "variable key cannot be empty");
  // Reads through the same transaction, because the writes are not committed.
  ASSERT_OK_AND_ASSIGN(auto written, tx->query_one("SELECT (SELECT COUNT(*) FROM workspaces WHERE id = 'w2') + "
                                                   "(SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = "
                                                   "'w2') AS n"));
  // One workspace plus the variables "a" and "b" make 3. "c" was refused, and "d" was not reached
  // because the page stops at the first error.
  EXPECT_EQ(written->i64("n").value(), 3);
}

}  // namespace
}  // namespace ostrel::workspace
