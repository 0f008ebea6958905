// SSH task rows and runs: saving and loading tasks, then runs of command steps on the
// loopback OpenSSH server with their events, log files, cancellation, retention and orphans.
#include <pwd.h>

#include <sstream>

#include "task_run_fixture.hpp"

namespace ostrel::ssh {
namespace {

using namespace task_testing;

// From the second half on, all changes go through one transaction that is never committed, so the
// later checks read through tx or the returned values.
TEST_F(TaskRunTest, SaveReorderDuplicateAndDelete) {
  const std::string a = save({command("echo a")}, "A");
  const std::string b = save({command("echo b"), command("echo {{x}}")}, "B");
  auto detail = service().get_task("w1", b).value();
  ASSERT_EQ(detail.steps.size(), 2u);
  // The step was saved without a name, so it gets one from its kind and its place, counted from 1.
  EXPECT_EQ(detail.steps[1].name, "Command 2");
  EXPECT_EQ(detail.detected_inputs, std::vector<std::string>{"x"});

  auto tx = db_->begin().value();
  auto ctx = core::domain::CommandContext::local("test");
  // Saving the stored state again changes nothing.
  SshTaskSaveInput same;
  // The id makes this save an update of B instead of a new task.
  same.id = b;
  same.workspace_id = "w1";
  same.name = "B";
  same.default_connection_id = "c1";
  // The configurations as they were supplied (a save compares with the stored text).
  same.steps = {command("echo b"), command("echo {{x}}")};
  for (std::size_t i = 0; i < 2; ++i) {
    // The stored ids tie each supplied step to its row, so that the save can find both of them
    // unchanged.
    same.steps[i].id = detail.steps[i].id;
    same.steps[i].position = static_cast<std::int64_t>(i);
  }
  auto unchanged = SshService::save_task_on(*tx, ctx, same);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_TRUE(unchanged->mutations.empty());
  same.steps.pop_back();
  auto dropped = SshService::save_task_on(*tx, ctx, same);
  // Only the second step is gone and the first is as stored, so one deletion is the whole change.
  ASSERT_EQ(dropped->mutations.size(), 1u);
  EXPECT_EQ(dropped->mutations[0].operation, core::domain::DomainOperation::Delete);

  auto reordered = SshService::reorder_tasks_on(*tx, ctx, "w1", {b, a});
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(reordered->value[0].id, b);
  // The tasks were saved as A, B; putting B first moves both, hence two mutations.
  EXPECT_EQ(reordered->mutations.size(), 2u);
  EXPECT_EQ(SshService::reorder_tasks_on(*tx, ctx, "w1", {b, b}).error().message(),
            "validation error: SSH task reorder cannot contain duplicate task ids");
  auto copy = SshService::duplicate_task_on(*tx, ctx, "w1", b);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->value.task.name, "B Copy");
  // A and B hold the places 0 and 1, so the copy is added at the end with 2.
  EXPECT_EQ(copy->value.task.sort_order, 2);
  auto deleted = service().delete_task_on(*tx, ctx, "w1", a);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The task's own mutation is the last in the list; others may come before it.
  EXPECT_EQ(deleted->mutations.back().key.entity_id, a);
  EXPECT_EQ(SshService::get_task_on(*tx, "w1", a).error().message(), "not found: SSH task");
}

// Five steps run in order and the fourth fails. It does not carry continueOnError, so the run ends
// there and the fifth step leaves neither an event nor a log line.
TEST_F(TaskRunTest, CommandStepsWithInputsStopAtTheFirstFailure) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  // The name holds a quote and a space, so the step reaches the directory only if the path is
  // quoted correctly for the shell.
  const fs::path dir = logs_.path() / "it's dir";
  fs::create_directories(dir);
  // Commands run under the server's account, which may differ from the one running the test and
  // must still be able to enter these directories.
  fs::permissions(logs_.path(), fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  const std::string task_id = save({command("echo hello {{who}}; echo oops >&2"), command("pwd", dir.string()),
                                    command("echo token {{token}}"), command("exit 3"), command("echo never")});
  auto started = run(task_id, {{"who", "world"}, {"token", "s3cr3t-value"}}, true, {"token"});
  EXPECT_EQ(started.status, "running");
  const auto done = wait_finished(started);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error_message, std::optional<std::string>("Command exited with status 3"));

