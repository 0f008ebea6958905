/*
 * Runs the MCP commands through the harness with HOME pointing into the scratch folder, so the
 * config paths they report and the files they must not create are looked for there.
 */
#include <stdlib.h>

#include <filesystem>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

class McpCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    home = data.scratch() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  // Expected paths are built from this, such as <home>/.cursor/mcp.json for cursor.
  fs::path home;
};

TEST_F(McpCommandsTest, StatusAndConfigureReadTheAssistantsFiles) {
  // The test binary has no server program beside it.
  auto located = call("mcp_binary_path");
  ASSERT_TRUE(located.ok) << located.text();
  EXPECT_FALSE(located["found"].as_bool());
  EXPECT_TRUE(located["path"].as_string().ends_with("/ostrel-mcp"));

  // A client may be given as a plain string or as an object with one null-valued key; both get the
  // same answer, with the plain name in it.
  for (const std::string client : {R"("cursor")", R"({"cursor":null})"}) {
    auto status = call("mcp_client_status", R"({"client":)" + client + "}");
    ASSERT_TRUE(status.ok) << status.text();
    EXPECT_EQ(status.text(), R"({"client":"cursor","configPath":")" + (home / ".cursor" / "mcp.json").string() +
                                 R"(","status":"notConfigured"})");
  }

  // Without a server program to point at, configuring is refused before even the client's folder
  // is made.
  auto refused = call("mcp_client_configure", R"({"client":"codex"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused["message"].as_string(),
            "configuration error: The Ostrel MCP binary is not available; configuration was not changed.");
  EXPECT_FALSE(fs::exists(home / ".codex"));

  // Another assistant is no argument the command takes.
  auto unknown = call("mcp_client_status", R"({"client":"vim"})");
  EXPECT_FALSE(unknown.ok);
  // This error is a bare string, not an object with a message like the refusal above.
  EXPECT_TRUE(unknown.value.is_string()) << unknown.text();
}

}  // namespace
}  // namespace ostrel::desktop::testing
