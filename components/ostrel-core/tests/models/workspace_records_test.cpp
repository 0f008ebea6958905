#include <gtest/gtest.h>

#include "ostrel/core/models/workspace.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

Workspace sample_workspace() {
  return Workspace{
      "ws-1",       "Main", true, std::nullopt, "dev", "auto", "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00",
      std::nullopt, 1};
}

TEST(WorkspaceRecords, WorkspaceAndStateGolden) {
  EXPECT_EQ(sample_workspace().serialize(),
            R"({"id":"ws-1","name":"Main","isDefault":true,"lastOpenedAt":null,"environmentType":"dev",)"
            R"("mcpPolicy":"auto","createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00+00:00",)"
            R"("deletedAt":null,"revision":1})");

  Workspace other{"ws-2", "Ops", false, "2024-03-01T08:00:00.5+00:00", "prod", "read_only", "c", "u", "d", 9};
  WorkspaceState state{"ws-2", {other, sample_workspace()}};
  EXPECT_EQ(state.body(), R"({"activeWorkspaceId":"ws-2","workspaces":[)" + other.serialize() + "," +
                              sample_workspace().serialize() + "]}");
  EXPECT_EQ(other.serialize(),
            R"({"id":"ws-2","name":"Ops","isDefault":false,"lastOpenedAt":"2024-03-01T08:00:00.5+00:00",)"
            R"("environmentType":"prod","mcpPolicy":"read_only","createdAt":"c","updatedAt":"u","deletedAt":"d",)"
            R"("revision":9})");
}

TEST(WorkspaceRecords, VariablesAndEnvironmentGolden) {
  // A secret variable's value is written as it is; masking is the caller's job.
  WorkspaceVariable secret{"v1", "ws", "token", "s3cr3t", true, true, std::nullopt, 0, "c", "u", std::nullopt, 2};
  EXPECT_EQ(secret.serialize(),
            R"({"id":"v1","workspaceId":"ws","key":"token","value":"s3cr3t","isSecret":true,"isEnabled":true,)"
            R"("description":null,"sortOrder":0,"createdAt":"c","updatedAt":"u","deletedAt":null,"revision":2})");

  WorkspaceEnvironmentVariable ev{"ev1",      "ws", "env1", "host", "h.test", false, false,
                                  "API host", -1,   "c",    "u",    "d",      3};
  EXPECT_EQ(ev.serialize(),
            R"({"id":"ev1","workspaceId":"ws","environmentId":"env1","key":"host","value":"h.test",)"
            R"("isSecret":false,"isEnabled":false,"description":"API host","sortOrder":-1,"createdAt":"c",)"
            R"("updatedAt":"u","deletedAt":"d","revision":3})");

  WorkspaceEnvironment env{"env1", "ws", "Staging", 4, false, {}, "c", "u", std::nullopt, 1};
  EXPECT_EQ(env.serialize(),
            R"({"id":"env1","workspaceId":"ws","name":"Staging","sortOrder":4,"isActive":false,"variables":[],)"
            R"("createdAt":"c","updatedAt":"u","deletedAt":null,"revision":1})");
  env.is_active = true;
  env.variables = {ev};
  EXPECT_EQ(env.serialize(),
            R"({"id":"env1","workspaceId":"ws","name":"Staging","sortOrder":4,"isActive":true,"variables":[)" +
                ev.serialize() + R"(],"createdAt":"c","updatedAt":"u","deletedAt":null,"revision":1})");
  EXPECT_EQ(to_json_text(std::vector<WorkspaceEnvironment>{}), "[]");
}

