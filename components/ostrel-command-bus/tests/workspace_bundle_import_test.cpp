// Workspace bundle import and preview through the bus: the export -> import round trip of a
// workspace holding every kind of record, the refusals of the plan materialisation, the
// faults after secret staging and their clean-up, the crash between staging and commit,
// the credential lock shared with another process, and a preview that writes nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "support.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/restore.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;
using workspace_bundle::WorkspaceBundleOptions;
using workspace_bundle::testing::message_of;
using workspace_bundle::testing::with;

constexpr std::string_view kPassword = "correct horse battery";

using ::ostrel::testing::in_ci;

WorkspaceBundleOptions options_with(std::optional<std::string_view> password, bool secrets = false) {
  WorkspaceBundleOptions o;
  if (password) o.password = secrets::SecureBytes(password->begin(), password->end());
  o.include_secrets = secrets;
  o.keep_local_paths = true;
  return o;
}

std::string canonical(const std::string& text) {
  auto value = core::json::parse(text);
  return value ? core::json::to_canonical_string(*value) : "<not JSON> " + text;
}

std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A source workspace holding every kind of record, with secrets in variables, a request
// header and the keychain credentials of three connections.
struct Source {
  std::string workspace_id;
  std::string ssh_password_ref;
  std::string ssh_key_ref;
  std::string database_ref;
};

class WorkspaceBundleImportTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    key_file = dir.path() / "id_ed25519";
    std::ofstream(key_file) << "not a key\n";
  }

  // The bus under test: over the real Secret Service when scripts/with-services.sh runs one,
  // else over the fixture's in-memory keychain (outside CI only).
  bool use_keyring() {
    if (keyring_available()) {
      service = "ostrel-import-test-" + core::id::new_uuid_v4();
      keyring_store.emplace(service);
      bus = make_bus({}, *keyring_store);
      return true;
    }
    return false;
  }

  const secrets::SecretStore& active_store() const { return keyring_store ? *keyring_store : *store; }

  Source populate(const std::string& name = "Source") {
    Source s;
    auto ws = bus::WorkspaceCommands(*bus).create_workspace_with_options(name, "dev", std::nullopt);
    EXPECT_TRUE(ws) << message_of(ws);
    s.workspace_id = ws->id;
    const std::string& id = s.workspace_id;
    EXPECT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(id, input("BASE_URL", "https://api.test")));
    EXPECT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(id, input("API_TOKEN", "tok-123")));
    auto env = bus::WorkspaceCommands(*bus).workspace_environment_create(id, "Staging");
    EXPECT_TRUE(env) << message_of(env);
    EXPECT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_variable_create(id, env->id,
                                                                                   input("DB_PASSWORD", "pw-env")));
    EXPECT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_variable_create(id, env->id, input("REGION", "eu")));

    auto collection = bus::ApiCommands(*bus).api_collection_create(id, "Main");
    EXPECT_TRUE(collection) << message_of(collection);
    auto folder = bus::ApiCommands(*bus).api_collection_folder_create(id, collection->id, std::nullopt, "Top");
    EXPECT_TRUE(folder) << message_of(folder);
    auto inner = bus::ApiCommands(*bus).api_collection_folder_create(id, collection->id, folder->id, "Inner");
    EXPECT_TRUE(inner) << message_of(inner);
    const core::models::ApiRequestInput request{
        .workspace_id = id,
        .name = "List items",
        .parent_folder_id = inner->id,
        .collection_id = collection->id,
        .auth_json = R"({"type":"bearer","token":"{{API_TOKEN}}"})",
        .method = "GET",
        .url = "https://api.test/items?page=1",
        .headers = {{"X-Api-Key", "key-abc", true}, {"Accept", "application/json", true}},
        .body_kind = "none"};
    EXPECT_TRUE(bus::ApiCommands(*bus).save_api_request(request));

    const core::models::SshConnectionInput password_box{.workspace_id = id,
                                                        .name = "Box",
                                                        .host = "box.test",
                                                        .port = 2222,
                                                        .username = "deploy",
                                                        .auth_kind = "password",
                                                        .secret = "ssh-pass"};
    auto box = bus::SshCommands(*bus).save_ssh_connection(password_box);
    EXPECT_TRUE(box) << message_of(box);
    s.ssh_password_ref = box->credential_ref.value_or("");
    core::models::SshConnectionInput key_box = password_box;
    key_box.name = "Key box";
    key_box.auth_kind = "private-key";
    key_box.key_path = key_file.string();
    key_box.secret = "key-pass";
    auto keyed = bus::SshCommands(*bus).save_ssh_connection(key_box);
    EXPECT_TRUE(keyed) << message_of(keyed);
    s.ssh_key_ref = keyed->credential_ref.value_or("");

    const core::models::DatabaseConnectionInput pg{.workspace_id = id,
                                                   .name = "Orders",
                                                   .driver = "postgres",
                                                   .host = "db.test",
                                                   .port = 5432,
                                                   .database = "orders",
                                                   .username = "app"};
    auto orders = bus::DatabaseCommands(*bus).save_database_connection_with_secret(pg, "db-pass");
    EXPECT_TRUE(orders) << message_of(orders);
    s.database_ref = orders->credential_ref.value_or("");
    const core::models::DatabaseConnectionInput lite{.workspace_id = id,
                                                     .name = "Local file",
                                                     .driver = "sqlite",
                                                     .sqlite_path = (dir.path() / "local.db").string()};
    EXPECT_TRUE(bus::DatabaseCommands(*bus).save_database_connection(lite));

    core::models::SshTaskSaveInput task;
    task.workspace_id = id;
    task.name = "Deploy";
    core::models::SshTaskStepInput list;
    list.step_type = "command";
    list.config_json = core::json::parse(R"({"command":"ls -la"})").value();
    core::models::SshTaskStepInput push;
    push.step_type = "upload";
    push.position = 1;
    push.config_json = core::json::parse(R"({"localPath":"/home/u/app.tar","remotePath":"/srv/app.tar"})").value();
    task.steps = {list, push};
    auto saved_task = bus::SshCommands(*bus).save_ssh_task(task);
    EXPECT_TRUE(saved_task) << message_of(saved_task);

    core::models::SavedSqlInput sql;
    sql.workspace_id = id;
    sql.connection_id = orders->id;
    sql.schema = "public";
    sql.name = "Count orders";
    sql.sql = "SELECT count(*) FROM orders";
    EXPECT_TRUE(bus::DatabaseCommands(*bus).save_saved_sql(sql));

    const std::string step = core::id::new_id();
    auto definition = core::models::flow::FlowDefinition::deserialize(
        fmt::format(R"({{"id":"","workspaceId":"{}","name":"Nightly","revision":0,"inputs":[],"steps":[)"
                    R"({{"id":"{}","name":"Pause","timeoutMs":1000,"kind":"wait","durationMs":5}}]}})",
                    id, step));
    EXPECT_TRUE(definition) << message_of(definition);
    EXPECT_TRUE(bus::FlowCommands(*bus).save_flow(*definition));
    return s;
  }

  // The workspace as a plain bundle with its local paths, the workspace name replaced by
  // `name` and every UUID replaced by its order of first appearance.
  std::string normalized(const std::string& workspace_id, const std::string& name) {
    auto exported =
        bus::BundleCommands(*bus).workspace_bundle_export_with_options(workspace_id, options_with(std::nullopt));
    EXPECT_TRUE(exported) << message_of(exported);
    if (!exported) return {};
    auto value = core::json::parse(exported->content);
    EXPECT_TRUE(value);
    (*value)["workspace"]["name"] = core::json::Value(name);
    const std::string text = core::json::to_pretty_string(*value);
    static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::map<std::string, std::size_t> seen;
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kUuid), end; it != end; ++it) {
      out.append(last, (*it)[0].first);
      auto [entry, added] = seen.emplace(it->str(), seen.size());
      out += "id#" + std::to_string(entry->second);
      last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
  }

  std::string import_text(const std::string& workspace_id) {
    auto exported =
        bus::BundleCommands(*bus).workspace_bundle_export_with_options(workspace_id, options_with(kPassword, true));
    EXPECT_TRUE(exported) << message_of(exported);
    return exported ? exported->content : std::string();
  }

  std::int64_t count_workspaces(const std::string& like) {
    return scalar("SELECT COUNT(*) FROM workspaces WHERE name LIKE ?1", {Param(like)});
  }
  std::int64_t journal_rows() { return scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"); }
  std::string column(const std::string& sql, const std::string& workspace_id) {
    return text(sql, {Param(workspace_id)}).value_or("<none>");
  }

  fs::path key_file;
  std::string service;
  std::optional<secrets::SecretStore> keyring_store;
};

