// Database connection commands: saves with the password staged in the keychain, deletes and
// their keychain clean-up (with failures injected at each step, and against a second process
// attaching the same reference), the list, and the entries seen through secret-tool.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "connection_inputs.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::postgres_input;

// Makes the command's COMMIT fail: a foreign key violation deferred to the commit.
class CommitBreaker : public TransactionalCommandHook {
 public:
  // Runs inside the command's transaction, after its own statements, so whatever is written here
  // is committed or rolled back with them.
  Status on_mutations(core::sqlite::Connection& conn, const CommandContext&, std::span<const DomainMutation>) override {
    // Without this the insert below would fail at once and the command would end before its
    // COMMIT. SQLite switches the setting off again when the transaction ends, so it has to be set
    // on each call.
    OSTREL_TRY(conn.execute("PRAGMA defer_foreign_keys = ON"));
    OSTREL_TRY(conn.execute("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES "
                            "('orphan', 'no-such-workspace', 'K', 'x', 'x')"));
    return {};
  }
};

// Removes for real, then reports a failure (a reply lost after the keychain acted).
class LostReplyKeychain : public secrets::Keychain {
 public:
  // Shares the fixture's keychain instead of copying it, so the tests can look at the real entries
  // while the bus gets the false replies.
  explicit LostReplyKeychain(std::shared_ptr<ControlledKeychain> inner) : inner_(std::move(inner)) {}
  core::Result<std::string> get(std::string_view s, std::string_view a) override { return inner_->get(s, a); }
  core::Status set(std::string_view s, std::string_view a, std::string_view v) override { return inner_->set(s, a, v); }
  core::Status remove(std::string_view s, std::string_view a) override {
    // The removal comes first and its result is dropped when replies are to be lost, so the caller
    // is told of a failure although the entry is gone.
    auto removed = inner_->remove(s, a);
    if (lose_replies) return core::fail(AppError::config("Platform secure storage failure: no reply"));
    return removed;
  }
  // Off at first, so the wrapper passes everything through until a test switches it on.
  std::atomic<bool> lose_replies{false};

 private:
  std::shared_ptr<ControlledKeychain> inner_;
};

