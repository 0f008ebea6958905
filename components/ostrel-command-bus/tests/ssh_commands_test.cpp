// SSH task and SSH connection commands: the domain commands with their activities, runs
// through the execution guards on the loopback OpenSSH server, and connection saves and
// deletes with their keychain secrets.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ostrel/core/id.hpp"

#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

// Builds a one-command step whose config is {"command": cmd}; the step's name keeps its default.
SshTaskStepInput command(std::string cmd) {
  SshTaskStepInput s;
  s.step_type = "command";
  auto config = Value::object();
  config.insert("command", Value(std::move(cmd)));
  s.config_json = std::move(config);
  return s;
}

// Refuses each run it is asked about and counts the questions, so a test can tell a refusal by the
// guard from one that came earlier.
class RefusingGuard : public SshTaskExecutionGuard {
 public:
  Status validate(std::string_view, std::string_view) override {
    ++calls;
    return core::fail(AppError::ssh_task_incomplete_remote_state());
  }
  int calls = 0;
};

class SshCommandsTest : public BusTest {
 protected:
  // Task logs go to the fixture's folder, not to the user's data folder.
  void SetUp() override {
    ::setenv("OSTREL_DATA_DIR", (data_.path() / "data").c_str(), 1);
    // The variable is set before the base set-up so that the bus never works with another data
    // folder.
    BusTest::SetUp();
  }
  void TearDown() override { ::unsetenv("OSTREL_DATA_DIR"); }
  TempDir data_;

  // Leaves the default connection unset, so a run of this task needs one from its input or from an
  // earlier run.
  SshTaskSaveInput task(std::vector<SshTaskStepInput> steps, std::string name = "Deploy") {
    SshTaskSaveInput in;
    in.workspace_id = main_id;
    in.name = std::move(name);
    in.steps = std::move(steps);
    return in;
  }
  // Waits at least 20 s for a run to end. run_ssh_task returns while the run goes on, so call this
  // before reading its log or clearing the history.
  std::string wait_status(const std::string& run_id) {
    for (int i = 0; i < 400; ++i) {
      auto status = text("SELECT status FROM ssh_task_run WHERE id = ?1", {Param(run_id)});
      // The status alone is not enough: the run's thread may still be finishing its work after the
      // row has changed.
      if (status && *status != "running" && !bus->ssh().task_run_registered(run_id)) return *status;
      std::this_thread::sleep_for(50ms);
    }
    return "still running";
  }
};

TEST_F(SshCommandsTest, TaskCommandsRecordTheirActivities) {
  auto a = bus::SshCommands(*bus).save_ssh_task(task({command("echo a"), command("echo {{who}}")}, "A"));
  ASSERT_TRUE(a) << a.error().message();
  // The input names come from the {{...}} placeholders; "echo a" has none, so "who" is the whole
  // list.
  EXPECT_EQ(a->detected_inputs, std::vector<std::string>{"who"});
  // Details are compared as stored text, so key order and spacing count too. The same holds for
  // the other details checks.
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.task.save' ORDER BY id LIMIT 1"),
            std::optional<std::string>(R"({"hasDefaultConnection":false,"name":"A","stepCount":2})"));
  // A task without steps can be saved; here it serves as a second entry to reorder.
  auto b = bus::SshCommands(*bus).save_ssh_task(task({}, "B"));
  ASSERT_TRUE(b);
  auto copy = bus::SshCommands(*bus).duplicate_ssh_task(main_id, a->task.id);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->task.name, "A Copy");
  EXPECT_EQ(copy->steps.size(), 2u);

  // The stored order again changes nothing and records nothing.
  auto same = bus::SshCommands(*bus).reorder_ssh_tasks({main_id, {a->task.id, b->task.id, copy->task.id}});
  // The list a, b, copy is the order of creation, which shows that a duplicate goes to the end and
  // not beside its source.
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(activity_count("ssh.task.reorder"), 0);
  auto moved = bus::SshCommands(*bus).reorder_ssh_tasks({main_id, {copy->task.id, a->task.id, b->task.id}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->front().id, copy->task.id);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.task.reorder'"),
            std::optional<std::string>(R"({"taskCount":3})"));

  // A finished run's log goes with the task; a running run blocks the delete until it is
  // found to be left over by a stopped process.
  const auto dir = bus->ssh().task_log_path("probe").value().parent_path();
  // The "probe" path is asked for only to learn the service's log folder; the log files themselves
  // are made by hand.
  const auto log = dir / (core::id::new_id() + ".log");
  std::ofstream(log) << "x";
  // Rows are inserted directly, so the test picks each run's status and log without running
  // anything.
  exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) VALUES ('r1', ?1, ?2, "
       "'success', 'x', ?3)",
       {Param(main_id), Param(a->task.id), Param(log.string())});
  const auto held_log = dir / (core::id::new_id() + ".log");
  auto created = ssh::task::TaskLogWriter::create(held_log.string());
  ASSERT_TRUE(created);
  // The open writer plays the part of a live run. Keeping it in an optional lets the test close
  // the file at a chosen moment.
  std::optional<ssh::task::TaskLogWriter> writer(std::move(*created));
  exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) VALUES ('r2', ?1, ?2, "
       "'running', 'x', ?3)",
       {Param(main_id), Param(a->task.id), Param(held_log.string())});
  EXPECT_EQ(bus::SshCommands(*bus).delete_ssh_task(main_id, a->task.id).error().message(),
            "validation error: cannot delete an SSH task while it is running");
  // The refused delete must leave everything in place, including the log of the run that had
  // already finished.
  EXPECT_TRUE(std::filesystem::exists(log));
  writer.reset();  // closes the file: the run is gone
  // Row r2 still reads 'running'. Only the log file has been closed since the refusal, so an open
  // log, not the status, marks a run as alive.
  ASSERT_TRUE(bus::SshCommands(*bus).delete_ssh_task(main_id, a->task.id));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_run"), 0);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.task.delete'"),
            std::optional<std::string>(R"({"cascade":true,"softDelete":true})"));
  // A deleted task is no longer found, so repeating the delete is an error and not a silent
  // success.
  EXPECT_EQ(bus::SshCommands(*bus).delete_ssh_task(main_id, a->task.id).error().message(), "not found: SSH task");
  // std::filesystem::remove just returns false for a file that is already gone, so this works
  // whether or not the delete took the log along.
  std::filesystem::remove(held_log);
}

