// Saved SSH tasks and their runs through the dispatcher, on the loopback OpenSSH server:
// save, order, copy, run with an input, cancel, clear and delete, and which log files a
// delete may remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ostrel/core/time.hpp"
#include "silent_peers.hpp"
#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Fixture for saved tasks. A test saves a connection and a task, starts a run, which answers while
// still running, and polls the run list until it has ended. Some commands take their fields inside
// "input" and others at the top level, and the helpers hide that difference.
class SshTaskTest : public SshCommandsTest {
 protected:
  // A task of one command step, with the connection as its default when one is given.
  Answer save_task(const std::string& name, const std::string& command, std::optional<std::string> connection) {
    Value step = object({{"name", ""},
                         {"stepType", "command"},
                         {"position", 0},
                         {"enabled", true},
                         {"configJson", object({{"command", command}})}});
    Value steps = Value::array();
    steps.push_back(step);
    Value input = object({{"workspaceId", ws}, {"name", name}, {"steps", steps}});
    // Without a connection the key is left out altogether; Refusals uses this to get a task that
    // cannot run.
    if (connection) input.insert("defaultConnectionId", *connection);
    return call_with("ssh_task_save", object({{"input", input}}));
  }
  // For the commands that take the two ids at the top level: get, duplicate, delete and the list
  // of runs.
  Answer task_call(const std::string& command, const std::string& task_id) {
    return call_with(command, object({{"workspaceId", ws}, {"taskId", task_id}}));
  }
  // `inputs` supplies the values for the {{name}} places in the command. The answer is the row of
  // the new run, still "running".
  Answer run(const std::string& task_id, Value inputs = Value::object()) {
    return call_with("ssh_task_run",
                     object({{"input", object({{"workspaceId", ws}, {"taskId", task_id}, {"inputs", inputs}})}}));
  }
  // The run's row once it has left "running".
  Value finished_run(const std::string& task_id, const std::string& run_id) {
    // If the wait runs out, this is the last row seen, or an empty value when the run was never
    // listed, so the caller's status check fails with something to print.
    Value last;
    wait_until([&] {
      const auto runs = task_call("ssh_task_runs_list", task_id);
      for (const auto& r : runs.value.as_array()) {
        if (at(r, "id").as_string() != run_id) continue;
        last = r;
        // Decides on the matching row alone; other runs of the task, finished or not, do not end
        // the wait.
        return at(r, "status").as_string() != "running";
      }
      return false;
    });
    return last;
  }
  // Keeps the order of the list, which is what the checks after saving, reordering and deleting
  // compare.
  std::vector<std::string> task_names() {
    std::vector<std::string> names;
    const auto tasks = call_with("ssh_tasks_list", object({{"workspaceId", ws}}));
    for (const auto& t : tasks.value.as_array()) {
      names.push_back(at(t, "name").as_string());
    }
    return names;
  }
};

