// Two local files as two devices of one account, kept in sync through the sync test server
// by the push and the pull: the first download, edits both ways, deletes with their
// cascades, the echo of a device's own push, and a conflict.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/workspace.hpp"

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/credential_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/sync/apply_dead_letter.hpp"
#include "ostrel/sync/commands.hpp"
#include "ostrel/sync/conflict_scope.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/secret_notices.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {
namespace {

// A request without a body in `collection`, under `folder` when one is given.
core::models::ApiRequestInput api_request(std::string workspace, std::string collection,
                                          std::optional<std::string> folder, std::string name, std::string method,
                                          std::string url) {
  core::models::ApiRequestInput request;
  request.workspace_id = std::move(workspace);
  request.name = std::move(name);
  request.collection_id = std::move(collection);
  request.parent_folder_id = std::move(folder);
  request.method = std::move(method);
  request.url = std::move(url);
  request.body_kind = "none";
  return request;
}

class SyncDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncServerOptions options;
    options.snapshot_page_size = 3;  // the download reads several pages
    server_ = start_server(options);
    ASSERT_TRUE(server_);
    one_.emplace(*server_, clock_, "one");
    two_.emplace(*server_, clock_, "two");
  }

  template <class T>
  T ok(core::Result<T> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : T{};
  }

  core::models::WorkspaceVariableInput variable(std::string key, std::string value, bool secret = false) {
    core::models::WorkspaceVariableInput in;
    in.key = std::move(key);
    in.value = std::move(value);
    in.is_secret = secret;
    return in;
  }

  // The stored variable `id` of `d` with a new value.
  core::models::WorkspaceVariableInput variable_input(Device& d, const std::string& id, const std::string& value) {
    core::models::WorkspaceVariableInput in =
        variable(d.cell("SELECT key FROM workspace_variables WHERE id = '" + id + "'"), value,
                 d.cell("SELECT is_secret FROM workspace_variables WHERE id = '" + id + "'") == "1");
    in.sort_order = std::stoll(d.cell("SELECT sort_order FROM workspace_variables WHERE id = '" + id + "'"));
    return in;
  }

  // A workspace of device one bound to a new cloud workspace, with one entity of each kind.
  void share_workspace() {
    const bus::CommandBus& bus = one_->bus();
    ws_ = ok(bus::WorkspaceCommands(bus).create_workspace_with_options("Draft", std::nullopt, std::nullopt)).id;
    cloud_ = server_->add_workspace(kAccount, ws_);
    one_->bind(ws_, cloud_);
    ok(bus::WorkspaceCommands(bus).rename_workspace(ws_, "Team space"));
    ok(bus::WorkspaceCommands(bus).workspace_variable_create(ws_, variable("host", "example.org")));
    ok(bus::WorkspaceCommands(bus).workspace_variable_create(ws_, variable("deploy", "hunter2", /*secret=*/true)));
    env_ = ok(bus::WorkspaceCommands(bus).workspace_environment_create(ws_, "staging")).id;
    ok(bus::WorkspaceCommands(bus).workspace_environment_variable_create(ws_, env_, variable("region", "eu-west")));
    collection_ = ok(bus::ApiCommands(bus).api_collection_create(ws_, "Billing")).id;
    folder_ = ok(bus::ApiCommands(bus).api_collection_folder_create(ws_, collection_, std::nullopt, "Invoices")).id;
    request_ = ok(bus::ApiCommands(bus).save_api_request(api_request(ws_, collection_, folder_, "List invoices", "GET",
                                                                     "https://billing.example.org/invoices")))
                   .id;
    const core::models::SshConnectionInput ssh{.workspace_id = ws_,
                                               .name = "bastion",
                                               .host = "bastion.example.org",
                                               .port = 22,
                                               .username = "deploy",
                                               .auth_kind = "password",
                                               .secret = "ssh-password"};
    connection_ = ok(bus::SshCommands(bus).save_ssh_connection(ssh)).id;
    core::models::SshTaskSaveInput task;
    task.workspace_id = ws_;
    task.name = "Ship build";
    core::models::SshTaskStepInput step;
    step.name = "upload";
    step.step_type = "upload";
    step.config_json = core::json::Value::object();
    step.config_json.insert("localPath", "/home/me/build/app.tar");
    step.config_json.insert("remotePath", "/srv/app.tar");
    step.config_json.insert("overwrite", true);
    task.steps.push_back(std::move(step));
    task_ = ok(bus::SshCommands(bus).save_ssh_task(task)).task.id;
  }

  // Both devices again, new, on a new server: a case of a loop starts from nothing.
  void fresh_devices() {
    one_.reset();
    two_.reset();
    server_ = start_server();
    ASSERT_TRUE(server_);
    one_.emplace(*server_, clock_, "one");
    two_.emplace(*server_, clock_, "two");
  }

  // Device two downloads the cloud workspace into a new workspace of its own.
  void download_on_two() {
    ASSERT_TRUE(snapshot::download_workspace(two_->pass(), two_->account(), cloud_,
                                             snapshot::DownloadDecision::DownloadToNewWorkspace));
  }

  // The payload schema versions of the pushes of one entity so far.
  std::set<std::int64_t> sent_versions(const std::string& entity_id) {
    std::set<std::int64_t> out;
    for (const auto& seen : server_->requests()) {
      auto body = json::parse(seen.body);
      const json::Value* ops = body ? body->find("operations") : nullptr;
      if (ops == nullptr || !ops->is_array()) continue;
      for (const json::Value& op : ops->as_array()) {
        const json::Value* id = op.find("entityId");
        if (id != nullptr && id->is_string() && id->as_string() == entity_id)
          out.insert(*op.find("payloadSchemaVersion")->as_i64());
      }
    }
    return out;
  }

  // The shared workspace, pushed by device one and downloaded by device two.
  void share_with_two() {
    share_workspace();
    ASSERT_TRUE(one_->sync(ws_));
    ASSERT_NO_FATAL_FAILURE(download_on_two());
  }

  std::string ws_, cloud_, env_, collection_, folder_, request_, connection_, task_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<ostrel::testing::SyncTestServer> server_;
  std::optional<Device> one_, two_;
};

TEST_F(SyncDevicesTest, EditsDeletesEchoesAndConflictsTravelBetweenTwoDevices) {
  share_workspace();

  // Device one pushes everything, then pulls its own changes back as echoes.
  ASSERT_TRUE(one_->sync(ws_)) << sync_error_code(one_->sync(ws_).error());
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_attempts WHERE status <> 'applied'"), "0");
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_remote_entity"),
            one_->cell("SELECT count(*) FROM cloud_sync_entity_state"));
  EXPECT_EQ(one_->cell("SELECT last_pulled_cursor FROM cloud_sync_workspace_bindings"),
            std::to_string(*server_->current_cursor(cloud_)));
  // The echoes changed nothing locally: the request keeps its first revision.
  EXPECT_EQ(one_->cell("SELECT revision FROM api_requests WHERE id = '" + request_ + "'"), "1");

  // A live workspace of device two that carries the name in another letter case blocks
  // the download; the staged rows go either way.
  const std::string clash =
      ok(bus::WorkspaceCommands(two_->bus()).create_workspace_with_options("TEAM SPACE", std::nullopt, std::nullopt))
          .id;
  auto refused = snapshot::download_workspace(two_->pass(), two_->account(), cloud_,
                                              snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::WorkspaceNameConflict);
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_snapshot_staging"), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM workspaces WHERE id = '" + ws_ + "'"), "0");
  ok(bus::WorkspaceCommands(two_->bus()).rename_workspace(clash, "Other space"));

  const std::size_t before = server_->requests().size();
  auto downloaded = snapshot::download_workspace(two_->pass(), two_->account(), cloud_,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());
  EXPECT_EQ(*downloaded, ws_);
  int snapshot_requests = 0;
  for (std::size_t i = before; i < server_->requests().size(); ++i)
    snapshot_requests += server_->requests()[i].target.find("/snapshot") != std::string::npos;
  EXPECT_GE(snapshot_requests, 3);
  EXPECT_EQ(two_->cell("SELECT name FROM workspaces WHERE id = '" + ws_ + "'"), "Team space");
  EXPECT_EQ(two_->cell("SELECT state || ':' || last_pulled_cursor || ':' || initial_cursor"
                       " FROM cloud_sync_workspace_bindings"),
            "active:" + std::to_string(*server_->current_cursor(cloud_)) + ":" +
                std::to_string(*server_->current_cursor(cloud_)));
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_snapshot_staging"), "0");
  EXPECT_EQ(two_->cell("SELECT group_concat(key || '=' || ifnull(value, '-') || ':' || is_secret, ' ')"
                       " FROM (SELECT * FROM workspace_variables WHERE workspace_id = '" +
                       ws_ + "' ORDER BY key)"),
            "deploy=:1 host=example.org:0");
  EXPECT_EQ(two_->cell("SELECT name FROM workspace_environments WHERE id = '" + env_ + "'"), "staging");
  EXPECT_EQ(two_->cell("SELECT key || '=' || value FROM workspace_environment_variables"
                       " WHERE environment_id = '" +
                       env_ + "'"),
            "region=eu-west");
  EXPECT_EQ(two_->cell("SELECT name || ':' || parent_folder_id FROM api_requests WHERE id = '" + request_ + "'"),
            "List invoices:" + folder_);
  // The connection travels without its credential.
  EXPECT_EQ(two_->cell("SELECT name || ':' || ifnull(credential_ref, 'none') FROM connections WHERE id = '" +
                       connection_ + "'"),
            "bastion:none");
  EXPECT_EQ(two_->cell("SELECT t.name || ':' || count(s.id) FROM ssh_task t JOIN ssh_task_step s ON s.task_id = t.id"
                       " WHERE t.id = '" +
                       task_ + "'"),
            "Ship build:1");
  // A device's own local path travels as a placeholder; device one keeps its path.
  const std::string local_path =
      "SELECT json_extract(config_json, '$.localPath') FROM ssh_task_step WHERE task_id = '" + task_ + "'";
  EXPECT_EQ(two_->cell(local_path).rfind("{{local_path_", 0), 0u) << two_->cell(local_path);
  EXPECT_EQ(one_->cell(local_path), "/home/me/build/app.tar");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'synced'"),
            one_->cell("SELECT count(*) FROM cloud_sync_entity_state"));

  // An edit on device two reaches device one.
  ok(bus::ApiCommands(two_->bus()).api_collection_folder_rename(ws_, folder_, "Invoices 2027"));
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(one_->cell("SELECT name FROM api_collection_folders WHERE id = '" + folder_ + "'"), "Invoices 2027");
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");

  // A collection deleted on device one takes its folder and request on device two.
  ok(bus::ApiCommands(one_->bus()).api_collection_delete(ws_, collection_));
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  EXPECT_EQ(two_->cell("SELECT (SELECT deleted_at IS NOT NULL FROM api_collections WHERE id = '" + collection_ +
                       "') || (SELECT deleted_at IS NOT NULL FROM api_collection_folders WHERE id = '" + folder_ +
                       "') || (SELECT deleted_at IS NOT NULL FROM api_requests WHERE id = '" + request_ + "')"),
            "111");
  // Remote changes never become pushes of their own.
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");

  // Both devices change the same variable: the later push meets the newer server version.
  const std::string host = one_->cell("SELECT id FROM workspace_variables WHERE key = 'host'");
  ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_update(ws_, host, variable("host", "one.example.org")));
  ok(bus::WorkspaceCommands(two_->bus()).workspace_variable_update(ws_, host, variable("host", "two.example.org")));
  ASSERT_TRUE(one_->sync(ws_));
  auto conflicted = two_->sync(ws_);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error(), SyncError::Conflict);
  EXPECT_EQ(two_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + host + "'"), "conflict");
  EXPECT_EQ(two_->cell("SELECT state FROM cloud_sync_workspace_bindings"), "conflict");
  // The conflict holds the local side back and keeps the local value.
  EXPECT_EQ(two_->cell("SELECT value FROM workspace_variables WHERE id = '" + host + "'"), "two.example.org");
  clock_->advance(600);
  ASSERT_TRUE(push::push_one_batch(two_->pass(), two_->account(), two_->binding(ws_)));
  EXPECT_EQ(two_->cell("SELECT status FROM cloud_sync_outbox WHERE entity_id = '" + host + "'"), "pending");
  // The pull meets the pending intent: the remote side stays a conflict, not applied.
  ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
  EXPECT_EQ(two_->cell("SELECT value FROM workspace_variables WHERE id = '" + host + "'"), "two.example.org");
  EXPECT_EQ(two_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + host + "'"), "conflict");
}

// A screen on device one read the variables before device two added x, changed y and deleted
// z; after the pull, the person changes only w there and saves: both devices and the service
// keep x, "y from B" and no z, for the workspace's variables and for an environment's.
TEST_F(SyncDevicesTest, AScreenReadBeforeAPullSavesOnlyWhatWasTypedOnIt) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  bus::WorkspaceCommands on_one(one_->bus());
  bus::WorkspaceCommands on_two(two_->bus());
  ok(on_one.workspace_variables_replace(ws_, {variable("w", "w0"), variable("y", "y0"), variable("z", "z0")}));
  ok(on_one.workspace_environment_variables_replace(ws_, env_,
                                                    {variable("w", "w0"), variable("y", "y0"), variable("z", "z0")}));
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));

  // The screen's reads, as inputs of the rows read.
  auto as_inputs = [](const auto& stored) {
    std::vector<core::models::WorkspaceVariableInput> out;
    for (const auto& v : stored) {
      core::models::WorkspaceVariableInput in;
      in.id = v.id;
      in.key = v.key;
      in.value = v.value;
      in.is_secret = v.is_secret;
      in.is_enabled = v.is_enabled;
      in.description = v.description;
      out.push_back(in);
    }
    return out;
  };
  const auto screen = as_inputs(ok(on_one.workspace_variables_list(ws_)));
  const auto env_screen = as_inputs(ok(on_one.workspace_environments_list(ws_)).at(0).variables);

  // Device two: x added, y changed, z deleted, in both sets.
  auto others = [&](auto rows) {
    for (auto& row : rows) {
      if (row.key == "y") row.value = "y from B";
    }
    std::erase_if(rows, [](const auto& row) { return row.key == "z"; });
    rows.push_back(variable("x", "x1"));
    return rows;
  };
  ok(on_two.workspace_variables_replace(ws_, others(as_inputs(ok(on_two.workspace_variables_list(ws_))))));
  ok(on_two.workspace_environment_variables_replace(
      ws_, env_, others(as_inputs(ok(on_two.workspace_environments_list(ws_)).at(0).variables))));
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));

  auto typed_w = [](auto rows) {
    for (auto& row : rows) {
      if (row.key == "w") row.value = "w from A";
    }
    return rows;
  };
  ok(on_one.workspace_variables_replace(ws_, typed_w(screen), screen));
  ok(on_one.workspace_environment_variables_replace(ws_, env_, typed_w(env_screen), env_screen));
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));

  const std::string variables = "SELECT group_concat(key || '=' || ifnull(value, '-'), ' ') FROM (SELECT * FROM "
                                "workspace_variables WHERE workspace_id = '" +
                                ws_ + "' AND deleted_at IS NULL AND key IN ('w', 'x', 'y', 'z') ORDER BY key)";
  const std::string env_variables =
      "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM workspace_environment_variables WHERE "
      "environment_id = '" +
      env_ + "' AND deleted_at IS NULL AND key IN ('w', 'x', 'y', 'z') ORDER BY key)";
  for (const auto& [name, device] : {std::pair{"one", &*one_}, std::pair{"two", &*two_}}) {
    EXPECT_EQ(device->cell(variables), "w=w from A x=x1 y=y from B") << name;
    EXPECT_EQ(device->cell(env_variables), "w=w from A x=x1 y=y from B") << name;
  }
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
}

// Device one deletes a folder while device two adds a request in it and edits another: the
// conflict on the folder names both, with whether each was ever synced, as what using the
// cloud version would discard.
TEST_F(SyncDevicesTest, AConflictNamesTheLocalRecordsThatUsingTheCloudVersionDiscards) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const core::models::ApiRequestInput draft =
      api_request(ws_, collection_, folder_, "Draft", "POST", "https://billing.example.org/draft");
  const std::string draft_id = ok(bus::ApiCommands(two_->bus()).save_api_request(draft)).id;
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_id = '" + draft_id + "'"), "1");
  core::models::ApiRequestInput edit = draft;
  edit.name = "List invoices (edited)";
  edit.method = "GET";
  edit.url = "https://billing.example.org/invoices";
  ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, request_, edit));

  ok(bus::ApiCommands(one_->bus()).api_collection_folder_delete(ws_, folder_));
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
  auto conflicts = command_store::conflicts(two_->repo(), kAccount, ws_);
  ASSERT_TRUE(conflicts);
  // The folder's delete and its edited request's delete both meet local work.
  ASSERT_EQ(conflicts->size(), 2u);
  const auto at_folder =
      std::find_if(conflicts->begin(), conflicts->end(), [&](const SyncConflict& c) { return c.entity_id == folder_; });
  ASSERT_NE(at_folder, conflicts->end());

  auto conn = two_->repo().db().acquire();
  ASSERT_TRUE(conn);
  auto discards = command_store::use_remote_discards_on(**conn, two_->binding(ws_), *at_folder);
  ASSERT_TRUE(discards) << sync_error_code(discards.error());
  std::vector<DiscardedLocalRecord> expected{{"apiRequest", draft_id, "Draft", true},
                                             {"apiRequest", request_, "List invoices (edited)", false}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.entity_id < b.entity_id; });
  EXPECT_EQ(*discards, expected);
  SyncConflictView view;
  view.use_remote_discards = *discards;
  EXPECT_NE(json::to_string(to_json(view)).find(R"("useRemoteDiscards":[{"entityType":"apiRequest","entityId":")"),
            std::string::npos);
  // An upsert conflict's scope is the entity alone: nothing below it is discarded.
  SyncConflict upsert = *at_folder;
  upsert.conflict_remote_operation = "upsert";
  auto none = command_store::use_remote_discards_on(**conn, two_->binding(ws_), upsert);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Device one deletes a collection while device two moves a request into it; two settles
