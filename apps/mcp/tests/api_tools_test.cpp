// The API collection and request-list tools over a real bus on an in-memory database,
// checked against the stored rows.
#include "harness.hpp"

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::mcp::testing {
namespace {

// Fixture that drives the tools through the server's JSON entry point and then reads the same
// database by SQL. The helpers split outcomes by layer: call() expects the RPC itself to succeed,
// content() also expects the tool to succeed, tool_error() reads a tool result flagged isError,
// and rpc_error() reads a refusal that yields no tool result at all. Picking the wrong one fails
// the test even where the message text is right.
class ApiTools : public LocalServerTest {
 protected:
  // A fatal assertion in the base set-up only returns from that function, so its failure has to be
  // checked here before call() uses the server.
  void SetUp() override {
    LocalServerTest::SetUp();
    if (HasFatalFailure()) return;
    ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  }

  // Commands run on this bus and SQL run on its pool see what the tools wrote, and the tools see
  // what they change.
  const bus::CommandBus& bus() const { return adapter->bus(); }

  // The arguments are spliced in as raw JSON text with no escaping, so the caller must pass
  // well-formed JSON, or text that is meant to be refused.
  json::Value call(std::string_view tool, std::string_view args = "{}") {
    // Assigning to the member yields an lvalue, so its address can be passed. The address of the
    // temporary returned by parse() could not be taken.
    auto r = server->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // The expectation above is not fatal, so a default value is returned and the test runs on to
    // report its later mismatches too.
    return r ? *r : json::Value();
  }
  // On failure the whole result goes into the message, because the reason is in the text item and
  // not in the structured content returned here.
  json::Value content(std::string_view tool, std::string_view args = "{}") {
    json::Value r = call(tool, args);
    EXPECT_EQ(r["isError"], json::Value(false)) << json::to_string(r);
    return r["structuredContent"];
  }
  // The structured error of a failed tool result, which only its text item carries.
  static json::Value error_body(json::Value& result) {
    // Needs at least one content item whose text is JSON. The parameter is a non-const reference,
    // so the result must be held in a variable first.
    return parse(result["content"].as_array()[0]["text"].as_string());
  }
  // "<code> <message>" of a tool result that failed.
  std::string tool_error(std::string_view tool, std::string_view args) {
    // An unexpected success comes back as a marker string, so the caller's comparison fails with a
    // readable difference instead of parsing a success text as an error.
    json::Value r = call(tool, args);
    if (r["isError"] != json::Value(true)) return "<success>";
    json::Value e = error_body(r)["error"];
    return e["code"].as_string() + " " + e["message"].as_string();
  }
  // Does not go through call(), which would record a failure for the very refusal expected here.
  // The answer looks like "-32602 argument `collectionId` must be a string"; a tool result with
  // isError set still counts as "<result>".
  std::string rpc_error(std::string_view tool, std::string_view args) {
    auto r = server->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    return r ? std::string("<result>") : std::to_string(r.error().code) + " " + r.error().message;
  }
  // The stored collection rows of the workspace: "name" for live ones, "name (deleted)"
  // for soft-deleted ones, by name.
  std::vector<std::string> stored_collections() {
    // The connection is held until this function returns. No tool call may be added in between, as
    // the pool has no second connection to give it.
    auto conn = bus().pool().acquire();
    EXPECT_TRUE(conn.has_value());
    // Names sort by byte value, so upper case precedes lower case: "Orders" comes before
    // "accounts" here, while the list tool returns them the other way round.
    auto rows = (**conn).query(
        "SELECT name, deleted_at IS NOT NULL AS gone FROM api_collections WHERE workspace_id = ?1 ORDER BY name",
        {core::sqlite::Param(ws)});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(*row.text("name") + (*row.i64("gone") ? " (deleted)" : ""));
    return out;
  }
  // Saves through the bus rather than a tool. All requests share the name "ping", so tests tell
  // them apart by the returned id.
  std::string save_request(std::string_view collection_id, std::string url = "http://127.0.0.1/ping",
                           std::optional<std::string> body = std::nullopt,
                           std::vector<core::models::KeyValue> headers = {}) {
    core::models::ApiRequestInput in;
    in.workspace_id = ws;
    in.name = "ping";
    in.collection_id = std::string(collection_id);
    in.method = "GET";
    in.url = std::move(url);
    in.body = std::move(body);
    in.headers = std::move(headers);
    // Tests whether a body was given, not whether it has text: an empty string still gets the kind
    // "json". It reads in.body because the parameter has been moved from by now.
    in.body_kind = in.body ? "json" : "none";
    auto saved = bus::ApiCommands(bus()).save_api_request(in);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().text());
    return saved ? saved->id : std::string();
  }
  // `rest` lands just before the closing brace, so it must bring its own leading comma: args("c",
  // R"(,"name":"x")") gives {"collectionId":"c","name":"x"}.
  std::string args(std::string_view collection_id, std::string_view rest = "") {
    return "{\"collectionId\":\"" + std::string(collection_id) + "\"" + std::string(rest) + "}";
  }

  // Holds the request document whose address is handed to the server; each call replaces the
  // previous one.
  json::Value params;
  // Id of the workspace that is current at set-up. Saved requests and the SQL checks are tied to
  // it, whichever workspace a tool call names.
  std::string ws;
};

TEST_F(ApiTools, CreateRenameListAndDeleteMatchTheStoredRows) {
  // The surrounding blanks are there to show that the name is trimmed before it is stored.
  json::Value created = content("ostrel.api.create_collection", R"({"name":"  Orders  "})");
  EXPECT_EQ(created["source"], json::Value("command-bus"));
  json::Value c = created["collection"];
  EXPECT_EQ(c["name"], json::Value("Orders"));
  EXPECT_EQ(c["workspaceId"], json::Value(ws));
  EXPECT_EQ(c["description"], json::Value(nullptr));
  const std::string id = c["id"].as_string();
  const std::string other =
      content("ostrel.api.create_collection", R"({"name":"accounts"})")["collection"]["id"].as_string();
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"Orders", "accounts"}));

  // Two requests in one collection and none in the other make the counts differ, so a count taken
  // over the whole workspace would show up.
  save_request(id);
  save_request(id);
  // Listed by name ignoring case, with the live requests counted per collection.
  json::Value list = content("ostrel.api.list_collections");
  EXPECT_EQ(list["count"], json::Value(2));
  EXPECT_EQ(list["source"], json::Value("command-bus"));
  ASSERT_EQ(list["collections"].size(), 2U);
  // The entire object is compared, so an additional key in a list entry fails the test as well as
  // a wrong value.
  EXPECT_EQ(list["collections"].as_array()[0],
            parse(R"({"id":")" + other + R"(","name":"accounts","requestCount":0,"workspaceId":")" + ws + "\"}"));
  EXPECT_EQ(list["collections"].as_array()[1]["requestCount"], json::Value(2));
  // An empty workspace id gives the same answer as leaving it out. An id of blanks only is treated
  // differently, as WorkspaceArgumentRules shows.
  EXPECT_EQ(content("ostrel.api.list_collections", R"({"workspaceId":""})"), list);

  json::Value renamed = content("ostrel.api.update_collection", args(id, R"(,"name":" Sales ")"));
  EXPECT_EQ(renamed["collection"]["name"], json::Value("Sales"));
  EXPECT_EQ(renamed["collection"]["id"], json::Value(id));
  // Names clash regardless of case: "ACCOUNTS" collides with "accounts" on a rename, and
  // "Accounts" does so on a create.
  EXPECT_EQ(tool_error("ostrel.api.update_collection", args(id, R"(,"name":"ACCOUNTS")")),
            "VALIDATION_ERROR The command-bus API collection update operation failed.");
  EXPECT_EQ(tool_error("ostrel.api.create_collection", R"({"name":"Accounts"})"),
            "VALIDATION_ERROR The command-bus API collection create operation failed.");

  // The default workspace runs under full access: the delete needs no confirmation.
  json::Value deleted = content("ostrel.api.delete_collection", args(" " + id + " "));
  // The id was sent with blanks around it and comes back trimmed. The remaining count covers live
  // collections: two existed, one is left.
  EXPECT_EQ(deleted, parse(R"({"deletedCollectionId":")" + id +
                           R"(","remainingCount":1,"softDelete":true,"source":"command-bus"})"));
  // The row stays in the table under its renamed name and is only marked as deleted.
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"Sales (deleted)", "accounts"}));
  EXPECT_EQ(content("ostrel.api.list_collections")["count"], json::Value(1));
  EXPECT_EQ(tool_error("ostrel.api.update_collection", args(id, R"(,"name":"Back")")),
            "NOT_FOUND The command-bus API collection update operation failed.");
  // The name of a deleted collection is free again.
  EXPECT_EQ(content("ostrel.api.create_collection", R"({"name":"Sales"})")["collection"]["name"], json::Value("Sales"));
}

