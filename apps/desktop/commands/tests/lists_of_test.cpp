// The reads of the records a change names, by id, that the page's lists follow other writers
// with: the live records of the workspace among the ids, as the whole list gives them and in its
// order; an unknown id, another workspace's, another kind's or a deleted one's is left out.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

using core::json::Value;

// Gives these tests their own suite name; each runs on the start-up, data folder and database file
// that SetUp builds anew, so records made by one are not seen by another.
class ListsOfTest : public CommandsTest {};

// Keeps the ids as given, repeats and order included, so a test can send a list with duplicates;
// an empty vector gives `[]`, not a missing argument.
Value id_array(const std::vector<std::string>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) out.push_back(Value(id));
  return out;
}

// Connections are listed the latest change first.
constexpr std::string_view kLatestFirst =
    "UPDATE connections SET updated_at = printf('2026-01-%02dT00:00:00.000Z', 20 - {rank}) WHERE id = '{id}'";

// Makes one record of each kind first, then takes the kinds in turn: four records here and one in
// another workspace, ranks set by SQL, the fourth deleted. The answer for the named ids is then
// compared with the list command's own answer, cut down to the three live ids.
TEST_F(ListsOfTest, TheRecordsNamedComeAsTheListGivesThem) {
  const std::string ws = active_workspace();
  auto made = call("workspace_create", R"({"name":"Other"})");
  ASSERT_TRUE(made.ok) << made.text();
  const std::string other = made["id"].as_string();
  const std::string lite = (data.scratch() / "lists-of.sqlite").string();

  // One row per pair of list command and read-by-id command; the loop below is the same for each,
  // so a new kind needs a row here and nothing else.
  struct Kind {
    std::string name;
    // The two command names, then the argument under which the second takes its ids.
    std::string list, of, ids_key;
    // Creates a record named `name` in the workspace; answers its id.
    std::function<std::string(const std::string& workspace, const std::string& name)> create;
    // Run on the fourth record, so that a deleted id is among those named.
    std::string remove;  // the delete command, its arguments {"workspaceId", <id_key>}
    std::string id_key;
    // Puts record {id} at place {rank} of the list (0 first).
    std::string place;
    // The `of` command's other arguments.
    std::vector<std::pair<std::string, Value>> more = {};
  };
  // A refused create gives an empty id, which the asserts after the creates catch before the id is
  // used in SQL or in arguments.
  const auto id_of = [](const Answer& a) { return a.ok ? a["id"].as_string() : std::string(); };
  // The collection that holds each workspace's folders, made with its first folder.
  std::map<std::string, std::string> holder;
  // The create functions capture by reference, so `lite`, `holder` and `id_of` must be declared
  // before this table and live as long as it does. In the format strings a doubled brace is a
  // literal JSON brace and `{}` a slot.
  const std::vector<Kind> kinds = {
      {"database connections", "database_connections_list", "database_connections_of", "connectionIds",
       [&](const std::string& w, const std::string& name) {
         // The connections share one SQLite path; what tells them apart is the id in the answer,
         // not the file.
         return id_of(call("database_connection_save",
                           fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","driver":"sqlite",)"
                                       R"("sqlitePath":"{}"}},"secret":null}})",
                                       w, name, lite)));
       },
       "database_connection_delete", "connectionId", std::string(kLatestFirst)},
      {"SSH connections", "ssh_connections_list", "ssh_connections_of", "connectionIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("ssh_connection_save",
                           fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","host":"127.0.0.1","port":22,)"
                                       R"("username":"u","authKind":"none"}}}})",
                                       w, name)));
       },
       "ssh_connection_delete", "connectionId", std::string(kLatestFirst)},
      {"environments",
       "workspace_environments_list",
       "workspace_environments_of",
       "environmentIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(
             call("workspace_environment_create", fmt::format(R"({{"workspaceId":"{}","name":"{}"}})", w, name)));
       },
       "workspace_environment_delete",
       "environmentId",
       "UPDATE workspace_environments SET sort_order = {rank} WHERE id = '{id}'",
       {{"variableIds", Value::array()}}},
      {"variables", "workspace_variables_list", "workspace_variables_of", "variableIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("workspace_variable_create",
                           fmt::format(R"({{"workspaceId":"{}","input":{{"key":"{}","value":"v"}}}})", w, name)));
       },
       "workspace_variable_delete", "variableId",
       "UPDATE workspace_variables SET sort_order = {rank} WHERE id = '{id}'"},
      {"saved SQL", "database_saved_sql_list", "database_saved_sql_of", "ids",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("database_saved_sql_save",
                           fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","sql":"SELECT 1"}}}})", w, name)));
       },
       "database_saved_sql_delete", "id",
       "UPDATE saved_sql SET updated_at = printf('2026-01-%02dT00:00:00.000Z', 20 - {rank}) WHERE id = '{id}'"},
      {"API collections", "api_collection_list", "api_collections_of", "collectionIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("api_collection_create", fmt::format(R"({{"workspaceId":"{}","name":"{}"}})", w, name)));
       },
       "api_collection_delete", "collectionId",
       "UPDATE api_collections SET name = printf('Rank %d', {rank}) WHERE id = '{id}'"},
      {"API folders", "api_collection_folders_list", "api_collection_folders_of", "folderIds",
       [&](const std::string& w, const std::string& name) {
         // `try_emplace` reports whether the workspace is new to the map, so its collection is
         // made once and later folders join it. Folders in different collections might not be
         // ordered by `sort_order` alone, which is what the ranking sets.
         auto [at, made] = holder.try_emplace(w);
         if (made) {
           // This makes one more API collection in the workspace, beside those the collections row
           // makes; the id filter further down keeps it out of what is expected.
           at->second = id_of(
               call("api_collection_create", fmt::format(R"({{"workspaceId":"{}","name":"Folders of {}"}})", w, name)));
         }
         return id_of(
             call("api_collection_folder_create",
                  fmt::format(R"({{"workspaceId":"{}","collectionId":"{}","parentFolderId":null,"name":"{}"}})", w,
                              at->second, name)));
       },
       "api_collection_folder_delete", "folderId",
       "UPDATE api_collection_folders SET sort_order = {rank} WHERE id = '{id}'"},
  };
  // A record of each kind, to be left out by the others.
  std::vector<std::string> each_kind;
  // Filled in the order of `kinds`, so `each_kind[i]` belongs to `kinds[i]`; the loop below relies
  // on that to skip its own kind.
  for (const auto& k : kinds) each_kind.push_back(k.create(ws, "Of another kind"));

  for (std::size_t at = 0; at < kinds.size(); ++at) {
    const Kind& k = kinds[at];
    SCOPED_TRACE(k.name);
    std::vector<std::string> ids;
    // The ids keep the order made: One is `ids[0]`, Two `ids[1]`, Three `ids[2]`, Four `ids[3]`.
    // The checks below use these places.
    for (const char* name : {"One", "Two", "Three", "Four"}) ids.push_back(k.create(ws, name));
    const std::string elsewhere = k.create(other, "Elsewhere");
    // Checked here because an empty id would make the ranking update match no row and the later
    // comparisons mislead.
    for (const auto& id : ids) ASSERT_FALSE(id.empty());
    ASSERT_FALSE(elsewhere.empty());
    // The list's order is not the order made.
    const std::vector<int> ranks = {0, 2, 1, 3};
    // With ranks 0, 2, 1, 3 the list must read One, Three, Two, Four. An answer in the order made,
    // One, Two, Three, would therefore fail.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The statement is picked at run time, hence `fmt::runtime`; the named arguments let a
      // statement use rank and id in whichever order it needs. For connections rank 0 becomes 20
      // January and rank 2 becomes 18 January, so the lower rank is the later change and comes
      // first.
      const std::string sql = fmt::format(fmt::runtime(k.place), fmt::arg("rank", ranks[i]), fmt::arg("id", ids[i]));
      ASSERT_TRUE(file->execute(sql).has_value()) << sql;
    }
    // Deleted through the command rather than by SQL, so the record is left in whatever state a
    // real delete leaves it. This comes after the ranking, and Four has the last rank, so the
    // order of the other three is not disturbed.
    auto gone = call(k.remove, fmt::format(R"({{"workspaceId":"{}","{}":"{}"}})", ws, k.id_key, ids[3]));
    ASSERT_TRUE(gone.ok) << gone.text();

    const auto of = [&](const std::string& workspace, const std::vector<std::string>& named) {
      Value args = Value::object();
      args.insert("workspaceId", workspace);
      args.insert(k.ids_key, id_array(named));
      // Adds the arguments a read takes beside its ids; of these kinds the environments alone have
      // one, an empty `variableIds`.
      for (const auto& [key, value] : k.more) args.insert(key, value);
      return call_with(k.of, std::move(args));
    };
    // Ids named twice, unknown, deleted, of another workspace and of the other kinds, in no order.
    std::vector<std::string> named = {ids[2], "missing", ids[0], elsewhere, ids[3], ids[0], ids[1]};
    for (std::size_t i = 0; i < each_kind.size(); ++i) {
      // An id of the kind under test would be a live match and would rightly be answered, so its
      // own entry is skipped.
      if (i != at) named.push_back(each_kind[i]);
    }
    auto answer = of(ws, named);
    ASSERT_TRUE(answer.ok) << answer.text();
    // The whole list, but for the record of this kind made first.
    auto listed = call(k.list, fmt::format(R"({{"workspaceId":"{}"}})", ws));
    ASSERT_TRUE(listed.ok) << listed.text();
    // Expected records are copied from the list's answer rather than written out, so a field added
    // to or changed in one command but not in the other shows up as a difference.
    Value expected = Value::array();
    std::vector<std::string> order;
    for (const auto& r : listed.value.as_array()) {
      const std::string id = r.find("id")->as_string();
      // Picked by id and not by place, since the workspace can hold more records of this kind than
      // the three made here.
      if (id == ids[0] || id == ids[1] || id == ids[2]) {
        expected.push_back(r);
        order.push_back(id);
      }
    }
    // Proves that the ranking took effect. Without it a list in some other order would still be
    // copied into `expected`, and the next check would say nothing about sorting.
    EXPECT_EQ(order, (std::vector<std::string>{ids[0], ids[2], ids[1]})) << "the list's order";
    // Comparing the JSON text covers the fields, their values and the order at once. One was named
    // twice, so a read that answered per id named would give four records instead of three.
    EXPECT_EQ(answer.text(), core::json::to_string(expected));

    // No ids must mean no records; a read that took an empty list for "no filter" would give the
    // whole workspace here.
    EXPECT_EQ(of(ws, {}).text(), "[]");
    EXPECT_EQ(of(other, {ids[0], ids[1]}).text(), "[]") << "another workspace's ids";
    // One id of the asked workspace beside one of the first: the foreign id is dropped without
    // failing the call or taking the good one with it.
    auto theirs = of(other, {elsewhere, ids[2]});
    // An assert, not an expect, because the next line indexes the array.
    ASSERT_EQ(theirs.value.as_array().size(), 1u) << theirs.text();
    EXPECT_EQ(theirs.value.as_array()[0].find("id")->as_string(), elsewhere);
    // A blank workspace is refused as the list refuses it.
    auto blank = of("  ", {ids[0]});
    auto blank_list = call(k.list, R"({"workspaceId":"  "})");
    EXPECT_FALSE(blank.ok);
    EXPECT_FALSE(blank_list.ok);
    // Both texts are those of refusals, as the two lines above make sure, so this compares the
    // error code and message the page would show.
    EXPECT_EQ(blank.text(), blank_list.text());
  }
}