class DatabaseCommandsTest : public BusTest {
 protected:
  // Joins four columns into one text, so a single comparison shows whether a connection was
  // touched at all. A null deleted_at is replaced by a word because in SQLite joining with NULL
  // gives NULL, which would lose the other three.
  std::string state(const std::string& id) {
    return *text("SELECT revision || '|' || sync_status || '|' || updated_at || '|' || ifnull(deleted_at, 'live') "
                 "FROM connections WHERE id = ?1",
                 {Param(id)});
  }
  // Orders by rowid to get the event inserted last, which also works when two events carry the
  // same time.
  std::optional<std::string> last_details(const std::string& action) {
    return text("SELECT details_json FROM activity_events WHERE action = ?1 ORDER BY rowid DESC LIMIT 1",
                {Param(action)});
  }
  std::int64_t journal_rows() { return scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"); }
  // A keychain entry is owned when a live connection or a journal row names it.
  bool owned(const std::string& ref) {
    // A deleted connection does not count as an owner. After a delete whose keychain step failed,
    // the journal row alone must make this true.
    return scalar("SELECT EXISTS(SELECT 1 FROM connections WHERE credential_ref = ?1 AND deleted_at IS NULL) OR "
                  "EXISTS(SELECT 1 FROM workspace_bundle_credential_journal WHERE credential_ref = ?1)",
                  {Param(ref)}) == 1;
  }
};

TEST_F(DatabaseCommandsTest, SavesStageThePasswordAndKeepOnlyTheOneInUse) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});

  ASSERT_OK_AND_ASSIGN(DatabaseConnection created,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(postgres_input(main_id), "pw-1"));
  const std::string first = created.credential_ref.value();
  EXPECT_TRUE(first.starts_with("ostrel:" + main_id + ":database-password:"));
  EXPECT_EQ(store->load_secret(first).value(), "pw-1");
  EXPECT_EQ(journal_state(first), "attached");
  EXPECT_EQ(hook->calls, 1);
  // The details say only that there is a credential reference, as a boolean. Neither the reference
  // nor the password goes into the activity log.
  EXPECT_EQ(last_details("database.connection.save"), R"({"credentialRef":true,"driver":"postgres","name":"Orders"})");

  // Only the password: a new reference, no mutation, the activity all the same; the old
  // secret is gone after the save.
  const std::string before = state(created.id);
  auto same = postgres_input(main_id, created.id);
  // Sends the current reference along, as the one that the new password replaces.
  same.credential_ref = first;
  ASSERT_OK_AND_ASSIGN(DatabaseConnection repassworded,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(same, "pw-2"));
  const std::string second = repassworded.credential_ref.value();
  EXPECT_NE(second, first);
  // A changed reference alone is not a change to be synced, so revision, sync status and time stay
  // as they were.
  EXPECT_EQ(state(created.id), before);
  // The hook is called only when there are mutations, so its count stays at 1 while the activity
  // count goes to 2.
  EXPECT_EQ(hook->calls, 1);
  EXPECT_EQ(activity_count("database.connection.save"), 2);
  EXPECT_FALSE(keychain->has(first));
  EXPECT_EQ(journal_state(first), std::nullopt);
  EXPECT_EQ(store->load_secret(second).value(), "pw-2");

  // A synced change without a secret keeps the reference.
  auto moved = postgres_input(main_id, created.id);
  moved.port = 6543;
  moved.credential_ref = second;
  ASSERT_OK_AND_ASSIGN(DatabaseConnection changed, bus::DatabaseCommands(b).save_database_connection(moved));
  // The port is a synced field, so this save raises the revision from 1 to 2 and reports it in the
  // one mutation that the hook receives.
  EXPECT_EQ(changed.revision, 2);
  EXPECT_EQ(changed.sync_status, "pending");
  EXPECT_EQ(changed.credential_ref, second);
  EXPECT_EQ(hook->calls, 2);
  ASSERT_EQ(hook->last_mutations().size(), 1u);
  EXPECT_EQ(hook->last_mutations()[0].revision, 2);

  // The driver as sent decides the staging: exactly "sqlite" drops the secret and keeps the
  // supplied reference; any other spelling stages it.
  DatabaseConnectionInput lite;
  lite.workspace_id = main_id;
  lite.name = "Local";
  lite.driver = "sqlite";
  lite.sqlite_path = "/data/a.db";
  // The spaces are trimmed before the reference is stored, as the comparison below shows.
  lite.credential_ref = " " + second + " ";
  ASSERT_OK_AND_ASSIGN(DatabaseConnection file,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(lite, "ignored"));
  EXPECT_EQ(file.credential_ref, second);
  // Once trimmed and lowercased this is stored as sqlite too, but the staging compares the text as
  // it was sent, so here the secret is kept.
  lite.driver = " SQLite ";
  // Cleared so that a reference in the result can only come from the staging.
  lite.credential_ref.reset();
  ASSERT_OK_AND_ASSIGN(DatabaseConnection staged_file,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(lite, "kept"));
  EXPECT_EQ(staged_file.driver, "sqlite");
  EXPECT_EQ(store->load_secret(staged_file.credential_ref.value()).value(), "kept");
  ASSERT_OK_AND_ASSIGN(DatabaseConnection no_secret,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(lite, ""));
  // An empty secret counts as none: nothing is staged, and without a supplied reference the
  // connection has no credential.
  EXPECT_EQ(no_secret.credential_ref, std::nullopt);

  // A refused save leaves no keychain entry and no journal row behind.
  const std::size_t entries = keychain->size();
  // Taken before the refused saves, because the successful ones above have left entries of their
  // own.
  const std::int64_t rows = journal_rows();
  auto long_name = postgres_input(main_id);
  // One character over the limit of 80.
  long_name.name = std::string(81, 'n');
  auto refused = bus::DatabaseCommands(b).save_database_connection_with_secret(long_name, "pw-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "database connection name must be 80 characters or fewer");
  EXPECT_EQ(keychain->size(), entries);
  EXPECT_EQ(journal_rows(), rows);
  auto missing =
      bus::DatabaseCommands(b).save_database_connection_with_secret(postgres_input(main_id, "no-such-id"), "pw-4");
  // An id that does not exist is refused rather than used for a new connection, and here too the
  // staged password is taken back.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(keychain->size(), entries);
}

