// The SSH tools' argument rules, parsers of remote output and command builders, and the
// password path through an in-memory bus against the test sshd.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"
#include "tools/ssh_helpers.hpp"
#include "tools/ssh_tools.hpp"

namespace ostrel::mcp::testing {
namespace {

using tools::ssh_helpers::DirectoryEntry;

// Keeps an unset variable apart from one set to the empty string: the second gives a value that
// holds "".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A line holds name, type letter, size and time, parted by tabs. Parsing never drops a line for
// being short or odd; fields that are missing or unreadable become empty or 0.
TEST(SshHelpers, FindListingLines) {
  struct Case {
    std::string text;
    std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> entries;
  };
  // In the third case `+4096` reads as 4096, the fifth field and the carriage return are dropped,
  // and -1 and `12k` become 0. The blank line still yields an entry with an empty name, but the
  // newline that ends a line adds none. The unknown letter `p` is kept as it is. In the last case
  // the size is one more than 64 bits can hold and becomes 0.
  const std::vector<Case> cases = {
      {"", {}},
      {"notes.txt\tf\t1204\t2025-01-02T03:04:05.0000000000+0000\n",
       {{"notes.txt", "file", 1204, "2025-01-02T03:04:05.0000000000+0000"}}},
      {"a\td\t+4096\tt\textra\r\nb\tl\t-1\t\n\nplain\nfifo\tp\t12k\tx",
       {{"a", "directory", 4096, "t"},
        {"b", "symlink", 0, ""},
        {"", "", 0, ""},
        {"plain", "", 0, ""},
        {"fifo", "p", 0, "x"}}},
      {"big\tf\t18446744073709551616\tx\n", {{"big", "file", 0, "x"}}},
  };
  for (const auto& c : cases) {
    // Flattened to tuples in listing order, so one comparison covers the number of entries, their
    // order and every field.
    std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> got;
    for (const auto& e : tools::ssh_helpers::parse_find_entries(c.text))
      got.emplace_back(e.name, e.type, e.size, e.modified_at);
    EXPECT_EQ(got, c.entries) << c.text;
  }
}

TEST(SshHelpers, MatchCountsHexAndCommandLength) {
  using tools::ssh_helpers::parse_match_count;
  EXPECT_EQ(parse_match_count("__OSTREL_MATCH_COUNT__ 3\n__OSTREL_PATCHED__ 1\n"), 3u);
  // Other output before the marker is skipped, and the spaces, plus sign and carriage return
  // around the number are accepted.
  EXPECT_EQ(parse_match_count("x\r\n__OSTREL_MATCH_COUNT__  +7 \r\n"), 7u);
  // A marker with an unreadable number does not end the search. The -1 and the `x` are passed
  // over, and the third line gives 2.
  EXPECT_EQ(parse_match_count("__OSTREL_MATCH_COUNT__ -1\n__OSTREL_MATCH_COUNT__ x\n__OSTREL_MATCH_COUNT__ 2\n"), 2u);
  // No marker gives no value instead of 0, so a script that crashed is not mistaken for one that
  // found no match.
  EXPECT_EQ(parse_match_count("Traceback ...\n"), std::nullopt);
  EXPECT_EQ(tools::ssh_helpers::hex_encode(""), "");
  // Works on bytes, not characters: the two-byte letter becomes `c3a9`, and the lone `ff`, which
  // is not valid UTF-8, is encoded as well.
  EXPECT_EQ(tools::ssh_helpers::hex_encode("hi\xc3\xa9\xff"), "6869c3a9ff");
  using tools::ssh_helpers::parse_resolved_file;
  using tools::ssh_helpers::ResolvedFile;
  // The marker is followed by the path in hex, the execute bit and the number of links. `2f612fff`
  // decodes to `/a/` and a raw ff byte, which shows that a path need not be valid UTF-8.
  EXPECT_EQ(parse_resolved_file("x\n__OSTREL_RESOLVED__ 2f612fff 1 2\r\n"),
            (ResolvedFile{.real_path = "/a/\xff", .executable = true, .links = 2}));
  // A link count of 0 is valid and equals the default. The look at a file that does not exist yet,
  // further down, reports the same.
  EXPECT_EQ(parse_resolved_file("__OSTREL_RESOLVED__ 2f61 0 0\n"), (ResolvedFile{.real_path = "/a"}));
  // The whole line must fit or nothing is read: an odd number of hex digits, upper-case hex,
  // missing fields, a flag other than 0 or 1, a negative count and an empty path are all refused.
  for (std::string_view unread : {"__OSTREL_RESOLVED__ 2f6 0 1\n", "__OSTREL_RESOLVED__ 2F61 0 1\n",
                                  "__OSTREL_RESOLVED__ 2f61\n", "__OSTREL_RESOLVED__ 2f61 2 1\n",
                                  "__OSTREL_RESOLVED__ 2f61 0 -1\n", "__OSTREL_RESOLVED__  0 1\n", "Traceback\n"})
    EXPECT_EQ(parse_resolved_file(unread), std::nullopt) << unread;

  // The writer line is the program, the path, the mode and the hex text, each quoted.
  auto line = tools::ssh_helpers::python_write_file_command("/tmp/it's", "hi", "wb");
  ASSERT_TRUE(line);
  // Python's -I option runs it isolated: it ignores PYTHON* variables and leaves the current
  // folder off the module path.
  EXPECT_TRUE(line->starts_with("python3 -I -c 'import os, sys, stat;"));
  // The quote in the path closes the quoted word, adds an escaped quote and opens the word again.
  // `6869` is "hi" in hex, and the last two arguments take these values when no file check is
  // passed.
  EXPECT_TRUE(line->ends_with(" '/tmp/it'\\''s' 'wb' '6869' '' '-'")) << *line;
  // The 4096-character limit counts characters, not bytes.
  const std::size_t base = tools::ssh_helpers::python_write_file_command("", "", "wb")->size();
  std::string path(4096 - base, 'p');
  auto at_limit = tools::ssh_helpers::python_write_file_command(path, "", "wb");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u);
  auto over = tools::ssh_helpers::python_write_file_command(path + "p", "", "wb");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "SSH_COMMAND_TOO_LARGE");
  std::string wide;
  // As many characters as the path at the limit but twice the bytes. A limit counted in bytes
  // would refuse this line.
  for (std::size_t i = 0; i < path.size(); ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(tools::ssh_helpers::python_write_file_command(wide, "", "wb"));
}

class SshTools : public LocalServerTest {
 protected:
  // Wraps raw JSON arguments into call parameters and runs the tool. A protocol error comes back
  // as a string starting with "rpc", while a tool's result is an object, so a caller can tell them
  // apart by type.
  json::Value call(std::string_view tool, std::string_view args) {
    // call_tool takes the address of the parameters, so the parsed value is stored in a member
    // first and stays alive after the call.
    auto r = server->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    if (!r) return json::Value("rpc " + std::to_string(r.error().code) + " " + r.error().message);
    return *r;
  }
  // "<code> <message>" of a failure, "" for success.
  std::string outcome(std::string_view tool, std::string_view args) {
    json::Value r = call(tool, args);
    if (r.is_string()) return r.as_string();
    if (r["isError"] != json::Value(true)) return "";
    // A tool's error object is JSON text inside the first content item, hence the second parse.
    json::Value e = parse(r["content"].as_array()[0]["text"].as_string())["error"];
    return e["code"].as_string() + " " + e["message"].as_string();
  }

