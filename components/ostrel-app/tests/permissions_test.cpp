/*
 * Checks who may run which command: the contents of the permission table, the admission decision
 * built on it, and the origin, URL and pattern matching beside it. The admission test passes the
 * table, the shell's origins and one request to admit, then compares the kind of answer and the
 * refusal text. A shell operation is named "group:operation" and needs a table entry for its
 * window and a registered group, while a name without a colon is a program command judged by the
 * page's origin. The tests read one table through command_permission_table and change nothing in
 * it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ostrel/app/permissions.hpp"

namespace ostrel::app {
namespace {

// Returned by value, so a test can alter its own copy, as the development server test does with
// dev_url. The tray group is absent here although the table grants tray operations; the tray:new
// case depends on that difference.
ShellOrigins origins() {
  ShellOrigins o;
  o.asset_scheme = "ostrel-app";
  o.asset_host = "main";
  o.custom_schemes = {"ostrel-app"};
  o.registered_groups = {"app",    "event",     "image",  "menu",   "path",    "resources",   "webview",
                         "window", "deep_link", "dialog", "opener", "updater", "window_state"};
  return o;
}

// Scheme and host must stay equal to asset_scheme and asset_host in origins(), because the
// admitted cases rely on this address counting as local.
constexpr std::string_view kPage = "ostrel-app://main/index.html";

TEST(CommandPermissions, TableHoldsTheGrantedOperationsByGroup) {
  const auto& table = command_permission_table();
  std::map<std::string, int> per_group;
  for (const auto& [key, entries] : table.allowed) {
    // The group is the text before the first colon, so "window:show" counts under "window". A key
    // without a colon would be counted whole, as a group of its own, and fail the map comparison
    // below.
    ++per_group[key.substr(0, key.find(':'))];
    // Fatal, because the next lines read entries[0], which an empty list does not have.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].origin.kind, OriginKind::Local);
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_FALSE(entries[0].scope_id.has_value());
  }
  // The total equals the sum of the group counts below, so a newly granted operation means
  // changing both this number and its group's.
  EXPECT_EQ(table.allowed.size(), 110u);
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 33},
                                                   {"deep_link", 1},
                                                   {"dialog", 3},
                                                   {"opener", 2},
                                                   {"updater", 4},
                                                   {"window_state", 3}}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.entry_scopes.empty());
  EXPECT_EQ(table.group_scopes.size(), 1u);
  EXPECT_FALSE(table.gates_app_commands);
}

TEST(CommandPermissions, Admission) {
  struct Case {
    std::string command;
    std::string page;
    std::string window;
    AdmissionKind kind;
    // Empty for an admitted command, and otherwise the exact text, which repeats the command as it
    // was sent, including a trailing space.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"window:show", std::string(kPage), "main", AdmissionKind::ShellOperation, ""},
      {"window:show", std::string(kPage), "other", AdmissionKind::Refused, "Command window:show not allowed by ACL"},
      {"window:set_title", std::string(kPage), "main", AdmissionKind::Refused,
       "Command window:set_title not allowed by ACL"},
      {"window:hide", std::string(kPage), "main", AdmissionKind::Refused, "Command window:hide not allowed by ACL"},
      {"opener:open_path", std::string(kPage), "main", AdmissionKind::Refused,
       "Command opener:open_path not allowed by ACL"},
      {"window:show", "https://example.com/", "main", AdmissionKind::Refused, "Command window:show not allowed by ACL"},
      {"workspace_list", std::string(kPage), "main", AdmissionKind::Dispatch, ""},
      // Program commands need no table entry from our page, any window; a remote page is refused.
      {"workspace_list", std::string(kPage), "other", AdmissionKind::Dispatch, ""},
      {"workspace_list", "https://example.com/", "main", AdmissionKind::Refused,
       "Command workspace_list not allowed by ACL"},
      // The host is what counts, not a user name that looks like it.
      {"workspace_list", "https://main@example.com/", "main", AdmissionKind::Refused,
       "Command workspace_list not allowed by ACL"},
      {"workspace_list", "not a url", "main", AdmissionKind::Refused, "Command workspace_list not allowed by ACL"},
      // Admitted by the table, but the shell registers no tray group.
      {"tray:new", std::string(kPage), "main", AdmissionKind::Refused, "plugin tray not found"},
      {"dialog:open", std::string(kPage), "main", AdmissionKind::ShellOperation, ""},
      // Case and spacing are part of the key.
      {"Window:show", std::string(kPage), "main", AdmissionKind::Refused, "Command Window:show not allowed by ACL"},
      {"window:show ", std::string(kPage), "main", AdmissionKind::Refused, "Command window:show  not allowed by ACL"},
  };
  const auto o = origins();
  for (const auto& c : cases) {
    // The window label is given twice, for the last two fields of the request, so no case here
    // lets them differ.
    const Admission a = admit(command_permission_table(), o, {c.command, c.page, c.window, c.window});
    EXPECT_EQ(a.kind, c.kind) << c.command << " " << c.page << " " << c.window;
    EXPECT_EQ(a.refusal, c.refusal) << c.command;
    // An admitted shell operation brings along the table entry that allowed it and the command
    // split at its colon: "dialog:open" gives the group "dialog" and the operation "open", which
    // joined again must be the command.
    if (a.kind == AdmissionKind::ShellOperation) {
      EXPECT_EQ(a.entries.size(), 1u);
      EXPECT_EQ(a.group + ":" + a.operation, c.command);
    }
  }
}

TEST(CommandPermissions, OriginOfTheDevelopmentServer) {
  ShellOrigins o = origins();
  // Scheme, host and port must all agree, while the path may differ: /app on port 5173 is local,
  // but port 5174 or https on the same host is remote. Setting this address does not stop the
  // asset page from being local.
  o.dev_url = "http://localhost:5173/";
  EXPECT_EQ(classify_origin("http://localhost:5173/app", o), OriginKind::Local);
  EXPECT_EQ(classify_origin("http://localhost:5174/app", o), OriginKind::Remote);
  EXPECT_EQ(classify_origin("https://localhost:5173/app", o), OriginKind::Remote);
  EXPECT_EQ(classify_origin("ostrel-app://main/", o), OriginKind::Local);
}

TEST(CommandPermissions, OpenerUrlScope) {
  const auto& table = command_permission_table();
  for (const char* url : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+4912345"}) {
    EXPECT_TRUE(opener_url_allowed(table, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://example.com", "",
                          "ssh://host", " https://x"}) {
    EXPECT_FALSE(opener_url_allowed(table, url)) << url;
  }
}

TEST(CommandPermissions, GlobMatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{{"main", "main", true},
                                                   {"main", "main2", false},
                                                   {"ma*", "main", true},
                                                   {"*", "", true},
                                                   {"a*b*c", "axxbyyc", true},
                                                   {"a*b*c", "axxbyy", false},
                                                   {"m?in", "main", true},
                                                   {"https://*", "https://", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace ostrel::app
