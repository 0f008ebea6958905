// The credential commands through the dispatcher: keychain credentials created, rotated,
// deleted and inspected; the reveal of a connection's secret and its refusals, its wait on
// the credential lock held by another process (flock), and the keychain as secret-tool sees
// it under scripts/with-services.sh.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "db_support.hpp"

namespace ostrel::desktop::testing {
namespace {

// Holds no state of its own: ws, data and the calling helpers come from the base fixture. Requests
// are assembled as JSON text, so a test can send a padded, mismatched or incomplete field exactly
// as it wants it.
class DbCredentialCommandsTest : public DbCommandsTest {
 protected:
  void SetUp() override {
    DbCommandsTest::SetUp();
    ws = active_workspace();
  }
  // The workspace id already quoted as a JSON string, to be pasted into a request without further
  // quotes. Where the id is only part of a longer string, as in a credential reference, the tests
  // use the bare ws.
  std::string w() const { return json_text(ws); }
  // Each argument goes through json_text, so spaces reach the command untouched. The answer comes
  // back unchecked; the caller asserts on ok before reading fields from it.
  Answer create(const std::string& kind, const std::string& label, const std::string& secret) {
    return call("credential_create", R"({"input":{"workspaceId":)" + w() + R"(,"kind":)" + json_text(kind) +
                                         R"(,"label":)" + json_text(label) + R"(,"secret":)" + json_text(secret) +
                                         "}}");
  }
  // The fields sit at the top level here, not inside an "input" object as in the credential
  // commands. Id, type and reference are separate arguments so that a test can pair one
  // connection's id with another's type or reference.
  Answer reveal(const std::string& connection, const std::string& type, const std::string& ref) {
    return call("connection_secret_reveal", R"({"workspaceId":)" + w() + R"(,"connectionId":)" + json_text(connection) +
                                                R"(,"connectionType":)" + json_text(type) + R"(,"credentialRef":)" +
                                                json_text(ref) + "}");
  }
  // A PostgreSQL connection whose password the save stages in the keychain; its id and
  // reference. Saving does not connect.
  std::pair<std::string, std::string> database_connection(const std::string& secret) {
    const std::string id = save_connection(
        R"("driver":"postgres","host":"127.0.0.1","port":5432,"database":"d","username":"u","sslMode":"disable")",
        json_text(secret));
    // The reference is read from the connection's row, since save_connection hands back only the
    // id.
    return {id, text("SELECT credential_ref FROM connections WHERE id = '" + id + "'")};
  }
  // Appends to the file name with +=, which adds no path separator: ostrel.sqlite becomes
  // ostrel.sqlite.credentials.lock in the same directory. canonical resolves symbolic links and
  // throws if the database file does not exist, so call this only once setup has created it.
  std::filesystem::path lock_file() const {
    std::filesystem::path p = std::filesystem::canonical(data.path() / "ostrel.sqlite");
    p += ".credentials.lock";
    return p;
  }
  // A count rather than a yes or no, so that comparing with 1 also catches an event recorded
  // twice.
  std::int64_t activity(const std::string& action, const std::string& target) {
    return scalar("SELECT COUNT(*) FROM activity_events WHERE action = '" + action + "' AND target = '" + target + "'");
  }
};

TEST_F(DbCredentialCommandsTest, CreateRotateInspectAndDelete) {
  // Spaces around the kind and label are trimmed; the secret is kept as it is.
  auto made = create(" database-password ", " Reporting ", "  ");
  ASSERT_TRUE(made.ok) << made.text();
  const std::string ref = made["credentialRef"].as_string();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The prefix holds the trimmed kind; the part after the last colon is left open, since it
  // differs for each credential.
  EXPECT_EQ(ref.rfind("ostrel:" + ws + ":database-password:", 0), 0u) << ref;
  EXPECT_EQ(made["label"].as_string(), "Reporting");
  // The secret is two spaces, searched for together with its JSON quotes, so that only a whole
  // string value could match.
  EXPECT_EQ(made.text().find("\"  \""), std::string::npos) << "no secret in the answer";
  // Has to run before the second create below, which adds another credential.create row that this
  // query could not tell apart.
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'credential.create'"),
            R"({"kind":"database-password","label":"Reporting","secretStored":true})");
  // The same kind and label again: neither is a key, and each create gets a reference of its own.
  auto again = create("database-password", "Reporting", "s");
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again["credentialRef"].as_string(), ref);