// with the cloud's version: the collection goes, and the request is back where the cloud
// keeps it, equal to the cloud's record, with nothing left to upload.
TEST_F(SyncDevicesTest, UsingTheCloudVersionLeavesEveryRecordOfTheScopeEqualToTheCloud) {
  share_workspace();
  const std::string archive = ok(bus::ApiCommands(one_->bus()).api_collection_create(ws_, "Archive")).id;
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_NO_FATAL_FAILURE(download_on_two());

  ok(bus::ApiCommands(one_->bus()).api_collection_delete(ws_, archive));
  ASSERT_TRUE(one_->sync(ws_));
  const core::models::ApiRequestInput moved =
      api_request(ws_, archive, std::nullopt, "List invoices", "GET", "https://billing.example.org/invoices");
  ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, request_, moved));
  ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
  auto conflicts = command_store::conflicts(two_->repo(), kAccount, ws_);
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ((*conflicts)[0].entity_id, archive);

  auto settled = conflicts::use_remote(two_->pass(), two_->account(), ws_, SyncEntityType::ApiCollection, archive);
  ASSERT_TRUE(settled) << sync_error_code(settled.error());
  const std::string row = "SELECT ifnull(collection_id, '-') || '/' || ifnull(parent_folder_id, '-') || '/' || name"
                          " || '/' || (deleted_at IS NULL) FROM api_requests WHERE id = '" +
                          request_ + "'";
  EXPECT_EQ(two_->cell(row), collection_ + "/" + folder_ + "/List invoices/1");
  EXPECT_EQ(two_->cell(row), one_->cell(row));
  EXPECT_EQ(two_->cell("SELECT deleted_at IS NOT NULL FROM api_collections WHERE id = '" + archive + "'"), "1");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");

  // The next runs on both sides change nothing more.
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(two_->cell(row), one_->cell(row));
}

// A body kind is saved only when every computer that receives the request reads it: what
// the save takes travels and applies on the other device, what it refuses never leaves.
TEST_F(SyncDevicesTest, ARequestIsSavedOnlyWithABodyKindEveryReceiverReads) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const struct {
    const char* kind;
    bool saved;
  } cases[] = {{"raw", false},     {"", false},    {"graphql", false},
               {"raw:text", true}, {"xml", true},  {"HTML", true},
               {"JSON", true},     {"text", true}, {"x-www-form-urlencoded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto request = api_request(ws_, collection_, std::nullopt, std::string("Body ") + c.kind, "POST",
                               "https://billing.example.org/body");
    request.body = "a=1";
    request.body_kind = c.kind;
    auto saved = bus::ApiCommands(one_->bus()).save_api_request(request);
    ASSERT_EQ(saved.has_value(), c.saved) << (saved ? saved->id : saved.error().message());
    if (!saved) {
      EXPECT_EQ(saved.error().text(), std::string("unsupported request body kind: ") + c.kind);
      continue;
    }
    // The update path takes the same rule.
    request.body_kind = "raw";
    auto updated = bus::ApiCommands(one_->bus()).update_api_request(ws_, saved->id, request);
    EXPECT_FALSE(updated);
    ASSERT_TRUE(one_->sync(ws_));
    auto pulled = two_->sync(ws_);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
    EXPECT_EQ(two_->cell("SELECT body_kind FROM api_requests WHERE id = '" + saved->id + "'"), c.kind);
  }
  EXPECT_EQ(two_->cell("SELECT state FROM cloud_sync_workspace_bindings"), "active");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_remote_entity WHERE compatibility_state <> 'supported'"), "0");
}

// A JSON body arrives on the other computer as it was typed, spacing and member order kept,
// unless it has a secret member to take back; a secret never travels.
TEST_F(SyncDevicesTest, AJsonBodyArrivesAsItWasTypedAndItsSecretsStayHome) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const struct {
    const char* body;
    const char* arrives;
  } cases[] = {
      {"{ \"z\": 1.50,\n  \"a\": [2, 3] }", "{ \"z\": 1.50,\n  \"a\": [2, 3] }"},
      {"[{\"name\": \"password\", \"note\": \"token\"}]", "[{\"name\": \"password\", \"note\": \"token\"}]"},
      {"{\"user\": \"me\", \"password\": \"pw\"}", "{\"password\":\"\",\"user\":\"me\"}"},
      {"{\"z\": {\"pass\\u0077ord\": \"pw\"}}", "{\"z\":{\"password\":\"\"}}"},
      {"not json {\"password\": \"pw\"", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = api_request(ws_, collection_, std::nullopt, "Json " + std::to_string(++n), "POST",
                               "https://billing.example.org/json");
    request.body = c.body;
    request.body_kind = "json";
    auto saved = bus::ApiCommands(one_->bus()).save_api_request(request);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(one_->sync(ws_));
    auto pulled = two_->sync(ws_);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
    const std::string select = "SELECT body FROM api_requests WHERE id = '" + saved->id + "'";
    const std::string arrived = two_->cell(select);
    if (c.arrives != nullptr) EXPECT_EQ(arrived, c.arrives);
    EXPECT_EQ(arrived.find("pw"), std::string::npos);
    // The body as it arrived is what the other computer holds: syncing again sends nothing back.
    ASSERT_TRUE(two_->sync(ws_));
    ASSERT_TRUE(one_->sync(ws_));
    EXPECT_EQ(one_->cell(select), c.body);
    EXPECT_EQ(two_->cell(select), arrived);
  }
}

// A request holding secrets only the one rule of every export names (a secret word with other
// words after it, forms in a body and a script, a literal starting with "$") and references
// to variables in every place, and a collection with a secret form in its description: the
// service sees no secret, the other computer gets every reference as it stands and no secret,
// and when it sends them back after an edit, this computer keeps every secret it held. They go
// with a payload schema version the release before the one rule defers (it reads version 1
// alone, and would keep the marks there as its values); a request whose marks all stand under
// that release's key words goes as version 1.
TEST_F(SyncDevicesTest, EverySecretTheRuleBlanksStaysHomeAndEveryReferenceTravels) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  EXPECT_EQ(sent_versions(request_), std::set<std::int64_t>{1});
  const std::string postman = R"({"info":{"name":"Vault","description":"Rotate monthly.\nSMTP_PASSWORD=dsk-4417\n",)"
                              R"("schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},)"
                              R"("item":[]})";
  const auto imported = ok(bus::ApiCommands(one_->bus()).api_collection_import(ws_, postman));
  ASSERT_TRUE(imported.collection);
  const std::string vault = imported.collection->id;
  const std::string described = one_->cell("SELECT description FROM api_collections WHERE id = '" + vault + "'");
  ASSERT_NE(described.find("dsk-4417"), std::string::npos) << described;
  auto key_words = api_request(ws_, collection_, std::nullopt, "Key words", "GET", "https://billing.example.org/k");
  key_words.headers = {{"Authorization", "Bearer kw-4418", true}, {"page", "2", true}};
  const std::string key_words_id = ok(bus::ApiCommands(one_->bus()).save_api_request(key_words)).id;
  auto request = api_request(ws_, collection_, std::nullopt, "Rule", "POST",
                             "https://billing.example.org/x?client_secret_prod=qcsp-4410&api_key={{key}}");
  request.headers = {
      {"X_AUTH", "hx-4411", true}, {"Authorization", "{{token}}", true}, {"ClientSecret", "$hcs-4412", true}};
  request.query = {{"password_confirmation", "qpc-4413", true}, {"token", "{{tok}}", true}};
  request.body = R"({"PASSWORD_DB":"bpd-4414","note":"-----BEGIN PRIVATE KEY-----
MIIbody4415
-----END PRIVATE )"
                 R"(KEY-----","token_type":"bearer","auth_token":"{{auth}}"})";
  request.body_kind = "json";
  request.pre_request_script = "pm.environment.set('token_github', 'sgh-4416');";
  auto saved = bus::ApiCommands(one_->bus()).save_api_request(request);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string id = saved->id;
  auto column = [&](Device& d, std::string_view col) {
    return d.cell("SELECT " + std::string(col) + " FROM api_requests WHERE id = '" + id + "'");
  };
  std::map<std::string, std::string> home;
  for (const char* col : {"url", "headers_json", "query_json", "body", "pre_request_script"})
    home[col] = column(*one_, col);

  ASSERT_TRUE(one_->sync(ws_));
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  const char* secrets[] = {"qcsp-4410",   "hx-4411",  "hcs-4412", "qpc-4413", "bpd-4414",
                           "MIIbody4415", "sgh-4416", "dsk-4417", "kw-4418"};
  for (const auto& seen : server_->requests()) {
    for (const char* secret : secrets) EXPECT_EQ(seen.body.find(secret), std::string::npos) << secret;
  }
  std::string there;
  for (const char* col : {"url", "headers_json", "query_json", "body", "pre_request_script"})
    there += column(*two_, col);
  for (const char* secret : secrets) EXPECT_EQ(there.find(secret), std::string::npos) << secret;
  for (const char* reference : {"api_key={{key}}", R"("value":"{{token}}")", R"("value":"{{tok}}")",
                                R"("auth_token":"{{auth}}")", R"("token_type":"bearer")"}) {
    EXPECT_NE(there.find(reference), std::string::npos) << reference << " in " << there;
  }
  // A secret of a named place arrives empty; one blanked inside a text keeps its mark there.
  EXPECT_NE(there.find(R"({"key":"X_AUTH","value":"")"), std::string::npos) << there;
  EXPECT_NE(there.find("set('token_github', '<redacted>')"), std::string::npos) << there;
  EXPECT_EQ(two_->cell("SELECT description FROM api_collections WHERE id = '" + vault + "'"),
            "Rotate monthly.\nSMTP_PASSWORD=<redacted>\n");
  EXPECT_EQ(sent_versions(id), std::set<std::int64_t>{2});
  EXPECT_EQ(sent_versions(vault), std::set<std::int64_t>{2});
  EXPECT_EQ(sent_versions(key_words_id), std::set<std::int64_t>{1});

  // Edited there (from what it holds there) and sent back: every secret stays as this
  // computer held it.
  auto edit = request;
  edit.name = "Rule, renamed";
  edit.url = column(*two_, "url");
  edit.headers = *core::models::from_json_text<std::vector<core::models::KeyValue>>(column(*two_, "headers_json"));
  edit.query = *core::models::from_json_text<std::vector<core::models::KeyValue>>(column(*two_, "query_json"));
  edit.body = column(*two_, "body");
  edit.pre_request_script = column(*two_, "pre_request_script");
  ASSERT_TRUE(two_->sync(ws_));
  ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, id, edit));
  ok(bus::ApiCommands(two_->bus()).api_collection_rename(ws_, vault, "Vault, renamed"));
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(column(*one_, "name"), "Rule, renamed");
  for (const auto& [col, value] : home) EXPECT_EQ(column(*one_, col), value) << col;
  EXPECT_EQ(one_->cell("SELECT name || ': ' || description FROM api_collections WHERE id = '" + vault + "'"),
            "Vault, renamed: " + described);
}