  // Overwritten by each call; it holds the parameters of the latest one.
  json::Value params;
};

// The file tools' python runs isolated: a module planted in the folder the remote shell
// starts in (a write there asks for nothing), or PYTHON* variables, run none of their code.
TEST(SshHelpers, FileToolLinesRunNoPlantedModule) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps test processes running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("ostrel-ssh-isolated-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Exists only if a planted module ran, since creating this file is all those modules do.
  const fs::path marker = dir / "planted-ran";
  // `os` and `stat` are modules the file script imports itself. Python looks for `sitecustomize`
  // on its own at start-up, before the script's first line.
  for (const char* module : {"os.py", "stat.py", "sitecustomize.py"}) {
    std::ofstream planted(dir / module);
    planted << "open('" << marker.string() << "', 'w').close()\n";
  }
  const fs::path target = dir / "out.txt";
  // The steps build on each other: the write creates the file with "a a", and the patch then turns
  // both letters into "b". The order in the loop below matters for that reason.
  auto write = tools::ssh_helpers::python_write_file_command(target.string(), "a a\n", "wb");
  auto patch = tools::ssh_helpers::python_patch_file_command(target.string(), "a", "b", "1");
  ASSERT_TRUE(write && patch);
  for (const std::string& line : {*write, *patch}) {
    // Offers the planted modules in two ways, through the current folder and through PYTHONPATH,
    // so the isolation has to hold against both.
    const std::string run = "cd " + ssh_risk::shell_quote(dir.string()) + " && PYTHONPATH=. " + line + " >/dev/null";
    EXPECT_EQ(std::system(run.c_str()), 0) << run;
  }
  std::ifstream written(target);
  // Shows that both steps really did their work. Without this, a line that did nothing would also
  // leave the marker missing.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "b b\n");
  EXPECT_FALSE(fs::exists(marker)) << "a planted module ran";
  fs::remove_all(dir);
}

// The file tools write into regular files only: a FIFO or a device at the path (or behind a
// link to it) is refused with the sentence on standard error and exit 5, without waiting on
// the FIFO, and stays as it was.
TEST(SshHelpers, FileStepsRefuseADeviceOrAFifo) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrel-ssh-special-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // `kind` is the wording the refusal uses for this file type, and `type` is compared again after
  // the steps have run.
  struct Target {
    const char* name;
    mode_t type;
    const char* kind;
  };
  std::vector<Target> targets = {{"fifo", S_IFIFO, "FIFO"}};
  if (::geteuid() == 0) targets.push_back({"null", S_IFCHR, "character device"});  // only root makes devices
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path target = dir / t.name;
    // The device number counts just for the character device, where 1 and 3 mean the null device
    // on Linux. A FIFO gets 0.
    ASSERT_EQ(::mknod(target.c_str(), t.type | 0666, t.type == S_IFCHR ? ::makedev(1, 3) : 0), 0);
    fs::create_symlink(target, dir / (std::string(t.name) + "-link"));
    // Runs the steps on the special file and on a link to it, so the refusal has to look at what
    // the link leads to.
    for (const fs::path& path : {target, dir / (std::string(t.name) + "-link")}) {
      auto write = tools::ssh_helpers::python_write_file_command(path.string(), "text\n", "wb");
      auto append = tools::ssh_helpers::python_write_file_command(path.string(), "text\n", "ab");
      auto patch = tools::ssh_helpers::python_patch_file_command(path.string(), "a", "b", "1");
      ASSERT_TRUE(write && append && patch);
      // Covers overwriting, appending and patching. Opening a FIFO normally blocks until the other
      // end is opened, for reading as well as for writing.
      for (const std::string& line : {*write, *append, *patch}) {
        // Bounded: a step that waited on the FIFO would be the fault.
        const std::string run = "cd " + ssh_risk::shell_quote(dir.string()) + " && timeout 20 " + line + " 2>" +
                                ssh_risk::shell_quote((dir / "err.txt").string()) + " >/dev/null";
        const int status = std::system(run.c_str());
        // system returns a wait status, from which the exit code has to be taken. A step stopped
        // by `timeout` would exit with 124, so a hang fails here too.
        EXPECT_EQ(WEXITSTATUS(status), 5) << run;
        std::ifstream err(dir / "err.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}),
                  std::string("remote target is a ") + t.kind +
                      ", not a regular file: only a regular file or a link is replaced\n");
      }
    }
    struct stat st {};
    // lstat does not follow links, so a special file that had been swapped for a link would be
    // noticed. The mask keeps the file type and drops the permission bits.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, t.type);
  }
  fs::remove_all(dir);
}