TEST(WorkspaceRecords, VariableInputReader) {
  auto read = [](std::string_view text) { return WorkspaceVariableInput::deserialize(value_of(text)); };

  auto minimal = read(R"({"key":"k","value":""})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_EQ(*minimal, (WorkspaceVariableInput{std::nullopt, "k", "", false, true, std::nullopt, 0}));

  auto full = read(R"({"id":"v1","key":"k","value":"x","isSecret":true,"isEnabled":false,"description":"d",)"
                   R"("sortOrder":-7,"environmentId":"ignored"})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(*full, (WorkspaceVariableInput{"v1", "k", "x", true, false, "d", -7}));

  auto nulls = read(R"({"id":null,"key":"k","value":"x","description":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->id.has_value());
  EXPECT_FALSE(nulls->description.has_value());

  const ReadCase cases[] = {
      {R"({"value":"x"})", "missing field `key`"},
      {R"({})", "missing field `key`"},
      {R"({"key":"k"})", "missing field `value`"},
      {R"({"key":"k","value":"x","isEnabled":null})", "invalid type: null, expected a boolean"},
      {R"({"key":"k","value":"x","isSecret":null})", "invalid type: null, expected a boolean"},
      {R"({"key":"k","value":"x","isSecret":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"key":"k","value":"x","sortOrder":null})", "invalid type: null, expected i64"},
      {R"({"key":"k","value":"x","sortOrder":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"key":"k","value":"x","sortOrder":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"key":"k","value":"x","sortOrder":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"key":"k","value":5})", "invalid type: integer `5`, expected a string"},
      {R"(["id","k","v",false,true,null,0])", "invalid type: sequence, expected struct WorkspaceVariableInput"},
      {R"("k")", "invalid type: string \"k\", expected struct WorkspaceVariableInput"},
      {R"({"key":"a","key":"b","value":"x"})", "duplicate field `key`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<WorkspaceVariableInput>(c.input), c.outcome) << c.input;

  // Through the named reader the failure is a serialization error.
  auto bad = read("{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "SERIALIZATION_ERROR");
  EXPECT_EQ(bad.error().text(), "missing field `key`");
}

// ------------------------------------------------------------------ layout

constexpr std::string_view kLayoutBase =
    R"("workspaceId":"ws","sidebarCollapsed":false,"activeTabId":"api-main",)"
    R"("tabs":[{"id":"api-main","title":"API Client","kind":"api"}],"updatedAt":"2024-02-02T00:00:00+00:00")";

std::string layout_with(std::string_view more) { return "{" + std::string(kLayoutBase) + std::string(more) + "}"; }

TEST(WorkspaceLayoutRecord, ReaderDefaultsAndGoldenReply) {
  auto l = WorkspaceLayout::deserialize(value_of(layout_with("")));
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->sidebar_widths, (WorkspaceSidebarWidths{320, 248, 280, 280}));
  EXPECT_EQ(l->bottom_panel_height, 0);
  EXPECT_EQ(l->right_inspector_width, 0);
  EXPECT_FALSE(l->sidebar_width.has_value());
  EXPECT_EQ(l->body(), R"({"workspaceId":"ws","sidebarCollapsed":false,"activeTabId":"api-main",)"
                       R"("tabs":[{"id":"api-main","title":"API Client","kind":"api"}],"selectedApiRequestId":null,)"
                       R"("selectedDatabaseConnectionId":null,"selectedSshConnectionId":null,)"
                       R"("sidebarWidths":{"api":320,"ssh":248,"database":280,"flow":280},"bottomPanelHeight":0,)"
                       R"("rightInspectorWidth":0,"updatedAt":"2024-02-02T00:00:00+00:00"})");

  // The older single width is read but never written back.
  auto old = WorkspaceLayout::deserialize(value_of(layout_with(
      R"(,"sidebarWidth":260,"selectedSshConnectionId":"ssh-1","bottomPanelHeight":-5,"unknown":{"a":1})")));
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->sidebar_width, 260);
  EXPECT_EQ(old->selected_ssh_connection_id, "ssh-1");
  EXPECT_EQ(old->bottom_panel_height, -5);
  EXPECT_EQ(old->body().find("sidebarWidth\""), std::string::npos);

  // Tabs and kinds are not checked by the reader.
  auto odd = WorkspaceLayout::deserialize(
      value_of(R"({"workspaceId":"w","sidebarCollapsed":true,"activeTabId":"x","tabs":[],"updatedAt":"t",)"
               R"("sidebarWidths":{"api":1,"ssh":2,"database":3}})"));
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_TRUE(odd->tabs.empty());
  EXPECT_EQ(odd->sidebar_widths, (WorkspaceSidebarWidths{1, 2, 3, 280}));
  EXPECT_TRUE(read_ok<WorkspaceLayoutTab>(R"({"id":"t","title":"T","kind":"terminal","x":1})").kind == "terminal");
}

TEST(WorkspaceLayoutRecord, ReaderFailures) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"{}", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","activeTabId":"a","tabs":[],"updatedAt":"t"})", "missing field `sidebarCollapsed`"},
      {R"({"workspaceId":"w","sidebarCollapsed":false,"activeTabId":"a","tabs":[]})", "missing field `updatedAt`"},
      {layout_with(R"(,"sidebarWidths":null)"), "invalid type: null, expected struct WorkspaceSidebarWidths"},
      {layout_with(R"(,"sidebarWidths":{"ssh":1,"database":2})"), "missing field `api`"},
      {layout_with(R"(,"sidebarWidths":{"api":1,"ssh":2,"database":3,"flow":null})"),
       "invalid type: null, expected i32"},
      {layout_with(R"(,"bottomPanelHeight":null)"), "invalid type: null, expected i32"},
      {layout_with(R"(,"bottomPanelHeight":3000000000)"), "invalid value: integer `3000000000`, expected i32"},
      {layout_with(R"(,"rightInspectorWidth":1.0)"), "invalid type: floating point `1.0`, expected i32"},
      {layout_with(R"(,"sidebarWidth":"260")"), "invalid type: string \"260\", expected i32"},
      {layout_with(R"(,"selectedApiRequestId":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"workspaceId":"w","sidebarCollapsed":false,"activeTabId":"a","tabs":[{"id":"a","title":"A"}],)"
       R"("updatedAt":"t"})",
       "missing field `kind`"},
      {R"({"workspaceId":"w","sidebarCollapsed":false,"activeTabId":"a","tabs":{},"updatedAt":"t"})",
       "invalid type: map, expected a sequence"},
      {R"({"workspaceId":"w","sidebarCollapsed":false,"activeTabId":"a","tabs":[["a","A","api"]],)"
       R"("updatedAt":"t"})",
       "invalid type: sequence, expected struct WorkspaceLayoutTab"},
      {"[]", "invalid type: sequence, expected struct WorkspaceLayout"},
      {R"({"workspaceId":"w","workspaceId":"v"})", "duplicate field `workspaceId`"},
  };
  for (const auto& [input, outcome] : cases) EXPECT_EQ(read_outcome<WorkspaceLayout>(input), outcome) << input;

  EXPECT_EQ(read_outcome<WorkspaceLayoutTab>(R"({"id":"a","id":"b","title":"T","kind":"api"})"),
            "duplicate field `id`");
  EXPECT_EQ(read_outcome<WorkspaceSidebarWidths>(R"({"api":1,"ssh":2})"), "missing field `database`");
  EXPECT_EQ(read_outcome<WorkspaceSidebarWidths>("5"),
            "invalid type: integer `5`, expected struct WorkspaceSidebarWidths");
}

TEST(WorkspaceLayoutRecord, TabsAndWidthsWriters) {
  const std::vector<WorkspaceLayoutTab> tabs{{"api-main", "API Client", "api"}, {"ssh-main", "SSH Terminal", "ssh"}};
  EXPECT_EQ(
      json::to_string(WorkspaceLayoutTab::serialize(tabs)),
      R"([{"id":"api-main","title":"API Client","kind":"api"},{"id":"ssh-main","title":"SSH Terminal","kind":"ssh"}])");
  // Read back from the text the tab writer makes.
  EXPECT_EQ(read_ok<std::vector<WorkspaceLayoutTab>>(json::to_string(WorkspaceLayoutTab::serialize(tabs))), tabs);

  const WorkspaceSidebarWidths widths{260, 261, 262, 280};
  EXPECT_EQ(json::to_string(widths.serialize()), R"({"api":260,"database":262,"flow":280,"ssh":261})");
  EXPECT_EQ(to_json_text(widths), R"({"api":260,"ssh":261,"database":262,"flow":280})");
  auto back = WorkspaceSidebarWidths::deserialize(widths.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, widths);
}

}  // namespace
}  // namespace ostrel::core::models