  // The command event shows the line after inputs are filled in and the directory change is put in
  // front. The quote in "it's dir" appears as '\'' there: the quoted text is closed, an escaped
  // quote added and the text opened again.
  const std::vector<std::string> expected = {
      "run running -",
      "step running -",
      "output command $ echo hello world; echo oops >&2\n",
      "output stdout hello world\n",
      "output stderr oops\n",
      "step success -",
      "step running -",
      "output command $ cd -- '" + logs_.path().string() + "/it'\\''s dir' && pwd\n",
      "output stdout " + dir.string() + "\n",
      "step success -",
      "step running -",
      "output command $ echo token <redacted>\n",
      "output stdout token <redacted>\n",
      "step success -",
      "step running -",
      "output command $ exit 3\n",
      "step failed Command exited with status 3",
      "run failed Command exited with status 3",
  };
  // The first step's two streams travel apart over the channel: either may come first.
  std::vector<std::string> events = event_summary();
  // Indexes 3 and 4 are the stdout and stderr lines of the first step. Only their exact reversal
  // is put right; any other difference still fails the comparison below.
  if (events.size() > 4 && events[3] == expected[4] && events[4] == expected[3]) std::swap(events[3], events[4]);
  EXPECT_EQ(events, expected);

  auto log = service().read_task_run_log("w1", started.id);
  ASSERT_TRUE(log) << log.error().message();
  // The searches start at the bracket that closes a line's prefix, so they do not depend on what
  // the prefix holds.
  EXPECT_NE(log->find("] run running\n"), std::string::npos) << *log;
  EXPECT_NE(log->find("] stdout hello world\n"), std::string::npos) << *log;
  EXPECT_NE(log->find("] step 'Command 4' failed: Command exited with status 3\n"), std::string::npos) << *log;
  EXPECT_EQ(log->find("s3cr3t-value"), std::string::npos) << *log;
  EXPECT_EQ(log->find("never"), std::string::npos) << *log;

  // Starting a run also records the connection it used in the task's local binding.
  auto binding = service().get_task("w1", task_id)->local_binding;
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->last_used_connection_id, std::optional<std::string>("c1"));
}

// A run held to the target its caller confirmed starts only while the connection it reads
// still reaches that; otherwise nothing is recorded and nothing runs.
TEST_F(TaskRunTest, ARunHeldToATargetStartsOnlyWhileTheConnectionReachesIt) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const std::string task_id = save({command("echo held")});
  auto connection = service().get_connection("w1", "c1");
  ASSERT_TRUE(connection) << connection.error().message();
  const Value asked = core::models::connection_target(*connection);
  core::models::SshTaskRunInput input;
  input.workspace_id = "w1";
  input.task_id = task_id;
  // Each round takes the real target and changes a single key, so a difference in any one of these
  // five must be enough for a refusal. The host is compared as given: "localhost" does not pass
  // for 127.0.0.1.
  for (const auto& [key, value] : {std::pair<const char*, Value>{"host", Value("localhost")},
                                   {"port", Value(std::uint64_t{1})},
                                   {"username", Value("root")},
                                   {"authKind", Value("password")},
                                   {"keyPath", Value(nullptr)}}) {
    Value elsewhere = asked;
    elsewhere.insert(key, value);
    input.expected_target = elsewhere;
    auto refused = service().run_task(input, false);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::RowConflict) << key;
  }
  // The refusals came before a row was written, so the task has no runs at all.
  EXPECT_TRUE(service().list_task_runs("w1", task_id)->empty());
  // The unchanged target is accepted, which shows that the refusals above came from the changed
  // key and not from holding a run to a target.
  input.expected_target = asked;
  auto started = service().run_task(input, false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(wait_finished(*started).status, "success");
}

