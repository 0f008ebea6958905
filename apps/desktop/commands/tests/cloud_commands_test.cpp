// The account and sync commands through the dispatcher, against the scripted account API and
// the HTTPS test sync server, on a real data folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>

#include "cloud_fixture.hpp"
#include "ostrel/account/stores.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"

namespace ostrel::desktop::testing {
namespace {

using core::json::to_string;

class AccountCommandsTest : public CloudCommandsTest {
 protected:
  // A write lock held from outside fails the store after this, not after the program's 5 s.
  AccountCommandsTest() { store_busy_timeout = std::chrono::milliseconds(200); }
};

TEST_F(AccountCommandsTest, SignInThroughTheBrowserAndTheDeepLink) {
  // No browser: the pending sign-in is dropped again.
  shell.open_url_failure = "no handler for https";
  auto refused = call("account_begin_sign_in");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.text(),
      R"({"code":"browser_open_failed","message":"failed to open the account sign-in page: io error: no handler for https"})");
  EXPECT_EQ(to_string(call("account_get_state")["account"]), R"({"kind":"signedOut"})");
  shell.open_url_failure.reset();

  const std::string first = begin_sign_in();
  const std::string second = begin_sign_in();
  ASSERT_NE(first, second);
  EXPECT_TRUE(shell.opened().back().starts_with("https://accounts.example.test/")) << shell.opened().back();
  // While a sign-in waits nothing is asked and the sync store is left alone.
  EXPECT_EQ(call("account_get_state").text(), R"({"account":{"kind":"signingIn"},"syncContext":{"kind":"inactive"}})");
  EXPECT_TRUE(api.seen().empty());

  auto args_refused = call("account_handle_deep_link", R"({"url":5})");
  EXPECT_FALSE(args_refused.ok);
  EXPECT_EQ(deep_link(second, "elsewhere/callback")["code"].as_string(), "invalid_deep_link");
  EXPECT_EQ(deep_link(first)["code"].as_string(), "state_mismatch");

  api.script({{200, session_json()}, {200, profile_json()}});
  auto signed_in = deep_link(second);
  ASSERT_TRUE(signed_in.ok) << signed_in.text();
  EXPECT_EQ(dig(signed_in.value, {"account", "kind"}).as_string(), "signedIn");
  EXPECT_EQ(dig(signed_in.value, {"account", "profile", "id"}).as_string(), "acc-1");
  EXPECT_EQ(to_string(signed_in["syncContext"]), R"({"kind":"ready"})");
  EXPECT_EQ(text("SELECT active_account_id FROM cloud_sync_runtime_context"), "acc-1");

  auto state_now = call("account_get_state");
  EXPECT_EQ(dig(state_now.value, {"account", "kind"}).as_string(), "signedIn");
  EXPECT_EQ(to_string(state_now["syncContext"]), R"({"kind":"ready"})");
}

TEST_F(AccountCommandsTest, SignOutPausesTheSyncedWorkspaces) {
  sign_in();
  const std::string ws = active_workspace();
  ASSERT_TRUE(on("cloud_sync_enable", ws).ok);
  ASSERT_EQ(binding_cell(ws, "state"), "active");

  // The revocation fails: sign-out still succeeds, locally and in the sync store.
  api.script({{503, ""}});
  auto out = call("account_sign_out");
  ASSERT_TRUE(out.ok) << out.text();
  EXPECT_EQ(out.text(), R"({"kind":"signedOut"})");
  EXPECT_FALSE(secrets.get_named_secret(account::kSessionScope, account::kSessionKey).has_value());
  EXPECT_EQ(binding_cell(ws, "state"), "paused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_runtime_context WHERE active_account_id IS NOT NULL"), 0);
  EXPECT_EQ(call("account_get_state").text(), R"({"account":{"kind":"signedOut"},"syncContext":{"kind":"inactive"}})");
  // Signed out, every sync command answers the same refusal.
  EXPECT_EQ(on("cloud_sync_status", ws).text(),
            R"({"code":"cloud_sync_unauthorized","message":"Cloud Sync requires a valid desktop session."})");

  // Signing in again restores the paused binding.
  sign_in();
  EXPECT_NE(binding_cell(ws, "state"), "paused");
}

