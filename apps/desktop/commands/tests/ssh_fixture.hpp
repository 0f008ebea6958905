// A saved connection to the loopback OpenSSH server of scripts/with-services.sh (or its
// paramiko server) and a terminal session on it, driven through the dispatcher.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "harness.hpp"
#include "ostrel/app/terminal_frame.hpp"

namespace ostrel::desktop::testing {

// Helpers and a base fixture drive SSH commands against a real server chosen by environment
// variables, where an empty variable counts as unset. SetUp checks those variables before the base
// fixture starts, then fills the workspace id and scratch directory that the other methods use.
// connect saves a connection and opens a session on it, and type sends input to that session's id.
// Output comes back separately as window events, which terminal_text joins and terminal_shows
// polls.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

template <class Pred>
bool wait_until(Pred&& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline counts a condition that came true during the final sleep,
  // and runs pred once even with a limit of zero.
  return pred();
}

// What a shell command prints, and its exit status.
struct Shell {
  std::string out;
  int status = -1;
};
inline Shell shell_run(const std::string& command) {
  Shell result;
  // The redirect binds to the last command of a pipeline or list, so in "a | b" only b's stderr is
  // captured.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.out.append(buffer.data(), n);
  // This is the raw wait status, not the exit code: 0 still means success, but on Linux an exit
  // code of 1 arrives as 256. It stays -1 when the pipe could not be opened.
  result.status = ::pclose(pipe);
  return result;
}
inline std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
// The hex digest `sha256sum` gives for the file.
inline std::string sha256sum(const std::filesystem::path& path) {
  // 256 bits print as 64 hex digits; the cut drops the file name that follows them.
  return shell_run("sha256sum " + shell_word(path)).out.substr(0, 64);
}

// The same seed and size give the same bytes, since the standard fixes the output of mt19937.
inline void write_random(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Calls nest to build command arguments: object({{"input", object({{"port", 22}})}}) gives
// {"input":{"port":22}}.
inline core::json::Value object(std::initializer_list<std::pair<const char*, core::json::Value>> fields) {
  core::json::Value out = core::json::Value::object();
  for (const auto& [key, value] : fields) out.insert(key, value);
  return out;
}

// The member of an object, or null.
inline const core::json::Value& at(const core::json::Value& v, std::string_view key) {
  // Static, so the reference returned for a missing key outlives the call; a found member lives
  // only as long as v.
  static const core::json::Value null;
  const core::json::Value* found = v.find(key);
  return found != nullptr ? *found : null;
}

class SshCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    for (const char* name : {"OSTREL_TEST_SSH_PORT", "OSTREL_TEST_SSH_KEY_DIR"}) {
      if (!env(name)) {
        // Under CI a missing variable fails the test, so a broken setup cannot pass as a skip.
        if (env("CI") == std::optional<std::string>("true")) FAIL() << name << " is not set";
        GTEST_SKIP() << "needs the OpenSSH server of scripts/with-services.sh";
      }
    }
    CommandsTest::SetUp();
    ws = active_workspace();
    scratch = data.path() / "scratch";
    std::filesystem::create_directories(scratch);
  }

  // Sessions left open would write to the window of a finished test.
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed; ws is still empty then and no
    // command is sent.
    if (state && !ws.empty()) {
      auto live = call_with("ssh_sessions_list", object({{"workspaceId", ws}}));
      for (const auto& s : live.value.as_array()) {
        if (at(s, "status").as_string() == "disconnected") continue;
        (void)call_with("ssh_session_close",
                        object({{"input", object({{"workspaceId", ws}, {"sessionId", at(s, "sessionId")}})}}));
      }
    }
    CommandsTest::TearDown();
  }

  std::string host() { return env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1"); }
  int port() { return std::stoi(*env("OSTREL_TEST_SSH_PORT")); }
  std::string key() { return *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519"; }

  // A saved key connection to the OpenSSH server, or a "none" one to the paramiko server.
  std::string save_connection(bool quirk = false) {
    core::json::Value c = object({{"workspaceId", ws}, {"name", quirk ? "quirk" : "loopback"}, {"host", host()}});
    if (quirk) {
      // SetUp does not check this variable, so a test passing quirk must first make sure it is
      // set.
      c.insert("port", std::stoi(*env("OSTREL_TEST_SSH_NONE_PORT")));
      c.insert("username", "sftp-test");
      c.insert("authKind", "none");
    } else {
      c.insert("port", port());
      c.insert("username", env("OSTREL_TEST_SSH_USER").value_or(""));
      c.insert("authKind", "private-key");
      c.insert("keyPath", key());
    }
    auto saved = call_with("ssh_connection_save", object({{"input", c}}));
    EXPECT_TRUE(saved.ok) << saved.text();
    return saved["id"].as_string();
  }
  // A connected session on a new connection.
  std::string connect(bool quirk = false) {
    connection_id = save_connection(quirk);
    auto summary = call_with(
        "ssh_session_connect",
        object(
            {{"input", object({{"workspaceId", ws}, {"connectionId", connection_id}, {"cols", 80}, {"rows", 24}})}}));
    // These expectations don't stop the test, so callers should assert that the returned id is not
    // empty.
    EXPECT_TRUE(summary.ok) << summary.text();
    EXPECT_EQ(summary["status"].as_string(), "connected");
    return summary["sessionId"].as_string();
  }
  // No line end is added; text must carry its own for the remote shell to run it.
  Answer type(const std::string& session, const std::string& text) {
    return call_with("ssh_session_input",
                     object({{"input", object({{"workspaceId", ws}, {"sessionId", session}, {"data", text}})}}));
  }
  // The terminal output so far, gathered from the window events.
  std::string terminal_text() {
    std::string terminal;
    // Events of all sessions are joined in order, without a filter by session.
    for (auto& [name, payload] : shell.events()) {
      if (name != "ssh://terminal-data") continue;
      if (auto frame = app::read_terminal_frame_message(payload)) terminal += frame->data;
    }
    return terminal;
  }
  bool terminal_shows(std::string_view needle) {
    // A remote terminal normally echoes input, so a needle that also occurs in the typed command
    // can match before the command has run.
    return wait_until([&] { return terminal_text().find(needle) != std::string::npos; });
  }
  // The AppError message of a refused call (empty when the call succeeded).
  static std::string refusal(const Answer& a) {
    if (a.ok) return {};
    // An error is either a plain string or an object with a message.
    return a.value.is_string() ? a.value.as_string() : a["message"].as_string();
  }
  std::int64_t activities(std::string_view action) {
    // The action goes into the SQL unescaped, so pass plain names without quotes; rows of every
    // workspace count.
    return scalar("SELECT COUNT(*) FROM activity_events WHERE action = '" + std::string(action) + "'");
  }

  std::string ws;
  // Holds the connection of the latest connect call; an earlier id is overwritten.
  std::string connection_id;
  std::filesystem::path scratch;
};

}  // namespace ostrel::desktop::testing
