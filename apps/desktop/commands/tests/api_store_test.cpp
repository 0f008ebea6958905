// Saved requests, collections, folders, their order and API environments through the
// dispatcher: what the shell refuses, the operations' errors as AppError objects, and
// commands that change nothing writing nothing.
#include <vector>

#include "api_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

// Each case leaves out one argument or gives it a value of the wrong shape. Such a refusal is a
// plain string that names the argument and the command, unlike the object with code and message
// that an operation's own error gives.
TEST_F(ApiCommandsTest, ArgumentsTheShellRefusesReachNoOperation) {
  struct Case {
    std::string command;
    Json args;
    std::string expected;  // the whole text, or its start when it ends in ": "
  };
  // Some refusals are less plain than a missing key: the saved input lacks its headers, query and
  // body kind; "Json" fails because format names are matched by case; -1 does not fit the timeout;
  // the variable lacks enabled; and a null executionId is no id. The null parentFolderId is
  // accepted, so the reorder case fails on requestIds.
  const std::vector<Case> cases = {
      {"api_request_save", object({}),
       "invalid args `input` for command `api_request_save`: command api_request_save missing required key input"},
      {"api_request_save", object({{"input", object({{"workspaceId", ws}, {"method", "GET"}, {"url", "/"}})}}),
       "invalid args `input` for command `api_request_save`: "},
      {"api_request_update", object({{"workspaceId", ws}, {"requestId", 5}, {"input", input("GET", "/")}}),
       "invalid args `requestId` for command `api_request_update`: "},
      {"api_requests_reorder",
       object({{"workspaceId", ws}, {"collectionId", "c"}, {"parentFolderId", Json()}, {"requestIds", "a"}}),
       "invalid args `requestIds` for command `api_requests_reorder`: "},
      {"api_collection_folder_create", object({{"workspaceId", ws}, {"collectionId", Json()}, {"name", "x"}}),
       "invalid args `collectionId` for command `api_collection_folder_create`: "},
      {"api_collection_export", object({{"workspaceId", ws}, {"collectionId", "c"}, {"format", "Json"}}),
       "invalid args `format` for command `api_collection_export`: "},
      {"api_client_preferences_update", object({{"preferences", object({{"requestTimeoutMs", -1}})}}),
       "invalid args `preferences` for command `api_client_preferences_update`: "},
      {"api_history_list", object({{"workspaceId", ws}, {"limit", "ten"}}),
       "invalid args `limit` for command `api_history_list`: "},
      {"api_environment_update",
       object({{"workspaceId", ws},
               {"environmentId", "e"},
               {"name", "n"},
               {"variables", array({object({{"key", "a"}, {"value", "b"}})})}}),
       "invalid args `variables` for command `api_environment_update`: "},
      {"api_send_request_v2", object({{"input", input("GET", "/")}}),
       "invalid args `executionId` for command `api_send_request_v2`: command api_send_request_v2 missing required "
       "key executionId"},
      {"api_cancel_request", object({{"executionId", Json()}}),
       "invalid args `executionId` for command `api_cancel_request`: "},
  };
  for (const auto& c : cases) {
    auto a = call_with(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command;
    ASSERT_TRUE(a.value.is_string()) << c.command << " " << a.text();
    // An expected text that ends in ": " is only a start, since the parser's own words follow. The
    // size check makes sure that a reason does follow.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(a.value.as_string().starts_with(c.expected)) << a.value.as_string();
      EXPECT_GT(a.value.as_string().size(), c.expected.size()) << c.command;
    } else {
      EXPECT_EQ(a.value.as_string(), c.expected);
    }
  }
  // No request row and no API activity: the refusals came before any operation could write.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_requests"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action LIKE 'api.%'"), 0);
}