TEST_F(AccountCommandsTest, SignOutWhileTheDatabaseIsLockedPausesLater) {
  sign_in();
  const std::string ws = active_workspace();
  ASSERT_TRUE(on("cloud_sync_enable", ws).ok);
  runtime->service.wait_for_detached_tasks();
  ASSERT_EQ(binding_cell(ws, "state"), "active");
  const auto generation = std::stoll(binding_cell(ws, "generation"));
  const auto context_generation = scalar("SELECT generation FROM cloud_sync_runtime_context");
  auto untouched = [&] {
    EXPECT_EQ(binding_cell(ws, "state"), "active");
    EXPECT_EQ(binding_cell(ws, "sync_enabled"), "1");
    EXPECT_EQ(std::stoll(binding_cell(ws, "generation")), generation);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_account_binding_pause_reasons"), 0);
    EXPECT_EQ(text("SELECT active_account_id FROM cloud_sync_runtime_context"), "acc-1");
    EXPECT_EQ(scalar("SELECT generation FROM cloud_sync_runtime_context"), context_generation);
  };

  // Another program holds the write lock of the data file.
  auto holder = core::sqlite::Connection::open(file->connect_options().filename, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder) << holder.error().message();
  sqlite3_busy_timeout(holder->handle(), 5000);
  ASSERT_TRUE(holder->exec_script("BEGIN IMMEDIATE"));

  // The session is gone and revoked; the sync store is left as it was.
  api.script({{204, ""}});
  auto out = call("account_sign_out");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.text(), R"({"code":"sign_out_sync_deactivation_failed",)"
                        R"("message":"Signed out locally, but Cloud Sync storage could not be paused."})");
  EXPECT_FALSE(secrets.get_named_secret(account::kSessionScope, account::kSessionKey).has_value());
  ASSERT_FALSE(api.seen().empty());
  EXPECT_EQ(api.seen().back().method, "DELETE");
  untouched();
  EXPECT_EQ(on("cloud_sync_status", ws)["code"].as_string(), "cloud_sync_unauthorized");
  // A state query meanwhile says signed out and that the store is still behind.
  EXPECT_EQ(call("account_get_state").text(),
            R"({"account":{"kind":"signedOut"},"syncContext":{"kind":"error","code":"cloud_sync_storage_failed"}})");
  untouched();

  // Released: the next query pauses what sign-out could not.
  ASSERT_TRUE(holder->exec_script("ROLLBACK"));
  EXPECT_EQ(call("account_get_state").text(), R"({"account":{"kind":"signedOut"},"syncContext":{"kind":"inactive"}})");
  EXPECT_EQ(binding_cell(ws, "state"), "paused");
  EXPECT_EQ(binding_cell(ws, "sync_enabled"), "0");
  EXPECT_EQ(std::stoll(binding_cell(ws, "generation")), generation + 1);
  EXPECT_EQ(text("SELECT previous_state FROM cloud_sync_account_binding_pause_reasons WHERE local_workspace_id = '" +
                 ws + "'"),
            "active");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_runtime_context WHERE active_account_id IS NOT NULL"), 0);

  // Signing in again takes the binding up where it was.
  sign_in();
  runtime->service.wait_for_detached_tasks();
  EXPECT_EQ(binding_cell(ws, "state"), "active");
  EXPECT_EQ(binding_cell(ws, "sync_enabled"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_account_binding_pause_reasons"), 0);
}

TEST_F(AccountCommandsTest, ADamagedInstallationIdIsKeptAndExplained) {
  ASSERT_TRUE(secrets.put_named_secret(account::kInstallationScope, account::kInstallationKey, "not an id"));
  auto refused = call("account_begin_sign_in");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused["code"].as_string(), "corrupt_installation_id");
  EXPECT_NE(refused["message"].as_string().find("delete that keychain entry"), std::string::npos)
      << refused["message"].as_string();
  EXPECT_EQ(*secrets.get_named_secret(account::kInstallationScope, account::kInstallationKey), "not an id");
  EXPECT_TRUE(shell.opened().empty());
}

class SyncCommandsTest : public CloudCommandsTest {
 protected:
  void SetUp() override {
    CloudCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in();
  }
  std::string add_variables(const std::string& ws) {
    auto replaced = call("workspace_variables_replace", R"({"workspaceId":")" + ws +
                                                            R"(","variables":[{"key":"host","value":"a.test"},)"
                                                            R"({"key":"token","value":"s3cret","isSecret":true}]})");
    EXPECT_TRUE(replaced.ok) << replaced.text();
    return replaced.value.as_array()[0].find("id")->as_string();
  }
};

