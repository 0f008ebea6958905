#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/compatibility.hpp"
#include "ostrel/sync/payload.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "test_support.hpp"

namespace ostrel::sync {
namespace {

namespace dom = core::domain;
using core::sqlite::Param;
using dom::DomainEntityKey;
using dom::DomainEntityType;
using json::Value;
using storage::testing::MigratedDbTest;
using storage::testing::TempDir;

using Parent = std::optional<std::string>;
constexpr auto kInvalid = SyncError::InvalidData;

TEST(CanonicalParent, RulesByKind) {
  struct Case {
    SyncEntityType type;
    std::optional<std::string_view> raw;
    std::variant<Parent, SyncError> want;
  };
  const std::vector<Case> cases = {
      {SyncEntityType::Connection, "x", Parent{}},
      {SyncEntityType::SshTask, std::nullopt, Parent{}},
      {SyncEntityType::WorkspaceVariable, "stray", Parent{"w1"}},
      {SyncEntityType::ApiCollection, std::nullopt, Parent{"w1"}},
      {SyncEntityType::ApiFolder, " f1 ", Parent{" f1 "}},
      {SyncEntityType::WorkspaceEnvironmentVariable, "   ", kInvalid},
      {SyncEntityType::SshTaskStep, std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    auto got = canonical_parent(c.type, "w1", c.raw);
    if (std::holds_alternative<SyncError>(c.want)) {
      ASSERT_FALSE(got) << as_str(c.type);
      EXPECT_EQ(got.error(), std::get<SyncError>(c.want));
    } else {
      ASSERT_TRUE(got) << as_str(c.type);
      EXPECT_EQ(*got, std::get<Parent>(c.want)) << as_str(c.type);
    }
  }
}

TEST(CanonicalParent, ValidateRemoteParents) {
  struct Case {
    SyncEntityType type;
    std::string id;
    Parent parent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {SyncEntityType::Workspace, "w1", {}, true},           {SyncEntityType::Workspace, "w2", {}, false},
      {SyncEntityType::Workspace, "w1", "w1", false},        {SyncEntityType::WorkspaceVariable, "v", "w1", true},
      {SyncEntityType::WorkspaceVariable, "v", "W1", false}, {SyncEntityType::WorkspaceVariable, "v", {}, false},
      {SyncEntityType::SshTask, "t", "w1", false},           {SyncEntityType::SshTaskStep, "s", "anything", true},
      {SyncEntityType::SshTaskStep, "s", "  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_parent("w1", c.type, c.id, c.parent).has_value(), c.ok) << c.id;
}

constexpr const char* kT = "2026-01-02T03:04:05+00:00";

class LocalSnapshotTest : public MigratedDbTest<LocalSnapshotTest> {
 public:
  static constexpr const char* kSeedSql = R"sql(
INSERT INTO workspaces (id, name, environment_type, mcp_policy, created_at, updated_at)
  VALUES ('w1', 'Main', 'dev', 'auto', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, sort_order, created_at, updated_at) VALUES
  ('v-plain', 'w1', 'host', 'example.org', 0, 0, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('v-secret', 'w1', 'apiKey', 'hidden', 1, 1, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('v-named', 'w1', 'db_password', 'hunter2', 0, 2, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO workspace_variables (id, workspace_id, key, value, created_at, updated_at, deleted_at, revision) VALUES
  ('v-gone', 'w1', 'old', 'x', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00',
   '2026-01-03T00:00:00+00:00', 7);
INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES
  ('e1', 'w1', 'Prod', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, created_at, updated_at)
  VALUES ('ev1', 'w1', 'e1', 'region', 'eu', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES
  ('c1', 'w1', 'Col', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at, updated_at)
  VALUES ('f1', 'w1', 'c1', NULL, 'Top', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
         ('f2', 'w1', 'c1', 'f1', 'Inner', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, headers_json,
  body, body_kind, created_at, updated_at) VALUES
  ('r-root', 'w1', 'Root', 'c1', NULL, 'GET', 'https://example.org/a',
   '[{"key":"Accept","value":"application/json","enabled":true}]', NULL, 'json',
   '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('r-in', 'w1', 'In', 'c1', 'f2', 'POST', 'https://example.org/b', '[]', '{"a":1}', 'json',
   '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('r-multi', 'w1', 'Multi', 'c1', NULL, 'POST', 'https://example.org/c', '[]', NULL, 'multipart-form-data',
   '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO ssh_task (id, workspace_id, name, description, created_at, updated_at) VALUES
  ('t1', 'w1', 'Deploy', '', '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at,
  updated_at) VALUES ('s1', 'w1', 't1', 'Uptime', 'command', 0, '{"command":"uptime"}',
  '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, updated_at) VALUES
  ('k-ssh', 'w1', 'ssh', 'Box', '10.0.0.5', 22, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('k-db', 'w1', 'database', 'Db', NULL, NULL, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00'),
  ('k-bare', 'w1', 'ssh', 'Bare', NULL, NULL, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00');
INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('k-ssh', 'deploy', 'password');
INSERT INTO database_connections (connection_id, driver, read_only) VALUES ('k-db', 'postgres', 1);
)sql";

  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    api_ = std::make_shared<http::ApiClientService>(*db_);
  }

  SyncEntityAdapters adapters() const { return SyncEntityAdapters(api_); }

  static DomainEntityKey key(DomainEntityType type, const std::string& id, Parent parent = {}) {
    auto k = DomainEntityKey::make(type, "w1", id);
    k.parent_entity_id = std::move(parent);
    return k;
  }

  CanonicalSnapshotIntent intent_of(const DomainEntityKey& k) {
    auto conn = db_->acquire();
    EXPECT_TRUE(conn);
    auto snapshot = adapters().read_snapshot_on(**conn, k);
    EXPECT_TRUE(snapshot && *snapshot) << k.entity_id;
    if (!snapshot || !*snapshot) return {};
    auto intent = canonical_snapshot_intent(**snapshot);
    EXPECT_TRUE(intent) << k.entity_id << ": " << (intent ? "" : sync_error_code(intent.error()));
    return intent ? *intent : CanonicalSnapshotIntent{};
  }

  std::shared_ptr<http::ApiClientService> api_;
};

TEST_F(LocalSnapshotTest, ProtocolParentsFromKeysAndRows) {
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  struct Case {
    DomainEntityKey key;
    std::variant<Parent, SyncError> want;
  };
  const std::vector<Case> cases = {
      {key(DomainEntityType::WorkspaceEnvironmentVariable, "ev1"), Parent{"e1"}},
      {key(DomainEntityType::ApiRequest, "r-root"), Parent{"c1"}},
      {key(DomainEntityType::ApiRequest, "r-in"), Parent{"f2"}},
      {key(DomainEntityType::ApiFolder, "f1"), Parent{"c1"}},
      {key(DomainEntityType::ApiFolder, "f1", "given"), Parent{"given"}},
      {key(DomainEntityType::WorkspaceVariable, "v-plain", "stray"), Parent{"w1"}},
      {key(DomainEntityType::SshTask, "t1"), Parent{}},
      {key(DomainEntityType::SshTaskStep, "missing"), SyncError::StorageFailed},
  };
  for (const auto& c : cases) {
    auto got = protocol_parent(*conn, c.key);
    if (std::holds_alternative<SyncError>(c.want)) {
      ASSERT_FALSE(got) << c.key.entity_id;
      EXPECT_EQ(got.error(), std::get<SyncError>(c.want));
    } else {
      ASSERT_TRUE(got) << c.key.entity_id;
      EXPECT_EQ(*got, std::get<Parent>(c.want)) << c.key.entity_id;
    }
  }
}

TEST_F(LocalSnapshotTest, SnapshotsThroughTheOwningEngines) {
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  auto a = adapters();
  auto absent = [&](const DomainEntityKey& k) {
    auto r = a.read_snapshot_on(*conn, k);
    return r && !*r;
  };
  EXPECT_TRUE(absent(key(DomainEntityType::Connection, "nope")));
  EXPECT_TRUE(absent(key(DomainEntityType::SshTask, "nope")));
  EXPECT_TRUE(absent(key(DomainEntityType::ApiRequest, "nope")));
  EXPECT_TRUE(absent(key(DomainEntityType::WorkspaceVariable, "nope")));
  // Type "ssh" without its detail row: the SSH engine does not find it.
  EXPECT_TRUE(absent(key(DomainEntityType::Connection, "k-bare")));
  // The table's CHECK admits only the two types; a row from elsewhere may still hold another.
  ASSERT_OK(
      conn->exec_script("PRAGMA ignore_check_constraints = ON;"
                        "INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at)"
                        " VALUES ('k-odd', 'w1', 'SSH', 'Odd', 't', 't');"
                        "PRAGMA ignore_check_constraints = OFF;"));
  auto odd = a.read_snapshot_on(*conn, key(DomainEntityType::Connection, "k-odd"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), kInvalid);
  // A workspace key whose id is not its workspace: the engine refuses it.
  auto bad = a.read_snapshot_on(*conn, DomainEntityKey::make(DomainEntityType::Workspace, "w1", "other"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::CoreApplyFailed);
}

TEST_F(LocalSnapshotTest, IntentsCarryCanonicalPayloads) {
  auto ws = intent_of(key(DomainEntityType::Workspace, "w1"));
  EXPECT_EQ(ws.canonical_payload_json,
            R"({"createdAt":"2026-01-02T03:04:05+00:00","deletedAt":null,"environmentType":"dev","mcpPolicy":"auto",)"
            R"("name":"Main","updatedAt":"2026-01-02T03:04:05+00:00"})");
  EXPECT_FALSE(ws.protocol_parent);
  for (std::string id : {"v-secret", "v-named"}) {
    auto v = intent_of(key(DomainEntityType::WorkspaceVariable, id));
    ASSERT_TRUE(v.canonical_payload_json) << id;
    EXPECT_NE(v.canonical_payload_json->find(R"("isSecret":true)"), std::string::npos) << id;
    EXPECT_NE(v.canonical_payload_json->find(R"("value":null)"), std::string::npos) << id;
    EXPECT_EQ(v.canonical_payload_json->find("hunter2"), std::string::npos);
    EXPECT_EQ(v.canonical_payload_json->find("hidden"), std::string::npos);
    EXPECT_EQ(v.protocol_parent, "w1");
  }
  auto gone = intent_of(key(DomainEntityType::WorkspaceVariable, "v-gone"));
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.deleted_at, "2026-01-03T00:00:00+00:00");
  EXPECT_EQ(gone.revision, 7);
  EXPECT_FALSE(gone.canonical_payload_json);
  EXPECT_EQ(gone.protocol_parent, "w1");

  auto folder = intent_of(key(DomainEntityType::ApiFolder, "f1"));
  EXPECT_EQ(folder.protocol_parent, "c1");
  EXPECT_NE(folder.canonical_payload_json->find(R"("parentFolderId":null)"), std::string::npos);
  // A multipart request without a body is accepted.
  EXPECT_TRUE(intent_of(key(DomainEntityType::ApiRequest, "r-multi")).canonical_payload_json);
  EXPECT_EQ(*intent_of(key(DomainEntityType::Connection, "k-ssh")).canonical_payload_json,
            R"({"config":{"authMethod":"password","kind":"ssh","username":"deploy"},"connectionType":"ssh",)"
            R"("createdAt":"2026-01-02T03:04:05+00:00","host":"10.0.0.5","id":"k-ssh","name":"Box","port":22,)"
            R"("updatedAt":"2026-01-02T03:04:05+00:00","workspaceId":"w1"})");
}

TEST(CanonicalPayload, VariableAndMultipartRules) {
  auto variable = [](bool secret, dom::SnapshotVariableValue value, std::string key = "region") {
    dom::WorkspaceVariableSnapshot s;
    s.id = "v";
    s.workspace_id = "w";
    s.key = std::move(key);
    s.is_secret = secret;
    s.value = std::move(value);
    return dom::DomainSnapshot(s);
  };
  using V = dom::SnapshotVariableValue;
  EXPECT_EQ(canonical_payload(variable(true, V::plain("x"))).error(), kInvalid);
  EXPECT_EQ(canonical_payload(variable(false, V::secret_redacted())).error(), kInvalid);
  EXPECT_TRUE(canonical_payload(variable(false, V::secret_redacted(), "password")));
  EXPECT_EQ(*canonical_payload(variable(false, V::plain("eu")))->value().find("value"), Value("eu"));

  dom::ApiRequestSnapshot req;
  req.body_kind = "multipart-form-data";
  req.body = R"({"not":"a list"})";
  EXPECT_EQ(canonical_payload(dom::DomainSnapshot(req)).error(), kInvalid);
  req.body_kind = "json";
  EXPECT_TRUE(canonical_payload(dom::DomainSnapshot(req)));

  // Equal content in another member order gives the same text.
  dom::SshTaskStepSnapshot a, b;
  a.task_id = b.task_id = "t";
  a.config_json = *json::parse(R"({"b":1,"a":{"y":2,"x":1}})");
  b.config_json = json::Value::ordered_object();
  b.config_json.insert("b", 1);
  b.config_json.insert("a", *json::parse(R"({"x":1,"y":2})"));
  EXPECT_EQ(canonical_snapshot_intent(dom::DomainSnapshot(a))->canonical_payload_json,
            canonical_snapshot_intent(dom::DomainSnapshot(b))->canonical_payload_json);
}

RemoteChange change(std::string type, std::string id, Parent parent, SyncOperation op, std::optional<Value> payload,
                    Parent deleted_at = {}, std::int64_t version = 1) {
  RemoteChange c;
  c.cursor = 1;
  c.operation_id = "op";
  c.entity_type = std::move(type);
  c.entity_id = std::move(id);
  c.parent_entity_id = std::move(parent);
  c.operation = op;
  c.server_version = 1;
  c.payload_schema_version = version;
  c.payload = std::move(payload);
  c.deleted_at = std::move(deleted_at);
  return c;
}

Value parsed(std::string_view text) { return *json::parse(text); }

// An SSH task's description and a step's configuration leave by the one secret rule: no
// secret in the payload, a plain text whole; the payload goes as version 2 wherever the
// release before the rule, which stores a text as it arrives, would keep a mark as its value;
// and the stored text takes every blank back.
TEST(CanonicalPayload, TaskTextsGoBlankedAndComeBackWhole) {
  namespace secrets = http::domain::secrets;
  const struct {
    const char* text;
    const char* secret;  // what the payload must not hold; none for a plain text
  } descriptions[] = {
      {"Deploy notes.\npassword: hunter2\n", "hunter2"},
      {"Key:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\nend",
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
      {"API_KEY=sk_live_51HqLyjWDarjtT1zdp7dc", "sk_live_51HqLyjWDarjtT1zdp7dc"},
      {"Mirror from https://ops:mirror-pw-77@git.example.org/app.git", "mirror-pw-77"},
      {"Rotate the password monthly; ask ops for the key.", nullptr},
      {"password_hint: the usual one\ntoken_count: 40", nullptr},
      {"Uses {{deploy_password}} from the inputs", nullptr},
      {"", nullptr},
  };
  for (const auto& c : descriptions) {
    SCOPED_TRACE(c.text);
    dom::SshTaskSnapshot task;
    task.name = "Deploy";
    task.description = c.text;
    const Value payload = **canonical_payload(dom::DomainSnapshot(task));
    const std::string sent = payload.find("description")->as_string();
    if (c.secret == nullptr) {
      EXPECT_EQ(sent, c.text);
    } else {
      EXPECT_EQ(canonical_text(payload).find(c.secret), std::string::npos) << sent;
      EXPECT_NE(sent, c.text);
    }
    // The release before the rule stores the description as sent.
    EXPECT_EQ(sent_payload_schema_version(SyncEntityType::SshTask, 1, payload), sent == c.text ? 1 : 2);
    EXPECT_EQ(secrets::restore_description(sent, std::string(c.text)), c.text);
  }

  const struct {
    const char* config;
    const char* secret;
  } steps[] = {
      {R"({"command":"export PGPASSWORD=pg-4420 && psql -h db","continueOnError":false,"timeoutSeconds":300,)"
       R"("workingDirectory":"/srv/app"})",
       "pg-4420"},
      {R"({"command":"curl -H 'Authorization: Bearer tok-4421' https://ops.example.org","workingDirectory":""})",
       "tok-4421"},
      {R"({"command":"psql -h db -U app -c 'select 1'","workingDirectory":"/srv/app"})", nullptr},
      {R"({"command":"echo $PGPASSWORD | wc -c","workingDirectory":"/srv/keys"})", nullptr},
      {R"({"localPath":"{{local_path}}","overwrite":true,"remotePath":"/home/deploy/.ssh/id_rsa"})", nullptr},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.config);
    dom::SshTaskStepSnapshot step;
    step.task_id = "t";
    step.step_type = "command";
    step.config_version = 1;
    step.config_json = parsed(c.config);
    const Value payload = **canonical_payload(dom::DomainSnapshot(step));
    const std::string sent = canonical_text(*payload.find("configJson"));
    if (c.secret == nullptr) {
      EXPECT_EQ(sent, c.config);
    } else {
      EXPECT_EQ(canonical_text(payload).find(c.secret), std::string::npos) << sent;
      EXPECT_NE(sent, c.config);
    }
    EXPECT_EQ(sent_payload_schema_version(SyncEntityType::SshTaskStep, 1, payload), sent == c.config ? 1 : 2);
    EXPECT_EQ(secrets::restore_settings_json(sent, std::string(c.config)), c.config);
  }
}

TEST(RemoteChangeParse, EnvelopePayloadAndParentChecks) {
  const auto up = SyncOperation::Upsert;
  const auto del = SyncOperation::Delete;
  const Value var = parsed(R"({"key":"k","value":"v","isSecret":false,"isEnabled":true,"sortOrder":0,)"
                           R"("createdAt":"c","updatedAt":"u"})");
  const Value secret_var = parsed(R"({"key":"k","value":null,"isSecret":true,"isEnabled":true,"sortOrder":0,)"
                                  R"("createdAt":"c","updatedAt":"u"})");
  const Value secret_with_value = parsed(R"({"key":"k","value":"x","isSecret":true,"isEnabled":true,"sortOrder":0,)"
                                         R"("createdAt":"c","updatedAt":"u"})");
  const Value conn =
      parsed(R"({"id":"k1","workspaceId":"other","connectionType":"ssh","name":"n",)"
             R"("config":{"kind":"ssh","username":"u","authMethod":"none"},"createdAt":"c","updatedAt":"u"})");
  const Value request = parsed(R"({"collectionId":"c1","parentFolderId":"f1","name":"n","sortOrder":0,"authJson":"{}",)"
                               R"("method":"GET","url":"u","headers":[],"query":[],"bodyKind":"json",)"
                               R"("scriptSchemaVersion":1,"createdAt":"c","updatedAt":"u"})");
  struct Case {
    std::string name;
    RemoteChange change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain variable", change("workspaceVariable", "v", "w1", up, var), true},
      {"secret variable", change("workspaceVariable", "v", "w1", up, secret_var), true},
      {"secret with value", change("workspaceVariable", "v", "w1", up, secret_with_value), false},
      {"schema 2", change("workspaceVariable", "v", "w1", up, var, {}, 2), false},
      {"blank id", change("workspaceVariable", "  ", "w1", up, var), false},
      {"unknown type", change("variable", "v", "w1", up, var), false},
      {"upsert with deletedAt", change("workspaceVariable", "v", "w1", up, var, kT), false},
      {"upsert without payload", change("workspaceVariable", "v", "w1", up, {}), false},
      {"not an object", change("workspaceVariable", "v", "w1", up, Value("x")), false},
      {"delete", change("sshTask", "t", {}, del, {}, "2026-01-02T03:04:05Z", 7), true},
      {"delete with offset", change("sshTask", "t", {}, del, {}, "2026-01-02t03:04:05.5-02:00"), true},
      {"delete with blank", change("sshTask", "t", {}, del, {}, "2026-01-02 03:04:05Z"), false},
      {"delete without zone", change("sshTask", "t", {}, del, {}, "2026-01-02T03:04:05"), false},
      {"delete with payload", change("sshTask", "t", {}, del, Value(nullptr), kT), false},
      {"delete without time", change("sshTask", "t", {}, del, {}), false},
      {"task with parent", change("sshTask", "t", "w1", del, {}, kT), false},
      {"connection of another workspace", change("connection", "k1", {}, up, conn), false},
      {"request under folder", change("apiRequest", "r", "f1", up, request), true},
      {"request under collection but payload names folder", change("apiRequest", "r", "c1", up, request), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_change("w1", c.change).has_value(), c.ok) << c.name;

  auto page = parse_remote_change("w1", change("workspaceVariable", "v", "w1", up, secret_var));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->workspace_variables.at(0).upsert()->value, dom::ExternalVariableValue::preserve_local());
  auto plain = parse_remote_change("w1", change("workspaceVariable", "v", "w1", up, var));
  EXPECT_EQ(plain->workspace_variables.at(0).upsert()->value, dom::ExternalVariableValue::set("v"));
  auto env_var = parse_remote_change("w1", change("workspaceEnvironmentVariable", "ev", "e9", up, var));
  ASSERT_TRUE(env_var);
  EXPECT_EQ(env_var->workspace_environment_variables.at(0).upsert()->environment_id, "e9");
  auto deleted = parse_remote_change("w1", change("sshTask", "t", {}, del, {}, "2026-01-02T03:04:05Z"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->ssh_tasks.at(0).remove()->deleted_at, "2026-01-02T03:04:05Z");

  SnapshotItem item{
      "workspace",
      "w1",
      std::nullopt,
      3,
      1,
      parsed(R"({"name":"Main","environmentType":"dev","mcpPolicy":"auto","createdAt":"c","updatedAt":"u"})")};
  EXPECT_EQ(snapshot_workspace_name("w1", item).value(), "Main");
  item.entity_type = "sshTask";
  EXPECT_EQ(snapshot_workspace_name("w1", item).value(), std::nullopt);
}

TEST(RemoteTriage, DispositionTable) {
  using K = RemoteEntityDisposition::Kind;
  const auto up = SyncOperation::Upsert;
  struct Case {
    std::string type;
    SyncOperation op;
    std::int64_t version;
    std::optional<std::string> payload;
    std::variant<K, SyncError> want;
  };
  const std::string req = R"("collectionId":"c","name":"n","method":"GET")";
  const std::vector<Case> cases = {
      {"futureKind", up, 1, "[1", K::UnknownEntityType},
      {"sshTask", SyncOperation::Delete, 7, {}, K::Supported},
      {"sshTask", SyncOperation::Delete, 1, "null", kInvalid},
      {"sshTask", SyncOperation::Delete, 0, {}, kInvalid},
      {"workspace", up, 2, R"({"environmentType":"dev"})", K::Unsupported},
      {"workspace", up, 1, R"({"environmentType":"staging"})", K::Unsupported},
      {"workspace", up, 1, R"({"environmentType":3})", kInvalid},
      {"workspace", up, 1, R"({"environmentType":"prod","mcpPolicy":null})", K::Supported},
      {"workspace", up, 1, R"({"environmentType":"prod","mcpPolicy":"wild"})", K::Unsupported},
      {"workspace", up, 1, "[]", kInvalid},
      {"workspace", up, 1, {}, kInvalid},
      {"connection", up, 1, R"({"connectionType":"ssh","config":{"kind":"database"}})", kInvalid},
      {"connection", up, 1, R"({"connectionType":"ssh","config":{"kind":"ldap"}})", K::Unsupported},
      {"connection", up, 1, R"({"connectionType":"ssh"})", K::Supported},
      {"connection", up, 1, R"({"connectionType":"ssh","config":[]})", kInvalid},
      {"connection", up, 1, R"({"config":{"kind":"ssh","authMethod":"kerberos"}})", K::Unsupported},
      {"connection", up, 1, R"({"config":{"kind":"database","driver":"oracle"}})", K::Unsupported},
      {"connection", up, 1, R"({"config":{"kind":"database","driver":"mysql","sslMode":"strict"}})", K::Unsupported},
      {"connection", up, 1, R"({"config":{"kind":"database","driver":"mysql","sslMode":1}})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"bodyKind":"JSON"})", K::Supported},
      {"apiRequest", up, 1, "{" + req + R"(,"bodyKind":"graphql","authJson":"not json"})", K::Unsupported},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"<redacted>"})", K::Supported},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"{}"})", K::Supported},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"[]"})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"not json"})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"{\"type\":\"oauth2\"}"})", K::Unsupported},
      {"apiRequest", up, 1, "{" + req + R"(,"authJson":"{\"type\":1}"})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"scriptSchemaVersion":0})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"scriptSchemaVersion":1.0})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"scriptSchemaVersion":"1"})", kInvalid},
      {"apiRequest", up, 1, "{" + req + R"(,"scriptSchemaVersion":2})", K::Unsupported},
      // Version 2 (marks the release before the one secret rule would not take back) reads here.
      {"apiRequest", up, 2, "{" + req + R"(,"bodyKind":"json"})", K::Supported},
      {"apiRequest", up, 3, "{" + req + R"(,"bodyKind":"json"})", K::Unsupported},
      {"apiCollection", up, 2, R"({"name":"n"})", K::Supported},
      {"apiCollection", up, 3, R"({"name":"n"})", K::Unsupported},
      {"apiFolder", up, 2, R"({"name":"n"})", K::Unsupported},
      {"sshTask", up, 2, R"({"name":"n"})", K::Supported},
      {"sshTask", up, 3, R"({"name":"n"})", K::Unsupported},
      {"sshTaskStep", up, 2, R"({"stepType":"command","configVersion":1})", K::Supported},
      {"sshTaskStep", up, 3, R"({"stepType":"command","configVersion":1})", K::Unsupported},
      {"sshTaskStep", up, 1, R"({"stepType":"command","configVersion":1})", K::Supported},
      {"sshTaskStep", up, 1, R"({"stepType":"rsync"})", K::Unsupported},
      {"sshTaskStep", up, 1, R"({"stepType":"upload","configVersion":2})", K::Unsupported},
      {"sshTaskStep", up, 1, R"({"stepType":"upload","configVersion":0})", kInvalid},
      {"apiFolder", up, 1, R"({"anything":[1,2]})", K::Supported},
  };
  for (const auto& c : cases) {
    std::optional<Value> payload;
    if (c.payload) {
      auto p = json::parse(*c.payload);
      if (p)
        payload = std::move(*p);
      else
        payload = Value(*c.payload);  // not JSON: a text the kind check never reaches
    }
    auto got = remote_entity_disposition(c.type, c.op, c.version, payload);
    std::string label = c.type + " " + c.payload.value_or("-");
    if (std::holds_alternative<SyncError>(c.want)) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), std::get<SyncError>(c.want)) << label;
    } else {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(got->kind, std::get<K>(c.want)) << label;
    }
  }
}