// The format prints each argument on a line of its own, so a value that was split, expanded or run
// by the shell would change the output. The touch in each value would also leave the marker file
// behind.
TEST_F(TaskRunTest, AgentInputsReachTheCommandAsLiterals) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path marker = logs_.path() / "pwned";
  fs::permissions(logs_.path(), fs::perms::all);
  const std::string task_id = save({command("printf '%s\\n' {{a}} {{v}}")});
  const std::string touch = "touch " + marker.string();
  // The value of a, then of v. A value that reads like a placeholder stays that text.
  for (const auto& [a, v] : std::vector<std::pair<std::string, std::string>>{{"-", "$(" + touch + ")"},
                                                                             {"-", "x; " + touch},
                                                                             {"-", "'; " + touch + " #"},
                                                                             {"{{v}}", "$(" + touch + ")"},
                                                                             {"'{{v}}'", "$(" + touch + ")"}}) {
    SCOPED_TRACE(a + " " + v);
    {
      core::MutexLock lock(mu_);
      // Events of the previous pair must go, since "-" is the value of a in several rounds and the
      // search below would find the old line.
      events_.clear();
    }
    const auto done = wait_finished(run(task_id, {{"a", a}, {"v", v}}, false));
    EXPECT_EQ(done.status, "success");
    EXPECT_FALSE(fs::exists(marker));
    // One output event per line: both values come back as they were given.
    const auto summary = event_summary();
    const auto first = std::find(summary.begin(), summary.end(), "output stdout " + a + "\n");
    ASSERT_NE(first, summary.end()) << ::testing::PrintToString(summary);
    // Guards the dereference below: the line of a might be the last event.
    ASSERT_NE(first + 1, summary.end());
    EXPECT_EQ(*(first + 1), "output stdout " + v + "\n");
  }
}

TEST_F(TaskRunTest, SecretInputsAreRedactedInEveryFormTheyTake) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  // The quote inside the secret gives it several spellings: s3cr'et as printed by the commands,
  // and s3cr'\''et once quoted for the shell. Hiding the plain spelling alone would leave the
  // command lines readable.
  const std::string secret = "s3cr'et";
  const fs::path dir = logs_.path() / secret;
  // The directory is named after the secret, so that cd succeeds and pwd prints the plain value.
  fs::create_directories(dir);
  fs::permissions(logs_.path(), fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  // Quoted as one word in the command, escaped inside the quoted working directory.
  const std::string task_id = save({command("echo {{token}}"), command("pwd", (logs_.path() / "{{token}}").string())});
  const auto started = run(task_id, {{"token", secret}}, false, {"token"});
  const auto done = wait_finished(started);
  ASSERT_EQ(done.status, "success") << done.error_message.value_or("");
  // In the first command the whole quoted word is replaced, its quotes included. In the second the
  // secret is only part of a quoted path, so the outer quotes stay.
  const std::vector<std::string> expected = {
      "run running -",
      "step running -",
      "output command $ echo <redacted>\n",
      "output stdout <redacted>\n",
      "step success -",
      "step running -",
      "output command $ cd -- '" + logs_.path().string() + "/<redacted>' && pwd\n",
      "output stdout " + logs_.path().string() + "/<redacted>\n",
      "step success -",
      "run success -",
  };
  EXPECT_EQ(event_summary(), expected);
  auto log = service().read_task_run_log("w1", started.id);
  ASSERT_TRUE(log) << log.error().message();
  // Looks for the part before the quote, which is the same in every spelling, so no way of
  // escaping the rest can hide a leak.
  EXPECT_EQ(log->find("s3cr"), std::string::npos) << *log;
  EXPECT_NE(log->find("<redacted>"), std::string::npos) << *log;
}