// An environment variable's change names the variable: its environment is read by the
// variable's id, live or deleted, as the list gives it.
TEST_F(ListsOfTest, AnEnvironmentIsReadByTheIdOfAVariableItHolds) {
  const std::string ws = active_workspace();
  // Returns the new environment's id; a failed create gives the text of a null value, as `Answer`
  // yields null for a key it lacks.
  const auto env_of = [&](const std::string& name) {
    return call("workspace_environment_create", fmt::format(R"({{"workspaceId":"{}","name":"{}"}})", ws, name))["id"]
        .as_string();
  };
  const std::string staging = env_of("Staging");
  const std::string live = env_of("Live");
  const auto variable_in = [&](const std::string& env, const std::string& key) {
    auto made = call(
        "workspace_environment_variable_create",
        fmt::format(R"({{"workspaceId":"{}","environmentId":"{}","input":{{"key":"{}","value":"v"}}}})", ws, env, key));
    EXPECT_TRUE(made.ok) << made.text();
    return made["id"].as_string();
  };
  // Staging holds `host`; Live holds `token` and `port`. Two variables in Live let one be deleted
  // while the other stays.
  const std::string host = variable_in(staging, "host");
  const std::string token = variable_in(live, "token");
  const std::string port = variable_in(live, "port");
  // `port` goes while its environment stays, which sets up the case where the environment is
  // reachable by a deleted variable's id.
  ASSERT_TRUE(call("workspace_environment_variable_delete",
                   fmt::format(R"({{"workspaceId":"{}","environmentId":"{}","variableId":"{}"}})", ws, live, port))
                  .ok);
  // Takes both id lists, as the command does: an environment can be named by itself, through a
  // variable, or both ways in one call.
  const auto of = [&](const std::vector<std::string>& environments, const std::vector<std::string>& variables) {
    Value args = Value::object();
    args.insert("workspaceId", ws);
    args.insert("environmentIds", id_array(environments));
    args.insert("variableIds", id_array(variables));
    return call_with("workspace_environments_of", std::move(args));
  };
  // Read after the delete, so that the list and the reads below see the same state of the
  // environments.
  const Value listed = call("workspace_environments_list", fmt::format(R"({{"workspaceId":"{}"}})", ws)).value;
  std::string both = "[";
  for (const auto& e : listed.as_array()) {
    const std::string id = e.find("id")->as_string();
    // Other environments of the workspace are passed over. The text starts as `[`, so a size above
    // 1 means a record is already in and a comma is due: `[` takes the first record bare, the
    // second follows a comma, giving `[A,B]`.
    if (id == staging || id == live) both += (both.size() > 1 ? "," : "") + core::json::to_string(e);
  }
  both += "]";
  // No environment is named directly, and the variables are given with Live's first, so the order
  // has to come from the list and not from the arguments.
  EXPECT_EQ(of({}, {token, host}).text(), both) << "each environment of a variable named, in the list's order";
  // Staging comes by its own id and Live through `port` alone; if deleted variables were ignored,
  // Live would be absent.
  EXPECT_EQ(of({staging}, {port}).text(), both) << "a deleted variable names its environment";
  // Live is named twice over, by id and through `token`, and must come once; the unknown variable
  // adds nothing.
  EXPECT_EQ(of({live}, {token, "missing"}).value.as_array().size(), 1u);
  EXPECT_EQ(of({}, {}).text(), "[]");
}