// The texts the one rule blanks beside a request's values (an SSH task's description and its
// steps' configurations, a collection's description, a request's settings): the service sees
// no secret, and they go as the version the release before the rule defers. The other
// computer holds each blank where the value stood and is told which record and text; when it
// sends them back after an edit, this computer keeps every value. A save there ends what it
// was told of the record saved, and so does a dismissal.
TEST_F(SyncDevicesTest, ATextBlankedByTheRuleStaysHomeAndTheOtherComputerIsToldWhere) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  core::models::SshTaskSaveInput task;
  task.workspace_id = ws_;
  task.name = "Migrate";
  task.description = "Run after deploys.\npassword: tdp-4430";
  core::models::SshTaskStepInput step;
  step.name = "schema";
  step.step_type = "command";
  step.config_json = core::json::Value::object();
  step.config_json.insert("command", "export PGPASSWORD=tsp-4431 && psql -h db -f up.sql");
  task.steps.push_back(std::move(step));
  const auto saved = ok(bus::SshCommands(one_->bus()).save_ssh_task(task));
  ASSERT_EQ(saved.steps.size(), 1u);
  const std::string task_id = saved.task.id, step_id = saved.steps.front().id;
  const std::string postman = R"({"info":{"name":"Vault","description":"Rotate monthly.\nSMTP_PASSWORD=dsk-4432\n",)"
                              R"("schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},)"
                              R"("item":[]})";
  const auto imported = ok(bus::ApiCommands(one_->bus()).api_collection_import(ws_, postman));
  ASSERT_TRUE(imported.collection);
  const std::string vault = imported.collection->id;
  auto cells = [&](Device& d) {
    return d.cell("SELECT description FROM ssh_task WHERE id = '" + task_id + "'") + "|" +
           d.cell("SELECT config_json FROM ssh_task_step WHERE id = '" + step_id + "'") + "|" +
           d.cell("SELECT description FROM api_collections WHERE id = '" + vault + "'");
  };
  const std::string home = cells(*one_);
  for (const char* secret : {"tdp-4430", "tsp-4431", "dsk-4432"}) ASSERT_NE(home.find(secret), std::string::npos);
  ASSERT_TRUE(one_->sync(ws_));
  // A computer that holds a secret of a request's settings sends them blanked.
  const std::string where = " FROM cloud_sync_remote_entity WHERE entity_id = '" + request_ + "'";
  auto payload = *json::parse(one_->cell("SELECT canonical_payload_json" + where));
  payload.insert("settingsJson", http::domain::secrets::snapshot_settings_json(
                                     R"({"proxyUrl":"http://ops:spx-4433@proxy.example.org:3128","timeoutMs":null})"));
  ASSERT_TRUE(server_->append_change(cloud_, {"apiRequest", request_, one_->cell("SELECT parent_entity_id" + where), 2,
                                              json::to_string(payload), "settings-" + request_}));
  ASSERT_TRUE(one_->sync(ws_));
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

  for (const auto& seen : server_->requests()) {
    for (const char* secret : {"tdp-4430", "tsp-4431", "dsk-4432", "spx-4433"})
      EXPECT_EQ(seen.body.find(secret), std::string::npos) << secret;
  }
  for (const std::string& id : {task_id, step_id, vault}) EXPECT_EQ(sent_versions(id), std::set<std::int64_t>{2});
  EXPECT_EQ(cells(*two_), "Run after deploys.\npassword: <redacted>|"
                          R"({"command":"export PGPASSWORD=<redacted> && psql -h db -f up.sql",)"
                          R"("continueOnError":false,"timeoutSeconds":300,"workingDirectory":""}|)"
                          "Rotate monthly.\nSMTP_PASSWORD=<redacted>\n");
  const SyncSecretNotice settings_notice{"apiRequest.settings:" + request_, "List invoices", {"settings"}};
  const std::vector<SyncSecretNotice> told = {
      settings_notice,
      {"sshTask.description:" + task_id, "Migrate", {"description"}},
      {"sshTaskStep.config:" + step_id, "Migrate \u203a schema", {"config"}},
      {"apiCollection.description:" + vault, "Vault", {"description"}},
  };
  EXPECT_EQ(secret_notices::list(two_->repo().db(), ws_).value(), told);
  // This computer holds every value but the settings' secret.
  EXPECT_EQ(secret_notices::list(one_->repo().db(), ws_).value(), std::vector{settings_notice});

  // Renamed there with the texts as they are there, and sent back: this computer keeps its values.
  task.id = task_id;
  task.name = "Migrate, renamed";
  task.description = two_->cell("SELECT description FROM ssh_task WHERE id = '" + task_id + "'");
  task.steps.front().id = step_id;
  task.steps.front().config_json =
      *json::parse(two_->cell("SELECT config_json FROM ssh_task_step WHERE id = '" + step_id + "'"));
  ok(bus::SshCommands(two_->bus()).save_ssh_task(task));
  ok(bus::ApiCommands(two_->bus()).api_collection_rename(ws_, vault, "Vault, renamed"));
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(one_->cell("SELECT name FROM ssh_task WHERE id = '" + task_id + "'"), "Migrate, renamed");
  EXPECT_EQ(cells(*one_), home);
  EXPECT_EQ(secret_notices::list(one_->repo().db(), ws_).value(), std::vector{settings_notice});
  // The saves there ended what was said of the task and the collection, not of the step (unchanged).
  EXPECT_EQ(secret_notices::list(two_->repo().db(), ws_).value(), (std::vector{told[0], told[2]}));
  ASSERT_TRUE(secret_notices::dismiss(two_->repo().db(), ws_, told[2].request_id));
  EXPECT_EQ(secret_notices::list(two_->repo().db(), ws_).value(), std::vector{settings_notice});
}

// A body secret the other computer's edit leaves without a certain entry here (the entry that
// held it changed there, beside one added before it) is left empty on the pull, and the person
// is told which request and where; an entry only added beside it takes its secret back and
// tells nothing. The notice goes when the request is saved or deleted here or there, its
// workspace removed, or the notice dismissed.
TEST_F(SyncDevicesTest, ASecretLeftEmptyByAPullIsNamedUntilTheRequestIsSavedDeletedOrTheNoticeDismissed) {
  const std::string owned = R"({"users":[{"user":"a","password":"SA"}]})";
  const struct {
    const char* name;
    const char* edit;  // the body as the other computer saves it
    const char* arrives;
    std::vector<std::string> places;
    std::function<void(const std::string&)> clear;
  } cases[] = {
      {"entry added before",
       R"({"users":[{"user":"b","password":""},{"user":"a","password":""}]})",
       R"({"users":[{"password":"","user":"b"},{"password":"SA","user":"a"}]})",
       {},
       nullptr},
      {"entry added before and its own changed, then saved here",
       R"({"users":[{"user":"b","password":""},{"user":"a2","password":""}]})",
       R"({"users":[{"password":"","user":"b"},{"password":"","user":"a2"}]})",
       {"users › password"},
       [this](const std::string& id) {
         auto request =
             api_request(ws_, collection_, std::nullopt, "Sign in", "POST", "https://billing.example.org/login");
         request.body = R"({"users":[{"user":"b","password":""},{"user":"a2","password":"typed"}]})";
         request.body_kind = "json";
         ok(bus::ApiCommands(one_->bus()).update_api_request(ws_, id, request));
       }},
      {"its own entry changed, then deleted here",
       R"({"users":[{"user":"a2","password":""}]})",
       R"({"users":[{"password":"","user":"a2"}]})",
       {"users › password"},
       [this](const std::string& id) { ok(bus::ApiCommands(one_->bus()).delete_api_request(ws_, id)); }},
      {"its own entry changed, then dismissed",
       R"({"users":[{"user":"a2","password":""}]})",
       R"({"users":[{"password":"","user":"a2"}]})",
       {"users › password"},
       [this](const std::string& id) { EXPECT_TRUE(secret_notices::dismiss(one_->repo().db(), ws_, id)); }},
      {"its own entry changed, then the request deleted there",
       R"({"users":[{"user":"a2","password":""}]})",
       R"({"users":[{"password":"","user":"a2"}]})",
       {"users › password"},
       [this](const std::string& id) {
         ok(bus::ApiCommands(two_->bus()).delete_api_request(ws_, id));
         ASSERT_TRUE(two_->sync(ws_));
         ASSERT_TRUE(one_->sync(ws_));
       }},
      {"its own entry changed, then the workspace deleted here",
       R"({"users":[{"user":"a2","password":""}]})",
       R"({"users":[{"password":"","user":"a2"}]})",
       {"users › password"},
       [this](const std::string&) {
         const bus::WorkspaceCommands workspaces(one_->bus());
         ok(workspaces.create_workspace_with_options("Elsewhere", std::nullopt, std::nullopt));
         ok(workspaces.delete_workspace(ws_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    ASSERT_NO_FATAL_FAILURE(share_with_two());
    auto request = api_request(ws_, collection_, std::nullopt, "Sign in", "POST", "https://billing.example.org/login");
    request.body = owned;
    request.body_kind = "json";
    const std::string id = ok(bus::ApiCommands(one_->bus()).save_api_request(request)).id;
    ASSERT_TRUE(one_->sync(ws_));
    ASSERT_TRUE(two_->sync(ws_));
    request.body = c.edit;
    ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, id, request));
    ASSERT_TRUE(two_->sync(ws_));
    auto pulled = one_->sync(ws_);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

    EXPECT_EQ(one_->cell("SELECT body FROM api_requests WHERE id = '" + id + "'"), c.arrives);
    auto notices = secret_notices::list(one_->repo().db(), ws_);
    ASSERT_TRUE(notices);
    if (c.places.empty()) {
      EXPECT_TRUE(notices->empty());
      continue;
    }
    ASSERT_EQ(notices->size(), 1u);
    EXPECT_EQ(notices->front(), (SyncSecretNotice{id, "Sign in", c.places}));
    // The other computer was told nothing: it held no secret there.
    auto theirs = secret_notices::list(two_->repo().db(), ws_);
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->empty());

    c.clear(id);
    notices = secret_notices::list(one_->repo().db(), ws_);
    ASSERT_TRUE(notices);
    EXPECT_TRUE(notices->empty());
  }
}

// The owner's auth secret stays on the owner's computer whatever the other computer saves:
// that computer never holds it, and what it sends for it (the marker, or the empty text of an
// earlier release) keeps the owner's value. Every auth kind, every kind of edit there.
TEST_F(SyncDevicesTest, AnotherComputersSaveNeverWipesTheOwnersAuthSecret) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const char* const kinds[] = {
      R"({"token":"SECRET-bearer","type":"bearer"})",
      R"({"password":"SECRET-basic","type":"basic","username":"me"})",
      R"({"addTo":"header","key":"X-Key","type":"api-key","value":"SECRET-header"})",
      R"({"addTo":"query","key":"k","type":"api-key","value":"SECRET-query"})",
  };
  // Each edit changes the request as the other computer holds it (secrets empty there).
  using Edit = std::function<void(core::models::ApiRequestInput&)>;
  const struct {
    const char* name;
    Edit edit;
    bool earlier_release = false;  // pushed as a computer of the release before this one does
  } edits[] = {
      {"rename", [](auto& r) { r.name = *r.name + " renamed"; }},
      {"url", [](auto& r) { r.url += "/v2"; }},
      {"body",
       [](auto& r) {
         r.body = R"({"a":1})";
         r.body_kind = "json";
       }},
      {"headers",
       [](auto& r) {
         r.headers.push_back({"Accept", "application/json", true});
       }},
      {"auth's plain fields",
       [](auto& r) {
         auto auth = *json::parse(*r.auth_json);
         if (auth.find("username") != nullptr) auth.insert("username", "you");
         if (auth.find("key") != nullptr) auth.insert("key", "X-Other");
         r.auth_json = json::to_string(auth);
       }},
      {"rename by an earlier release", [](auto& r) { r.name = *r.name + " renamed"; }, true},
  };
  struct Made {
    std::string id;
    std::string auth;
  };
  std::vector<Made> made;
  int n = 0;
  for (const char* auth : kinds) {
    for (std::size_t e = 0; e < std::size(edits); ++e) {
      auto request = api_request(ws_, collection_, std::nullopt, "Auth " + std::to_string(++n), "GET",
                                 "https://billing.example.org/auth");
      request.auth_json = auth;
      made.push_back({ok(bus::ApiCommands(one_->bus()).save_api_request(request)).id, auth});
    }
  }
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& edit = edits[i % std::size(edits)];
    const std::string& id = made[i].id;
    auto request =
        api_request(ws_, collection_, std::nullopt, two_->cell("SELECT name FROM api_requests WHERE id = '" + id + "'"),
                    "GET", two_->cell("SELECT url FROM api_requests WHERE id = '" + id + "'"));
    request.auth_json = two_->cell("SELECT auth_json FROM api_requests WHERE id = '" + id + "'");
    // The other computer holds none of the owner's secrets.
    EXPECT_EQ(request.auth_json->find("SECRET"), std::string::npos) << *request.auth_json;
    edit.edit(request);
    if (!edit.earlier_release) {
      ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, id, request));
      continue;
    }
    // A computer of the release before this one renames it: that release sends each auth
    // secret it does not hold as empty text.
    const std::string where = " FROM cloud_sync_remote_entity WHERE entity_id = '" + id + "'";
    auto payload = *json::parse(two_->cell("SELECT canonical_payload_json" + where));
    auto sent_auth = *json::parse(payload.find("authJson")->as_string());
    for (json::Member& member : sent_auth.as_object())
      if (member.value == json::Value("<redacted>")) member.value = json::Value("");
    payload.insert("authJson", json::to_string(sent_auth));
    payload.insert("name", *request.name);
    ASSERT_TRUE(server_->append_change(cloud_, {"apiRequest", id, two_->cell("SELECT parent_entity_id" + where),
                                                std::stoll(two_->cell("SELECT payload_schema_version" + where)),
                                                json::to_string(payload), "earlier-release-" + id}));
  }
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(std::string(made[i].auth) + " / " + edits[i % std::size(edits)].name);
    const std::string id = made[i].id;
    auto mine = *json::parse(one_->cell("SELECT auth_json FROM api_requests WHERE id = '" + id + "'"));
    auto theirs = *json::parse(two_->cell("SELECT auth_json FROM api_requests WHERE id = '" + id + "'"));
    // The other computer's edit arrived, its secret stayed at home.
    EXPECT_EQ(one_->cell("SELECT name || url || body_kind FROM api_requests WHERE id = '" + id + "'"),
              two_->cell("SELECT name || url || body_kind FROM api_requests WHERE id = '" + id + "'"));
    const auto owned = *json::parse(made[i].auth);
    for (const char* secret : {"token", "password", "value"}) {
      const auto* kept = owned.find(secret);
      if (kept == nullptr) continue;
      ASSERT_NE(mine.find(secret), nullptr);
      EXPECT_EQ(*mine.find(secret), *kept);
      EXPECT_EQ(*theirs.find(secret), json::Value(""));
    }
    for (const char* plain : {"type", "username", "key", "addTo"})
      if (theirs.find(plain) != nullptr) EXPECT_EQ(*mine.find(plain), *theirs.find(plain)) << plain;
  }
  // Nothing was left to say, and nothing goes back.
  EXPECT_TRUE(secret_notices::list(one_->repo().db(), ws_)->empty());
  EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
}

// Rows of one name keep their own secrets on the owner's computer whatever the other one does
// beside them: each comes back into the row it is (same name, same flag), and a row this
// computer cannot tell apart is left empty and named, never given another row's secret.
TEST_F(SyncDevicesTest, RowsOfOneNameKeepTheirOwnSecretsOrAreNamedEmpty) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  // "key=value", with a trailing '!' for a row that is off.
  auto rows = [](std::vector<std::string> texts) {
    std::vector<core::models::KeyValue> out;
    for (std::string& t : texts) {
      const bool off = t.ends_with('!');
      if (off) t.pop_back();
      const auto eq = t.find('=');
      out.push_back({t.substr(0, eq), t.substr(eq + 1), !off});
    }
    return out;
  };
  const std::vector<std::string> owned = {"user=me", "password=SECRET-p1", "password=SECRET-p2!"};
  const struct {
    const char* name;
    std::vector<std::string> theirs;  // the rows as the other computer saves them
    std::vector<std::string> arrive;  // the rows on the owner's computer after its pull
    bool named;  // the name left empty is named in a notice
  } row_cases[] = {
      {"another row edited",
       {"user=you", "password=", "password=!"},
       {"user=you", "password=SECRET-p1", "password=SECRET-p2!"},
       false},
      {"reordered",
       {"password=!", "user=me", "password="},
       {"password=SECRET-p2!", "user=me", "password=SECRET-p1"},
       false},
      {"the first removed", {"user=me", "password=!"}, {"user=me", "password=SECRET-p2!"}, false},
      {"the second removed", {"password=", "user=me"}, {"password=SECRET-p1", "user=me"}, false},
      {"one of the name added, off",
       {"user=me", "password=", "password=!", "password=!"},
       {"user=me", "password=SECRET-p1", "password=!", "password=!"},
       true},
      {"one of the name added first, on",
       {"password=", "user=me", "password=", "password=!"},
       {"password=", "user=me", "password=", "password=SECRET-p2!"},
       true},
      {"one of another name added",
       {"user=me", "password=", "password=!", "token="},
       {"user=me", "password=SECRET-p1", "password=SECRET-p2!", "token="},
       false},
      {"both turned on", {"user=me", "password=", "password="}, {"user=me", "password=", "password="}, true},
  };
  enum class Place { Headers, Query, FormRows };
  const struct {
    Place place;
    const char* prefix;
  } places[] = {{Place::Headers, "headers \u203a "}, {Place::Query, "query \u203a "}, {Place::FormRows, ""}};
  auto put = [](core::models::ApiRequestInput& r, Place place, std::vector<core::models::KeyValue> list) {
    if (place == Place::Headers) r.headers = std::move(list);
    if (place == Place::Query) r.query = std::move(list);
    if (place == Place::FormRows) {
      r.body = core::models::to_json_text(list);
      r.body_kind = "form-urlencoded";
    }
  };
  const char* const kColumn[] = {"headers_json", "query_json", "body"};
  // Pair text has no flags: pairs of one name pair by their rank only when both sides hold as
  // many of them.
  const struct {
    const char* name;
    const char* theirs;
    const char* arrive;
    bool named;
  } text_cases[] = {
      {"another pair edited", "user=you&password=&password=", "user=you&password=SECRET-p1&password=SECRET-p2", false},
      {"moved", "password=&user=me&password=", "password=SECRET-p1&user=me&password=SECRET-p2", false},
      {"one removed", "user=me&password=", "user=me&password=", true},
      {"one added", "user=me&password=&password=&password=", "user=me&password=&password=&password=", true},
  };
  const std::string owned_text = "user=me&password=SECRET-p1&password=SECRET-p2";

  struct Made {
    std::string id, what, column, arrive, place;
    bool named;
  };
  std::vector<Made> made;
  const bus::ApiCommands one(one_->bus()), two(two_->bus());
  auto make = [&](const std::string& what, const std::function<void(core::models::ApiRequestInput&)>& fill) {
    auto request = api_request(ws_, collection_, std::nullopt, what, "POST", "https://billing.example.org/rows");
    fill(request);
    return ok(one.save_api_request(request)).id;
  };
  for (const auto& p : places)
    for (const auto& c : row_cases) {
      const std::string what = std::string(kColumn[static_cast<int>(p.place)]) + ": " + c.name;
      const std::string id = make(what, [&](auto& r) { put(r, p.place, rows(owned)); });
      made.push_back({id, what, kColumn[static_cast<int>(p.place)], core::models::to_json_text(rows(c.arrive)),
                      std::string(p.prefix) + "password", c.named});
    }
  for (const auto& c : text_cases) {
    const std::string id = make(std::string("pairs: ") + c.name, [&](auto& r) {
      r.body = owned_text;
      r.body_kind = "form-urlencoded";
    });
    made.push_back({id, std::string("pairs: ") + c.name, "body", c.arrive, "password", c.named});
  }
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  std::size_t at = 0;
  for (const auto& p : places)
    for (const auto& c : row_cases) {
      auto request =
          api_request(ws_, collection_, std::nullopt, made[at].what, "POST", "https://billing.example.org/rows");
      put(request, p.place, rows(c.theirs));
      ok(two.update_api_request(ws_, made[at++].id, request));
    }
  for (const auto& c : text_cases) {
    auto request =
        api_request(ws_, collection_, std::nullopt, made[at].what, "POST", "https://billing.example.org/rows");
    request.body = c.theirs;
    request.body_kind = "form-urlencoded";
    ok(two.update_api_request(ws_, made[at++].id, request));
  }
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  auto notices = secret_notices::list(one_->repo().db(), ws_);
  ASSERT_TRUE(notices);
  for (const Made& m : made) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(one_->cell("SELECT " + m.column + " FROM api_requests WHERE id = '" + m.id + "'"), m.arrive);
    EXPECT_EQ(two_->cell("SELECT instr(" + m.column + ", 'SECRET') FROM api_requests WHERE id = '" + m.id + "'"), "0");
    auto notice = std::ranges::find(*notices, m.id, &SyncSecretNotice::request_id);
    if (!m.named) {
      EXPECT_EQ(notice, notices->end());
      continue;
    }
    ASSERT_NE(notice, notices->end());
    EXPECT_EQ(notice->places, std::vector<std::string>{m.place});
  }
  EXPECT_TRUE(secret_notices::list(two_->repo().db(), ws_)->empty());
}

// A secret left empty stays empty through every later pull of its request (only the person can
// type it again here), and so does its notice: each later pull keeps it under the request's new
// name and adds what it leaves empty itself.
TEST_F(SyncDevicesTest, ASecretNoticeStaysThroughLaterPullsOfItsRequest) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  auto request = api_request(ws_, collection_, std::nullopt, "Sign in", "POST", "https://billing.example.org/login");
  request.body = R"({"users":[{"user":"a","password":"SA"}]})";
  request.body_kind = "json";
  request.headers = {{"password", "SECRET-h1", true}, {"password", "SECRET-h2", true}};
  const std::string id = ok(bus::ApiCommands(one_->bus()).save_api_request(request)).id;
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  request.headers = {{"password", "", true}, {"password", "", true}};
  const struct {
    const char* what;
    std::function<void(core::models::ApiRequestInput&)> edit;
    std::vector<std::string> places;
  } pulls[] = {
      {"the entry changed",
       [](auto& r) { r.body = R"({"users":[{"user":"a2","password":""}]})"; },
       {"users \u203a password"}},
      {"renamed", [](auto& r) { r.name = "Log in"; }, {"users \u203a password"}},
      {"url edited", [](auto& r) { r.url += "/v2"; }, {"users \u203a password"}},
      {"a header of the name removed",
       [](auto& r) { r.headers.pop_back(); },
       {"users \u203a password", "headers \u203a password"}},
      {"the same again", [](auto&) {}, {"users \u203a password", "headers \u203a password"}},
  };
  for (const auto& p : pulls) {
    SCOPED_TRACE(p.what);
    p.edit(request);
    ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, id, request));
    ASSERT_TRUE(two_->sync(ws_));
    ASSERT_TRUE(one_->sync(ws_));
    auto notices = secret_notices::list(one_->repo().db(), ws_);
    ASSERT_TRUE(notices);
    ASSERT_EQ(notices->size(), 1u);
    EXPECT_EQ(notices->front().request_name, *request.name);
    EXPECT_EQ(notices->front().places, p.places);
    EXPECT_EQ(one_->cell("SELECT name || instr(body, 'SA') FROM api_requests WHERE id = '" + id + "'"),
              *request.name + "0");
  }
}

// An authentication is saved only when every computer that receives the request reads it
// (an object with a known type, or none): the save, the update and the import refuse the
// rest, and what they take travels and applies on the other device.
TEST_F(SyncDevicesTest, ARequestIsSavedOnlyWithAnAuthenticationEveryReceiverReads) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const struct {
    const char* auth;
    const char* refused;
  } cases[] = {{R"({"type":"oauth2","token":"t"})", "unsupported request auth type: oauth2"},
               {R"({"type":"Bearer"})", "unsupported request auth type: Bearer"},
               {R"({"type":5})", "request auth type must be a string"},
               {"[1]", "request auth must be a JSON object"},
               {"not json", "request auth must be a JSON object"},
               {R"({"type":"basic","username":"u","password":""})", nullptr},
               {R"({"type":"api-key","key":"X-Key","value":"","addTo":"header"})", nullptr},
               {"{}", nullptr}};
  const bus::ApiCommands api(one_->bus());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto request = api_request(ws_, collection_, std::nullopt, "Auth " + std::to_string(++n), "GET",
                               "https://billing.example.org/auth");
    request.auth_json = c.auth;
    auto saved = api.save_api_request(request);
    // A collection document that holds the same request.
    json::Value doc = json::Value::object();
    doc.insert("format", "ostrel.collection");
    doc.insert("version", 1);
    json::Value collection = json::Value::object();
    collection.insert("name", "Imported " + std::to_string(n));
    collection.insert("description", json::Value());
    collection.insert("folders", json::Value::array());
    json::Value item = json::Value::object();
    for (const auto& [key, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{"authJson", c.auth},
                                                                    {"bodyKind", "none"},
                                                                    {"method", "GET"},
                                                                    {"name", "R"},
                                                                    {"settingsJson", R"({"timeoutMs":null})"},
                                                                    {"url", "https://billing.example.org/auth"}})
      item.insert(key, value);
    for (const char* key : {"body", "parentSourceId", "postResponseScript", "preRequestScript"})
      item.insert(key, json::Value());
    item.insert("headers", json::Value::array());
    item.insert("query", json::Value::array());
    item.insert("scriptSchemaVersion", 1);
    item.insert("sortOrder", 0);
    json::Value requests = json::Value::array();
    requests.push_back(std::move(item));
    collection.insert("requests", std::move(requests));
    doc.insert("collection", std::move(collection));
    auto imported = api.api_collection_import(ws_, json::to_string(doc));
    if (c.refused != nullptr) {
      ASSERT_FALSE(saved) << saved->id;
      EXPECT_EQ(saved.error().text(), c.refused);
      EXPECT_FALSE(imported);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(imported) << imported.error().message();
    // The update path takes the same rule.
    request.auth_json = R"({"type":"oauth2"})";
    auto updated = api.update_api_request(ws_, saved->id, request);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "unsupported request auth type: oauth2");
    ASSERT_TRUE(one_->sync(ws_));
    auto pulled = two_->sync(ws_);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
    EXPECT_EQ(two_->cell("SELECT json_extract(auth_json, '$.type') IS json_extract('" + std::string(c.auth) +
                         "', '$.type') FROM api_requests WHERE id = '" + saved->id + "'"),
              "1");
  }
  EXPECT_EQ(two_->cell("SELECT state FROM cloud_sync_workspace_bindings"), "active");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_remote_entity WHERE compatibility_state <> 'supported'"), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM api_requests WHERE name = 'R' AND deleted_at IS NULL"), "3");
}

