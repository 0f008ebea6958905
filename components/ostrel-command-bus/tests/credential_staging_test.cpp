// Connection credential staging: the credential lock (against flock(1) and between
// threads), the staged-save sequence with its outcomes, and the keychain through the
// Secret Service.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "credential_staging.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/secrets/secure_bytes.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

// A connection save as the SSH and database saves run it: under the lock, adopting the
// edited connection's reference, staging a new secret, the save as a domain command and the
// finishing step.
struct SaveRequest {
  std::string workspace_id;
  // Empty for a new connection; otherwise the connection to edit.
  std::optional<std::string> connection_id{};
  // Absent and empty mean the same: nothing is staged and the connection keeps the reference it
  // has.
  std::optional<std::string> secret{};
  // Refuses the save after its statements have run, so that there is something to roll back.
  bool fail_save = false;
};

Result<std::string> staged_save(const CommandBus& bus, const SaveRequest& request) {
  // Declared first and therefore released last, after the finishing step has run. Staging, save
  // and clean-up thus form one unit for everyone who takes the same lock. The guard is empty for
  // an in-memory database.
  OSTREL_TRY_ASSIGN(auto guard, bus.credential_stage_guard());
  OSTREL_TRY(bus.track_connection_credential_edit(request.workspace_id, request.connection_id, "ssh"));
  std::optional<std::string> existing_ref;
  if (request.connection_id) {
    auto row =
        bus.pool().query_one("SELECT credential_ref FROM connections WHERE id = ?1", {Param(*request.connection_id)});
    // A missing row, a failed query or a null column all leave this empty, and the save then goes
    // on as for a connection without a credential.
    if (row && *row) existing_ref = (*row)->opt_text("credential_ref").value();
  }
  // Starts from the old reference, so an edit without a new secret writes the same value back
  // instead of clearing the column.
  std::optional<std::string> ref = existing_ref;
  std::vector<std::string> staged;
  if (request.secret && !request.secret->empty()) {
    OSTREL_TRY_ASSIGN(std::string minted, bus.stage_connection_credential(request.workspace_id, "ssh-password",
                                                                          *request.secret, existing_ref));
    ref = minted;
    // Holds only what this call has minted, never the old reference. The finishing step uses the
    // list to know which entries to undo when the save fails.
    staged.push_back(minted);
  }
  auto saved = bus.execute_domain_command_with_activity_even_without_mutation(
      CommandContext::local("ssh.connection.save"),
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) -> Result<DomainCommandResult<std::string>> {
        const std::string now = core::time::now_rfc3339();
        std::string id = request.connection_id ? *request.connection_id : core::id::new_id();
        // A new row starts at revision 1. An update takes the number from RETURNING instead, so a
        // row at revision 1 reports 2, and the mutation below carries the value that was really
        // stored.
        std::int64_t revision = 1;
        if (request.connection_id) {
          OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections SET credential_ref = ?1, updated_at = ?2, "
                                                     "revision = revision + 1 WHERE id = ?3 RETURNING revision",
                                                     {Param(ref), Param(now), Param(id)}));
          revision = row->i64("revision").value();
        } else {
          OSTREL_TRY(conn.execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, "
                                  "credential_ref, created_at, updated_at) VALUES (?1, ?2, 'ssh', 'box', 'h', 22, ?3, "
                                  "?4, ?4)",
                                  {Param(id), Param(request.workspace_id), Param(ref), Param(now)}));
          OSTREL_TRY(conn.execute("INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES (?1, "
                                  "'u', 'password')",
                                  {Param(id)}));
        }
        // Placed after the SQL on purpose: returning earlier would leave the transaction empty and
        // prove nothing about the rollback.
        if (request.fail_save) return core::fail(AppError::validation("save refused"));
        return DomainCommandResult<std::string>{
            id, {core::domain::connection_mutation(ctx, DomainOperation::Upsert, request.workspace_id, id, revision)}};
      },
      [&](const std::string& id) {
        return CommandActivity{.workspace_id = request.workspace_id, .target_id = id, .action = "ssh.connection.save"};
      });
  // The outcome is passed in whole, failed or not, because both cases need work: after a success
  // the replaced secret goes, after a failure the staged one does. The save's own error is what
  // the caller gets back.
  return bus.finish_bundle_credential_edits(std::move(saved), staged);
}

