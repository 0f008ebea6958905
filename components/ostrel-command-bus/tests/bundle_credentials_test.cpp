// The bundle credential journal: reconcile and collection state by state, references that
// name another workspace, keychain failures and start-up recovery.
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Adds one helper to the bus fixture. The tests below drive the journal either through this bare
// reconcile, through the collection calls, or through ordinary commands that run them on the way.
class JournalTest : public BusTest {
 protected:
  // Gives the connection-level reconcile a transaction of its own. When the reconcile fails, its
  // error is returned before the commit is reached, so the caller sees the first failure and no
  // state change is committed.
  Status reconcile() {
    auto tx = db->begin();
    if (!tx) return core::fail(tx.error());
    OSTREL_TRY(bus->reconcile_bundle_credentials_on(tx->connection()));
    return tx->commit();
  }
};

// Each row of the table is one journal entry, and all eight live in the same journal at once, so a
// pass that mixes up entries shows as a wrong index in the output. The passes build on each other:
// reconcile alone, then a plain collection, then a recovery collection.
TEST_F(JournalTest, StatesThroughReconcileAndCollection) {
  struct Case {
    const char* state;
    bool live;
    bool secret_present;
    const char* after_reconcile;  // nullptr: row gone
    const char* after_collect;
    const char* after_recovery;
  };
  // Read a row from left to right. An attached entry with no live connection turns to garbage in
  // the reconcile and loses row and secret in the collection. A staged entry with no live
  // connection survives both, since its save may still be under way, and goes only in the recovery
  // pass.
  const std::vector<Case> cases = {
      {"staged", true, true, "attached", "attached", "attached"},
      {"staged", false, true, "staged", "staged", nullptr},
      {"staged", false, false, "staged", "staged", nullptr},
      {"attached", true, true, "attached", "attached", "attached"},
      {"attached", false, true, "garbage", nullptr, nullptr},
      {"garbage", true, true, "attached", "attached", "attached"},
      {"garbage", false, true, "garbage", nullptr, nullptr},
      {"garbage", false, false, "garbage", nullptr, nullptr},
  };
  auto state_of = [&](const std::string& ref) -> std::string {
    auto s = journal_state(ref);
    return s ? *s : "(gone)";
  };
  auto expect = [](const char* s) { return std::string(s ? s : "(gone)"); };
  // A connection without a reference and one whose reference is held by a deleted
  // connection contribute nothing.
  add_connection(main_id, {.type = "database"});
  std::vector<std::string> refs;
  for (const auto& c : cases) {
    // The entries without a secret get a well-formed reference that was never written to the
    // keychain, so their rows must be handled although there is nothing to remove.
    const std::string ref = c.secret_present ? add_secret(main_id) : store->make_ref(main_id, "k", core::id::new_id());
    // The type alternates with the index so that references of both kinds are found: the live
    // cases are 0, 3 and 5, which gives one database connection and two SSH connections.
    if (c.live) add_connection(main_id, {.type = refs.size() % 2 ? "ssh" : "database", .credential_ref = ref});
    // The deleted connection still carries the reference, so a reconcile that ignored deleted_at
    // would wrongly keep these entries attached.
    if (!c.live) {
      const std::string dead = add_connection(main_id, {.credential_ref = ref});
      exec("UPDATE connections SET deleted_at = 'x' WHERE id = ?1", {Param(dead)});
    }
    add_journal(main_id, ref, c.state);
    refs.push_back(ref);
  }
  ASSERT_OK(reconcile());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(state_of(refs[i]), expect(cases[i].after_reconcile)) << i;
  // A collection from the original states gives the same as reconcile then collect.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The reconcile above removes no row, it only changes states, so this update finds every entry
    // and puts it back to its starting state.
    exec("UPDATE workspace_bundle_credential_journal SET state = ?1 WHERE credential_ref = ?2",
         {Param(cases[i].state), Param(refs[i])});
  }
  ASSERT_OK(bus->collect_bundle_credentials(false));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(state_of(refs[i]), expect(cases[i].after_collect)) << i;
    // Row and secret must go together. A kept row without a secret, such as case 2, is checked by
    // neither branch, because the keychain never had an entry for it.
    if (!cases[i].after_collect) {
      EXPECT_FALSE(keychain->has(refs[i])) << i;
    } else if (cases[i].secret_present) {
      EXPECT_TRUE(keychain->has(refs[i])) << i;
    }
  }
  // The states are not reset this time. Rows that the plain collection dropped stay gone, and the
  // two dead staged entries, cases 1 and 2, now go as well.
  ASSERT_OK(bus->collect_bundle_credentials(true));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(state_of(refs[i]), expect(cases[i].after_recovery)) << i;
    EXPECT_EQ(keychain->has(refs[i]), cases[i].after_recovery != nullptr) << i;
  }
}

TEST_F(JournalTest, DeletedWorkspaceLosesEveryReference) {
  const std::string other = add_workspace("Other");
  const std::string ref = add_secret(other);
  add_connection(other, {.credential_ref = ref});
  add_journal(other, ref, "staged");
  ASSERT_OK(reconcile());
  EXPECT_EQ(journal_state(ref), "attached");
  ASSERT_OK_AND_ASSIGN(auto live, [&] {
    auto conn = db->acquire().value();
    return bus->live_bundle_references_on(*conn, other);
  }());
  EXPECT_EQ(live, (std::unordered_set<std::string>{ref}));

  // Only the workspace row is marked; the connection itself is still undeleted. The reference must
  // count as unused all the same, or the secret would outlive its workspace.
  exec("UPDATE workspaces SET deleted_at = 'x' WHERE id = ?1", {Param(other)});
  ASSERT_OK(reconcile());
  EXPECT_EQ(journal_state(ref), "garbage");
  ASSERT_OK(bus->cleanup_bundle_garbage());
  EXPECT_EQ(journal_state(ref), std::nullopt);
  EXPECT_FALSE(keychain->has(ref));
}