TEST_F(SyncDevicesTest, AWorkspaceDeletedOnOneDeviceTakesEverythingItHoldsOnTheOther) {
  share_workspace();
  ASSERT_TRUE(one_->sync(ws_));
  ok(bus::WorkspaceCommands(two_->bus()).create_workspace_with_options("Local only", std::nullopt, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(download_on_two());

  ok(bus::WorkspaceCommands(one_->bus()).create_workspace_with_options("Keep", std::nullopt, std::nullopt));
  ok(bus::WorkspaceCommands(one_->bus()).delete_workspace(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  const std::string live = "SELECT (SELECT count(*) FROM workspaces WHERE id = '" + ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM workspace_variables WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM workspace_environments WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM api_collections WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM api_collection_folders WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM api_requests WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM connections WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM ssh_task WHERE workspace_id = '" +
                           ws_ +
                           "' AND deleted_at IS NULL)"
                           " + (SELECT count(*) FROM ssh_task_step WHERE workspace_id = '" +
                           ws_ + "' AND deleted_at IS NULL)";
  EXPECT_EQ(one_->cell(live), "0");
  EXPECT_EQ(two_->cell(live), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
}

// The live records of a workspace on a device, of every entity type, as
// "entityType workspaceId entityId" (the wire names).
std::set<std::string> live_records(Device& device, const std::string& workspace_id) {
  std::set<std::string> out;
  for (const auto& d : sync_entity_registry()) {
    const std::string column(d.workspace_column_or_id());
    const std::string cell = device.cell(
        fmt::format("SELECT coalesce(group_concat('{} ' || {} || ' ' || id, '|'), '') FROM {} WHERE {} = '{}'"
                    " AND deleted_at IS NULL",
                    as_str(d.entity_type), column, d.local_table, column, workspace_id));
    for (std::size_t at = 0; at < cell.size();) {
      const std::size_t end = std::min(cell.find('|', at), cell.size());
      out.insert(cell.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

// Device one moves a request or a folder and then deletes it or its new parent, in one run or
// in two, with device two pulling between or not: device two, which may still hold the record
// where it was, deletes it, holds nothing back and ends with device one's records.
TEST_F(SyncDevicesTest, ARecordMovedAndThenDeletedIsDeletedWhereverTheOtherDeviceHoldsIt) {
  enum class Moved { Request, Folder };
  enum class Deleted { Record, NewParent };
  enum class Between { Nothing, OneSyncs, BothSync };
  for (const Moved moved : {Moved::Request, Moved::Folder})
    for (const Deleted deleted : {Deleted::Record, Deleted::NewParent})
      for (const Between between : {Between::Nothing, Between::OneSyncs, Between::BothSync}) {
        SCOPED_TRACE(fmt::format("moved {} deleted {} between {}", static_cast<int>(moved), static_cast<int>(deleted),
                                 static_cast<int>(between)));
        ASSERT_NO_FATAL_FAILURE(fresh_devices());
        share_workspace();
        const bus::ApiCommands api(one_->bus());
        const std::string archive = ok(api.api_collection_create(ws_, "Archive")).id;
        const std::string old = ok(api.api_collection_folder_create(ws_, archive, std::nullopt, "Old")).id;
        const std::string other = ok(api.api_collection_folder_create(ws_, collection_, std::nullopt, "Other")).id;
        ASSERT_TRUE(one_->sync(ws_));
        ASSERT_NO_FATAL_FAILURE(download_on_two());

        const std::string record = moved == Moved::Request ? request_ : folder_;
        const std::string parent = moved == Moved::Request ? old : other;
        if (moved == Moved::Request) {
          ok(api.update_api_request(
              ws_, request_,
              api_request(ws_, archive, old, "List invoices", "GET", "https://billing.example.org/invoices")));
        } else {
          ok(api.api_collection_folder_move(ws_, folder_, other));
        }
        if (between != Between::Nothing) ASSERT_TRUE(one_->sync(ws_));
        if (between == Between::BothSync) ASSERT_TRUE(two_->sync(ws_));
        const std::string gone = deleted == Deleted::Record ? record : parent;
        if (moved == Moved::Request && deleted == Deleted::Record)
          ok(api.delete_api_request(ws_, request_));
        else
          ok(api.api_collection_folder_delete(ws_, gone));
        ASSERT_TRUE(one_->sync(ws_));
        auto pulled = two_->sync(ws_);
        ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

        const std::string table = moved == Moved::Request ? "api_requests" : "api_collection_folders";
        EXPECT_EQ(two_->cell("SELECT deleted_at IS NOT NULL FROM " + table + " WHERE id = '" + record + "'"), "1");
        auto held = two_->repo().held_remote_entities(kAccount, ws_);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->count, 0);
        EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
        EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
        EXPECT_EQ(live_records(*two_, ws_), live_records(*one_, ws_));
      }
}

// Seeded runs of two devices changing the same records between their syncs: requests renamed,
// moved and deleted, their collections and folders deleted, variables and an environment
// edited and deleted, and new ones. Every conflict either device meets is settled with each
// way it offers (the one the run prefers first, by seed): no offered way is refused, and the
// two devices end with the same records and nothing in conflict.
TEST_F(SyncDevicesTest, EveryOfferedWayToSettleAConflictOfASeededRunIsTaken) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u})
    for (const bool prefer_remote : {true, false}) {
      SCOPED_TRACE(fmt::format("seed {} prefers {}", seed, prefer_remote ? "useRemote" : "keepLocal"));
      ASSERT_NO_FATAL_FAILURE(fresh_devices());
      share_workspace();
      std::vector<std::string> collections{collection_};
      for (const char* name : {"Archive", "Drafts"})
        collections.push_back(ok(bus::ApiCommands(one_->bus()).api_collection_create(ws_, name)).id);
      std::vector<std::string> requests{request_};
      for (int i = 0; i < 4; ++i) {
        requests.push_back(
            ok(bus::ApiCommands(one_->bus())
                   .save_api_request(api_request(ws_, collections[i % 3], std::nullopt, fmt::format("Request {}", i),
                                                 "GET", "https://example.org/" + std::to_string(i))))
                .id);
      }
      ASSERT_TRUE(one_->sync(ws_));
      ASSERT_NO_FATAL_FAILURE(download_on_two());

      std::mt19937 rng(seed);
      const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
      int made = 0;
      // One change by `d` of a record picked at random; a refusal (the record is gone there) is
      // no fault.
      const auto change = [&](Device& d) {
        const bus::ApiCommands api(d.bus());
        const bus::WorkspaceCommands ws(d.bus());
        const std::string fresh = fmt::format("{} {}", d.cell("SELECT 'n'"), ++made);
        const std::string request = requests[pick(requests.size())];
        const std::string collection = collections[pick(collections.size())];
        const std::string live = d.cell("SELECT count(*) FROM workspace_variables WHERE workspace_id = '" + ws_ +
                                        "' AND deleted_at IS NULL");
        const std::string variable =
            live == "0" ? std::string()
                        : d.cell(fmt::format("SELECT id FROM workspace_variables WHERE workspace_id = '{}' AND"
                                             " deleted_at IS NULL ORDER BY key LIMIT 1 OFFSET {}",
                                             ws_, pick(std::stoul(live))));
        switch (pick(9)) {
          case 0:
            (void)api.update_api_request(
                ws_, request,
                api_request(ws_, d.cell("SELECT collection_id FROM api_requests WHERE id = '" + request + "'"),
                            std::nullopt, "renamed " + fresh, "GET", "https://example.org/r"));
            break;
          case 1:
            (void)api.update_api_request(
                ws_, request, api_request(ws_, collection, std::nullopt, "moved " + fresh, "POST", "https://e.org/m"));
            break;
          case 2:
            (void)api.delete_api_request(ws_, request);
            break;
          case 3:
            (void)api.api_collection_delete(ws_, collection);
            break;
          case 4:
            (void)api.api_collection_rename(ws_, collection, "collection " + fresh);
            break;
          case 5: {
            auto created = api.save_api_request(
                api_request(ws_, collection, std::nullopt, "new " + fresh, "GET", "https://example.org/new"));
            if (created) requests.push_back(created->id);
            break;
          }
          case 6:
            if (!variable.empty())
              (void)ws.workspace_variable_update(ws_, variable, variable_input(d, variable, fresh));
            break;
          case 7:
            if (!variable.empty()) (void)ws.workspace_variable_delete(ws_, variable);
            break;
          default:
            (void)ws.workspace_variable_create(ws_, this->variable("key " + fresh, "v"));
            break;
        }
      };
      // Settles every conflict of `d` with an offered way, the preferred first; each is taken.
      const auto settle = [&](Device& d) {
        for (int round = 0; round < 20; ++round) {
          auto listed = command_store::conflicts(d.repo(), kAccount, ws_);
          ASSERT_TRUE(listed);
          if (listed->empty()) return;
          bool settled = false;
          for (const auto& c : *listed) {
            std::vector<BlockedResolution> blocked;
            {
              const SyncBinding binding = d.binding(ws_);
              auto conn = d.repo().db().acquire();
              ASSERT_TRUE(conn);
              auto list = conflict_scope::blocked_resolutions_on(**conn, binding, c);
              ASSERT_TRUE(list) << sync_error_code(list.error());
              blocked = std::move(*list);
            }
            const auto offered = [&](std::string_view way) {
              return std::none_of(blocked.begin(), blocked.end(),
                                  [&](const BlockedResolution& b) { return b.resolution == way; });
            };
            auto type = parse_sync_entity_type(c.entity_type);
            ASSERT_TRUE(type);
            std::vector<std::string_view> ways;
            for (std::string_view way : prefer_remote ? std::array<std::string_view, 2>{"useRemote", "keepLocal"}
                                                      : std::array<std::string_view, 2>{"keepLocal", "useRemote"})
              if (offered(way)) ways.push_back(way);
            if (ways.empty()) continue;
            auto keep_local = [&] {
              const auto binding = d.binding(ws_);
              auto& pass = d.pass();
              return d.repo().keep_local(binding, c, pass.ids, pass.clock);
            };
            const SyncResult<void> taken = ways.front() == "useRemote"
                                               ? conflicts::use_remote(d.pass(), d.account(), ws_, *type, c.entity_id)
                                               : keep_local();
            EXPECT_TRUE(taken) << ways.front() << " of " << c.entity_type << " " << c.entity_id
                               << " refused: " << sync_error_code(taken.error());
            if (!taken) return;
            settled = true;
            break;  // the list changes with each settlement
          }
          if (!settled) {
            ADD_FAILURE() << "conflicts left with no way offered: " << listed->size();
            return;
          }
        }
      };
      for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 3; ++i) change(*one_);
        for (int i = 0; i < 3; ++i) change(*two_);
        for (Device* d : {&*one_, &*two_, &*one_}) {
          (void)d->sync(ws_);
          ASSERT_NO_FATAL_FAILURE(settle(*d));
        }
      }
      // Past the retry delay of the changes a conflict held back.
      for (int round = 0; round < 3; ++round)
        for (Device* d : {&*one_, &*two_}) {
          clock_->advance(3600);
          (void)d->sync(ws_);
          ASSERT_NO_FATAL_FAILURE(settle(*d));
        }
      EXPECT_EQ(live_records(*two_, ws_), live_records(*one_, ws_));
      for (Device* d : {&*one_, &*two_}) {
        EXPECT_EQ(d->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'"), "0");
        EXPECT_EQ(d->cell("SELECT count(*) FROM cloud_sync_outbox"), "0") << d->cell(
            "SELECT group_concat(entity_type || ' ' || operation || ' ' || status, '; ') FROM cloud_sync_outbox");
      }
    }
}

// Device two deletes a collection while device one renames a request in it: the cloud's
// version of the request cannot go below the folder two deleted, so using it is listed as
// blocked by that folder, and keeping two's delete settles the conflict.
TEST_F(SyncDevicesTest, UsingTheCloudVersionIsBlockedWhereThisComputerDeletedItsParent) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  ok(bus::ApiCommands(one_->bus())
         .update_api_request(ws_, request_,
                             api_request(ws_, collection_, folder_, "Renamed", "GET", "https://billing.example.org/")));
  ASSERT_TRUE(one_->sync(ws_));
  ok(bus::ApiCommands(two_->bus()).api_collection_delete(ws_, collection_));
  (void)two_->sync(ws_);
  auto conflict = two_->repo().conflict(kAccount, cloud_, SyncEntityType::ApiRequest, request_);
  ASSERT_TRUE(conflict && *conflict);
  {
    const SyncBinding binding = two_->binding(ws_);
    auto conn = two_->repo().db().acquire();
    ASSERT_TRUE(conn);
    auto blocked = conflict_scope::blocked_resolutions_on(**conn, binding, **conflict);
    ASSERT_TRUE(blocked);
    BlockedResolution parent{"useRemote", "apiFolder", folder_, "Invoices", false};
    parent.reason = "parentDeleted";
    EXPECT_EQ(*blocked, std::vector<BlockedResolution>{parent});
  }
  ASSERT_TRUE(two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock));
  clock_->advance(3600);
  ASSERT_TRUE(two_->sync(ws_));
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(live_records(*one_, ws_), live_records(*two_, ws_));
  EXPECT_EQ(one_->cell("SELECT deleted_at IS NOT NULL FROM api_requests WHERE id = '" + request_ + "'"), "1");
}

// A conflict that a push's answer brings before the pull may hold a cloud version that goes
// below a collection or folder this computer has not pulled yet: using it is listed as blocked
// for that reason (the card offers no button that would be refused) until the pull brings the
// parent, and then it settles.
TEST_F(SyncDevicesTest, UsingTheCloudVersionWaitsForAParentThisComputerHasNotPulled) {
  for (const bool into_folder : {false, true}) {
    SCOPED_TRACE(into_folder ? "a new folder" : "a new collection");
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    ASSERT_NO_FATAL_FAILURE(share_with_two());
    const bus::ApiCommands there(two_->bus());
    std::string parent, collection = collection_;
    std::optional<std::string> folder;
    if (into_folder) {
      parent = ok(there.api_collection_folder_create(ws_, collection_, std::nullopt, "Paid")).id;
      folder = parent;
    } else {
      parent = collection = ok(there.api_collection_create(ws_, "Archive")).id;
    }
    ok(there.api_request_move(ws_, request_, collection, folder));
    ASSERT_TRUE(two_->sync(ws_));
    ok(bus::ApiCommands(one_->bus())
           .update_api_request(ws_, request_,
                               api_request(ws_, collection_, folder_, "List invoices", "GET",
                                           "https://billing.example.org/invoices/mine")));
    EXPECT_FALSE(one_->sync(ws_));  // the push's answer names the conflict; no pull came
    auto blocked_now = [&] {
      auto conflict = one_->repo().conflict(kAccount, cloud_, SyncEntityType::ApiRequest, request_);
      EXPECT_TRUE(conflict && *conflict);
      auto conn = one_->repo().db().acquire();
      EXPECT_TRUE(conn);
      auto blocked = conflict_scope::blocked_resolutions_on(**conn, one_->binding(ws_), **conflict);
      EXPECT_TRUE(blocked);
      return *blocked;
    };
    BlockedResolution waits{"useRemote", into_folder ? "apiFolder" : "apiCollection", parent, std::nullopt, false};
    waits.reason = "parentNotPulled";
    EXPECT_EQ(blocked_now(), std::vector<BlockedResolution>{waits});
    // What the card would not offer is refused, and changes nothing.
    EXPECT_FALSE(conflicts::use_remote(one_->pass(), one_->account(), ws_, SyncEntityType::ApiRequest, request_));
    EXPECT_EQ(one_->cell("SELECT url FROM api_requests WHERE id = '" + request_ + "'"),
              "https://billing.example.org/invoices/mine");
    // The pull brings the parent: the way is open, and taken.
    ASSERT_TRUE(pull::pull(one_->pass(), one_->account(), one_->binding(ws_)));
    EXPECT_EQ(blocked_now(), std::vector<BlockedResolution>{});
    ASSERT_TRUE(conflicts::use_remote(one_->pass(), one_->account(), ws_, SyncEntityType::ApiRequest, request_));
    clock_->advance(3600);
    ASSERT_TRUE(one_->sync(ws_));
    ASSERT_TRUE(two_->sync(ws_));
    EXPECT_EQ(live_records(*one_, ws_), live_records(*two_, ws_));
    EXPECT_EQ(one_->cell("SELECT collection_id || ' ' || ifnull(parent_folder_id, '-') FROM api_requests WHERE id = '" +
                         request_ + "'"),
              collection + " " + folder.value_or("-"));
  }
}

// A create whose answer was lost (the service took it, the reply never came) and that goes out
// again from base version 0 meets the service's first version of it: that version is this
// computer's own, so it is no conflict. Sent again as it was, it is confirmed; edited since, the
// edit goes out over it. Without a send left unanswered, the same meeting stays a conflict.
TEST_F(SyncDevicesTest, ACreateSentAgainAfterItsAnswerWasLostNeverConflictsWithItself) {
  const struct {
    const char* name;
    bool answer_lost;  // the first send's attempt is left uncertain
    const char* edited;  // the value typed after the lost answer, if any
    const char* conflict;
  } cases[] = {
      {"sent again as it was", true, nullptr, "0"},
      {"edited before it was sent again", true, "edited", "0"},
      {"another send met the first version, no answer lost", false, "edited", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    ASSERT_NO_FATAL_FAILURE(share_with_two());
    const std::string id =
        ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_create(ws_, variable("made", "v1"))).id;
    const std::string entity = "entity_id = '" + id + "'";
    one_->exec("CREATE TABLE sent AS SELECT * FROM cloud_sync_outbox WHERE " + entity);
    ASSERT_TRUE(one_->sync(ws_));
    const auto cursor = server_->current_cursor(cloud_);
    // This computer forgets that the service answered: the intent is back as it was sent, under
    // a new operation, and the first send's outcome unknown.
    one_->exec("DELETE FROM cloud_sync_entity_state WHERE " + entity + "; DELETE FROM cloud_sync_remote_entity WHERE " +
               entity +
               "; UPDATE sent SET operation_id = 'again-' || entity_id, status = 'pending';"
               " INSERT INTO cloud_sync_outbox SELECT * FROM sent; DROP TABLE sent;" +
               (c.answer_lost ? " UPDATE cloud_sync_attempts SET status = 'uncertain', error_code = 'result_unknown'"
                                " WHERE " +
                                    entity + ";"
                              : std::string()));
    if (c.edited != nullptr) {
      ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_update(ws_, id, variable_input(*one_, id, c.edited)));
    }
    (void)one_->sync(ws_);
    EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'"), c.conflict);
    if (*c.conflict == '1') continue;
    EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
    if (c.edited == nullptr) EXPECT_EQ(server_->current_cursor(cloud_), cursor) << "nothing new was written";
    ASSERT_TRUE(two_->sync(ws_));
    EXPECT_EQ(two_->cell("SELECT value FROM workspace_variables WHERE id = '" + id + "'"),
              c.edited != nullptr ? c.edited : "v1");
    EXPECT_EQ(one_->cell("SELECT server_version FROM cloud_sync_entity_state WHERE " + entity),
              c.edited != nullptr ? "2" : "1");
  }
}

// A conflict keeps the version both devices started from, met by device two's pull or by its
// push, so that it can say what each side changed; settling it lets the copy go.
TEST_F(SyncDevicesTest, AConflictKeepsTheVersionBothSidesStartedFrom) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const std::string host = one_->cell("SELECT id FROM workspace_variables WHERE key = 'host'");
  const std::string base = "SELECT json_extract(conflict_base_payload_json, '$.key') || '=' ||"
                           " json_extract(conflict_base_payload_json, '$.value') FROM cloud_sync_entity_state"
                           " WHERE entity_id = '" +
                           host + "'";
  for (const bool by_pull : {true, false}) {
    SCOPED_TRACE(by_pull ? "met by the pull" : "met by the push");
    const std::string before =
        two_->cell("SELECT key || '=' || value FROM workspace_variables WHERE id = '" + host + "'");
    ok(bus::WorkspaceCommands(one_->bus())
           .workspace_variable_update(ws_, host,
                                      variable(before.substr(0, before.find('=')), "one-" + std::to_string(by_pull))));
    ASSERT_TRUE(one_->sync(ws_));
    ok(bus::WorkspaceCommands(two_->bus())
           .workspace_variable_update(
               ws_, host, variable("renamed-" + std::to_string(by_pull), before.substr(before.find('=') + 1))));
    if (by_pull) {
      ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
    } else {
      EXPECT_FALSE(two_->sync(ws_));
    }
    ASSERT_EQ(two_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + host + "'"),
              "conflict");
    EXPECT_EQ(two_->cell(base), before);
    ASSERT_TRUE(conflicts::use_remote(two_->pass(), two_->account(), ws_, SyncEntityType::WorkspaceVariable, host));
    EXPECT_EQ(two_->cell("SELECT conflict_base_payload_json IS NULL FROM cloud_sync_entity_state WHERE entity_id = '" +
                         host + "'"),
              "1");
    clock_->advance(3600);
    ASSERT_TRUE(two_->sync(ws_));
    ASSERT_TRUE(one_->sync(ws_));
  }
}