// Goes from refusals, which need no live server, to real runs. The order matters: the case without
// a connection works only while no run has yet stored one for this task.
TEST_F(SshCommandsTest, RunsPassTheGuardsAndRecordTheRun) {
  const std::string conn = add_server_connection();
  auto saved = bus::SshCommands(*bus).save_ssh_task(task({command("echo {{word}}")}));
  ASSERT_TRUE(saved);
  core::models::SshTaskRunInput input;
  input.workspace_id = main_id;
  input.task_id = saved->task.id;
  // Fills {{word}}, so the remote command is "echo hi" and the log has to show "hi".
  input.inputs = {{"word", "hi"}};

  // The guard sits on a second bus over the same database and secrets; the fixture's own bus stays
  // without it. The test keeps a share of the guard to read its counter.
  auto guard = std::make_shared<RefusingGuard>();
  auto guarded = CommandBus::from_db_with_secret_store_and_extensions(
      *db, *store, CommandBusExtensions().with_ssh_task_execution_guards({guard}));
  ASSERT_TRUE(guarded);
  input.connection_id = conn;
  EXPECT_EQ(bus::SshCommands(*guarded).run_ssh_task(input, SshTaskRunStarter::Person).error().code(),
            "SSH_TASK_INCOMPLETE_REMOTE_STATE");
  EXPECT_EQ(guard->calls, 1);
  // The guard is asked before anything is stored, so a refusal leaves no run in the history.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_run"), 0);
  // A binding left by the refused run would also supply a connection to the next call, which
  // expects to have none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_local_binding"), 0);

  input.connection_id.reset();
  EXPECT_EQ(bus::SshCommands(*bus).run_ssh_task(input, SshTaskRunStarter::Person).error().message(),
            "validation error: SSH task run requires a connection");
  EXPECT_EQ(bus::SshCommands(*bus).cancel_ssh_task_run(main_id, "nope").error().message(),
            "not found: running SSH task");

  OSTREL_REQUIRE_SSH_SERVER();
  input.connection_id = conn;
  // Everything above is settled before a connection is opened; from here on the command really
  // runs on the server.
  auto started = bus::SshCommands(*bus).run_ssh_task(input, SshTaskRunStarter::Automation);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->warnings.empty());
  EXPECT_EQ(wait_status(started->run.id), "success");
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.task.run'"),
            std::optional<std::string>(R"({"connectionId":"srv","taskId":")" + saved->task.id + R"("})"));
  auto log = bus::SshCommands(*bus).read_ssh_task_run_log(main_id, started->run.id);
  ASSERT_TRUE(log);
  // Searches from the closing bracket on, so whatever the line's prefix holds does not matter.
  EXPECT_NE(log->find("] stdout hi\n"), std::string::npos) << *log;

  // A second run from the binding's last used connection, then the history is cleared.
  input.connection_id.reset();
  // The same input without a connection was refused earlier; it works now because the first run
  // stored its connection in the binding.
  auto again = bus::SshCommands(*bus).run_ssh_task(input, SshTaskRunStarter::Person);
  ASSERT_TRUE(again) << again.error().message();
  // The second run must have ended too, so that the clear below finds two finished runs and two
  // logs.
  EXPECT_EQ(wait_status(again->run.id), "success");
  EXPECT_EQ(bus::SshCommands(*bus).list_ssh_task_runs(main_id, saved->task.id)->size(), 2u);
  auto cleared = bus::SshCommands(*bus).clear_ssh_task_runs({main_id, saved->task.id});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->deleted_runs, 2u);
  EXPECT_EQ(cleared->deleted_logs, 2u);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.task.history.clear'"),
            std::optional<std::string>(R"({"deletedLogs":2,"deletedRuns":2})"));
}