class StagingTest : public BusTest {
 protected:
  // Reads the fixture's database file. A connection saved elsewhere, such as in the in-memory
  // database further down, has to be queried there.
  std::optional<std::string> ref_of(const std::string& connection_id) {
    return text("SELECT credential_ref FROM connections WHERE id = ?1", {Param(connection_id)});
  }
};

TEST_F(StagingTest, SaveSequences) {
  // A new connection: only the new secret is staged, and its save attaches it.
  ASSERT_OK_AND_ASSIGN(std::string id, staged_save(*bus, {.workspace_id = main_id, .secret = "first"}));
  const std::string first = *ref_of(id);
  // A reference has four parts separated by colons: a fixed prefix, the workspace id, the kind of
  // secret and a UUID.
  EXPECT_TRUE(first.starts_with("ostrel:" + main_id + ":ssh-password:"));
  // The text after the last colon is the UUID, which itself contains only hexadecimal digits and
  // hyphens. A fresh one is minted for every staged secret, so a new password never overwrites the
  // old entry before the save has committed.
  EXPECT_EQ(core::id::uuid_version(first.substr(first.rfind(':') + 1)), 7);
  EXPECT_EQ(journal_state(first), "attached");
  EXPECT_EQ(store->load_secret(first).value(), "first");

  // An edit without a new secret keeps the reference attached.
  ASSERT_OK(staged_save(*bus, {.workspace_id = main_id, .connection_id = id}));
  EXPECT_EQ(ref_of(id), first);
  EXPECT_EQ(journal_state(first), "attached");
  EXPECT_TRUE(keychain->has(first));

  // An edit with a new secret: the old entry and row are gone after the commit.
  ASSERT_OK(staged_save(*bus, {.workspace_id = main_id, .connection_id = id, .secret = "second"}));
  const std::string second = *ref_of(id);
  EXPECT_NE(second, first);
  EXPECT_EQ(journal_state(second), "attached");
  EXPECT_EQ(journal_state(first), std::nullopt);
  EXPECT_FALSE(keychain->has(first));

  // A save that fails after staging: the new entry and its row are gone, the connection
  // keeps its reference and secret.
  auto failed = staged_save(*bus, {.workspace_id = main_id, .connection_id = id, .secret = "third", .fail_save = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "save refused");
  EXPECT_EQ(ref_of(id), second);
  EXPECT_EQ(store->load_secret(second).value(), "second");
  // Three secrets were written in all. The first was replaced and the third rolled back, so one
  // keychain entry and one journal row remain, both for the second.
  EXPECT_EQ(keychain->size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 1);
}

TEST_F(StagingTest, StagingRefusals) {
  const std::string other = add_workspace("Other");
  const std::string foreign = add_secret(other);
  // The reference given as the existing one carries the id of the other workspace. The call is
  // refused before it writes: the keychain still holds just the foreign secret and the journal
  // stays empty.
  auto refused = bus->stage_connection_credential(main_id, "ssh-password", "s", foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(refused.error().text(), "credential reference does not belong to the workspace");
  EXPECT_EQ(keychain->size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);

  auto empty = bus->stage_connection_credential(main_id, "ssh-password", "", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "credential secret cannot be empty");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);

  // A keychain that cannot be written must not leave a staged row for a secret that does not
  // exist.
  keychain->fail_writes = true;
  auto unwritable = bus->stage_connection_credential(main_id, "ssh-password", "s", std::nullopt);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), ErrorKind::Config);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);
  keychain->fail_writes = false;

  // A live but unjournaled existing reference is adopted; a dead one is left alone.
  const std::string live = add_secret(main_id);
  add_connection(main_id, {.credential_ref = live});
  // This secret is in the keychain, but no connection names it.
  const std::string dead = add_secret(main_id);
  ASSERT_OK_AND_ASSIGN(std::string minted, bus->stage_connection_credential(main_id, "ssh-password", "n", live));
  // Adoption gives the old secret a journal row, through which it can be collected once it has
  // been replaced. The minted one stays staged because no connection has been saved with it yet.
  EXPECT_EQ(journal_state(live), "attached");
  EXPECT_EQ(journal_state(minted), "staged");
  ASSERT_OK(bus->stage_connection_credential(main_id, "ssh-password", "n", dead));
  EXPECT_EQ(journal_state(dead), std::nullopt);

  // The code is the general one for validation errors, so a caller can tell this case apart only
  // by the text.
  EXPECT_EQ(credential_commands::credential_unavailable().code(), "VALIDATION_ERROR");
  EXPECT_EQ(credential_commands::credential_unavailable().text(), "CONNECTION_CREDENTIAL_UNAVAILABLE");
}