// A third computer's change before the conflict is met credits nothing to this one: the
// conflict starts from the version this computer's change was made on, whether a pull or the
// push meets it, however many versions came from the others since.
TEST_F(SyncDevicesTest, AConflictStartsFromTheVersionThisComputersChangeWasMadeOn) {
  for (const bool by_pull : {true, false}) {
    SCOPED_TRACE(by_pull ? "met by pulls" : "met by the push");
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    ASSERT_NO_FATAL_FAILURE(share_with_two());
    Device three(*server_, clock_, "three");
    ASSERT_TRUE(snapshot::download_workspace(three.pass(), three.account(), cloud_,
                                             snapshot::DownloadDecision::DownloadToNewWorkspace));
    auto as_on = [&](Device& d) {
      const std::string where = " FROM api_requests WHERE id = '" + request_ + "'";
      auto r =
          api_request(ws_, collection_, folder_, d.cell("SELECT name" + where), "GET", d.cell("SELECT url" + where));
      r.body = d.cell("SELECT ifnull(body, '')" + where);
      r.body_kind = d.cell("SELECT body_kind" + where);
      return r;
    };
    // This computer edits the URL; the second renames, the third edits the body.
    auto mine = as_on(*one_);
    mine.url += "/mine";
    ok(bus::ApiCommands(one_->bus()).update_api_request(ws_, request_, mine));
    auto renamed = as_on(*two_);
    renamed.name = "Invoices by month";
    ok(bus::ApiCommands(two_->bus()).update_api_request(ws_, request_, renamed));
    ASSERT_TRUE(two_->sync(ws_));
    if (by_pull) ASSERT_TRUE(pull::pull(one_->pass(), one_->account(), one_->binding(ws_)));
    ASSERT_TRUE(three.sync(ws_));
    auto body = as_on(three);
    body.body = R"({"month":"june"})";
    body.body_kind = "json";
    ok(bus::ApiCommands(three.bus()).update_api_request(ws_, request_, body));
    ASSERT_TRUE(three.sync(ws_));
    if (by_pull) {
      ASSERT_TRUE(pull::pull(one_->pass(), one_->account(), one_->binding(ws_)));
    } else {
      EXPECT_FALSE(one_->sync(ws_));
    }
    ASSERT_EQ(one_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + request_ + "'"),
              "conflict");
    const std::string fields = "SELECT json_extract(@, '$.name') || ' | ' || json_extract(@, '$.url') || ' | ' ||"
                               " ifnull(json_extract(@, '$.body'), '-') FROM cloud_sync_entity_state"
                               " WHERE entity_id = '" +
                               request_ + "'";
    auto of = [&](std::string column) {
      std::string sql = fields;
      for (auto at = sql.find('@'); at != std::string::npos; at = sql.find('@', at + column.size()))
        sql.replace(at, 1, column);
      return one_->cell(sql);
    };
    EXPECT_EQ(of("conflict_base_payload_json"), "List invoices | https://billing.example.org/invoices | -");
    EXPECT_EQ(of("conflict_remote_payload_json"),
              "Invoices by month | https://billing.example.org/invoices | {\"month\":\"june\"}");
  }
}

// A screen's move re-places only the rows the person moved, never a neighbour: while the other
// computer edits or swaps the keys of the rows around, both saves go through on both computers
// with no conflict, one row at a time and several at once.
TEST_F(SyncDevicesTest, AMoveNeverRewritesANeighbourTheOtherComputerChanges) {
  using Screen = std::vector<core::models::WorkspaceVariableInput>;
  const struct {
    const char* name;
    // The person's moves on the first computer: (row, places), one after another.
    std::vector<std::pair<std::size_t, std::ptrdiff_t>> moves;
    // What the second computer does meanwhile to the rows as it reads them (by key).
    std::function<void(Screen&)> there;
    const char* order;  // the keys in order on both computers after both synced
  } cases[] = {
      {"one row up past the neighbour edited there",
       {{2, -1}},
       [](Screen& s) { s[1].value = "b from two"; },
       "a c b=b from two d"},
      {"one row down past the neighbour edited there",
       {{1, 1}},
       [](Screen& s) { s[2].value = "c from two"; },
       "a c=c from two b d"},
      {"one row up past two rows whose keys are swapped there",
       {{3, -1}},
       [](Screen& s) {
         std::swap(s[1].key, s[2].key);
         std::swap(s[1].value, s[2].value);
       },
       "a c d b"},
      {"several rows at once, the row left in place edited there",
       {{3, -3}, {3, -2}, {3, -1}},
       [](Screen& s) { s[0].value = "a from two"; },
       "d c b a=a from two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    ASSERT_NO_FATAL_FAILURE(share_workspace());
    const bus::WorkspaceCommands mine(one_->bus()), theirs(two_->bus());
    for (const char* key : {"a", "b", "c", "d"}) ok(mine.workspace_variable_create(ws_, variable(key, key)));
    for (const char* key : {"host", "deploy"}) {
      ok(mine.workspace_variable_delete(ws_, one_->cell("SELECT id FROM workspace_variables WHERE key = '" +
                                                        std::string(key) + "' AND deleted_at IS NULL")));
    }
    ASSERT_TRUE(one_->sync(ws_));
    ASSERT_NO_FATAL_FAILURE(download_on_two());
    // A screen's rows: each with the sort order it was read with.
    auto read = [&](const bus::WorkspaceCommands& on) {
      Screen out;
      for (const auto& v : ok(on.workspace_variables_list(ws_))) {
        auto row = variable(v.key, v.value, v.is_secret);
        row.id = v.id;
        row.sort_order = v.sort_order;
        out.push_back(std::move(row));
      }
      return out;
    };
    const Screen read_here = read(mine);
    Screen here = read_here;
    for (const auto& [from, by] : c.moves) {
      auto row = here[from];
      here.erase(here.begin() + static_cast<std::ptrdiff_t>(from));
      const auto to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + by);
      row.sort_order = static_cast<std::int64_t>(to);  // a moved row carries its position
      here.insert(here.begin() + static_cast<std::ptrdiff_t>(to), row);
    }
    ok(mine.workspace_variables_replace(ws_, here, read_here));
    const Screen read_there = read(theirs);
    Screen there = read_there;
    c.there(there);
    ok(theirs.workspace_variables_replace(ws_, there, read_there));
    // Only the moved rows went out from here.
    EXPECT_EQ(one_->cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_type = 'workspaceVariable'"),
              std::to_string(c.moves.size()));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(one_->sync(ws_));
      ASSERT_TRUE(two_->sync(ws_));
    }
    ASSERT_TRUE(one_->sync(ws_));
    auto shown = [&](const bus::WorkspaceCommands& on) {
      std::string out;
      for (const auto& v : ok(on.workspace_variables_list(ws_)))
        out += (out.empty() ? "" : " ") + v.key + (v.value == v.key ? "" : "=" + v.value);
      return out;
    };
    EXPECT_EQ(shown(mine), c.order);
    EXPECT_EQ(shown(theirs), c.order);
    for (Device* d : {&*one_, &*two_}) {
      EXPECT_EQ(d->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'"), "0");
      EXPECT_EQ(d->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
    }
  }
}

// Each delete made on one device, pulled by the other, is announced there after the pull's
// commit with exactly the records the pull deleted: the record itself, the steps of a task,
// and everything a deleted workspace held.
TEST_F(SyncDevicesTest, ThePullAnnouncesEveryRecordItDeletedAfterItsCommit) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const std::string two_ws = two_->cell("SELECT workspace_id FROM api_requests WHERE id = '" + request_ + "'");
  struct Case {
    std::string name;
    std::function<void()> delete_on_one;
    std::string named;  // one record the announcement must hold
  };
  const std::vector<Case> cases = {
      {"request", [&] { ok(bus::ApiCommands(one_->bus()).delete_api_request(ws_, request_)); },
       "apiRequest " + two_ws + " " + request_},
      {"task", [&] { EXPECT_TRUE(bus::SshCommands(one_->bus()).delete_ssh_task(ws_, task_)); },
       "sshTask " + two_ws + " " + task_},
      {"connection", [&] { ok(bus::SshCommands(one_->bus()).delete_ssh_connection(ws_, connection_)); },
       "connection " + two_ws + " " + connection_},
      {"workspace",
       [&] {
         ok(bus::WorkspaceCommands(one_->bus()).create_workspace_with_options("Keep", std::nullopt, std::nullopt));
         ok(bus::WorkspaceCommands(one_->bus()).delete_workspace(ws_));
       },
       "workspace " + two_ws + " " + two_ws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.delete_on_one();
    ASSERT_TRUE(one_->sync(ws_));
    const std::set<std::string> before = live_records(*two_, two_ws);
    (void)two_->announced_deletions();
    auto pulled = two_->sync(two_ws);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
    const std::set<std::string> after = live_records(*two_, two_ws);
    std::set<std::string> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(gone, gone.end()));
    const std::vector<std::string> announced = two_->announced_deletions();
    EXPECT_TRUE(gone.contains(c.named)) << fmt::format("{}", fmt::join(gone, ", "));
    EXPECT_EQ(std::set<std::string>(announced.begin(), announced.end()), gone);
    EXPECT_EQ(announced.size(), gone.size()) << "each record once";
  }
}

TEST_F(SyncDevicesTest, ADownloadHoldsBackWhatThisBuildCannotReadAndWhatHangsBelowIt) {
  share_workspace();
  ASSERT_TRUE(one_->sync(ws_));
  // Another device wrote a collection of a newer schema with a folder in it, and an entity
  // of a kind this build does not know.
  const std::string at = "2027-01-01T00:00:00+00:00";
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "c-new", ws_, 3,
                                              R"({"createdAt":")" + at +
                                                  R"(","description":null,"name":"New",)"
                                                  R"("updatedAt":")" +
                                                  at + R"("})",
                                              "other-1"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"apiFolder", "f-new", std::string("c-new"), 1,
                                              R"({"collectionId":"c-new","createdAt":")" + at +
                                                  R"(","name":"Below","parentFolderId":null,"sortOrder":0,)"
                                                  R"("updatedAt":")" +
                                                  at + R"("})",
                                              "other-2"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"futureWidget", "w-new", ws_, 1, R"({"shape":"round"})", "other-3"}));

  auto downloaded = snapshot::download_workspace(two_->pass(), two_->account(), cloud_,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());
  EXPECT_EQ(two_->cell("SELECT state || ':' || last_error FROM cloud_sync_workspace_bindings"),
            "error:cloud_sync_compatibility_waiting");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM api_collections WHERE id = 'c-new'"), "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM api_collection_folders WHERE id = 'f-new'"), "0");
  EXPECT_EQ(two_->cell("SELECT group_concat(entity_id || '=' || compatibility_state, ' ') FROM (SELECT * FROM"
                       " cloud_sync_remote_entity WHERE entity_id IN ('c-new', 'f-new', 'w-new') ORDER BY entity_id)"),
            "c-new=deferred_compatibility f-new=supported w-new=deferred_compatibility");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE entity_id IN ('c-new', 'f-new', 'w-new')"),
            "0");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE error_code ="
                       " 'remote_entity_compatibility_deferred' AND phase = 'snapshot'"),
            "2");
  // What this build reads arrived.
  EXPECT_EQ(two_->cell("SELECT name FROM api_requests WHERE id = '" + request_ + "'"), "List invoices");
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The secret of `account` under `service` in the desktop keyring, read with secret-tool.
std::optional<std::string> keyring_lookup(const std::string& service, const std::string& account) {
  auto r = storage::testing::run_command("secret-tool lookup service " + storage::testing::quote(service) +
                                         " account " + storage::testing::quote(account) + " 2>/dev/null");
  if (r.exit_code != 0) return std::nullopt;
  return r.output;
}