TEST_F(ApiTools, RequestListFiltersByCollectionAndRedactsTheUrl) {
  // A distinctive value that can be searched for in the output, placed both in a URL parameter and
  // in a header.
  const std::string canary = "canary-7f3a9c1e5b2d4";
  const std::string a = content("ostrel.api.create_collection", R"({"name":"A"})")["collection"]["id"].as_string();
  const std::string b = content("ostrel.api.create_collection", R"({"name":"B"})")["collection"]["id"].as_string();
  // One of the two headers is disabled, yet the expected header count below is 2, so disabled
  // headers are counted too.
  const std::string with_secret =
      save_request(a, "https://api.test/items?page=2&access_token=" + canary, std::string(R"({"q":1})"),
                   {{.key = "Authorization", .value = "Bearer " + canary, .enabled = true},
                    {.key = "Accept", .value = "*/*", .enabled = false}});
  // A body that is present but empty must be listed as having no body.
  save_request(a, "http://127.0.0.1/empty-body", std::string());
  // The prefix has 17 characters, so this URL is 317 long and exceeds the preview limit.
  save_request(b, "http://127.0.0.1/" + std::string(300, 'x'));

  json::Value all = content("ostrel.api.list_requests");
  EXPECT_EQ(all["count"], json::Value(3));
  // Searches the whole serialized list, so the value may not surface in any field, not just the
  // URL preview.
  EXPECT_EQ(json::to_string(all).find(canary), std::string::npos);
  json::Value only_a = content("ostrel.api.list_requests", R"({"collectionId":"  )" + a + R"(  "})");
  ASSERT_EQ(only_a["count"], json::Value(2));
  for (auto& r : only_a["requests"].as_array()) {
    EXPECT_EQ(r["collectionId"], json::Value(a));
    // The two requests are told apart by id, so the loop does not depend on their order.
    if (r["id"] != json::Value(with_secret)) {
      EXPECT_EQ(r["hasBody"], json::Value(false));
      EXPECT_EQ(r["headerCount"], json::Value(0));
      continue;
    }
    EXPECT_EQ(r["hasBody"], json::Value(true));
    EXPECT_EQ(r["headerCount"], json::Value(2));
    const std::string url = r["urlPreview"].as_string();
    // Host, path, the harmless parameter and the name of the sensitive one stay readable; only the
    // value after "access_token=" has to go.
    EXPECT_TRUE(url.starts_with("https://api.test/items?page=2&access_token=")) << url;
    EXPECT_EQ(url.find(canary), std::string::npos) << url;
  }
  json::Value only_b = content("ostrel.api.list_requests", R"({"collectionId":")" + b + R"("})");
  ASSERT_EQ(only_b["count"], json::Value(1));
  const std::string long_url = only_b["requests"].as_array()[0]["urlPreview"].as_string();
  // 200 characters of the URL plus the three dots.
  EXPECT_EQ(long_url.size(), 203U);
  EXPECT_TRUE(long_url.ends_with("...")) << long_url;

  // Deleting the collection takes its requests out of the list, as stored.
  content("ostrel.api.delete_collection", args(a));
  EXPECT_EQ(content("ostrel.api.list_requests")["count"], json::Value(1));
  {
    // The in-memory pool has one connection: give it back before the next call.
    auto conn = bus().pool().acquire();
    ASSERT_TRUE(conn.has_value());
    auto live =
        (**conn).query_one("SELECT count(*) AS n FROM api_requests WHERE workspace_id = ?1 AND deleted_at IS NULL",
                           {core::sqlite::Param(ws)});
    // There are two layers to check: whether the query ran, and whether it returned a row.
    ASSERT_TRUE(live.has_value() && live->has_value());
    EXPECT_EQ(*(**live).i64("n"), 1);
  }
  EXPECT_EQ(rpc_error("ostrel.api.list_requests", R"({"collectionId":5})"),
            "-32602 argument `collectionId` must be a string");
}

