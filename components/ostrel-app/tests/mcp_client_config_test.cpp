#include "ostrel/app/mcp_client_config.hpp"
#include "file_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "env.hpp"
#include "folder_exchange.hpp"
#include "test_support.hpp"

namespace ostrel::app::mcp {
namespace {

namespace fs = std::filesystem;
using storage::testing::quote;
using storage::testing::run_command;

constexpr std::string_view kServer = "/opt/ostrel/bin/ostrel-mcp";

using ::ostrel::testing::read_file;
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// An independent reader of the written file: the entry's command and args as JSON.
std::string tomlkit_entry(const fs::path& file) {
  auto r = run_command("/usr/bin/python3 -c " +
                       quote("import json,sys,tomlkit\n"
                             "d=tomlkit.parse(open(sys.argv[1],encoding='utf-8').read())\n"
                             "e=d['mcp_servers']['ostrel']\n"
                             "print(json.dumps([str(e['command']),list(e['args'])]))") +
                       " " + quote(file.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}
std::string jq(const fs::path& file, const std::string& filter) {
  auto r = run_command("jq -c " + quote(filter) + " " + quote(file.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

class McpClientConfigTest : public ::testing::Test {
 protected:
  testing::ScopedDataDir dir;
  fs::path home = dir.scratch() / "home";
  fs::path codex = config_path(McpClient::Codex, home);
  fs::path cursor = config_path(McpClient::Cursor, home);
  std::string state(McpClient client) { return std::string(wire_name(status(home, client, kServer).status)); }
};

// Each case: the file before (none: no file), its status, and the file after configure,
// byte for byte: only the entry's two members change.
TEST_F(McpClientConfigTest, CodexEditsOnlyTheEntry) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string status;
    std::string after;
  };
  const std::string cmd = R"("/opt/ostrel/bin/ostrel-mcp")";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "notConfigured", "[mcp_servers.ostrel]\ncommand = " + cmd + "\nargs = []\n"},
      {"comments and other servers",
       "# my settings\nmodel = \"o3\"  # why\n\n[mcp_servers.other]\ncommand = \"x\"\nargs = [\"a\"]\n",
       "notConfigured",
       "# my settings\nmodel = \"o3\"  # why\n\n[mcp_servers.other]\ncommand = \"x\"\nargs = [\"a\"]\n\n"
       "[mcp_servers.ostrel]\ncommand = " +
           cmd + "\nargs = []\n"},
      {"no final line feed", "a = 1", "notConfigured",
       "a = 1\n\n[mcp_servers.ostrel]\ncommand = " + cmd + "\nargs = []\n"},
      {"entry with an extra key and no args",
       "[mcp_servers.ostrel] # ours\ncommand = \"/old\"   # keep\nenv = { A = \"1\" }\n\n[other]\nk = 2\n", "outdated",
       "[mcp_servers.ostrel] # ours\ncommand = " + cmd +
           "   # keep\nenv = { A = \"1\" }\nargs = []\n\n[other]\nk = 2\n"},
      {"right command, no args", "[mcp_servers.ostrel]\ncommand = " + cmd + "\n", "outdated",
       "[mcp_servers.ostrel]\ncommand = " + cmd + "\nargs = []\n"},
      {"multi-line args", "[mcp_servers.ostrel]\nargs = [\n  \"-v\",\n]\ncommand = " + cmd + "\n", "outdated",
       "[mcp_servers.ostrel]\nargs = []\ncommand = " + cmd + "\n"},
      {"entry is a string", "[mcp_servers]\nostrel = \"nope\"\n", "outdated",
       "[mcp_servers]\nostrel = { command = " + cmd + ", args = [] }\n"},
      {"inline server table", "mcp_servers = { other = { command = \"x\" } }\n", "notConfigured",
       "mcp_servers = { other = { command = \"x\" }, ostrel = { command = " + cmd + ", args = [] } }\n"},
      {"inline entry", "[mcp_servers]\nostrel = { command = \"/old\", args = [\"-v\"] } # hi\n", "outdated",
       "[mcp_servers]\nostrel = { command = " + cmd + ", args = [] } # hi\n"},
      {"dotted entry", "[mcp_servers]\n  ostrel.command = \"/old\"\nzeta = 1\n", "outdated",
       "[mcp_servers]\n  ostrel.command = " + cmd + "\n  ostrel.args = []\nzeta = 1\n"},
      {"current", "[mcp_servers.ostrel]\ncommand = " + cmd + "\nargs = []\n", "configured",
       "[mcp_servers.ostrel]\ncommand = " + cmd + "\nargs = []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    if (c.before) write_file(codex, *c.before);
    EXPECT_EQ(state(McpClient::Codex), c.status);
    auto done = configure(home, McpClient::Codex, kServer, true);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(wire_name(done->status), "configured");
    EXPECT_EQ(read_file(codex), c.after);
    EXPECT_EQ(state(McpClient::Codex), "configured");
    EXPECT_EQ(tomlkit_entry(codex), "[\"/opt/ostrel/bin/ostrel-mcp\", []]\n");
    EXPECT_EQ(fs::exists(codex.string() + ".bak"), c.before.has_value());
    if (c.before) EXPECT_EQ(read_file(codex.string() + ".bak"), *c.before);
  }
}

TEST_F(McpClientConfigTest, CodexPathsAreWrittenAsTomlStrings) {
  const std::string odd = "/opt/o\"s\\t r/é\t/ostrel-mcp";
  ASSERT_TRUE(configure(home, McpClient::Codex, odd, true));
  EXPECT_EQ(wire_name(status(home, McpClient::Codex, odd).status), "configured");
  auto r = run_command("/usr/bin/python3 -c " +
                       quote("import sys,tomlkit\n"
                             "d=tomlkit.parse(open(sys.argv[1],encoding='utf-8').read())\n"
                             "sys.stdout.write(str(d['mcp_servers']['ostrel']['command']))") +
                       " " + quote(codex.string()));
  EXPECT_EQ(r.output, odd);
}

TEST_F(McpClientConfigTest, CodexFilesWeDoNotChange) {
  struct Case {
    std::string before;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a = ", "error", "configuration error: The existing Codex configuration is not valid TOML."},
      {"mcp_servers = 3\n", "error",
       "configuration error: The existing Codex configuration cannot be merged safely: mcp_servers must be a table."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(codex, c.before);
    EXPECT_EQ(state(McpClient::Codex), c.status);
    auto done = configure(home, McpClient::Codex, kServer, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(read_file(codex), c.before);
    EXPECT_FALSE(fs::exists(codex.string() + ".bak"));
  }
}

TEST_F(McpClientConfigTest, CursorMergesIntoTheJsonFile) {
  // A byte-order mark and keys out of order: sorted, two spaces, a final line feed.
  write_file(cursor, "\xEF\xBB\xBF{\"z\": 1, \"mcpServers\": {\"ostrel\": {\"command\": \"/old\", \"args\": [\"-v\"], "
                     "\"env\": {\"K\": \"v\"}}, \"other\": {\"command\": \"o\"}}}");
  EXPECT_EQ(state(McpClient::Cursor), "outdated");
  ASSERT_TRUE(configure(home, McpClient::Cursor, kServer, true));
  EXPECT_EQ(read_file(cursor),
            "{\n  \"mcpServers\": {\n    \"ostrel\": {\n      \"args\": [],\n      \"command\": "
            "\"/opt/ostrel/bin/ostrel-mcp\",\n      \"env\": {\n        \"K\": \"v\"\n      }\n    },\n    \"other\": "
            "{\n      \"command\": \"o\"\n    }\n  },\n  \"z\": 1\n}\n");
  EXPECT_EQ(jq(cursor, ".mcpServers.ostrel.command"), "\"/opt/ostrel/bin/ostrel-mcp\"\n");
  EXPECT_EQ(state(McpClient::Cursor), "configured");

  // The right command with args that are no array, or none, is current.
  for (const std::string args : {"", ", \"args\": \"x\""}) {
    write_file(cursor, "{\"mcpServers\": {\"ostrel\": {\"command\": \"/opt/ostrel/bin/ostrel-mcp\"" + args + "}}}");
    EXPECT_EQ(state(McpClient::Cursor), "configured") << args;
  }

  struct Refused {
    std::string before;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {"", "The existing Cursor configuration is not valid JSON."},
           {"[1]", "The existing Cursor configuration cannot be merged safely: the root value must be an object."},
           {"{\"mcpServers\": []}",
            "The existing Cursor configuration cannot be merged safely: mcpServers must be an object."},
       }) {
    write_file(cursor, c.before);
    EXPECT_EQ(state(McpClient::Cursor), "error") << c.before;
    auto done = configure(home, McpClient::Cursor, kServer, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(read_file(cursor), c.before);
  }
}

TEST_F(McpClientConfigTest, FilesKeepTheirModeAndBackUpThePrevious) {
  // A new file is the owner's only; a rewritten one keeps its mode, and so does its backup.
  ASSERT_TRUE(configure(home, McpClient::Cursor, kServer, true));
  EXPECT_EQ(mode_of(cursor), 0600U);
  EXPECT_FALSE(fs::exists(cursor.string() + ".bak"));
  ::chmod(cursor.c_str(), 0640);
  ASSERT_TRUE(configure(home, McpClient::Cursor, "/other/ostrel-mcp", true));
  EXPECT_EQ(mode_of(cursor), 0640U);
  EXPECT_EQ(mode_of(cursor.string() + ".bak"), 0640U);
  EXPECT_NE(read_file(cursor.string() + ".bak").find(kServer), std::string::npos);

  // Nothing is created when the server program is missing.
  fs::remove_all(home);
  auto refused = configure(home, McpClient::Codex, kServer, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The Ostrel MCP binary is not available; configuration was not changed.");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(state(McpClient::Codex), "notConfigured");
}

// Links around the configuration: a backup name that is a link is replaced by the new backup,
// and the file it pointed at stays as it was (content and mode); a configuration that is a
// link (a dotfile set-up) keeps its link, and the file behind it gets the new text.
TEST_F(McpClientConfigTest, LinksAreNeverWrittenThroughByTheBackup) {
  const fs::path other = dir.scratch() / "elsewhere" / "precious.txt";
  write_file(other, "keep me\n");
  ::chmod(other.c_str(), 0644);
  write_file(cursor, "{}\n");
  ::chmod(cursor.c_str(), 0600);
  fs::create_symlink(other, cursor.string() + ".bak");
  ASSERT_TRUE(configure(home, McpClient::Cursor, kServer, true));
  EXPECT_EQ(read_file(other), "keep me\n");
  EXPECT_EQ(mode_of(other), 0644U);
  EXPECT_FALSE(fs::is_symlink(cursor.string() + ".bak"));
  EXPECT_EQ(read_file(cursor.string() + ".bak"), "{}\n");
  EXPECT_EQ(mode_of(cursor.string() + ".bak"), 0600U);
  EXPECT_EQ(state(McpClient::Cursor), "configured");

  // The configuration itself a link, relative and through a second link.
  const fs::path dotfiles = dir.scratch() / "dotfiles";
  write_file(dotfiles / "codex.toml", "# mine\nmodel = \"x\"\n");
  ::chmod((dotfiles / "codex.toml").c_str(), 0640);
  fs::create_symlink("codex.toml", dotfiles / "codex-current.toml");
  fs::create_directories(codex.parent_path());
  fs::create_symlink(dotfiles / "codex-current.toml", codex);
  ASSERT_TRUE(configure(home, McpClient::Codex, kServer, true));
  EXPECT_TRUE(fs::is_symlink(codex));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "codex-current.toml"));
  EXPECT_EQ(read_file(dotfiles / "codex.toml").rfind("# mine\nmodel = \"x\"\n", 0), 0U);
  EXPECT_EQ(mode_of(dotfiles / "codex.toml"), 0640U);
  EXPECT_EQ(tomlkit_entry(codex), "[\"" + std::string(kServer) + "\", []]\n");
  EXPECT_EQ(read_file(codex.string() + ".bak"), "# mine\nmodel = \"x\"\n");
  EXPECT_EQ(state(McpClient::Codex), "configured");
  // No temporary file is left in either folder.
  for (const auto& folder : {codex.parent_path(), dotfiles}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
  // A link that leads nowhere gets its file made behind it.
  fs::remove(codex);
  fs::create_symlink(dotfiles / "new.toml", codex);
  ASSERT_TRUE(configure(home, McpClient::Codex, kServer, true));
  EXPECT_TRUE(fs::is_symlink(codex));
  EXPECT_EQ(tomlkit_entry(dotfiles / "new.toml"), "[\"" + std::string(kServer) + "\", []]\n");
}

// The file a configuration path leads to is written only when it is a regular file or
// nothing: Ostrel's own database files (present, or made by the write through a link that
// leads nowhere) and a FIFO behind a link are refused, left as they are, and no temporary file
// stays beside them.
TEST_F(McpClientConfigTest, TheWriterRefusesTheProgramsFilesAndWhatIsNotARegularFile) {
  const fs::path own = dir.path() / "ostrel.sqlite";
  write_file(own, "database");
  const fs::path fifo = dir.scratch() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_replaceable = "Ostrel's own data file cannot be replaced";
  const struct {
    fs::path behind;
    std::string error;
  } cases[] = {
      {own, not_replaceable},
      {dir.path() / "ostrel.sqlite-journal", not_replaceable},
      {fifo, "target is a FIFO, not a regular file: only a regular file or a link is replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behind.string());
    fs::remove_all(codex.parent_path());
    fs::create_directories(codex.parent_path());
    fs::create_symlink(c.behind, codex);
    auto written = write_config_atomically(codex, "model = \"x\"\n", 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
    EXPECT_TRUE(fs::is_symlink(codex));
    for (const auto& folder : {codex.parent_path(), c.behind.parent_path()}) {
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
  EXPECT_EQ(read_file(own), "database");
  EXPECT_FALSE(fs::exists(dir.path() / "ostrel.sqlite-journal"));
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The configuration's folder reached through a folder link that another process exchanges
// meanwhile between a folder of the person's and the data folder: the write lands whole in
// the folder it opened or is refused there, never replaces the database, and leaves no
// temporary file in either.
TEST_F(McpClientConfigTest, AFolderLinkExchangedMeanwhileNeverLeadsTheWriteToTheProgramsFiles) {
  const fs::path own = dir.path() / "ostrel.sqlite";
  write_file(own, "database");
  const fs::path decoy = dir.scratch() / "decoy";
  write_file(decoy / "ostrel.sqlite", "decoy");
  fs::create_directory_symlink(decoy, dir.scratch() / "dl");
  fs::create_directory_symlink(dir.path(), dir.scratch() / "swap");
  fs::create_directories(codex.parent_path());
  fs::create_symlink(dir.scratch() / "dl" / "ostrel.sqlite", codex);
  int written = 0;
  {
    ostrel::testing::FolderExchange exchange(dir.scratch() / "dl", dir.scratch() / "swap");
    // 150 writes, and more until one has landed: a loaded machine can leave the exchanging
    // thread unscheduled, the link one way, for all of a short run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 150 || (written == 0 && std::chrono::steady_clock::now() < end); ++i) {
      auto outcome = write_config_atomically(codex, "a = " + std::to_string(i) + "\n", i);
      if (outcome) {
        ++written;
      } else {
        EXPECT_EQ(outcome.error().text(), "Ostrel's own data file cannot be replaced");
      }
    }
    EXPECT_GT(exchange.stop(), 0u);
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(read_file(own), "database");
  for (const fs::path& folder : {dir.path(), decoy, codex.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_TRUE(read_file(decoy / "ostrel.sqlite").starts_with("a = ")) << read_file(decoy / "ostrel.sqlite");
}

TEST_F(McpClientConfigTest, SixteenTakenTemporaryNamesFailTheWrite) {
  fs::create_directories(codex.parent_path());
  for (int attempt = 0; attempt < 16; ++attempt) {
    write_file(
        codex.parent_path() / (".config.toml." + std::to_string(::getpid()) + ".7." + std::to_string(attempt) + ".tmp"),
        "");
  }
  auto written = write_config_atomically(codex, "a = 1\n", 7);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "could not create a unique temporary configuration file");
  EXPECT_FALSE(fs::exists(codex));
  ASSERT_TRUE(write_config_atomically(codex, "a = 1\n", 8));
  EXPECT_EQ(read_file(codex), "a = 1\n");
}

TEST(McpServerLocation, CandidatesBesideTheProgram) {
  testing::ScopedDataDir dir;
  const fs::path exe = dir.scratch() / "install" / "bin";
  fs::create_directories(exe / "ostrel-mcp");  // a folder of that name does not count
  auto missing = locate_mcp_binary(false, exe);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.path, (exe / "ostrel-mcp").string());

  write_file(exe / ".." / "mcp" / "ostrel-mcp", "");
  auto tree = locate_mcp_binary(false, exe);
  EXPECT_TRUE(tree.found);
  EXPECT_EQ(tree.path, (exe / ".." / "mcp" / "ostrel-mcp").string());  // not normalised

  auto store = locate_mcp_binary(true, std::nullopt);
  EXPECT_EQ(core::json::to_string(to_json(store)), std::string(R"({"buildKind":")") +
                                                       std::string(wire_name(current_build_kind())) +
                                                       R"(","found":true,"path":"ostrel-mcp"})");
}

// What stands at a configuration path and is not a regular file is refused at once, never
// waited on (a FIFO would hold an open for good), and so is a file past the size limit. Each
// case runs on its own thread, bounded: a call that waits fails the case, and a writer then
// opens the FIFO so that the thread ends.
TEST_F(McpClientConfigTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    std::string_view error;
  };
  const std::string not_regular = "it is not a regular file";
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"link to a fifo",
       [&](const fs::path& p) {
         const fs::path fifo = dir.scratch() / "fifo-behind-a-link";
         fs::remove(fifo);
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, p);
       },
       not_regular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, not_regular},
      {"too large",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, kMaxConfigBytes + 1);
       },
       "it is larger than 4 MiB"},
  };
  for (const McpClient client : {McpClient::Codex, McpClient::Cursor}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wire_name(client)) + ": " + std::string(c.name));
      const fs::path path = config_path(client, home);
      fs::remove_all(home);
      fs::create_directories(path.parent_path());
      c.make(path);
      auto calls = std::async(std::launch::async, [&] {
        return std::tuple(status(home, client, kServer), read_optional_config(path, client),
                          configure(home, client, kServer, true));
      });
      if (calls.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on the file";
        for (int i = 0; i < 30 && calls.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
          calls.wait_for(std::chrono::milliseconds(200));
        }
      }
      const auto [state, read, configured] = calls.get();
      EXPECT_EQ(wire_name(state.status), "error");
      const std::string sentence =
          fmt::format("Could not read the {} configuration: {}", display_name(client), c.error);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), sentence);
      ASSERT_FALSE(configured);
      EXPECT_EQ(configured.error().text(), sentence);
    }
  }
  // The limit itself is allowed.
  fs::remove_all(home);
  write_file(cursor, "{}");
  fs::resize_file(cursor, kMaxConfigBytes);
  auto whole = read_optional_config(cursor, McpClient::Cursor);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->size(), kMaxConfigBytes);
}

}  // namespace
}  // namespace ostrel::app::mcp