TEST_F(SyncCommandsTest, EnableCreatesTheCloudWorkspaceAndTheFirstOutbox) {
  const std::string ws = active_workspace();
  add_variables(ws);
  const std::string unbound =
      R"({"binding":null,"pendingCount":0,"uncertainCount":0,"inFlightCount":0,)"
      R"("deadCount":0,"deadLetters":[],"conflictCount":0,"running":false,"heldEntities":[],"heldCount":0,)"
      R"("secretNotices":[]})";
  EXPECT_EQ(on("cloud_sync_status", ws).text(), unbound);
  EXPECT_EQ(on("cloud_sync_diagnostics", ws).text(), "null");
  EXPECT_EQ(on("cloud_sync_disable", ws)["code"].as_string(), "cloud_sync_not_found");

  // With the switch off: bound and queued, nothing sent.
  EXPECT_EQ(call("cloud_sync_global_status").text(), "true");
  ASSERT_TRUE(call("cloud_sync_set_global_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(call("cloud_sync_global_status").text(), "false");
  auto enabled = on("cloud_sync_enable", ws);
  ASSERT_TRUE(enabled.ok) << enabled.text();
  EXPECT_EQ(enabled.text(), "null");
  EXPECT_EQ(binding_cell(ws, "state"), "uploading");
  const std::string queued = binding_cell(ws, "initial_total");
  EXPECT_EQ(queued, "3");  // the workspace and its two variables
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_outbox WHERE status = 'pending'"), 3);
  EXPECT_EQ(on("cloud_sync_now", ws).text(), "null");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_attempts"), 0);
  const std::string cloud = binding_cell(ws, "cloud_workspace_id");
  EXPECT_EQ(server->current_cursor(cloud), 0);

  // The switch on: the run pushes the initial upload.
  ASSERT_TRUE(call("cloud_sync_set_global_enabled", R"({"enabled":true})").ok);
  runtime->service.wait_for_detached_tasks();
  auto now = on("cloud_sync_now", ws);
  ASSERT_TRUE(now.ok) << now.text();
  EXPECT_EQ(binding_cell(ws, "state"), "active");
  EXPECT_EQ(server->current_cursor(cloud), 3);
  auto status = on("cloud_sync_status", ws);
  EXPECT_EQ(status["pendingCount"].as_i64(), 0);
  EXPECT_EQ(dig(status.value, {"binding", "cloudWorkspaceId"}).as_string(), cloud);
  auto diagnostics = on("cloud_sync_diagnostics", ws);
  EXPECT_EQ(diagnostics["remoteWorkspaceId"].as_string(), cloud);
  EXPECT_TRUE(diagnostics["lastPushAt"].is_string()) << diagnostics.text();
  EXPECT_TRUE(diagnostics["recentEvents"].is_array());

  // Disable twice, then enable again: an uploaded binding reconciles.
  const auto generation = std::stoll(binding_cell(ws, "generation"));
  ASSERT_TRUE(on("cloud_sync_disable", ws).ok);
  ASSERT_TRUE(on("cloud_sync_disable", ws).ok);
  EXPECT_EQ(binding_cell(ws, "state"), "paused");
  EXPECT_EQ(std::stoll(binding_cell(ws, "generation")), generation + 2);
  EXPECT_TRUE(call("cloud_sync_all").ok);  // a paused binding is not synced
  ASSERT_TRUE(on("cloud_sync_enable", ws).ok);
  EXPECT_EQ(binding_cell(ws, "state"), "active");

  // A local edit is queued by the bus and pushed by the next run.
  add_variables(ws);
  EXPECT_GT(on("cloud_sync_status", ws)["pendingCount"].as_i64(), 0);
  ASSERT_TRUE(call("cloud_sync_all").ok);
  EXPECT_EQ(on("cloud_sync_status", ws)["pendingCount"].as_i64(), 0);
}

TEST_F(SyncCommandsTest, SyncAllRunsEveryWorkspaceAndAnswersTheOneThatFailed) {
  const std::string first = active_workspace();
  core::json::Value args = core::json::Value::object();
  args.insert("name", "Second");
  auto created = call_with("workspace_create", std::move(args));
  ASSERT_TRUE(created.ok) << created.text();
  const std::string second = created["id"].as_string();
  for (const auto& ws : {first, second}) {
    auto enabled = on("cloud_sync_enable", ws);
    ASSERT_TRUE(enabled.ok) << enabled.text();
    ASSERT_EQ(binding_cell(ws, "state"), "active");
  }
  runtime->service.wait_for_detached_tasks();
  const std::string first_cloud = binding_cell(first, "cloud_workspace_id");
  const std::string second_cloud = binding_cell(second, "cloud_workspace_id");
  const auto first_cursor = server->current_cursor(first_cloud).value_or(-1);

  // Both have local changes; the second's cloud workspace is deleted on the service.
  add_variables(first);
  add_variables(second);
  server->delete_workspace(second_cloud);
  auto all = call("cloud_sync_all");
  ASSERT_FALSE(all.ok);
  EXPECT_EQ(all.text(), R"({"code":"cloud_sync_workspace_deleted",)"
                        R"("message":"The cloud workspace was deleted. Local changes were preserved."})");

  // The first workspace's run went through all the same.
  EXPECT_EQ(server->current_cursor(first_cloud), first_cursor + 2);
  auto done = on("cloud_sync_status", first);
  EXPECT_EQ(done["pendingCount"].as_i64(), 0);
  EXPECT_EQ(dig(done.value, {"binding", "state"}).as_string(), "active");
  EXPECT_TRUE(dig(done.value, {"binding", "lastError"}).is_null()) << done.text();
  EXPECT_EQ(dig(done.value, {"binding", "consecutiveFailureCount"}).as_i64(), 0);
  // The second one's failure is recorded on its binding, and its changes wait.
  auto failed = on("cloud_sync_status", second);
  EXPECT_EQ(failed["pendingCount"].as_i64(), 2);
  EXPECT_EQ(dig(failed.value, {"binding", "state"}).as_string(), "error");
  EXPECT_EQ(dig(failed.value, {"binding", "lastError"}).as_string(), "cloud_sync_workspace_deleted");
  EXPECT_EQ(dig(failed.value, {"binding", "consecutiveFailureCount"}).as_i64(), 1);
}

TEST_F(SyncCommandsTest, CloudWorkspacesListedWithNamesAndDownloadRefusals) {
  const std::string ws = active_workspace();
  ASSERT_TRUE(on("cloud_sync_enable", ws).ok);
  const std::string cloud = binding_cell(ws, "cloud_workspace_id");
  const std::string empty = server->add_workspace("acc-1", "root-elsewhere");

  auto listed = call("cloud_sync_list_workspaces");
  ASSERT_TRUE(listed.ok) << listed.text();
  std::map<std::string, std::string> names;
  for (const auto& w : listed.value.as_array()) {
    const auto* name = w.find("name");
    names[w.find("cloudWorkspaceId")->as_string()] = name->is_null() ? "(none)" : name->as_string();
  }
  // Named by the local workspace of its root; the other has no local copy and no snapshot name.
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {cloud, text("SELECT name FROM workspaces WHERE id = '" + ws + "'")}, {empty, "(none)"}}));

  const auto before = server->requests().size();
  auto cancelled = call("cloud_sync_download", R"({"cloudWorkspaceId":")" + empty + R"(","decision":"cancel"})");
  EXPECT_EQ(cancelled["code"].as_string(), "cloud_sync_safe_replace_unavailable");
  EXPECT_EQ(server->requests().size(), before) << "a cancelled download asks nothing";
  EXPECT_FALSE(call("cloud_sync_download", R"({"cloudWorkspaceId":"x","decision":"later"})").ok);
  for (const auto& [id, code] : std::vector<std::pair<std::string, std::string>>{
           {cloud, "cloud_sync_invalid_data"}, {"cw-unknown", "cloud_sync_not_found"}}) {
    auto refused =
        call("cloud_sync_download", R"({"cloudWorkspaceId":")" + id + R"(","decision":"downloadToNewWorkspace"})");
    EXPECT_EQ(refused["code"].as_string(), code) << id;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_snapshot_staging"), 0);
}

