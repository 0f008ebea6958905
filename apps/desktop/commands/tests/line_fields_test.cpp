// Fields that hold one line of text (names, methods, header names), written through the
// commands that store them: a control character anywhere in one is refused with a sentence
// and nothing is stored; the same call with a plain value is stored.
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

class LineFieldsTest : public CommandsTest {};

// `@` in the arguments stands for the field's value, written as a JSON string.
std::string with_value(std::string_view args, std::string_view value) {
  const std::string quoted = core::json::to_string(core::json::Value(std::string(value)));
  std::string out(args);
  const auto at = out.find('@');
  EXPECT_NE(at, std::string::npos) << args;
  return out.replace(at, 1, quoted);
}

TEST_F(LineFieldsTest, ControlCharactersAreRefusedInEveryOneLineField) {
  const std::string ws = '"' + active_workspace() + '"';
  const std::string lite = '"' + (data.scratch() / "line.sqlite").string() + '"';
  struct Case {
    std::string field;  // the error's label, or the flow's error code
    std::string command;
    std::string args;
    std::string table;  // where the record would be stored
  };
  const std::vector<Case> cases = {
      {"workspace name", "workspace_create", R"({"name":@})", "workspaces"},
      {"workspace name", "workspace_rename", R"({"workspaceId":)" + ws + R"(,"name":@})", "workspaces"},
      {"environment name", "workspace_environment_create", R"({"workspaceId":)" + ws + R"(,"name":@})",
       "workspace_environments"},
      {"variable key", "workspace_variable_create", R"({"workspaceId":)" + ws + R"(,"input":{"key":@,"value":"v"}})",
       "workspace_variables"},
      {"collection name", "api_collection_create", R"({"workspaceId":)" + ws + R"(,"name":@})", "api_collections"},
      {"request name", "api_request_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":@,"method":"GET","url":"https://a.test/","headers":[],"query":[],"bodyKind":"none"}})",
       "api_requests"},
      {"request method", "api_request_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"method":@,"url":"https://a.test/","headers":[],"query":[],"bodyKind":"none"}})",
       "api_requests"},
      {"request header name", "api_request_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"method":"GET","url":"https://a.test/","headers":[{"key":@,"value":"v","enabled":true}],)"
           R"("query":[],"bodyKind":"none"}})",
       "api_requests"},
      {"database connection name", "database_connection_save",
       R"({"input":{"workspaceId":)" + ws + R"(,"name":@,"driver":"sqlite","sqlitePath":)" + lite +
           R"(,"readOnly":false},"secret":null})",
       "database_connections"},
      {"saved SQL name", "database_saved_sql_save",
       R"({"input":{"workspaceId":)" + ws + R"(,"name":@,"sql":"select 1"}})", "saved_sql"},
      {"ssh connection name", "ssh_connection_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":@,"host":"127.0.0.1","port":22,"username":"u","authKind":"password","secret":"p"}})",
       "ssh_connections"},
      {"SSH task name", "ssh_task_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":@,"steps":[{"name":"","stepType":"command","position":0,"enabled":true,)"
           R"("configJson":{"command":"true"}}]}})",
       "ssh_task"},
      {"SSH task step name", "ssh_task_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":"task","steps":[{"name":@,"stepType":"command","position":0,"enabled":true,)"
           R"("configJson":{"command":"true"}}]}})",
       "ssh_task"},
      {"ssh host", "ssh_connection_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":"s","host":@,"port":22,"username":"u","authKind":"password","secret":"p"}})",
       "ssh_connections"},
      {"ssh username", "ssh_connection_save",
       R"({"input":{"workspaceId":)" + ws +
           R"(,"name":"s","host":"127.0.0.1","port":22,"username":@,"authKind":"password","secret":"p"}})",
       "ssh_connections"},
      {"credential label", "credential_create",
       R"({"input":{"workspaceId":)" + ws + R"(,"kind":"database-password","label":@,"secret":"s"}})",
       "activity_events"},
      {"database query history connection name", "database_query_history_record",
       R"({"input":{"id":"h","workspaceId":)" + ws +
           R"(,"connectionName":@,"sql":"SELECT 1","status":"success","executedAt":"2026-01-01T00:00:00+00:00"}})",
       "db_query_history"},
      // A host key is looked up and reset by host: no row is written but the reset's activity.
      {"host", "ssh_host_key_get", R"({"input":{"workspaceId":)" + ws + R"(,"host":@,"port":22}})", "activity_events"},
      {"host", "ssh_host_key_reset", R"({"input":{"workspaceId":)" + ws + R"(,"host":@,"port":22}})",
       "activity_events"},
      {"FLOW_INVALID_DEFINITION", "flow_save",
       R"({"input":{"id":"","workspaceId":)" + ws +
           R"(,"name":@,"revision":0,"inputs":[],"steps":[{"id":"pause","name":"pause","timeoutMs":60000,)"
           R"("next":null,"kind":"wait","durationMs":1}]}})",
       "flow_definitions"},
  };
  // NUL, line breaks (CR, LF, NEL, the line and paragraph separators), a tab, ESC, DEL and
  // a C1 control, inside the value and at its ends (where trimming, which takes white space
  // only, leaves them).
  const std::vector<std::string> refused = {std::string("a\0b", 3),
                                            "a\r\nb",
                                            "a\rb",
                                            "a\nb",
                                            "a\tb",
                                            "a\x1b[31mb",
                                            "a\x7f",
                                            "a\xc2\x85z",
                                            "a\xe2\x80\xa8z",
                                            "a\xe2\x80\xa9z",
                                            "\x01"
                                            "a"};
  int plain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.field);
    for (const std::string& value : refused) {
      SCOPED_TRACE(::testing::PrintToString(value));
      const auto before = scalar("SELECT COUNT(*) FROM " + c.table);
      auto a = call(c.command, with_value(c.args, value));
      ASSERT_FALSE(a.ok) << a.text();
      EXPECT_EQ(a["code"].as_string(), "VALIDATION_ERROR") << a.text();
      // A flow's definition errors are its codes.
      EXPECT_EQ(a["message"].as_string(),
                "validation error: " +
                    (c.field.starts_with("FLOW_") ? c.field : c.field + " cannot contain control characters"));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + c.table), before);
    }
    // The same call with a plain value goes through: the case reaches the field's rule.
    auto stored = call(c.command, with_value(c.args, "Plain " + std::to_string(++plain)));
    EXPECT_TRUE(stored.ok) << stored.text();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE instr(CAST(name AS BLOB), x'00') > 0"), 0);
}

}  // namespace
}  // namespace ostrel::desktop::testing