TEST_F(ApiTools, ReadsOfOneCollectionAgreeWithTheWholeWorkspace) {
  const std::string a = content("ostrel.api.create_collection", R"({"name":"A"})")["collection"]["id"].as_string();
  const std::string b = content("ostrel.api.create_collection", R"({"name":"B"})")["collection"]["id"].as_string();
  // Saves alternate between the collections (a1, b, a2, a3, b), so neither one's requests form an
  // unbroken run in saving order.
  const std::string a1 = save_request(a);
  save_request(b);
  const std::string a2 = save_request(a), a3 = save_request(a);
  save_request(b);
  // Placed out of their saving order; one deleted.
  ASSERT_TRUE(bus::ApiCommands(bus()).api_requests_reorder(ws, a, std::nullopt, {a3, a1, a2}));
  ASSERT_TRUE(bus::ApiCommands(bus()).delete_api_request(ws, a1));

  json::Value collections = content("ostrel.api.list_collections");
  ASSERT_EQ(collections["collections"].size(), 2U);
  EXPECT_EQ(collections["collections"].as_array()[0]["requestCount"], json::Value(2));
  EXPECT_EQ(collections["collections"].as_array()[1]["requestCount"], json::Value(2));

  json::Value all = content("ostrel.api.list_requests")["requests"];
  for (const std::string& collection : {a, b}) {
    // The expected list is filtered from the full one in its own order, so the comparison checks
    // the order within a collection as well as its members.
    json::Value expected = json::Value::array();
    for (auto& r : all.as_array())
      if (r["collectionId"] == json::Value(collection)) expected.push_back(r);
    EXPECT_EQ(content("ostrel.api.list_requests", args(collection))["requests"], expected) << collection;
  }
  // The order a3, a1, a2 without the deleted a1 leaves a3, a2. In saving order a2 would come
  // first.
  ASSERT_EQ(content("ostrel.api.list_requests", args(a))["requests"].size(), 2U);
  EXPECT_EQ(content("ostrel.api.list_requests", args(a))["requests"].as_array()[0]["id"], json::Value(a3));
  // An unknown collection id gives an empty list, whereas an unknown workspace id is an error.
  EXPECT_EQ(content("ostrel.api.list_requests", args("unknown"))["count"], json::Value(0));

  // A delete answers how many live requests the workspace keeps, over its collections, as
  // the list counts them (the one deleted before is not among them).
  json::Value deleted = content("ostrel.api.delete_request", R"({"requestId":")" + a2 + R"("})");
  // Five requests were saved; without a1 and a2, three remain: a3 and the two in B.
  EXPECT_EQ(deleted, parse(R"({"deletedRequestId":")" + a2 +
                           R"(","remainingCount":3,"softDelete":true,"source":"command-bus"})"));
  EXPECT_EQ(content("ostrel.api.list_requests")["count"], json::Value(3));
}