// ---------------------------------------------------------------- round trip

TEST_F(WorkspaceBundleImportTest, RoundTripRestoresEveryRecordAndSecret) {
  const bool keyring = use_keyring();
  if (!keyring && in_ci()) FAIL() << "CI needs the Secret Service of scripts/with-services.sh";
  const Source source = populate();
  const std::string content = import_text(source.workspace_id);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.find("tok-123"), std::string::npos);

  ASSERT_OK_AND_ASSIGN(core::models::Workspace imported, bus::BundleCommands(*bus).workspace_bundle_import_with_options(
                                                             content, "Source", options_with(kPassword)));
  EXPECT_EQ(imported.name, "Source (Copy 1)");
  EXPECT_NE(imported.id, source.workspace_id);
  EXPECT_EQ(imported.environment_type, "dev");
  EXPECT_EQ(imported.revision, 1);

  // Every record, reference and local path, modulo ids.
  const std::string imported_records = normalized(imported.id, "W");
  EXPECT_EQ(imported_records, normalized(source.workspace_id, "W"));

  // Secrets: variable values (now flagged secret), the request's fields, the local paths.
  for (const std::string sql :
       {"SELECT value FROM workspace_variables WHERE workspace_id=?1 AND key='API_TOKEN'",
        "SELECT value FROM workspace_environment_variables WHERE workspace_id=?1 AND key='DB_PASSWORD'",
        "SELECT url FROM api_requests WHERE workspace_id=?1",
        "SELECT config_json FROM ssh_connections JOIN connections ON id=connection_id WHERE workspace_id=?1 AND "
        "name='Key box'",
        "SELECT config_json FROM database_connections JOIN connections ON id=connection_id WHERE workspace_id=?1 AND "
        "name='Local file'"}) {
    SCOPED_TRACE(sql);
    const std::string imported_value = column(sql, imported.id);
    EXPECT_EQ(imported_value, column(sql, source.workspace_id));
  }
  for (const std::string sql : {"SELECT auth_json FROM api_requests WHERE workspace_id=?1",
                                "SELECT headers_json FROM api_requests WHERE workspace_id=?1"}) {
    SCOPED_TRACE(sql);
    const std::string imported_value = canonical(column(sql, imported.id));
    EXPECT_EQ(imported_value, canonical(column(sql, source.workspace_id)));
  }
  EXPECT_EQ(column("SELECT value FROM workspace_variables WHERE workspace_id=?1 AND key='API_TOKEN'", imported.id),
            "tok-123");
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id=?1 AND is_secret=1", {Param(imported.id)}),
      1);

  // Connection credentials: new references of the new workspace, in the keychain.
  const std::map<std::string, std::string> expected = {
      {"Box", "ssh-pass"}, {"Key box", "key-pass"}, {"Orders", "db-pass"}};
  std::set<std::string> refs;
  for (const auto& [name, secret] : expected) {
    SCOPED_TRACE(name);
    auto ref = text("SELECT credential_ref FROM connections WHERE workspace_id=?1 AND name=?2",
                    {Param(imported.id), Param(name)});
    ASSERT_TRUE(ref.has_value());
    EXPECT_NE(ref->find(imported.id), std::string::npos);
    EXPECT_EQ(active_store().read_secret(imported.id, *ref).value_or("<missing>"), secret);
    if (keyring) {
      EXPECT_EQ(secret_tool_lookup(service, *ref), secret);
    }
    refs.insert(*ref);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal WHERE workspace_id=?1 AND "
                   "state='attached'",
                   {Param(imported.id)}),
            3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal WHERE state!='attached'"), 0);
  if (keyring) {
    std::set<std::string> listed;
    for (const auto& account : secret_tool_accounts(service)) {
      if (account.find(imported.id) != std::string::npos) listed.insert(account);
    }
    EXPECT_EQ(listed, refs);
  }
  // No activity row for the import itself.
  EXPECT_EQ(activity_count("workspace.bundle.import"), 0);
}