TEST_F(ApiCommandsTest, SavedRequestsFromSaveToDelete) {
  // A blank name is replaced by the method in upper case and the URL, so "get" and "/users" give
  // "GET /users".
  auto saved = run("api_request_save", {{"input", input("get", "/users", {{"name", "  "}})}});
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(saved["name"].as_string(), "GET /users");
  EXPECT_EQ(saved["sortOrder"].as_i64(), 0);
  EXPECT_EQ(saved["syncStatus"].as_string(), "local");
  EXPECT_TRUE(saved["deletedAt"].is_null());
  const std::string id = saved["id"].as_string();
  const std::string collection = saved["collectionId"].as_string();
  // The input named no collection, so the request was put into one called "My Collection".
  EXPECT_EQ(text("SELECT name FROM api_collections WHERE id = '" + collection + "'"), "My Collection");
  EXPECT_EQ(activity("api.save_request"), 1);

  // The same values again: the stored request comes back and nothing is written.
  const Json same = input("get", "/users", {{"collectionId", collection}});
  // The input differs in form only: it leaves out the name and has the method in lower case, yet
  // comes to the stored values, so it counts as unchanged.
  auto unchanged = run("api_request_update", {{"workspaceId", ws}, {"requestId", id}, {"input", same}});
  ASSERT_TRUE(unchanged.ok) << unchanged.text();
  // Comparing the whole text covers the revision and the sync status too, which a write would have
  // moved on.
  EXPECT_EQ(unchanged.text(), saved.text());
  EXPECT_EQ(activity("api.update_request"), 0);

  auto changed =
      run("api_request_update", {{"workspaceId", ws}, {"requestId", id}, {"input", input("POST", "/users")}});
  ASSERT_TRUE(changed.ok) << changed.text();
  // The first real change takes the revision from 1 to 2 and the status from "local" to "pending".
  EXPECT_EQ(changed["revision"].as_i64(), 2);
  EXPECT_EQ(changed["syncStatus"].as_string(), "pending");
  EXPECT_EQ(activity("api.update_request"), 1);

  auto copy = run("api_request_duplicate", {{"workspaceId", ws}, {"requestId", id}});
  ASSERT_TRUE(copy.ok) << copy.text();
  // The update gave no name, so the name was made anew from the new method and URL before the copy
  // added its ending.
  EXPECT_EQ(copy["name"].as_string(), "POST /users Copy");
  auto listed = run("api_saved_requests", {{"workspaceId", ws}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.as_array().size(), 2u);
  EXPECT_EQ(listed.value.as_array()[0].find("id")->as_string(), copy["id"].as_string());  // newer first
  // The sidebar's list: the same requests in the same order, each with its shown keys only;
  // the whole record is read by id.
  auto summaries = run("api_saved_request_summaries", {{"workspaceId", ws}});
  ASSERT_TRUE(summaries.ok) << summaries.text();
  ASSERT_EQ(summaries.value.as_array().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& full = listed.value.as_array()[i];
    // The two lists are compared by position, which checks their order along with their content.
    const auto& shown = summaries.value.as_array()[i];
    std::vector<std::string> keys;
    for (const auto& member : shown.as_object()) {
      keys.emplace_back(member.key.view());
      const auto* stored = full.find(member.key.view());
      // The pointer is dereferenced on the next line, so a key that the full record lacks has to
      // end the test here.
      ASSERT_NE(stored, nullptr) << member.key.view();
      EXPECT_EQ(member.value, *stored) << member.key.view();
    }
    // The vector also fixes the order of the keys, and a further key in the summary would fail the
    // comparison.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspaceId", "name", "collectionId", "parentFolderId",
                                              "sortOrder", "method"}));
  }
  auto whole = run("api_saved_request_get", {{"workspaceId", ws}, {"requestId", id}});
  ASSERT_TRUE(whole.ok) << whole.text();
  EXPECT_EQ(whole.text(), changed.text());
  // The requests a change names, read at once: the live ones among them, as the list gives them.
  auto named = run("api_saved_request_summaries_of",
                   {{"workspaceId", ws}, {"requestIds", array({id, "missing", copy["id"].as_string(), id})}});
  ASSERT_TRUE(named.ok) << named.text();
  // The ids were the first request, an unknown one, the copy and the first again. The answer has
  // two entries in the order of the list, copy first: the unknown id is dropped, the repeated one
  // is given once, and the order of the arguments has no effect.
  EXPECT_EQ(named.text(), summaries.text());

  // The page takes the deleted request out of its tree: the answer lists nothing.
  auto deleted = run("api_request_delete", {{"workspaceId", ws}, {"requestId", id}});
  ASSERT_TRUE(deleted.ok) << deleted.text();
  EXPECT_EQ(deleted.text(), "null");
  // Deleting keeps the row and marks it, so later reads have to leave out rows with this status.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_requests WHERE sync_status = 'deleted'"), 1);
  auto after =
      run("api_saved_request_summaries_of", {{"workspaceId", ws}, {"requestIds", array({id, copy["id"].as_string()})}});
  ASSERT_TRUE(after.ok) << after.text();
  ASSERT_EQ(after.value.as_array().size(), 1u) << "a deleted request is left out";
  EXPECT_EQ(after.value.as_array()[0].find("id")->as_string(), copy["id"].as_string());
  EXPECT_EQ(run("api_saved_request_summaries_of", {{"workspaceId", ws}, {"requestIds", array({})}}).text(), "[]");
  // The request exists but belongs to another workspace than the one named, so it is left out just
  // like an unknown id, with no error.
  EXPECT_EQ(
      run("api_saved_request_summaries_of", {{"workspaceId", "other"}, {"requestIds", array({copy["id"].as_string()})}})
          .text(),
      "[]");

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The deleted request is not found by a second delete or a read, and a live one is not found
  // through another workspace. The update fails on the mismatch between its workspace and the one
  // in the input, although the request is missing as well, so that check comes first. Blank
  // workspace ids are errors for all three list commands.
  const std::vector<Case> cases = {
      {"api_request_delete", object({{"workspaceId", ws}, {"requestId", id}}), "NOT_FOUND: not found: api request"},
      {"api_request_duplicate", object({{"workspaceId", "other"}, {"requestId", copy["id"].as_string()}}),
       "NOT_FOUND: not found: api request"},
      {"api_request_update", object({{"workspaceId", "other"}, {"requestId", "missing"}, {"input", input("GET", "/")}}),
       "VALIDATION_ERROR: validation error: api request workspace mismatch"},
      {"api_request_save", object({{"input", input("GET", "/", {{"scriptSchemaVersion", 2}})}}),
       "VALIDATION_ERROR: validation error: unsupported API request script schema version: 2"},
      {"api_request_save", object({{"input", input("GET", "/", {{"collectionId", "missing"}})}}),
       "NOT_FOUND: not found: api collection"},
      {"api_saved_requests", object({{"workspaceId", "  "}}),
       "VALIDATION_ERROR: validation error: workspace id cannot be empty"},
      {"api_saved_request_summaries", object({{"workspaceId", "  "}}),
       "VALIDATION_ERROR: validation error: workspace id cannot be empty"},
      {"api_saved_request_summaries_of", object({{"workspaceId", "  "}, {"requestIds", array({id})}}),
       "VALIDATION_ERROR: validation error: workspace id cannot be empty"},
      {"api_saved_request_get", object({{"workspaceId", ws}, {"requestId", id}}), "NOT_FOUND: not found: api request"},
      {"api_saved_request_get", object({{"workspaceId", "other"}, {"requestId", copy["id"].as_string()}}),
       "NOT_FOUND: not found: api request"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call_with(c.command, c.args)), c.error) << c.command;
  // An unknown workspace, unlike a blank one, gives an empty list and no error.
  EXPECT_EQ(run("api_saved_requests", {{"workspaceId", "no-such-workspace"}}).text(), "[]");
  EXPECT_EQ(run("api_saved_request_summaries", {{"workspaceId", "no-such-workspace"}}).text(), "[]");
}