// The checked remote steps change a file only when it is the one that was judged: its real
// path, no execute bit and no other links unless those were accepted. Otherwise they change
// nothing and report the file as they found it (exit 4).
TEST(SshHelpers, CheckedFileStepsChangeOnlyTheJudgedFile) {
  namespace fs = std::filesystem;
  using tools::ssh_helpers::RemoteFileCheck;
  const fs::path dir = fs::temp_directory_path() / ("ostrel-ssh-checked-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left. Creating the hard link
  // below throws if its name is already taken.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step reads it.
  const auto put = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  const auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  put("plain.txt", "old\n");
  put("tool.sh", "old\n");
  // Adds the owner's execute bit and leaves the other permissions alone.
  fs::permissions(dir / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  put("linked.txt", "old\n");
  // Gives the file a second name and so a link count of 2, which the check must see even though
  // neither name is a symbolic link.
  fs::create_hard_link(dir / "linked.txt", dir / "other-name.txt");
  fs::create_symlink(dir / "plain.txt", dir / "link-to-plain");
  const std::string plain = (dir / "plain.txt").string();
  struct Case {
    const char* path;  // relative to the folder the step runs in
    RemoteFileCheck check;
    int status;
    const char* file;  // the file that must read "old\n" (unchanged) or "new\n"
    const char* text;
  };
  // The first four rows are refused: an empty expected path, a path that names the link instead of
  // the file behind it, an execute bit and a second link that the check did not accept. The last
  // three repeat the link, the script and the linked file with checks that fit, and the change
  // goes through.
  const std::vector<Case> cases = {
      {"plain.txt", {.expected_path = ""}, 4, "plain.txt", "old\n"},
      {"link-to-plain", {.expected_path = (dir / "link-to-plain").string()}, 4, "plain.txt", "old\n"},
      {"tool.sh", {.expected_path = (dir / "tool.sh").string()}, 4, "tool.sh", "old\n"},
      {"linked.txt", {.expected_path = (dir / "linked.txt").string()}, 4, "linked.txt", "old\n"},
      {"tool.sh", {.expected_path = (dir / "tool.sh").string(), .executable = true}, 0, "tool.sh", "new\n"},
      {"linked.txt", {.expected_path = (dir / "linked.txt").string(), .links = 2}, 0, "linked.txt", "new\n"},
      {"link-to-plain", {.expected_path = plain}, 0, "plain.txt", "new\n"},
  };
  for (const auto& c : cases) {
    for (bool patch : {false, true}) {
      // Starts every pass from the same text. Writing into the existing file keeps its execute bit
      // and its links, so the conditions of the row still hold on the second pass.
      put(c.file, "old\n");
      // Patching "old" to "new" ends in the same text as writing "new", so one expected column
      // serves both steps.
      auto line = patch ? tools::ssh_helpers::python_patch_file_command(c.path, "old", "new", "0", c.check)
                        : tools::ssh_helpers::python_write_file_command(c.path, "new\n", "wb", c.check);
      ASSERT_TRUE(line);
      const std::string run = "cd " + ssh_risk::shell_quote(dir.string()) + " && " + *line + " >/dev/null";
      const int status = std::system(run.c_str());
      EXPECT_EQ(WEXITSTATUS(status), c.status) << c.path << (patch ? " patch" : " write");
      // Reads the real file and not the link, so a refused step that had changed it anyway would
      // be caught.
      EXPECT_EQ(read(c.file), c.text) << c.path << (patch ? " patch" : " write");
    }
  }
  // What a step that only looks reports: the real path, the execute bit and the links.
  const auto report = [&](const char* path) {
    auto line = tools::ssh_helpers::python_look_file_command(path);
    // HOME points into the test folder, so `~` and the dot entries come from there and not from
    // the account running the test. The report file lands in the same folder because of the `cd`.
    const std::string run = "cd " + ssh_risk::shell_quote(dir.string()) +
                            " && HOME=" + ssh_risk::shell_quote(dir.string()) + " " + *line + " > report.txt";
    // A look ends with 4 as its normal outcome, the same code as a refused change, because in both
    // cases the file is reported and left alone.
    EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 4) << path;
    return tools::ssh_helpers::parse_resolved_file(read("report.txt"));
  };
  using tools::ssh_helpers::ResolvedFile;
  // The relative link is reported as the full path of the file behind it.
  EXPECT_EQ(report("link-to-plain"), (ResolvedFile{.real_path = plain, .links = 1}));
  EXPECT_EQ(report("~/tool.sh"),
            (ResolvedFile{.real_path = (dir / "tool.sh").string(), .executable = true, .links = 1}));
  // A hard link has no target to follow. The file is reported under the name that was asked for,
  // and just the count of 2 tells of the other name.
  EXPECT_EQ(report("other-name.txt"), (ResolvedFile{.real_path = (dir / "other-name.txt").string(), .links = 2}));
  // The file does not exist yet. Its path is still resolved, with no execute bit and a link count
  // of 0.
  EXPECT_EQ(report("~/.new"), (ResolvedFile{.real_path = (dir / ".new").string()}));
  // A dotfile manager's home: the look also reports where the links among the dot entries
  // lead, and a file that one of them is, or lies below, is judged as that entry.
  fs::create_directories(dir / "dotfiles" / "nvim");
  // These links are relative, and a link's target is read from the folder the link is in. That is
  // why those in `.config` and `.ssh` start with `..` while `.bashrc` does not.
  fs::create_directories(dir / ".config");
  fs::create_directories(dir / ".ssh");
  put("dotfiles/bashrc", "");
  fs::create_symlink("dotfiles/bashrc", dir / ".bashrc");
  fs::create_symlink("../dotfiles/nvim", dir / ".config" / "nvim");
  // The target is never created, so this link dangles. It is still expected among the reported
  // entries.
  fs::create_symlink("../dotfiles/ssh_config", dir / ".ssh" / "config");
  // The name of this link does not start with a dot, so it must not be reported, and its target is
  // not judged as a dot entry.
  fs::create_symlink("dotfiles/plain-link-target", dir / "not-a-dot-entry");
  using tools::ssh_helpers::DotEntry;
  using tools::ssh_helpers::is_dot_entry_target;
  // `dotfiles/nvim2` starts with the same letters as the linked folder but does not lie below it,
  // so comparing path prefixes as plain text would get it wrong. `dotfiles` itself contains the
  // targets without being one.
  const struct {
    const char* path;
    bool dot_target;
  } looks[] = {
      {"dotfiles/bashrc", true},
      {"~/dotfiles/bashrc", true},
      {"dotfiles/nvim/init.lua", true},
      {"dotfiles/nvim/lua/x", true},
      {"dotfiles/ssh_config", true},
      {"dotfiles/nvim2", false},
      {"dotfiles/plain-link-target", false},
      {"plain.txt", false},
      {"dotfiles", false},
  };
  for (const auto& look : looks) {
    auto file = report(look.path);
    ASSERT_TRUE(file) << look.path;
    auto entries = file->dot_entries;
    // The vectors are compared in order, and the order of the entries in the report is not part of
    // what is tested.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.real_path < b.real_path; });
    // The flag is true for the folder alone. That entry also covers paths below it, such as
    // `dotfiles/nvim/init.lua`. The list is the same whichever file was looked at.
    EXPECT_EQ(entries, (std::vector<DotEntry>{{(dir / "dotfiles" / "bashrc").string(), false},
                                              {(dir / "dotfiles" / "nvim").string(), true},
                                              {(dir / "dotfiles" / "ssh_config").string(), false}}))
        << look.path;
    EXPECT_EQ(is_dot_entry_target(*file), look.dot_target) << look.path;
  }
  // The second line is fine by itself, but a dot entry with a flag other than 0 or 1 makes the
  // whole report unreadable. A report is not accepted with an entry missing.
  EXPECT_EQ(tools::ssh_helpers::parse_resolved_file("__OSTREL_DOT__ 2f61 2\n__OSTREL_RESOLVED__ 2f61 0 1\n"),
            std::nullopt);
  // "~" is the home folder, as the shell reads it, for the unchecked step too.
  auto tilde = tools::ssh_helpers::python_write_file_command("~/.x", "home\n", "wb");
  // The path is quoted in the line, so the shell leaves `~` as it is and the script has to expand
  // it. Starting in the root folder keeps a path taken as relative from landing in the test folder
  // by chance.
  const std::string run = "cd / && HOME=" + ssh_risk::shell_quote(dir.string()) + " " + *tilde + " >/dev/null";
  EXPECT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(read(".x"), "home\n");
  fs::remove_all(dir);
}

// An outcome that starts with "rpc -32602" was refused for its arguments; the others are error
// results that carry a code of their own.
TEST_F(SshTools, ArgumentFaultsStopBeforeAnythingRuns) {
  // The order of the checks shows in some rows. The first has a bad port as well, but the clash of
  // `secret` and `credentialRef` is reported. `ls *.log` on a missing connection fails validation,
  // while `ls | cat` passes it and then fails on the connection. A null is refused and not treated
  // as an absent argument. `5000.0` is refused although its value is whole.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ostrel.ssh.create_connection", R"({"name":"n","host":"h","username":"u","authKind":"none","secret":"s",
        "credentialRef":"r","port":0})",
       "rpc -32602 ostrel.ssh.create_connection accepts either `secret` or `credentialRef`, not both"},
      {"ostrel.ssh.create_connection", R"({"name":"n","host":"h","username":"u","authKind":"none","port":65536})",
       "rpc -32602 argument `port` must be between 1 and 65535"},
      {"ostrel.ssh.create_connection", R"({"name":"n","host":"h","username":"u","authKind":"none","port":22.5})",
       "rpc -32602 argument `port` must be a positive integer"},
      {"ostrel.ssh.create_connection", R"({"name":"n","host":" ","username":"u","authKind":"none"})",
       "rpc -32602 ostrel.ssh.create_connection argument `host` cannot be empty"},
      {"ostrel.ssh.create_connection", R"({"name":"n","host":"h","username":"u","authKind":"kerberos"})",
       "VALIDATION_ERROR The command-bus SSH connection save operation failed."},
      {"ostrel.ssh.run_diagnostic", R"({"connectionId":"c","command":"uptime","timeoutMs":-1})",
       "rpc -32602 argument `timeoutMs` must be a positive number"},
      {"ostrel.ssh.run_diagnostic", R"({"connectionId":"c","command":"uptime","timeoutMs":5000.0})",
       "rpc -32602 argument `timeoutMs` must be a positive number"},
      {"ostrel.ssh.run_diagnostic", R"({"connectionId":"c","command":"uptime","timeoutMs":"5"})",
       "rpc -32602 argument `timeoutMs` must be a number"},
      {"ostrel.ssh.run_diagnostic", R"({"connectionId":"c","command":7})",
       "rpc -32602 ostrel.ssh.run_diagnostic requires argument `command`"},
      {"ostrel.ssh.run_diagnostic", R"({"connectionId":"missing","command":"uptime"})",
       "NOT_FOUND The command-bus SSH diagnostic failed."},
      {"ostrel.ssh.exec", R"({"connectionId":"c","command":"ls","cwd":null})",
       "rpc -32602 argument `cwd` must be a string"},
      {"ostrel.ssh.exec", R"({"connectionId":"missing","command":"ls *.log"})",
       "VALIDATION_ERROR SSH command validation failed before execution."},
      {"ostrel.ssh.exec", R"({"connectionId":"missing","command":"ls | cat"})",
       "NOT_FOUND The command-bus SSH command failed."},
      {"ostrel.ssh.read_file", R"({"connectionId":"c","path":"/x","limit":null})",
       "rpc -32602 argument `limit` must be a number"},
      {"ostrel.ssh.read_file", R"({"connectionId":"c","path":"/x","offset":-4})",
       "rpc -32602 argument `offset` must be a positive integer"},
      {"ostrel.ssh.read_file", R"({"connectionId":"c","path":"/x\ny"})",
       "VALIDATION_ERROR SSH command validation failed: control characters/newlines are not allowed."},
      {"ostrel.ssh.write_file", R"({"connectionId":"c","path":"/x","content":"a","mode":null})",
       "rpc -32602 argument `mode` must be a string"},
      {"ostrel.ssh.patch_file", R"({"connectionId":"c","path":"/x","search":"","replace":""})",
       "rpc -32602 ostrel.ssh.patch_file argument `search` cannot be empty"},
      {"ostrel.ssh.list_dir", R"({"connectionId":"c","path":"/x","workspaceId":" nope "})",
       "WORKSPACE_NOT_FOUND The requested workspace was not found."},
      {"ostrel.ssh.list_history", R"({"limit":"5"})", "rpc -32602 argument `limit` must be a number"},
      {"ostrel.ssh.list_history", R"({"limit":2.5})", "rpc -32602 argument `limit` must be a positive integer"},
      {"ostrel.ssh.list_history", R"({"connectionId":null})", "rpc -32602 argument `connectionId` must be a string"},
      {"ostrel.ssh.get_task", R"({"taskId":"  "})", "rpc -32602 argument `taskId` must be a non-empty string"},
      {"ostrel.ssh.save_task", R"({"name":"n"})", "rpc -32602 argument `steps` must be an array"},
      {"ostrel.ssh.save_task", R"({"taskId":"gone"})", "NOT_FOUND The command-bus SSH task detail operation failed."},
      {"ostrel.ssh.save_task", R"({"name":"n","steps":[{"name":"s"}]})",
       "rpc -32602 argument `steps` contains an invalid SSH task step"},
      {"ostrel.ssh.reorder_tasks", R"({"taskIds":["a", 3]})",
       "rpc -32602 argument `taskIds` must be an array of non-empty strings"},
      {"ostrel.ssh.run_task", R"({"taskId":"t","connectionId":" "})",
       "rpc -32602 argument `connectionId` must be a non-empty string when provided"},
      {"ostrel.ssh.run_task", R"({"taskId":"t","secretInputNames":null})",
       "rpc -32602 argument `secretInputNames` must be an array of non-empty strings"},
      {"ostrel.ssh.read_task_run_log", R"({"runId":"missing"})",
       "NOT_FOUND The command-bus SSH task log read operation failed."},
  };
  // A fault that was let through would come back as "" or with another code, and the failure then
  // prints the tool with its arguments.
  for (const auto& [tool, args, expected] : cases) EXPECT_EQ(outcome(tool, args), expected) << tool << " " << args;
}