TEST_F(SyncCommandsTest, EnableRefusesACloudWorkspaceThatHoldsData) {
  const std::string ws = active_workspace();
  // The server hands back a workspace that already has changes.
  server->fault(ostrel::testing::SyncRoute::Workspaces,
                ostrel::testing::SyncFault::reply(
                    201, R"({"cloudWorkspaceId":"cw-full","rootEntityId":")" + ws +
                             R"(","name":null,"currentCursor":3,"createdAt":"2026-01-01T00:00:00Z",)"
                             R"("updatedAt":"2026-01-01T00:00:00Z"})"));
  auto refused = on("cloud_sync_enable", ws);
  EXPECT_EQ(refused.text(), R"({"code":"cloud_sync_cloud_workspace_not_empty","message":"The cloud workspace )"
                            R"(already contains data. This version will not overwrite or merge it."})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_workspace_bindings"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_workspace_ownership"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_outbox"), 0);
}

// One workspace synced to both devices; each renames it in turn.
class TwoDeviceTest : public CloudCommandsTest {
 protected:
  void SetUp() override {
    CloudCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in();
    ws = active_workspace();
    ASSERT_TRUE(call("workspace_rename", R"({"workspaceId":")" + ws + R"(","name":"Shared"})").ok);
    auto enabled = on("cloud_sync_enable", ws);
    ASSERT_TRUE(enabled.ok) << enabled.text();
    cloud = binding_cell(ws, "cloud_workspace_id");
    other = std::make_unique<SecondDevice>();
    other->start(*server);
    if (HasFatalFailure()) return;
    auto downloaded = sync::download_workspace(other->service(), cloud, sync::DownloadDecision::DownloadToNewWorkspace);
    ASSERT_TRUE(downloaded) << sync::sync_error_code(downloaded.error());
    ASSERT_EQ(*downloaded, ws);
  }
  // Both devices rename the workspace; the second one's change reaches the service first.
  void rename_on_both(const std::string& here, const std::string& there) {
    ASSERT_TRUE(bus::WorkspaceCommands(*other->bus).rename_workspace(ws, there));
    ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
    ASSERT_TRUE(call("workspace_rename", R"({"workspaceId":")" + ws + R"(","name":")" + here + R"("})").ok);
    auto run = on("cloud_sync_now", ws);
    ASSERT_FALSE(run.ok);
    EXPECT_EQ(run["code"].as_string(), "cloud_sync_conflict");
  }
  std::string name_here() { return text("SELECT name FROM workspaces WHERE id = '" + ws + "'"); }
  std::string name_there() {
    auto row = other->file->query_one("SELECT name FROM workspaces WHERE id = ?1", {ws});
    return row && *row ? *(*row)->text("name") : std::string();
  }
  std::string entity() { return R"(,"entityType":"workspace","entityId":")" + ws + '"'; }

