// JSON-RPC methods, the registry's name resolution and argument check, and result shapes.
#include "harness.hpp"

namespace ostrel::mcp::testing {
namespace {

std::string answer(const McpServer& server, std::string_view message) {
  auto r = server.handle_message(parse(message));
  return r ? json::to_string(*r) : "<none>";
}

// The rows fix when the server stays silent. Without an id a message is a notification and gets no
// reply, even if its version is wrong or it names a tool. An explicit null id is still answered,
// and so is a bare string, both with id null. The initialized notification stays unanswered even
// when it carries an id.
TEST(Server, AnswersTheJsonRpcTable) {
  auto server = scripted_server(std::make_shared<Gate>());
  struct Case {
    std::string_view message;
    std::string_view expected;
  };
  // Replies are compared as whole strings, so key order counts: the members print in alphabetical
  // order, such as code before message and error before id.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":null,"method":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"("text")", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"error":{"code":-32602,"message":"Missing protocolVersion"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"error":{"code":-32602,"message":"Missing protocolVersion"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"tools/call params must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"tools/call requires a tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_echo.x"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: test_echo.x"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":""}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"test.echo"}})", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(*server, c.message), c.expected) << c.message;
}

// The client asks for an older protocol version and still gets the server's own one back, so the
// reply does not echo the request.
TEST(Server, InitializeNamesItsOwnProtocolVersionAndInstructions) {
  auto server = scripted_server(std::make_shared<Gate>());
  json::Value r = parse(
      answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  json::Value result = r["result"];
  EXPECT_EQ(result["protocolVersion"], json::Value("2025-06-18"));
  EXPECT_EQ(result["capabilities"], parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(result["serverInfo"], parse(R"({"name":"ostrel-mcp","title":"Ostrel MCP","version":"0.11.0"})"));
  // Pins just the byte length of the instructions. An edit that changes the length must update
  // this number, while one that keeps the length passes unnoticed.
  EXPECT_EQ(result["instructions"].as_string().size(), 2455U);
}

// The tool is registered as `test.echo`, and `test_echo` is its alias with the dot turned into an
// underscore. Both spellings reach the same handler.
TEST(Server, CallsToolsByNameOrAliasWithAnEmptyObjectForMissingArguments) {
  auto server = scripted_server(std::make_shared<Gate>());
  json::Value r =
      parse(answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_echo"}})"));
  json::Value result = r["result"];
  // The request has no `arguments` member, so the echo shows what the tool received in its place:
  // an empty object, not null.
  EXPECT_EQ(result["structuredContent"], json::Value::object());
  EXPECT_EQ(result["isError"], json::Value(false));
  // The metadata carries the registered name although the call used the alias.
  EXPECT_EQ(result["_meta"]["tool"], json::Value("test.echo"));
  EXPECT_EQ(result["content"], parse(R"([{"text":"{}","type":"text"}])"));
  // A list is passed on unchanged and comes back as the structured content.
  r = parse(answer(
      *server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":[1,"b"]}})"));
  EXPECT_EQ(r["result"]["structuredContent"], parse(R"([1,"b"])"));
  // The text item repeats the structured content as compact JSON, so one result reaches the client
  // both as a value and as a string.
  EXPECT_EQ(r["result"]["content"].as_array()[0]["text"], json::Value(R"([1,"b"])"));
}

// A cursor the server never handed out changes nothing: the full list comes back as if none was
// sent. Both requests use id 1, because the whole replies are compared as strings.
TEST(Server, ToolsListIsStable) {
  auto server = scripted_server(std::make_shared<Gate>());
  const std::string first =
      answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  EXPECT_EQ(first, answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  json::Value tools = parse(first)["result"]["tools"];
  // Stops the test on a wrong count, since the next check indexes the list.
  ASSERT_EQ(tools.size(), 4U);
  // Compares the complete definition, so a member added to or dropped from the listing shows up
  // here, as does a change in the order of the tools.
  EXPECT_EQ(
      tools.as_array()[0],
      parse(
          R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},
    "description":"d","inputSchema":{},"name":"test.echo","outputSchema":{},"title":"t"})"));
}

TEST(Registry, RejectsInconsistentTables) {
  // The handler stays empty. Building a registry does not need one, as the "ok" row below shows,
  // so these tables can be made of names alone.
  auto def = [](std::string name) { return RegisteredTool{.definition = {.name = std::move(name)}, .handler = {}}; };
  // Folds both outcomes of a build into one string: "ok", or the error text that names the clash.
  auto build = [&](std::vector<std::string> names) {
    std::vector<RegisteredTool> tools;
    for (auto& n : names) tools.push_back(def(n));
    auto r = ToolRegistry::build(std::make_shared<NoAdapter>(), std::move(tools));
    return r ? std::string("ok") : r.error();
  };
  // Two equal names also share an alias, yet the duplicate name is what gets reported.
  EXPECT_EQ(build({"a.b", "a.b"}), "duplicate canonical MCP tool name `a.b`");
  // `a_b` has no dot and is therefore its own alias, which is also what `a.b` turns into. The
  // message gives the names in table order.
  EXPECT_EQ(build({"a_b", "a.b"}), "MCP tool alias `a_b` collides between `a_b` and `a.b`");
  // Neither name equals the alias here. Both still become `a_b_c` once their dots are replaced, so
  // a call by alias could not tell them apart.
  EXPECT_EQ(build({"a.b_c", "a_b.c"}), "MCP tool alias `a_b_c` collides between `a.b_c` and `a_b.c`");
  // A name without a dot equals its own alias, and that must not count as a collision with itself.
  EXPECT_EQ(build({"plain", "a.b"}), "ok");
}

TEST(Registry, ArgumentCheckNamesTheSmallestUnexpectedKey) {
  const std::array<std::string_view, 1> allowed{"type"};
  auto check = [&](std::string_view args) {
    auto r = object_with_allowed_keys(parse(args), allowed);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check("{}"), "ok");
  EXPECT_EQ(check(R"({"type":1})"), "ok");
  EXPECT_EQ(check("[]"), "tool arguments must be a JSON object");
  // A null is refused like a list. The empty object for missing arguments is supplied before this
  // check, not by it.
  EXPECT_EQ(check("null"), "tool arguments must be a JSON object");
  // `zeta` comes first in the text, but `alpha` sorts first and is the one named. That keeps the
  // message the same whatever order the caller wrote the keys in.
  EXPECT_EQ(check(R"({"zeta":1,"alpha":2,"type":3})"), "unexpected tool argument `alpha`");
  // With an empty list of allowed keys, `{}` passes and the first key of whatever name fails.
  EXPECT_TRUE(object_with_allowed_keys(parse("{}"), {}).has_value());
  EXPECT_FALSE(object_with_allowed_keys(parse(R"({"type":1})"), {}).has_value());
}

TEST(Registry, ShapesHandlerFailuresAsErrorResults) {
  // A gate that lets every call through with fixed values. Its environment is "test", so a
  // different environment in a result must have come from somewhere else.
  auto allow = [](CommandBusAdapter&, std::string_view, const json::Value&) -> ToolResult<CallPolicy> {
    return CallPolicy{.environment = "test", .risk_level = "medium", .resolved_policy = "guarded"};
  };
  // Builds a handler that fails with the given error. The error is captured by value because the
  // handler outlives this call inside the registry.
  auto failing = [](ToolCallError e) {
    return [e](CommandBusAdapter&, const CallPolicy&, json::Value) -> ToolResult<json::Value> {
      return std::unexpected(e);
    };
  };
  std::vector<RegisteredTool> tools;
  tools.push_back({{.name = "t.coded"}, failing(ToolCallError::coded("NOT_FOUND", "gone"))});
  // The details are a plain string here, not an object, to show what becomes of them in the
  // result.
  tools.push_back(
      {{.name = "t.details"}, failing(ToolCallError::coded_with_details("DATABASE_ERROR", "m", json::Value("x")))});
  tools.push_back(
      {{.name = "t.denied"},
       failing(ToolCallError::policy_denied(parse(
           R"({"error":{"code":5},"blocked":true,"risk":"write","riskLevel":"medium","environmentType":"prod"})")))});
  tools.push_back(
      {{.name = "t.confirm"},
       failing(ToolCallError::confirmation_required(parse(
           R"({"riskLevel":"high","reason":"Really?","confirmationText":"X:0000000a","confirmationHint":"h","details":{"riskCode":"X"}})")))});
  tools.push_back({{.name = "t.invalid"}, failing(ToolCallError::invalid_arguments("bad"))});
  auto registry = ToolRegistry::build(std::make_shared<NoAdapter>(), std::move(tools), allow);
  ASSERT_TRUE(registry.has_value());
  // Checks what these failures share before returning their text: the call itself succeeds, the
  // result is flagged as an error, and there is no structured content.
  auto text_of = [&](std::string_view tool) {
    auto r = registry->call(tool, json::Value::object());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ((*r)["isError"], json::Value(true));
    EXPECT_EQ(r->find("structuredContent"), nullptr);
    return (*r)["content"].as_array()[0]["text"].as_string();
  };
  EXPECT_EQ(text_of("t.coded"), R"({"error":{"code":"NOT_FOUND","details":{},"message":"gone"}})");
  // Details that are not an object are replaced by `{}`, so the string "x" does not appear.
  EXPECT_EQ(text_of("t.details"), R"({"error":{"code":"DATABASE_ERROR","details":{},"message":"m"}})");
  // Both sides are parsed, so key order does not matter. The payload's blocked, environmentType
  // and risk are copied to the top level. Its own `error` member must not overwrite the
  // PERMISSION_DENIED error, and survives inside the details with the rest of the payload.
  EXPECT_EQ(parse(text_of("t.denied")),
            parse(R"({"blocked":true,"environmentType":"prod","risk":"write","error":{"code":"PERMISSION_DENIED",
              "message":"The MCP tool call was blocked by policy.","details":{"error":{"code":5},"blocked":true,"risk":"write",
              "riskLevel":"medium","environmentType":"prod"}}})"));
  // The reason serves twice, as the error message and as `reason`. The confirmation members change
  // from camel case to underscores, and the payload's riskLevel is left out of the text.
  EXPECT_EQ(parse(text_of("t.confirm")),
            parse(R"({"error":{"code":"CONFIRMATION_REQUIRED","message":"Really?","details":{"riskCode":"X"}},
              "reason":"Really?","confirmation_text":"X:0000000a","confirmation_hint":"h","requires_confirmation":true})"));
  auto meta = (*registry->call("t.denied", json::Value::object()))["_meta"];
  // The denial payload says "prod" while the gate said "test": the payload wins in the metadata.
  EXPECT_EQ(meta["environment"], json::Value("prod"));
  EXPECT_EQ(meta["riskLevel"], json::Value("medium"));
  // Invalid arguments are the exception among these failures. They come back as the error of the
  // call and not as an error result, here through the alias `t_invalid`.
  auto invalid = registry->call("t_invalid", json::Value::object());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "bad");
}

TEST(Registry, PolicyGateRunsBeforeTheHandlerAndCancellationStopsIt) {
  int handled = 0;
  // Counts its runs through a reference, which is how the test proves that a refused call never
  // got this far.
  auto handler = [&](CommandBusAdapter&, const CallPolicy&, json::Value) -> ToolResult<json::Value> {
    ++handled;
    return json::Value(1);
  };
  auto failing_gate = [](CommandBusAdapter&, std::string_view, const json::Value&) -> ToolResult<CallPolicy> {
    return std::unexpected(ToolCallError::coded("NOT_FOUND", "not found: workspace"));
  };
  auto denied = ToolRegistry::build(std::make_shared<NoAdapter>(), {{{.name = "t.x"}, handler}}, failing_gate);
  // The arguments are a string, yet the answer is an error result from the gate, which runs first.
  auto r = denied->call("t.x", json::Value("not an object"));
  ASSERT_TRUE(r.has_value());
  // The gate failed before giving a policy, so the metadata falls back to "unknown" and "medium".
  EXPECT_EQ((*r)["_meta"]["environment"], json::Value("unknown"));
  EXPECT_EQ((*r)["_meta"]["riskLevel"], json::Value("medium"));
  EXPECT_EQ(handled, 0);

  auto allowed = ToolRegistry::build(
      std::make_shared<NoAdapter>(), {{{.name = "t.x"}, handler}},
      [](CommandBusAdapter&, std::string_view, const json::Value&) -> ToolResult<CallPolicy> {
        return CallPolicy{.environment = "dev", .risk_level = "low", .resolved_policy = "full_access"};
      });
  // The token is cancelled before the call starts, so the outcome does not depend on timing.
  core::CancelToken flag;
  flag.cancel();
  std::optional<ToolResult<json::Value>> cancelled;
  call_control::with_cancellation(flag, [&] { cancelled = allowed->call("t.x", json::Value::object()); });
  // The token applies to the calling scope alone. If it stayed current, the later call would be
  // cancelled too.
  EXPECT_FALSE(call_control::current().has_value());
  ASSERT_TRUE(cancelled && cancelled->has_value());
  EXPECT_EQ(
      (**cancelled)["content"].as_array()[0]["text"],
      json::Value(
          R"({"error":{"code":"MCP_CALL_CANCELLED","details":{},"message":"The MCP call was cancelled before execution."}})"));
  EXPECT_EQ(handled, 0);
  // The same registry works again outside the scope, although the token itself is still cancelled.
  EXPECT_TRUE(allowed->call("t.x", json::Value::object()).has_value());
  EXPECT_EQ(handled, 1);
}

TEST(Server, ToolResultErrorCodeReadsTheFirstTextItem) {
  // The text item is JSON inside a JSON string, hence the doubled escaping, and has to be parsed a
  // second time to find the code.
  EXPECT_EQ(tool_result_error_code(parse(R"({"content":[{"type":"text","text":"{\"error\":{\"code\":\"X\"}}"}]})")),
            "X");
  EXPECT_EQ(tool_result_error_code(parse(R"({"content":[{"type":"text","text":"not json"}]})")), std::nullopt);
  EXPECT_EQ(tool_result_error_code(parse(R"({"content":[]})")), std::nullopt);
  // A code that is a number is treated as no code instead of being converted.
  EXPECT_EQ(tool_result_error_code(parse(R"({"content":[{"type":"text","text":"{\"error\":{\"code\":1}}"}]})")),
            std::nullopt);
}

TEST(Response, CopyObjectFieldsKeepsTheTargetsMembers) {
  json::Value target = parse(R"({"a":1})");
  // Both objects have `a`: the target keeps its 1, and just the missing `b` is copied over.
  response::copy_object_fields(target, parse(R"({"a":2,"b":3})"));
  EXPECT_EQ(target, parse(R"({"a":1,"b":3})"));
}

}  // namespace
}  // namespace ostrel::mcp::testing