TEST_F(SshTools, PasswordConnectionRunsADiagnostic) {
  if (!env("OSTREL_TEST_SSH_PASSWORD")) {
    // On a CI run as root with a test server present, a missing password means a broken setup, so
    // the test fails there instead of being skipped unnoticed.
    if (env("CI") == std::optional<std::string>("true") && env("OSTREL_TEST_SSH_PORT") && getuid() == 0)
      FAIL() << "the test sshd takes passwords when run as root";
    GTEST_SKIP() << "needs OSTREL_TEST_SSH_PASSWORD (scripts/with-services.sh as root)";
  }
  // The port goes into the JSON without quotes, because it has to arrive as a number.
  json::Value created =
      call("ostrel.ssh.create_connection",
           "{\"name\":\"pw\",\"host\":\"127.0.0.1\",\"port\":" + *env("OSTREL_TEST_SSH_PORT") + ",\"username\":\"" +
               *env("OSTREL_TEST_SSH_USER") + "\",\"authKind\":\"password\",\"secret\":\"" +
               *env("OSTREL_TEST_SSH_PASSWORD") + "\"}")["structuredContent"];
  EXPECT_EQ(created["credentialSource"], json::Value("created"));
  EXPECT_EQ(created["credentialStored"], json::Value(true));
  const std::string text = json::to_string(created);
  // Searches the whole printed answer and not a single member, so the password would be found
  // wherever it turned up.
  EXPECT_EQ(text.find(*env("OSTREL_TEST_SSH_PASSWORD")), std::string::npos);
  EXPECT_EQ(text.find("credentialRef"), std::string::npos);
  const std::string id = created["connection"]["id"].as_string();
  json::Value who = call("ostrel.ssh.run_diagnostic", "{\"connectionId\":\"" + id + "\",\"command\":\"whoami\"}");
  // The output is passed on with the newline that whoami prints.
  EXPECT_EQ(who["structuredContent"]["stdout"], json::Value(*env("OSTREL_TEST_SSH_USER") + "\n"))
      << json::to_string(who);
}

