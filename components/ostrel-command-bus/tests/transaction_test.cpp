// The domain-command transaction: what is recorded, reconciled and handed to hooks, and
// what a failure at each step leaves behind.
#include "transaction.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/workspace/commands.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Builds a mutation in memory with no row behind it. The entity type, the workspace "ws" and
// revision 1 are fixed, so the cases differ just in operation and id.
DomainMutation mutation(DomainOperation op, std::string id) {
  DomainMutation m;
  m.key = DomainEntityKey::make(DomainEntityType::WorkspaceVariable, "ws", id);
  m.operation = op;
  m.revision = 1;
  return m;
}

// Table test of the rule that picks the entity an activity row is about when the caller named
// none. It calls the function directly, with no bus or database.
TEST(ResolveCreatedEntity, PicksTheCreatedMutation) {
  const auto U = DomainOperation::Upsert;
  const auto D = DomainOperation::Delete;
  struct Case {
    const char* name;
    CommandOrigin origin;
    bool activity_has_target;
    std::vector<DomainMutation> mutations;
    std::optional<std::string> expected;
  };
  // A traced case: upsert a, upsert b, delete c gives b, because a later delete does not displace
  // the last upsert. A delete is picked when it stands alone; two deletes are ambiguous and give
  // nothing. The last three cases hold a usable upsert and still give nothing, because of the
  // activity's target or the origin.
  const std::vector<Case> cases = {
      {"single delete", CommandOrigin::Local, false, {mutation(D, "a")}, "a"},
      {"last upsert wins", CommandOrigin::Local, false, {mutation(U, "a"), mutation(U, "b"), mutation(D, "c")}, "b"},
      {"only deletes", CommandOrigin::Local, false, {mutation(D, "a"), mutation(D, "b")}, std::nullopt},
      {"no mutations", CommandOrigin::Local, false, {}, std::nullopt},
      {"activity names a target", CommandOrigin::Local, true, {mutation(U, "a")}, std::nullopt},
      {"external origin", CommandOrigin::External, false, {mutation(U, "a")}, std::nullopt},
      {"system origin", kSystemOrigin, false, {mutation(U, "a")}, std::nullopt},
  };
  for (const auto& c : cases) {
    CommandActivity activity;
    if (c.activity_has_target) activity.target_id = "t";
    const auto context = CommandContext::make("test", c.origin);
    const DomainMutation* found = transaction::resolve_created_entity(context, activity, c.mutations);
    if (c.expected) {
      // Fatal, since the next line dereferences the pointer. A failure here also ends the test
      // before the remaining cases.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->key.entity_id, *c.expected) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
  }
}

// Adds two building blocks to the fixture: a command body that yields one real mutation, and a
// credential reference whose disappearance or survival tells whether the collection ran.
class TransactionTest : public BusTest {
 protected:
  // A body that creates one workspace variable.
  auto create_variable_body(std::string key) {
    // The key is captured by value because the lambda outlives this call. The workspace id is read
    // through the fixture when the command runs, inside the command's transaction.
    return [this, key](core::sqlite::Connection& conn, const CommandContext& ctx) {
      return workspace::create_variable_on(conn, ctx, main_id, input(key, "v"));
    };
  }
  // A reference of Main that nothing holds, journaled as garbage with its secret written:
  // the next collection deletes both.
  std::string pending_garbage() {
    // No connection row is added for the reference. With one, the collection would find it live
    // and attach it instead of deleting it.
    const std::string ref = add_secret(main_id);
    add_journal(main_id, ref, "garbage");
    return ref;
  }
};

// The caller gives just an action, and the workspace and target columns are filled from the
// mutation that the body returned.
TEST_F(TransactionTest, ActivityFilledFromTheCreatedEntity) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  // A designated initializer leaves the target and workspace of the activity unset, which is what
  // lets the created variable supply them.
  ASSERT_OK_AND_ASSIGN(auto variable,
                       b.execute_domain_command(CommandContext::local("test.create"),
                                                CommandActivity{.action = "test.create"}, create_variable_body("A")));
  EXPECT_EQ(hook->calls, 1);
  EXPECT_EQ(*text("SELECT workspace_id FROM activity_events WHERE action = 'test.create'"), main_id);
  EXPECT_EQ(*text("SELECT target FROM activity_events WHERE action = 'test.create'"), variable.id);
  EXPECT_EQ(*text("SELECT details_json FROM activity_events WHERE action = 'test.create'"), "{}");

  // A named target is kept, also without a workspace id; the mutations are not consulted.
  CommandActivity named{.target_id = "target-x", .action = "test.named"};
  ASSERT_OK(b.execute_domain_command(CommandContext::local("test.named"), named, create_variable_body("B")));
  EXPECT_EQ(*text("SELECT target FROM activity_events WHERE action = 'test.named'"), "target-x");
  // The line above has shown that the row exists, so no value here means a NULL workspace id. The
  // created variable does have a workspace, but a caller's target switches the filling off as a
  // whole.
  EXPECT_EQ(text("SELECT workspace_id FROM activity_events WHERE action = 'test.named'"), std::nullopt);
}