// Each command is stopped twice, once by a cancel and once by its time limit, and afterwards no
// process with the case's text may be left on the server. The cases cover processes that ignore
// TERM, hold the channel open or have let go of it.
TEST_F(TaskRunTest, CancelAndTimeoutEndTheCommandsWholeProcessGroup) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  // Makes the searched text differ between test processes that may share a server.
  const std::string tag = std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
  struct Case {
    const char* what;
    // The command, with {0} for a text unique to the case; every process it starts has
    // "{0}" in its command line ("sleep 30.{0}": about 30 s, should a stop fail).
    const char* command;
  };
  // The lines go through fmt::format, so a literal brace in them would have to be doubled. The
  // loop's ": loop{0}" does nothing but put the text into the shell's command line, as its short
  // sleeps do not carry it; 150 rounds of 0.2 s bound it to about 30 s. In the third case the
  // shell ends at once, but its child keeps the output open.
  const Case cases[] = {
      {"TERM ignored", "trap '' TERM; sleep 30.{0}"},
      {"a loop that ignores TERM",
       ": loop{0}; trap '' TERM; i=0; while [ $i -lt 150 ]; do sleep 0.2; i=$((i + 1)); done"},
      {"a background child holding the channel", "sleep 30.{0} & echo started"},
      {"a background child that ignores TERM, detached from the channel",
       "(trap '' TERM; exec sleep 31.{0}) </dev/null >/dev/null 2>&1 & sleep 32.{0}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool by_cancel : {true, false}) {
      const std::string unique = tag + std::to_string(n++);
      const std::string line = fmt::format(fmt::runtime(c.command), unique);
      SCOPED_TRACE(std::string(c.what) + (by_cancel ? ", cancelled" : ", timed out"));
      {
        core::MutexLock lock(mu_);
        events_.clear();
      }
      // The command says it has started on its output, which stays in the run's events: a
      // look at the server's processes could come after a short time-out had already ended them.
      const std::string marker = "up" + unique;
      // The limit of 300 s keeps a time-out from ending the run that is to be cancelled. Both
      // variants continue on error: a timed-out step is followed by "echo after" and the run
      // succeeds, while a cancel ends the run all the same.
      const std::string task_id =
          save({command("echo " + marker + "; " + line, {}, by_cancel ? 300 : 3, true), command("echo after")});
      const auto started = run(task_id);
      const std::string pattern = unique;
      const auto saw_marker = [&] {
        const auto summary = event_summary();
        return std::any_of(summary.begin(), summary.end(), [&](const std::string& e) {
          // Only stdout events count. The "output command" event shows the command line, marker
          // included, and so proves nothing about the command having started.
          return e.starts_with("output stdout") && e.find(marker) != std::string::npos;
        });
      };
      bool up = false;
      for (int i = 0; i < 600 && !(up = saw_marker()); ++i) std::this_thread::sleep_for(50ms);
      // FAIL returns from the test, so the run is first cancelled and awaited; it would otherwise
      // go on while the fixture is taken down.
      if (!up) {
        (void)service().cancel_task_run("w1", started.id);
        (void)wait_finished(started);
        FAIL() << "the command never started: " << ::testing::PrintToString(event_summary());
      }
      if (by_cancel) {
        // Nothing ends it on its own: cancelled only once its processes run.
        for (int i = 0; i < 200 && !remote_process_alive(pattern); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(remote_process_alive(pattern));
      }
      if (by_cancel) {
        auto cancelled = service().cancel_task_run("w1", started.id);
        ASSERT_TRUE(cancelled) << cancelled.error().message();
        // A cancel only asks for the stop: the row it returns still says "running", and the final
        // status comes with wait_finished.
        EXPECT_EQ(cancelled->status, "running");
        // The run belongs to w1, so a cancel from another workspace gets the answer for an unknown
        // run.
        EXPECT_EQ(service().cancel_task_run("w2", started.id).error().message(), "not found: running SSH task");
      }
      const auto done = wait_finished(started);
      // Once a run has finished there is nothing to cancel, even from its own workspace.
      EXPECT_EQ(service().cancel_task_run("w1", started.id).error().message(), "not found: running SSH task");
      EXPECT_EQ(done.status, by_cancel ? "cancelled" : "success");  // the timed-out step continues on error
      const auto summary = event_summary();
      // Exactly one such event is expected, so a stop that is reported twice fails too.
      EXPECT_EQ(std::count(summary.begin(), summary.end(),
                           by_cancel ? "step cancelled -" : "step failed Command timed out after 3 seconds"),
                1)
          << ::testing::PrintToString(summary);
      EXPECT_EQ(summary.back(), by_cancel ? "run cancelled -" : "run success -");
      // The stop has sent its KILL before the step ended: nothing of the command is left.
      for (int i = 0; i < 20 && remote_process_alive(pattern); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(remote_process_alive(pattern)) << remote("ps -o pid,pgid,stat,args -u \"$(id -u)\"").output;
      // The group id line never reaches the output.
      for (const auto& e : summary) EXPECT_EQ(e.find("ostrel-run-"), std::string::npos) << e;
    }
  }
}

// A shell reports a child ended by signal n as status 128 + n, so 130 could mean INT, 137 KILL and
// 143 TERM. A plain exit with such a number must still be reported as a status, and only a real
// signal as a signal, then without an exit code.
TEST_F(TaskRunTest, ExitStatusesAndSignalsAreToldApart) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  struct Case {
    const char* command;
    const char* error;
    std::optional<std::int32_t> exit_code;
  };
  const Case cases[] = {
      {"exit 130", "Command exited with status 130", 130},
      {"exit 129", "Command exited with status 129", 129},
      {"exit 143", "Command exited with status 143", 143},
      {"exit 159", "Command exited with status 159", 159},
      {"exit 255", "Command exited with status 255", 255},
      {"sh -c 'exit 137'", "Command exited with status 137", 137},
      {"kill -INT $$", "Command terminated by signal INT", std::nullopt},
      {"kill -KILL $$", "Command terminated by signal KILL", std::nullopt},
      {"echo out; echo err >&2; kill -TERM $$", "Command terminated by signal TERM", std::nullopt},
  };
  std::vector<SshTaskStepInput> steps;
  // Every case fails, so each continues on error to let the next one run; the closing echo then
  // lets the run succeed.
  for (const auto& c : cases) steps.push_back(command(c.command, {}, 300, true));
  steps.push_back(command("echo done"));
  const auto done = wait_finished(run(save(std::move(steps))));
  EXPECT_EQ(done.status, "success");
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> failures;
  {
    core::MutexLock lock(mu_);
    for (const auto& e : events_) {
      const auto& o = e.as_object();
      // The kind is tested first, so the status is looked up only in step events.
      if (o.find("kind")->as_string() != "step" || o.find("status")->as_string() != "failed") continue;
      // An exitCode that is absent and one that is null both count as no code.
      const Value* code = o.find("exitCode");
      failures.emplace_back(o.find("error")->as_string(), code && !code->is_null()
                                                              ? std::optional<std::int32_t>(code->as_i64().value())
                                                              : std::nullopt);
    }
  }
  // Must be fatal: the loop below pairs failures with cases by index, relying on steps having run
  // in the order of the table.
  ASSERT_EQ(failures.size(), std::size(cases)) << ::testing::PrintToString(event_summary());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(failures[i].first, cases[i].error) << cases[i].command;
    EXPECT_EQ(failures[i].second, cases[i].exit_code) << cases[i].command;
  }
  const auto summary = event_summary();
  EXPECT_NE(std::find(summary.begin(), summary.end(), "output stdout out\n"), summary.end());
  EXPECT_NE(std::find(summary.begin(), summary.end(), "output stderr err\n"), summary.end());
}