// A confirmed command, write or patch runs on the host it was confirmed for: the saved
// connection is pointed at another host (here the same server under another name) after the
// tool read it for the confirmation and before the command reaches the bus.
class SshConfirmation : public EditedServerTest {};

TEST_F(SshConfirmation, RunsOnlyWhereItWasAsked) {
  if (!env("OSTREL_TEST_SSH_PORT")) {
    // A CI run without the server fails here, since a skip would hide that the confirmation was
    // never tried.
    if (env("CI") == std::optional<std::string>("true")) FAIL() << "the test sshd is missing";
    GTEST_SKIP() << "needs the test sshd (scripts/with-services.sh)";
  }
  namespace fs = std::filesystem;
  // Under this policy the deletion and the write to an executable file ask for confirmation, which
  // the rest of the test depends on.
  set_policy("guarded");
  // Empty until the first save. After that it holds the id of the connection, so later calls
  // change that connection instead of adding another.
  std::string id;
  // Saves the connection with the given host. The other values stay the same between calls, so the
  // host is the one thing that changes.
  const auto point_at = [&](const std::string& host) {
    core::models::SshConnectionInput input;
    if (!id.empty()) input.id = id;
    input.workspace_id = ws;
    input.name = "flipping";
    input.host = host;
    input.port = static_cast<std::uint16_t>(std::stoul(*env("OSTREL_TEST_SSH_PORT")));
    input.username = *env("OSTREL_TEST_SSH_USER");
    input.auth_kind = "private-key";
    input.key_path = *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
    // Saved through `inner`, not through a tool call, so the change reaches the stored connection
    // without passing the tools.
    auto saved = inner->save_ssh_connection(input);
    // Inside a lambda this leaves the lambda alone. The test goes on with the old id if a save
    // fails.
    ASSERT_TRUE(saved.has_value());
    id = saved->id;
  };
  point_at("127.0.0.1");
  const fs::path dir = fs::temp_directory_path() / ("ostrel-ssh-target-" + std::to_string(getpid()));
  fs::create_directories(dir / "victim");
  // The login account may differ from the one running the test. Deleting `victim` needs write
  // access to the folder around it, so both are opened.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "victim", fs::perms::all);
  // Repeats a request with the confirmation text taken from the answer that asked for it. The
  // arguments are taken by value, so the original request can be sent again unconfirmed.
  const auto confirmed = [&](json::Value args, json::Value asked) {
    args.insert("confirm", true);
    args.insert("confirmationText", body(asked)["confirmation_text"]);
    return args;
  };

  json::Value exec = json::Value::object();
  exec.insert("connectionId", id);
  exec.insert("command", "rm -rf " + (dir / "victim").string());
  // The first call carries no confirmation and is there to be asked. Its answer supplies the text
  // for the second.
  json::Value asked = call("ostrel.ssh.exec", exec);
  ASSERT_EQ(body(asked)["error"]["code"], json::Value("CONFIRMATION_REQUIRED")) << json::to_string(asked);
  // Set up after the question and before the confirmed call, so the host changes between what was
  // confirmed and what would run.
  edited->edit_before_run([&] { point_at("localhost"); });
  json::Value refused = call("ostrel.ssh.exec", confirmed(exec, asked));
  EXPECT_EQ(body(refused)["error"]["code"], json::Value("CONFIRMATION_TARGET_CHANGED")) << json::to_string(refused);
  // The error code alone would not prove that nothing ran; the folder still being there does.
  EXPECT_TRUE(fs::exists(dir / "victim"));

  // A write is judged on one look at the host and written by a second run: a change in
  // between is refused too. The file is executable, so the write asks.
  point_at("127.0.0.1");
  const fs::path tool = dir / "tool.sh";
  std::ofstream(tool) << "old\n";
  fs::permissions(tool, fs::perms::all);
  json::Value write = json::Value::object();
  write.insert("connectionId", id);
  write.insert("path", tool.string());
  write.insert("content", "new\n");
  json::Value write_asked = call("ostrel.ssh.write_file", write);
  ASSERT_EQ(body(write_asked)["error"]["code"], json::Value("CONFIRMATION_REQUIRED")) << json::to_string(write_asked);
  // The change has to fall after the look and before the run that writes, hence the extra
  // argument, which the command above does without.
  edited->edit_before_run([&] { point_at("localhost"); }, 1);
  json::Value write_refused = call("ostrel.ssh.write_file", confirmed(write, write_asked));
  EXPECT_EQ(body(write_refused)["error"]["code"], json::Value("CONFIRMATION_TARGET_CHANGED"))
      << json::to_string(write_refused);
  std::ifstream in(tool);
  // The file still has its old text, so the refusal came before the write and not after it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\n");

  // Asked and run on the same host, the confirmation holds.
  point_at("127.0.0.1");
  // The request is asked about afresh with the connection back on its first host, and the
  // confirmation then comes from this answer, not the earlier one.
  json::Value again = call("ostrel.ssh.exec", exec);
  json::Value ran = call("ostrel.ssh.exec", confirmed(exec, again));
  EXPECT_EQ(ran["isError"], json::Value(false)) << json::to_string(ran);
  // The folder is gone, so the confirmed command really ran and did not merely report success.
  EXPECT_FALSE(fs::exists(dir / "victim"));
  fs::remove_all(dir);
}