  // Made after the first device's start-up, which reads the data folder from the environment.
  std::unique_ptr<SecondDevice> other;
  std::string ws;
  std::string cloud;
};

TEST_F(TwoDeviceTest, AConflictSettledEitherWay) {
  rename_on_both("Here", "There");
  auto listed = on("cloud_sync_conflicts", ws);
  ASSERT_TRUE(listed.ok) << listed.text();
  ASSERT_EQ(listed.value.size(), 1u) << listed.text();
  const auto& view = listed.value.as_array()[0];
  EXPECT_EQ(view.find("entityType")->as_string(), "workspace");
  EXPECT_EQ(view.find("operation")->as_string(), "upsert");
  EXPECT_EQ(dig(view, {"localPayload", "name"}).as_string(), "Here");
  EXPECT_EQ(dig(view, {"remotePayload", "name"}).as_string(), "There");
  EXPECT_TRUE(view.find("localSecretPresent")->is_null());
  EXPECT_EQ(on("cloud_sync_status", ws)["conflictCount"].as_i64(), 1);

  // Keep local: pushed over the service's version, and the other device takes it.
  auto kept = on("cloud_sync_keep_local", ws, entity());
  ASSERT_TRUE(kept.ok) << kept.text();
  EXPECT_EQ(on("cloud_sync_conflicts", ws).text(), "[]");
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  EXPECT_EQ(name_there(), "Here");

  // Use remote: the other device's name is written here; nothing is pushed.
  rename_on_both("Mine", "Theirs");
  auto taken = on("cloud_sync_use_remote", ws, entity());
  ASSERT_TRUE(taken.ok) << taken.text();
  EXPECT_EQ(name_here(), "Theirs");
  EXPECT_EQ(on("cloud_sync_conflicts", ws).text(), "[]");
  EXPECT_EQ(on("cloud_sync_status", ws)["pendingCount"].as_i64(), 0);
  ASSERT_TRUE(on("cloud_sync_now", ws).ok);
  EXPECT_EQ(binding_cell(ws, "state"), "active");

  // Resolving what is not in conflict, or an unknown kind.
  EXPECT_EQ(on("cloud_sync_use_remote", ws, entity())["code"].as_string(), "cloud_sync_not_found");
  auto bad_kind = on("cloud_sync_keep_local", ws, R"(,"entityType":"folder","entityId":"x")");
  ASSERT_FALSE(bad_kind.ok);
  EXPECT_NE(bad_kind.text().find("unsupported sync entity type"), std::string::npos) << bad_kind.text();
}