// Runs the same six steps once per login shell, by pointing connection c1 at another account each
// time, and expects the same results from all of them.
TEST_F(TaskRunTest, StepsReportWhatTheirLineDidUnderEveryLoginShell) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_SHELL_USERS");
  auto users = testing::shell_users();
  std::vector<std::string> shells;
  for (const auto& [shell, user] : users) shells.push_back(shell);
  // The exact list is demanded so that a server set up without one of the shells fails the test
  // instead of quietly testing less.
  EXPECT_EQ(shells, (std::vector<std::string>{"dash", "zsh", "ash", "fish", "tcsh", "csh", "rbash"}));
  users.emplace_back("bash", env("OSTREL_TEST_SSH_USER").value_or("u"));
  // zsh's start-up file writes a long standard error text without a line feed before every
  // command. The same bytes each time, put in place by a rename: runs may overlap.
  const std::string noise(300, 'n');
  {
    const passwd* pw = ::getpwnam("ostrelsh-zsh");
    // Fatal because the home directory is read from pw next.
    ASSERT_NE(pw, nullptr);
    const fs::path rc = fs::path(pw->pw_dir) / ".zshenv";
    // The temporary file lies beside its target, so the rename stays within one file system and
    // replaces .zshenv in one step.
    const fs::path tmp = rc.string() + "." + std::to_string(::getpid());
    // The unnamed stream is destroyed at the end of this statement, so the text is written out and
    // the file closed before the rename.
    std::ofstream(tmp) << "printf '%s' " << noise << " >&2\n";
    fs::rename(tmp, rc);
  }
  struct Step {
    const char* command;
    // The failure's text, or empty for success; "*" is any failure.
    const char* error;
  };
  // The unknown command is held only to failing with some exit status, not to a certain number. If
  // cat were left waiting for input, it would run into its limit of 10 s and fail instead of
  // succeeding.
  const Step steps[] = {
      {"echo hi", ""},
      {"exit 3", "Command exited with status 3"},
      {"exit 0", ""},
      // Standard input ends at once.
      {"cat", ""},
      {"no-such-ostrel-command", "*"},
      // {0}: a text unique to the run. The stop ends it, whatever the shell.
      {"sleep 30.{0}", "Command timed out after 2 seconds"},
  };
  for (const auto& [shell, user] : users) {
    SCOPED_TRACE(shell);
    // Only the user name changes; the key path in config_json stays, so every one of these
    // accounts has to accept the same key.
    ASSERT_TRUE(db_->execute("UPDATE ssh_connections SET username = ?1 WHERE connection_id = 'c1'", {Param(user)}));
    {
      core::MutexLock lock(mu_);
      events_.clear();
    }
    const std::string unique = std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
    std::vector<SshTaskStepInput> inputs;
    for (const auto& step : steps) {
      // Lines without {0} come out unchanged, as fmt ignores an argument that is not used.
      const std::string line = fmt::format(fmt::runtime(step.command), unique);
      // The sleep gets the 2 s that its expected message names. All steps continue on error, so
      // the failures in the middle do not end the run.
      inputs.push_back(command(line, {}, line.starts_with("sleep") ? 2 : 10, true));
    }
    const auto started = run(save(std::move(inputs), "Shell " + shell));
    const auto done = wait_finished(started);
    EXPECT_EQ(done.status, "success");
    std::vector<std::string> results;
    std::vector<std::string> stdout_lines;
    for (const auto& e : event_summary()) {
      EXPECT_EQ(e.find("ostrel-run-"), std::string::npos) << e;
      // Keeps just the outcome of each step, which gives one entry per step in the order of the
      // table.
      if (e.starts_with("step ") && e != "step running -") results.push_back(e);
      // 14 is the length of "output stdout ", and of "output stderr " below.
      if (e.starts_with("output stdout ")) stdout_lines.push_back(e.substr(14));
      // The start-up noise has no line feed, so it runs together with whatever follows on standard
      // error. It must still arrive at the front of the text, with nothing of the group id line in
      // it.
      if (e.starts_with("output stderr ") && shell == "zsh") EXPECT_TRUE(e.substr(14).starts_with(noise)) << e;
    }
    ASSERT_EQ(results.size(), std::size(steps)) << ::testing::PrintToString(event_summary());
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      const std::string want = steps[i].error;
      if (want.empty()) {
        EXPECT_EQ(results[i], "step success -") << steps[i].command;
      } else if (want == "*") {
        EXPECT_TRUE(results[i].starts_with("step failed Command exited with status ")) << results[i];
      } else {
        EXPECT_EQ(results[i], "step failed " + want) << steps[i].command;
      }
    }
    // "echo hi" is the only step that prints to standard output, so any further line here would
    // come from the way commands are started or from the shell itself.
    EXPECT_EQ(stdout_lines, std::vector<std::string>{"hi\n"});
    auto log = service().read_task_run_log("w1", started.id);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->find("ostrel-run-"), std::string::npos) << *log;
    EXPECT_EQ(log->find("PPID"), std::string::npos) << *log;
    for (int i = 0; i < 20 && remote_process_alive(unique); ++i) std::this_thread::sleep_for(100ms);
    // Lists the processes of all accounts, since the step ran as the shell's user while remote
    // logs in as the usual one.
    EXPECT_FALSE(remote_process_alive(unique)) << remote("ps -o pid,pgid,stat,args -e").output;
  }
}