TEST_F(SyncDevicesTest, AConnectionDeletedRemotelyClosesItsSessionsAndReleasesItsCredential) {
  if (!env("OSTREL_TEST_SSH_PORT")) {
    if (env("CI") == std::optional<std::string>("true")) FAIL() << "OSTREL_TEST_SSH_PORT is not set";
    GTEST_SKIP() << "needs the OpenSSH server of scripts/with-services.sh";
  }
  const bool keyring = env("OSTREL_TEST_KEYRING") == std::optional<std::string>("1");
  if (!keyring && env("CI") == std::optional<std::string>("true")) FAIL() << "OSTREL_TEST_KEYRING is not set";
  const std::string service = "ostrel-sync-test-" + core::id::new_id();
  two_.emplace(*server_, clock_, "two", std::chrono::seconds(10),
               keyring ? secrets::SecretStore(service) : secrets::SecretStore::in_memory(service));

  ASSERT_NO_FATAL_FAILURE(share_with_two());
  // Device two reaches the test server with its own key and keeps a credential of its own.
  const auto credential =
      ok(bus::CredentialCommands(two_->bus()).create_credential({ws_, "ssh-password", "bastion", "device-two-secret"}));
  two_->exec("UPDATE connections SET host = '" + *env("OSTREL_TEST_SSH_HOST") + "', port = " +
             *env("OSTREL_TEST_SSH_PORT") + ", credential_ref = '" + credential.credential_ref + "' WHERE id = '" +
             connection_ + "';" + "UPDATE ssh_connections SET username = '" + env("OSTREL_TEST_SSH_USER").value_or("") +
             "', auth_method = 'private-key', config_json = '{\"keyPath\":\"" + *env("OSTREL_TEST_SSH_KEY_DIR") +
             "/id_ed25519\"}' WHERE connection_id = '" + connection_ + "'");
  if (keyring) EXPECT_EQ(keyring_lookup(service, credential.credential_ref), "device-two-secret");
  auto session =
      bus::SshCommands(two_->bus()).connect_ssh_session({ws_, connection_, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(two_->bus().ssh().session_snapshot(session->session_id));

  ok(bus::SshCommands(one_->bus()).delete_ssh_connection(ws_, connection_));
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  EXPECT_EQ(two_->cell("SELECT deleted_at IS NOT NULL FROM connections WHERE id = '" + connection_ + "'"), "1");
  EXPECT_FALSE(two_->bus().ssh().session_snapshot(session->session_id));
  EXPECT_EQ(two_->cell("SELECT count(*) FROM ssh_terminal_history WHERE connection_id = '" + connection_ + "'"), "0");
  if (keyring) {
    EXPECT_EQ(keyring_lookup(service, credential.credential_ref), std::nullopt);
  } else {
    EXPECT_FALSE(two_->bus().secret_store().load_secret(credential.credential_ref));
  }
}

// A service that chooses its own page sizes and does not follow `limit`: a workspace whose
// snapshot page passes the reply cap for pages of changes still downloads on a new device.
TEST(SyncDownloadTest, ASnapshotPagePastThePageCapDownloadsFromAServiceThatIgnoresLimit) {
  SyncServerOptions options;
  options.ignore_limit = true;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto clock = std::make_shared<TestClock>();
  Device one(*server, clock, "one");
  const std::string ws =
      bus::WorkspaceCommands(one.bus()).create_workspace_with_options("Large", std::nullopt, std::nullopt)->id;
  const std::string cloud = server->add_workspace(kAccount, ws);
  one.bind(ws, cloud);
  ASSERT_TRUE(bus::WorkspaceCommands(one.bus()).rename_workspace(ws, "Large files"));
  const std::string collection = bus::ApiCommands(one.bus()).api_collection_create(ws, "Bulk")->id;
  for (int i = 0; i < 20; ++i) {
    core::models::ApiRequestInput request = api_request(ws, collection, std::nullopt, "Upload " + std::to_string(i),
                                                        "POST", "https://files.example.org/" + std::to_string(i));
    request.body = std::string(40'000, static_cast<char>('a' + i));
    request.body_kind = "text";
    ASSERT_TRUE(bus::ApiCommands(one.bus()).save_api_request(request));
  }
  auto pushed = one.sync(ws);
  ASSERT_TRUE(pushed) << sync_error_code(pushed.error());

  // Pages of changes of at most 256 KiB; the one snapshot page (some 800 KB) is read whole
  // within the 4 MiB bound on memory.
  Device two(*server, clock, "two", std::chrono::seconds(10), secrets::SecretStore::in_memory("ostrel-test"),
             256u << 10, 4u << 20);
  auto downloaded = snapshot::download_workspace(two.pass(), two.account(), cloud,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_requests WHERE deleted_at IS NULL AND length(body) = 40000"), "20");
  EXPECT_EQ(two.cell("SELECT state FROM cloud_sync_workspace_bindings"), "active");
}

// More records held than the list names: the count is every one of them, and each is
// either named (by its key and this computer's record it clashes with) or counted beyond.
TEST_F(SyncDevicesTest, EveryHeldRecordIsCountedAndTheNamedOnesCarryTheirKeys) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  constexpr int kClashes = 25;
  for (int i = 0; i < kClashes; ++i) {
    const std::string key = fmt::format("clash-{:02}", i);
    ok(bus::WorkspaceCommands(two_->bus()).workspace_variable_create(ws_, variable(key, "local")));
    ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_create(ws_, variable(key, "cloud")));
  }
  ASSERT_TRUE(one_->sync(ws_));
  two_->exec("DELETE FROM cloud_sync_outbox");  // two's keys have not been sent yet
  auto pulled = pull::pull(two_->pass(), two_->account(), two_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

  auto held = two_->repo().held_remote_entities(kAccount, ws_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count, kClashes);
  ASSERT_EQ(std::ssize(held->named), kHeldNamedPerReason);
  std::set<std::string> keys;
  for (const auto& h : held->named) {
    EXPECT_EQ(h.reason, "apply_failed");
    ASSERT_TRUE(h.entity_name);
    EXPECT_EQ(h.clashes_with, h.entity_name);
    keys.insert(*h.entity_name);
  }
  EXPECT_EQ(std::ssize(keys), kHeldNamedPerReason);
  auto diagnostics = command_store::diagnostics(two_->repo(), kAccount, ws_);
  ASSERT_TRUE(diagnostics && *diagnostics);
  EXPECT_EQ((*diagnostics)->held_count, kClashes);
  EXPECT_EQ((*diagnostics)->held_entities, held->named);

  // Freeing five keys lets those rows apply; the rest are still counted.
  two_->exec("UPDATE workspace_variables SET deleted_at = 't' WHERE value = 'local' AND key < 'clash-05'");
  ASSERT_TRUE(two_->sync(ws_));
  held = two_->repo().held_remote_entities(kAccount, ws_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count, kClashes - 5);
  EXPECT_EQ(std::ssize(held->named), kHeldNamedPerReason);
}

// The same pair of devices on a server that sends `changes_per_page` changes at most, so
// the delete and the insert of one key may come on one page or on two.
class SyncKeyReuseTest : public SyncDevicesTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    SyncServerOptions options;
    options.max_changes_limit = GetParam();
    server_ = start_server(options);
    ASSERT_TRUE(server_);
    one_.emplace(*server_, clock_, "one");
    two_.emplace(*server_, clock_, "two");
  }

  // A kind with a name unique in its scope, and the commands that change it on a device.
  struct NamedKind {
    const char* what;
    SyncEntityType type;
    std::function<std::string(Device&, const std::string& name)> create;
    std::function<void(Device&, const std::string& id)> remove;
    // Changes the record but not its name as the unique rule compares it.
    std::function<void(Device&, const std::string& id, const std::string& name)> edit;
    std::function<void(Device&, const std::string& id, const std::string& name)> rename;
    std::string live;  // the kind's live records, as `x`: id=name
  };

  // Both devices hold nothing back, have every record synced and nothing left to send.
  void expect_settled() {
    for (Device* device : {&*one_, &*two_}) {
      SCOPED_TRACE(device == &*one_ ? "device one" : "device two");
      auto list = device->repo().held_remote_entities(kAccount, ws_);
      ASSERT_TRUE(list);
      EXPECT_EQ(list->count, 0) << list->named.front().entity_type << " "
                                << list->named.front().entity_name.value_or(list->named.front().entity_id);
      EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
      EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
    }
  }

  // Device one deletes the shared "host" and adds a new "host", synced; device two, which
  // downloaded the workspace before, edits the old one and pulls. A run pulls before it
  // pushes: the delete meets two's edit, and the new "host" is held. Gives both ids.
  void reuse_host_against_an_edit(std::string& old_host, std::string& new_host) {
    ASSERT_NO_FATAL_FAILURE(share_with_two());
    old_host = one_->cell("SELECT id FROM workspace_variables WHERE key = 'host'");
    ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_delete(ws_, old_host));
    new_host =
        ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_create(ws_, variable("host", "new.example.org"))).id;
    ASSERT_TRUE(one_->sync(ws_));
    ok(bus::WorkspaceCommands(two_->bus()).workspace_variable_update(ws_, old_host, variable("host", "edited.here")));
    auto pulled = pull::pull(two_->pass(), two_->account(), two_->binding(ws_));
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  }

  // The rows of a `live` query (column `x`), in order, separated by spaces.
  static std::string listed(const Device& d, const std::string& live) {
    return d.cell("SELECT group_concat(x, ' ') FROM (" + live + " ORDER BY x)");
  }

  std::vector<NamedKind> named_kinds() {
    auto ws = [](Device& d) { return bus::WorkspaceCommands(d.bus()); };
    auto api = [](Device& d) { return bus::ApiCommands(d.bus()); };
    auto variable_update = [this, ws](Device& d, const std::string& id, const std::string& n) {
      ok(ws(d).workspace_variable_update(ws_, id, variable(n, "edited")));
    };
    auto environment_variable_update = [this, ws](Device& d, const std::string& id, const std::string& n) {
      ok(ws(d).workspace_environment_variable_update(ws_, env_, id, variable(n, "edited")));
    };
    auto environment_update = [this, ws](Device& d, const std::string& id, const std::string& n) {
      ok(ws(d).workspace_environment_update_metadata(ws_, id, n, 7));
    };
    return {
        {"variable", SyncEntityType::WorkspaceVariable,
         [this, ws](Device& d, const std::string& n) {
           return ok(ws(d).workspace_variable_create(ws_, variable(n, "v"))).id;
         },
         [this, ws](Device& d, const std::string& id) { ok(ws(d).workspace_variable_delete(ws_, id)); },
         variable_update, variable_update,
         "SELECT id || '=' || key AS x FROM workspace_variables WHERE deleted_at IS NULL"},
        {"environment variable", SyncEntityType::WorkspaceEnvironmentVariable,
         [this, ws](Device& d, const std::string& n) {
           return ok(ws(d).workspace_environment_variable_create(ws_, env_, variable(n, "v"))).id;
         },
         [this, ws](Device& d, const std::string& id) {
           ok(ws(d).workspace_environment_variable_delete(ws_, env_, id));
         },
         environment_variable_update, environment_variable_update,
         "SELECT id || '=' || key AS x FROM workspace_environment_variables WHERE deleted_at IS NULL"},
        {"environment", SyncEntityType::WorkspaceEnvironment,
         [this, ws](Device& d, const std::string& n) { return ok(ws(d).workspace_environment_create(ws_, n)).id; },
         [this, ws](Device& d, const std::string& id) { ok(ws(d).workspace_environment_delete(ws_, id)); },
         environment_update, environment_update,
         "SELECT id || '=' || name AS x FROM workspace_environments WHERE deleted_at IS NULL"},
        {"collection", SyncEntityType::ApiCollection,
         [this, api](Device& d, const std::string& n) { return ok(api(d).api_collection_create(ws_, n)).id; },
         [this, api](Device& d, const std::string& id) { ok(api(d).api_collection_delete(ws_, id)); },
         // Collection names are compared ignoring ASCII case.
         [this, api](Device& d, const std::string& id, const std::string& n) {
           std::string upper = n;
           std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
           ok(api(d).api_collection_rename(ws_, id, upper));
         },
         [this, api](Device& d, const std::string& id, const std::string& n) {
           ok(api(d).api_collection_rename(ws_, id, n));
         },
         "SELECT id || '=' || lower(name) AS x FROM api_collections WHERE deleted_at IS NULL"},
    };
  }

  bool held(Device& device, std::string_view entity_id, std::string_view reason) {
    auto list = device.repo().held_remote_entities(kAccount, ws_);
    EXPECT_TRUE(list);
    if (!list) return false;
    return std::ranges::any_of(list->named, [&](const HeldRemoteEntity& h) {
      return h.entity_type == "workspaceVariable" && h.entity_id == entity_id && h.reason == reason;
    });
  }
};

TEST_P(SyncKeyReuseTest, AKeyDeletedAndAddedAgainAppliesInAnyOrderAndAClashIsHeldByName) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());

  // A replace without ids deletes both rows and adds "host" again under a new id: the
  // service sends the insert before the delete that frees its key.
  ok(bus::WorkspaceCommands(one_->bus()).workspace_variables_replace(ws_, {variable("host", "example.com")}));
  ASSERT_TRUE(one_->sync(ws_));
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  const std::string live = "SELECT group_concat(id || '=' || key || '=' || value) FROM workspace_variables"
                           " WHERE workspace_id = '" +
                           ws_ + "' AND deleted_at IS NULL";
  EXPECT_EQ(two_->cell(live), one_->cell(live));
  EXPECT_EQ(two_->cell("SELECT count(*) FROM workspace_variables WHERE deleted_at IS NULL AND key = 'host'"), "1");

  // A key this computer holds under another id cannot take the cloud's row: that row is held
  // by name, the pull goes on, and this computer's own edits still reach the cloud.
  ok(bus::WorkspaceCommands(two_->bus()).workspace_variable_create(ws_, variable("zone", "local")));
  const std::string cloud_zone =
      ok(bus::WorkspaceCommands(one_->bus()).workspace_variable_create(ws_, variable("zone", "cloud"))).id;
  ASSERT_TRUE(one_->sync(ws_));
  two_->exec("DELETE FROM cloud_sync_outbox");  // two's "zone" has not been sent yet
  const auto before = two_->binding(ws_).last_pulled_cursor;
  pulled = pull::pull(two_->pass(), two_->account(), two_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  EXPECT_GT(two_->binding(ws_).last_pulled_cursor, before);
  EXPECT_TRUE(held(*two_, cloud_zone, "apply_failed"));
  // Named by its key, with this computer's record whose key it would take.
  const std::vector<HeldRemoteEntity> named{{"workspaceVariable", cloud_zone, "apply_failed", "zone", "zone"}};
  EXPECT_EQ(two_->repo().held_remote_entities(kAccount, ws_), (HeldRemoteEntities{named, 1}));
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_diagnostics WHERE error_code = 'remote_entity_apply_failed'"
                       " AND entity_type = 'workspaceVariable' AND entity_id = '" +
                       cloud_zone + "'"),
            "1");
  EXPECT_EQ(two_->cell("SELECT value FROM workspace_variables WHERE deleted_at IS NULL AND key = 'zone'"), "local");

  ok(bus::WorkspaceCommands(two_->bus()).rename_workspace(ws_, "Renamed on two"));
  pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  ASSERT_TRUE(one_->sync(ws_));
  EXPECT_EQ(one_->cell("SELECT name FROM workspaces WHERE id = '" + ws_ + "'"), "Renamed on two");

  // Once this computer frees the key, the held row applies on the next pull.
  two_->exec("UPDATE workspace_variables SET deleted_at = 't' WHERE key = 'zone' AND id <> '" + cloud_zone + "'");
  pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  EXPECT_EQ(two_->cell("SELECT value FROM workspace_variables WHERE deleted_at IS NULL AND key = 'zone'"), "cloud");
  EXPECT_FALSE(held(*two_, cloud_zone, "apply_failed"));
}

// Names swapped and rotated on one device, ids kept, in every kind with a unique name:
// the other device takes the new mapping, and nothing is held on either side.
TEST_P(SyncKeyReuseTest, NamesSwappedOrRotatedWithinAKindConvergeOnTheOtherDevice) {
  share_workspace();
  const bus::WorkspaceCommands one(one_->bus());
  std::vector<core::models::WorkspaceVariableInput> vars;
  for (const char* key : {"alpha", "beta", "x", "y", "z"}) {
    auto v = variable(key, std::string("value of ") + key);
    v.id = ok(one.workspace_variable_create(ws_, v)).id;
    vars.push_back(v);
  }
  std::vector<core::models::WorkspaceVariableInput> env_vars;
  for (const char* key : {"first", "second"}) {
    auto v = variable(key, std::string("value of ") + key);
    v.id = ok(one.workspace_environment_variable_create(ws_, env_, v)).id;
    env_vars.push_back(v);
  }
  const auto dev = ok(one.workspace_environment_create(ws_, "Dev"));
  const auto prod = ok(one.workspace_environment_create(ws_, "Prod"));
  const std::string ops = ok(bus::ApiCommands(one_->bus()).api_collection_create(ws_, "Ops")).id;
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_NO_FATAL_FAILURE(download_on_two());

  // Variables: alpha and beta swapped, x -> y -> z -> x, as the variables page saves them.
  auto keep = [&](const char* key) {
    auto v = variable(key, "");
    v.id = one_->cell(std::string("SELECT id FROM workspace_variables WHERE key = '") + key + "'");
    return v;
  };
  std::vector<core::models::WorkspaceVariableInput> swapped{keep("host"), keep("deploy")};
  swapped[0].value = "example.org";
  swapped[1].is_secret = true;
  swapped[1].value = "hunter2";
  const char* new_keys[] = {"beta", "alpha", "y", "z", "x"};
  for (std::size_t i = 0; i < vars.size(); ++i) {
    auto v = vars[i];
    v.key = new_keys[i];
    swapped.push_back(v);
  }
  ok(one.workspace_variables_replace(ws_, swapped));
  // Environment variables swapped.
  auto region = variable("region", "eu-west");
  region.id = one_->cell("SELECT id FROM workspace_environment_variables WHERE key = 'region'");
  std::vector<core::models::WorkspaceVariableInput> env_swapped{region, env_vars[0], env_vars[1]};
  env_swapped[1].key = "second";
  env_swapped[2].key = "first";
  ok(one.workspace_environment_variables_replace(ws_, env_, env_swapped));
  // Environments Dev and Prod renamed into each other; two collections likewise.
  ok(one.workspace_environment_update_metadata(ws_, dev.id, "Swap", dev.sort_order));
  ok(one.workspace_environment_update_metadata(ws_, prod.id, "Dev", prod.sort_order));
  ok(one.workspace_environment_update_metadata(ws_, dev.id, "Prod", dev.sort_order));
  ok(bus::ApiCommands(one_->bus()).api_collection_rename(ws_, collection_, "Swap"));
  ok(bus::ApiCommands(one_->bus()).api_collection_rename(ws_, ops, "Billing"));
  ok(bus::ApiCommands(one_->bus()).api_collection_rename(ws_, collection_, "Ops"));

  auto pushed = one_->sync(ws_);
  ASSERT_TRUE(pushed) << sync_error_code(pushed.error());
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  const std::string mapping =
      "SELECT group_concat(id || '=' || name, ' ') FROM (SELECT id, key AS name FROM workspace_variables"
      " WHERE deleted_at IS NULL UNION ALL SELECT id, key FROM workspace_environment_variables WHERE deleted_at IS"
      " NULL UNION ALL SELECT id, name FROM workspace_environments WHERE deleted_at IS NULL UNION ALL"
      " SELECT id, name FROM api_collections WHERE deleted_at IS NULL ORDER BY id)";
  EXPECT_EQ(two_->cell(mapping), one_->cell(mapping));
  EXPECT_EQ(two_->cell("SELECT name FROM workspace_environments WHERE id = '" + dev.id + "'"), "Prod");
  EXPECT_EQ(two_->cell("SELECT key FROM workspace_variables WHERE id = '" + *vars[2].id + "'"), "y");
  EXPECT_EQ(two_->cell("SELECT count(*) FROM workspace_variables WHERE key LIKE '%aside%'"), "0");
  expect_settled();
}