// ---------------------------------------------------------------- refusals

TEST_F(WorkspaceBundleImportTest, RefusalsLeaveNothingBehind) {
  const std::string request =
      with(workspace_bundle::testing::kRequest, R"({"headers":[{"key":"X","value":"{{v}}","enabled":true}]})");
  const std::string collection = R"({"id":"c1","name":"C","description":null})";
  auto sql_named = [](const std::string& name) {
    return fmt::format(R"({{"savedSql":[{{"id":"q1","connectionId":null,"catalog":null,"schema":null,)"
                       R"("name":"{}","sql":"SELECT 1"}}]}})",
                       name);
  };
  const std::string name_120 = std::string(118, 'a') + "\xc3\xa9\xc3\xa9";  // 120 characters, 122 bytes
  const std::string name_121 = std::string(121, 'a');
  struct Case {
    std::string name;
    std::string members;
    std::string import_name = "Imported";
    std::string error = {};  // "" for success
  };
  const std::vector<Case> cases = {
      {"blank name", "{}", "  ", "validation error: workspace name cannot be empty"},
      {"saved SQL name of 120 characters", sql_named(name_120)},
      {"saved SQL name of 121 characters", sql_named(name_121), "Imported",
       "validation error: WORKSPACE_BUNDLE_INVALID_SQL"},
      {"saved SQL on a SQLite connection",
       R"({"connections":[)" + std::string(workspace_bundle::testing::kSqliteConnection) +
           R"(],"savedSql":[{"id":"q1","connectionId":"d1","catalog":null,"schema":null,"name":"Q","sql":"SELECT 1"}]})"},
      {"template with Bearer", R"({"collections":[)" + collection + R"(],"requests":[)" + request +
                                   R"(],"apiTemplates":[{"entityId":"r1","field":"headers","pointer":"/0/value",)"
                                   R"("value":"Bearer {{token}}"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = scalar("SELECT COUNT(*) FROM workspaces");
    const std::size_t items = keychain->size();
    auto imported = bus::BundleCommands(*bus).workspace_bundle_import_with_options(
        workspace_bundle::testing::bundle_text(c.members), c.import_name, {});
    if (c.error.empty()) {
      ASSERT_TRUE(imported) << message_of(imported);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), before + 1);
      // A plain bundle stages nothing.
      EXPECT_EQ(journal_rows(), 0);
      EXPECT_EQ(keychain->size(), items);
      ASSERT_OK(bus::WorkspaceCommands(*bus).delete_workspace(imported->id));
    } else {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().message(), c.error);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), before);
    }
  }
  // An envelope needs its password before anything else.
  const Source source = populate();
  auto locked =
      bus::BundleCommands(*bus).workspace_bundle_import_with_options(import_text(source.workspace_id), "X", {});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "validation error: WORKSPACE_BUNDLE_PASSWORD_REQUIRED");
  EXPECT_EQ(journal_rows(), 3);  // the source's own credentials
}