// A workspace's live entities read on one file, sent through payload text, remote change,
// triage and parsing, and applied to a second file through the engines, read back the same.
TEST_F(LocalSnapshotTest, RoundTripOverTwoFiles) {
  TempDir other;
  ASSERT_OK_AND_ASSIGN(auto target, storage::LocalDb::connect_path(other / "ostrel.sqlite"));
  ASSERT_OK(target.migrate());
  auto target_api = std::make_shared<http::ApiClientService>(target);
  SyncEntityAdapters target_adapters(target_api);

  ASSERT_OK(db_->execute("DELETE FROM connections WHERE id = 'k-bare'"));
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  auto keys = entity_registry::live_syncable_entity_keys_on(*conn, "w1");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 16u);
  auto context = dom::CommandContext::external("test");
  std::int64_t version = 0;
  for (const auto& k : *keys) {
    auto snapshot = adapters().read_snapshot_on(*conn, k);
    ASSERT_TRUE(snapshot && *snapshot) << k.entity_id;
    auto intent = canonical_snapshot_intent(**snapshot);
    ASSERT_TRUE(intent) << k.entity_id;
    auto remote = change(std::string(as_str(intent->entity_type)), k.entity_id, intent->protocol_parent,
                         SyncOperation::Upsert, *json::parse(*intent->canonical_payload_json));
    remote.server_version = ++version;
    auto disposition = remote_change_disposition(remote);
    ASSERT_TRUE(disposition && !disposition->deferred()) << k.entity_id;
    auto page = parse_remote_change("w1", remote);
    ASSERT_TRUE(page) << k.entity_id;

    ASSERT_OK_AND_ASSIGN(auto tx, target.begin());
    switch (descriptor(intent->entity_type).adapter) {
      case SyncAdapterKind::Workspace:
        ASSERT_OK(workspace::WorkspaceService::apply_external_page_on(*tx, context, *page));
        break;
      case SyncAdapterKind::ApiClient:
        ASSERT_OK(target_api->apply_external_page_on(*tx, context, *page));
        break;
      case SyncAdapterKind::SshTask:
        ASSERT_OK(ssh::SshService::apply_external_task_page_on(*tx, context, *page));
        break;
      case SyncAdapterKind::Connection: {
        auto& item = page->connections.at(0);
        if (item.upsert()->connection_type == "ssh") {
          ASSERT_OK(ssh::SshService::apply_external_connection_on(*tx, context, item));
        } else {
          ASSERT_OK(db::DatabaseService::apply_external_connection_on(*tx, context, item));
        }
        break;
      }
    }
    ASSERT_OK(tx.commit());

    ASSERT_OK_AND_ASSIGN(auto target_conn, target.acquire());
    auto back = target_adapters.read_snapshot_on(*target_conn, k);
    ASSERT_TRUE(back && *back) << k.entity_id;
    auto back_intent = canonical_snapshot_intent(**back);
    ASSERT_TRUE(back_intent) << k.entity_id;
    EXPECT_EQ(back_intent->canonical_payload_json, intent->canonical_payload_json) << k.entity_id;
    EXPECT_EQ(back_intent->protocol_parent, intent->protocol_parent) << k.entity_id;
  }
  // The secret value never left the first file.
  ASSERT_OK_AND_ASSIGN(auto secret, target.query_one("SELECT value FROM workspace_variables WHERE id = 'v-secret'"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text("value").value(), "");
}

}  // namespace
}  // namespace ostrel::sync
