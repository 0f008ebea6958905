// The records deleted reach the page as events: one per command of the bus, once its commit
// is done (a command that deletes nothing, or fails, sends none), and those another process
// deleted in the same file.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ostrel/app/deletion_events.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace ostrel::desktop::testing {
namespace {

// Checks that the page is told which records were deleted, whether by a command, by the sync's bus
// or by another process writing the same file. The fixture connects the deletions sink to the
// shell's events, and sent() returns only those that arrived since its last call, so each check
// consumes what it reads. Deletions made inside the program are expected as soon as the call
// returns, while those of another process are polled for. The last test builds the payload
// directly, without the fixture.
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
    // One inner list for each event, so the expected values fix how records are grouped as well as
    // which ones are sent: {{"a"}} is one event with one record, and {} is no event at all.
    std::vector<std::vector<std::string>> out;
    // Works on a copy, and seen is set to the size of that copy, so an event arriving during the
    // loop is kept for the next call.
    const auto events = shell.events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      // Events of other names are skipped here but still count towards seen, because it is an
      // index into the full list.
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
  // Fails the test without stopping it and gives an empty id, so later checks may fail as a
  // consequence of the first error.
  std::string id_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text();
    return a.ok ? a["id"].as_string() : std::string();
  }
  // A saved request and a saved SQLite connection of the workspace; their ids.
  std::string save_request() {
    return id_of(call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                              R"(","method":"GET","url":"https://a.test/",)"
                                              R"("headers":[],"query":[],"bodyKind":"none"}})"));
  }
  // Only the saved connection matters to these tests; no table is made in the file it names.
  std::string save_sqlite_connection() {
    const std::string lite = (data.scratch() / "d.sqlite").string();
    return id_of(call("database_connection_save", R"({"input":{"workspaceId":")" + ws +
                                                      R"(","name":"db","driver":"sqlite","sqlitePath":")" + lite +
                                                      R"(","readOnly":false},"secret":null})"));
  }
  std::string ws;
  // Index in the shell's events of the first one that sent() has not looked at yet.
  std::size_t seen = 0;
};

TEST_F(DeletionEventsTest, EachDeletionIsSentWithItsRecords) {
  const std::string w = '"' + ws + '"';
  const std::string request = save_request();
  const std::string connection = save_sqlite_connection();
  const std::string other = id_of(call("workspace_create", R"({"name":"Doomed"})"));
  // Besides checking the saves, this moves seen past everything the setup emitted.
  EXPECT_TRUE(sent().empty()) << "saves delete nothing";

  struct Case {
    std::string command;
    std::string args;
    std::vector<std::vector<std::string>> events;
  };
  // The order matters: the second api_request_delete repeats the first and must send nothing,
  // because the request is already gone. A deleted workspace is its own workspace, so its id
  // stands in both places of the record.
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
    // Read right after the call with no waiting, so the event must have been sent by the time the
    // command answers.
    EXPECT_EQ(sent(), c.events);
  }
}

// The event comes once the deletion is committed: another connection to the file already
// reads the record as deleted when the page hears of it.
TEST_F(DeletionEventsTest, TheEventComesAfterTheCommit) {
  const std::string request = id_of(call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                                                 R"(","method":"GET","url":"https://a.test/",)"
                                                                 R"("headers":[],"query":[],"bodyKind":"none"}})"));
  std::vector<std::int64_t> seen_deleted;
  // Replaces the fixture's sink, so the query runs at the very moment the event is delivered. A
  // deleted request keeps its row with deleted_at set, and the query turns that into 1, or 0 if
  // the deletion cannot be seen yet.
  deletions->set_sink([&](const core::json::Value& payload) {
    for (const auto& r : payload.find("records")->as_array())
      seen_deleted.push_back(scalar("SELECT deleted_at IS NOT NULL FROM api_requests WHERE id = '" +
                                    r.find("entityId")->as_string() + "'"));
  });
  EXPECT_TRUE(call("api_request_delete", R"({"workspaceId":")" + ws + R"(","requestId":")" + request + R"("})").ok);
  // Checks the number and the timing together: {0} would be an event sent before the commit, {} no
  // event during the call, and {1, 1} the same record sent twice.
  EXPECT_EQ(seen_deleted, std::vector<std::int64_t>{1});
}

