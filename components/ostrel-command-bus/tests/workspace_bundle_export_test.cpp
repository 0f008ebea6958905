// Bundle export through the bus: a real workspace whose credentials live in the desktop
// keyring, exported plain (no secret in the file) and as an encrypted backup that an
// independent Python reader opens; and the export's edge cases over an in-memory keychain.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "database_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "support.hpp"
#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::testing {
namespace {

using workspace_bundle::WorkspaceBundleOptions;
namespace schema = workspace_bundle::schema;

// Used to seal the exports, to unlock them in open(), and as the password file of the Python
// reader, so all three must agree on the same bytes.
constexpr std::string_view kPassword = "export password 1";

// Opens the envelope without any code of ours: PBKDF2-HMAC-SHA256 unwraps the data key,
// AES-256-GCM opens the payload; prints one JSON line per secret.
constexpr std::string_view kPythonReader = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
AAD = b"ostrel-workspace-encrypted/v1/pbkdf2-sha256-600000/aes256-gcm"
env = json.load(open(sys.argv[1]))
assert env["format"] == "ostrel-workspace-encrypted" and env["version"] == 1
raw = lambda k: base64.b64decode(env[k], validate=True)
password = open(sys.argv[2], "rb").read()
kek = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=raw("salt"), iterations=600000).derive(password)
key = AESGCM(kek).decrypt(raw("keyNonce"), raw("wrappedKey"), AAD)
payload = json.loads(AESGCM(key).decrypt(raw("nonce"), raw("ciphertext"), AAD))
assert sorted(payload) == ["bundle", "secrets"]
assert payload["bundle"]["format"] == "ostrel-workspace" and payload["bundle"]["version"] == 2
for s in payload["secrets"]:
    print(json.dumps([s["kind"], s["targets"], s["field"], s["pointer"], s["value"]]))
)PY";

// (kind, targets, field, pointer) -> value
using SecretMap = std::map<std::tuple<std::string, std::vector<std::string>, std::string, std::string>, std::string>;

// Passing nullopt leaves the password unset, which asks for a plain bundle. A password and
// include_secrets are independent: a password alone seals a payload without secrets, and secrets
// without a password are refused.
WorkspaceBundleOptions options(bool include_secrets, std::optional<std::string_view> password,
                               bool keep_local_paths = false) {
  WorkspaceBundleOptions o;
  o.include_secrets = include_secrets;
  o.keep_local_paths = keep_local_paths;
  if (password) o.password = secrets::SecureBytes(password->begin(), password->end());
  return o;
}

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be read right after the call.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Returns what the Python reader printed as a map, which makes the comparison independent of the
// order of secrets in the payload. The directory is the caller's and receives the script, the
// envelope and the password.
SecretMap python_secrets(const fs::path& dir, const std::string& envelope) {
  write_text(dir / "reader.py", kPythonReader);
  write_text(dir / "backup.json", envelope);
  // Written without a trailing newline because the script takes the whole file as the password;
  // one extra byte would derive a different key and the unwrap would fail.
  write_text(dir / "password", kPassword);
  Child child = spawn_program(
      {"python3", (dir / "reader.py").string(), (dir / "backup.json").string(), (dir / "password").string()});
  EXPECT_GE(child.pid, 0);
  ::close(child.stdin_fd);
  SecretMap out;
  // The output is drained before the child is waited for. In the opposite order, a child that
  // fills the pipe would block on its write while this side blocks on its exit.
  while (auto line = read_line(child.stdout_fd)) {
    auto row = core::json::parse(*line);
    EXPECT_TRUE(row) << *line;
    if (!row) continue;
    // The positions follow the script's print call: 0 kind, 1 targets, 2 field, 3 pointer, 4
    // value. Changing one side means changing the other.
    const auto& a = row->as_array();
    std::vector<std::string> targets;
    for (const auto& t : a.begin()[1].as_array()) targets.push_back(t.as_string());
    out[{a.begin()[0].as_string(), targets, a.begin()[2].as_string(), a.begin()[3].as_string()}] =
        a.begin()[4].as_string();
  }
  ::close(child.stdout_fd);
  // A failed assert or a failed GCM tag check in the script raises an exception and gives a
  // non-zero exit, so this catches a bad envelope even when no line was printed.
  EXPECT_EQ(wait_child(child.pid), 0) << "the Python reader failed";
  return out;
}