// The first step writes 70000 bytes without a line feed. The first 65536 arrive as one stdout
// event, the other 4464 are dropped and a note on stderr says so. The cut does not fail the step.
TEST_F(TaskRunTest, LargeOutputIsCutAndSignalsAreReported) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const std::string task_id = save({command("head -c 70000 /dev/zero | tr '\\0' x", {}, 300, true),
                                    command("sh -c 'kill -USR1 $$'", {}, 300, true), command("kill -TERM $$")});
  const auto done = wait_finished(run(task_id));
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error_message, std::optional<std::string>("Command terminated by signal TERM"));
  const auto summary = event_summary();
  EXPECT_NE(std::find(summary.begin(), summary.end(), "output stdout " + std::string(65536, 'x')), summary.end());
  EXPECT_NE(std::find(summary.begin(), summary.end(), "output stderr \n[command output truncated]\n"), summary.end());
  EXPECT_NE(std::find(summary.begin(), summary.end(), "step failed Command terminated by signal USR1"), summary.end())
      << ::testing::PrintToString(summary);
}

// Checks three things in turn on hand-written rows: the limit on finished runs, the failing of
// orphans, and the clearing of what is then finished. The counts of each part build on the rows
// the part before it left.
TEST_F(TaskRunTest, RetentionKeepsTheNewestHundredAndOrphansAreFailed) {
  const std::string task_id = save({command("true")});
  // The id "probe" serves only to learn the directory in which the service keeps its logs.
  const fs::path dir = service().task_log_path("probe").value().parent_path();
  auto insert = [&](const std::string& id, const std::string& status, const std::string& started) {
    const fs::path log = dir / (id + ".log");
    std::ofstream(log) << "x";
    ASSERT_TRUE(db_->execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
                             "log_path) VALUES (?1, 'w1', ?2, 'c1', ?3, ?4, ?5)",
                             {Param(id), Param(task_id), Param(status), Param(started), Param(log.string())}));
  };
  const std::string now = core::time::now_rfc3339();
  // The zero padding makes the order of the ids as text equal to their order as numbers, which
  // decides here because all 102 rows share one start time.
  for (int i = 0; i < 102; ++i) insert(fmt::format("run-{:03}", i), "success", now);
  insert("run-old", "failed", "2020-01-01T00:00:00+00:00");
  insert("run-live", "running", "2000-01-01T00:00:00+00:00");
  // Started at the same instant: the greater id counts as newer, so run-000 and run-001 go.
  auto removed = service().cleanup_task_retention("w1", task_id);
  ASSERT_TRUE(removed) << removed.error().message();
  // There are 103 finished rows, 102 numbered ones and run-old, so three go to leave 100. run-live
  // has the earliest start of all but is neither counted nor removed, because it is running.
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_run WHERE status <> 'running'"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_run WHERE id IN ('run-000', 'run-001', 'run-old')"), 0);
  EXPECT_FALSE(fs::exists(dir / "run-000.log"));
  EXPECT_TRUE(fs::exists(dir / "run-live.log"));

  // A running row whose log someone holds stays; one nobody holds is an orphan.
  insert("run-held", "running", now);
  // The writer stays open to the end of the test. Its hold on the log is what tells run-held from
  // run-live, whose row says "running" just the same.
  auto writer = task::TaskLogWriter::create((dir / "run-held.log").string());
  ASSERT_TRUE(writer);
  EXPECT_EQ(service().fail_orphaned_task_runs().value(), 1u);
  EXPECT_EQ(service().get_task_run("w1", "run-live")->error_message,
            std::optional<std::string>(SshService::kOrphanedRunMessage));
  EXPECT_EQ(service().get_task_run("w1", "run-held")->status, "running");

  auto cleared = service().clear_task_runs("w1", task_id);
  ASSERT_TRUE(cleared);
  // The 100 runs kept above and run-live, which now counts as failed, make 101. run-held is still
  // running, so its row and log stay.
  EXPECT_EQ(cleared->deleted_runs, 101u);
  EXPECT_EQ(cleared->deleted_logs, 101u);
  EXPECT_TRUE(fs::exists(dir / "run-held.log"));
}

