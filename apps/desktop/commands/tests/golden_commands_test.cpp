// The command table against the golden command list (tests/golden/commands.txt): each
// command's name and how it is dispatched. The page's tests hold the page's columns to it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/desktop/commands.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::desktop::testing {
namespace {

TEST(CommandGolden, TableServesTheListedCommandsSoDispatched) {
  std::ifstream in(OSTREL_COMMAND_GOLDEN);
  ASSERT_TRUE(in) << OSTREL_COMMAND_GOLDEN;
  std::string expected;
  std::vector<std::string> shell_names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string name;
    std::string dispatch;
    std::getline(fields, name, '\t');
    std::getline(fields, dispatch, '\t');
    if (dispatch == "shell") {
      shell_names.push_back(name);
    } else {
      expected += name + ' ' + dispatch + '\n';
    }
  }
  std::string actual;
  for (const auto& e : command_table().entries()) {
    EXPECT_NE(e.handler, nullptr) << e.name;
    actual += std::string(e.name) + ' ' + std::string(dispatch_word(e.dispatch)) + '\n';
  }
  EXPECT_EQ(actual, expected);
  for (const auto& name : shell_names) EXPECT_EQ(command_table().find(name), nullptr) << name;
}

}  // namespace
}  // namespace ostrel::desktop::testing