TEST_F(JournalTest, ForeignReferenceIsSkippedAndTheOthersAreCollected) {
  const std::string other = add_workspace("Other");
  const std::string foreign = add_secret(other);  // Other's secret, listed under Main
  add_journal(main_id, foreign, "garbage");
  // Nothing uses this text as a reference, yet the row is expected to stay attached: an entry that
  // cannot be matched to its workspace is left as it is, neither moved to garbage nor removed.
  add_journal(main_id, "not-a-reference", "attached");
  std::vector<std::string> plain;
  for (int i = 0; i < 3; ++i) {
    plain.push_back(add_secret(main_id));
    add_journal(main_id, plain.back(), "garbage");
  }
  WarningCapture warnings;
  ASSERT_OK(bus->collect_bundle_credentials(false));
  for (const auto& ref : plain) {
    EXPECT_EQ(journal_state(ref), std::nullopt);
    EXPECT_FALSE(keychain->has(ref));
  }
  EXPECT_EQ(journal_state(foreign), "garbage");
  EXPECT_TRUE(keychain->has(foreign));
  EXPECT_EQ(journal_state("not-a-reference"), "attached");
  // One warning for each of the two odd rows and none for the three plain ones.
  EXPECT_EQ(warnings.warnings.size(), 2u);
  EXPECT_EQ(warnings.warnings[0].first, "ostrel_command_bus::bundle_credentials");

  // Later commands are not blocked by them.
  const std::string next = add_secret(main_id);
  add_journal(main_id, next, "garbage");
  // Creating a variable has nothing to do with credentials, but the command collects garbage on
  // its way, which is why the new entry is gone without an explicit collection.
  ASSERT_OK(bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("A", "1")));
  EXPECT_EQ(journal_state(next), std::nullopt);
}

TEST_F(JournalTest, KeychainFailureRollsTheRunBack) {
  const std::string missing = store->make_ref(main_id, "k", core::id::new_id());  // no secret written
  add_journal(main_id, missing, "garbage");
  const std::string present = add_secret(main_id);
  add_journal(main_id, present, "garbage");
  // Both rows have to be back after the failure, including the one whose secret never existed, so
  // a run that kept its partial progress would be noticed.
  keychain->fail_removals = true;
  auto run = bus->collect_bundle_credentials(false);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Config);
  EXPECT_EQ(journal_state(missing), "garbage");
  EXPECT_EQ(journal_state(present), "garbage");
  keychain->fail_removals = false;
  // A secret already gone counts as deleted.
  ASSERT_OK(bus->collect_bundle_credentials(false));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);
}

TEST_F(JournalTest, UnreadableConnectionConfigFailsTheReconcile) {
  const std::string ref = add_secret(main_id);
  add_journal(main_id, ref, "attached");
  // The broken connection does not use the journaled reference. It still stops the reconcile,
  // because what it refers to cannot be told from its configuration.
  add_connection(main_id, {.type = "database", .config_json = "{not json"});
  auto created = bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("A", "1"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Serialization);
  // The command and the reconcile succeed or fail together: no variable is stored when the
  // reconcile fails.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables"), 0);
  // Without journal rows the connection is never read.
  exec("DELETE FROM workspace_bundle_credential_journal");
  ASSERT_OK(bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("A", "1")));
}

TEST_F(JournalTest, RecoveryRunsAtStartUpAndNeverFailsIt) {
  const std::string staged = add_secret(main_id);
  add_journal(main_id, staged, "staged");
  // The constructors without seeding recover nothing.
  ASSERT_OK(CommandBus::from_db_without_workspace_seed(*db, *store, CommandBusExtensions()));
  EXPECT_EQ(journal_state(staged), "staged");

  // A folder where the lock file should be: the lock fails, the bus is built and warns.
  const fs::path lock = fs::path(db_file.string() + ".credentials.lock");
  // Removing a lock file that does not exist is no error here, so this works whether or not an
  // earlier step created one.
  fs::remove(lock);
  fs::create_directory(lock);
  {
    WarningCapture warnings;
    ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, *store, CommandBusExtensions()));
    EXPECT_EQ(warnings.count("Workspace backup credential cleanup remains pending"), 1u);
    EXPECT_EQ(warnings.warnings.size(), 1u);
    EXPECT_EQ(warnings.warnings[0].first, "ostrel_command_bus::core_commands");
    EXPECT_EQ(journal_state(staged), "staged");
  }
  // Takes the empty folder away again, so the next start gets its lock and fails later, at the
  // keychain.
  fs::remove(lock);
  {
    keychain->fail_removals = true;
    WarningCapture warnings;
    ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, *store, CommandBusExtensions()));
    EXPECT_EQ(warnings.count("Workspace backup credential cleanup remains pending"), 1u);
    keychain->fail_removals = false;
  }
  // The third start finds the entry still staged and collects it, so neither failed start lost
  // track of the secret.
  ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, *store, CommandBusExtensions()));
  EXPECT_EQ(journal_state(staged), std::nullopt);
  EXPECT_FALSE(keychain->has(staged));
  // The recovery has created the lock file anew and leaves it in place after releasing the lock.
  EXPECT_TRUE(fs::is_regular_file(lock));
}

}  // namespace
}  // namespace ostrel::bus::testing