TEST_F(DatabaseCommandsTest, DeleteListsTheRestAndReleasesTheLastUseOfAPassword) {
  const std::string shared = add_secret(main_id, "database-password");
  const std::string alone = add_secret(main_id, "database-password");
  const std::string with_shared = add_connection(main_id, {.type = "database", .credential_ref = shared});
  // Uses the same secret from the other kind of connection. The check for remaining users must
  // therefore not stop at database connections.
  add_connection(main_id, {.type = "ssh", .credential_ref = shared});
  const std::string with_alone = add_connection(main_id, {.type = "database", .credential_ref = alone});
  exec("UPDATE connections SET updated_at = '2031-01-01T00:00:00+00:00' WHERE id = ?1", {Param(with_alone)});
  exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES "
       "('q', ?1, ?2, 'n', 'select 1', 'x', 'x')",
       {Param(main_id), Param(with_shared)});

  // The delete returns the database connections that are left. The SSH connection is not among
  // them, so one is expected although two connections remain.
  ASSERT_OK_AND_ASSIGN(auto rest, bus::DatabaseCommands(*bus).delete_database_connection(main_id, with_shared));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, with_alone);
  EXPECT_TRUE(keychain->has(shared));  // the SSH connection still uses it
  // The saved query survives its connection. Its link is cleared and it is marked for sync, since
  // that is a change to the query as well.
  EXPECT_EQ(text("SELECT ifnull(connection_id, 'none') || sync_status FROM saved_sql WHERE id = 'q'"), "nonepending");
  EXPECT_EQ(last_details("database.connection.delete"), R"({"softDelete":true})");
  EXPECT_EQ(*text("SELECT target FROM activity_events WHERE action = 'database.connection.delete'"), with_shared);

  // Now nothing uses the password any more, so both the keychain entry and its journal row are
  // gone when the call returns.
  ASSERT_OK_AND_ASSIGN(auto none, bus::DatabaseCommands(*bus).delete_database_connection(main_id, with_alone));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(keychain->has(alone));
  EXPECT_EQ(journal_state(alone), std::nullopt);

  // The row still exists, marked as deleted, but a second delete treats it as not found.
  auto again = bus::DatabaseCommands(*bus).delete_database_connection(main_id, with_alone);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(again.error().text(), "database connection");
  EXPECT_EQ(bus::DatabaseCommands(*bus).delete_database_connection(" ", with_alone).error().text(),
            "workspace id cannot be empty");
  // Two deletes succeeded. The repeated one and the one with a blank workspace id have recorded no
  // activity.
  EXPECT_EQ(activity_count("database.connection.delete"), 2);

  // An unknown workspace gives an empty list, while a blank id is an error.
  EXPECT_TRUE(bus::DatabaseCommands(*bus).list_database_connections("no-such-workspace").value().empty());
  EXPECT_EQ(bus::DatabaseCommands(*bus).list_database_connections("  ").error().text(), "workspace id cannot be empty");
}

// A failure injected at each step of a delete leaves the database and the keychain either
// as before or as after the delete, and never a secret that nothing owns.
TEST_F(DatabaseCommandsTest, DeleteEndsFullyBeforeOrFullyAfterAFailureAtEachStep) {
  const std::string ref = add_secret(main_id, "database-password");
  const std::string id = add_connection(main_id, {.type = "database", .credential_ref = ref});
  exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES "
       "('q', ?1, ?2, 'n', 'select 1', 'x', 'x')",
       {Param(main_id), Param(id)});
  // Kept as the reference value for the later comparisons: equal after a rollback, different after
  // a real delete.
  const std::string before = state(id);

  // The commit fails: nothing happened.
  CommandBus breaking = make_bus({std::make_shared<CommitBreaker>()});
  auto failed = bus::DatabaseCommands(breaking).delete_database_connection(main_id, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(state(id), before);
  EXPECT_EQ(text("SELECT connection_id FROM saved_sql WHERE id = 'q'"), id);
  // The connection was added without a journal row, so a zero here means that no trace of the
  // delete's own bookkeeping was committed.
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_EQ(activity_count("database.connection.delete"), 0);
  // The secret may be removed only after the commit. Had it gone earlier, the connection would be
  // back without its password.
  EXPECT_TRUE(keychain->has(ref));

  // The keychain refuses the removal: the rows are deleted and the secret stays journaled;
  // the next collection removes it.
  keychain->fail_removals = true;
  // The call succeeds even though the secret could not be removed: the delete is already
  // committed, and the garbage row left behind stands for the work still to be done.
  ASSERT_OK(bus::DatabaseCommands(*bus).delete_database_connection(main_id, id));
  EXPECT_NE(state(id), before);
  EXPECT_TRUE(keychain->has(ref));
  EXPECT_TRUE(owned(ref));
  EXPECT_EQ(journal_state(ref), "garbage");
  keychain->fail_removals = false;
  ASSERT_OK(bus->cleanup_bundle_garbage());
  EXPECT_FALSE(keychain->has(ref));
  EXPECT_EQ(journal_rows(), 0);

  // The keychain removes but the reply is lost: the journal row outlives the secret until a
  // later collection finds the entry already gone.
  const std::string ref2 = add_secret(main_id, "database-password");
  const std::string id2 = add_connection(main_id, {.type = "database", .credential_ref = ref2});
  auto lossy = std::make_shared<LostReplyKeychain>(keychain);
  // Uses the standard service name so that the wrapped store addresses the same entries that
  // add_secret has written.
  CommandBus losing = make_bus({}, secrets::SecretStore(std::string(secrets::kServiceName), lossy));
  lossy->lose_replies = true;
  ASSERT_OK(bus::DatabaseCommands(losing).delete_database_connection(main_id, id2));
  EXPECT_FALSE(keychain->has(ref2));
  // From the bus's side this looks just like a refused removal, so the row must stay. Dropping it
  // on a doubtful reply could leave a secret that nobody tracks.
  EXPECT_EQ(journal_state(ref2), "garbage");
  lossy->lose_replies = false;
  // Asks the keychain to remove an entry that no longer exists. This has to count as done, or the
  // row could never be cleared.
  ASSERT_OK(losing.cleanup_bundle_garbage());
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_EQ(keychain->size(), 0u);
}