// The query history is written by id and never changed: its entries named, newest first.
TEST_F(ListsOfTest, HistoryEntriesNamedComeNewestFirst) {
  const std::string ws = active_workspace();
  const std::string other = call("workspace_create", R"({"name":"Other"})")["id"].as_string();
  // The caller picks the id and the time, so the expected order is known without reading anything
  // back.
  const auto record = [&](const std::string& workspace, const std::string& id, const std::string& at) {
    auto made = call("database_query_history_record",
                     fmt::format(R"({{"input":{{"id":"{}","workspaceId":"{}","connectionName":"Test","sql":"SELECT 1",)"
                                 R"("status":"success","executedAt":"{}"}}}})",
                                 id, workspace, at));
    EXPECT_TRUE(made.ok) << made.text();
  };
  // By time the order is h1, h3, h2, which is neither the order recorded nor the order of the ids.
  // h4 is the newest of the four but belongs to the other workspace, so it would come first if the
  // workspace were not checked.
  record(ws, "h1", "2026-01-01T00:00:03+00:00");
  record(ws, "h2", "2026-01-01T00:00:01+00:00");
  record(ws, "h3", "2026-01-01T00:00:02+00:00");
  record(other, "h4", "2026-01-01T00:00:04+00:00");
  const auto of = [&](const std::string& workspace, const std::vector<std::string>& ids) {
    Value args = Value::object();
    args.insert("workspaceId", workspace);
    args.insert("ids", id_array(ids));
    return call_with("database_query_history_of", std::move(args));
  };
  auto listed = call("database_query_history_list", fmt::format(R"({{"workspaceId":"{}"}})", ws));
  ASSERT_TRUE(listed.ok) << listed.text();
  // Three and not four: h4 is outside this workspace, so the list is a fair measure for the read
  // by id.
  ASSERT_EQ(listed.value.as_array().size(), 3u);
  EXPECT_EQ(listed.value.as_array()[0].find("id")->as_string(), "h1");
  // Names the three entries of the workspace, h2 twice, with an unknown id and a foreign one
  // between, so the answer must equal the whole list.
  auto named = of(ws, {"h2", "missing", "h4", "h1", "h3", "h2"});
  ASSERT_TRUE(named.ok) << named.text();
  EXPECT_EQ(named.text(), listed.text());
  EXPECT_EQ(of(ws, {}).text(), "[]");
  // h1 belongs to the first workspace, so h4 is what remains.
  EXPECT_EQ(of(other, {"h1", "h4"}).value.as_array().size(), 1u);
  auto blank = of("  ", {"h1"});
  auto blank_list = call("database_query_history_list", R"({"workspaceId":"  "})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text(), blank_list.text());
}

// The API history is only added and removed: its entries named, newest first, redacted as the
// list redacts them.
TEST_F(ListsOfTest, ApiHistoryEntriesNamedComeAsTheListGivesThem) {
  const std::string ws = active_workspace();
  const std::string other = call("workspace_create", R"({"name":"Other"})")["id"].as_string();
  // Writes the row by SQL, which sets the time and puts an unredacted token and header in the
  // table. ASSERT_TRUE returns from the lambda alone, which must therefore return nothing; after a
  // failed insert the test goes on and the counts below fail too.
  const auto record = [&](const std::string& workspace, const std::string& id, const std::string& at) {
    const std::string sql =
        fmt::format("INSERT INTO api_history (id, workspace_id, method, url, request_headers_json, status, created_at, "
                    "updated_at) VALUES ('{}', '{}', 'GET', 'https://a.test/{}?token=kept-secret', "
                    "'[{{\"key\":\"Authorization\",\"value\":\"Bearer abc\",\"enabled\":true}}]', 200, '{}', '{}')",
                    id, workspace, id, at, at);
    ASSERT_TRUE(file->execute(sql).has_value()) << sql;
  };
  record(ws, "a1", "2026-01-01T00:00:03+00:00");
  record(ws, "a2", "2026-01-01T00:00:01+00:00");
  record(ws, "a3", "2026-01-01T00:00:02+00:00");
  record(other, "a4", "2026-01-01T00:00:04+00:00");
  const auto of = [&](const std::string& workspace, const std::vector<std::string>& ids) {
    Value args = Value::object();
    args.insert("workspaceId", workspace);
    args.insert("ids", id_array(ids));
    return call_with("api_history_of", std::move(args));
  };
  // The limit is far above the three rows, so the list is not cut short and can be compared whole.
  auto listed = call("api_history_list", fmt::format(R"({{"workspaceId":"{}","limit":200}})", ws));
  ASSERT_TRUE(listed.ok) << listed.text();
  ASSERT_EQ(listed.value.as_array().size(), 3u);
  EXPECT_EQ(listed.value.as_array()[0].find("id")->as_string(), "a1");
  // Shows that the list hides the token of the address. The equality further down then carries
  // this over to the read by id: the same text cannot hold the token either.
  EXPECT_EQ(listed.text().find("kept-secret"), std::string::npos) << listed.text();
  // The ids are given oldest first, with a repeat, an unknown one and another workspace's.
  auto named = of(ws, {"a2", "missing", "a4", "a1", "a3", "a2"});
  ASSERT_TRUE(named.ok) << named.text();
  EXPECT_EQ(named.text(), listed.text());
  EXPECT_EQ(of(ws, {}).text(), "[]");
  EXPECT_EQ(of(other, {"a1", "a4"}).value.as_array().size(), 1u);
  auto blank = of("  ", {"a1"});
  auto blank_list = call("api_history_list", R"({"workspaceId":"  "})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text(), blank_list.text());
}

// A task's or a flow's runs are listed newest first: those named, of that task or flow only.
TEST_F(ListsOfTest, RunsNamedComeAsTheirListGivesThem) {
  const std::string ws = active_workspace();
  const std::string other = call("workspace_create", R"({"name":"Other"})")["id"].as_string();
  // The save answers with the task nested under `task`, unlike the other saves used here, so the
  // id is looked up one level down; if it is missing the result is an empty string.
  const auto task_in = [&](const std::string& workspace, const std::string& name) {
    auto saved = call("ssh_task_save", fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","steps":[{{"name":"",)"
                                                   R"("stepType":"command","position":0,"enabled":true,)"
                                                   R"("configJson":{{"command":"true"}}}}]}}}})",
                                                   workspace, name));
    EXPECT_TRUE(saved.ok) << saved.text();
    const Value* id = saved["task"].find("id");
    return id ? id->as_string() : std::string();
  };
  // As in the first test, one row per list, but here a run belongs to an owner as well as to a
  // workspace, and both must match.
  struct Kind {
    std::string name, list, of, owner_key;
    // The run row {id} of owner {owner} in {ws}, started at second {second}.
    std::string insert;
    // `owner` is the one asked about, `owner_elsewhere` has a run in the other workspace, and
    // `other_owner` has a run in this one.
    std::string owner, owner_elsewhere, other_owner;
  };
  // Task ids come from saved tasks, while flow ids are plain strings with no flow saved under
  // them. The flow's owner has the same id in both workspaces, so there the workspace alone
  // separates the runs. `{{}}` in the insert becomes an empty JSON object.
  const std::vector<Kind> kinds = {
      {"task runs", "ssh_task_runs_list", "ssh_task_runs_of", "taskId",
       "INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) VALUES "
       "('{id}', '{ws}', '{owner}', 'success', '2026-01-01T00:00:0{second}+00:00', '/none/{id}.log')",
       task_in(ws, "Deploy"), task_in(other, "Deploy"), task_in(ws, "Backup")},
      {"flow runs", "flow_runs_list", "flow_runs_of", "flowId",
       "INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at, finished_at) "
       "VALUES ('{id}', '{ws}', '{owner}', 'succeeded', '{{}}', '2026-01-01T00:00:0{second}+00:00', "
       "'2026-01-01T00:00:09+00:00', '2026-01-01T00:00:09+00:00')",
       "flow-a", "flow-a", "flow-b"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // The kind's name is put before the id, giving `task runs-1` or `flow runs-1`. `second` fills
    // one digit of the time, so it must stay within 0 to 9.
    const auto insert = [&](const std::string& id, const std::string& workspace, const std::string& owner, int second) {
      const std::string sql =
          fmt::format(fmt::runtime(k.insert), fmt::arg("id", k.name + id), fmt::arg("ws", workspace),
                      fmt::arg("owner", owner), fmt::arg("second", second));
      ASSERT_TRUE(file->execute(sql).has_value()) << sql;
    };
    // Two of one start time: the greater id first.
    insert("-1", ws, k.owner, 2);
    // The latest start, so it heads the list; it is also the run of this owner that the read below
    // does not name.
    insert("-2", ws, k.owner, 5);
    insert("-3", ws, k.owner, 2);
    insert("-4", ws, k.owner, 1);
    // The other owner's run at second 3 and the other workspace's at 4 fall between `-2` at 5 and
    // `-3` at 2, so either would show in the middle of the order if let through.
    insert("-theirs", ws, k.other_owner, 3);
    insert("-elsewhere", other, k.owner_elsewhere, 4);
    const auto of = [&](const std::string& workspace, const std::string& owner, const std::vector<std::string>& named) {
      Value args = Value::object();
      args.insert("workspaceId", workspace);
      args.insert(k.owner_key, owner);
      std::vector<std::string> ids;
      // Adds the same prefix as the insert, so the calls can use short names; `missing` is passed
      // as it is and matches no row.
      for (const auto& n : named) ids.push_back(n == "missing" ? n : k.name + n);
      args.insert("runIds", id_array(ids));
      return call_with(k.of, std::move(args));
    };
    auto listed = call(k.list, fmt::format(R"({{"workspaceId":"{}","{}":"{}"}})", ws, k.owner_key, k.owner));
    ASSERT_TRUE(listed.ok) << listed.text();
    Value expected = Value::array();
    std::vector<std::string> order;
    for (const auto& r : listed.value.as_array()) {
      const std::string id = r.find("id")->as_string();
      // Cuts the prefix off again: `task runs-2` becomes `-2`, so one expected order serves both
      // kinds.
      order.push_back(id.substr(k.name.size()));
      // `-2` is not named in the read, so it is dropped here. The expected answer is then a true
      // part of the list, and a read that ignored the ids would fail.
      if (id != k.name + "-2") expected.push_back(r);
    }
    // `-3` and `-1` both start at second 2, and `-3` comes first by its greater id; `-4` at second
    // 1 is last.
    EXPECT_EQ(order, (std::vector<std::string>{"-2", "-3", "-1", "-4"})) << "the list's order";
    auto named = of(ws, k.owner, {"-1", "missing", "-4", "-theirs", "-elsewhere", "-3", "-1"});
    ASSERT_TRUE(named.ok) << named.text();
    EXPECT_EQ(named.text(), core::json::to_string(expected));
    EXPECT_EQ(of(ws, k.owner, {}).text(), "[]");
    auto theirs = of(other, k.owner_elsewhere, {"-elsewhere", "-1"});
    ASSERT_EQ(theirs.value.as_array().size(), 1u) << theirs.text();
    // A blank workspace is answered as the list answers it.
    auto blank = of("  ", k.owner, {"-1"});
    auto blank_list = call(k.list, fmt::format(R"({{"workspaceId":"  ","{}":"{}"}})", k.owner_key, k.owner));
    // The outcome is compared rather than set to a refusal, so the two commands have to agree
    // whichever way they answer.
    EXPECT_EQ(blank.ok, blank_list.ok);
    EXPECT_EQ(blank.text(), blank_list.text());
  }
}

// A host key's change names its server, "host:port": the keys of each server named (one per key
// type), as the list gives them; a name of no server, or of a revoked key, gives none.
TEST_F(ListsOfTest, HostKeysOfTheServersNamedComeAsTheListGivesThem) {
  const std::string ws = active_workspace();
  const std::string other = call("workspace_create", R"({"name":"Other"})")["id"].as_string();
  // The fingerprint is built from host and type, so it names the row in the order check: `a.test`
  // with `ssh-rsa` gives `SHA256:a.testssh-rsa`. An empty type is stored as NULL, not as an empty
  // string.
  const auto key = [&](const std::string& workspace, const std::string& host, int port, const std::string& type,
                       int second) {
    const std::string sql =
        fmt::format("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, created_at) VALUES "
                    "('{}', '{}', {}, 'SHA256:{}{}', {}, '2026-01-01T00:00:0{}+00:00')",
                    workspace, host, port, host, type, type.empty() ? "NULL" : "'" + type + "'", second);
    ASSERT_TRUE(file->execute(sql).has_value()) << sql;
  };
  // Two keys of one server with the same time, the RSA one inserted first; the list must still put
  // `ssh-ed25519` ahead, by key type.
  key(ws, "a.test", 22, "ssh-rsa", 3);
  key(ws, "a.test", 22, "ssh-ed25519", 3);
  key(ws, "b.test", 2222, "", 5);
  // An IPv6 host has colons of its own, which tests how a `host:port` name is split. Its time
  // equals that of the `a.test` keys, so host order decides, and `:` sorts before `a`.
  key(ws, "::1", 22, "", 3);
  key(ws, "d.test", 22, "", 1);
  // At second 4 this row would stand second in the list, after `b.test`; the order expected below
  // has no place for it.
  key(ws, "@revoked SHA256:x a.test", 22, "ssh-rsa", 4);
  key(other, "a.test", 22, "", 2);
  auto listed = call("ssh_host_key_list", fmt::format(R"({{"workspaceId":"{}"}})", ws));
  ASSERT_TRUE(listed.ok) << listed.text();
  Value expected = Value::array();
  std::vector<std::string> order;
  for (const auto& k : listed.value.as_array()) {
    order.push_back(k.find("fingerprint")->as_string());
    // `d.test` is listed but not named in the read, so it is left out of what is expected.
    if (k.find("host")->as_string() != "d.test") expected.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SHA256:b.test", "SHA256:::1", "SHA256:a.testssh-ed25519",
                                             "SHA256:a.testssh-rsa", "SHA256:d.test"}))
      << "the newest first, then by host, port and key type";
  const auto of = [&](const std::string& workspace, const std::vector<std::string>& servers) {
    Value args = Value::object();
    args.insert("workspaceId", workspace);
    args.insert("servers", id_array(servers));
    return call_with("ssh_host_keys_of", std::move(args));
  };
  // `::1:22` has to be read as host `::1` and port 22, so the last colon divides. `a.test:22` is
  // given twice and brings its two keys once. `b.test:22` has the wrong port, since that key is at
  // 2222. The rest lack a host or a usable port (none, 0, letters, above 65535, trailing letters)
  // and match nothing, without failing the call.
  auto named = of(ws, {"a.test:22", "::1:22", "b.test:2222", "@revoked SHA256:x a.test:22", "a.test:22", "b.test:22",
                       "nohost", ":22", "a.test:0", "a.test:x", "a.test:99999", "a.test:22x"});
  ASSERT_TRUE(named.ok) << named.text();
  EXPECT_EQ(named.text(), core::json::to_string(expected));
  EXPECT_EQ(of(ws, {}).text(), "[]");
  // The same host and port exist in both workspaces; here the one key stored in the other
  // workspace is due, not the two of the first.
  EXPECT_EQ(of(other, {"a.test:22"}).value.as_array().size(), 1u);
  auto blank = of("  ", {"a.test:22"});
  auto blank_list = call("ssh_host_key_list", R"({"workspaceId":"  "})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text(), blank_list.text());
}

// The commands a change names are read through the search shown: those of them it matches, in
// its order, whatever its limit.
TEST_F(ListsOfTest, CommandsNamedComeAsTheSearchGivesThem) {
  const std::string ws = active_workspace();
  const std::string other = call("workspace_create", R"({"name":"Other"})")["id"].as_string();
  const auto connection_in = [&](const std::string& workspace, const std::string& name) {
    auto saved = call("ssh_connection_save",
                      fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","host":"127.0.0.1","port":22,)"
                                  R"("username":"u","authKind":"none"}}}})",
                                  workspace, name));
    EXPECT_TRUE(saved.ok) << saved.text();
    return saved.ok ? saved["id"].as_string() : std::string();
  };
  const std::string a = connection_in(ws, "A");
  const std::string b = connection_in(ws, "B");
  const std::string c = connection_in(other, "C");
  // Inserted by SQL so that the time and the redacted flag can be set directly; `redacted` is 0
  // unless given.
  const auto command = [&](const std::string& id, const std::string& workspace, const std::string& connection,
                           const std::string& text, int second, int redacted = 0) {
    const std::string sql = fmt::format(
        "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, redacted, executed_at) VALUES "
        "('{}', '{}', '{}', '{}', {}, '2026-01-01T00:00:0{}+00:00')",
        id, workspace, connection, text, redacted, second);
    ASSERT_TRUE(file->execute(sql).has_value()) << sql;
  };
  // The rows differ in one respect each: h3 has the word in capitals and another connection, h4
  // does not match `git`, h5 is redacted, h6 is in the other workspace, and h2 and h7 share second
  // 3, where the greater id comes first.
  command("h1", ws, a, "git status", 1);
  command("h2", ws, a, "git log", 3);
  command("h3", ws, b, "GIT push", 2);
  command("h4", ws, a, "ls", 4);
  command("h5", ws, a, "git commit -m ***", 5, 1);
  command("h6", other, c, "git fetch", 6);
  command("h7", ws, a, "git diff", 3);
  // Names the seven rows, an unknown id and h2 a second time, so in the cases that use it the
  // search alone decides what is left out.
  const std::vector<std::string> every = {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "missing", "h2"};
  // `more` is pasted in before the closing brace, so it must be empty or begin with a comma.
  const auto query = [&](const std::string& more) {
    return fmt::format(R"({{"workspaceId":"{}","search":"git"{}}})", ws, more);
  };
  struct Case {
    std::string name, query;
    std::vector<std::string> named, expected;
  };
  // The plain search drops h4, h5 and h6, leaving h7 and h2 (second 3), h3 (2) and h1 (1). The
  // window runs from second 2 to 3 with both ends included. Its bounds end in `Z` and the rows in
  // `+00:00`; compared as plain text h3 would fall below the lower bound, as `+` sorts before `Z`.
  const std::vector<Case> cases = {
      {"a search", query(""), every, {"h7", "h2", "h3", "h1"}},
      {"of one connection", query(fmt::format(R"(,"connectionId":"{}")", a)), every, {"h7", "h2", "h1"}},
      {"with the redacted", query(R"(,"includeRedacted":true)"), every, {"h5", "h7", "h2", "h3", "h1"}},
      {"in a time window",
       query(R"(,"since":"2026-01-01T00:00:02Z","until":"2026-01-01T00:00:03Z")"),
       every,
       {"h7", "h2", "h3"}},
      {"whatever its limit", query(R"(,"limit":1)"), every, {"h7", "h2", "h3", "h1"}},
      {"some named", query(""), {"h4", "h1", "h2"}, {"h2", "h1"}},
      {"none named", query(""), {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Value args = Value::object();
    args.insert("query", core::json::parse(k.query).value());
    args.insert("ids", id_array(k.named));
    auto named = call_with("ssh_command_history_of", std::move(args));
    ASSERT_TRUE(named.ok) << named.text();
    std::vector<std::string> ids;
    for (const auto& e : named.value.as_array()) ids.push_back(e.find("id")->as_string());
    // Checked against ids written by hand, so a mistake shared by the read and the search is
    // caught; the comparison with the list below then covers the full records.
    EXPECT_EQ(ids, k.expected);
    // As the search lists them.
    Value whole = core::json::parse(k.query).value();
    // Takes the place of the query's own limit. In the case with a limit of 1 the list would
    // otherwise give h7 alone, while the read by id gives four.
    whole.insert("limit", Value(static_cast<std::int64_t>(200)));
    Value list_args = Value::object();
    list_args.insert("query", std::move(whole));
    auto listed = call_with("ssh_command_history_list", std::move(list_args));
    ASSERT_TRUE(listed.ok) << listed.text();
    Value expected = Value::array();
    for (const auto& e : listed.value.as_array()) {
      const std::string id = e.find("id")->as_string();
      // Filtered by the ids named, since the search also lists matches that were not asked for: in
      // `some named` it finds h7 and h3 as well.
      if (std::find(k.named.begin(), k.named.end(), id) != k.named.end()) expected.push_back(e);
    }
    EXPECT_EQ(named.text(), core::json::to_string(expected));
  }
  // The blank workspace sits inside `query` here, so the refusal has to come from the same check
  // of the query that the search makes.
  auto blank = call("ssh_command_history_of", R"({"query":{"workspaceId":"  "},"ids":["h1"]})");
  auto blank_list = call("ssh_command_history_list", R"({"query":{"workspaceId":"  "}})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text(), blank_list.text());
}

}  // namespace
}  // namespace ostrel::desktop::testing