// The connection test and host-key tools, served here beside the SSH family.
TEST(SshDiagnosticTools, TestAndHostKeyWorkOnTheStoredConnectionOnly) {
  if (!env("OSTREL_TEST_SSH_PORT")) {
    if (env("CI") == std::optional<std::string>("true")) FAIL() << "the test sshd is missing";
    GTEST_SKIP() << "needs the test sshd (scripts/with-services.sh)";
  }
  auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
  ASSERT_TRUE(built.has_value());
  // The two families come as separate lists, and a registry is built from one table, so they are
  // joined first.
  std::vector<RegisteredTool> list = tools::ssh_tools();
  for (auto& t : tools::ssh_diagnostic_tools()) list.push_back(std::move(t));
  auto registry = ToolRegistry::build(*built, std::move(list));
  ASSERT_TRUE(registry.has_value());
  // Folds three outcomes into one value: "rpc" and the message for a protocol error, the bare code
  // for a tool's error, and the structured content for success.
  const auto call = [&](std::string_view tool, const std::string& args) {
    auto r = registry->call(tool, parse(args));
    if (!r) return json::Value("rpc " + r.error().message);
    if ((*r)["isError"] == json::Value(true))
      return json::Value(parse((*r)["content"].as_array()[0]["text"].as_string())["error"]["code"].as_string());
    return (*r)["structuredContent"];
  };
  // Saves a connection with the given kind of login and returns its id. The key path is sent with
  // "none" as well, where the login is still expected to fail.
  const auto create = [&](std::string_view auth) {
    json::Value made =
        call("ostrel.ssh.create_connection",
             "{\"name\":\"d\",\"host\":\"127.0.0.1\",\"port\":" + *env("OSTREL_TEST_SSH_PORT") + ",\"username\":\"" +
                 *env("OSTREL_TEST_SSH_USER") + "\",\"authKind\":\"" + std::string(auth) + "\",\"keyPath\":\"" +
                 *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519\"}");
    return made["connection"]["id"].as_string();
  };
  const std::string id = create("private-key");
  // The id has a space on both sides, to show that the tools trim it before they look it up.
  const std::string args = "{\"connectionId\":\" " + id + " \"}";

  // Has to run before the connection test. The host key is not known yet, and the successful test
  // is what makes it known to the second lookup.
  json::Value unknown = call("ostrel.ssh.get_host_key", args);
  EXPECT_EQ(unknown["known"], json::Value(false));
  EXPECT_EQ(unknown["fingerprint"], json::Value(nullptr));
  json::Value tested = call("ostrel.ssh.test_connection", args);
  EXPECT_EQ(tested["ok"], json::Value(true)) << json::to_string(tested);
  EXPECT_EQ(tested["message"], json::Value("SSH connection succeeded."));
  // The answer carries the trimmed id and not the text that was sent.
  EXPECT_EQ(tested["connectionId"], json::Value(id));
  json::Value known = call("ostrel.ssh.get_host_key", args);
  EXPECT_EQ(known["known"], json::Value(true));
  EXPECT_TRUE(known["fingerprint"].as_string().starts_with("SHA256:")) << json::to_string(known);

  // OpenSSH refuses "none": a failed attempt is an answer, without the engine's text.
  json::Value refused = call("ostrel.ssh.test_connection", "{\"connectionId\":\"" + create("none") + "\"}");
  // The helper returned structured content, so a refused login counts as a successful tool call
  // whose answer is `ok: false`.
  EXPECT_EQ(refused["ok"], json::Value(false)) << json::to_string(refused);
  EXPECT_EQ(refused["message"], json::Value("SSH connection failed. Inspect local diagnostics."));

  // The connection is chosen by its stored id alone. A host sent along is refused as an unexpected
  // argument and not ignored, so a caller cannot redirect the test.
  EXPECT_EQ(call("ostrel.ssh.test_connection", "{\"connectionId\":\"" + id + "\",\"host\":\"evil\"}"),
            json::Value("rpc unexpected tool argument `host`"));
  // A blank id is an argument fault, while an id that matches no connection is an error result
  // with a code.
  EXPECT_EQ(call("ostrel.ssh.get_host_key", R"({"connectionId":"  "})"), json::Value("rpc Invalid connection fields."));
  EXPECT_EQ(call("ostrel.ssh.test_connection", R"({"connectionId":"other"})"), json::Value("CONNECTION_NOT_FOUND"));
}