// Loads an environment value the test needs; without it the test fails under CI=true and
// is skipped elsewhere.
#define REQUIRE_ENV(var, name)                                          \
  auto var##_found = env_text(name);                                    \
  if (!var##_found) {                                                   \
    if (env_text("CI") == std::optional<std::string>("true")) {         \
      FAIL() << name " is missing (scripts/with-services.sh)";          \
    }                                                                   \
    GTEST_SKIP() << "no " name " (run under scripts/with-services.sh)"; \
  }                                                                     \
  const std::string var = *var##_found

// Adds nothing to the base fixture; it gives the test that needs the keyring a suite name of its
// own, by which it can be selected.
class WorkspaceBundleExportKeyring : public DatabaseBusTest {};

TEST_F(WorkspaceBundleExportKeyring, PlainBundleHoldsNoSecretAndTheBackupHoldsThemAll) {
  // The value itself is not used. Its presence signals that a keyring is available, and without it
  // the test is skipped or, under CI, fails before touching one.
  REQUIRE_ENV(keyring, "OSTREL_TEST_KEYRING");
  (void)keyring;
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  OSTREL_BUS_REQUIRE_SERVER(my, "MYSQL");
  REQUIRE_ENV(ssh_host, "OSTREL_TEST_SSH_HOST");
  REQUIRE_ENV(ssh_port, "OSTREL_TEST_SSH_PORT");
  REQUIRE_ENV(ssh_user, "OSTREL_TEST_SSH_USER");
  REQUIRE_ENV(ssh_password, "OSTREL_TEST_SSH_PASSWORD");
  REQUIRE_ENV(ssh_keys, "OSTREL_TEST_SSH_KEY_DIR");
  REQUIRE_ENV(ssh_passphrase, "OSTREL_TEST_SSH_KEY_PASSPHRASE");
  // A fresh service name for each run keeps these items apart from those of other runs and from
  // the name the other tests take from kServiceName.
  const std::string service = "ostrel-bundle-test-" + core::id::new_uuid_v4();
  const secrets::SecretStore keyring_store{service};
  CommandBus b = make_bus({}, keyring_store);
  // Chosen for its colon, space and slash: the colon and the space after it have to collapse into
  // one hyphen in the suggested file name checked below.
  const std::string ws = add_workspace("Field Kit: Ops/Prod");

  auto postgres =
      bus::DatabaseCommands(b).save_database_connection_with_secret(server_input(ws, "postgres", pg), pg.password);
  ASSERT_TRUE(postgres) << postgres.error().message();
  auto mariadb =
      bus::DatabaseCommands(b).save_database_connection_with_secret(server_input(ws, "mysql", my), my.password);
  ASSERT_TRUE(mariadb) << mariadb.error().message();
  // The keyring really holds what the servers want.
  auto tested = bus::DatabaseCommands(b).test_database_connection(ws, postgres->id);
  ASSERT_TRUE(tested) << tested.error().message();
  // The secret field serves both kinds: it is the login password for "password" and the key's
  // passphrase for "private-key". The export must tell them apart by the authentication kind, as
  // the expected map checks.
  auto ssh_input = [&](std::string name, std::string kind, std::optional<std::string> key, std::string secret) {
    core::models::SshConnectionInput in;
    in.workspace_id = ws;
    in.name = std::move(name);
    in.host = ssh_host;
    in.port = static_cast<std::uint16_t>(std::stoi(ssh_port));
    in.username = ssh_user;
    in.auth_kind = std::move(kind);
    in.key_path = std::move(key);
    in.secret = std::move(secret);
    return in;
  };
  auto by_password = bus::SshCommands(b).save_ssh_connection(ssh_input("box", "password", std::nullopt, ssh_password));
  ASSERT_TRUE(by_password) << by_password.error().message();
  auto by_key = bus::SshCommands(b).save_ssh_connection(
      ssh_input("keyed", "private-key", ssh_keys + "/id_ed25519", ssh_passphrase));
  ASSERT_TRUE(by_key) << by_key.error().message();

  // Random canaries make a match in the exported text a real leak rather than chance, and the
  // distinct prefixes tell from the failure message which source leaked.
  const std::string variable_canary = "var-canary-" + core::id::new_uuid_v4();
  const std::string environment_canary = "env-canary-" + core::id::new_uuid_v4();
  const std::string header_canary = "header-canary-" + core::id::new_uuid_v4();
  const std::string auth_canary = "auth-canary-" + core::id::new_uuid_v4();
  auto variable = bus::WorkspaceCommands(b).workspace_variable_create(ws, input("API_TOKEN", variable_canary));
  ASSERT_TRUE(variable) << variable.error().message();
  auto environment = bus::WorkspaceCommands(b).workspace_environment_create(ws, "Prod");
  ASSERT_TRUE(environment) << environment.error().message();
  auto environment_variable = bus::WorkspaceCommands(b).workspace_environment_variable_create(
      ws, environment->id, input("DB_PASSWORD", environment_canary));
  ASSERT_TRUE(environment_variable) << environment_variable.error().message();
  auto collection = bus::ApiCommands(b).api_collection_create(ws, "Service");
  ASSERT_TRUE(collection) << collection.error().message();
  // Inserted by SQL, so the bearer token and the first header value lie in the row as plain text
  // and the export has to find and redact them itself. The second header holds just a template,
  // which is not a secret and must survive.
  exec("INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, auth_json, headers_json, "
       "body_kind, created_at, updated_at) VALUES ('req-1', ?1, 'Items', ?2, 'GET', 'https://api.test/items', ?3, ?4, "
       "'none', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
       {Param(ws), Param(collection->id), Param(R"({"type":"bearer","token":")" + auth_canary + R"("})"),
        Param(R"([{"key":"X-Api-Key","value":")" + header_canary +
              R"(","enabled":true},)"
              R"({"key":"Authorization","value":"Bearer {{API_TOKEN}}","enabled":true}])")});

  // Covers all eight secrets set up above. A credential added to this test belongs here and in the
  // expected map, or its absence from the plain file goes unchecked.
  const std::vector<std::string> canaries = {pg.password,     my.password,        ssh_password,  ssh_passphrase,
                                             variable_canary, environment_canary, header_canary, auth_canary};

  // Plain: nothing secret in the file, every credential named as a requirement.
  auto plain = bus::BundleCommands(b).workspace_bundle_export_with_options(ws, options(false, std::nullopt));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->file_name, "Field-Kit-Ops-Prod.ostrel-workspace.json");
  // The suggested name is used directly as a path component, so a slash left in it would point
  // into a directory that does not exist. Reading the file back checks the bytes as a user would
  // have them.
  write_text(dir.path() / plain->file_name, plain->content);
  std::ifstream file(dir.path() / plain->file_name, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, plain->content);
  for (const std::string& canary : canaries) EXPECT_EQ(written.find(canary), std::string::npos) << canary;
  auto document = core::json::parse(written);
  ASSERT_TRUE(document);
  EXPECT_EQ(*document->find("version"), core::json::Value(2));
  std::vector<std::string> required;
  for (const auto& id : document->find("credentialRequirements")->as_array()) required.push_back(id.as_string());
  // The connection ids are generated, so neither their order nor that of the exported list can be
  // written down in advance; both sides are sorted before comparing.
  std::sort(required.begin(), required.end());
  // Connections alone count as credential requirements. The secret variables and the API slots are
  // not listed here, although their values are left out of the plain file too.
  std::vector<std::string> expected_required = {postgres->id, mariadb->id, by_password->id, by_key->id};
  std::sort(expected_required.begin(), expected_required.end());
  EXPECT_EQ(required, expected_required);
  // The member is missing altogether rather than an empty array. The keyed connection does have a
  // key path, so there was something to leave out.
  EXPECT_EQ(document->find("localPaths"), nullptr);
  EXPECT_NE(written.find("Bearer {{API_TOKEN}}"), std::string::npos) << "templates are kept";

  // Encrypted with secrets: the independent reader finds each one on its record.
  auto backup = bus::BundleCommands(b).workspace_bundle_export_with_options(ws, options(true, kPassword));
  ASSERT_TRUE(backup) << backup.error().message();
  // Sealing must hide the values from a plain text search as well; after this, the Python reader
  // shows that they are nevertheless inside.
  for (const std::string& canary : canaries) EXPECT_EQ(backup->content.find(canary), std::string::npos);
  // Kinds other than api-secret leave field and pointer empty because the record id is enough. Map
  // equality also refuses extras: the Authorization header at /1/value holds a template and must
  // not turn up as a secret.
  const SecretMap expected = {
      {{"ssh-password", {by_password->id}, "", ""}, ssh_password},
      {{"ssh-key-passphrase", {by_key->id}, "", ""}, ssh_passphrase},
      {{"database-password", {postgres->id}, "", ""}, pg.password},
      {{"database-password", {mariadb->id}, "", ""}, my.password},
      {{"workspace-variable", {variable->id}, "", ""}, variable_canary},
      {{"environment-variable", {environment_variable->id}, "", ""}, environment_canary},
      {{"api-secret", {"req-1"}, "auth", "/token"}, auth_canary},
      {{"api-secret", {"req-1"}, "headers", "/0/value"}, header_canary},
  };
  EXPECT_EQ(python_secrets(dir.path(), backup->content), expected);

  // Our own reader agrees and takes the secrets back.
  WorkspaceBundleOptions unlock = options(false, kPassword);
  auto decoded = workspace_bundle::backup::decode(backup->content, unlock);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->secrets.size(), expected.size());
  EXPECT_EQ(decoded->bundle.connections.size(), 4U);
}

