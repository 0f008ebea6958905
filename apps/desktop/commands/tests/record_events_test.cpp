// The records changed reach the page as events: the deletions of each command of the bus, once
// its commit is done (a command that deletes nothing, or fails, sends none), and every change
// of a listed record in the same file, whoever made it, from the file's change journal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ostrel/app/record_events.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace ostrel::desktop::testing {
namespace {

// Gives the tests a running program whose record events are captured and read back as plain
// strings. The sink set in SetUp hands events to the shell, which keeps them in order; sent() and
// changed() then read that one list through cursors of their own, so reading one kind never uses
// up the other. Saves go through call(), while shell_sql() and separate buses play the other
// process. Events from a command of this program are read as soon as the call returns; events that
// come through the watch need changed_records(), await_changed() or a polling loop.
class RecordEventsTest : public CommandsTest {
 protected:
  // The base set-up runs first because the lines after it use what the base class provides:
  // record_events, shell and the active workspace. The two tests that must look at the database at
  // the moment of sending set a sink of their own later, and check what it gathered instead of
  // sent().
  void SetUp() override {
    CommandsTest::SetUp();
    record_events->set_sink(
        [this](std::string_view event, const core::json::Value& payload) { (void)shell.emit_event(event, payload); });
    ws = active_workspace();
  }
  // The records of each records://deleted event sent since the last call, as "entityType
  // workspaceId entityId".
  std::vector<std::vector<std::string>> sent() { return events_since(app::kRecordsDeletedEvent, seen); }
  // The records of each records://changed event sent since the last call, as "entityType
  // workspaceId entityId change".
  std::vector<std::vector<std::string>> changed() { return events_since(app::kRecordsChangedEvent, seen_changed); }
  // Turns the events called `name` from position `since` onwards into one inner vector per event,
  // so a test can check how records are grouped as well as which came. `since` is a reference to
  // the caller's cursor and is moved on here, so a second call with nothing new gives an empty
  // result.
  std::vector<std::vector<std::string>> events_since(std::string_view name, std::size_t& since) {
    std::vector<std::vector<std::string>> out;
    // One copy of the list is used for both the loop and the new cursor. An event that arrives
    // during the loop lies beyond this copy's size and is picked up by the next call.
    const auto events = shell.events();
    for (std::size_t i = since; i < events.size(); ++i) {
      if (events[i].first != name) continue;
      std::vector<std::string> records;
      for (const auto& r : events[i].second.find("records")->as_array()) {
        const auto* change = r.find("change");
        records.push_back(r.find("entityType")->as_string() + " " + r.find("workspaceId")->as_string() + " " +
                          r.find("entityId")->as_string() + (change ? " " + change->as_string() : ""));
      }
      out.push_back(std::move(records));
    }
    // The cursor moves past events of other names too. That loses nothing, as the other kind is
    // read through its own cursor over the same list.
    since = events.size();
    return out;
  }
  // The records of the records://changed events, sorted, once `at_least` came (or 30 s went)
  // and one pass of the watch more.
  std::vector<std::string> changed_records(std::size_t at_least) {
    // Records of several events are merged into one list, since a change may reach the page spread
    // over more than one pass. Callers compare it with a sorted list, or with a list of at most
    // one record.
    std::vector<std::string> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With `at_least` 0, as in the cases that expect nothing, this loop is skipped and the fixed
    // wait below is the whole check. At the deadline the loop just ends, and the caller's
    // comparison then fails on the missing records.
    while (records.size() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& event : changed()) records.insert(records.end(), event.begin(), event.end());
    }
    // This extra wait lets surplus records arrive. Without it a change wrongly sent twice, or a
    // record sent for a change no list shows, would go unnoticed in this case and turn up in the
    // next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (auto& event : changed()) records.insert(records.end(), event.begin(), event.end());
    std::sort(records.begin(), records.end());
    return records;
  }
  // Waits for the records://changed event naming `record` (this program's own saves come back too).
  void await_changed(const std::string& record) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool seen = false; !seen && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const auto& event : changed()) seen = seen || std::ranges::count(event, record) > 0;
    }
  }
  // Runs SQL with the sqlite3 shell on the program's file, as another process.
  bool shell_sql(const std::string& sql) {
    return std::system(("sqlite3 '" + (data.path() / "ostrel.sqlite").string() + "' \"" + sql + "\"").c_str()) == 0;
  }
  // A failed answer is recorded as a test failure together with its text, but the test goes on
  // with an empty id rather than reading a field of an answer that has none.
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
  // Points the connection at a file in the scratch directory, apart from the program's own
  // database in the data directory that shell_sql() writes to.
  std::string save_sqlite_connection() {
    const std::string lite = (data.scratch() / "d.sqlite").string();
    return id_of(call("database_connection_save", R"({"input":{"workspaceId":")" + ws +
                                                      R"(","name":"db","driver":"sqlite","sqlitePath":")" + lite +
                                                      R"(","readOnly":false},"secret":null})"));
  }
  std::string ws;
  // Positions in the shell's event list, one for each event name. They start at 0 and only move
  // forward, so events sent during set-up are seen by the first read unless a test reads them
  // away.
  std::size_t seen = 0;
  std::size_t seen_changed = 0;
};