// A command on an account whose login the server refuses names the cause.
TEST(SshExecTool, ARefusedLoginNamesTheCause) {
  if (!env("OSTREL_TEST_SSH_PORT")) {
    if (env("CI") == std::optional<std::string>("true")) FAIL() << "the test sshd is missing";
    GTEST_SKIP() << "needs the test sshd (scripts/with-services.sh)";
  }
  auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
  ASSERT_TRUE(built.has_value());
  auto registry = ToolRegistry::build(*built, tools::ssh_tools());
  ASSERT_TRUE(registry.has_value());
  // Saving does not log in, so a connection without credentials is accepted here and the refusal
  // first shows when a command runs.
  auto made = registry->call("ostrel.ssh.create_connection",
                             parse("{\"name\":\"n\",\"host\":\"127.0.0.1\",\"port\":" + *env("OSTREL_TEST_SSH_PORT") +
                                   ",\"username\":\"" + *env("OSTREL_TEST_SSH_USER") + "\",\"authKind\":\"none\"}"));
  ASSERT_TRUE(made.has_value());
  const std::string id = (*made)["structuredContent"]["connection"]["id"].as_string();
  auto ran = registry->call("ostrel.ssh.exec", parse("{\"connectionId\":\"" + id + "\",\"command\":\"whoami\"}"));
  ASSERT_TRUE(ran.has_value());
  ASSERT_EQ((*ran)["isError"], json::Value(true)) << json::to_string(*ran);
  // The failure arrives as JSON text in the first content item, from which the code and the
  // message are checked one by one.
  json::Value error = parse((*ran)["content"].as_array()[0]["text"].as_string())["error"];
  EXPECT_EQ(error["code"], json::Value("CONFIG_ERROR"));
  EXPECT_EQ(error["message"], json::Value("ssh authentication failed: server rejected unauthenticated access"))
      << json::to_string(error);
}

// Answers a run log of a given text; nothing else.
class LogAdapter final : public NoAdapter {
 public:
  explicit LogAdapter(std::string log) : log_(std::move(log)) {}
  AdapterResult<std::string> read_ssh_task_run_log(std::string_view, std::string_view run_id) override {
    // Remembers the id as it arrived here, so a test can see what the tool did to the caller's
    // text.
    last_run_id = std::string(run_id);
    return log_;
  }
  std::string last_run_id;