// A keychain that, on every read, tries to take the database's write lock from a connection
// of its own without waiting, and records whether it could.
class LockProbeKeychain : public secrets::Keychain {
 public:
  explicit LockProbeKeychain(fs::path db_file) : db_file_(std::move(db_file)) {}
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    sqlite3* handle = nullptr;
    bool free = false;
    // Without SQLITE_OPEN_CREATE a wrong path fails to open and is recorded as not writable,
    // instead of creating an empty database whose lock would always be free.
    if (sqlite3_open_v2(db_file_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(handle, 0);
      // BEGIN IMMEDIATE takes the write lock at once without changing data, and ROLLBACK gives it
      // back so that the probe does not block the export. If the lock is held, sqlite3_exec stops
      // at the first statement and reports the error.
      free = sqlite3_exec(handle, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // SQLite may hand back a handle even when opening fails, so it is closed on both paths;
    // closing a null handle does nothing.
    sqlite3_close(handle);
    // One entry per read, added before the real lookup, so the length of the vector counts the
    // reads even if a lookup fails.
    writable_during_reads.push_back(free);
    return inner_->get(service, account);
  }
  // Writes pass straight through without a probe, so storing the secret during test setup adds no
  // entry to the record.
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_->set(service, account, secret);
  }
  core::Status remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }
  std::vector<bool> writable_during_reads;