TEST_F(TransactionTest, WithoutMutationsNothingIsRecordedButTheCollectionRuns) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  const std::string ref = pending_garbage();
  // The rename succeeds with an empty mutation list, which skips the activity row and the hooks.
  // The collection does not depend on mutations, so the garbage below still goes.
  ASSERT_OK(bus::WorkspaceCommands(b).rename_workspace(main_id, "Default Workspace"));  // unchanged name
  EXPECT_EQ(hook->calls, 0);
  EXPECT_EQ(activity_count("workspace.rename"), 0);
  // Both halves must be gone: the journal row and the secret in the keychain. A leftover in either
  // one would mean a half-finished collection.
  EXPECT_EQ(journal_state(ref), std::nullopt);
  EXPECT_FALSE(keychain->has(ref));
}

TEST_F(TransactionTest, RecordedEvenWithoutMutationsSkipsReconcileAndHooks) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  // A staged reference that a live connection holds: any reconcile would attach it.
  const std::string ref = add_secret(main_id);
  add_connection(main_id, {.credential_ref = ref});
  add_journal(main_id, ref, "staged");
  // Succeeds with the value 7 and an empty mutation list, so what gets recorded below depends on
  // the wrapper and not on the body.
  const auto none = [](core::sqlite::Connection&, const CommandContext&) {
    return Result<DomainCommandResult<int>>(DomainCommandResult<int>{7, {}});
  };
  // The activity is built from the command's result after the body has run. The 7 returned by the
  // body arrives as v and ends up in the details as {"value":7}.
  ASSERT_OK_AND_ASSIGN(int value, b.execute_domain_command_with_activity_even_without_mutation(
                                      CommandContext::local("test.forced"), none, [&](const int& v) {
                                        CommandActivity a{.workspace_id = main_id, .action = "test.forced"};
                                        a.details.insert("value", core::json::Value(v));
                                        return a;
                                      }));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(activity_count("test.forced"), 1);
  EXPECT_EQ(*text("SELECT details_json FROM activity_events WHERE action = 'test.forced'"), R"({"value":7})");
  EXPECT_EQ(hook->calls, 0);
  // The collection after the commit attaches it instead (it is live).
  EXPECT_EQ(journal_state(ref), "attached");

  // The plain activity wrapper records nothing for the same body.
  ASSERT_OK(b.execute_domain_command_with_activity(
      CommandContext::local("test.plain"), none, [&](const int&) { return CommandActivity{.action = "test.plain"}; }));
  // Same body, other wrapper: here an empty mutation list is enough to drop the activity, even
  // though the callback could supply one.
  EXPECT_EQ(activity_count("test.plain"), 0);
}