TEST_F(ApiCommandsTest, CollectionsFoldersAndTheirOrder) {
  // The name is trimmed before it is stored, and the missing description comes back as null.
  auto created = run("api_collection_create", {{"workspaceId", ws}, {"name", "  Team API "}});
  ASSERT_TRUE(created.ok) << created.text();
  EXPECT_EQ(created["name"].as_string(), "Team API");
  EXPECT_TRUE(created["description"].is_null());
  const std::string collection = created["id"].as_string();
  // Names are unique in a workspace without regard to case: "team api" meets "Team API". The
  // message quotes the name as it was asked for.
  EXPECT_EQ(error_of(run("api_collection_create", {{"workspaceId", ws}, {"name", "team api"}})),
            "VALIDATION_ERROR: validation error: collection name 'team api' already exists in this workspace");
  // Here an empty workspace id is looked up and not found, while the list commands for saved
  // requests refuse a blank id as a validation error.
  EXPECT_EQ(error_of(run("api_collection_create", {{"workspaceId", ""}, {"name", "x"}})),
            "NOT_FOUND: not found: workspace");
  // Renaming to the current name returns the stored collection and adds no activity row.
  auto same = run("api_collection_rename", {{"workspaceId", ws}, {"collectionId", collection}, {"name", "Team API"}});
  EXPECT_EQ(same.text(), created.text());
  EXPECT_EQ(activity("api.collection.rename"), 0);

  auto folder = [&](const std::string& name, Json parent) {
    auto a = run("api_collection_folder_create",
                 {{"workspaceId", ws}, {"collectionId", collection}, {"parentFolderId", parent}, {"name", name}});
    // EXPECT and not ASSERT, because ASSERT leaves the function with a bare return, which a lambda
    // that returns a string cannot have.
    EXPECT_TRUE(a.ok) << a.text();
    return a["id"].as_string();
  };
  const std::string a = folder("A", Json());
  const std::string b = folder("B", "  ");  // blank parent: top level
  const std::string child = folder("Child", a);
  // The folder name may not contain "|". The parent is left out here, which means the top level,
  // as null and a blank text do.
  EXPECT_EQ(error_of(run("api_collection_folder_create",
                         {{"workspaceId", ws}, {"collectionId", collection}, {"name", "x|y"}})),
            "VALIDATION_ERROR: validation error: invalid folder name: x|y");
  // Child lies inside A, so moving A into it would cut both off from the top level.
  EXPECT_EQ(error_of(run("api_collection_folder_move",
                         {{"workspaceId", ws}, {"folderId", a}, {"targetParentFolderId", child}})),
            "VALIDATION_ERROR: validation error: moving folder would create a cycle");

  // A reorder in the current order and a move to the current place write nothing.
  const std::int64_t before = scalar("SELECT COUNT(*) FROM activity_events");
  // A and B were created in this order at the top level, so the list matches what is stored. Child
  // has another parent and must not be in it.
  auto kept = run("api_collection_folders_reorder",
                  {{"workspaceId", ws}, {"collectionId", collection}, {"folderIds", array({a, b})}});
  ASSERT_TRUE(kept.ok) << kept.text();
  auto stay =
      run("api_collection_folder_move", {{"workspaceId", ws}, {"folderId", child}, {"targetParentFolderId", a}});
  ASSERT_TRUE(stay.ok) << stay.text();
  // The revision is still the one from the creation, and the unchanged activity count below covers
  // the reorder as well as the move.
  EXPECT_EQ(stay["revision"].as_i64(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), before);

  auto swapped =
      run("api_collection_folders_reorder",
          {{"workspaceId", ws}, {"collectionId", collection}, {"parentFolderId", ""}, {"folderIds", array({b, a})}});
  ASSERT_TRUE(swapped.ok) << swapped.text();
  // The order counts from 0, so B now has 0. A moved from the first place to the second, which
  // raised its revision from 1 to 2.
  EXPECT_EQ(scalar("SELECT sort_order FROM api_collection_folders WHERE id = '" + b + "'"), 0);
  EXPECT_EQ(scalar("SELECT revision FROM api_collection_folders WHERE id = '" + a + "'"), 2);
  // The count is 3, matching A, B and Child, although only two ids were sent.
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'api.collection.folder.reorder'"),
            R"({"folderCount":3})");
  // B is missing from the list. A partial list would leave its place open, so the reorder is
  // refused as a whole.
  EXPECT_EQ(error_of(run("api_collection_folders_reorder",
                         {{"workspaceId", ws}, {"collectionId", collection}, {"folderIds", array({a})}})),
            "VALIDATION_ERROR: validation error: folder reorder must contain every sibling exactly once");

  auto request = run("api_request_save", {{"input", input("GET", "/r", {{"collectionId", collection}})}});
  ASSERT_TRUE(request.ok) << request.text();
  // The move names the folder but no collection, and the request stays in the one it has.
  auto moved = run("api_request_move", {{"workspaceId", ws}, {"requestId", request["id"]}, {"parentFolderId", child}});
  ASSERT_TRUE(moved.ok) << moved.text();
  EXPECT_EQ(moved["parentFolderId"].as_string(), child);
  EXPECT_EQ(moved["collectionId"].as_string(), collection);
  // The folder holds the request just moved, so an empty list leaves out a sibling and is refused.
  EXPECT_EQ(error_of(run("api_requests_reorder", {{"workspaceId", ws},
                                                  {"collectionId", collection},
                                                  {"parentFolderId", child},
                                                  {"requestIds", Json::array()}})),
            "VALIDATION_ERROR: validation error: request reorder must contain every sibling exactly once");

  // Deleting the parent takes the child folder and its request with it.
  auto remaining = run("api_collection_folder_delete", {{"workspaceId", ws}, {"folderId", a}});
  ASSERT_TRUE(remaining.ok) << remaining.text();
  // The delete answers with the folders that remain, which is B alone: Child went with its parent
  // A.
  ASSERT_EQ(remaining.value.as_array().size(), 1u);
  EXPECT_EQ(remaining.value.as_array()[0].find("id")->as_string(), b);
  // The request lay two levels down, in Child, and is gone from the list as well.
  EXPECT_EQ(run("api_saved_requests", {{"workspaceId", ws}}).text(), "[]");

  // The answer is the list of remaining collections. It is empty because the only request saved
  // here named its collection, so no "My Collection" was made.
  auto collections = run("api_collection_delete", {{"workspaceId", ws}, {"collectionId", collection}});
  EXPECT_EQ(collections.text(), "[]");
  // A null collection asks for the folders of the whole workspace and finds none, since B went
  // with its collection. Naming the deleted collection is an error instead.
  EXPECT_EQ(run("api_collection_folders_list", {{"workspaceId", ws}, {"collectionId", Json()}}).text(), "[]");
  EXPECT_EQ(error_of(run("api_collection_folders_list", {{"workspaceId", ws}, {"collectionId", collection}})),
            "NOT_FOUND: not found: api collection");
  EXPECT_EQ(error_of(run("api_collection_rename", {{"workspaceId", ws}, {"collectionId", collection}, {"name", "x"}})),
            "NOT_FOUND: not found: api collection");
}