 private:
  fs::path db_file_;
  std::shared_ptr<secrets::Keychain> inner_ = secrets::memory_keychain();
};

class WorkspaceBundleExportBus : public BusTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since adding the workspace relies on what it prepares.
    BusTest::SetUp();
    ws = add_workspace("Team");
  }

  // The key path is pasted into the JSON as it is, so it must not contain quotes or backslashes. A
  // null ref makes a connection without a stored credential. The authentication method lives in a
  // column of its own and is set by the update that follows.
  std::string ssh(const std::optional<std::string>& ref, std::string_view method, std::string_view key_path) {
    const std::string id =
        add_connection(ws, {.type = "ssh",
                            .credential_ref = ref,
                            .config_json = std::string(R"({"keyPath":")") + std::string(key_path) + "\"}"});
    exec("UPDATE ssh_connections SET auth_method = ?1 WHERE connection_id = ?2", {Param(method), Param(id)});
    return id;
  }
  // Works like ssh(), but takes the whole config as JSON because the drivers differ: SQLite needs
  // its file path there, while postgres gets an empty object.
  std::string database(const std::optional<std::string>& ref, std::string_view driver, std::string_view config) {
    const std::string id =
        add_connection(ws, {.type = "database", .credential_ref = ref, .config_json = std::string(config)});
    exec("UPDATE database_connections SET driver = ?1 WHERE connection_id = ?2", {Param(driver), Param(id)});
    return id;
  }
  // Exports through the fixture's own bus. A test that needs another secret store has to build its
  // own bus and call the command directly.
  core::Result<WorkspaceBundleExport> run(WorkspaceBundleOptions o) {
    return bus::BundleCommands(*bus).workspace_bundle_export_with_options(ws, std::move(o));
  }
  core::Result<schema::BackupPayload> open(const WorkspaceBundleExport& exported) {
    return workspace_bundle::backup::decode(exported.content, options(false, kPassword));
  }

  std::string ws;
};

