// What the database command tests share: a saved connection made through the page's command,
// calls built from JSON text, and the output of the servers' own command-line clients.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "harness.hpp"

namespace ostrel::desktop::testing {

inline std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The standard output of a shell command; the test fails when it exits non-zero.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// A JSON string literal of the text.
inline std::string json_text(std::string_view text) {
  return core::json::to_string(core::json::Value(std::string(text)));
}

// The text as one single-quoted shell word.
inline std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class DbCommandsTest : public CommandsTest {
 protected:
  // Saves a connection through database_connection_save; `fields` are extra input members
  // written as JSON ("\"driver\":\"sqlite\",...").
  std::string save_connection(const std::string& fields, const std::string& secret_json = "null") {
    auto a = call("database_connection_save", R"({"input":{"workspaceId":)" + json_text(ws) + R"(,"name":"Test",)" +
                                                  fields + R"(},"secret":)" + secret_json + "}");
    EXPECT_TRUE(a.ok) << a.text();
    return a.ok ? a["id"].as_string() : std::string();
  }
  // The input object of a statement or table command: workspace, connection and the rest.
  std::string input(const std::string& connection, const std::string& fields) {
    return R"({"input":{"workspaceId":)" + json_text(ws) + R"(,"connectionId":)" + json_text(connection) + "," +
           fields + "}}";
  }
  void expect_error(const Answer& a, std::string_view code, std::string_view message) {
    EXPECT_FALSE(a.ok) << a.text();
    EXPECT_EQ(core::json::to_string(a["code"]), json_text(code));
    EXPECT_EQ(core::json::to_string(a["message"]), json_text(message));
  }

  std::string ws;
};

}  // namespace ostrel::desktop::testing