// Leaving out the activity suppresses the activity row alone. The mutation still reaches the
// hooks, in the order in which they were given to the bus.
TEST_F(TransactionTest, NoActivityStillReconcilesAndCallsEveryHookInOrder) {
  std::vector<std::string> order;
  struct OrderHook : TransactionalCommandHook {
    OrderHook(std::vector<std::string>& o, std::string n) : order(o), name(std::move(n)) {}
    Status on_mutations(core::sqlite::Connection&, const CommandContext&, std::span<const DomainMutation>) override {
      order.push_back(name);
      return {};
    }
    // A reference to the test's local vector. That vector is declared before the bus, so it is
    // destroyed after the bus and its hooks.
    std::vector<std::string>& order;
    std::string name;
  };
  CommandBus b = make_bus({std::make_shared<OrderHook>(order, "first"), std::make_shared<OrderHook>(order, "second")});
  const std::string ref = add_secret(main_id);
  add_connection(main_id, {.credential_ref = ref});
  // The journal says garbage although a connection holds the reference. The command has to bring
  // the row back to attached, or the connection would lose its secret.
  add_journal(main_id, ref, "garbage");
  ASSERT_OK(b.execute_domain_command(CommandContext::local("test.silent"), std::nullopt, create_variable_body("A")));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'test.silent'"), 0);
  EXPECT_EQ(journal_state(ref), "attached");
}