TEST_F(ApiTools, WorkspaceArgumentRules) {
  // The policy check looks the target workspace up before the handler runs.
  const std::string not_found = "WORKSPACE_NOT_FOUND The requested workspace was not found.";
  EXPECT_EQ(tool_error("ostrel.api.list_collections", R"({"workspaceId":"no-such-workspace"})"), not_found);
  // Blanks pass the policy check as the active workspace; the read refuses them.
  EXPECT_EQ(tool_error("ostrel.api.list_collections", R"({"workspaceId":"   "})"),
            "VALIDATION_ERROR The command-bus read operation failed.");
  EXPECT_EQ(tool_error("ostrel.api.create_collection", R"({"workspaceId":"no-such-workspace","name":"x"})"), not_found);
  // The read itself: a blank id is refused, an unknown one has no collections.
  auto blank = adapter->execute_read(read::ApiCollections{.workspace_id = "   "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().code, "VALIDATION_ERROR");
  EXPECT_EQ(blank.error().message, "The command-bus read operation failed.");
  // Calling the adapter directly skips the policy check that reports an unknown workspace, which
  // is why the same id gives an empty list here and an error through the tool.
  auto unknown = adapter->execute_read(read::ApiCollections{.workspace_id = "no-such-workspace"});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(to_json(std::get<ApiCollectionListResult>(*unknown)),
            parse(R"({"collections":[],"count":0,"source":"command-bus"})"));

  // An explicit workspace is used as given.
  auto second =
      bus::WorkspaceCommands(bus()).create_workspace_with_options("Second", std::string_view("dev"), std::nullopt);
  ASSERT_TRUE(second.has_value());
  // A second workspace now exists, so the id in the answer shows that the named one was used.
  json::Value made = content("ostrel.api.create_collection", R"({"workspaceId":")" + ws + R"(","name":"In default"})");
  EXPECT_EQ(made["collection"]["workspaceId"], json::Value(ws));
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"In default"}));
}