TEST_F(StagingTest, LockFileSitsNextToTheCanonicalDatabaseFile) {
  const fs::path link = dir.path() / "link.sqlite";
  fs::create_symlink(db_file, link);
  auto via_link = storage::LocalDb::connect_path(link).value();
  ASSERT_OK_AND_ASSIGN(CommandBus linked,
                       CommandBus::from_db_without_workspace_seed(via_link, *store, CommandBusExtensions()));
  ASSERT_OK_AND_ASSIGN(auto guard, linked.credential_stage_guard());
  ASSERT_TRUE(guard);
  // The path is resolved before the suffix is added. Otherwise two processes that open one
  // database under different names would each lock a file of their own and not wait for each
  // other.
  EXPECT_EQ(guard->path(), fs::canonical(db_file).string() + ".credentials.lock");
  EXPECT_FALSE(fs::exists(link.string() + ".credentials.lock"));

  // An in-memory database has no lock, and staging works all the same.
  auto memory = storage::LocalDb::connect_ephemeral().value();
  ASSERT_OK(memory.migrate());
  ASSERT_OK_AND_ASSIGN(CommandBus ephemeral, CommandBus::from_db_with_extensions(memory, CommandBusExtensions()));
  // The call succeeds and holds an empty guard, which differs from an error: staged_save goes on
  // past it.
  ASSERT_OK_AND_ASSIGN(auto none, ephemeral.credential_stage_guard());
  EXPECT_FALSE(none);
  // The workspace has to come from this bus, since main_id belongs to the database on disk.
  const std::string ws = ephemeral.workspaces().state().value().active_workspace_id;
  ASSERT_OK_AND_ASSIGN(std::string id, staged_save(ephemeral, {.workspace_id = ws, .secret = "mem"}));
  const std::string ref = *(*memory.query_one("SELECT credential_ref FROM connections WHERE id = ?1", {Param(id)}))
                               ->opt_text("credential_ref")
                               .value();
  // This bus was built without the fixture's store, so the secret is read through the store it
  // holds itself.
  EXPECT_EQ(ephemeral.secret_store().load_secret(ref).value(), "mem");
}

TEST_F(StagingTest, StagingWaitsForTheLockHeldByAnotherProcess) {
  Child holder;
  ASSERT_NO_FATAL_FAILURE(hold_credential_lock(db_file, holder));

  // Set by the other thread when the save returns, whatever its result, so it stays false just as
  // long as the save is blocked.
  std::atomic<bool> done{false};
  auto saving = std::async(std::launch::async, [&] {
    auto r = staged_save(*bus, {.workspace_id = main_id, .secret = "waited"});
    done = true;
    return r;
  });
  // Gives a save that ignored the lock time to finish. On a slow machine the pause may be too
  // short to catch such a save, but it cannot make a correct one fail.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done);
  // Nothing has been staged yet, which shows that the lock is taken before the first write and not
  // merely before the commit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);

  ASSERT_NO_FATAL_FAILURE(release_credential_lock(holder));
  // The wait is bounded and checked first, because get() alone would block for as long as the save
  // does.
  ASSERT_EQ(saving.wait_for(30s), std::future_status::ready);
  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(journal_state(*ref_of(*saved)), "attached");

  // Between threads of one process, too: each acquisition opens its own handle.
  ASSERT_OK_AND_ASSIGN(auto first, bus->credential_stage_guard());
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    // The guard lives inside the thread's function, so the lock is free again once the thread has
    // ended.
    auto g = bus->credential_stage_guard();
    second_held = g.has_value();
  });
  std::this_thread::sleep_for(300ms);
  // Checked without leaving the test: a fatal assertion would return here and destroy a thread
  // that has not been joined, which ends the whole program.
  EXPECT_FALSE(second_held);
  // Has to come before the join. The other thread waits for this lock, so joining first would
  // block forever.
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
}