// The sync's own bus, on which remote changes are applied, tells the page of its deletions.
TEST_F(DeletionEventsTest, TheSyncsBusSendsItsDeletions) {
  const std::string request = id_of(call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                                                 R"(","method":"GET","url":"https://a.test/",)"
                                                                 R"("headers":[],"query":[],"bodyKind":"none"}})"));
  auto core = sync->core();
  // Must stop the test on failure, since the next line dereferences core.
  ASSERT_TRUE(core);
  // Calls the operation on the sync's bus directly and not through the shell's command, so the
  // event has to come from that bus.
  EXPECT_TRUE(bus::ApiCommands(*core).delete_api_request(ws, request));
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"apiRequest " + ws + " " + request}}));
}

// Another process writing the same file (the MCP server: a bus of its own on a connection of
// its own, without this program's hooks; the sqlite3 shell) deletes records, or removes their
// rows outright: each reaches the page once, a record live again by then does not, and nothing
// is sent twice for this program's own deletions.
TEST_F(DeletionEventsTest, DeletionsByAnotherProcessAreSent) {
  // Each case deletes a record of its own, so an event can be traced to one case. The restored
  // request must never be reported, and own is kept for the program's own deletion at the end.
  const std::string request = save_request();
  const std::string removed = save_request();
  const std::string restored = save_request();
  const std::string removed_too = save_request();
  const std::string after_emptied = save_request();
  const std::string connection = save_sqlite_connection();
  const std::string other = id_of(call("workspace_create", R"({"name":"Doomed"})"));
  const std::string own = id_of(call("workspace_create", R"({"name":"Own"})"));
  auto mcp = bus::CommandBus::from_db_without_workspace_seed(*file, secrets::SecretStore::in_memory("ostrel-other"),
                                                             bus::CommandBusExtensions());
  ASSERT_TRUE(mcp) << mcp.error().message();

  struct Case {
    std::string name;
    std::function<bool()> remove;
    std::string record;
  };
  // The first three cases delete through the second bus; the others run the sqlite3 shell, where
  // none of the program's code takes part. In every case remove() tells whether the change was
  // made, and record is the single entry expected from it.
  const std::vector<Case> cases = {
      {"request", [&] { return bus::ApiCommands(*mcp).delete_api_request(ws, request).has_value(); },
       "apiRequest " + ws + " " + request},
      {"connection", [&] { return bus::DatabaseCommands(*mcp).delete_database_connection(ws, connection).has_value(); },
       "connection " + ws + " " + connection},
      {"workspace", [&] { return bus::WorkspaceCommands(*mcp).delete_workspace(other).has_value(); },
       "workspace " + other + " " + other},
      {"request removed outright",
       [&] {
         // The row itself is removed here, not marked, and the count confirms it is gone. The
         // event must still name the workspace, which can no longer be read from that row.
         const std::string sql = "DELETE FROM api_requests WHERE id = '" + removed + "'";
         return std::system(("sqlite3 '" + (data.path() / "ostrel.sqlite").string() + "' \"" + sql + "\"").c_str()) ==
                    0 &&
                scalar("SELECT count(*) FROM api_requests WHERE id = '" + removed + "'") == 0;
       },
       "apiRequest " + ws + " " + removed},
      {"one deleted and restored in the change that deletes another",
       [&] {
         // The first request is marked deleted and then live again before the second is marked,
         // all in one run of the client, so only the second may be reported. The plain text 't' is
         // enough as a mark.
         const std::string sql = "UPDATE api_requests SET deleted_at = 't' WHERE id = '" + restored +
                                 "'; UPDATE api_requests SET deleted_at = NULL WHERE id = '" + restored +
                                 "'; UPDATE api_requests SET deleted_at = 't' WHERE id = '" + removed_too + "';";
         return std::system(("sqlite3 '" + (data.path() / "ostrel.sqlite").string() + "' \"" + sql + "\"").c_str()) ==
                0;
       },
       "apiRequest " + ws + " " + removed_too},
      {"deleted after the journal was emptied by hand",
       [&] {
         // Empties deleted_records_journal before the new deletion. The new record must still
         // arrive, and the earlier ones must not be sent again.
         const std::string sql = "DELETE FROM deleted_records_journal; UPDATE api_requests SET deleted_at = 't' "
                                 "WHERE id = '" +
                                 after_emptied + "';";
         return std::system(("sqlite3 '" + (data.path() / "ostrel.sqlite").string() + "' \"" + sql + "\"").c_str()) ==
                0;
       },
       "apiRequest " + ws + " " + after_emptied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.remove());
    std::vector<std::string> records;
    // Another process's deletion is noticed some time after it happens, so this polls every 50 ms
    // for up to 30 seconds. The loop ends with the first records to arrive, and a case that sends
    // nothing fails on the empty list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (records.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Joins the records of all events, since the number of events is not fixed here. A repeat
      // arriving after the loop has ended is still caught: it turns up in the next case's records,
      // or in the check after the loop.
      for (auto& event : sent()) records.insert(records.end(), event.begin(), event.end());
    }
    EXPECT_EQ(records, std::vector<std::string>{c.record});
  }
  // This program's own deletion is sent by its commit alone, also after the watch's settling.
  EXPECT_TRUE(call("workspace_delete", R"({"workspaceId":")" + own + R"("})").ok);
  // No polling here: the event is due as soon as the command returns.
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"workspace " + own + " " + own}}));
  // Gives the watch time to meet the program's own write in the file; a second event for the same
  // workspace would show in the next check.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(sent().empty());
}