  // The padded workspace id is accepted and comes back trimmed. The label in the answer is a fixed
  // text, not the "Reporting" given at creation.
  auto inspected = call("credential_inspect", R"({"input":{"workspaceId":)" + json_text(" " + ws + " ") +
                                                  R"(,"credentialRef":)" + json_text(ref) + "}}");
  ASSERT_TRUE(inspected.ok) << inspected.text();
  EXPECT_EQ(inspected["workspaceId"].as_string(), ws);
  EXPECT_EQ(inspected["label"].as_string(), "Credential reference");

  const std::string rotate_input =
      R"({"input":{"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(ref) + R"(,"secret":"second"}})";
  auto rotated = call("credential_rotate", rotate_input);
  ASSERT_TRUE(rotated.ok) << rotated.text();
  EXPECT_EQ(rotated["label"].as_string(), "Rotated credential");
  // The event is filed under the old reference: a rotation replaces the secret and keeps the
  // reference, which the delete below goes on using.
  EXPECT_EQ(activity("credential.rotate", ref), 1);

  const std::string delete_input = R"({"input":{"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(ref) + "}}";
  auto deleted = call("credential_delete", delete_input);
  ASSERT_TRUE(deleted.ok) << deleted.text();
  EXPECT_EQ(deleted.text(), "null");
  // Deleting the same reference twice is an error, not a silent success, and the count of 1 below
  // shows that the failed attempt leaves no event.
  auto gone = call("credential_delete", delete_input);
  expect_error(gone, "NOT_FOUND", "not found: credential");
  EXPECT_EQ(activity("credential.delete", ref), 1);
  // The lock file the rotation and delete took is the owner's alone.
  struct stat st {};
  // The file is still there after the commands have finished. st_mode also carries the file type,
  // hence the mask before the comparison.
  ASSERT_EQ(::stat(lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbCredentialCommandsTest, Refusals) {
  const std::string other = "ostrel:another-ws:database-password:x";
  // One character over the limit of 120.
  const std::string label121(121, 'l');
  struct Case {
    std::string command, input, message;
  };
  // Some inputs have two faults, and the expected message fixes which check comes first. The
  // rotation with reference "bad" and an empty secret is refused for the secret, and the
  // inspection with a blank workspace and reference "x" for the workspace. The label of three
  // spaces counts as empty because it is trimmed before the check.
  const Case cases[] = {
      {"credential_create", R"({"workspaceId":"a:b","kind":"k","label":"l","secret":"s"})",
       "validation error: workspace id cannot contain separators or control characters"},
      {"credential_create", R"({"workspaceId":)" + w() + R"(,"kind":"k:1","label":"l","secret":"s"})",
       "validation error: credential kind cannot contain separators or control characters"},
      {"credential_create", R"({"workspaceId":)" + w() + R"(,"kind":"k","label":"   ","secret":"s"})",
       "validation error: credential label cannot be empty"},
      {"credential_create", R"({"workspaceId":)" + w() + R"(,"kind":"k","label":")" + label121 + R"(","secret":"s"})",
       "validation error: credential label must be 120 characters or fewer"},
      {"credential_create", R"({"workspaceId":)" + w() + R"(,"kind":"k","label":"l","secret":""})",
       "validation error: credential secret cannot be empty"},
      {"credential_rotate", R"({"workspaceId":)" + w() + R"(,"credentialRef":"bad","secret":""})",
       "validation error: credential secret cannot be empty"},
      {"credential_rotate",
       R"({"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(other) + R"(,"secret":"s"})",
       "validation error: credential reference does not belong to the workspace"},
      {"credential_delete", R"({"workspaceId":)" + w() + R"(,"credentialRef":"ostrel:)" + ws + R"(:k:"})",
       "validation error: credential reference is invalid"},
      {"credential_inspect", R"({"workspaceId":)" + w() + R"(,"credentialRef":"other:)" + ws + R"(:k:1"})",
       "validation error: credential reference is invalid"},
      {"credential_inspect", R"({"workspaceId":" ","credentialRef":"x"})",
       "validation error: workspace id cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input);
    expect_error(call(c.command, R"({"input":)" + c.input + "}"), "VALIDATION_ERROR", c.message);
  }
  // None of the refused commands left an event; the pattern covers create, rotate, delete and
  // whatever else starts with "credential.".
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action LIKE 'credential.%'"), 0);
  // A field left out altogether is a different failure from an empty one, so only the mention of
  // the field's name is asserted here, not a code or a full message.
  auto missing = call("credential_create", R"({"input":{"workspaceId":"w","kind":"k","label":"l"}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text().find("secret"), std::string::npos) << missing.text();
}

TEST_F(DbCredentialCommandsTest, RevealOnlyTheLiveConnectionsOwnSecret) {
  // Two connections of different types with different secrets, so that an answer taken from the
  // wrong one would show.
  const auto [db, db_ref] = database_connection("pg-pass-1");
  ASSERT_FALSE(db_ref.empty());
  auto ssh = call("ssh_connection_save", R"({"input":{"workspaceId":)" + w() +
                                             R"(,"name":"box","host":"127.0.0.1","port":22,"username":"u",)"
                                             R"("authKind":"password","secret":"ssh-pass-2"}})");
  ASSERT_TRUE(ssh.ok) << ssh.text();
  const std::string ssh_id = ssh["id"].as_string();
  const std::string ssh_ref = ssh["credentialRef"].as_string();

  auto shown = reveal(db, "database", db_ref);
  ASSERT_TRUE(shown.ok) << shown.text();
  // The answer is the bare JSON string, quotes included, with no object around it.
  EXPECT_EQ(shown.text(), R"("pg-pass-1")");
  auto shown_ssh = reveal(ssh_id, "ssh", ssh_ref);
  ASSERT_TRUE(shown_ssh.ok) << shown_ssh.text();
  EXPECT_EQ(shown_ssh.text(), R"("ssh-pass-2")");

  // Every refusal carries the same code and message, so the caller cannot tell from the answer
  // which condition failed.
  const auto unavailable = [&](const Answer& a) {
    expect_error(a, "VALIDATION_ERROR", "validation error: CONNECTION_CREDENTIAL_UNAVAILABLE");
  };
  // From here each call has one thing wrong. The type must match exactly: neither a capital letter
  // nor a leading space is forgiven, although the credential commands trim their input.
  unavailable(reveal(db, "Database", db_ref));
  unavailable(reveal(db, " database", db_ref));
  unavailable(reveal(db, "ssh", db_ref));
  unavailable(reveal(db, "database", ssh_ref));
  unavailable(reveal(ssh_id, "database", ssh_ref));
  // A connection that carries a reference whose secret is gone.
  ASSERT_TRUE(call("credential_delete",
                   R"({"input":{"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(ssh_ref) + "}}")
                  .ok);
  unavailable(reveal(ssh_id, "ssh", ssh_ref));
  // Marks the row deleted directly in the database and leaves the keychain alone, so the secret
  // still exists and only the mark can cause the refusal.
  ASSERT_TRUE(file->execute("UPDATE connections SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = ?",
                            {core::sqlite::Param(db)}));
  unavailable(reveal(db, "database", db_ref));
  // Clearing the mark makes the reveal work again. This also leaves the connection live, so that
  // the next refusal can come only from the deleted workspace.
  ASSERT_TRUE(file->execute("UPDATE connections SET deleted_at = NULL WHERE id = ?", {core::sqlite::Param(db)}));
  ASSERT_TRUE(reveal(db, "database", db_ref).ok);
  ASSERT_TRUE(file->execute("UPDATE workspaces SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = ?",
                            {core::sqlite::Param(ws)}));
  unavailable(reveal(db, "database", db_ref));
  // Nothing about a reveal is logged or recorded.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE details_json LIKE '%pass-%'"), 0);
}

// Another process holding the credential lock (flock(1)) keeps the reveal waiting; the reveal
// answers once it lets go.
TEST_F(DbCredentialCommandsTest, RevealWaitsForTheCredentialLock) {
  const auto [db, ref] = database_connection("held-secret");
  ASSERT_FALSE(ref.empty());
  const std::string lock = shell_word(lock_file().string());
  // flock holds the lock while cat reads its standard input, that is until the pipe closes.
  FILE* holder = ::popen(("exec flock -x " + lock + " cat >/dev/null").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  bool held = false;
  // popen returns before flock has the lock, so the loop probes until a non-blocking attempt
  // fails, with pauses of up to 500 times 10 ms, or 5 seconds. A probe that does get the lock
  // releases it at once, and the holder, which waits for its turn, can then take it.
  for (int i = 0; i < 500 && !held; ++i) {
    held = std::system(("flock -n " + lock + " true").c_str()) != 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << "flock did not take the lock";

  // Dispatched with a responder of its own, so that the test can look for the answer twice: once
  // while the lock is held and once after it is released.
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(dispatcher->dispatch(
      {"connection_secret_reveal",
       *core::json::parse(R"({"workspaceId":)" + w() + R"(,"connectionId":)" + json_text(db) +
                          R"(,"connectionType":"database","credentialRef":)" + json_text(ref) + "}"),
       responder}));
  // An empty result means that no answer came within the second; the command is still pending, not
  // failed.
  EXPECT_FALSE(responder->wait(std::chrono::seconds(1)).has_value()) << "answered while the lock was held";
  // pclose closes the pipe, which ends cat, and then waits for flock to exit. The lock is
  // therefore free when it returns, and must be before the next wait can succeed.
  EXPECT_EQ(::pclose(holder), 0);
  auto answer = responder->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->first);
  EXPECT_EQ(core::json::to_string(answer->second), R"("held-secret")");
  // Released again: the lock is free for the next command.
  EXPECT_EQ(std::system(("flock -n " + lock + " true").c_str()), 0);
}

// The desktop's own Secret Service: what the commands store is what secret-tool reads back.
class DbCredentialKeyringTest : public DbCredentialCommandsTest {
 protected:
  // Replaces the inherited setup without calling it. The runtime supplies the command bus that
  // moves into the state, and the dispatcher is built on that state, so the order matters. The
  // file handle opened last is the test's own way into the same database.
  void SetUp() override {
    // Only the value "1" counts as present. On CI a missing keyring fails the test, so that it
    // cannot go unnoticed; elsewhere it is skipped. Either way SetUp returns here and the test
    // body does not run.
    if (env_var("OSTREL_TEST_KEYRING") != std::optional<std::string>("1")) {
      if (env_var("CI") == std::optional<std::string>("true")) FAIL() << "the Secret Service is missing";
      GTEST_SKIP() << "needs the keyring of scripts/with-services.sh";
    }
    auto runtime = app::initialize_unified_runtime({});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    state = app::make_app_state(std::move(runtime->command_bus), app::app_config(), std::nullopt, shell);
    dispatcher = std::make_unique<app::Dispatcher>(*state, shell, pools, command_table());
    auto db = storage::LocalDb::connect_path(data.path() / "ostrel.sqlite");
    ASSERT_TRUE(db.has_value());
    file = std::make_unique<storage::LocalDb>(std::move(*db));
    ws = active_workspace();
  }
  std::string lookup(const std::string& ref) {
    // The secret is found by two attributes, the service name and the credential reference as
    // account. secret-tool exits with an error when nothing matches; "|| true" hides that, so a
    // missing secret reads as an empty string.
    return shell_output("secret-tool lookup service ostrel account " + shell_word(ref) + " || true");
  }
};

TEST_F(DbCredentialKeyringTest, SecretToolSeesCreateRotateAndDelete) {
  auto made = create("database-password", "Keyring", "first secret");
  ASSERT_TRUE(made.ok) << made.text();
  const std::string ref = made["credentialRef"].as_string();
  EXPECT_EQ(lookup(ref), "first secret");
  ASSERT_TRUE(call("credential_rotate", R"({"input":{"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(ref) +
                                            R"(,"secret":"second secret"}})")
                  .ok);
  EXPECT_EQ(lookup(ref), "second secret");
  ASSERT_TRUE(
      call("credential_delete", R"({"input":{"workspaceId":)" + w() + R"(,"credentialRef":)" + json_text(ref) + "}}")
          .ok);
  // Empty means gone from the keyring itself, not merely from the application's records.
  EXPECT_EQ(lookup(ref), "");

  // A connection's password staged by the save, revealed from the keychain.
  const auto [db, db_ref] = database_connection("from the keyring");
  EXPECT_EQ(lookup(db_ref), "from the keyring");
  auto shown = reveal(db, "database", db_ref);
  ASSERT_TRUE(shown.ok) << shown.text();
  EXPECT_EQ(shown.text(), R"("from the keyring")");
}

}  // namespace
}  // namespace ostrel::desktop::testing