// The writes no engine covers: each must hit exactly one live row of the right kind.
TEST_F(WorkspaceBundleImportTest, LocalWritesNeedExactlyOneMatchingRow) {
  namespace restore = workspace_bundle::restore;
  const std::string ssh = add_connection(main_id, {.type = "ssh"});
  const std::string pg = add_connection(main_id, {.type = "database"});
  exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES ('t1', ?1, 'T', 'x', 'x')",
       {Param(main_id)});
  exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
       "updated_at) VALUES ('up', ?1, 't1', 'U', 'upload', 0, '{}', 'x', 'x'), ('cmd', ?1, 't1', 'C', 'command', 1, "
       "'{}', 'x', 'x')",
       {Param(main_id)});
  auto conn = db->acquire();
  ASSERT_TRUE(conn);
  struct Case {
    std::string field;
    std::string entity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"keyPath", ssh, ""},
      {"localPath", "up", ""},
      {"sqlitePath", pg, "validation error: WORKSPACE_BUNDLE_MISSING_REFERENCE"},  // driver postgres
      {"localPath", "cmd", "validation error: WORKSPACE_BUNDLE_MISSING_REFERENCE"},
      {"keyPath", pg, "validation error: WORKSPACE_BUNDLE_MISSING_REFERENCE"},
      {"filePath", ssh, "validation error: WORKSPACE_BUNDLE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.entity);
    auto written = restore::local_path_on(**conn, c.field, main_id, c.entity, "/home/me/it");
    EXPECT_EQ(message_of(written), c.error.empty() ? "ok" : c.error);
  }
  EXPECT_EQ(text("SELECT config_json FROM ssh_connections WHERE connection_id=?1", {Param(ssh)}),
            R"({"keyPath":"/home/me/it"})");
  EXPECT_EQ(message_of(restore::variable_on(**conn, false, main_id, "no-such", "v")),
            "validation error: WORKSPACE_BUNDLE_MISSING_REFERENCE");
  EXPECT_EQ(message_of(restore::connection_credential_on(**conn, true, main_id, pg, "ref")),
            "validation error: WORKSPACE_BUNDLE_MISSING_REFERENCE");
  core::models::SavedSqlInput sql;
  sql.workspace_id = main_id;
  sql.connection_id = ssh;
  sql.name = "Q";
  sql.sql = "SELECT 1";
  core::sqlite::StatementCache cache(**conn, true);
  EXPECT_EQ(message_of(restore::saved_sql_on(cache, "q1", sql, "now")),
            "validation error: WORKSPACE_BUNDLE_SQL_CONNECTION");
  sql.connection_id.reset();
  sql.sql = " \n ";
  EXPECT_EQ(message_of(restore::saved_sql_on(cache, "q1", sql, "now")),
            "validation error: WORKSPACE_BUNDLE_INVALID_SQL");
}

// ---------------------------------------------------------------- faults after staging

TEST_F(WorkspaceBundleImportTest, FaultsAfterStagingLeaveNoRowsAndNoSecrets) {
  const Source source = populate();
  const std::string content = import_text(source.workspace_id);
  ASSERT_FALSE(content.empty());
  const std::size_t items = keychain->size();
  const std::int64_t rows = journal_rows();
  const std::int64_t workspaces = scalar("SELECT COUNT(*) FROM workspaces");

  auto failing = std::make_shared<RecordingHook>("failing");
  failing->fail_with = "hook refused";
  CommandBus hooked = make_bus({failing});

  struct Case {
    std::string name;
    bool fail_writes = false;  // the keychain refuses writes: staging fails
    bool fail_removals = false;  // the keychain refuses removals: the clean-up fails
    std::string error;
    std::int64_t rows_left = 0;  // journal rows of the failed import after the call
  };
  const std::vector<Case> cases = {
      {"domain command fails", false, false, "hook refused"},
      {"keychain write fails", true, false, ""},
      {"domain command and clean-up fail", false, true, "validation error: WORKSPACE_BUNDLE_CLEANUP_PENDING", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain->fail_writes = c.fail_writes;
    keychain->fail_removals = c.fail_removals;
    WarningCapture warnings;
    auto imported =
        bus::BundleCommands(hooked).workspace_bundle_import_with_options(content, "Broken", options_with(kPassword));
    keychain->fail_writes = false;
    keychain->fail_removals = false;
    ASSERT_FALSE(imported);
    if (!c.error.empty()) {
      EXPECT_NE(imported.error().message().find(c.error), std::string::npos) << imported.error().message();
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), workspaces);
    EXPECT_EQ(journal_rows(), rows + c.rows_left);
    if (c.rows_left == 0) {
      EXPECT_EQ(keychain->size(), items);
    } else {
      // Left as garbage for a later collection, with the original failure's code logged.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal WHERE state='garbage'"), c.rows_left);
      ASSERT_FALSE(warnings.warnings.empty());
      EXPECT_NE(warnings.warnings.back().second.find("CONFIG_ERROR"), std::string::npos)
          << warnings.warnings.back().second;
      EXPECT_EQ(warnings.warnings.back().second.find("db-pass"), std::string::npos);
      ASSERT_OK(bus->cleanup_bundle_garbage());
      EXPECT_EQ(journal_rows(), rows);
      EXPECT_EQ(keychain->size(), items);
    }
  }
  EXPECT_EQ(failing->calls.load(), 2);
}