// Every entity type has its name in the payload, and only deletions are sent.
TEST(DeletionEventsPayload, NamesEveryEntityTypeAndOnlyDeletions) {
  using core::domain::DomainOperation;
  std::vector<core::domain::DomainMutation> mutations;
  std::vector<std::string> names;
  core::domain::CommandContext context;
  for (const auto type : core::domain::all_domain_entity_types) {
    // Every type gets one upsert on "kept" and one delete on "gone", so a payload that let an
    // upsert through would show it by its id.
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Upsert, "w", "kept", std::nullopt, 1));
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Delete, "w", "gone", std::nullopt, 2));
    names.emplace_back(app::entity_type_name(type));
  }
  // Fixes both the names and their order. A type added to all_domain_entity_types fails here until
  // its name is added to this list.
  EXPECT_EQ(names, (std::vector<std::string>{"workspace", "connection", "workspaceVariable", "workspaceEnvironment",
                                             "workspaceEnvironmentVariable", "apiCollection", "apiFolder", "apiRequest",
                                             "sshTask", "sshTaskStep"}));
  const auto payload = app::records_deleted_payload(mutations);
  ASSERT_TRUE(payload);
  const auto& records = payload->find("records")->as_array();
  // Each type contributed two mutations and only the delete may remain, so there are as many
  // records as names.
  ASSERT_EQ(records.size(), names.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Records keep the order of the mutations, which lets names[i] stand for the type of record i.
    EXPECT_EQ(core::json::to_string(records[i]),
              R"({"entityId":"gone","entityType":")" + names[i] + R"(","workspaceId":"w"})");
  }
  mutations.erase(std::remove_if(mutations.begin(), mutations.end(),
                                 [](const auto& m) { return m.operation == DomainOperation::Delete; }),
                  mutations.end());
  // With only upserts left there is no payload at all, rather than one with an empty list of
  // records.
  EXPECT_FALSE(app::records_deleted_payload(mutations));
}

}  // namespace
}  // namespace ostrel::desktop::testing