// Keychain entries appear and disappear with the journal, seen through secret-tool.
TEST_F(StagingTest, SecretServiceEntriesFollowTheJournal) {
  OSTREL_REQUIRE_KEYRING();
  // A service name of its own for each run keeps these entries apart from real ones and from those
  // of a run at the same time.
  const std::string service = "ostrel-bus-test-" + core::id::new_uuid_v4();
  secrets::SecretStore keyring{service};
  // Only the secret store differs from the fixture's bus. The database is the same, so ref_of and
  // the journal queries work for this bus too.
  CommandBus b = make_bus({}, keyring);
  const std::string ws = add_workspace("Keyring");

  ASSERT_OK_AND_ASSIGN(std::string id, staged_save(b, {.workspace_id = ws, .secret = "alpha"}));
  const std::string first = *ref_of(id);
  EXPECT_EQ(secret_tool_lookup(service, first), "alpha");

  ASSERT_OK(staged_save(b, {.workspace_id = ws, .connection_id = id, .secret = "beta"}));
  const std::string second = *ref_of(id);
  EXPECT_EQ(secret_tool_lookup(service, first), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(service, second), "beta");

  // A failed save leaves no entry behind.
  ASSERT_FALSE(staged_save(b, {.workspace_id = ws, .connection_id = id, .secret = "gamma", .fail_save = true}));
  // The remaining row is that of the second secret; the failed save has taken its own away.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal WHERE workspace_id = ?1", {Param(ws)}), 1);

  // A staged entry left by a stopped process goes at start-up recovery.
  ASSERT_OK_AND_ASSIGN(std::string orphan, b.stage_connection_credential(ws, "ssh-password", "orphan", std::nullopt));
  EXPECT_EQ(secret_tool_lookup(service, orphan), "orphan");
  // Building a bus is enough to run the recovery. It finds the orphan staged with no connection
  // using it and removes it, while the attached secret is kept.
  ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, keyring, CommandBusExtensions()));
  EXPECT_EQ(secret_tool_lookup(service, orphan), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(service, second), "beta");

  // Deleting the workspace removes the last one.
  ASSERT_OK(bus::WorkspaceCommands(b).delete_workspace(ws));
  EXPECT_EQ(secret_tool_lookup(service, second), std::nullopt);
  // Counts every workspace, so the orphan's row must be gone as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);
}

// Staged secrets and restored request tokens reach the keychain and the request row
// straight from the wiping buffer the bus holds them in: no call on the way takes a plain
// string of its own that nobody wipes.
TEST_F(BusTest, SecretsAreHandedOverInTheirWipingBuffer) {
  // Nothing is called here. The expression holds when a call with a SecureBytes argument compiles,
  // and the value itself is checked further down.
  constexpr bool rotation_reads_the_buffer =
      requires(const secrets::SecretStore& s, const secrets::SecureBytes& secret) {
    s.rotate_credential(std::string(), std::string(), secret);
  };
  // A string_view does not convert implicitly to std::string, so this would not hold if the last
  // parameter were a plain string.
  constexpr bool restore_reads_the_buffer =
      requires(const http::ApiClientService& api, core::sqlite::Connection& conn, std::string_view secret) {
    api.restore_bundle_token_on(conn, "", "", "", "", secret);
  };
  EXPECT_TRUE(rotation_reads_the_buffer);
  EXPECT_TRUE(restore_reads_the_buffer);

  const std::string ref = add_secret(main_id, "database-password");
  const std::string text = "rotated-canary-5150";
  const secrets::SecureBytes secret(text.begin(), text.end());
  // Rotation replaces the value under the same reference, unlike staging, which mints a new one.
  // That is why the read below uses the old reference.
  ASSERT_OK(store->rotate_credential(main_id, ref, secret));
  ASSERT_OK_AND_ASSIGN(std::string stored, store->read_secret(main_id, ref));
  EXPECT_EQ(stored, text);
  // An empty buffer is refused with the same text as an empty secret at staging.
  auto empty = store->rotate_credential(main_id, ref, secrets::SecureBytes());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "credential secret cannot be empty");
}

}  // namespace
}  // namespace ostrel::bus::testing