// ---------------------------------------------------------------- processes

// The child side: imports through a bus whose hook announces the open domain command and
// then waits to be killed.
class StallingHook : public TransactionalCommandHook {
 public:
  Status on_mutations(core::sqlite::Connection&, const CommandContext&, std::span<const DomainMutation>) override {
    std::ofstream(env_or_empty("OSTREL_IMPORT_CHILD_STAGED")) << "staged";
    for (;;) std::this_thread::sleep_for(1s);
  }
};

TEST(WorkspaceBundleImportChild, DISABLED_StallsInsideTheDomainCommand) {
  const std::string file = env_or_empty("OSTREL_IMPORT_CHILD_DB");
  if (file.empty()) GTEST_SKIP() << "runs only as a child process";
  auto db = storage::LocalDb::connect_path(file);
  ASSERT_TRUE(db) << db.error().message();
  auto bus =
      CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore(env_or_empty("OSTREL_IMPORT_CHILD_SERVICE")),
                                                 CommandBusExtensions({std::make_shared<StallingHook>()}));
  ASSERT_TRUE(bus) << bus.error().message();
  std::ifstream in(env_or_empty("OSTREL_IMPORT_CHILD_CONTENT"));
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)bus::BundleCommands(*bus).workspace_bundle_import_with_options(content, "Killed", options_with(kPassword));
  FAIL() << "the import should never return";
}

TEST_F(WorkspaceBundleImportTest, KilledBetweenStagingAndCommitIsCollectedByTheNextBus) {
  if (!use_keyring()) {
    if (in_ci()) FAIL() << "CI needs the Secret Service of scripts/with-services.sh";
    GTEST_SKIP() << "needs the Secret Service of scripts/with-services.sh (OSTREL_TEST_KEYRING=1)";
  }
  const Source source = populate();
  const fs::path content_file = dir.path() / "bundle.json";
  std::ofstream(content_file) << import_text(source.workspace_id);
  const std::int64_t rows = journal_rows();

  const fs::path staged = dir.path() / "staged";
  const int pid = spawn_self("WorkspaceBundleImportChild.DISABLED_StallsInsideTheDomainCommand",
                             {{"OSTREL_IMPORT_CHILD_DB", db_file.string()},
                              {"OSTREL_IMPORT_CHILD_SERVICE", service},
                              {"OSTREL_IMPORT_CHILD_CONTENT", content_file.string()},
                              {"OSTREL_IMPORT_CHILD_STAGED", staged.string()}},
                             dir.path() / "child.log");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(staged) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool reached = fs::exists(staged);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the child never reached its domain command";

  // What the killed import staged: journal rows still 'staged' and their keychain items.
  auto orphans = db->query("SELECT credential_ref FROM workspace_bundle_credential_journal WHERE state='staged'");
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 3u);
  std::vector<std::string> refs;
  for (const auto& row : *orphans) refs.push_back(row.text("credential_ref").value());
  for (const auto& ref : refs) EXPECT_TRUE(secret_tool_lookup(service, ref).has_value()) << ref;
  EXPECT_EQ(count_workspaces("Killed%"), 0);

  ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, *keyring_store, CommandBusExtensions()));
  for (const auto& ref : refs) EXPECT_EQ(secret_tool_lookup(service, ref), std::nullopt) << ref;
  EXPECT_EQ(journal_rows(), rows);
  EXPECT_EQ(secret_tool_lookup(service, source.database_ref), "db-pass");
}

