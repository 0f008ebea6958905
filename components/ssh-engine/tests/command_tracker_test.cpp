// The command-line tracker: typed keys replayed on the line model, echoes confirmed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/ssh/command_tracker.hpp"

namespace ostrel::ssh {
namespace {

using Lines = std::vector<std::string>;

// One step: typed input (accept) or received output (observe_output), with what it returns.
struct Step {
  bool typed;
  std::string text;
  Lines returned;
};
Step in(std::string text, Lines returned = {}) { return {true, std::move(text), std::move(returned)}; }
Step out(std::string text, Lines returned = {}) { return {false, std::move(text), std::move(returned)}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  Lines waiting_after;
};

TEST(SshCommandLineTrackerTest, KeystrokeSequences) {
  const Case cases[] = {
      {"echoed keys confirm at Enter", {in("l"), out("l"), in("s"), out("s"), in("\r", {"ls"})}, {}},
      {"typed ahead waits for the echo", {in("ls\r"), out("ls\r\nfile.txt\r\n$ ", {"ls"})}, {}},
      {"CR LF submits one line", {in("pwd"), out("pwd"), in("\r\n", {"pwd"})}, {}},
      {"Tab loses the line", {in("ls\t"), out("ls"), in("\r"), in("pwd"), out("pwd"), in("\r", {"pwd"})}, {}},
      {"arrow up loses the line", {in("\x1b[A"), out("ls"), in("\r")}, {}},
      {"arrow down loses the line", {in("x\x1b[B\r")}, {}},
      {"Ctrl-R loses the line", {in("\x12ls"), out("ls"), in("\r")}, {}},
      {"ESC + letter loses the line", {in("ls\x1bO"), out("ls"), in("\r")}, {}},
      {"Ctrl-C starts afresh", {in("\x12x\x03"), in("ls"), out("ls"), in("\r", {"ls"})}, {}},
      {"insert in the middle waits for the redraw",
       {in("lss"), out("lss"), in("\x1b[D\x1b[D-"), in("\r"), out("l-ss\r\n", {"l-ss"})},
       {}},
      {"backspace and delete", {in("lsx\x7f"), out("lsx\b \b"), in("\r", {"ls"})}, {}},
      {"home, end and delete key", {in("xls\x1b[H\x1b[3~\x1b[F"), out("ls"), in("\r", {"ls"})}, {}},
      {"Ctrl-K cuts at the cursor", {in("ls -la\x1b[D\x1b[D\x1b[D\x0b"), out("ls "), in("\r", {"ls"})}, {}},
      {"Ctrl-W keeps the words before", {in("git  commit  \x17"), out("git  "), in("\r", {"git"})}, {}},
      {"bracketed paste of two lines records nothing",
       {in("\x1b[200~echo a\recho b\x1b[201~\r"), out("echo a\r\necho b\r\n")},
       {}},
      {"bracketed paste of one line is recorded",
       {in("\x1b[200~uptime\x1b[201~"), out("uptime"), in("\r", {"uptime"})},
       {}},
      {"only the newest 16 wait",
       {in("c1\rc2\rc3\rc4\rc5\rc6\rc7\rc8\rc9\rc10\rc11\rc12\rc13\rc14\rc15\rc16\rc17\rc18\r")},
       {"c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16", "c17", "c18"}},
      {"unrelated output drops the oldest", {in("ls\rpwd\r"), out("hello\r\n")}, {"pwd"}},
      {"line breaks alone drop nothing", {in("ls\r"), out("\r\n")}, {"ls"}},
      // The tail "1m" of the split sequence is visible text: the oldest waiting line goes.
      {"a split escape leaves its tail", {in("ls\rpwd\r"), out("\x1b[3"), out("1m")}, {"pwd"}},
      {"an echo begun before Enter goes on in the next text",
       {in("s"), out("s"), in("tty size\r"), out("tty si"), out("ze\r\n24 80\r\n", {"stty size"})},
       {}},
      {"a typed-ahead echo in two pieces", {in("ls -la\r"), out("ls -"), out("la\r\n", {"ls -la"})}, {}},
      {"an echo that does not go on drops the line", {in("s"), out("s"), in("tty\r"), out("xyz\r\n")}, {}},
      {"a line typed unseen is dropped by the next output", {in("hunter2\r"), out("\r\nlength-7\r\n")}, {}},
      {"colours around the echo are ignored", {in("ls\r"), out("\x1b[32mls\x1b[0m\r\n", {"ls"})}, {}},
      {"blank lines are discarded", {in("   \r"), out("x")}, {}},
      // A line past the model's bound (a large paste): none of it is kept, and the next line
      // is modelled afresh.
      {"a paste past the longest line is not recorded",
       {in(std::string(SshCommandLineTracker::kMaxLineChars + 1, 'x')), out("xxxx"), in("\r"), in("ls"), out("ls"),
        in("\r", {"ls"})},
       {}},
      {"non-ASCII text",
       {in("echo \xC3\xA9t\xC3\xA9"), out("echo \xC3\xA9t\xC3\xA9"), in("\r", {"echo \xC3\xA9t\xC3\xA9"})},
       {}},
  };
  for (const auto& c : cases) {
    SshCommandLineTracker tracker;
    std::size_t index = 0;
    for (const auto& step : c.steps) {
      Lines got = step.typed ? tracker.accept(step.text) : tracker.observe_output(step.text);
      EXPECT_EQ(got, step.returned) << c.name << ", step " << index;
      ++index;
    }
    EXPECT_EQ(tracker.awaiting_echo(), c.waiting_after) << c.name;
  }
}

// The model holds no more of a pasted line than its bound, however long the paste.
TEST(SshCommandLineTrackerTest, APasteOfMegabytesKeepsTheLineBounded) {
  SshCommandLineTracker tracker;
  EXPECT_EQ(tracker.accept(std::string(4u << 20, 'x')), Lines{});
  EXPECT_EQ(tracker.line().size(), SshCommandLineTracker::kMaxLineChars);
  EXPECT_FALSE(tracker.line_reliable());
}

TEST(SshCommandLineTrackerTest, EchoMatchFollowsEditsAndResetClearsEverything) {
  SshCommandLineTracker tracker;
  (void)tracker.accept("lss");
  (void)tracker.observe_output("lss");
  EXPECT_EQ(tracker.echo_matched(), 3u);
  (void)tracker.accept("\x1b[D\x1b[Dx");
  EXPECT_EQ(tracker.echo_matched(), 1u);
  EXPECT_EQ(tracker.cursor(), 2u);
  (void)tracker.accept("\t\rpending\r");
  EXPECT_FALSE(tracker.awaiting_echo().empty());
  (void)tracker.accept("half");
  tracker.reset();
  EXPECT_TRUE(tracker.line().empty());
  EXPECT_TRUE(tracker.awaiting_echo().empty());
  EXPECT_TRUE(tracker.line_reliable());
  EXPECT_EQ(tracker.cursor(), 0u);
}

}  // namespace
}  // namespace ostrel::ssh
