/*
 * Exercises the workspace engine's row functions against a database, then its pure name, policy
 * and clock helpers. The database tests seed rows through add_workspace or raw SQL, call the free
 * functions on a connection or transaction, and compare the returned rows, settings or error kind
 * and text. Some go on to the service, where behaviour differs from the row functions, as when a
 * stale active-workspace setting is repaired. Order matters within a test: later expectations
 * build on rows, soft deletes and settings left by earlier steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/core/text.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

using testing::failed_with;
using testing::WorkspaceRow;

// Fixture for the tests that need a database; the normalizer and clock tests use plain TEST
// because they touch no rows.
class WorkspaceRowsTest : public EngineTest {};

// Here n counts units, not bytes: 80 copies of a two-byte character give 160 bytes. Zero or a
// negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(WorkspaceRowsTest, GetSeesDeletedRowsOnlyWhenAsked) {
  exec("UPDATE workspaces SET deleted_at = '2025-02-01T00:00:00+00:00' WHERE id = ?1", {main_id});
  auto conn = db->acquire();
  // Must hold before any **conn below: the first star unwraps the result, the second reaches the
  // connection.
  ASSERT_TRUE(conn);
  EXPECT_TRUE(failed_with(get_workspace_on(**conn, main_id, false), ErrorKind::NotFound, "workspace"));
  ASSERT_OK_AND_ASSIGN(auto deleted, get_workspace_on(**conn, main_id, true));
  EXPECT_EQ(deleted.deleted_at, "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(deleted.name, "Main");
  // The service's get takes no flag and treats a soft-deleted row as missing, like
  // get_workspace_on with false.
  EXPECT_EQ(service->get(main_id).error().text(), "workspace");
}

// Expected order: the default, then opened workspaces with the latest opening first, then
// never-opened ones by ascending creation time. The active workspace is the one the setting names
// if it is live, otherwise the first listed.
TEST_F(WorkspaceRowsTest, StateOrdersDefaultThenOpenedThenOldestAndPicksActive) {
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  // Main: not default, never opened, created 2025-01-01.
  std::string newer = add_workspace(**conn, {.name = "Newer never opened", .created_at = "2025-03-01T00:00:00+00:00"});
  std::string older = add_workspace(**conn, {.name = "Older never opened", .created_at = "2024-06-01T00:00:00+00:00"});
  // Has the latest given creation date, yet must come second, which shows that the opening time
  // outranks the creation time.
  std::string opened = add_workspace(
      **conn,
      {.name = "Opened", .last_opened_at = "2025-04-01T10:00:00+00:00", .created_at = "2025-05-01T00:00:00+00:00"});
  std::string opened_earlier =
      add_workspace(**conn, {.name = "Opened earlier", .last_opened_at = "2025-03-31T10:00:00+00:00"});
  std::string fallback = add_workspace(**conn, {.name = "Default", .is_default = true});

  ASSERT_OK_AND_ASSIGN(auto state, state_on(**conn));
  std::vector<std::string> ids;
  for (const auto& w : state.workspaces) ids.push_back(w.id);
  // Among the never opened, June 2024 precedes Main's January 2025, which precedes March 2025.
  EXPECT_EQ(ids, (std::vector<std::string>{fallback, opened, opened_earlier, older, main_id, newer}));
  EXPECT_EQ(state.active_workspace_id, fallback);  // no setting: the first listed

  // The stored setting wins over list order: opened is second in the list but becomes active.
  ASSERT_OK(write_setting_on(**conn, kActiveWorkspaceSetting, opened));
  ASSERT_OK_AND_ASSIGN(state, state_on(**conn));
  EXPECT_EQ(state.active_workspace_id, opened);

  // A setting naming a soft-deleted workspace falls back to the first listed.
  exec("UPDATE workspaces SET deleted_at = '2025-06-01T00:00:00+00:00' WHERE id = ?1", {opened});
  ASSERT_OK_AND_ASSIGN(state, state_on(**conn));
  EXPECT_EQ(state.active_workspace_id, fallback);
  EXPECT_EQ(state.workspaces.size(), 5u);
  // state_on never writes; the service's state repairs the setting.
  EXPECT_EQ(read_setting_on(**conn, kActiveWorkspaceSetting).value(), opened);
  // Has to follow the read of the raw setting above, since this call replaces the stale id with
  // the fallback's.
  ASSERT_OK_AND_ASSIGN(auto repaired, service->state());
  EXPECT_EQ(repaired.active_workspace_id, fallback);
  EXPECT_EQ(read_setting_on(**conn, kActiveWorkspaceSetting).value(), fallback);
}

TEST_F(WorkspaceRowsTest, StateWithoutLiveWorkspaceIsNotFound) {
  // No WHERE clause, so every workspace row is soft-deleted, including the fixture's Main.
  exec("UPDATE workspaces SET deleted_at = '2025-02-01T00:00:00+00:00'");
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(failed_with(state_on(**conn), ErrorKind::NotFound, "workspace"));
}

TEST_F(WorkspaceRowsTest, SettingsUpsertKeepsOneRow) {
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  // A missing key is a successful read of an empty optional, not an error.
  EXPECT_EQ(read_setting_on(**conn, "active_workspace_id").value(), std::nullopt);
  // Seeds an old updated_at so that the write below can be seen to refresh the time as well as the
  // value.
  exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('active_workspace_id', 'a', "
       "'2000-01-01T00:00:00+00:00')");
  ASSERT_OK(write_setting_on(**conn, "active_workspace_id", "b"));
  EXPECT_EQ(read_setting_on(**conn, "active_workspace_id").value(), "b");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings WHERE key = 'active_workspace_id'"), 1);
  EXPECT_NE(text("SELECT updated_at FROM app_settings"), "2000-01-01T00:00:00+00:00");
}

TEST_F(WorkspaceRowsTest, CompanionRowsCarryTheTimestamp) {
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  std::string id = add_workspace(**conn, {.name = "Fresh", .created_at = "2025-07-08T09:10:11.123+00:00"});
  auto settings = (*conn)->query_one("SELECT layout_json, sync_status, revision, created_at, updated_at FROM "
                                     "workspace_settings WHERE workspace_id = ?1",
                                     {id});
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->text("layout_json").value(), "{}");
  EXPECT_EQ((*settings)->text("sync_status").value(), "local");
  EXPECT_EQ((*settings)->i64("revision").value(), 1);
  EXPECT_EQ((*settings)->text("created_at").value(), "2025-07-08T09:10:11.123+00:00");
  EXPECT_EQ((*settings)->text("updated_at").value(), "2025-07-08T09:10:11.123+00:00");
  auto local = (*conn)->query_one(
      "SELECT active_environment_id, created_at, updated_at FROM workspace_local_state WHERE workspace_id = ?1", {id});
  ASSERT_TRUE(local && *local);
  // A new workspace starts with no active environment, stored as NULL rather than as an empty
  // string.
  EXPECT_EQ((*local)->opt_text("active_environment_id").value(), std::nullopt);
  EXPECT_EQ((*local)->text("created_at").value(), "2025-07-08T09:10:11.123+00:00");
  EXPECT_EQ((*local)->text("updated_at").value(), "2025-07-08T09:10:11.123+00:00");

  // add_workspace has already created the companion rows, so a second insert for the same id fails
  // with a Database error instead of overwriting them.
  auto again = insert_workspace_companions(**conn, id, "2025-07-08T09:10:11+00:00");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);
}

TEST(WorkspaceNormalize, Names) {
  // Trimming affects the ends alone; the ideographic space inside the name is kept.
  EXPECT_EQ(normalize_name("  Team\u3000space \n").value(), "Team\u3000space");
  // The limit of 80 counts characters: this name is 160 bytes in UTF-8 and still passes.
  EXPECT_EQ(normalize_name(repeat("\u00e4", 80)).value(), repeat("\u00e4", 80));
  struct Case {
    std::string name;
    std::string message;
  };
  // The no-break space and the em space count as blank, so a name made of them is empty after
  // trimming. The two 81-character names differ in byte length but fail alike.
  const Case cases[] = {
      {"", "workspace name cannot be empty"},
      {" \t\u00a0\u2003", "workspace name cannot be empty"},
      {repeat("\u00e4", 81), "workspace name must be 80 characters or fewer"},
      {repeat("a", 81), "workspace name must be 80 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto r = normalize_name(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(WorkspaceNormalize, PolicyAndEnvironmentType) {
  const std::string policy_error =
      "workspace mcp_policy must be one of: auto, disabled, read_only, guarded, full_access";
  const std::string type_error = "workspace environment_type must be one of: dev, test, prod";
  // Input is trimmed and lower-cased before it is matched; empty, blank or absent input yields the
  // default.
  EXPECT_EQ(normalize_mcp_policy("  Read_Only ").value(), "read_only");
  EXPECT_EQ(normalize_mcp_policy("").value(), "auto");
  EXPECT_EQ(normalize_mcp_policy("   ").value(), "auto");
  EXPECT_EQ(normalize_mcp_policy(std::nullopt).value(), "auto");
  EXPECT_EQ(normalize_mcp_policy("FULL_ACCESS").value(), "full_access");
  // Matching is exact after that folding, so a missing underscore is an error and does not fall
  // back to auto.
  EXPECT_EQ(normalize_mcp_policy("readonly").error().text(), policy_error);
  EXPECT_EQ(normalize_environment_type("PROD").value(), "prod");
  EXPECT_EQ(normalize_environment_type(std::nullopt).value(), "dev");
  EXPECT_EQ(normalize_environment_type(" ").value(), "dev");
  EXPECT_EQ(normalize_environment_type("staging").error().text(), type_error);
  EXPECT_EQ(normalize_environment_type("staging").error().kind(), ErrorKind::Validation);
}

TEST_F(WorkspaceRowsTest, NameUniquenessFoldsAsciiOnly) {
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  add_workspace(**conn, {.name = "WORK"});
  std::string deleted = add_workspace(**conn, {.name = "Old"});
  exec("UPDATE workspaces SET deleted_at = '2025-02-01T00:00:00+00:00' WHERE id = ?1", {deleted});
  add_workspace(**conn, {.name = "\u00e4rger"});

  // The message quotes the requested spelling, not the stored "WORK".
  EXPECT_TRUE(failed_with(assert_name_unique_on(**conn, "work", std::nullopt), ErrorKind::Validation,
                          "workspace name already exists: work"));
  EXPECT_TRUE(assert_name_unique_on(**conn, "main", main_id));  // its own name
  // Without an id to exempt, the same name collides with the stored "Main".
  EXPECT_FALSE(assert_name_unique_on(**conn, "main", std::nullopt));
  EXPECT_TRUE(assert_name_unique_on(**conn, "old", std::nullopt));  // deleted rows do not count
  EXPECT_TRUE(assert_name_unique_on(**conn, "\u00c4rger", std::nullopt));  // only ASCII folds
}

TEST_F(WorkspaceRowsTest, FieldUpdatesBumpRevisionAndReportIt) {
  // All steps share this transaction, so changed_workspace sees the updates before any commit.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"name", "Renamed"}, {"mcp_policy", "guarded"}, {"environment_type", "prod"}}) {
    ASSERT_OK(update_workspace_field(*tx, field, value, main_id));
  }
  ASSERT_OK_AND_ASSIGN(auto changed, changed_workspace(*tx, context, main_id));
  EXPECT_EQ(changed.value.name, "Renamed");
  EXPECT_EQ(changed.value.mcp_policy, "guarded");
  EXPECT_EQ(changed.value.environment_type, "prod");
  // Three single-field updates leave the row at revision 4, and the mutation must report that same
  // number.
  EXPECT_EQ(changed.value.revision, 4);
  ASSERT_EQ(changed.mutations.size(), 1u);
  const auto& m = changed.mutations[0];
  EXPECT_EQ(m.key.entity_type, core::domain::DomainEntityType::Workspace);
  // A workspace is its own scope: workspace and entity id are equal, and there is no parent.
  EXPECT_EQ(m.key.workspace_id, main_id);
  EXPECT_EQ(m.key.entity_id, main_id);
  EXPECT_EQ(m.key.parent_entity_id, std::nullopt);
  EXPECT_EQ(m.revision, 4);
  EXPECT_EQ(m.operation, core::domain::DomainOperation::Upsert);
  EXPECT_EQ(m.origin, context.origin);

  // Field names are matched case-sensitively, so "Name" is refused although "name" is accepted.
  EXPECT_TRUE(
      failed_with(update_workspace_field(*tx, "Name", "x", main_id), ErrorKind::Config, "unsupported workspace field"));
  // The error kind is Database, not the normalizers' Validation: update_workspace_field does not
  // validate the value as they do, so callers should normalize first. The transaction remains
  // usable for the steps after this failure.
  auto bad_value = update_workspace_field(*tx, "mcp_policy", "everything", main_id);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().kind(), ErrorKind::Database);

  ASSERT_OK(tx->execute("UPDATE workspaces SET deleted_at = '2025-02-01T00:00:00+00:00' WHERE id = ?1", {main_id}));
  EXPECT_TRUE(failed_with(update_workspace_field(*tx, "name", "Again", main_id), ErrorKind::NotFound, "workspace"));
}

// Unlike assert_name_unique_on, bundle_name_on folds case beyond ASCII, and it resolves a clash
// with a numbered suffix instead of failing.
TEST_F(WorkspaceRowsTest, BundleNamesFoldFullUnicode) {
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  add_workspace(**conn, {.name = "API"});
  add_workspace(**conn, {.name = "api (Copy 1)"});
  add_workspace(**conn, {.name = "\u00e4rger"});
  std::string long_name = repeat("x", 74) + "\u00c9";  // 75 characters
  add_workspace(**conn, {.name = long_name});

  // "Api" clashes with "API" and "Api (Copy 1)" with "api (Copy 1)", so number 2 is the first
  // free. The result keeps the requested spelling, trimmed.
  EXPECT_EQ(WorkspaceService::bundle_name_on(**conn, "  Api ").value(), "Api (Copy 2)");
  EXPECT_EQ(WorkspaceService::bundle_name_on(**conn, "\u00c4rger").value(), "\u00c4rger (Copy 1)");
  EXPECT_EQ(WorkspaceService::bundle_name_on(**conn, "Fresh").value(), "Fresh");
  // Adding the 9-character suffix to all 75 characters would give 84, over the limit of 80. The
  // stem is cut to 60 first, giving 69.
  EXPECT_EQ(WorkspaceService::bundle_name_on(**conn, repeat("X", 74) + "\u00e9").value(),
            repeat("X", 60) + " (Copy 1)");
  EXPECT_EQ(WorkspaceService::bundle_name_on(**conn, " ").error().text(), "workspace name cannot be empty");
}

TEST_F(WorkspaceRowsTest, BundleNameGivesUpAfterAllCopies) {
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  // The recursion yields 1 to 100000, occupying "Full (Copy 1)" through "Full (Copy 100000)". With
  // the plain name taken by the next insert, the search must end in an error rather than try a
  // higher number.
  ASSERT_OK(tx->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO workspaces (id, name, created_at, updated_at) "
      "SELECT 'w' || i, 'Full (Copy ' || i || ')', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n"));
  ASSERT_OK(tx->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w0', 'full', "
                        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')"));
  EXPECT_TRUE(failed_with(WorkspaceService::bundle_name_on(*tx, "Full"), ErrorKind::Validation,
                          "WORKSPACE_BUNDLE_NAME_UNAVAILABLE"));
}

TEST(WorkspaceClock, Rfc3339NowUsesZeroOffsetAndShortFractions) {
  // Repeated because the length of the fraction can vary with the instant sampled.
  for (int i = 0; i < 20; ++i) {
    std::string now = WorkspaceService::rfc3339_now();
    ASSERT_TRUE(now.ends_with("+00:00")) << now;
    std::size_t fraction = 0;
    // Digits between the dot and the 6-character offset. For "2025-07-08T09:10:11.123+00:00" the
    // size is 29 and the dot is at 19, so 29 - 6 - 19 - 1 = 3. Without a dot the count stays 0.
    if (auto dot = now.find('.'); dot != std::string::npos) fraction = now.size() - 6 - dot - 1;
    EXPECT_TRUE(fraction == 0 || fraction == 3 || fraction == 6 || fraction == 9) << now;
  }
}

}  // namespace
}  // namespace ostrel::workspace
