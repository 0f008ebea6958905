// Domain snapshots of SSH tasks and steps: live records, canonical step configs without
// device-local paths, tombstones, and the key and stored-data errors.
#include <gtest/gtest.h>

#include "ostrel/ssh/ssh_task.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

constexpr const char* kCreated = "2024-01-01T00:00:00+00:00";
constexpr const char* kUpdated = "2024-01-02T00:00:00+00:00";
constexpr const char* kDeleted = "2024-02-03T04:05:06.789+00:00";

class TaskSnapshotTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO ssh_task (id, workspace_id, name, description, sort_order, created_at, updated_at, revision) "
         "VALUES ('t1', 'w1', 'Deploy', 'ships it', 4, ?1, ?2, 3), ('t2', 'w2', 'Other', '', 0, ?1, ?1, 1)",
         {Param(kCreated), Param(kUpdated)});
  }
  void add_step(const std::string& id, const std::string& type, const std::string& config, int enabled = 1,
                int version = 1) {
    exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, enabled, config_version, "
         "config_json, created_at, updated_at, revision) VALUES (?1, 'w1', 't1', ?1, ?2, 2, ?3, ?4, ?5, ?6, ?7, 8)",
         {Param(id), Param(type), Param(enabled), Param(version), Param(config), Param(kCreated), Param(kUpdated)});
  }
  void delete_step(const std::string& id) {
    exec("UPDATE ssh_task_step SET deleted_at = ?1, revision = revision + 1 WHERE id = ?2",
         {Param(kDeleted), Param(id)});
  }
  static DomainEntityKey key(DomainEntityType type, const std::string& id, std::optional<std::string> parent = {},
                             const std::string& workspace = "w1") {
    auto k = DomainEntityKey::make(type, workspace, id);
    k.parent_entity_id = std::move(parent);
    return k;
  }
  core::Result<DomainSnapshot> read(const DomainEntityKey& k) { return service().read_task_domain_snapshot(k); }
  core::domain::SshTaskStepSnapshot live_step(const std::string& id) {
    auto snapshot = read(key(DomainEntityType::SshTaskStep, id));
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    if (!snapshot || !std::holds_alternative<core::domain::SshTaskStepSnapshot>(*snapshot)) return {};
    return std::get<core::domain::SshTaskStepSnapshot>(std::move(*snapshot));
  }
  static void expect_error(const core::Result<DomainSnapshot>& r, ErrorKind kind, std::string_view text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().text(), text);
  }
};

TEST_F(TaskSnapshotTest, TaskLiveDeletedAndScopedToItsWorkspace) {
  auto live = read(key(DomainEntityType::SshTask, "t1"));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, DomainSnapshot(core::domain::SshTaskSnapshot{
                       .id = "t1",
                       .workspace_id = "w1",
                       .name = "Deploy",
                       .description = "ships it",
                       .sort_order = 4,
                       .created_at = kCreated,
                       .updated_at = kUpdated,
                       .revision = 3,
                   }));

  expect_error(read(key(DomainEntityType::SshTask, "t2")), ErrorKind::NotFound, "SSH task");
  expect_error(read(key(DomainEntityType::SshTask, "none")), ErrorKind::NotFound, "SSH task");

  // Inside the caller's transaction the uncommitted change shows.
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->connection().execute("UPDATE ssh_task SET name = 'Renamed', revision = 4 WHERE id = 't1'"));
    auto inside = SshService::read_task_domain_snapshot_on(tx->connection(), key(DomainEntityType::SshTask, "t1"));
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(std::get<core::domain::SshTaskSnapshot>(*inside).name, "Renamed");
    EXPECT_EQ(std::get<core::domain::SshTaskSnapshot>(*inside).revision, 4);
  }

  exec("UPDATE ssh_task SET deleted_at = ?1, revision = 5 WHERE id = 't1'", {Param(kDeleted)});
  const auto asked = key(DomainEntityType::SshTask, "t1", "stray-parent");
  auto gone = read(asked);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, DomainSnapshot(core::domain::TombstoneSnapshot{asked, kDeleted, 5}));
}