// The hooks run inside the command's transaction, so an error from one of them undoes the
// variable, the activity row, the journal changes and what earlier hooks wrote.
TEST_F(TransactionTest, FailingHookRollsEverythingBack) {
  auto first = std::make_shared<RecordingHook>("first");
  // Makes the first hook write "hook.first" on the same connection. Its absence at the end shows
  // that a successful hook's own writes are undone too.
  first->write_row = true;
  auto second = std::make_shared<RecordingHook>("second");
  second->fail_with = "outbox refused";
  auto third = std::make_shared<RecordingHook>("third");
  CommandBus b = make_bus({first, second, third});
  // Journal rows the reconcile would change: a live staged one and an attached dead one.
  const std::string live_ref = add_secret(main_id);
  add_connection(main_id, {.credential_ref = live_ref});
  add_journal(main_id, live_ref, "staged");
  const std::string dead_ref = add_secret(main_id);
  // Nothing holds this reference, so a reconcile that survived would no longer leave it attached.
  add_journal(main_id, dead_ref, "attached");

  auto created = bus::WorkspaceCommands(b).workspace_variable_create(main_id, input("TOKEN", "x"));
  ASSERT_FALSE(created);
  // The hook's error reaches the caller with its kind and text unchanged, not wrapped in a message
  // of the bus.
  EXPECT_EQ(created.error().kind(), core::ErrorKind::Config);
  EXPECT_EQ(created.error().text(), "outbox refused");
  // The counters live in memory and are not rolled back, so they show how far the run got: the
  // first two hooks ran and the third was not reached.
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(third->calls, 0);
  EXPECT_EQ(activity_count("workspace.variable.create"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'hook.%'"), 0);
  EXPECT_EQ(journal_state(live_ref), "staged");
  EXPECT_EQ(journal_state(dead_ref), "attached");
  EXPECT_TRUE(keychain->has(dead_ref));
}

// Covers the two earlier points of failure: the body itself, and the insert of the activity row
// after a body that succeeded.
TEST_F(TransactionTest, FailingBodyAndActivityRollBack) {
  const std::string ref = pending_garbage();
  // The body writes, then fails.
  auto failed = bus->execute_domain_command(
      CommandContext::local("test.fail"), CommandActivity{.action = "test.fail"},
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) -> Result<DomainCommandResult<int>> {
        // This write has to succeed first, so that there is something to roll back. If it failed,
        // its own error would come back instead of "body refused".
        OSTREL_TRY(workspace::create_variable_on(conn, ctx, main_id, input("A", "v")));
        return core::fail(AppError::validation("body refused"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "body refused");
  // An activity whose workspace does not exist breaks the activity row's foreign key.
  auto bad_activity = bus->execute_domain_command(
      CommandContext::local("test.bad"), CommandActivity{.workspace_id = "no-such-workspace", .action = "test.bad"},
      create_variable_body("B"));
  ASSERT_FALSE(bad_activity);
  EXPECT_EQ(bad_activity.error().kind(), core::ErrorKind::Database);
  // One count covers both commands: variable A from the body that failed and variable B from the
  // body whose activity row was refused.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action LIKE 'test.%'"), 0);
  // A failed command runs no collection.
  EXPECT_EQ(journal_state(ref), "garbage");
}

// The last point of failure: body, activity and hooks have succeeded and the COMMIT itself is
// refused. Nothing may be collected then, as the collection belongs after a successful commit.
TEST_F(TransactionTest, FailingCommitSkipsTheCollection) {
  const std::string ref = pending_garbage();
  auto failed = bus->execute_domain_command(
      CommandContext::local("test.commit"), CommandActivity{.action = "test.commit"},
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) -> Result<DomainCommandResult<int>> {
        // Foreign keys checked only at COMMIT, and one row that breaks them.
        OSTREL_TRY(conn.exec_script("PRAGMA defer_foreign_keys = ON"));
        // With the check deferred, this insert succeeds despite its missing workspace, and the
        // violation surfaces at COMMIT. SQLite switches the deferral off again when the
        // transaction ends, so later commands on the connection are not affected.
        OSTREL_TRY(conn.execute("INSERT INTO workspace_variables (id, workspace_id, key, value, sort_order, "
                                "created_at, updated_at) VALUES ('v', 'missing-workspace', 'K', 'v', 0, 't', 't')"));
        // The mutation names the real main workspace. The activity row filled from it therefore
        // has a valid foreign key, and the variable row remains the one cause of the failure.
        return DomainCommandResult<int>{
            1,
            {core::domain::make_mutation(ctx, DomainEntityType::WorkspaceVariable, DomainOperation::Upsert, main_id,
                                         "v", std::nullopt, 1)}};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::ErrorKind::Database);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'test.commit'"), 0);
  EXPECT_EQ(journal_state(ref), "garbage");
  EXPECT_TRUE(keychain->has(ref));
}

// The collection runs after the commit, so its failure can no longer undo the command. The caller
// gets a success, and the trouble shows up as a warning and a journal row that stays.
TEST_F(TransactionTest, FailingCollectionKeepsTheCommandAndWarnsOnce) {
  const std::string ref = pending_garbage();
  // Set before the command, because the collection runs within the command call, before it
  // returns.
  keychain->fail_removals = true;
  WarningCapture warnings;
  ASSERT_OK_AND_ASSIGN(auto variable, bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("A", "v")));
  EXPECT_EQ(variable.key, "A");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(warnings.count("Workspace credential cleanup remains pending"), 1u);
  EXPECT_EQ(warnings.warnings.size(), 1u);
  EXPECT_EQ(warnings.warnings[0].first, "ostrel_command_bus::transaction");
  // The journal row is what makes a retry possible. Were it dropped while the secret remained, no
  // later collection would know about that secret.
  EXPECT_EQ(journal_state(ref), "garbage");

  // The next collection finishes the work.
  keychain->fail_removals = false;
  ASSERT_OK(bus->cleanup_bundle_garbage());
  EXPECT_EQ(journal_state(ref), std::nullopt);
  EXPECT_FALSE(keychain->has(ref));
}

TEST_F(TransactionTest, SeededBusRunsCommandsWithoutHooksWhenBuiltWithout) {
  // The sync service's bus carries no hook; commands still commit.
  auto hook = std::make_shared<RecordingHook>();
  // Both buses work on the same database file, but hooks belong to a bus. A command run through
  // the other one does not reach this hook.
  CommandBus with_hook = make_bus({hook});
  CommandBus without = make_bus({});
  ASSERT_OK(bus::WorkspaceCommands(without).workspace_variable_create(main_id, input("A", "1")));
  EXPECT_EQ(hook->calls, 0);
  ASSERT_OK(bus::WorkspaceCommands(with_hook).workspace_variable_create(main_id, input("B", "2")));
  // The count goes from 0 to 1: variable A, created through the bus without hooks, is not
  // delivered later.
  EXPECT_EQ(hook->calls, 1);
  EXPECT_TRUE(without.extensions().ssh_task_execution_guards().empty());
}

}  // namespace
}  // namespace ostrel::bus::testing