TEST_F(WorkspaceBundleExportBus, CredentialsPathsAndRefusals) {
  // One keychain item used by two connections. The backup must carry it once with both ids as
  // targets, not as two entries.
  const std::string shared = add_secret(ws, "ssh-password");
  // The key path on a password connection is a decoy: it is not used for logging in and must not
  // appear among the local paths.
  const std::string first = ssh(shared, "password", "/home/me/.ssh/unused");
  const std::string second = ssh(shared, "password", "");
  const std::string keyed = ssh(add_secret(ws, "ssh-key-passphrase"), "private-key", "/home/me/.ssh/id_ed25519");
  const std::string lite = database(add_secret(ws, "database-password"), "sqlite", R"({"sqlitePath":"/data/app.db"})");
  const std::string pg = database(add_secret(ws, "database-password"), "postgres", "{}");
  const std::string bare = ssh(std::nullopt, "password", "");
  exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES ('t1', ?1, 'T', 'x', 'x')",
       {Param(ws)});
  exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
       "updated_at) VALUES ('s1', ?1, 't1', 'Up', 'upload', 0, ?2, 'x', 'x')",
       {Param(ws), Param(R"({"localPath":"/home/me/file","remotePath":"/srv/file"})")});
  // Left out are the SQLite connection, which needs no password even though it has a reference,
  // and the bare one, which has no reference at all.
  const std::vector<std::string> expected_required = {first, second, keyed, pg};

  // With secrets and local paths: one entry per reference and kind, the key path only for
  // the key connection, the SQLite file, the step's file.
  auto exported = run(options(true, kPassword, true));
  ASSERT_TRUE(exported) << exported.error().message();
  auto payload = open(*exported);
  ASSERT_TRUE(payload) << payload.error().message();
  // Takes its argument by value, so the caller's list keeps its order and temporaries can be
  // passed.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(payload->bundle.credential_requirements), sorted(expected_required));
  std::vector<std::tuple<std::string, std::vector<std::string>>> kinds;
  for (const auto& s : payload->secrets) kinds.emplace_back(s.kind, s.targets);
  // Targets are expected in ascending id order. The ids are generated, so the order is worked out
  // here; the list of kinds is compared unsorted and thus fixes the order of the entries too.
  const std::vector<std::string> both = first < second ? std::vector{first, second} : std::vector{second, first};
  EXPECT_EQ(kinds, (std::vector<std::tuple<std::string, std::vector<std::string>>>{
                       {"ssh-password", both}, {"ssh-key-passphrase", {keyed}}, {"database-password", {pg}}}));
  std::vector<std::tuple<std::string, std::string, std::string>> paths;
  for (const auto& p : payload->bundle.local_paths) paths.emplace_back(p.entity_id, p.field, p.path);
  EXPECT_EQ(sorted(paths), sorted(std::vector<std::tuple<std::string, std::string, std::string>>{
                               {keyed, "keyPath", "/home/me/.ssh/id_ed25519"},
                               {lite, "sqlitePath", "/data/app.db"},
                               {"s1", "localPath", "/home/me/file"}}));
  (void)bare;

  // A password alone seals a payload without secrets; the plain bundle lists no paths.
  auto sealed_only = run(options(false, kPassword));
  ASSERT_TRUE(sealed_only) << sealed_only.error().message();
  auto sealed_payload = open(*sealed_only);
  ASSERT_TRUE(sealed_payload) << sealed_payload.error().message();
  EXPECT_TRUE(sealed_payload->secrets.empty());
  EXPECT_TRUE(sealed_payload->bundle.local_paths.empty());

  // Refusals, each with its word.
  EXPECT_EQ(run(options(true, std::nullopt)).error().text(), "WORKSPACE_BUNDLE_PASSWORD_REQUIRED");
  EXPECT_EQ(run(options(true, "short")).error().text(), "WORKSPACE_BUNDLE_PASSWORD_LENGTH");
  // Done last because the exports above still need the item. The connections keep their reference,
  // so the export with secrets now meets a reference with nothing behind it and must refuse rather
  // than drop the entry.
  ASSERT_TRUE(store->remove_secret(shared));
  EXPECT_EQ(run(options(true, kPassword)).error().text(), "WORKSPACE_BUNDLE_CREDENTIAL_UNAVAILABLE");
  EXPECT_TRUE(run(options(false, std::nullopt))) << "a plain export reads no keychain item";
}