// Device one deletes "host" and adds a new "host"; device two edits the old one. Keeping
// two's version as it is would give the cloud two live "host": it is refused until two
// renames its row, and then both devices converge with both records and nothing held.
TEST_P(SyncKeyReuseTest, KeepingALocalRecordWhoseNameTheCloudGaveAnotherIsRefusedUntilRenamed) {
  std::string old_host, new_host;
  ASSERT_NO_FATAL_FAILURE(reuse_host_against_an_edit(old_host, new_host));
  auto conflict = two_->repo().conflict(kAccount, cloud_, SyncEntityType::WorkspaceVariable, old_host);
  ASSERT_TRUE(conflict && *conflict);

  auto kept = two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), SyncError::KeepLocalNameTaken);
  EXPECT_EQ(two_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + old_host + "'"),
            "conflict");

  ok(bus::WorkspaceCommands(two_->bus()).workspace_variable_update(ws_, old_host, variable("host-two", "edited.here")));
  kept = two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock);
  ASSERT_TRUE(kept) << sync_error_code(kept.error());
  for (int round = 0; round < 2; ++round) {
    auto ran = two_->sync(ws_);
    ASSERT_TRUE(ran) << sync_error_code(ran.error());
    ran = one_->sync(ws_);
    ASSERT_TRUE(ran) << sync_error_code(ran.error());
  }
  const std::string live = "SELECT group_concat(id || '=' || key || '=' || value, ' ') FROM (SELECT * FROM"
                           " workspace_variables WHERE workspace_id = '" +
                           ws_ + "' AND deleted_at IS NULL AND key LIKE 'host%' ORDER BY key)";
  EXPECT_EQ(two_->cell(live), new_host + "=host=new.example.org " + old_host + "=host-two=edited.here");
  EXPECT_EQ(one_->cell(live), two_->cell(live));
  expect_settled();
}

// The same conflict settled the other way: the old "host" goes, the new one applies, and
// both devices hold the cloud's records with nothing held.
TEST_P(SyncKeyReuseTest, UsingTheCloudVersionWhereAKeyWasReusedTakesTheNewRecord) {
  std::string old_host, new_host;
  ASSERT_NO_FATAL_FAILURE(reuse_host_against_an_edit(old_host, new_host));
  auto settled = conflicts::use_remote(two_->pass(), two_->account(), ws_, SyncEntityType::WorkspaceVariable, old_host);
  ASSERT_TRUE(settled) << sync_error_code(settled.error());
  auto ran = two_->sync(ws_);
  ASSERT_TRUE(ran) << sync_error_code(ran.error());
  // Secret values stay on each computer.
  const std::string live = "SELECT group_concat(id || '=' || key || '=' || iif(is_secret, '', value), ' ') FROM"
                           " (SELECT * FROM workspace_variables WHERE workspace_id = '" +
                           ws_ + "' AND deleted_at IS NULL ORDER BY key)";
  EXPECT_EQ(two_->cell(live), one_->cell(live));
  EXPECT_NE(two_->cell(live).find("=host=new.example.org"), std::string::npos) << two_->cell(live);
  expect_settled();
}

// Workspace names are unique on a computer across every workspace, and each workspace is
// pulled on its own: names swapped between two synced workspaces, and rotated among three,
// still reach the other device with nothing held, while a name that a workspace of the other
// device alone holds is held there, named, and holds back nothing else.
TEST_P(SyncKeyReuseTest, WorkspaceNamesSwappedOrRotatedAcrossWorkspacesConvergeOnTheOtherDevice) {
  const bus::WorkspaceCommands one(one_->bus());
  std::vector<std::string> local, cloud;
  for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}) {
    const std::string ws =
        ok(one.create_workspace_with_options(std::string("Draft ") + name, std::nullopt, std::nullopt)).id;
    cloud.push_back(server_->add_workspace(kAccount, ws));
    one_->bind(ws, cloud.back());
    ok(one.rename_workspace(ws, name));
    ok(one.workspace_variable_create(ws, variable("in", name)));
    ASSERT_TRUE(one_->sync(ws));
    local.push_back(ws);
  }
  for (const auto& c : cloud)
    ASSERT_TRUE(snapshot::download_workspace(two_->pass(), two_->account(), c,
                                             snapshot::DownloadDecision::DownloadToNewWorkspace));
  ok(bus::WorkspaceCommands(two_->bus()).create_workspace_with_options("Omega", std::nullopt, std::nullopt));

  // Alpha and Beta swapped; Gamma -> Delta -> Epsilon -> Gamma, through a spare name; Zeta
  // takes the name of two's own workspace.
  const std::pair<int, const char*> renames[] = {{0, "Spare"}, {1, "Alpha"},   {0, "Beta"},  {2, "Spare"},
                                                 {4, "Gamma"}, {3, "Epsilon"}, {2, "Delta"}, {5, "Omega"}};
  for (const auto& [i, name] : renames) ok(one.rename_workspace(local[i], name));
  for (const auto& ws : local) {
    auto pushed = one_->sync(ws);
    ASSERT_TRUE(pushed) << sync_error_code(pushed.error());
  }
  // Each workspace of device two is pulled once, as a background pass does.
  const auto bindings = two_->repo().enabled_bindings(kAccount);
  ASSERT_TRUE(bindings);
  for (const auto& b : *bindings) {
    auto pulled = two_->sync(b.local_workspace_id);
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  }
  const std::string names = "SELECT group_concat(name, ' ') FROM (SELECT name FROM workspaces w JOIN"
                            " workspace_variables v ON v.workspace_id = w.id WHERE w.deleted_at IS NULL"
                            " ORDER BY v.value)";
  EXPECT_EQ(one_->cell(names), "Beta Alpha Epsilon Gamma Delta Omega");
  EXPECT_EQ(two_->cell(names), "Beta Alpha Epsilon Gamma Delta Zeta");
  for (Device* device : {&*one_, &*two_}) {
    for (const auto& ws : local) {
      auto list = device->repo().held_remote_entities(kAccount, ws);
      ASSERT_TRUE(list);
      if (device == &*two_ && ws == local[5]) {
        const std::vector<HeldRemoteEntity> named{{"workspace", ws, "apply_failed", "Omega", "Omega"}};
        EXPECT_EQ(*list, (HeldRemoteEntities{named, 1}));
        continue;
      }
      EXPECT_EQ(list->count, 0) << list->named.front().entity_id << " " << list->named.front().entity_name.value_or("");
    }
    EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
    EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  }
}

// Workspace names are unique among every workspace of a computer, not inside one cloud
// workspace: device one renames A to Delta and B to Gamma while device two renames A to
// Gamma. Keeping two's Gamma for A would give the cloud two Gamma: it is refused until two
// renames A, and then both devices converge with nothing held.
TEST_P(SyncKeyReuseTest, KeepingALocalWorkspaceNameAnotherSyncedWorkspaceTookIsRefusedUntilRenamed) {
  const bus::WorkspaceCommands one(one_->bus());
  const bus::WorkspaceCommands two(two_->bus());
  std::vector<std::string> local, cloud;
  for (const char* name : {"Alpha", "Beta"}) {
    const std::string ws =
        ok(one.create_workspace_with_options(std::string("Draft ") + name, std::nullopt, std::nullopt)).id;
    cloud.push_back(server_->add_workspace(kAccount, ws));
    one_->bind(ws, cloud.back());
    ok(one.rename_workspace(ws, name));
    ASSERT_TRUE(one_->sync(ws));
    local.push_back(ws);
  }
  for (const auto& c : cloud)
    ASSERT_TRUE(snapshot::download_workspace(two_->pass(), two_->account(), c,
                                             snapshot::DownloadDecision::DownloadToNewWorkspace));
  ok(one.rename_workspace(local[0], "Delta"));
  ok(one.rename_workspace(local[1], "Gamma"));
  for (const auto& ws : local) ASSERT_TRUE(one_->sync(ws));
  ok(two.rename_workspace(local[0], "Gamma"));
  for (const auto& ws : local) {
    auto pulled = pull::pull(two_->pass(), two_->account(), two_->binding(ws));
    ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  }
  auto conflict = two_->repo().conflict(kAccount, cloud[0], SyncEntityType::Workspace, local[0]);
  ASSERT_TRUE(conflict && *conflict);

  auto kept = two_->repo().keep_local(two_->binding(local[0]), **conflict, two_->pass().ids, two_->pass().clock);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), SyncError::KeepLocalNameTaken);

  ok(two.rename_workspace(local[0], "Gamma two"));
  kept = two_->repo().keep_local(two_->binding(local[0]), **conflict, two_->pass().ids, two_->pass().clock);
  ASSERT_TRUE(kept) << sync_error_code(kept.error());
  for (int round = 0; round < 2; ++round) {
    for (Device* device : {&*two_, &*one_}) {
      for (const auto& ws : local) {
        auto ran = device->sync(ws);
        ASSERT_TRUE(ran) << sync_error_code(ran.error());
      }
    }
  }
  const std::string names = "SELECT group_concat(name, ' ') FROM (SELECT name FROM workspaces WHERE id IN ('" +
                            local[0] + "', '" + local[1] + "') ORDER BY id = '" + local[1] + "')";
  EXPECT_EQ(one_->cell(names), "Gamma two Gamma");
  EXPECT_EQ(two_->cell(names), one_->cell(names));
  for (Device* device : {&*one_, &*two_}) {
    for (const auto& ws : local) {
      auto list = device->repo().held_remote_entities(kAccount, ws);
      ASSERT_TRUE(list);
      EXPECT_EQ(list->count, 0);
    }
    EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'"), "0");
    EXPECT_EQ(device->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  }
}

// Keeping this computer's rename of a workspace is checked against the service's list of
// workspaces, not only the names this computer has pulled: a name another workspace took
// after this computer's last pull, the same name in other letters' case, a workspace this
// computer never downloaded, and a rename on a third computer are each refused, until the
// workspace is renamed here.
TEST_F(SyncDevicesTest, KeepingALocalWorkspaceRenameIsCheckedAgainstTheServicesWorkspaces) {
  Device three(*server_, clock_, "three");
  struct Case {
    const char* what;
    bool other_on_two;  // device two downloaded the other workspace
    const char* other_name;  // what the other workspace is renamed to ("Gamma" stands for the case's name)
    bool on_three;  // the rename is device three's
  };
  const Case cases[] = {
      {"renamed after the last pull", true, "Gamma", false},
      {"in other letters' case", true, "GAMMA", false},
      {"never downloaded here", false, "Gamma", false},
      {"renamed on a third computer", true, "Gamma", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = " " + std::to_string(++n);
    const bus::WorkspaceCommands one(one_->bus());
    std::vector<std::string> local, cloud;
    for (const char* name : {"Alpha", "Beta"}) {
      const std::string ws =
          ok(one.create_workspace_with_options("Draft " + std::string(name) + tag, std::nullopt, std::nullopt)).id;
      cloud.push_back(server_->add_workspace(kAccount, ws));
      one_->bind(ws, cloud.back());
      ok(one.rename_workspace(ws, name + tag));
      ASSERT_TRUE(one_->sync(ws));
      local.push_back(ws);
    }
    ASSERT_TRUE(snapshot::download_workspace(two_->pass(), two_->account(), cloud[0],
                                             snapshot::DownloadDecision::DownloadToNewWorkspace));
    if (c.other_on_two)
      ASSERT_TRUE(snapshot::download_workspace(two_->pass(), two_->account(), cloud[1],
                                               snapshot::DownloadDecision::DownloadToNewWorkspace));
    ok(one.rename_workspace(local[0], "Delta" + tag));
    ASSERT_TRUE(one_->sync(local[0]));
    const std::string gamma = "Gamma" + tag;
    ok(bus::WorkspaceCommands(two_->bus()).rename_workspace(local[0], gamma));
    ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(local[0])));
    auto conflict = two_->repo().conflict(kAccount, cloud[0], SyncEntityType::Workspace, local[0]);
    ASSERT_TRUE(conflict && *conflict);

    const std::string other = c.other_name + tag;
    if (c.on_three) {
      ASSERT_TRUE(snapshot::download_workspace(three.pass(), three.account(), cloud[1],
                                               snapshot::DownloadDecision::DownloadToNewWorkspace));
      ok(bus::WorkspaceCommands(three.bus()).rename_workspace(local[1], other));
      ASSERT_TRUE(three.sync(local[1]));
    } else {
      ok(one.rename_workspace(local[1], other));
      ASSERT_TRUE(one_->sync(local[1]));
    }

    const SyncBinding binding = two_->binding(local[0]);
    auto kept = conflicts::keep_local(two_->pass(), two_->account(), binding, **conflict);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), SyncError::KeepLocalNameTaken);
    EXPECT_EQ(two_->cell("SELECT sync_status FROM cloud_sync_entity_state WHERE entity_id = '" + local[0] + "'"),
              "conflict");

    ok(bus::WorkspaceCommands(two_->bus()).rename_workspace(local[0], gamma + " two"));
    kept = conflicts::keep_local(two_->pass(), two_->account(), binding, **conflict);
    ASSERT_TRUE(kept) << sync_error_code(kept.error());
    ASSERT_TRUE(two_->sync(local[0]));
    ASSERT_TRUE(one_->sync(local[0]));
    EXPECT_EQ(one_->cell("SELECT name FROM workspaces WHERE id = '" + local[0] + "'"), gamma + " two");
  }
}

// Every kind with a name unique in its scope, changed on device one in one push: two names
// swapped, three rotated, one deleted and added again under a new id, and a deleted record's
// name taken by another. Device two takes the new mapping in one pull, nothing held.
TEST_P(SyncKeyReuseTest, NamesSwappedRotatedAndReusedInEveryKindWithUniqueNamesConvergeInOnePull) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const auto kinds = named_kinds();
  struct Made {
    std::map<std::string, std::string> ids;  // by first name
    std::string reused;  // the new record under "k"
  };
  std::vector<Made> made(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i)
    for (const char* name : {"a", "b", "x", "y", "z", "k", "m", "n"}) made[i].ids[name] = kinds[i].create(*one_, name);
  ASSERT_TRUE(one_->sync(ws_));
  auto pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const NamedKind& kind = kinds[i];
    auto& ids = made[i].ids;
    auto rename = [&](const char* from, const std::string& to) { kind.rename(*one_, ids[from], to); };
    rename("a", "spare");  // a <-> b
    rename("b", "a");
    rename("a", "b");
    rename("x", "spare");  // x -> y -> z -> x
    rename("z", "x");
    rename("y", "z");
    rename("x", "y");
    kind.remove(*one_, ids["k"]);  // k deleted, a new k
    made[i].reused = kind.create(*one_, "k");
    kind.remove(*one_, ids["m"]);  // m deleted, n takes its name
    rename("n", "m");
  }
  auto pushed = one_->sync(ws_);
  ASSERT_TRUE(pushed) << sync_error_code(pushed.error());
  pulled = two_->sync(ws_);
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].what);
    auto& ids = made[i].ids;
    std::vector<std::string> expected{ids["a"] + "=b", ids["b"] + "=a",       ids["x"] + "=y", ids["y"] + "=z",
                                      ids["z"] + "=x", made[i].reused + "=k", ids["n"] + "=m"};
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const auto& e : expected) want += (want.empty() ? "" : " ") + e;
    std::string mine = kinds[i].live + " AND id IN (";
    for (const auto& [name, id] : ids) mine += "'" + id + "', ";
    mine += "'" + made[i].reused + "')";
    EXPECT_EQ(listed(*one_, mine), want);
    EXPECT_EQ(listed(*two_, mine), want);
  }
  expect_settled();
}

// Every kind with a name unique in its scope: device one holds device two's "dup" (it has its
// own), and device two then swaps two names and saves "dup" again, as a page that re-sends
// every record does. The swap applies on device one beside the held record, whatever the
// page size, and the held list names only "dup", the real clash.
TEST_P(SyncKeyReuseTest, NamesSwappedBesideAHeldRecordApplyAndOnlyTheRealClashIsHeldInEveryKindWithUniqueNames) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const auto kinds = named_kinds();
  struct Made {
    std::string a, b, dup;
  };
  std::vector<Made> made(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    made[i].a = kinds[i].create(*one_, "swap-a");
    made[i].b = kinds[i].create(*one_, "swap-b");
  }
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  for (std::size_t i = 0; i < kinds.size(); ++i) made[i].dup = kinds[i].create(*two_, "dup");
  ASSERT_TRUE(two_->sync(ws_));
  for (const NamedKind& kind : kinds) kind.create(*one_, "dup");
  auto pulled = pull::pull(one_->pass(), one_->account(), one_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  std::set<std::string> held_before;
  auto list = one_->repo().held_remote_entities(kAccount, ws_);
  ASSERT_TRUE(list);
  for (const auto& h : list->named) held_before.insert(h.entity_id);
  ASSERT_FALSE(held_before.empty());

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    kinds[i].rename(*two_, made[i].a, "spare");
    kinds[i].rename(*two_, made[i].b, "swap-a");
    kinds[i].rename(*two_, made[i].a, "swap-b");
    kinds[i].edit(*two_, made[i].dup, "dup");
  }
  ASSERT_TRUE(two_->sync(ws_));
  pulled = pull::pull(one_->pass(), one_->account(), one_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  // A later pull changes nothing of it.
  pulled = pull::pull(one_->pass(), one_->account(), one_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].what);
    const std::string pair = kinds[i].live + " AND id IN ('" + made[i].a + "', '" + made[i].b + "')";
    std::vector<std::string> expected{made[i].a + "=swap-b", made[i].b + "=swap-a"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(*one_, pair), expected[0] + " " + expected[1]);
    EXPECT_EQ(listed(*two_, pair), listed(*one_, pair));
  }
  list = one_->repo().held_remote_entities(kAccount, ws_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, std::ssize(held_before));
  for (const auto& h : list->named) {
    SCOPED_TRACE(h.entity_type + " " + h.entity_id);
    EXPECT_TRUE(held_before.contains(h.entity_id));
    EXPECT_EQ(h.reason, "apply_failed");
    EXPECT_EQ(h.entity_name, "dup");
    EXPECT_EQ(h.clashes_with, "dup");
  }
}