TEST_F(RecordEventsTest, EachDeletionIsSentWithItsRecords) {
  // The workspace id with its JSON quotes already on, for pasting into the argument objects below.
  const std::string w = '"' + ws + '"';
  const std::string request = save_request();
  const std::string connection = save_sqlite_connection();
  const std::string other = id_of(call("workspace_create", R"({"name":"Doomed"})"));
  // Besides checking the saves, this read moves the cursor past them, so the first case starts
  // from an empty list.
  EXPECT_TRUE(sent().empty()) << "saves delete nothing";

  // `events` holds one inner list per expected event: {{"a"}} is one event with one record, and {}
  // is no event at all.
  struct Case {
    std::string command;
    std::string args;
    std::vector<std::vector<std::string>> events;
  };
  // The order matters. The second case repeats the first deletion with the same request id, and
  // finding nothing left to delete it must send nothing. In the last case the workspace is its own
  // record, so its id stands both as workspace id and as entity id.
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
    // Read without any waiting: the event must already have been sent when call() returns. The
    // answer itself is not looked at, because the repeated deletion is judged by its events alone.
    EXPECT_EQ(sent(), c.events);
  }
}

// The event comes once the deletion is committed: another connection to the file already
// reads the record as deleted when the page hears of it.
TEST_F(RecordEventsTest, TheEventComesAfterTheCommit) {
  const std::string request = id_of(call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                                                 R"(","method":"GET","url":"https://a.test/",)"
                                                                 R"("headers":[],"query":[],"bodyKind":"none"}})"));
  std::vector<std::int64_t> seen_deleted;
  // This sink queries the database from inside the sending of the event, which is what makes the
  // order visible. Had the event gone out before the commit, the query would read the row as still
  // live and store 0.
  record_events->set_sink([&](std::string_view event, const core::json::Value& payload) {
    if (event != app::kRecordsDeletedEvent) return;
    for (const auto& r : payload.find("records")->as_array())
      seen_deleted.push_back(scalar("SELECT deleted_at IS NOT NULL FROM api_requests WHERE id = '" +
                                    r.find("entityId")->as_string() + "'"));
  });
  EXPECT_TRUE(call("api_request_delete", R"({"workspaceId":")" + ws + R"(","requestId":")" + request + R"("})").ok);
  // The braces make a vector with the single element 1, not a vector of size 1. It checks two
  // things: one record was announced, and its row was already marked deleted at that moment.
  EXPECT_EQ(seen_deleted, std::vector<std::int64_t>{1});
}

// The sync's own bus, on which remote changes are applied, tells the page of its deletions.
TEST_F(RecordEventsTest, TheSyncsBusSendsItsDeletions) {
  const std::string request = id_of(call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                                                 R"(","method":"GET","url":"https://a.test/",)"
                                                                 R"("headers":[],"query":[],"bodyKind":"none"}})"));
  // Takes the bus from the sync itself rather than going through call(), so the test fails if the
  // sending of deletions is tied to the page's bus alone. The returned handle is kept in a local
  // for as long as the commands object uses the bus.
  auto core = sync->core();
  ASSERT_TRUE(core);
  EXPECT_TRUE(bus::ApiCommands(*core).delete_api_request(ws, request));
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"apiRequest " + ws + " " + request}}));
}