// One conflict kept from here while another remains waits; settling the last one with the
// cloud's version uploads the kept change at once.
TEST_F(TwoDeviceTest, SettlingTheLastConflictUploadsWhatWasKeptBefore) {
  auto created =
      call("workspace_variable_create", R"({"workspaceId":")" + ws + R"(","input":{"key":"region","value":"eu"}})");
  ASSERT_TRUE(created.ok) << created.text();
  const std::string variable = created["id"].as_string();
  ASSERT_TRUE(on("cloud_sync_now", ws).ok);
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  core::models::WorkspaceVariableInput there;
  there.key = "region";
  there.value = "us";
  ASSERT_TRUE(bus::WorkspaceCommands(*other->bus).workspace_variable_update(ws, variable, there));
  ASSERT_TRUE(call("workspace_variable_update", R"({"workspaceId":")" + ws + R"(","variableId":")" + variable +
                                                    R"(","input":{"key":"region","value":"ap"}})")
                  .ok);
  rename_on_both("Here", "There");
  ASSERT_EQ(on("cloud_sync_conflicts", ws).value.size(), 2u);

  // The kept name and this computer's edit of the variable both wait behind the conflict left.
  ASSERT_TRUE(on("cloud_sync_keep_local", ws, entity()).ok);
  EXPECT_EQ(on("cloud_sync_status", ws)["pendingCount"].as_i64(), 2);
  auto taken = on("cloud_sync_use_remote", ws, R"(,"entityType":"workspaceVariable","entityId":")" + variable + '"');
  ASSERT_TRUE(taken.ok) << taken.text();
  EXPECT_EQ(on("cloud_sync_status", ws)["pendingCount"].as_i64(), 0);
  EXPECT_EQ(binding_cell(ws, "state"), "active");
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  EXPECT_EQ(name_there(), "Here");
}

// The other device deletes collection "Billing" and makes a new "Billing"; this one renames
// the old one in letter case only. Keeping this computer's version would give the cloud two
// live collections of one name: it is refused until this one takes another name.
TEST_F(TwoDeviceTest, KeepingACollectionWhoseNameTheCloudGaveAnotherIsRefusedUntilRenamed) {
  auto created = call("api_collection_create", R"({"workspaceId":")" + ws + R"(","name":"Billing"})");
  ASSERT_TRUE(created.ok) << created.text();
  const std::string old_id = created["id"].as_string();
  ASSERT_TRUE(on("cloud_sync_now", ws).ok);
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  ASSERT_TRUE(bus::ApiCommands(*other->bus).api_collection_delete(ws, old_id));
  auto fresh = bus::ApiCommands(*other->bus).api_collection_create(ws, "Billing");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  const std::string rename = R"({"workspaceId":")" + ws + R"(","collectionId":")" + old_id + R"(","name":")";
  ASSERT_TRUE(call("api_collection_rename", rename + R"(BILLING"})").ok);
  auto run = on("cloud_sync_now", ws);
  ASSERT_FALSE(run.ok);
  EXPECT_EQ(run["code"].as_string(), "cloud_sync_conflict");

  const std::string entity = R"(,"entityType":"apiCollection","entityId":")" + old_id + '"';
  auto kept = on("cloud_sync_keep_local", ws, entity);
  ASSERT_FALSE(kept.ok) << kept.text();
  EXPECT_EQ(kept["code"].as_string(), "cloud_sync_keep_local_name_taken");
  EXPECT_EQ(on("cloud_sync_status", ws)["conflictCount"].as_i64(), 1);

  ASSERT_TRUE(call("api_collection_rename", rename + R"(Billing here"})").ok);
  kept = on("cloud_sync_keep_local", ws, entity);
  ASSERT_TRUE(kept.ok) << kept.text();
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  const std::string live = "SELECT group_concat(id || '=' || name, ' ') FROM (SELECT id, name FROM api_collections"
                           " WHERE workspace_id = '" +
                           ws + "' AND deleted_at IS NULL ORDER BY name)";
  EXPECT_EQ(text(live), fresh->id + "=Billing " + old_id + "=Billing here");
  auto there = other->file->query_one(live, {});
  ASSERT_TRUE(there && *there);
  EXPECT_EQ(*(*there)->text(std::size_t{0}), text(live));
}