// Started as a separate process by RunOfAKilledProcessIsFailedAtTheNextStart: starts a long
// run, reports its id and waits to be killed.
TEST(SshTaskChild, DISABLED_StartsARunAndWaits) {
  const auto file = env_text("OSTREL_TASK_CHILD_DB");
  // The variable is set only by the parent test, so running this test by itself skips it.
  if (!file) GTEST_SKIP() << "runs only as a child process";
  auto db = storage::LocalDb::connect_path(*file);
  ASSERT_TRUE(db) << db.error().message();
  // The workspace, task and connection are already in the parent's database. The in-memory secret
  // store is this process's own and holds none of the parent's secrets.
  auto bus = CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore::in_memory("ostrel"),
                                                        CommandBusExtensions());
  ASSERT_TRUE(bus) << bus.error().message();
  core::models::SshTaskRunInput input;
  input.workspace_id = *env_text("OSTREL_TASK_CHILD_WORKSPACE");
  input.task_id = *env_text("OSTREL_TASK_CHILD_TASK");
  // "srv" is the id that add_server_connection gives the loopback connection.
  input.connection_id = "srv";
  auto started = bus::SshCommands(*bus).run_ssh_task(input, SshTaskRunStarter::Person);
  ASSERT_TRUE(started) << started.error().message();
  // Written only after the run has started, so the file's content tells the parent that there is a
  // run to look at. The temporary stream closes at the end of the statement, which flushes the id
  // before the sleep.
  std::ofstream(*env_text("OSTREL_TASK_CHILD_READY")) << started->run.id;
  // Keeps the process, and with it the run, alive until the kill; 120 s is well beyond the
  // parent's wait for the file.
  std::this_thread::sleep_for(120s);
}

// Checks both sides of recovery: a run owned by another living process is left alone, and the same
// run is failed once that process has died.
TEST_F(SshCommandsTest, RunOfAKilledProcessIsFailedAtTheNextStart) {
  OSTREL_REQUIRE_SSH_SERVER();
  add_server_connection();
  // The command has to outlast the checks made before the kill, or the run would end by itself.
  auto saved = bus::SshCommands(*bus).save_ssh_task(task({command("sleep 20")}));
  ASSERT_TRUE(saved);
  const fs::path ready = dir.path() / "ready";
  // The child gets the same database and data folder, so the parent can judge the child's run by
  // its row and its log.
  const int pid = spawn_self("SshTaskChild.DISABLED_StartsARunAndWaits",
                             {{"OSTREL_TASK_CHILD_DB", db_file.string()},
                              {"OSTREL_TASK_CHILD_WORKSPACE", main_id},
                              {"OSTREL_TASK_CHILD_TASK", saved->task.id},
                              {"OSTREL_TASK_CHILD_READY", ready.string()},
                              {"OSTREL_DATA_DIR", (data_.path() / "data").string()}},
                             dir.path() / "child.log");
  ASSERT_GT(pid, 0);
  std::string run_id;
  // Tries for at least 30 s. A missing or still empty file leaves run_id empty, and the loop goes
  // on.
  for (int i = 0; i < 600 && run_id.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(ready);
    std::getline(in, run_id);
  }
  ASSERT_FALSE(run_id.empty());
  // While the other process runs it, the run is neither an orphan nor deletable.
  EXPECT_EQ(bus->ssh().fail_orphaned_task_runs().value(), 0u);
  // This bus did not start the run, so the refusal cannot rest on its own registry, only on what
  // the two processes share.
  EXPECT_EQ(bus::SshCommands(*bus).delete_ssh_task(main_id, saved->task.id).error().message(),
            "validation error: cannot delete an SSH task while it is running");
  ::kill(pid, SIGKILL);
  (void)wait_child(pid);
  // SIGKILL gives the child no chance to tidy up, so the row still claims a running run. The child
  // was waited for first, so it is certainly gone.
  EXPECT_EQ(text("SELECT status FROM ssh_task_run WHERE id = ?1", {Param(run_id)}),
            std::optional<std::string>("running"));

  // Building a bus is enough to trigger the recovery; no other command runs before the check.
  auto restarted = make_bus();
  EXPECT_EQ(text("SELECT status || ': ' || error_message FROM ssh_task_run WHERE id = ?1", {Param(run_id)}),
            std::optional<std::string>("failed: " + std::string(ssh::SshService::kOrphanedRunMessage)));
  // With the run marked as failed, the delete that was refused before goes through.
  EXPECT_TRUE(bus::SshCommands(restarted).delete_ssh_task(main_id, saved->task.id));
}