// Another process writing the same file (the MCP server: a bus of its own on a connection of
// its own, without this program's hooks; the sqlite3 shell) deletes records, or removes their
// rows outright: each reaches the page once, a record live again by then does not, and nothing
// is sent twice for this program's own deletions.
TEST_F(RecordEventsTest, DeletionsByAnotherProcessAreSent) {
  // One record for each way of deleting, so that no case depends on what another has done to its
  // record. All are saved through this program, and the deletions below are then made from outside
  // it.
  const std::string request = save_request();
  const std::string removed = save_request();
  const std::string restored = save_request();
  const std::string removed_too = save_request();
  const std::string after_emptied = save_request();
  const std::string connection = save_sqlite_connection();
  const std::string other = id_of(call("workspace_create", R"({"name":"Doomed"})"));
  const std::string own = id_of(call("workspace_create", R"({"name":"Own"})"));
  // Opened on the same file with empty extensions and a secret store of its own. Nothing it does
  // can reach this program's sink directly, so an event for its deletions has to come from the
  // file.
  auto mcp = bus::CommandBus::from_db_without_workspace_seed(*file, secrets::SecretStore::in_memory("ostrel-other"),
                                                             bus::CommandBusExtensions());
  ASSERT_TRUE(mcp) << mcp.error().message();

  // `remove` makes the deletion and tells whether it worked; `record` is the one record that must
  // be announced for it. The lambdas capture the ids and the bus by reference, so those locals
  // must outlive the loop.
  struct Case {
    std::string name;
    std::function<bool()> remove;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"request", [&] { return bus::ApiCommands(*mcp).delete_api_request(ws, request).has_value(); },
       "apiRequest " + ws + " " + request},
      {"connection", [&] { return bus::DatabaseCommands(*mcp).delete_database_connection(ws, connection).has_value(); },
       "connection " + ws + " " + connection},
      {"workspace", [&] { return bus::WorkspaceCommands(*mcp).delete_workspace(other).has_value(); },
       "workspace " + other + " " + other},
      {"request removed outright",
       [&] {
         const std::string sql = "DELETE FROM api_requests WHERE id = '" + removed + "'";
         // The exit status alone would also be 0 if the WHERE matched no row or the row were still
         // there. The count shows that the row is really gone before the event is waited for.
         return shell_sql(sql) && scalar("SELECT count(*) FROM api_requests WHERE id = '" + removed + "'") == 0;
       },
       "apiRequest " + ws + " " + removed},
      {"one deleted and restored in the change that deletes another",
       [&] {
         // `restored` passes through a deleted state and ends live, while `removed_too` stays
         // deleted. Both touch the journal, and the expected result names `removed_too` alone.
         const std::string sql = "UPDATE api_requests SET deleted_at = 't' WHERE id = '" + restored +
                                 "'; UPDATE api_requests SET deleted_at = NULL WHERE id = '" + restored +
                                 "'; UPDATE api_requests SET deleted_at = 't' WHERE id = '" + removed_too + "';";
         return shell_sql(sql);
       },
       "apiRequest " + ws + " " + removed_too},
      {"deleted after the journal was emptied by hand",
       [&] {
         // Emptying the journal takes away entries the watch may have read up to. The deletion
         // written straight afterwards must still be found, so the watch may not rely on old
         // entries staying in place.
         const std::string sql = "DELETE FROM record_changes_journal; UPDATE api_requests SET deleted_at = 't' "
                                 "WHERE id = '" +
                                 after_emptied + "';";
         return shell_sql(sql);
       },
       "apiRequest " + ws + " " + after_emptied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.remove());
    std::vector<std::string> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops at the first event that brings a record. A duplicate that arrives later is not lost to
    // the test: it is read by the next case, or by the check after the loop, and makes that one
    // fail.
    while (records.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& event : sent()) records.insert(records.end(), event.begin(), event.end());
    }
    EXPECT_EQ(records, std::vector<std::string>{c.record});
  }
  // This program's own deletion is sent by its commit alone, also after the watch's settling.
  EXPECT_TRUE(call("workspace_delete", R"({"workspaceId":")" + own + R"("})").ok);
  // Read at once, before the watch could have announced it, so this event is the one sent by the
  // commit.
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"workspace " + own + " " + own}}));
  // The watch holds a deletion for 2 s before announcing it, so 3 s is long enough for a second
  // event about the same deletion to show up. This program's deletions are in the shared journal
  // too, and must be left out there.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(sent().empty());
}