TEST_F(ApiTools, ArgumentErrorsNameTheToolAndKey) {
  // String views are enough here because every entry is a literal that outlives the loop.
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string_view message;
  };
  // A null `name` is reported as missing, but a null `workspaceId` as the wrong type. The
  // collection id "c" does not exist, yet the complaint is about the arguments, so they are
  // checked before any lookup.
  const Case cases[] = {
      {"ostrel.api.list_collections", R"({"workspace_id":"x"})", "unexpected tool argument `workspace_id`"},
      {"ostrel.api.list_collections", R"({"workspaceId":null})", "argument `workspaceId` must be a string"},
      {"ostrel.api.list_collections", "[]", "tool arguments must be a JSON object"},
      {"ostrel.api.create_collection", "{}", "ostrel.api.create_collection requires argument `name`"},
      {"ostrel.api.create_collection", R"({"name":null})", "ostrel.api.create_collection requires argument `name`"},
      {"ostrel.api.create_collection", R"({"name":3})", "ostrel.api.create_collection requires argument `name`"},
      {"ostrel.api.create_collection", R"({"name":"  "})",
       "ostrel.api.create_collection argument `name` cannot be empty"},
      {"ostrel.api.create_collection", R"({"workspaceId":7,"name":"x"})", "argument `workspaceId` must be a string"},
      {"ostrel.api.update_collection", R"({"name":"x"})",
       "ostrel.api.update_collection requires argument `collectionId`"},
      {"ostrel.api.update_collection", R"({"collectionId":" ","name":"x"})",
       "ostrel.api.update_collection argument `collectionId` cannot be empty"},
      {"ostrel.api.update_collection", R"({"collectionId":"c"})",
       "ostrel.api.update_collection requires argument `name`"},
      {"ostrel.api.delete_collection", R"({"collectionId":"c","force":true})", "unexpected tool argument `force`"},
      {"ostrel.api.delete_collection", "{}", "ostrel.api.delete_collection requires argument `collectionId`"},
  };
  // -32602 is the JSON-RPC code for invalid parameters. These cases end as protocol errors, not as
  // tool results with isError set.
  for (const auto& c : cases)
    EXPECT_EQ(rpc_error(c.tool, c.args), "-32602 " + std::string(c.message)) << c.tool << " " << c.args;
  // None of the refused create calls left a row behind.
  EXPECT_EQ(stored_collections(), std::vector<std::string>{});
}