TEST_F(SshTaskTest, SavesOrdersRunsCancelsAndClears) {
  auto channel = std::make_shared<FakeChannel>();
  shell.add_channel(11, channel);
  // Registered before the first run, so that the output of that run can already be found on the
  // channel.
  ASSERT_TRUE(call("ssh_register_task_run_channel", R"({"channel":{"__channel":11}})").ok);
  // The connection is only saved. The test opens no session; the runs get by with the saved
  // connection.
  connection_id = save_connection();

  // Saving finds the place to fill, {{who}}, and reports it as the one detected input. With
  // "world" for it the run executes "echo hello-world".
  auto greet = save_task("greet", "echo hello-{{who}}", connection_id);
  ASSERT_TRUE(greet.ok) << greet.text();
  const std::string greet_id = at(greet["task"], "id").as_string();
  EXPECT_EQ(greet["detectedInputs"], Value(core::json::Array{Value("who")}));
  // The default connection comes back in the local binding, beside the task and not among its
  // fields.
  EXPECT_EQ(at(greet["localBinding"], "defaultConnectionId").as_string(), connection_id);
  auto sleeper = save_task("sleeper", "echo started; sleep 60", connection_id);
  ASSERT_TRUE(sleeper.ok) << sleeper.text();
  const std::string sleeper_id = at(sleeper["task"], "id").as_string();
  EXPECT_EQ(task_names(), (std::vector<std::string>{"greet", "sleeper"}));

  // The ids are given in the wanted order, and the next list must follow it.
  auto reordered = call_with(
      "ssh_tasks_reorder",
      object({{"input", object({{"workspaceId", ws},
                                {"taskIds", Value(core::json::Array{Value(sleeper_id), Value(greet_id)})}})}}));
  ASSERT_TRUE(reordered.ok) << reordered.text();
  EXPECT_EQ(task_names(), (std::vector<std::string>{"sleeper", "greet"}));

  auto copy = task_call("ssh_task_duplicate", greet_id);
  ASSERT_TRUE(copy.ok) << copy.text();
  EXPECT_EQ(at(copy["task"], "name").as_string(), "greet Copy");
  EXPECT_NE(at(copy["task"], "id").as_string(), greet_id);
  // Read back by its own id, the copy still asks for the same input as the task it came from.
  EXPECT_EQ(task_call("ssh_task_get", at(copy["task"], "id").as_string())["detectedInputs"], greet["detectedInputs"]);

  auto started = run(greet_id, object({{"who", "world"}}));
  ASSERT_TRUE(started.ok) << started.text();
  EXPECT_EQ(started["status"].as_string(), "running");
  const std::string greet_run = started["id"].as_string();
  // The log is read only after the run has ended, so the output is sure to be in it.
  auto greet_done = finished_run(greet_id, greet_run);
  EXPECT_EQ(at(greet_done, "status").as_string(), "success") << core::json::to_string(greet_done);
  auto log = call_with("ssh_task_run_log_read", object({{"workspaceId", ws}, {"runId", greet_run}}));
  ASSERT_TRUE(log.ok) << log.text();
  EXPECT_NE(log.value.as_string().find("hello-world"), std::string::npos) << log.value.as_string();
  // The output also goes to the page, but its message may come later than the final row, so it is
  // waited for.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& m : channel->delivered()) {
      if (core::json::to_string(m).find("hello-world") != std::string::npos) return true;
    }
    return false;
  }));

  // The command sleeps for 60 s, which keeps this run going through every check up to the cancel.
  auto long_run = run(sleeper_id);
  ASSERT_TRUE(long_run.ok) << long_run.text();
  const std::string sleeper_run = long_run["id"].as_string();
  // While a run is going its task cannot be deleted; the same call succeeds near the end, once the
  // run is cancelled.
  EXPECT_EQ(refusal(task_call("ssh_task_delete", sleeper_id)),
            "validation error: cannot delete an SSH task while it is running");
  // A null task id clears the runs of all tasks in the workspace. The greet run goes and the
  // sleeper's stays, hence the count of one.
  auto cleared_while_running =
      call_with("ssh_task_runs_clear", object({{"input", object({{"workspaceId", ws}, {"taskId", Value(nullptr)}})}}));
  ASSERT_TRUE(cleared_while_running.ok) << cleared_while_running.text();
  EXPECT_EQ(cleared_while_running["deletedRuns"].as_i64(), 1);  // the finished run only
  // The log file goes with its row. The path comes from the row read before the clear, as the row
  // itself is gone now.
  EXPECT_FALSE(fs::exists(at(greet_done, "logPath").as_string()));
  // A stop waits for nothing: with another process holding the write lock, the cancel is
  // answered at once (a wait for the lock would be the busy timeout, 5 s), and its activity is
  // written once the lock is free.
  auto lock = std::make_unique<WriteLockHolder>(data.path() / "ostrel.sqlite");
  // Without the lock really held, the time measured below would prove nothing.
  ASSERT_TRUE(lock->held());
  const auto asked = std::chrono::steady_clock::now();
  auto cancel =
      call_with("ssh_task_run_cancel", object({{"input", object({{"workspaceId", ws}, {"runId", sleeper_run}})}}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  lock.reset();
  ASSERT_TRUE(cancel.ok) << cancel.text();
  // The answer shows the run as it was when the stop was asked for; "cancelled" appears in the row
  // only after the runner has ended.
  EXPECT_EQ(cancel["status"].as_string(), "running");
  auto sleeper_done = finished_run(sleeper_id, sleeper_run);
  EXPECT_EQ(at(sleeper_done, "status").as_string(), "cancelled") << core::json::to_string(sleeper_done);
  // One for greet and one for sleeper; saving, copying and reordering add nothing to this action.
  EXPECT_EQ(activities("ssh.task.run"), 2);
  EXPECT_TRUE(wait_until([&] { return activities("ssh.task.cancel") == 1; }));
  // The runner leaves the running map just after writing the final row.
  EXPECT_TRUE(wait_until([&] {
    return refusal(call_with("ssh_task_run_cancel",
                             object({{"input", object({{"workspaceId", ws}, {"runId", sleeper_run}})}}))) ==
           "not found: running SSH task";
  }));

  // With a task id only the runs of that task are cleared: the cancelled run and its log, one of
  // each.
  auto cleared =
      call_with("ssh_task_runs_clear", object({{"input", object({{"workspaceId", ws}, {"taskId", sleeper_id}})}}));
  ASSERT_TRUE(cleared.ok) << cleared.text();
  EXPECT_EQ(cleared["deletedRuns"].as_i64(), 1);
  EXPECT_EQ(cleared["deletedLogs"].as_i64(), 1);
  EXPECT_TRUE(task_call("ssh_task_runs_list", sleeper_id).value.as_array().empty());

  ASSERT_TRUE(task_call("ssh_task_delete", sleeper_id).ok);
  EXPECT_EQ(refusal(task_call("ssh_task_get", sleeper_id)), "not found: SSH task");
  // Deleting the sleeper leaves greet and its copy, the copy last.
  EXPECT_EQ(task_names(), (std::vector<std::string>{"greet", "greet Copy"}));
}

TEST_F(SshTaskTest, Refusals) {
  // Saving a task without a connection is allowed; only running it is refused, in the first row
  // below.
  auto lone = save_task("lone", "true", std::nullopt);
  ASSERT_TRUE(lone.ok) << lone.text();
  const std::string lone_id = at(lone["task"], "id").as_string();
  // The arguments are complete because the commands differ in shape. Blanks do not count as text,
  // so "  " is an empty workspace id and " " a name of length 0. The reorder row names the same
  // task twice, and the duplicate row leaves out taskId.
  const struct {
    std::string command;
    Value args;
    std::string refusal;
  } cases[] = {
      {"ssh_task_run", object({{"input", object({{"workspaceId", ws}, {"taskId", lone_id}})}}),
       "validation error: SSH task run requires a connection"},
      {"ssh_task_get", object({{"workspaceId", ws}, {"taskId", std::string(129, 'x')}}),
       "validation error: invalid SSH task id"},
      {"ssh_tasks_list", object({{"workspaceId", "  "}}), "validation error: workspace id cannot be empty"},
      {"ssh_task_save", object({{"input", object({{"workspaceId", ws}, {"name", " "}})}}),
       "validation error: SSH task name must be between 1 and 128 characters"},
      {"ssh_tasks_reorder",
       object({{"input",
                object({{"workspaceId", ws}, {"taskIds", Value(core::json::Array{Value(lone_id), Value(lone_id)})}})}}),
       "validation error: "},
      {"ssh_task_run_log_read", object({{"workspaceId", ws}, {"runId", "no-such-run"}}), "not found: "},
      {"ssh_task_duplicate", object({{"workspaceId", ws}}), "invalid args `taskId` for command `ssh_task_duplicate`"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(call_with(c.command, c.args));
    EXPECT_TRUE(!why.empty() && why.starts_with(c.refusal)) << c.command << ": " << why;
  }
}

// Run rows name their log files; a delete removes those in the task log folder and no file
// that a link or ".." leads elsewhere.
TEST_F(SshTaskTest, DeleteRemovesOnlyLogsInsideTheTaskFolder) {
  connection_id = save_connection();
  auto task = save_task("logs", "echo x", connection_id);
  ASSERT_TRUE(task.ok) << task.text();
  const std::string task_id = at(task["task"], "id").as_string();
  // A real run comes first: it creates the log folder, and its row tells where that folder is.
  auto first = run(task_id);
  ASSERT_TRUE(first.ok) << first.text();
  EXPECT_EQ(at(finished_run(task_id, first["id"].as_string()), "status").as_string(), "success");
  const fs::path logs = fs::path(first["logPath"].as_string()).parent_path();

  // Both files lie outside the log folder and must survive; their paths in the rows below only
  // look as if they were inside it.
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside);
  for (const char* name : {"linked.log", "dotted.log"}) std::ofstream(outside / name) << "keep";
  // Through this link logs/away/linked.log reads as a path below the log folder, while the file
  // itself is outside/linked.log.
  fs::create_directory_symlink(outside, logs / "away");
  // The dotted path begins with the log folder too, then climbs two levels and goes down into
  // scratch/outside. All three paths must lead to existing files, or the check after the delete
  // would mean nothing.
  const struct {
    std::string id;
    fs::path path;
    bool removed;
  } rows[] = {
      {"run-inside", logs / "inside.log", true},
      {"run-linked", logs / "away" / "linked.log", false},
      {"run-dotted", logs / ".." / ".." / "scratch" / "outside" / "dotted.log", false},
  };
  std::ofstream(logs / "inside.log") << "drop";
  // The rows are written straight into the database, as ssh_task_run is given no log path to use.
  // They are marked finished, since a running one would block the delete.
  for (const auto& r : rows) {
    // Started now: a run older than the retention age goes at the next run's clean-up.
    ASSERT_TRUE(file->execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
                              "finished_at, error_message, log_path) VALUES (?1, ?2, ?3, NULL, 'success', "
                              "?5, ?5, NULL, ?4)",
                              {core::sqlite::Param(r.id), core::sqlite::Param(ws), core::sqlite::Param(task_id),
                               core::sqlite::Param(r.path.string()), core::sqlite::Param(core::time::now_rfc3339())}));
  }
  ASSERT_TRUE(task_call("ssh_task_delete", task_id).ok);
  // exists() follows links and "..", so for the two outer rows it looks at the files in outside. A
  // path that led nowhere would fail here as well.
  for (const auto& r : rows) EXPECT_EQ(fs::exists(r.path), !r.removed) << r.path;
  // The log of the real run goes along with the prepared one.
  EXPECT_FALSE(fs::exists(first["logPath"].as_string()));
  // Removes the link itself, not the folder it points to.
  fs::remove(logs / "away");
}