// Another process adds, edits, deletes and restores records of every listed kind: each change
// reaches the page as records://changed, within the watch's pass, those of one record in one
// change folded into one; a change no listed record sees sends nothing.
TEST_F(RecordEventsTest, ChangesByAnotherProcessAreSent) {
  const std::string request = save_request();
  const std::string connection = save_sqlite_connection();
  // The save named no collection, so the one the request was put in is read back from its row. The
  // rename case below needs an existing collection that this program made.
  const std::string collection = text("SELECT collection_id FROM api_requests WHERE id = '" + request + "'");
  auto mcp = bus::CommandBus::from_db_without_workspace_seed(*file, secrets::SecretStore::in_memory("ostrel-other"),
                                                             bus::CommandBusExtensions());
  ASSERT_TRUE(mcp) << mcp.error().message();
  // The program's own saves come back too: the last of them before the cases start.
  await_changed("connection " + ws + " " + connection + " created");
  // The workspace id as an SQL string literal, quotes included, for pasting into the statements
  // below.
  const std::string w = "'" + ws + "'";
  struct Case {
    std::string name;
    std::function<bool()> change;
    std::vector<std::string> records;
  };
  // The cases build on each other and must run in this order: 'col-x', 'fol-x' and 'req-x' are
  // added by the first, and later ones rename, delete, restore and finally remove them. A new case
  // placed between them has to leave these rows in the state the next one expects.
  const std::vector<Case> cases = {
      {"collection, folder and request added",
       [&] {
         // The request is inserted and then renamed, which makes two changes to one record.
         // Folded, they must read "created": the page has not seen the record yet, so "updated"
         // would name something it doesn't know.
         return shell_sql("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES "
                          "('col-x', " +
                          w +
                          ", 'C', 't', 't');"
                          "INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, "
                          "updated_at) VALUES ('fol-x', " +
                          w +
                          ", 'col-x', 'F', 't', 't');"
                          "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, "
                          "url, created_at, updated_at) VALUES ('req-x', " +
                          w +
                          ", 'R', 'col-x', 'fol-x', 'GET', 'https://a.test/', 't', 't');"
                          "UPDATE api_requests SET name = 'R2' WHERE id = 'req-x';");
       },
       {"apiCollection " + ws + " col-x created", "apiFolder " + ws + " fol-x created",
        "apiRequest " + ws + " req-x created"}},
      {"collection renamed by the MCP server's bus",
       [&] { return bus::ApiCommands(*mcp).api_collection_rename(ws, collection, "Renamed").has_value(); },
       {"apiCollection " + ws + " " + collection + " updated"}},
      {"request deleted",
       [&] { return shell_sql("UPDATE api_requests SET deleted_at = 't' WHERE id = 'req-x'"); },
       {"apiRequest " + ws + " req-x deleted"}},
      {"request restored",
       [&] { return shell_sql("UPDATE api_requests SET deleted_at = NULL WHERE id = 'req-x'"); },
       {"apiRequest " + ws + " req-x restored"}},
      {"deleted and restored in one change",
       [&] {
         // The opposite outcome to a new record that is edited: here the last state counts. The
         // record was live before and is live after, yet it is still sent, as "restored".
         return shell_sql("UPDATE api_requests SET deleted_at = 't' WHERE id = 'req-x';"
                          "UPDATE api_requests SET deleted_at = NULL WHERE id = 'req-x';");
       },
       {"apiRequest " + ws + " req-x restored"}},
      {"a deleted record edited, a layout saved: nothing a list shows",
       [&] {
         // Two separate runs of sqlite3: the deletion is done before the edit begins. The edit
         // changes the name of a record no list shows any more, and the layout belongs to no
         // listed record, so the deletion is all that may be sent.
         return shell_sql("UPDATE api_requests SET deleted_at = 't' WHERE id = 'req-x';") &&
                shell_sql("UPDATE api_requests SET name = 'Gone' WHERE id = 'req-x';"
                          "UPDATE workspace_settings SET layout_json = '{}' WHERE workspace_id = " +
                          w + ";");
       },
       {"apiRequest " + ws + " req-x deleted"}},
      {"collection removed outright with its folder",
       [&] {
         // 'req-x' is still marked deleted from the case before, and the page was told so then.
         // Removing its row is therefore no news, and only the folder and the collection are
         // expected.
         return shell_sql("DELETE FROM api_requests WHERE collection_id = 'col-x';"
                          "DELETE FROM api_collection_folders WHERE id = 'fol-x';"
                          "DELETE FROM api_collections WHERE id = 'col-x';");
       },
       {"apiFolder " + ws + " fol-x deleted", "apiCollection " + ws + " col-x deleted"}},
      {"connection details edited",
       [&] {
         // The change is made in the table of connection details, keyed by connection_id, and
         // still has to be sent as an update of the connection itself.
         return shell_sql("UPDATE database_connections SET read_only = 1 WHERE connection_id = '" + connection + "'");
       },
       {"connection " + ws + " " + connection + " updated"}},
      {"flow added, edited and another removed",
       [&] {
         // Shows both foldings side by side. 'flow-a' is created and then updated, which gives
         // "created"; 'flow-b' is created and then removed, which gives "deleted", although the
         // page never saw it.
         return shell_sql("INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) "
                          "VALUES ('flow-a', " +
                          w + ", 1, '{}', 't'), ('flow-b', " + w + ", 1, '{}', 't');" +
                          "UPDATE flow_definitions SET revision = 2 WHERE id = 'flow-a';"
                          "DELETE FROM flow_definitions WHERE id = 'flow-b';");
       },
       {"flow " + ws + " flow-a created", "flow " + ws + " flow-b deleted"}},
      {"saved SQL added",
       [&] {
         return shell_sql("INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at) VALUES "
                          "('sql-a', " +
                          w + ", 'Q', 'SELECT 1', 't', 't')");
       },
       {"savedSql " + ws + " sql-a created"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.change());
    auto expected = c.records;
    // The cases list their records in reading order, while changed_records() returns them sorted.
    // For the removed collection, sorting puts "apiCollection" before "apiFolder", as 'C' comes
    // before 'F'.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changed_records(expected.size()), expected);
  }
}

// A collection imported by another process journals its creation alone for its requests: the
// watch sends the collection, its folders and each of its requests as created, in one event.
TEST_F(RecordEventsTest, ACollectionImportedByAnotherProcessIsSentWithItsRecords) {
  auto mcp = bus::CommandBus::from_db_without_workspace_seed(*file, secrets::SecretStore::in_memory("ostrel-other"),
                                                             bus::CommandBusExtensions());
  ASSERT_TRUE(mcp) << mcp.error().message();
  // Marks where the journal stands before the import, so that entries from the set-up are not
  // counted later. COALESCE gives 0 for an empty journal, where MAX would be NULL.
  const auto before = scalar("SELECT COALESCE(MAX(seq), 0) FROM record_changes_journal");
  // The imported document holds a folder F with request A inside it, and requests B and C beside
  // the folder. That makes one collection, one folder and three requests.
  auto imported = bus::ApiCommands(*mcp).api_collection_import(
      ws, R"({"info":{"name":"Imported","schema":"https://schema.getpostman.com/json/collection/v2.1.0/)"
          R"(collection.json"},"item":[{"name":"F","item":[{"name":"A","request":{"method":"GET","url":)"
          R"("https://a.test/a"}}]},{"name":"B","request":{"method":"GET","url":"https://a.test/b"}},)"
          R"({"name":"C","request":{"method":"POST","url":"https://a.test/c"}}]})");
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_TRUE(imported->collection);
  const std::string collection = imported->collection->id;
  // Shows that the import wrote no journal entries for the requests. The "apiRequest … created"
  // records expected below must therefore be worked out by the watch from the collection's own
  // entry.
  EXPECT_EQ(scalar("SELECT count(*) FROM record_changes_journal WHERE seq > " + std::to_string(before) +
                   " AND entity_type = 'apiRequest'"),
            0)
      << "the requests' creation is the collection's";
  std::vector<std::string> expected = {"apiCollection " + ws + " " + collection + " created"};
  // The expected ids are read from the tables, as the import assigns them. A request inside the
  // folder is found as well, since its row carries the collection's id too.
  for (const std::string table : {"api_collection_folders", "api_requests"}) {
    const std::string ids =
        text("SELECT group_concat(id, ' ') FROM " + table + " WHERE collection_id = '" + collection + "'");
    // Splits the ids at the spaces. For "a1 b2" the first round ends at 2 and takes "a1"; the
    // second finds no space, so min brings the end down to the size, 5, and takes "b2"; `at` is
    // then 6 and the loop stops. An empty string gives no ids.
    for (std::size_t at = 0; at < ids.size();) {
      const auto end = std::min(ids.find(' ', at), ids.size());
      expected.push_back(std::string(table == "api_requests" ? "apiRequest " : "apiFolder ") + ws + " " +
                         ids.substr(at, end - at) + " created");
      at = end + 1;
    }
  }
  // One collection, one folder and three requests. Stopping here on any other count keeps the
  // comparison below from passing on a list that is itself too short.
  ASSERT_EQ(expected.size(), 5u);
  std::sort(expected.begin(), expected.end());
  auto records = changed_records(expected.size());
  std::erase_if(records, [](const std::string& r) { return r.starts_with("workspace "); });  // the start-up's
  EXPECT_EQ(records, expected);
}

// The histories and runs the page lists, and a task's default connection, changed by another
// process: rows added and removed reach the page as records://changed, and what a listed row
// shows changing (a run's state, a command's exit); a rewrite of what the lists leave out (a
// terminal's output, a flow run's steps, a task's last connection) sends nothing. Their
// deletions are never records://deleted: the page keeps nothing of them.
TEST_F(RecordEventsTest, HistoriesAndRunsOfAnotherProcessAreSent) {
  const auto ssh = call("ssh_connection_save", R"({"input":{"workspaceId":")" + ws +
                                                   R"(","name":"box","host":"127.0.0.1","port":22,"username":"u",)"
                                                   R"("authKind":"password","secret":"p"}})");
  const std::string connection = id_of(ssh);
  const auto saved = call("ssh_task_save", R"({"input":{"workspaceId":")" + ws +
                                               R"(","name":"task","defaultConnectionId":")" + connection +
                                               R"(","steps":[{"name":"","stepType":"command","position":0,)"
                                               R"("enabled":true,"configJson":{"command":"true"}}]}})");
  ASSERT_TRUE(saved.ok) << saved.text();
  // The answer holds the task as a nested object, so its id is taken from "task" rather than
  // through id_of(), which reads a top-level id.
  const std::string task = saved["task"].find("id")->as_string();
  auto mcp = bus::CommandBus::from_db_without_workspace_seed(*file, secrets::SecretStore::in_memory("ostrel-other"),
                                                             bus::CommandBusExtensions());
  ASSERT_TRUE(mcp) << mcp.error().message();
  // The task is the last thing saved, so its creation marks the end of the set-up's records. The
  // sent() after it moves the other cursor, so that the final check covers just the cases.
  await_changed("sshTask " + ws + " " + task + " created");
  (void)sent();
  const std::string w = "'" + ws + "'";
  const std::string c = "'" + connection + "'";
  core::models::DbQueryHistoryRecordInput query;
  query.id = "q-1";
  query.workspace_id = ws;
  query.connection_name = "db";
  query.sql = "SELECT 1";
  query.status = "success";
  query.executed_at = "2026-01-01T00:00:00Z";
  struct Case {
    std::string name;
    // Like `records`, this is run and checked strictly in order. Each case expects one record or
    // none, which is why the loop compares without sorting.
    std::function<bool()> change;
    std::vector<std::string> records;
  };
  // Most rows go through added, changed and removed in successive cases under one id, so a case
  // depends on those before it. The cases with an empty list write to a row that is listed, but to
  // columns the page doesn't show.
  const std::vector<Case> cases = {
      {"query history recorded by the MCP server's bus",
       [&] { return bus::DatabaseCommands(*mcp).record_database_query_history(query).has_value(); },
       {"queryHistory " + ws + " q-1 created"}},
      {"query history cleared by the MCP server's bus",
       [&] { return bus::DatabaseCommands(*mcp).clear_database_query_history(ws).has_value(); },
       {"queryHistory " + ws + " q-1 deleted"}},
      {"API history entry of a send added",
       [&] {
         return shell_sql("INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at) VALUES "
                          "('h-1', " +
                          w + ", 'GET', 'https://a.test/', 't', 't')");
       },
       {"apiHistory " + ws + " h-1 created"}},
      {"API history entry removed",
       [&] { return shell_sql("DELETE FROM api_history WHERE id = 'h-1'"); },
       {"apiHistory " + ws + " h-1 deleted"}},
      {"command run",
       [&] {
         return shell_sql("INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) "
                          "VALUES ('cmd-1', " +
                          w + ", " + c + ", 'ls', 't')");
       },
       {"sshCommandHistory " + ws + " cmd-1 created"}},
      {"command's exit written",
       [&] { return shell_sql("UPDATE ssh_command_history SET exit_code = 0 WHERE id = 'cmd-1'"); },
       {"sshCommandHistory " + ws + " cmd-1 updated"}},
      {"command removed",
       [&] { return shell_sql("DELETE FROM ssh_command_history WHERE id = 'cmd-1'"); },
       {"sshCommandHistory " + ws + " cmd-1 deleted"}},
      {"terminal session recorded",
       [&] {
         return shell_sql("INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, "
                          "auth_kind, host, username, cols, rows, created_at, updated_at) VALUES (" +
                          w + ", 'ses-1', " + c + ", 'connected', 'password', 'h', 'u', 80, 24, 't', 't')");
       },
       {"sshTerminalHistory " + ws + " ses-1 created"}},
      {"terminal output written: nothing a list shows",
       [&] {
         // The row exists and really changes, so the silence has to come from which columns were
         // written and not from a missing row.
         return shell_sql("UPDATE ssh_terminal_history SET content = 'out', byte_len = 3 WHERE session_id = 'ses-1'");
       },
       {}},
      {"terminal session removed",
       [&] { return shell_sql("DELETE FROM ssh_terminal_history WHERE session_id = 'ses-1'"); },
       {"sshTerminalHistory " + ws + " ses-1 deleted"}},
      {"host key imported by the MCP server's bus",
       [&] {
         // The record's id is made of host and port: the entry "[keys.test]:2222" is sent as
         // "keys.test:2222". The count of 1 makes sure the line was read as a key, so a missing
         // event can't be blamed on a rejected import.
         auto imported = bus::SshCommands(*mcp).import_ssh_known_hosts(
             ws, "[keys.test]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIKE4ZbsX0xNkXmz3jYCJXLvNyFk9ZaxcnQB+8yfzRsS\n");
         return imported && imported->imported == 1;
       },
       {"sshHostKey " + ws + " keys.test:2222 created"}},
      {"host key forgotten",
       [&] { return shell_sql("DELETE FROM ssh_host_keys WHERE host = 'keys.test'"); },
       {"sshHostKey " + ws + " keys.test:2222 deleted"}},
      {"task run started",
       [&] {
         // The run belongs to the task and connection saved above. The later cases find it again
         // by its fixed id 'run-1'.
         return shell_sql("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
                          "log_path) VALUES ('run-1', " +
                          w + ", '" + task + "', " + c + ", 'running', 't', 'run-1.log')");
       },
       {"sshTaskRun " + ws + " run-1 created"}},
      {"task run finished",
       [&] { return shell_sql("UPDATE ssh_task_run SET status = 'success', finished_at = 't' WHERE id = 'run-1'"); },
       {"sshTaskRun " + ws + " run-1 updated"}},
      {"task run removed",
       [&] { return shell_sql("DELETE FROM ssh_task_run WHERE id = 'run-1'"); },
       {"sshTaskRun " + ws + " run-1 deleted"}},
      {"flow run started",
       [&] {
         return shell_sql("INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, "
                          "updated_at) VALUES ('fr-1', " +
                          w + ", 'flow-x', 'running', '{}', 't', 't')");
       },
       {"flowRun " + ws + " fr-1 created"}},
      {"flow run's steps written: nothing a list shows",
       [&] {
         // The second statement writes the shown column `status`, but with the value it already
         // has. Nothing may be sent for it, so a listed column counts only when its value differs.
         return shell_sql("UPDATE flow_runs SET run_json = '{ }', updated_at = 't2' WHERE id = 'fr-1';"
                          "UPDATE flow_runs SET status = 'running' WHERE id = 'fr-1';");
       },
       {}},
      {"flow run finished",
       [&] { return shell_sql("UPDATE flow_runs SET status = 'succeeded' WHERE id = 'fr-1'"); },
       {"flowRun " + ws + " fr-1 updated"}},
      {"flow run removed",
       [&] { return shell_sql("DELETE FROM flow_runs WHERE id = 'fr-1'"); },
       {"flowRun " + ws + " fr-1 deleted"}},
      {"task's last connection written: nothing a list shows",
       [&] { return shell_sql("UPDATE ssh_task_local_binding SET last_used_connection_id = " + c); },
       {}},
      {"task's default connection taken away",
       [&] { return shell_sql("UPDATE ssh_task_local_binding SET default_connection_id = NULL"); },
       {"sshTask " + ws + " " + task + " updated"}},
      {"task's default connection set again",
       [&] { return shell_sql("UPDATE ssh_task_local_binding SET default_connection_id = " + c); },
       {"sshTask " + ws + " " + task + " updated"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.change());
    // Where no record is expected, this looks for 700 ms and no longer. A record that came later
    // would be read by the next case and fail there.
    EXPECT_EQ(changed_records(k.records.size()), k.records);
  }
  // Past the watch's settling of deletions: none of these was announced as deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(sent().empty());
}

// A record another process deletes and writes back before the deletion is announced is not
// announced as deleted: the watch looks again as the event goes out. Whenever the write-back
// comes, a record announced is gone at that moment.
TEST_F(RecordEventsTest, ARecordLiveAgainIsNotAnnouncedAsDeleted) {
  // Atomic because the sink can be called from the watch while this thread sleeps or reads the
  // counts.
  std::atomic<int> live_when_sent{0};
  std::atomic<int> deleted_sent{0};
  record_events->set_sink([&](std::string_view event, const core::json::Value& payload) {
    if (event != app::kRecordsDeletedEvent) return;
    for (const auto& r : payload.find("records")->as_array()) {
      ++deleted_sent;
      const std::string id = r.find("entityId")->as_string();
      // Counts live rows at the moment of sending. A row marked deleted and a row that no longer
      // exists both give 0, so either one is a correct announcement.
      if (scalar("SELECT count(*) FROM api_requests WHERE id = '" + id + "' AND deleted_at IS NULL") > 0)
        ++live_when_sent;
    }
  });
  // All three delays are shorter than the 2 s hold, and put the write-back early, midway and
  // shortly before its end, where a look taken too soon would miss it.
  for (const int delay_ms : {300, 1000, 1800}) {
    SCOPED_TRACE(delay_ms);
    const std::string request = save_request();
    // Reset for each round, since each has its own request. `live_when_sent` is never reset: it
    // must be 0 over all rounds together.
    deleted_sent = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_sql("UPDATE api_requests SET deleted_at = 't' WHERE id = '" + request + "'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_TRUE(shell_sql("UPDATE api_requests SET deleted_at = NULL WHERE id = '" + request + "'"));
    // Measured from before the deletion is started, so it can only overstate how long the record
    // was deleted. Starting sqlite3 takes time too: with the 1800 ms delay a slow machine may pass
    // 2 s, and then an announcement is allowed and this round's count is not checked.
    const bool within_settle = std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
    // Longer than the 2 s hold, so an announcement still to come would have gone out before the
    // count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // The watch holds a deletion 2 s from its reading, which came after the deletion's
    // commit: written back sooner, it is never sent.
    if (within_settle) {
      EXPECT_EQ(deleted_sent.load(), 0);
    }
  }
  // Holds whatever the timing was: even in a round that took more than 2 s, a record that was
  // announced must have been gone when the event went out.
  EXPECT_EQ(live_when_sent.load(), 0);
}

// Every entity type has its name in the payload, and only deletions are sent.
TEST(RecordEventsPayload, NamesEveryEntityTypeAndOnlyDeletions) {
  using core::domain::DomainOperation;
  std::vector<core::domain::DomainMutation> mutations;
  std::vector<std::string> names;
  core::domain::CommandContext context;
  // Each type gets an upsert of "kept" and a deletion of "gone", in turn. The two ids show which
  // of the pair got into the payload, and the deletions stay in the same order as `names`.
  for (const auto type : core::domain::all_domain_entity_types) {
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Upsert, "w", "kept", std::nullopt, 1));
    mutations.push_back(
        core::domain::make_mutation(context, type, DomainOperation::Delete, "w", "gone", std::nullopt, 2));
    names.emplace_back(app::entity_type_name(type));
  }
  // The full list in its order, so a type added to or moved within all_domain_entity_types fails
  // here until its name is written down. The extra parentheses keep the macro from taking the
  // commas between the braces as separators of its arguments.
  EXPECT_EQ(names, (std::vector<std::string>{"workspace", "connection", "workspaceVariable", "workspaceEnvironment",
                                             "workspaceEnvironmentVariable", "apiCollection", "apiFolder", "apiRequest",
                                             "sshTask", "sshTaskStep"}));
  const auto payload = app::records_deleted_payload(mutations);
  ASSERT_TRUE(payload);
  const auto& records = payload->find("records")->as_array();
  // One record per type, half of the mutations. It must stop the test on a mismatch, because the
  // loop below indexes `names` with positions from `records`.
  ASSERT_EQ(records.size(), names.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Compares the whole JSON text, so a member added to a record would fail as well. For the
    // first type this is {"entityId":"gone","entityType":"workspace","workspaceId":"w"}.
    EXPECT_EQ(core::json::to_string(records[i]),
              R"({"entityId":"gone","entityType":")" + names[i] + R"(","workspaceId":"w"})");
  }
  // Leaves just the upserts. The result for them must be empty rather than a payload with an empty
  // list, so that a command that deletes nothing has nothing to send.
  mutations.erase(std::remove_if(mutations.begin(), mutations.end(),
                                 [](const auto& m) { return m.operation == DomainOperation::Delete; }),
                  mutations.end());
  EXPECT_FALSE(app::records_deleted_payload(mutations));
}

}  // namespace
}  // namespace ostrel::desktop::testing
