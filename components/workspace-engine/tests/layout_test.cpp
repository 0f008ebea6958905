/*
 * Checks how a workspace layout is read from stored JSON, validated, written back and served from
 * the settings row. Reading is lenient: parse_layout hands back a usable layout for the bad input
 * tried here. Writing is strict: validate_layout_tabs and try_from_layout report an error instead
 * of repairing tabs. The parsing and validation tests work on plain values, while the service
 * tests change database rows directly and then read through the service. The expected JSON and
 * error texts are compared literally, so key order and wording matter.
 */
#include <gtest/gtest.h>

#include "ostrel/workspace/layout.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

using layout::parse_layout;
using layout::StoredWorkspaceLayout;

// Keeps the tab order, so comparing the result checks order as well as membership, but not titles
// or kinds.
std::vector<std::string> tab_ids(const WorkspaceLayout& l) {
  std::vector<std::string> ids;
  for (const auto& t : l.tabs) ids.push_back(t.id);
  return ids;
}

const std::vector<std::string> kDefaultTabIds = {"api-main", "ssh-main", "database-main"};
constexpr const char* kTabs =
    R"("tabs":[{"id":"ssh-main","title":"SSH","kind":"ssh"},{"id":"t2","title":"Flow","kind":"flow"}])";

// The members text must be empty or start with a comma, because it is pasted straight after the
// tabs array. The collapsed flag and the active tab t2 both differ from the defaults, so a test
// can tell a layout that was read from one that fell back.
std::string stored(const std::string& members) {
  return "{\"sidebarCollapsed\":true,\"activeTabId\":\"t2\"," + std::string(kTabs) + members + "}";
}