TEST_F(ApiCommandsTest, EnvironmentsInTheFlatShape) {
  auto first = run("api_environment_create", {{"workspaceId", ws}, {"name", "Prod"}});
  ASSERT_TRUE(first.ok) << first.text();
  // The first environment becomes active by itself; the second does not take its place.
  EXPECT_TRUE(first["isActive"].as_bool());
  auto second = run("api_environment_create", {{"workspaceId", ws}, {"name", "Dev"}});
  EXPECT_FALSE(second["isActive"].as_bool());
  const std::string prod = first["id"].as_string();
  // The secret flag is set through the workspace command, since the flat shape used below has only
  // key, value and enabled.
  ASSERT_TRUE(
      call_with("workspace_environment_variables_replace",
                object({{"workspaceId", ws},
                        {"environmentId", prod},
                        {"variables", array({object({{"key", "API_KEY"}, {"value", "old"}, {"isSecret", true}})})}}))
          .ok);

  auto kv = [](std::string_view key, std::string_view value) {
    return object({{"key", key}, {"value", value}, {"enabled", true}});
  };
  // The list replaces the environment's variables: API_KEY is matched by its key and gets the new
  // value, and b is added.
  auto updated = run("api_environment_update", {{"workspaceId", ws},
                                                {"environmentId", prod},
                                                {"name", "Prod"},
                                                {"variables", array({kv("API_KEY", "new"), kv("b", "2")})}});
  ASSERT_TRUE(updated.ok) << updated.text();
  // The reply has no isSecret member, so the flag has to be read from the table.
  EXPECT_EQ(core::json::to_string(updated["variables"]),
            R"([{"key":"API_KEY","value":"new","enabled":true},{"key":"b","value":"2","enabled":true}])");
  // The variable of the same key kept its secret flag; the new one is not secret.
  EXPECT_EQ(scalar("SELECT is_secret FROM workspace_environment_variables WHERE key = 'API_KEY' AND deleted_at IS "
                   "NULL"),
            1);
  // Keys are compared without regard to case, so "Host" and "host" collide, and the message names
  // the second one.
  EXPECT_EQ(error_of(run("api_environment_update", {{"workspaceId", ws},
                                                    {"environmentId", prod},
                                                    {"name", "Prod"},
                                                    {"variables", array({kv("Host", "a"), kv("host", "b")})}})),
            "VALIDATION_ERROR: validation error: duplicate workspace variable key: host");
  // The environment id is not trimmed: one space at the end makes it an unknown id.
  EXPECT_EQ(error_of(run(
                "api_environment_update",
                {{"workspaceId", ws}, {"environmentId", prod + " "}, {"name", "Prod"}, {"variables", Json::array()}})),
            "NOT_FOUND: not found: workspace environment");

  // Leaving out the environment id, like giving null, turns the active environment off, so none is
  // active afterwards.
  auto none = run("api_environment_activate", {{"workspaceId", ws}});
  ASSERT_TRUE(none.ok) << none.text();
  for (const auto& e : none.value.as_array()) EXPECT_FALSE(e.find("isActive")->as_bool());
  auto left = run("api_environment_delete", {{"workspaceId", ws}, {"environmentId", prod}});
  ASSERT_TRUE(left.ok) << left.text();
  // The delete answers with the environments that remain, here only "Dev".
  ASSERT_EQ(left.value.as_array().size(), 1u);
  EXPECT_EQ(error_of(run("api_environments_list", {{"workspaceId", "missing"}})), "NOT_FOUND: not found: workspace");
}

}  // namespace
}  // namespace ostrel::desktop::testing