 private:
  // Returned whole at every read, so the cutting and masking a test sees were done after the
  // adapter.
  std::string log_;
};

// The SSH tools over `adapter`, every call allowed in full.
ToolRegistry run_log_tools(const std::shared_ptr<LogAdapter>& adapter) {
  // Stands in for the policy lookup: it ignores its inputs and supplies fixed values, including a
  // workspace id in the evaluation.
  const auto gate = [](CommandBusAdapter&, std::string_view, const json::Value&) -> ToolResult<CallPolicy> {
    policy::ToolPolicyEvaluation evaluation;
    evaluation.context.workspace_id = "w1";
    return CallPolicy{
        .environment = "dev", .risk_level = "low", .resolved_policy = "full_access", .evaluation = evaluation};
  };
  auto registry = ToolRegistry::build(adapter, tools::ssh_tools(), gate);
  // A gtest ASSERT needs a function that returns void. This one returns a registry, so it records
  // the failure and aborts, since it has nothing to return.
  if (!registry) {
    ADD_FAILURE() << registry.error();
    std::abort();
  }
  return std::move(*registry);
}

// The limit of 131072 counts characters. The cases use characters of one to four bytes, so a limit
// counted in bytes would cut in the wrong place.
TEST(SshTaskRunLog, CutAtTheCharacterLimitNeverInsideACharacter) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string log;
    bool truncated;
    std::size_t chars;
  };
  // 131072 two-byte letters take 262144 bytes and still pass uncut, since their number is exactly
  // the limit. One three-byte character more than the limit is enough to set `truncated`. The
  // empty log is valid and gives 0 characters.
  const std::vector<Case> cases = {
      {repeat("a", 131072), false, 131072},
      {repeat("\xc3\xa9", 131072), false, 131072},
      {repeat("\xe2\x82\xac", 131073), true, 131072},
      {repeat("\xf0\x9f\x98\x80", 140000), true, 131072},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto adapter = std::make_shared<LogAdapter>(c.log);
    auto registry = run_log_tools(adapter);
    auto r = registry.call("ostrel.ssh.read_task_run_log", parse(R"({"runId":"  r1 "})"));
    ASSERT_TRUE(r.has_value());
    json::Value body = (*r)["structuredContent"];
    // The id was sent with spaces around it. The adapter and the answer both get the trimmed one.
    EXPECT_EQ(adapter->last_run_id, "r1");
    EXPECT_EQ(body["runId"], json::Value("r1"));
    EXPECT_EQ(body["truncated"], json::Value(c.truncated));
    EXPECT_EQ(body["returnedChars"], json::Value(static_cast<std::uint64_t>(c.chars)));
    const std::string& content = body["content"].as_string();
    EXPECT_EQ(core::text::char_count(content), c.chars);
    // The content must be an exact beginning of the log, so neither a cut mark nor a replacement
    // for a broken character may be added at the end.
    EXPECT_TRUE(c.log.starts_with(content));
  }
}

// A run log over the shared table of secrets and plain look-alikes, a line per case as the
// log writer writes output: no secret is shown (each blank a descriptor), a plain line stays.
TEST(SshTaskRunLog, TheSharedSecretTableInTheLog) {
  using ostrel::testing::SecretCase;
  const std::vector<SecretCase> cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"text", "shell", "sql"});
  // With an empty table the loops below would check nothing and the secret check would have no
  // case to look for.
  ASSERT_FALSE(cases.empty());
  std::string log;
  std::vector<std::string> plain;
  for (const SecretCase& c : cases) {
    // A case of several lines, or an empty one, is no line of its own.
    if (c.value.empty() || c.value.find('\n') != std::string::npos) continue;
    // The time and the stream name come before the value, so the masking has to find a secret in
    // the middle of a line.
    log += "[2027-01-01T00:00:00+00:00] stdout " + c.value + "\n";
    // These are the look-alikes that hold no secret. They are collected here and must come back
    // unchanged.
    if (c.plain()) plain.push_back(c.value);
  }
  // Runs a text through the tool with a registry of its own and returns the structured content, or
  // an empty value after recording a failure.
  auto read = [](std::string text) {
    auto adapter = std::make_shared<LogAdapter>(std::move(text));
    auto registry = run_log_tools(adapter);
    auto r = registry.call("ostrel.ssh.read_task_run_log", parse(R"({"runId":"r1"})"));
    EXPECT_TRUE(r.has_value());
    return r ? (*r)["structuredContent"] : json::Value();
  };
  const std::string content = read(log)["content"].as_string();
  ostrel::testing::expect_no_secret(content, cases);
  // Shows that masking took place. Empty content would pass the secret check as well.
  EXPECT_NE(content.find("[mask kind="), std::string::npos);
  // The search includes the stream name and the newline, so the whole line has to be intact and
  // not just a part of it.
  for (const std::string& line : plain) EXPECT_NE(content.find("stdout " + line + "\n"), std::string::npos) << line;

  // A secret across the cut is blanked whole before the log is cut.
  json::Value cut = read(std::string(131072 - 12, 'a') + " password=hunter2222\nmore");
  // The filler has 131060 characters and " password=" adds 10, so the limit falls two characters
  // into the value. Cutting first would leave "password=hu", a piece too short to be sure of
  // masking.
  EXPECT_EQ(cut["truncated"], json::Value(true));
  EXPECT_EQ(cut["content"].as_string().find("password=h"), std::string::npos);
  // With the masking done first, the same two characters are the start of the descriptor, so the
  // content still shows "password=[".
  EXPECT_NE(cut["content"].as_string().find("password=["), std::string::npos);
}

}  // namespace
}  // namespace ostrel::mcp::testing