TEST_F(TwoDeviceTest, DeadLettersRetriedOrSettledWithTheRemoteState) {
  // The service refuses the next push of the rename for good.
  ASSERT_TRUE(call("workspace_rename", R"({"workspaceId":")" + ws + R"(","name":"Refused"})").ok);
  const std::string op = text("SELECT operation_id FROM cloud_sync_outbox WHERE entity_type = 'workspace'");
  server->reject_operation(op);
  EXPECT_EQ(on("cloud_sync_now", ws)["code"].as_string(), "cloud_sync_permanent_failure");
  EXPECT_EQ(on("cloud_sync_now", ws)["code"].as_string(), "cloud_sync_dead_letter_blocked");
  auto status = on("cloud_sync_status", ws);
  ASSERT_EQ(status["deadLetters"].size(), 1u) << status.text();
  EXPECT_EQ(dig(status["deadLetters"].as_array()[0], {"operationId"}).as_string(), op);
  EXPECT_EQ(on("cloud_sync_diagnostics", ws)["deadOutboxCount"].as_i64(), 1);

  // Retried with the local state under a new operation id, which the service accepts.
  server->clear_faults();
  auto retried = on("cloud_sync_retry_dead_letter_current_local", ws, R"(,"operationId":")" + op + '"');
  ASSERT_TRUE(retried.ok) << retried.text();
  ASSERT_TRUE(retried.value.is_string());
  EXPECT_NE(retried.value.as_string(), op);
  EXPECT_EQ(on("cloud_sync_status", ws)["deadCount"].as_i64(), 0);
  EXPECT_EQ(binding_cell(ws, "state"), "active");
  EXPECT_EQ(on("cloud_sync_retry_dead_letter_current_local", ws, R"(,"operationId":")" + op + '"')["code"].as_string(),
            "cloud_sync_not_found");

  // Settled with the remote state: the service's name comes back here.
  ASSERT_TRUE(call("workspace_rename", R"({"workspaceId":")" + ws + R"(","name":"Refused again"})").ok);
  const std::string second = text("SELECT operation_id FROM cloud_sync_outbox WHERE entity_type = 'workspace'");
  server->reject_operation(second);
  EXPECT_FALSE(on("cloud_sync_now", ws).ok);
  auto settled = on("cloud_sync_use_remote_dead_letter", ws, R"(,"operationId":")" + second + '"');
  ASSERT_TRUE(settled.ok) << settled.text();
  EXPECT_EQ(settled.text(), "null");
  EXPECT_EQ(name_here(), "Refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cloud_sync_outbox WHERE status = 'dead'"), 0);
}

TEST_F(TwoDeviceTest, ARequestEditedOnBothDevicesKeptFromHere) {
  auto saved = call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                            R"(","name":"List orders","method":"GET","url":"https://a.test/orders",)"
                                            R"("bodyKind":"none","headers":[],"query":[]}})");
  ASSERT_TRUE(saved.ok) << saved.text();
  const std::string request = saved["id"].as_string();
  ASSERT_TRUE(on("cloud_sync_now", ws).ok);
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));

  // The other device changes the URL first; this one changes it too, then syncs.
  core::models::ApiRequestInput there;
  there.workspace_id = ws;
  there.name = "List orders";
  there.method = "GET";
  there.url = "https://there.test/orders";
  there.body_kind = "none";
  ASSERT_TRUE(bus::ApiCommands(*other->bus).update_api_request(ws, request, there));
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  auto here = call("api_request_update",
                   R"({"workspaceId":")" + ws + R"(","requestId":")" + request + R"(","input":{"workspaceId":")" + ws +
                       R"(","name":"List orders","method":"POST","url":"https://here.test/orders",)"
                       R"("bodyKind":"none","headers":[],"query":[]}})");
  ASSERT_TRUE(here.ok) << here.text();
  EXPECT_EQ(on("cloud_sync_now", ws)["code"].as_string(), "cloud_sync_conflict");

  auto listed = on("cloud_sync_conflicts", ws);
  ASSERT_EQ(listed.value.size(), 1u) << listed.text();
  const auto& view = listed.value.as_array()[0];
  EXPECT_EQ(view.find("entityType")->as_string(), "apiRequest");
  EXPECT_NE(to_string(*view.find("localPayload")).find("here.test"), std::string::npos) << listed.text();
  EXPECT_NE(to_string(*view.find("remotePayload")).find("there.test"), std::string::npos) << listed.text();

  // Kept from here (read through the bus, queued on the conflict's server version).
  auto kept = on("cloud_sync_keep_local", ws, R"(,"entityType":"apiRequest","entityId":")" + request + '"');
  ASSERT_TRUE(kept.ok) << kept.text();
  ASSERT_TRUE(sync::sync_workspace_now(other->service(), ws));
  auto row = other->file->query_one("SELECT url FROM api_requests WHERE id = ?1", {request});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text("url"), "https://here.test/orders");
}

