// One-shot commands: the two validators, the output cap, the activity kind, and runs against
// the test sshd (output cap edge, standard error, exit status, read limit, redaction).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ostrel/core/text.hpp"
#include "ostrel/ssh/one_shot.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;

// One row for either validator. The error text must match in full; for a row that passes, the
// expected value is the command itself with its outer blanks trimmed, so no separate column is
// needed.
struct ValidationCase {
  std::string command;
  std::string error;  // "" when it passes
};

// Several rows would break more than one rule, so they also pin which error wins. The path in
// `/usr/bin/uptime` is reported as a path, not as an unknown utility, and `$HOME;x` names `$`
// rather than the later `;`. The subcommand position differs by tool: systemctl accepts a flag
// before `status`, while kubectl refuses `-n x get` because its subcommand must come first.
TEST(OneShotValidation, DiagnosticAllowlistSubcommandsAndCharacters) {
  const std::vector<ValidationCase> cases = {
      {"  uptime  ", ""},
      {"tail -n 5 /var/log/syslog", ""},
      {"df -h %,=:", ""},
      {"docker logs web", ""},
      {"systemctl --no-pager status ssh", ""},
      {"journalctl -u ssh -n 50", ""},
      {"", "ssh diagnostic command cannot be empty"},
      {std::string(513, 'a'), "ssh diagnostic command must be 512 characters or fewer"},
      {"uptime\tx", "ssh diagnostic command cannot contain control characters"},
      {"ls\xc2\x85x", "ssh diagnostic command cannot contain control characters"},
      {"ls | cat", "ssh diagnostic command cannot contain the shell metacharacter `|`"},
      {"echo $HOME;x", "ssh diagnostic command cannot contain the shell metacharacter `$`"},
      {"ls `id`", "ssh diagnostic command cannot contain the shell metacharacter ```"},
      {"/usr/bin/uptime", "ssh diagnostic command must be a bare allowlisted utility (no path)"},
      {"Uptime", "`Uptime` is not an allowed read-only diagnostic command"},
      {"rm x", "`rm` is not an allowed read-only diagnostic command"},
      {"docker", "docker/podman diagnostics are limited to read-only subcommands placed first (ps, logs, inspect, "
                 "images, stats, ...)"},
      {"podman run x",
       "docker/podman diagnostics are limited to read-only subcommands placed first (ps, logs, inspect, "
       "images, stats, ...)"},
      {"kubectl -n x get pods",
       "kubectl diagnostics are limited to read-only subcommands placed first (get, describe, logs, top, ...)"},
      {"systemctl restart ssh",
       "systemctl diagnostics are limited to read-only subcommands (status, is-active, show, list-units, ...)"},
      {"systemctl --user", "systemctl diagnostics are limited to read-only subcommands (status, is-active, show, "
                           "list-units, ...)"},
      {"journalctl --vacuum-size=1M", "journalctl diagnostics cannot use log-management flags"},
      {"journalctl --rotate", "journalctl diagnostics cannot use log-management flags"},
  };
  // The first check in each branch is fatal because the next line reads the value or the error,
  // which exists only on that side. One wrong row therefore ends the loop, and the streamed
  // command tells which row it was.
  for (const auto& c : cases) {
    auto r = one_shot::validate_diagnostic_command(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().message();
      EXPECT_EQ(*r, std::string(core::text::trim(c.command)));
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().kind(), core::ErrorKind::Validation);
      EXPECT_EQ(r.error().text(), c.error) << c.command;
    }
  }
  // 512 characters of two bytes each pass: lengths count characters.
  std::string wide = "ls ";
  // 3 + 509 = 512 characters, but 3 + 1018 = 1021 bytes. A limit that counted bytes would reject
  // this line.
  for (int i = 0; i < 509; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(one_shot::validate_diagnostic_command(wide));
}