// ---------------------------------------------------------------- a second process

// The child side: under the credential lock, sees that the reference is in use, waits to be
// told, then attaches it to a new connection of its own.
TEST(DatabaseCredentialChild, DISABLED_AttachesUnderTheLock) {
  // The parent passes its parameters through the environment. Without them the test skips itself,
  // for instance when someone runs the disabled tests as well.
  const std::string file = env_or_empty("OSTREL_DB_CHILD_DB");
  if (file.empty()) GTEST_SKIP() << "runs only as a child process";
  auto db = storage::LocalDb::connect_path(file);
  ASSERT_TRUE(db) << db.error().message();
  // The child only reads and writes rows, so an in-memory keychain is enough. The constructor
  // without seeding also runs no recovery, which would otherwise interfere with the parent's
  // journal.
  ASSERT_OK_AND_ASSIGN(CommandBus bus, CommandBus::from_db_without_workspace_seed(
                                           *db, secrets::SecretStore::in_memory("ostrel"), CommandBusExtensions()));
  const std::string workspace_id = env_or_empty("OSTREL_DB_CHILD_WORKSPACE");
  const std::string ref = env_or_empty("OSTREL_DB_CHILD_REF");
  // Held until the end of the test body, and so over the check, the wait and the commit.
  ASSERT_OK_AND_ASSIGN(auto guard, bus.credential_stage_guard());
  {
    ASSERT_OK_AND_ASSIGN(auto conn, db->acquire());
    ASSERT_OK_AND_ASSIGN(auto live, bus.live_bundle_references_on(*conn, workspace_id));
    // The reference is still in use at this point, which is what justifies attaching it below. The
    // parent's delete must not slip in between.
    ASSERT_TRUE(live.contains(ref));
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child starts to wait.
  std::ofstream(env_or_empty("OSTREL_DB_CHILD_READY")) << "ready";
  ASSERT_TRUE(wait_for_file(env_or_empty("OSTREL_DB_CHILD_GO"), 60s));
  // Takes SQLite's write lock at the start instead of at the first insert.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  // The fixed id lets the parent find this connection and delete it later.
  ASSERT_OK(tx->execute("INSERT INTO connections (id, workspace_id, connection_type, name, credential_ref, created_at, "
                        "updated_at) VALUES ('attached-by-child', ?1, 'database', 'copy', ?2, 'x', 'x')",
                        {Param(workspace_id), Param(ref)}));
  ASSERT_OK(tx->execute("INSERT INTO database_connections (connection_id, driver) VALUES ('attached-by-child', "
                        "'postgres')"));
  ASSERT_OK(tx.commit());
}

TEST_F(DatabaseCommandsTest, AReferenceAttachedByAnotherProcessKeepsItsSecret) {
  const std::string ref = add_secret(main_id, "database-password");
  const std::string id = add_connection(main_id, {.type = "database", .credential_ref = ref});
  const fs::path ready = dir.path() / "ready";
  const fs::path go = dir.path() / "go";
  // Starts this same test program again for the one disabled test. Its output goes to a file, to
  // be shown only if the child fails.
  const int pid = spawn_self("DatabaseCredentialChild.DISABLED_AttachesUnderTheLock",
                             {{"OSTREL_DB_CHILD_DB", db_file.string()},
                              {"OSTREL_DB_CHILD_WORKSPACE", main_id},
                              {"OSTREL_DB_CHILD_REF", ref},
                              {"OSTREL_DB_CHILD_READY", ready.string()},
                              {"OSTREL_DB_CHILD_GO", go.string()}},
                             dir.path() / "child.log");
  ASSERT_GT(pid, 0);
  // Once the file is there, the child holds the lock and has made its check, so the delete below
  // is certain to meet a held lock.
  ASSERT_TRUE(wait_for_file(ready, 60s));

  // The delete waits while the other process holds the lock between its check and its write.
  auto deleting = std::async(std::launch::async,
                             [&] { return bus::DatabaseCommands(*bus).delete_database_connection(main_id, id); });
  // The timeout is the expected result. The delete must not have touched the secret either, since
  // it cannot yet know about the child's connection.
  EXPECT_EQ(deleting.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(keychain->has(ref));
  std::ofstream(go) << "go";
  ASSERT_EQ(deleting.wait_for(60s), std::future_status::ready);
  auto deleted = deleting.get();
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Waits for the child to exit before its log is opened, so the log is complete.
  const int status = wait_child(pid);
  std::ifstream log(dir.path() / "child.log");
  ASSERT_EQ(status, 0) << std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());

  // The delete got the lock after the child's commit and so found the reference in use by the new
  // connection. Without the lock it could have removed the secret between the child's check and
  // its insert.
  EXPECT_TRUE(keychain->has(ref));
  // The connection left is the child's: the returned list is read after its commit.
  EXPECT_EQ(deleted->size(), 1u);
  EXPECT_EQ(text("SELECT credential_ref FROM connections WHERE id = 'attached-by-child' AND deleted_at IS NULL"), ref);

  // Its last user gone, the secret goes too.
  ASSERT_OK(bus::DatabaseCommands(*bus).delete_database_connection(main_id, "attached-by-child"));
  EXPECT_FALSE(keychain->has(ref));
}

// ---------------------------------------------------------------- the Secret Service

TEST_F(DatabaseCommandsTest, SecretServiceEntriesAfterSaveChangeDeleteAndRollback) {
  OSTREL_REQUIRE_KEYRING();
  const std::string service = "ostrel-db-test-" + core::id::new_uuid_v4();
  secrets::SecretStore keyring{service};
  CommandBus b = make_bus({}, keyring);
  const std::string ws = add_workspace("Keyring");

  ASSERT_OK_AND_ASSIGN(DatabaseConnection saved,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(postgres_input(ws), "alpha"));
  const std::string first = saved.credential_ref.value();
  EXPECT_EQ(secret_tool_lookup(service, first), "alpha");
  // Lists all accounts of the service, which a lookup of single references cannot replace: it
  // would also show an entry that was staged and then forgotten.
  EXPECT_EQ(secret_tool_accounts(service), std::vector<std::string>{first});

  auto change = postgres_input(ws, saved.id);
  change.credential_ref = first;
  ASSERT_OK_AND_ASSIGN(DatabaseConnection changed,
                       bus::DatabaseCommands(b).save_database_connection_with_secret(change, "beta"));
  const std::string second = changed.credential_ref.value();
  EXPECT_EQ(secret_tool_lookup(service, first), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(service, second), "beta");

  // Rolled back (the name is refused after the secret was staged): no entry is left.
  auto refused = change;
  // Names the current secret as the one to be replaced. The refused save must remove only the
  // entry it staged and leave this one alone.
  refused.credential_ref = second;
  refused.name = std::string(81, 'x');
  ASSERT_FALSE(bus::DatabaseCommands(b).save_database_connection_with_secret(refused, "gamma"));
  // The staged entry's reference is never returned to the caller, so the full list is the way to
  // see that it is gone.
  EXPECT_EQ(secret_tool_accounts(service), std::vector<std::string>{second});
  EXPECT_EQ(secret_tool_lookup(service, second), "beta");

  ASSERT_OK(bus::DatabaseCommands(b).delete_database_connection(ws, saved.id));
  EXPECT_EQ(secret_tool_lookup(service, second), std::nullopt);
  EXPECT_TRUE(secret_tool_accounts(service).empty());
  // Limited to this workspace and checked after the keychain, so the delete has finished both
  // halves of its clean-up.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal WHERE workspace_id = ?1", {Param(ws)}), 0);
}

}  // namespace
}  // namespace ostrel::bus::testing