// Virtual loop time that stands still unless the test moves it; waits last a few
// milliseconds of real time so that the loop sees the events the test makes.
class HeldLoopTimer final : public sync::LoopTimer {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  void wait_until(core::Mutex& mu, core::CondVar& cv, TimePoint deadline) override OSTREL_REQUIRES(mu) {
    (void)cv.wait_until(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    std::lock_guard lock(mu_);
    if (jump_ && deadline > now_) {
      jumps_.push_back(deadline - now_);
      now_ = deadline;
      jump_ = false;
    }
  }
  // The next wait ends at its deadline.
  void jump() {
    std::lock_guard lock(mu_);
    jump_ = true;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<std::chrono::nanoseconds> jumps() {
    std::lock_guard lock(mu_);
    return jumps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  bool jump_ = false;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::chrono::nanoseconds> jumps_;
};

class BackgroundLoopTest : public CloudCommandsTest {
 protected:
  BackgroundLoopTest() { loop_timer = timer; }
  // Waits (in real time) until the service's cursor of the cloud workspace is `cursor`.
  bool reaches(const std::string& cloud, std::int64_t cursor) {
    for (int i = 0; i < 1000; ++i) {
      if (server->current_cursor(cloud) == cursor) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::shared_ptr<HeldLoopTimer> timer = std::make_shared<HeldLoopTimer>();
};

TEST_F(BackgroundLoopTest, LocalChangesTicksAndTheEndOfTheChannel) {
  sign_in();
  const std::string ws = active_workspace();
  ASSERT_TRUE(call("cloud_sync_set_global_enabled", R"({"enabled":false})").ok);
  ASSERT_TRUE(on("cloud_sync_enable", ws).ok);
  const std::string cloud = binding_cell(ws, "cloud_workspace_id");
  ASSERT_TRUE(file->execute("UPDATE cloud_sync_account_settings SET sync_enabled = 1").has_value());

  // A bus whose changes reach this loop's channel, as the desktop's bus does.
  auto hooked = bus::CommandBus::from_db_without_workspace_seed(*file, secrets,
                                                                bus::CommandBusExtensions({runtime->outbox_hook}));
  ASSERT_TRUE(hooked) << hooked.error().message();
  runtime->outbox_hook.reset();
  std::thread loop(
      [service = runtime->service.clone(), receiver = runtime->dirty_workspaces] { service.run_background(receiver); });

  // The first tick is due at once: the queued initial upload goes.
  EXPECT_TRUE(reaches(cloud, 1));
  // A local change: gathered for 500 ms, then that workspace is synced.
  // (The tick's run may still be under way and push it itself; the dirty event comes all the same.)
  ASSERT_TRUE(bus::WorkspaceCommands(*hooked).rename_workspace(ws, "Renamed in the background"));
  for (int i = 0; i < 1000 && timer->sleeps().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timer->sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)});
  EXPECT_TRUE(reaches(cloud, 2));
  // With nothing scheduled the next wait lasts until the next tick, 300 s after the first.
  timer->jump();
  for (int i = 0; i < 1000 && timer->jumps().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(timer->jumps().empty());
  EXPECT_EQ(timer->jumps().front() + std::chrono::milliseconds(500), std::chrono::seconds(300));

  // The channel closes with its last sender, and the loop ends.
  hooked = std::unexpected(core::AppError::config("closed"));
  loop.join();
}

}  // namespace
}  // namespace ostrel::desktop::testing