// The line is free to chain, pipe and expand, as the first row does; only blank, overlong or
// control-character input is refused. A row of blanks and a tab counts as empty, not as a control
// character, so outer whitespace is trimmed away before it can be judged as content.
TEST(OneShotValidation, CommandsAllowShellSyntaxButNoControlCharacters) {
  std::string exact(4096, 'x');
  std::string wide;
  // Each pass adds one character of three bytes, so the longest accepted line here is 4096
  // characters in 12288 bytes.
  for (int i = 0; i < 4096; ++i) wide += "\xe2\x82\xac";
  const std::vector<ValidationCase> cases = {
      {" cd /srv && make | tee log; echo $? ", ""},
      {exact, ""},
      {wide, ""},
      {" \t ", "ssh command cannot be empty"},
      {exact + "x", "ssh command must be 4096 characters or fewer"},
      {"echo a\necho b", "ssh command cannot contain control characters"},
      {"echo \x7f", "ssh command cannot contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = one_shot::validate_one_shot_command(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, std::string(core::text::trim(c.command)));
    } else {
      ASSERT_FALSE(r) << c.command.substr(0, 40);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(OneShotValidation, CapLimitAndActivityKind) {
  std::string buffer;
  bool truncated = false;
  one_shot::append_capped(buffer, std::string(65530, 'a'), truncated);
  // 65530 + 6 lands exactly on the cap of 65536. A full buffer has lost nothing, so the flag must
  // stay false.
  one_shot::append_capped(buffer, "123456", truncated);
  EXPECT_EQ(buffer.size(), 65536u);
  EXPECT_FALSE(truncated);
  // Adding nothing to a full buffer drops nothing either; only the one byte after it sets the
  // flag.
  one_shot::append_capped(buffer, "", truncated);
  EXPECT_FALSE(truncated);
  one_shot::append_capped(buffer, "7", truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(buffer.size(), 65536u);
  std::string other(65535, 'b');
  bool cut = false;
  // One byte of room is left, so `x` is kept and `yz` dropped: a chunk that does not fit is cut,
  // not refused whole.
  one_shot::append_capped(other, "xyz", cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(other.back(), 'x');

  // No value gives the 15 second default, while an explicit 0 is a value and is raised to the 1
  // second floor. Anything above 60 seconds is lowered to that ceiling.
  EXPECT_EQ(one_shot::read_limit(std::nullopt), 15000ms);
  EXPECT_EQ(one_shot::read_limit(0), 1000ms);
  EXPECT_EQ(one_shot::read_limit(2500), 2500ms);
  EXPECT_EQ(one_shot::read_limit(120000), 60000ms);

  using Kind = std::pair<std::string, bool>;
  // The kind is built from the first word with its punctuation removed, so slashes vanish and a
  // path runs together. The flag turns true for the row that carries a password argument, and that
  // argument stays out of the kind.
  EXPECT_EQ(one_shot::command_activity_kind(""), Kind("unknown", false));
  EXPECT_EQ(one_shot::command_activity_kind("  ls -la"), Kind("ls", false));
  EXPECT_EQ(one_shot::command_activity_kind("/usr/bin/ls"), Kind("usrbinls", false));
  EXPECT_EQ(one_shot::command_activity_kind("$(x)"), Kind("x", false));
  EXPECT_EQ(one_shot::command_activity_kind("mysql --password=x"), Kind("mysql", true));
}

class OneShotRun : public testing::SshDbTest {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
    SshDbTest::SetUp();
    // A fatal check inside the base set-up returns only from that function, so the failure has to
    // be looked for here before going on.
    if (HasFatalFailure()) return;
    connection_ = testing::loopback_connection("private-key");
    connection_.key_path = *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
  }
  // Runs a line that is expected to succeed. A fatal check cannot be used in a function that
  // returns a value, so a failure is recorded and an empty result handed back; the caller's own
  // checks then run without touching a missing value.
  core::models::SshDiagnosticResult run(std::string command, std::chrono::milliseconds limit = 15000ms) {
    auto r = one_shot::run(service(), connection_, std::move(command), limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::models::SshDiagnosticResult{};
  }
  // Tests may change the user or port freely, since each test gets a fresh fixture.
  core::models::SshConnection connection_;
};

TEST_F(OneShotRun, OutputStreamsExitStatusAndTheCap) {
  // The doubled backslashes leave the escapes for the remote printf. The CR LF it writes comes
  // back as a lone LF.
  auto both = run("printf 'out\\r\\nline2'; printf 'err\\n' >&2; exit 3");
  EXPECT_EQ(both.connection_id, "c1");
  EXPECT_EQ(both.stdout_text, "out\nline2");
  EXPECT_EQ(both.stderr_text, "err\n");
  EXPECT_EQ(both.exit_status, 3);
  EXPECT_FALSE(both.truncated);

  auto exact = run("head -c 65536 /dev/zero | tr '\\0' a");
  EXPECT_EQ(exact.stdout_text.size(), 65536u);
  EXPECT_FALSE(exact.truncated);
  // 4464 bytes go past the cap, yet standard error and the exit status still arrive: reading goes
  // on after the buffer is full, and the surplus is discarded.
  auto over = run("head -c 70000 /dev/zero | tr '\\0' b; echo tail >&2");
  EXPECT_EQ(over.stdout_text, std::string(65536, 'b'));
  EXPECT_EQ(over.stderr_text, "tail\n");
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.exit_status, 0);

  // A cut inside a character, and a line naming a password.
  auto cut = run("head -c 65535 /dev/zero | tr '\\0' c; printf '\\342\\202\\254'; echo >&2 'Password: x'");
  // Only the first of the character's three bytes fits under the cap. That broken piece becomes
  // U+FFFD, itself three bytes, so the returned text is 65538 bytes long, more than the cap.
  EXPECT_EQ(cut.stdout_text, std::string(65535, 'c') + "\xef\xbf\xbd");
  EXPECT_EQ(cut.stderr_text, "<redacted>\n");
}

TEST_F(OneShotRun, TheReadLimitEndsACommandThatNeverEnds) {
  const auto started = std::chrono::steady_clock::now();
  auto r = one_shot::run(service(), connection_, "echo begun; echo on-err >&2; sleep 30", 1000ms);
  // The bound leaves ample time to connect but stays below the 30 second sleep, so waiting for the
  // command to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(r) << r.error().text();
  // What it wrote before the limit comes back, with the sentence and no exit status.
  EXPECT_EQ(r->stdout_text, "begun\n");
  EXPECT_EQ(r->stderr_text, "on-err\n");
  EXPECT_EQ(r->exit_status, std::nullopt);
  // The flag also marks output cut short by time; the few bytes written are nowhere near the cap.
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->stopped_at_limit,
            "The command ran past its time limit of 1000 ms and was stopped with its process group; processes started "
            "in a new session may still run (setsid, daemons, background jobs of a csh or tcsh login).");
}

TEST_F(OneShotRun, ACancelEndsTheConnectionAtOnce) {
  core::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = one_shot::run(service(), connection_, "echo begun; sleep 30", 15000ms, cancel);
  // Joined before any fatal check, because a return with the thread still joinable would terminate
  // the whole test program.
  canceller.join();
  // Below both the 15 second limit and the 30 second sleep, so only the cancel can explain an end
  // this early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Timeout);
  // Unlike the read limit, a cancel yields an error and no partial output. The text is what sets
  // it apart, as the kind is Timeout.
  EXPECT_EQ(r.error().text(), "ssh command cancelled");
  // An already cancelled token connects to nothing.
  auto early = one_shot::run(service(), connection_, "uptime", 1000ms, cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), core::ErrorKind::Timeout);
}

// A cancel stops the remote line and what it started in the background, not only the
// connection: neither file appears after the moment the line would have written it.
TEST_F(OneShotRun, ACancelStopsTheRemoteCommandsProcessGroup) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("ostrel-one-shot-stop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The remote account may differ from the one running the test. If it could not write here, the
  // files would be absent for the wrong reason and the checks below would prove nothing.
  fs::permissions(dir, fs::perms::all);
  const std::string later = (dir / "later").string();
  const std::string background = (dir / "background").string();
  core::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(700ms);
    cancel.cancel();
  });
  auto r = one_shot::run(service(), connection_,
                         "(sleep 2; touch '" + background + "') & sleep 2; touch '" + later + "'", 15000ms, cancel);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ssh command cancelled");
  // Both files are due 2 seconds after the line starts, and the cancel comes at 0.7 seconds, so a
  // survivor would have written its file before this wait is over.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(later)) << "the line ran on";
  EXPECT_FALSE(fs::exists(background)) << "its background job ran on";
  fs::remove_all(dir);
}

// A command reports what it did under every login shell, each of which runs the line itself.
TEST_F(OneShotRun, CommandsRunUnderEveryLoginShell) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_SHELL_USERS");
  const auto users = testing::shell_users();
  // With no users the loop would check nothing and the test would pass.
  ASSERT_FALSE(users.empty());
  for (const auto& [shell, user] : users) {
    SCOPED_TRACE(shell);
    connection_.username = user;
    auto r = run("echo hi; exit 3");
    // Standard error is the account's own (a start-up file may write to it).
    EXPECT_EQ(r.stdout_text, "hi\n");
    EXPECT_EQ(r.exit_status, 3);
  }
}

TEST_F(OneShotRun, ConnectFailuresAreConfigErrors) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // before any command is sent.
  connection_.port = 1;
  auto refused = one_shot::run(service(), connection_, "uptime", 1000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "CONFIG_ERROR");
  // Only the part up to the colon is fixed; the reason after it is left open.
  EXPECT_TRUE(refused.error().text().starts_with("ssh connection to 127.0.0.1:1 failed: ")) << refused.error().text();
}

}  // namespace
}  // namespace ostrel::ssh