TEST_F(TaskSnapshotTest, StepConfigsComeOutCanonical) {
  struct Case {
    const char* id;
    const char* type;
    const char* stored_local;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"up-abs", "upload", "/home/me/LOCAL.tar", true},
      {"up-bs", "upload", "\\\\share\\LOCAL.tar", true},
      {"down-drive", "download", "C:\\Users\\me\\LOCAL.log", true},
      {"down-plain", "download", "LOCAL.log", true},
      {"down-blank", "download", "  LOCAL.log  ", true},
      {"up-template", "upload", "{{artifact_dir}}/LOCAL.tar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    core::json::Object config;
    config.insert("localPath", core::json::Value(c.stored_local));
    config.insert("remotePath", core::json::Value("/srv/app/build.tar"));
    add_step(c.id, c.type, core::json::to_canonical_string(core::json::Value(std::move(config))));
    auto step = live_step(c.id);
    ASSERT_TRUE(step.config_json.is_object());
    const auto* local = step.config_json.as_object().find("localPath");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->as_string(), c.replaced ? task::canonical_local_path_placeholder(c.id) : c.stored_local);
    EXPECT_EQ(step.config_json.as_object().find("remotePath")->as_string(), "/srv/app/build.tar");
    EXPECT_EQ(step.task_id, "t1");
    EXPECT_EQ(step.step_type, c.type);
    EXPECT_EQ(step.position, 2);
    EXPECT_EQ(step.config_version, 1);
    EXPECT_EQ(step.revision, 8);
    if (c.replaced) {
      const std::string written = core::json::to_canonical_string(step.serialize());
      EXPECT_EQ(written.find("LOCAL"), std::string::npos) << written;
    }
  }

  // A command step is normalised (defaults written out); the stored enabled integer becomes
  // a flag.
  add_step("cmd-off", "command", R"({"command":"uptime"})", 0);
  add_step("cmd-on", "command", R"({"command":"uptime"})", 1);
  auto off = live_step("cmd-off");
  auto on = live_step("cmd-on");
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(on.enabled);
  auto normalized = task::normalized_step_config("command", 1, core::json::parse(R"({"command":"uptime"})").value());
  ASSERT_TRUE(normalized);
  EXPECT_EQ(off.config_json, *normalized);
  EXPECT_EQ(on.config_json, *normalized);
  EXPECT_TRUE(on.config_json.as_object().contains("timeoutSeconds"));  // defaults written out
}

TEST_F(TaskSnapshotTest, BadStoredStepsFailWhileLiveAndReadAsTombstonesOnceDeleted) {
  add_step("not-json", "command", "{\"command\":");
  add_step("version-2", "command", R"({"command":"uptime"})", 1, 2);
  auto broken = read(key(DomainEntityType::SshTaskStep, "not-json"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(broken.error().text().starts_with("stored SSH task step config is invalid: ")) << broken.error().text();
  expect_error(read(key(DomainEntityType::SshTaskStep, "version-2")), ErrorKind::Validation,
               "unsupported SSH task command config version: 2");

  // A deleted step's tombstone names its stored task, whatever parent was asked.
  for (const char* id : {"not-json", "version-2"}) delete_step(id);
  for (const std::optional<std::string>& parent : {std::optional<std::string>(), std::optional<std::string>("t9")}) {
    for (const char* id : {"not-json", "version-2"}) {
      auto gone = read(key(DomainEntityType::SshTaskStep, id, parent));
      ASSERT_TRUE(gone) << gone.error().message();
      EXPECT_EQ(*gone, DomainSnapshot(
                           core::domain::TombstoneSnapshot{key(DomainEntityType::SshTaskStep, id, "t1"), kDeleted, 9}));
    }
  }
  expect_error(read(key(DomainEntityType::SshTaskStep, "none")), ErrorKind::NotFound, "SSH task step");
}

TEST_F(TaskSnapshotTest, KeyChecksComeFirst) {
  struct Case {
    DomainEntityKey key;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {key(DomainEntityType::Workspace, "w1"), "SSH Task snapshot requires an SSH Task domain entity type"},
           {key(DomainEntityType::ApiRequest, "t1"), "SSH Task snapshot requires an SSH Task domain entity type"},
           {key(DomainEntityType::ApiRequest, "t1", std::nullopt, "  "), "workspace id cannot be empty"},
           {key(DomainEntityType::SshTask, " "), "invalid SSH task domain entity id"},
           {key(DomainEntityType::SshTaskStep, std::string(129, 's')), "invalid SSH task domain entity id"},
       }) {
    SCOPED_TRACE(c.text);
    expect_error(read(c.key), ErrorKind::Validation, c.text);
  }
}

}  // namespace
}  // namespace ostrel::ssh