// Every kind with a name unique in its scope: device one holds several of device two's
// records whose names it has itself, and device two then rotates names among 2 to 25 records
// and saves the held ones again. The rotation applies on device one beside them, whatever the
// group's size, and the held list names exactly the records that clash.
TEST_P(SyncKeyReuseTest, ARotationOfAnySizeBesideSeveralHeldRecordsAppliesAndOnlyTheClashesAreHeld) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const auto kinds = named_kinds();
  struct Case {
    int rotated;
    int held;
  };
  std::set<std::string> want_held;  // every case's, as they stay held
  for (const Case c : {Case{2, 3}, Case{3, 5}, Case{25, 4}}) {
    SCOPED_TRACE(fmt::format("{} rotated beside {} held", c.rotated, c.held));
    auto name = [&](const char* stem, int i) { return fmt::format("{}-{}-{:02}", stem, c.rotated, i); };
    std::vector<std::vector<std::string>> rotated(kinds.size()), dups(kinds.size());
    // Device one only pulls: its own records of those names stay here.
    for (std::size_t k = 0; k < kinds.size(); ++k)
      for (int i = 0; i < c.rotated; ++i) rotated[k].push_back(kinds[k].create(*two_, name("rot", i)));
    ASSERT_TRUE(two_->sync(ws_));
    ASSERT_TRUE(pull::pull(one_->pass(), one_->account(), one_->binding(ws_)));
    for (std::size_t k = 0; k < kinds.size(); ++k)
      for (int i = 0; i < c.held; ++i) dups[k].push_back(kinds[k].create(*two_, name("dup", i)));
    ASSERT_TRUE(two_->sync(ws_));
    for (const NamedKind& kind : kinds)
      for (int i = 0; i < c.held; ++i) kind.create(*one_, name("dup", i));
    ASSERT_TRUE(pull::pull(one_->pass(), one_->account(), one_->binding(ws_)));

    // Record i takes the name of record i + 1, through a spare name.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto& ids = rotated[k];
      kinds[k].rename(*two_, ids[0], name("spare", 0));
      for (int i = c.rotated - 1; i >= 0; --i) kinds[k].rename(*two_, ids[i], name("rot", (i + 1) % c.rotated));
      for (int i = 0; i < c.held; ++i) kinds[k].edit(*two_, dups[k][i], name("dup", i));
    }
    ASSERT_TRUE(two_->sync(ws_));
    for (int round = 0; round < 2; ++round) {
      auto pulled = pull::pull(one_->pass(), one_->account(), one_->binding(ws_));
      ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
    }

    for (std::size_t k = 0; k < kinds.size(); ++k) {
      SCOPED_TRACE(kinds[k].what);
      std::string ids_sql;
      std::vector<std::string> expected;
      for (int i = 0; i < c.rotated; ++i) {
        ids_sql += (i == 0 ? "'" : ", '") + rotated[k][i] + "'";
        std::string n = name("rot", (i + 1) % c.rotated);
        if (kinds[k].type == SyncEntityType::ApiCollection) std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        expected.push_back(rotated[k][i] + "=" + n);
      }
      std::sort(expected.begin(), expected.end());
      const std::string mine = kinds[k].live + " AND id IN (" + ids_sql + ")";
      EXPECT_EQ(listed(*one_, mine), fmt::format("{}", fmt::join(expected, " ")));
      EXPECT_EQ(listed(*two_, mine), listed(*one_, mine));
      // A cloud collection may share its name with one of this computer's.
      if (kinds[k].type != SyncEntityType::ApiCollection) want_held.insert(dups[k].begin(), dups[k].end());
    }
    auto list = one_->repo().held_remote_entities(kAccount, ws_);
    ASSERT_TRUE(list);
    std::set<std::string> named_held;
    for (const auto& h : list->named) {
      SCOPED_TRACE(h.entity_type + " " + h.entity_id);
      named_held.insert(h.entity_id);
      EXPECT_EQ(h.reason, "apply_failed");
      EXPECT_EQ(h.entity_name.value_or("").substr(0, 4), "dup-");
      EXPECT_EQ(h.clashes_with, h.entity_name);
    }
    EXPECT_EQ(list->count, std::ssize(want_held));
    for (const auto& id : named_held) EXPECT_TRUE(want_held.contains(id)) << id;
  }
}

// Device one deletes "k" and renames "k2" to "k" while device two edits both: two holds two
// conflicts, and the cloud's "k2" can take "k" only once the conflict of "k" is settled (what
// the page tells the person); then both converge with nothing held.
TEST_P(SyncKeyReuseTest, TheCloudsRenameIntoAConflictedNameWaitsForThatConflict) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const bus::WorkspaceCommands one(one_->bus());
  const bus::WorkspaceCommands two(two_->bus());
  const std::string k = ok(one.workspace_variable_create(ws_, variable("k", "1"))).id;
  const std::string k2 = ok(one.workspace_variable_create(ws_, variable("k2", "2"))).id;
  ASSERT_TRUE(one_->sync(ws_));
  ASSERT_TRUE(two_->sync(ws_));
  ok(one.workspace_variable_delete(ws_, k));
  ok(one.workspace_variable_update(ws_, k2, variable("k", "2")));
  ASSERT_TRUE(one_->sync(ws_));
  ok(two.workspace_variable_update(ws_, k, variable("k", "edited")));
  ok(two.workspace_variable_update(ws_, k2, variable("k2", "edited")));
  auto pulled = pull::pull(two_->pass(), two_->account(), two_->binding(ws_));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  for (const auto& id : {k, k2}) {
    auto conflict = two_->repo().conflict(kAccount, cloud_, SyncEntityType::WorkspaceVariable, id);
    ASSERT_TRUE(conflict && *conflict) << id;
  }
  // The cloud's "k2" first: refused, and nothing changes.
  auto first = conflicts::use_remote(two_->pass(), two_->account(), ws_, SyncEntityType::WorkspaceVariable, k2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), SyncError::CoreApplyFailed);
  EXPECT_EQ(two_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'"), "2");
  // "k" settled first, then "k2".
  for (const auto& id : {k, k2}) {
    auto settled = conflicts::use_remote(two_->pass(), two_->account(), ws_, SyncEntityType::WorkspaceVariable, id);
    ASSERT_TRUE(settled) << sync_error_code(settled.error());
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(two_->sync(ws_));
    ASSERT_TRUE(one_->sync(ws_));
  }
  const std::string live = "SELECT group_concat(id || '=' || key || '=' || value, ' ') FROM (SELECT * FROM"
                           " workspace_variables WHERE deleted_at IS NULL AND key LIKE 'k%' ORDER BY key)";
  EXPECT_EQ(two_->cell(live), k2 + "=k=2");
  EXPECT_EQ(one_->cell(live), two_->cell(live));
  expect_settled();
}

// Every kind with a name unique in its scope, settled both ways after device one deleted a
// record and added a new one under its name while device two edited the old one: keeping
// two's version is refused until two renames it, the cloud's version takes the new record;
// either way both devices hold one live record per name, the same records, nothing held.
TEST_P(SyncKeyReuseTest, ANameDeletedAndAddedAgainIsSettledEitherWayInEveryKindWithUniqueNames) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const auto kinds = named_kinds();
  for (const NamedKind& kind : kinds) {
    if (kind.type == SyncEntityType::WorkspaceVariable) continue;  // settled both ways above
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(kind.what) + (keep ? ", kept" : ", the cloud's"));
      const std::string name = std::string(keep ? "kept-" : "cloud-") + "name";
      const std::string old_id = kind.create(*one_, name);
      ASSERT_TRUE(one_->sync(ws_));
      ASSERT_TRUE(two_->sync(ws_));
      kind.remove(*one_, old_id);
      const std::string new_id = kind.create(*one_, name);
      ASSERT_TRUE(one_->sync(ws_));
      kind.edit(*two_, old_id, name);
      ASSERT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
      auto conflict = two_->repo().conflict(kAccount, cloud_, kind.type, old_id);
      ASSERT_TRUE(conflict && *conflict);
      if (keep) {
        auto kept = two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), SyncError::KeepLocalNameTaken);
        kind.rename(*two_, old_id, name + "-two");
        kept = two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock);
        ASSERT_TRUE(kept) << sync_error_code(kept.error());
      } else {
        auto settled = conflicts::use_remote(two_->pass(), two_->account(), ws_, kind.type, old_id);
        ASSERT_TRUE(settled) << sync_error_code(settled.error());
      }
      for (int round = 0; round < 2; ++round) {
        auto ran = two_->sync(ws_);
        ASSERT_TRUE(ran) << sync_error_code(ran.error());
        ran = one_->sync(ws_);
        ASSERT_TRUE(ran) << sync_error_code(ran.error());
      }
      const std::string mine = kind.live + " AND (id = '" + old_id + "' OR id = '" + new_id + "')";
      EXPECT_EQ(listed(*two_, mine), listed(*one_, mine));
      std::vector<std::string> expected{new_id + "=" + name};
      if (keep) expected.push_back(old_id + "=" + name + "-two");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listed(*one_, mine), expected.size() == 1 ? expected[0] : expected[0] + " " + expected[1]);
      expect_settled();
    }
  }
}

// What the conflict list says of each way to settle a conflict agrees with what that way
// does: a way reported blocked is refused and changes nothing, with the record named that
// holds the name it needs; a way not reported applies. Cases: the cloud deleted a record and
// gave its name to a new one (every kind with unique names), the cloud renamed a record into
// the name a conflicted one holds here, a swap against an edit here (both ways blocked until
// this computer renames the other record), a rename into a name a new record here holds, and
// an edit against an edit.
TEST_P(SyncKeyReuseTest, AConflictSaysWhichWayToSettleItWouldBeRefusedAndWhy) {
  ASSERT_NO_FATAL_FAILURE(share_with_two());
  const bus::WorkspaceCommands one(one_->bus());
  const bus::WorkspaceCommands two(two_->bus());
  const auto blocked = [&](SyncEntityType type, const std::string& id) {
    std::vector<BlockedResolution> out;
    auto conflict = two_->repo().conflict(kAccount, cloud_, type, id);
    EXPECT_TRUE(conflict && *conflict) << id;
    if (!conflict || !*conflict) return out;
    auto conn = two_->repo().db().acquire();
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto list = conflict_scope::blocked_resolutions_on(**conn, two_->binding(ws_), **conflict);
    EXPECT_TRUE(list) << (list ? "" : sync_error_code(list.error()));
    if (list) out = std::move(*list);
    return out;
  };
  const auto keep_local = [&](SyncEntityType type, const std::string& id) -> SyncResult<void> {
    auto conflict = two_->repo().conflict(kAccount, cloud_, type, id);
    if (!conflict || !*conflict) return sync_fail(SyncError::NotFound);
    return two_->repo().keep_local(two_->binding(ws_), **conflict, two_->pass().ids, two_->pass().clock);
  };
  const auto use_remote = [&](SyncEntityType type, const std::string& id) {
    return conflicts::use_remote(two_->pass(), two_->account(), ws_, type, id);
  };
  const std::string state = "SELECT group_concat(entity_id || '=' || sync_status, ' ') FROM (SELECT * FROM"
                            " cloud_sync_entity_state ORDER BY entity_id)";
  const std::string live = "SELECT group_concat(x, ' ') FROM (SELECT id || '=' || key AS x FROM workspace_variables"
                           " WHERE deleted_at IS NULL UNION ALL SELECT id || '=' || name FROM workspace_environments"
                           " WHERE deleted_at IS NULL UNION ALL SELECT id || '=' || key FROM"
                           " workspace_environment_variables WHERE deleted_at IS NULL UNION ALL SELECT id || '=' ||"
                           " name FROM api_collections WHERE deleted_at IS NULL ORDER BY x)";

  struct Case {
    std::string what;
    SyncEntityType type;
    std::string id;  // the conflict's record
    std::vector<BlockedResolution> expected;  // what the list says
    std::function<void()> free = {};  // what this computer does to unblock both ways
    bool keep = false;  // settled by keeping this computer's version
  };
  // Each case prepares its conflict on device two, in its own names.
  std::vector<std::function<Case()>> cases;
  for (const NamedKind& kind : named_kinds()) {
    cases.push_back([&, kind] {
      const std::string name = std::string("reused ") + kind.what;
      const std::string old_id = kind.create(*one_, name);
      EXPECT_TRUE(one_->sync(ws_));
      EXPECT_TRUE(two_->sync(ws_));
      kind.remove(*one_, old_id);
      const std::string new_id = kind.create(*one_, name);
      EXPECT_TRUE(one_->sync(ws_));
      kind.edit(*two_, old_id, name);
      EXPECT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
      return Case{std::string("reused, ") + kind.what,
                  kind.type,
                  old_id,
                  {{"keepLocal", std::string(as_str(kind.type)), new_id, name, false}}};
    });
  }
  std::string k, k2;
  cases.push_back([&] {
    k = ok(one.workspace_variable_create(ws_, variable("k", "1"))).id;
    k2 = ok(one.workspace_variable_create(ws_, variable("k2", "2"))).id;
    EXPECT_TRUE(one_->sync(ws_));
    EXPECT_TRUE(two_->sync(ws_));
    ok(one.workspace_variable_delete(ws_, k));
    ok(one.workspace_variable_update(ws_, k2, variable("k", "2")));
    EXPECT_TRUE(one_->sync(ws_));
    ok(two.workspace_variable_update(ws_, k, variable("k", "edited")));
    ok(two.workspace_variable_update(ws_, k2, variable("k2", "edited")));
    EXPECT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
    EXPECT_TRUE(blocked(SyncEntityType::WorkspaceVariable, k).empty());
    return Case{"renamed into a conflicted name",
                SyncEntityType::WorkspaceVariable,
                k2,
                {{"useRemote", "workspaceVariable", k, "k", true}},
                [&] { ASSERT_TRUE(use_remote(SyncEntityType::WorkspaceVariable, k)); }};
  });
  std::string x, y;
  cases.push_back([&] {
    x = ok(one.workspace_variable_create(ws_, variable("x", "1"))).id;
    y = ok(one.workspace_variable_create(ws_, variable("y", "2"))).id;
    EXPECT_TRUE(one_->sync(ws_));
    EXPECT_TRUE(two_->sync(ws_));
    ok(one.workspace_variable_update(ws_, x, variable("swap", "1")));
    ok(one.workspace_variable_update(ws_, y, variable("x", "2")));
    ok(one.workspace_variable_update(ws_, x, variable("y", "1")));
    EXPECT_TRUE(one_->sync(ws_));
    ok(two.workspace_variable_update(ws_, x, variable("x", "edited")));
    EXPECT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
    return Case{"swapped against an edit",
                SyncEntityType::WorkspaceVariable,
                x,
                {{"keepLocal", "workspaceVariable", y, "x", false}, {"useRemote", "workspaceVariable", y, "y", false}},
                [&] { ok(two.workspace_variable_update(ws_, y, variable("y-two", "2"))); }};
  });
  cases.push_back([&] {
    const std::string a = ok(one.workspace_variable_create(ws_, variable("a", "1"))).id;
    EXPECT_TRUE(one_->sync(ws_));
    EXPECT_TRUE(two_->sync(ws_));
    ok(one.workspace_variable_update(ws_, a, variable("z", "1")));
    EXPECT_TRUE(one_->sync(ws_));
    ok(two.workspace_variable_update(ws_, a, variable("a", "edited")));
    const std::string z = ok(two.workspace_variable_create(ws_, variable("z", "mine"))).id;
    EXPECT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
    return Case{"renamed into a new name here",
                SyncEntityType::WorkspaceVariable,
                a,
                {{"useRemote", "workspaceVariable", z, "z", false}},
                {},
                /*keep=*/true};
  });
  cases.push_back([&] {
    const std::string e = ok(one.workspace_variable_create(ws_, variable("e", "1"))).id;
    EXPECT_TRUE(one_->sync(ws_));
    EXPECT_TRUE(two_->sync(ws_));
    ok(one.workspace_variable_update(ws_, e, variable("e", "one")));
    EXPECT_TRUE(one_->sync(ws_));
    ok(two.workspace_variable_update(ws_, e, variable("e", "two")));
    EXPECT_TRUE(pull::pull(two_->pass(), two_->account(), two_->binding(ws_)));
    return Case{"edited on both", SyncEntityType::WorkspaceVariable, e, {}};
  });

  for (const auto& prepare : cases) {
    const Case c = prepare();
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(blocked(c.type, c.id), c.expected);
    const auto is_blocked = [&](std::string_view way) {
      return std::ranges::any_of(c.expected, [&](const BlockedResolution& b) { return b.resolution == way; });
    };
    // Each way reported blocked is refused, as the list says, and leaves everything as it was.
    const std::string before = two_->cell(state) + " | " + two_->cell(live);
    if (is_blocked("keepLocal")) {
      auto kept = keep_local(c.type, c.id);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), SyncError::KeepLocalNameTaken);
    }
    if (is_blocked("useRemote")) {
      auto used = use_remote(c.type, c.id);
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error(), SyncError::CoreApplyFailed);
    }
    EXPECT_EQ(two_->cell(state) + " | " + two_->cell(live), before);
    if (c.free) {
      ASSERT_NO_FATAL_FAILURE(c.free());
      EXPECT_EQ(blocked(c.type, c.id), std::vector<BlockedResolution>{});
    }
    // A way not reported blocked settles it; then both devices converge with nothing held.
    auto settled = c.keep || (is_blocked("useRemote") && !c.free) ? keep_local(c.type, c.id) : use_remote(c.type, c.id);
    ASSERT_TRUE(settled) << sync_error_code(settled.error());
    for (int round = 0; round < 3; ++round) {
      auto ran = two_->sync(ws_);
      // A record this computer renamed to free a name meets the cloud's version of it.
      if (!ran) ASSERT_EQ(ran.error(), SyncError::Conflict) << sync_error_code(ran.error());
      auto left = command_store::conflicts(two_->repo(), kAccount, ws_);
      ASSERT_TRUE(left);
      for (const auto& l : *left) {
        auto type = parse_sync_entity_type(l.entity_type);
        ASSERT_TRUE(type);
        EXPECT_EQ(blocked(*type, l.entity_id), std::vector<BlockedResolution>{});
        auto used = use_remote(*type, l.entity_id);
        ASSERT_TRUE(used) << sync_error_code(used.error());
      }
      ran = one_->sync(ws_);
      ASSERT_TRUE(ran) << sync_error_code(ran.error());
    }
    EXPECT_EQ(two_->cell(live), one_->cell(live));
    ASSERT_NO_FATAL_FAILURE(expect_settled());
  }
}

INSTANTIATE_TEST_SUITE_P(ChangesPerPage, SyncKeyReuseTest, ::testing::Values(1000, 1));

}  // namespace
}  // namespace ostrel::sync::testing