TEST_F(WorkspaceBundleImportTest, StagingWaitsForTheCredentialLockOfAnotherProcess) {
  const Source source = populate();
  const std::string content = import_text(source.workspace_id);
  const std::int64_t rows = journal_rows();
  Child holder;
  ASSERT_NO_FATAL_FAILURE(hold_credential_lock(db_file, holder));

  std::atomic<bool> done{false};
  auto importing = std::async(std::launch::async, [&] {
    auto r = bus::BundleCommands(*bus).workspace_bundle_import_with_options(content, "Raced", options_with(kPassword));
    done = true;
    return r;
  });
  std::this_thread::sleep_for(500ms);
  // The rehearsal ran; nothing is staged while the other process holds the lock.
  EXPECT_FALSE(done);
  EXPECT_EQ(journal_rows(), rows);

  ASSERT_NO_FATAL_FAILURE(release_credential_lock(holder));
  ASSERT_EQ(importing.wait_for(60s), std::future_status::ready);
  auto imported = importing.get();
  ASSERT_TRUE(imported) << message_of(imported);
  EXPECT_EQ(journal_rows(), rows + 3);
}

// ---------------------------------------------------------------- preview

class WorkspaceBundlePreviewTest : public WorkspaceBundleImportTest {};

TEST_F(WorkspaceBundlePreviewTest, ReportsWhatTheImportWouldLackAndWritesNothing) {
  const Source source = populate();
  const std::string backup = import_text(source.workspace_id);
  auto plain =
      bus::BundleCommands(*bus).workspace_bundle_export_with_options(source.workspace_id, options_with(std::nullopt));
  ASSERT_TRUE(plain) << message_of(plain);

  // Settle the file: everything committed so far is in the main database file.
  ASSERT_OK(db->query("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string before = sha256_of_file(db_file);
  const std::size_t items = keychain->size();

  ASSERT_OK_AND_ASSIGN(
      auto without, bus::BundleCommands(*bus).workspace_bundle_preview_with_options(plain->content, options_with({})));
  ASSERT_OK_AND_ASSIGN(auto with_backup, bus::BundleCommands(*bus).workspace_bundle_preview_with_options(
                                             backup, options_with(kPassword)));
  auto locked = bus::BundleCommands(*bus).workspace_bundle_preview_with_options(backup, {});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "validation error: WORKSPACE_BUNDLE_PASSWORD_REQUIRED");

  EXPECT_EQ(sha256_of_file(db_file), before);
  EXPECT_EQ(keychain->size(), items);
  EXPECT_EQ(count_workspaces("Source (Copy%"), 0);

  // The name the import would choose; twelve counts.
  EXPECT_EQ(without.name, "Source (Copy 1)");
  EXPECT_EQ(without.counts.size(), 12u);
  EXPECT_EQ(without.counts.at("credentials"), 0u);
  EXPECT_EQ(with_backup.counts.at("credentials"), 6u);
  EXPECT_EQ(without.counts.at("sshSteps"), 2u);

  auto codes = [](const workspace_bundle::WorkspaceBundlePreview& p, const std::string& code) {
    std::multiset<std::string> fields;
    for (const auto& issue : p.reconfigure)
      if (issue.code == code) fields.insert(issue.name + "/" + issue.field);
    return fields;
  };
  // The plain bundle lacks every credential, secret and redacted header; the backup fills
  // them all.
  EXPECT_EQ(codes(without, "connection").size(), 3u);
  EXPECT_EQ(codes(without, "secret").size(), 2u);
  EXPECT_FALSE(codes(without, "redacted").empty());
  EXPECT_TRUE(codes(with_backup, "connection").empty());
  EXPECT_TRUE(codes(with_backup, "secret").empty());
  EXPECT_TRUE(codes(with_backup, "redacted").empty());
  EXPECT_EQ(with_backup.paths, without.paths);
  EXPECT_FALSE(with_backup.paths.empty());
}

// The texts a bundle blanks and no backup carries (descriptions, a step's command) arrive
// blanked in the new workspace: the preview of the same file names each, the import leaves no
// secret of them, and the source keeps its own.
TEST_F(WorkspaceBundlePreviewTest, NamesEveryTextTheBundleBlanks) {
  auto ws = bus::WorkspaceCommands(*bus).create_workspace_with_options("Texts", "dev", std::nullopt);
  ASSERT_TRUE(ws) << message_of(ws);
  auto note = input("NOTES", "plain");
  note.description = "login with password=hunter2222";
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(ws->id, note));
  auto plain_note = input("REGION", "eu");
  plain_note.description = "max_tokens=100 for the eu region";
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(ws->id, plain_note));
  core::models::SshTaskSaveInput task;
  task.workspace_id = ws->id;
  task.name = "Dump";
  task.description = "runs with token ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  core::models::SshTaskStepInput dump;
  dump.name = "dump";
  dump.step_type = "command";
  dump.config_json = core::json::parse(R"({"command":"mysqldump -uroot -pstepsecret99 app"})").value();
  task.steps = {dump};
  ASSERT_TRUE(bus::SshCommands(*bus).save_ssh_task(task));
  const std::string stored_note =
      column("SELECT description FROM workspace_variables WHERE workspace_id=?1 AND key='NOTES'", ws->id);
  const std::string stored_task = column("SELECT description FROM ssh_task WHERE workspace_id=?1", ws->id);
  const std::string stored_step = column("SELECT config_json FROM ssh_task_step WHERE workspace_id=?1", ws->id);

  const std::string backup = import_text(ws->id);
  ASSERT_OK_AND_ASSIGN(
      auto preview, bus::BundleCommands(*bus).workspace_bundle_preview_with_options(backup, options_with(kPassword)));
  std::multiset<std::string> redacted;
  for (const auto& issue : preview.reconfigure)
    if (issue.code == "redacted") redacted.insert(issue.name + "/" + issue.field);
  EXPECT_EQ(redacted, (std::multiset<std::string>{"NOTES/description", "Dump/description", "dump/config"}));

  ASSERT_OK_AND_ASSIGN(core::models::Workspace imported, bus::BundleCommands(*bus).workspace_bundle_import_with_options(
                                                             backup, "Texts", options_with(kPassword)));
  std::string texts;
  for (const std::string sql :
       {"SELECT group_concat(description, ' | ') FROM workspace_variables WHERE workspace_id=?1",
        "SELECT description FROM ssh_task WHERE workspace_id=?1",
        "SELECT config_json FROM ssh_task_step WHERE workspace_id=?1"})
    texts += column(sql, imported.id) + "\n";
  for (std::string_view secret : {"hunter2222", "ghp_abcdefghijklmnop", "stepsecret99"})
    EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in " << texts;
  EXPECT_NE(texts.find("max_tokens=100 for the eu region"), std::string::npos) << texts;
  EXPECT_EQ(column("SELECT description FROM workspace_variables WHERE workspace_id=?1 AND key='NOTES'", ws->id),
            stored_note);
  EXPECT_EQ(column("SELECT description FROM ssh_task WHERE workspace_id=?1", ws->id), stored_task);
  EXPECT_EQ(column("SELECT config_json FROM ssh_task_step WHERE workspace_id=?1", ws->id), stored_step);
}

}  // namespace
}  // namespace ostrel::bus::testing