TEST_F(WorkspaceBundleExportBus, ReadsTheKeychainWithoutHoldingTheWriteLock) {
  auto probe = std::make_shared<LockProbeKeychain>(db_file);
  const secrets::SecretStore probed(std::string(secrets::kServiceName), probe);
  // The probe is reached only through this bus, since the fixture's bus has its own store; run()
  // would leave the probe's record empty and the last check would fail.
  CommandBus b = make_bus({}, probed);
  const std::string ref = probed.make_ref(ws, "database-password", core::id::new_id());
  ASSERT_TRUE(probed.write_secret(ref, "pg-secret"));
  const std::string pg = database(ref, "postgres", "{}");

  auto exported = bus::BundleCommands(b).workspace_bundle_export_with_options(ws, options(true, kPassword));
  ASSERT_TRUE(exported) << exported.error().message();
  auto payload = open(*exported);
  ASSERT_TRUE(payload) << payload.error().message();
  ASSERT_EQ(payload->secrets.size(), 1U);
  EXPECT_EQ(payload->secrets[0].targets, std::vector<std::string>{pg});
  // Comparing the whole vector checks two things at once: an empty one means the keychain was not
  // read, and a false entry means the write lock was held during the read.
  EXPECT_EQ(probe->writable_during_reads, std::vector<bool>{true}) << "one read, while other writers could write";
}

TEST_F(WorkspaceBundleExportBus, SnapshotKeepsLiveRowsInOrder) {
  auto kept = bus::WorkspaceCommands(*bus).workspace_variable_create(ws, input("B", "b"));
  auto gone = bus::WorkspaceCommands(*bus).workspace_variable_create(ws, input("A", "a"));
  ASSERT_TRUE(kept && gone);
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_delete(ws, gone->id));
  // The database connection is created first on purpose. It must still come second in the export,
  // which shows that SSH connections are grouped ahead whatever the order of creation.
  const std::string db_first = database(std::nullopt, "postgres", "{}");
  const std::string ssh_second = ssh(std::nullopt, "password", "");
  // The sort order runs against the ids: t-b has 1 and t-a has 2. Sorting by id would put t-a
  // first and fail.
  for (const auto& [id, order] : {std::pair{"t-b", 1}, std::pair{"t-a", 2}}) {
    exec("INSERT INTO ssh_task (id, workspace_id, name, sort_order, created_at, updated_at) VALUES (?1, ?2, 'T', ?3, "
         "'x', 'x')",
         {Param(id), Param(ws), Param(order)});
  }
  // Steps are inserted out of order. Sorting by task order and then position gives t-b's steps at
  // 0 and 1, then t-a's: s-b1, s-b2, s-a. Sorting by position alone would mix the two tasks.
  exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
       "updated_at) VALUES ('s-a', ?1, 't-a', 'S', 'command', 0, '{\"command\":\"ls\"}', 'x', 'x'), ('s-b2', ?1, "
       "'t-b', 'S', 'command', 1, '{\"command\":\"ls\"}', 'x', 'x'), ('s-b1', ?1, 't-b', 'S', 'command', 0, "
       "'{\"command\":\"ls\"}', 'x', 'x')",
       {Param(ws)});

  auto exported = run(options(false, std::nullopt));
  ASSERT_TRUE(exported) << exported.error().message();
  // Reads the plain text straight into the bundle type without going through decode, so the checks
  // look at the order as written in the file.
  auto bundle = schema::read_text<schema::WorkspaceBundle>(exported->content);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->version, 2U);
  ASSERT_EQ(bundle->variables.size(), 1U);
  EXPECT_EQ(bundle->variables[0].id, kept->id);
  ASSERT_EQ(bundle->connections.size(), 2U);
  EXPECT_EQ(bundle->connections[0].id, ssh_second) << "SSH connections come first";
  EXPECT_EQ(bundle->connections[1].id, db_first);
  ASSERT_EQ(bundle->ssh_tasks.size(), 2U);
  EXPECT_EQ(bundle->ssh_tasks[0].id, "t-b");
  std::vector<std::string> steps;
  for (const auto& s : bundle->ssh_steps) steps.push_back(s.id);
  EXPECT_EQ(steps, (std::vector<std::string>{"s-b1", "s-b2", "s-a"}));

  // A deleted workspace is not exported.
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).delete_workspace(ws));
  auto deleted = run(options(false, std::nullopt));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), "NOT_FOUND");
}

}  // namespace
}  // namespace ostrel::bus::testing