// A clear takes the finished runs of one task, or of every task of the workspace, with their
// logs; running rows stay.
TEST_F(TaskRunTest, ClearingRunsTakesTheFinishedOnesOfItsScope) {
  const std::string first = save({command("true")}, "First");
  const std::string second = save({command("true")}, "Second");
  const fs::path dir = service().task_log_path("probe").value().parent_path();
  // Writes a row together with its log file, so that a clear can be checked for both.
  auto insert = [&](const std::string& id, const std::string& task_id, const std::string& status) {
    const fs::path log = dir / (id + ".log");
    std::ofstream(log) << "x";
    ASSERT_TRUE(db_->execute(
        "INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
        "log_path) VALUES (?1, 'w1', ?2, 'c1', ?3, ?4, ?5)",
        {Param(id), Param(task_id), Param(status), Param(core::time::now_rfc3339()), Param(log.string())}));
  };
  insert("first-done", first, "success");
  insert("first-failed", first, "failed");
  insert("second-done", second, "success");
  insert("second-live", second, "running");
  std::ofstream(dir / "stray.log") << "x";  // no run names it

  auto cleared = service().clear_task_runs("w1", first);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(cleared->deleted_runs, 2u);
  EXPECT_EQ(cleared->deleted_logs, 2u);
  EXPECT_FALSE(fs::exists(dir / "first-done.log"));
  EXPECT_TRUE(fs::exists(dir / "second-done.log"));
  // What remains is second-done, which belongs to the other task, and second-live.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_run"), 2);

  // Without a task id the clear covers the whole workspace, where second-done is the only finished
  // run left.
  cleared = service().clear_task_runs("w1", std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(cleared->deleted_runs, 1u);
  EXPECT_EQ(cleared->deleted_logs, 1u);
  EXPECT_FALSE(fs::exists(dir / "second-done.log"));
  EXPECT_TRUE(fs::exists(dir / "second-live.log"));
  // A clear removes the logs its deleted rows name; it does not sweep the directory.
  EXPECT_TRUE(fs::exists(dir / "stray.log"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_run WHERE id = 'second-live'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_run"), 1);
}

// Reads logs at and just over the display limit, one without a file, and two whose stored path is
// refused. Every row is inserted directly, which allows paths that the service would not have
// chosen.
TEST_F(TaskRunTest, RunLogReadingLimits) {
  const std::string task_id = save({command("true")});
  const fs::path dir = service().task_log_path("probe").value().parent_path();
  struct Case {
    std::string id;
    std::string path;
    std::string content;
    std::string expected;
  };
  // One byte below 2 MiB (2097152), so that the next character decides what happens at the limit.
  const std::string head(2097151, 'a');
  // "exact" fills the limit to the byte and comes back whole. "cut" ends in a two-byte character,
  // 2097153 bytes in all, so the limit splits it; the half left over is shown as U+FFFD, followed
  // by the note. "upper" lies in the right directory but its extension is not in lower case, and
  // "outside" lies two levels above.
  const std::vector<Case> cases = {
      {"exact", (dir / "exact.log").string(), head + "b", head + "b"},
      {"cut", (dir / "cut.log").string(), head + "\xC3\xA9", head + "\xEF\xBF\xBD\n[log truncated for display]\n"},
      {"gone", (dir / "gone.log").string(), "", ""},
      {"upper", (dir / "upper.LOG").string(), "x",
       "validation error: SSH task log path is outside the allowed directory"},
      {"outside", (logs_.path() / "x.log").string(), "x",
       "validation error: SSH task log path is outside the allowed directory"},
  };
  for (const auto& c : cases) {
    // For "gone" no file is written, and reading its log gives empty text instead of an error.
    if (!c.content.empty()) std::ofstream(c.path, std::ios::binary) << c.content;
    ASSERT_TRUE(db_->execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) "
                             "VALUES (?1, 'w1', ?2, 'success', ?3, ?4)",
                             {Param(c.id), Param(task_id), Param(core::time::now_rfc3339()), Param(c.path)}));
    auto read = service().read_task_run_log("w1", c.id);
    // Compares the text or the error message, whichever came back, so one table serves both
    // outcomes.
    EXPECT_EQ(read ? *read : read.error().message(), c.expected) << c.id;
  }
  // An id of blanks counts as none and is refused as invalid input, not reported as an unknown
  // run.
  EXPECT_EQ(service().read_task_run_log("w1", "  ").error().message(), "validation error: run id is required");
  // The run exists, but in w1; asked for from w2 it is not found.
  EXPECT_EQ(service().read_task_run_log("w2", "exact").error().message(), "not found: SSH task run");
}

}  // namespace
}  // namespace ostrel::ssh
