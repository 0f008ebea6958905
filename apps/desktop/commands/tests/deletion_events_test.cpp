// The records the bus deletes reach the page as one event per command, whatever deleted them;
// a command that deletes nothing, or fails, sends none.
#include <string>
#include <vector>

#include "harness.hpp"
#include "ostrel/app/deletion_events.hpp"

namespace ostrel::desktop::testing {
namespace {

class DeletionEventsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    deletions->set_sink(
        [this](const core::json::Value& payload) { (void)shell.emit_event(app::kRecordsDeletedEvent, payload); });
    ws = active_workspace();
  }
  // The records of each event sent since the last call, as "entityType workspaceId entityId".
  std::vector<std::vector<std::string>> sent() {
    std::vector<std::vector<std::string>> out;
    const auto events = shell.events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i].first != app::kRecordsDeletedEvent) continue;
      std::vector<std::string> records;
      for (const auto& r : events[i].second.find("records")->as_array()) {
        records.push_back(r.find("entityType")->as_string() + " " + r.find("workspaceId")->as_string() + " " +
                          r.find("entityId")->as_string());
      }
      out.push_back(std::move(records));
    }
    seen = events.size();
    return out;
  }
  std::string id_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text();
    return a.ok ? a["id"].as_string() : std::string();
  }
  std::string ws;
  std::size_t seen = 0;
};

TEST_F(DeletionEventsTest, EachDeletionIsSentWithItsRecords) {
  const std::string w = '"' + ws + '"';
  const std::string request = id_of(call("api_request_save", R"({"input":{"workspaceId":)" + w +
                                                                 R"(,"method":"GET","url":"https://a.test/",)"
                                                                 R"("headers":[],"query":[],"bodyKind":"none"}})"));
  const std::string lite = (data.scratch() / "d.sqlite").string();
  const std::string connection =
      id_of(call("database_connection_save", R"({"input":{"workspaceId":)" + w +
                                                 R"(,"name":"db","driver":"sqlite","sqlitePath":")" + lite +
                                                 R"(","readOnly":false},"secret":null})"));
  const std::string other = id_of(call("workspace_create", R"({"name":"Doomed"})"));
  EXPECT_TRUE(sent().empty()) << "saves delete nothing";

  struct Case {
    std::string command;
    std::string args;
    std::vector<std::vector<std::string>> events;
  };
  const std::vector<Case> cases = {
      {"api_request_delete",
       R"({"workspaceId":)" + w + R"(,"requestId":")" + request + R"("})",
       {{"apiRequest " + ws + " " + request}}},
      {"api_request_delete", R"({"workspaceId":)" + w + R"(,"requestId":")" + request + R"("})", {}},
      {"database_connection_delete",
       R"({"workspaceId":)" + w + R"(,"connectionId":")" + connection + R"("})",
       {{"connection " + ws + " " + connection}}},
      {"workspace_delete", R"({"workspaceId":")" + other + R"("})", {{"workspace " + other + " " + other}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    (void)call(c.command, c.args);
    EXPECT_EQ(sent(), c.events);
  }
}

// Every entity type has its name in the payload, and only deletions are sent.
TEST(DeletionEventsPayload, NamesEveryEntityTypeAndOnlyDeletions) {
  using core::domain::DomainOperation;
  std::vector<core::domain::DomainMutation> mutations;
  std::vector<std::string> names;
  core::domain::CommandContext context;
  for (const auto type : core::domain::all_domain_entity_types) {
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Upsert, "w", "kept", std::nullopt, 1));
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Delete, "w", "gone", std::nullopt, 2));
    names.emplace_back(app::entity_type_name(type));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"workspace", "connection", "workspaceVariable", "workspaceEnvironment",
                                             "workspaceEnvironmentVariable", "apiCollection", "apiFolder", "apiRequest",
                                             "sshTask", "sshTaskStep"}));
  const auto payload = app::records_deleted_payload(mutations);
  ASSERT_TRUE(payload);
  const auto& records = payload->find("records")->as_array();
  ASSERT_EQ(records.size(), names.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(core::json::to_string(records[i]),
              R"({"entityId":"gone","entityType":")" + names[i] + R"(","workspaceId":"w"})");
  }
  mutations.erase(std::remove_if(mutations.begin(), mutations.end(),
                                 [](const auto& m) { return m.operation == DomainOperation::Delete; }),
                  mutations.end());
  EXPECT_FALSE(app::records_deleted_payload(mutations));
}

}  // namespace
}  // namespace ostrel::desktop::testing