TEST_F(SshCommandsTest, ConnectionSaveStagesTheSecretAndDeleteReleasesIt) {
  SshConnectionInput in;
  in.workspace_id = main_id;
  in.name = "Prod";
  in.host = "example.test";
  in.username = "deploy";
  in.auth_kind = "password";
  in.secret = "pa55";
  auto saved = bus::SshCommands(*bus).save_ssh_connection(in);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->credential_ref);
  // The saved connection carries only a reference; the password is read back from the secret store
  // with the workspace and that reference.
  EXPECT_EQ(store->read_secret(main_id, *saved->credential_ref).value(), "pa55");
  EXPECT_EQ(saved->revision, 1);

  // Unchanged synced fields: no new revision, the activity is still recorded.
  SshConnectionInput same = in;
  same.id = saved->id;
  // Sends no password but keeps the reference, so the stored secret stays in use. The id makes
  // this an update and not a second connection.
  same.secret.reset();
  same.credential_ref = saved->credential_ref;
  auto again = bus::SshCommands(*bus).save_ssh_connection(same);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->revision, 1);
  EXPECT_EQ(activity_count("ssh.connection.save"), 2);
  // The activity says only that a credential exists: credentialRef is true, and neither the
  // reference nor the password appears.
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.connection.save' ORDER BY id LIMIT 1"),
            std::optional<std::string>(R"({"authKind":"password","credentialRef":true,"host":"example.test",)"
                                       R"("name":"Prod"})"));

  // A new connection with neither password nor reference; unlike the update above it has no stored
  // secret to fall back on.
  SshConnectionInput missing = in;
  missing.secret.reset();
  EXPECT_EQ(bus::SshCommands(*bus).save_ssh_connection(missing).error().message(),
            "validation error: password ssh auth requires a password");

  auto left = bus::SshCommands(*bus).delete_ssh_connection(main_id, saved->id);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_TRUE(left->empty());
  // The delete takes the secret out of the store as well, so the old reference no longer resolves.
  EXPECT_FALSE(store->read_secret(main_id, *saved->credential_ref));
  // The row stays and is only marked as deleted, yet the commands treat it as absent, as the "not
  // found" below shows.
  EXPECT_EQ(text("SELECT sync_status FROM connections WHERE id = ?1", {Param(saved->id)}),
            std::optional<std::string>("deleted"));
  EXPECT_EQ(bus::SshCommands(*bus).delete_ssh_connection(main_id, saved->id).error().message(),
            "not found: ssh connection");
  // A single blank counts as empty, so it is refused as invalid input and not looked up.
  EXPECT_EQ(bus::SshCommands(*bus).delete_ssh_connection(main_id, " ").error().message(),
            "validation error: ssh connection id cannot be empty");

  // Only records an activity, here even for the connection just deleted. The target is the
  // transfer id "t1", not the connection's id.
  ASSERT_TRUE(bus::SshCommands(*bus).record_sftp_transfer_started(main_id, "t1", saved->id, "upload"));
  EXPECT_EQ(text("SELECT target FROM activity_events WHERE action = 'ssh.sftp.transfer.start'"),
            std::optional<std::string>("t1"));
}

}  // namespace
}  // namespace ostrel::bus::testing