// Walks through the confirmation exchange: the first delete is refused and hands out a text, and
// only that text together with confirm=true, for the same collection, carries the delete out.
TEST_F(ApiTools, GuardedDeleteIsBoundToTheCollectionAndWorkspace) {
  const std::string a = content("ostrel.api.create_collection", R"({"name":"A"})")["collection"]["id"].as_string();
  const std::string b = content("ostrel.api.create_collection", R"({"name":"B"})")["collection"]["id"].as_string();
  ASSERT_TRUE(bus::WorkspaceCommands(bus()).update_workspace_mcp_policy(ws, "guarded").has_value());

  json::Value asked = call("ostrel.api.delete_collection", args(a));
  ASSERT_EQ(asked["isError"], json::Value(true));
  json::Value s = error_body(asked);
  EXPECT_EQ(s["error"]["code"], json::Value("CONFIRMATION_REQUIRED"));
  EXPECT_EQ(s["requires_confirmation"], json::Value(true));
  EXPECT_EQ(s["reason"], json::Value("Deleting an API collection cascades soft-delete to local folders and "
                                     "requests. Confirmation is required."));
  // The text is taken from the refusal and reused below, so the test relies only on its prefix and
  // not on how the rest is formed.
  const std::string text_a = s["confirmation_text"].as_string();
  EXPECT_TRUE(text_a.starts_with("API_DELETE_COLLECTION:")) << text_a;
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"A", "B"}));

  // The text for A does not confirm B, and the text for B differs.
  json::Value other =
      call("ostrel.api.delete_collection", args(b, R"(,"confirm":true,"confirmationText":")" + text_a + "\""));
  // A wrong text is answered like a missing one: confirmation is asked for again, now with the
  // text that belongs to B.
  EXPECT_EQ(error_body(other)["error"]["code"], json::Value("CONFIRMATION_REQUIRED"));
  EXPECT_NE(error_body(other)["confirmation_text"].as_string(), text_a);
  // Without confirm=true the right text alone is not enough.
  EXPECT_EQ(call("ostrel.api.delete_collection", args(a, R"(,"confirmationText":")" + text_a + "\""))["isError"],
            json::Value(true));
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"A", "B"}));

  // This call spells the key confirmation_text, while the calls above use confirmationText; both
  // are accepted. The text from the first refusal still works after the failed attempts in
  // between.
  json::Value done =
      content("ostrel.api.delete_collection", args(a, R"(,"confirm":true,"confirmation_text":")" + text_a + "\""));
  EXPECT_EQ(done["softDelete"], json::Value(true));
  EXPECT_EQ(done["remainingCount"], json::Value(1));
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"A (deleted)", "B"}));
}

TEST_F(ApiTools, ReadOnlyPolicyRefusesChangesButAllowsTheList) {
  // The collection has to be created before the policy changes, since afterwards the create would
  // be refused.
  const std::string a = content("ostrel.api.create_collection", R"({"name":"A"})")["collection"]["id"].as_string();
  ASSERT_TRUE(bus::WorkspaceCommands(bus()).update_workspace_mcp_policy(ws, "read_only").has_value());
  // The pairs own their strings because args() returns temporaries, which views would outlive. The
  // delete carries confirm=true to show that confirming does not lift this policy, unlike the
  // guarded one.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"ostrel.api.create_collection", R"({"name":"B"})"},
           {"ostrel.api.update_collection", args(a, R"(,"name":"C")")},
           {"ostrel.api.delete_collection", args(a, R"(,"confirm":true)")}}) {
    json::Value r = call(tool, arguments);
    EXPECT_EQ(r["isError"], json::Value(true)) << tool;
    EXPECT_EQ(error_body(r)["error"]["code"], json::Value("WORKSPACE_POLICY_BLOCKED")) << tool;
    EXPECT_EQ(error_body(r)["blocked"], json::Value(true)) << tool;
  }
  // Reading still works, and it shows the collection with neither the rename nor the delete
  // applied.
  EXPECT_EQ(content("ostrel.api.list_collections")["count"], json::Value(1));
  EXPECT_EQ(stored_collections(), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace ostrel::mcp::testing