// A run whose log path is a FIFO (nothing ever writes it) is answered with a sentence: the
// read opens nothing it would wait on. The row is started now, or the first run's clean-up,
// which may come after the insert, removes it as older than the retention age.
TEST_F(SshTaskTest, ALogThatIsNoFileIsAnsweredWithASentence) {
  connection_id = save_connection();
  auto task = save_task("fifo", "echo x", connection_id);
  ASSERT_TRUE(task.ok) << task.text();
  const std::string task_id = at(task["task"], "id").as_string();
  auto first = run(task_id);
  ASSERT_TRUE(first.ok) << first.text();
  EXPECT_EQ(at(finished_run(task_id, first["id"].as_string()), "status").as_string(), "success");
  // The FIFO lies in the log folder beside the first run's log, so its place is in order and only
  // its kind is wrong.
  const fs::path fifo = fs::path(first["logPath"].as_string()).parent_path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(file->execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
                            "finished_at, error_message, log_path) VALUES ('run-fifo', ?1, ?2, NULL, 'success', "
                            "?4, ?4, NULL, ?3)",
                            {core::sqlite::Param(ws), core::sqlite::Param(task_id), core::sqlite::Param(fifo.string()),
                             core::sqlite::Param(core::time::now_rfc3339())}));

  // Dispatched by hand with a responder that can be asked for its count of answers, so the test
  // can stop waiting and report a read that hangs.
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(
      dispatcher->dispatch({"ssh_task_run_log_read", object({{"workspaceId", ws}, {"runId", "run-fifo"}}), responder}));
  // Far longer than the read takes; a read that waits on the FIFO waits for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (responder->answers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Fixed before the reader is let go below; an answer that comes only after that must still count
  // as a failure.
  const bool answered = responder->answers() > 0;
  if (!answered) {
    // A writer that opens and closes lets a reader waiting in open() go.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Collected before the assertions, so that a failing test does not return while the read is
  // still under way.
  auto answer = responder->wait();
  ASSERT_TRUE(answered) << "the read of a FIFO log waited";
  ASSERT_TRUE(answer.has_value());
  // Put back into an Answer so that refusal() and text() work on it as on any other call.
  Answer log{answer->first, std::move(answer->second)};
  EXPECT_NE(refusal(log).find("failed to read SSH task log: it is not a regular file"), std::string::npos)
      << log.text();
  // Removing the FIFO only unlinks its name and opens nothing, so it cannot wait.
  fs::remove(fifo);
}

}  // namespace
}  // namespace ostrel::desktop::testing
