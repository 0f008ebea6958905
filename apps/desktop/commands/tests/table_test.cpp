#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "ostrel/desktop/command_list.hpp"

namespace ostrel::desktop::testing {
namespace {

// The table holds each row of the command list but the shell's, once.
TEST(CommandTable, HoldsEveryCommandOnceWithTheInlineOnes) {
  const auto entries = command_table().entries();
  std::vector<std::string_view> listed;
  for (const auto& c : command_descriptions()) {
    if (!c.shell) listed.push_back(c.name);
  }
  std::vector<std::string_view> served;
  std::set<std::string_view> once;
  std::set<std::string_view> inline_names;
  for (const auto& e : entries) {
    served.push_back(e.name);
    EXPECT_TRUE(once.insert(e.name).second) << e.name << " is in the table twice";
    if (e.dispatch == app::Dispatch::Inline) inline_names.insert(e.name);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, listed);
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"api_cancel_request", "get_update_info", "mcp_binary_path"}));
  for (const char* name : {"workspace_list", "workspace_environment_export", "ssh_register_terminal_channel",
                           "ssh_session_connect", "ssh_session_input", "ssh_session_close", "get_update_info"}) {
    const auto* e = command_table().find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_NE(e->handler, nullptr) << name;
  }
}

// A stop or a cancel never waits for a worker that the work it stops may hold, nor behind a
// command that waits: closing a session waits for its transfers' clean-up and writes its
// history, so it is not among them.
TEST(CommandTable, StopsAndCancelsHaveThreadsOfTheirOwn) {
  std::set<std::string_view> stops;
  for (const auto& e : command_table().entries()) {
    const bool stop = e.name.find("cancel") != std::string_view::npos || e.name.ends_with("_stop");
    if (stop) {
      stops.insert(e.name);
      EXPECT_TRUE(e.dispatch == app::Dispatch::Control || e.dispatch == app::Dispatch::Inline) << e.name;
    } else {
      EXPECT_NE(e.dispatch, app::Dispatch::Control) << e.name;
    }
  }
  EXPECT_EQ(stops.size(), 6u);
}

class DispatchTest : public CommandsTest {};

TEST_F(DispatchTest, UnknownAndUnservedNamesAreNotFound) {
  for (const char* name : {"Workspace_list", "workspace_list ", "workspace", "api_send_request_v3"}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(dispatcher->dispatch({name, core::json::Value::object(), responder})) << name;
    EXPECT_EQ(responder->answers(), 0) << name;
  }
}

TEST_F(DispatchTest, UpdateInfoAnswersOnTheCallingThread) {
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(dispatcher->dispatch({"get_update_info", core::json::Value::object(), responder}));
  EXPECT_EQ(responder->answers(), 1);  // before dispatch returned
  auto answer = responder->wait();
  ASSERT_TRUE(answer && answer->first);
  EXPECT_EQ(answer->second.find("name")->as_string(), "Ostrel");
  EXPECT_EQ(answer->second.find("channel")->as_string(), "stable");
}

}  // namespace
}  // namespace ostrel::desktop::testing