// Each of these texts loses the whole layout, not just the bad member. The last three cases start
// from otherwise valid input or deep nesting: a repeated key, a height beyond 32 bits, and 300
// unclosed brackets.
TEST(LayoutParse, EmptyOrBrokenTextGivesTheDefaultLayout) {
  for (std::string text :
       std::vector<std::string>{"{}", "", "not json", "[]", "{\"sidebarCollapsed\":true}",
                                R"({"sidebarCollapsed":"yes","activeTabId":"a","tabs":[]})",
                                stored(",\"bottomPanelHeight\":1,\"bottomPanelHeight\":2"),
                                stored(",\"bottomPanelHeight\":4000000000"), std::string(300, '[')}) {
    WorkspaceLayout l = parse_layout("ws", text, "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(tab_ids(l), kDefaultTabIds) << text;
    EXPECT_EQ(l.active_tab_id, "api-main") << text;
    EXPECT_FALSE(l.sidebar_collapsed) << text;
    EXPECT_EQ(l.sidebar_widths, WorkspaceSidebarWidths{}) << text;
    EXPECT_EQ(l.bottom_panel_height, 220) << text;
    EXPECT_EQ(l.right_inspector_width, 300) << text;
    EXPECT_EQ(l.selected_api_request_id, std::nullopt) << text;
    EXPECT_EQ(l.workspace_id, "ws");
    EXPECT_EQ(l.updated_at, "2025-01-01T00:00:00+00:00");
  }
  // The fallback tabs carry full titles and kinds, which the id comparison above does not cover.
  EXPECT_EQ(parse_layout("ws", "{}", "t").tabs[1], (WorkspaceLayoutTab{"ssh-main", "SSH Terminal", "ssh"}));
}

TEST(LayoutParse, StoredValuesAndRepairs) {
  struct Case {
    std::string text;
    WorkspaceSidebarWidths widths;
    std::int32_t bottom;
    std::int32_t right;
  };
  // Widths are listed as api, ssh, database, flow. A bad entry inside sidebarWidths costs only
  // that entry: 1.5, "9" and 3000000000 give the defaults, while -3 is a valid integer and stays.
  // The single sidebarWidth counts only when sidebarWidths is not an object, and it never reaches
  // flow, so 300 gives 300, 300, 300, 280. The form 1e2 is not taken as an integer. A bottom
  // height of 0 or -5 becomes 220, but a right width of 1 is kept.
  const Case cases[] = {
      {stored(R"(,"sidebarWidths":{"api":400})"), {400, 248, 280, 280}, 220, 300},
      {stored(R"(,"sidebarWidths":{"api":1.5,"ssh":"9","flow":-3})"), {320, 248, 280, -3}, 220, 300},
      {stored(R"(,"sidebarWidths":{"api":3000000000},"sidebarWidth":100)"), {320, 248, 280, 280}, 220, 300},
      {stored(R"(,"sidebarWidths":7,"sidebarWidth":300)"), {300, 300, 300, 280}, 220, 300},
      {stored(R"(,"sidebarWidths":null,"sidebarWidth":0)"), {0, 0, 0, 280}, 220, 300},
      {stored(R"(,"sidebarWidth":1e2)"), {320, 248, 280, 280}, 220, 300},
      {stored(R"(,"bottomPanelHeight":0,"rightInspectorWidth":1)"), {}, 220, 1},
      {stored(R"(,"bottomPanelHeight":-5,"rightInspectorWidth":640,"unknown":{"x":1})"), {}, 220, 640},
  };
  for (const auto& c : cases) {
    WorkspaceLayout l = parse_layout("ws", c.text, "t");
    EXPECT_EQ(l.sidebar_widths, c.widths) << c.text;
    EXPECT_EQ(l.bottom_panel_height, c.bottom) << c.text;
    EXPECT_EQ(l.right_inspector_width, c.right) << c.text;
    EXPECT_EQ(tab_ids(l), (std::vector<std::string>{"ssh-main", "t2"})) << c.text;
    EXPECT_EQ(l.active_tab_id, "t2");
    EXPECT_TRUE(l.sidebar_collapsed);
    // The old single width is folded into the four widths on reading and is not reported
    // separately.
    EXPECT_EQ(l.sidebar_width, std::nullopt);
  }
  WorkspaceLayout selected =
      parse_layout("ws", stored(R"(,"selectedApiRequestId":" r1 ","selectedSshConnectionId":null)"), "t");
  EXPECT_EQ(selected.selected_api_request_id, " r1 ");  // not trimmed on reading
  EXPECT_EQ(selected.selected_ssh_connection_id, std::nullopt);
}

// One unsupported kind discards all stored tabs, and kinds are case-sensitive. The stored active
// id survives only if it names a default tab: ssh-main stays, x becomes api-main.
TEST(LayoutParse, InvalidTabsFallBackButKeepADefaultActiveTab) {
  const std::string ssh_active =
      R"({"sidebarCollapsed":false,"activeTabId":"ssh-main","tabs":[{"id":"x","title":"X","kind":"api"}]})";
  WorkspaceLayout l = parse_layout("ws", ssh_active, "t");
  EXPECT_EQ(tab_ids(l), kDefaultTabIds);
  EXPECT_EQ(l.active_tab_id, "ssh-main");
  const std::string capital =
      R"({"sidebarCollapsed":false,"activeTabId":"x","tabs":[{"id":"x","title":"X","kind":"Api"}]})";
  l = parse_layout("ws", capital, "t");
  EXPECT_EQ(tab_ids(l), kDefaultTabIds);
  EXPECT_EQ(l.active_tab_id, "api-main");
}

TEST(LayoutTabs, ValidationOrder) {
  using Tabs = std::vector<WorkspaceLayoutTab>;
  struct Case {
    std::string active;
    Tabs tabs;
    std::string message;
  };
  // Most rows break two rules at once to pin which is reported first: no tabs, blank active id,
  // then blank id or title before kind, and the active reference last. Ids are compared untrimmed,
  // so " a" does not match "a", and duplicate ids are accepted.
  const Case cases[] = {
      {"a", {}, "layout must include at least one tab"},
      {" ", {{"a", "A", "nope"}}, "layout active_tab_id cannot be empty"},
      {"a", {{"a", "A", "api"}, {" ", "B", "nope"}}, "layout tabs must have non-empty id and title"},
      {"a", {{"a", "A", "api"}, {"b", "B", "Api"}}, "unsupported layout tab kind: Api"},
      {" a", {{"a", "A", "api"}}, "layout active_tab_id must reference an open tab"},
      {" a", {{" a", "A", "api"}, {" a", "again", "flow"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = layout::validate_layout_tabs(c.active, c.tabs);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      // The assertion leaves the test here if validation succeeded, so error() is not read from a
      // successful result.
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

// Panel sizes stay 0 and the widths stay at their defaults, which the writing test relies on.
WorkspaceLayout ui_layout() {
  WorkspaceLayout l;
  l.workspace_id = "ws";
  l.active_tab_id = "api-main";
  l.tabs = layout::default_layout_tabs();
  return l;
}

TEST(LayoutStore, FromInterfaceRecord) {
  WorkspaceLayout l = ui_layout();
  l.sidebar_width = 260;
  // Selected ids are trimmed on writing, and a blank one becomes null.
  l.selected_api_request_id = "   ";
  l.selected_database_connection_id = " db1 ";
  ASSERT_OK_AND_ASSIGN(auto s, StoredWorkspaceLayout::try_from_layout("ws", l));
  EXPECT_EQ(
      s.to_json_text(),
      R"({"sidebarCollapsed":false,"activeTabId":"api-main","tabs":[{"id":"api-main","title":"API Client","kind":"api"},)"
      R"({"id":"ssh-main","title":"SSH Terminal","kind":"ssh"},{"id":"database-main","title":"Database","kind":"database"}],)"
      R"("selectedApiRequestId":null,"selectedDatabaseConnectionId":"db1","selectedSshConnectionId":null,)"
      R"("sidebarWidths":{"api":260,"database":260,"flow":280,"ssh":260},"bottomPanelHeight":0,"rightInspectorWidth":0})");

  // With all widths at their defaults, sidebar_width 260 replaced api, ssh and database. One
  // changed width is enough for the four widths to win, so 260 is now ignored.
  l.sidebar_widths.api = 300;
  ASSERT_OK_AND_ASSIGN(s, StoredWorkspaceLayout::try_from_layout("ws", l));
  std::string text = s.to_json_text();
  EXPECT_NE(text.find(R"("sidebarWidths":{"api":300,"database":280,"flow":280,"ssh":248})"), std::string::npos);
  // The closing quote in the search text keeps it from matching sidebarWidths.
  EXPECT_EQ(text.find("sidebarWidth\""), std::string::npos);
  // Read back: 0 heights show as the defaults.
  WorkspaceLayout back = parse_layout("ws", text, "t");
  EXPECT_EQ(back.sidebar_widths, (WorkspaceSidebarWidths{300, 248, 280, 280}));
  EXPECT_EQ(back.bottom_panel_height, 220);
  EXPECT_EQ(back.selected_database_connection_id, "db1");
  EXPECT_EQ(StoredWorkspaceLayout::from_json_text(text).value(), s);

  EXPECT_EQ(StoredWorkspaceLayout::try_from_layout("other", l).error().text(),
            "layout workspace_id does not match command workspace_id");
  l.tabs[1].kind = "Api";
  EXPECT_EQ(StoredWorkspaceLayout::try_from_layout("ws", l).error().text(), "unsupported layout tab kind: Api");
  l = ui_layout();
  // Unlike selected ids, the active tab id is not trimmed before matching, so padding makes it an
  // error.
  l.active_tab_id = " api-main ";
  EXPECT_EQ(StoredWorkspaceLayout::try_from_layout("ws", l).error().text(),
            "layout active_tab_id must reference an open tab");
}

class LayoutServiceTest : public EngineTest {};

TEST_F(LayoutServiceTest, ReadsTheSettingsRow) {
  ASSERT_OK_AND_ASSIGN(auto fresh, service->layout(main_id));
  EXPECT_EQ(tab_ids(fresh), kDefaultTabIds);
  EXPECT_EQ(fresh.updated_at, "2025-01-01T00:00:00+00:00");
  exec("UPDATE workspace_settings SET layout_json = ?1, updated_at = '2025-02-02T00:00:00+00:00' WHERE workspace_id = "
       "?2",
       {stored(""), main_id});
  ASSERT_OK_AND_ASSIGN(auto read, service->layout(main_id));
  EXPECT_EQ(read.active_tab_id, "t2");
  EXPECT_EQ(read.updated_at, "2025-02-02T00:00:00+00:00");

  // The settings row is still there, yet a deleted workspace gives NotFound rather than a default
  // layout.
  exec("UPDATE workspaces SET deleted_at = 'x' WHERE id = ?1", {main_id});
  EXPECT_EQ(service->layout(main_id).error().kind(), ErrorKind::NotFound);
}

// A workspace without its settings row (another process or an older build wrote it), or with
// it deleted, shows the default layout, and its first layout saved makes the row.
TEST_F(LayoutServiceTest, AWorkspaceWithoutItsSettingsHasTheDefaultLayoutUntilOneIsSaved) {
  // Read before the row goes, then given an active tab other than the default, so a successful
  // save is visible.
  ASSERT_OK_AND_ASSIGN(auto saved, service->layout(main_id));
  saved.active_tab_id = "ssh-main";
  // The order matters: the save in the first pass makes the row that the second pass marks as
  // deleted. That second save must make the marked row readable again.
  for (const char* gone : {"DELETE FROM workspace_settings WHERE workspace_id = ?1",
                           "UPDATE workspace_settings SET deleted_at = 'x' WHERE workspace_id = ?1"}) {
    SCOPED_TRACE(gone);
    exec(gone, {main_id});
    ASSERT_OK_AND_ASSIGN(auto read, service->layout(main_id));
    EXPECT_EQ(tab_ids(read), kDefaultTabIds);
    EXPECT_EQ(read.active_tab_id, "api-main");
    ASSERT_OK_AND_ASSIGN(auto written, service->update_layout(main_id, saved));
    EXPECT_EQ(written.active_tab_id, "ssh-main");
    ASSERT_OK_AND_ASSIGN(auto again, service->layout(main_id));
    EXPECT_EQ(again.active_tab_id, "ssh-main");
  }
}

}  // namespace
}  // namespace ostrel::workspace
