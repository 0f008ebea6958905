// The stdio loop driven line by line through a pipe, with scripted tools.
#include "harness.hpp"

namespace ostrel::mcp::testing {
namespace {

TEST(Transport, AnswersSimpleMessagesAndMalformedLines) {
  Session s(scripted_server(std::make_shared<Gate>()));
  // Blank lines, empty or only whitespace, get no answer at all: the first output read below
  // already belongs to the ping.
  s.send("");
  s.send("   \t");
  s.send(ping("7"));
  EXPECT_EQ(s.output.next(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  // Text after a complete object spoils the whole line, so the reply carries a null id although an
  // id of 1 could be read from it.
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)");
  EXPECT_EQ(s.output.next(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // A batch is valid JSON, hence -32600 rather than -32700. The array gets one refusal as a whole
  // and the ping inside it is not run.
  s.send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(s.output.next(), R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // Carriage returns before the line feed are stripped.
  s.send_raw(ping("\"crlf\"") + "\r\n");
  EXPECT_EQ(s.output.next(), R"({"id":"crlf","jsonrpc":"2.0","result":{}})");
  s.close_input();
  // The result has two layers: the outer one is empty while the loop has not ended within the
  // wait, the inner one holds either a normal end or the loop's error.
  auto r = s.result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

TEST(Transport, IgnoresToolCallsWithoutAUsableId) {
  Session s(scripted_server(std::make_shared<Gate>()));
  // Only strings and integers in range serve as ids. 1e2 equals 100 but is refused for its
  // notation, and the last value, about 1e20, exceeds 64 bits.
  for (std::string_view id : {"1.5", "true", "null", "{}", "[1]", "1e2", "99999999999999999999"})
    s.send(call(id, "test.echo"));
  // With no id at all the message is a notification, which must not be answered.
  s.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"test.echo"}})");
  s.send(ping("\"after\""));
  // Nothing else came before the ping's answer, and no call runs later.
  EXPECT_EQ(s.output.next(), R"({"id":"after","jsonrpc":"2.0","result":{}})");
  // Ending the loop before counting gives a wrongly accepted call the time to show its answer. The
  // size counts every line written, including those already taken with next().
  s.close_input();
  ASSERT_TRUE(s.result().has_value());
  EXPECT_EQ(s.output.size(), 1U);
}

TEST(Transport, RunsCallsOneAtATimeAndRefusesDuplicateIds) {
  auto gate = std::make_shared<Gate>();
  Session s(scripted_server(gate));
  // The closed gate holds this call in flight, so the reuse of its id in the next line is sure to
  // meet it.
  s.send(call("1", "test.slow", "\"a\""));
  s.send(call("1", "test.echo"));
  EXPECT_EQ(s.output.next(),
            R"({"error":{"code":-32600,"message":"Duplicate in-flight request ID"},"id":1,"jsonrpc":"2.0"})");
  // The same id as a string is another id; it waits behind the running call.
  s.send(call("\"1\"", "test.echo", R"({"x":1})"));
  // ping is answered while a call runs.
  s.send(ping("2"));
  EXPECT_EQ(s.output.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  gate->open();
  // Calls are answered in order of arrival: the slow one first, then the one that waited behind
  // it.
  json::Value first = s.next();
  EXPECT_EQ(first["id"], json::Value(1));
  EXPECT_EQ(first["result"]["structuredContent"], parse(R"({"done":"a"})"));
  json::Value second = s.next();
  EXPECT_EQ(second["id"], json::Value("1"));
  EXPECT_EQ(second["result"]["structuredContent"], parse(R"({"x":1})"));
  // Once finished, the id may be used again.
  s.send(call("1", "test.echo", R"({"again":true})"));
  EXPECT_EQ(s.next()["result"]["structuredContent"], parse(R"({"again":true})"));
}

// Of 18 calls, number 1 runs, 2 to 17 fill the sixteen waiting places and 18 finds no room.
TEST(Transport, QueuesSixteenCallsAndRefusesTheNext) {
  auto gate = std::make_shared<Gate>();
  Session s(scripted_server(gate));
  std::string burst;
  // The number is both id and argument, so each answer can be matched to its call in both fields
  // below.
  for (int i = 1; i <= 18; ++i) burst += call(std::to_string(i), "test.slow", std::to_string(i)) + "\n";
  s.send_raw(burst);
  EXPECT_EQ(
      s.output.next(),
      R"({"error":{"code":-32000,"message":"MCP_SERVER_BUSY: tool call queue is full"},"id":18,"jsonrpc":"2.0"})");
  gate->open();
  // The refused call left the queue intact: the 17 accepted calls still answer in order.
  for (int i = 1; i <= 17; ++i) {
    json::Value r = s.next();
    EXPECT_EQ(r["id"], json::Value(i));
    EXPECT_EQ(r["result"]["structuredContent"]["done"], json::Value(i));
  }
}

TEST(Transport, ClientCancellationDropsWaitingCallsAndSilencesTheRunningOne) {
  auto gate = std::make_shared<Gate>();
  Session s(scripted_server(gate));
  s.send(call("1", "test.slow"));
  s.send(call("2", "test.echo", R"({"n":2})"));
  s.send(call("3", "test.echo", R"({"n":3})"));
  s.send(cancel("2"));  // waiting: removed, never answered
  s.send(cancel("99"));  // neither: nothing happens
  while (gate->entered() == 0) std::this_thread::sleep_for(5ms);
  // The wait above has seen the handler enter the gate, so this reaches a running call and not one
  // still in the queue.
  s.send(cancel("1"));  // running: its handler stops, its answer is not written
  // The gate is never opened here. Call 3 can start only because the cancellation ended call 1,
  // and it is the first to write anything.
  json::Value next = s.next();
  EXPECT_EQ(next["id"], json::Value(3));
  EXPECT_EQ(next["result"]["structuredContent"], parse(R"({"n":3})"));
  s.close_input();
  ASSERT_TRUE(s.result().has_value());
  EXPECT_EQ(s.output.size(), 1U);
}

TEST(Transport, WatchdogAnswersForTheCallAndTheNextWaitsForItsThread) {
  auto gate = std::make_shared<Gate>();
  stdio_transport::Options options;
  options.call_watchdog = 200ms;
  Session s(scripted_server(gate), std::nullopt, options);
  s.send(call("\"stuck\"", "test.stubborn"));
  s.send(call("2", "test.echo", R"({"n":2})"));
  EXPECT_EQ(
      s.output.next(),
      R"({"error":{"code":-32000,"message":"MCP_CALL_TIMEOUT: execution may have partially completed; inspect state before retrying"},"id":"stuck","jsonrpc":"2.0"})");
  // The stubborn call's thread still runs: the next call has not started.
  EXPECT_EQ(s.output.next(300ms), "");
  // Lets the stubborn handler return at last, which frees the way for call 2.
  gate->open();
  EXPECT_EQ(s.next()["result"]["structuredContent"], parse(R"({"n":2})"));
  // The timed-out call's own result was never written.
  EXPECT_EQ(s.output.size(), 2U);
}

TEST(Transport, WatchdogStopsABoundedOperation) {
  auto gate = std::make_shared<Gate>();
  stdio_transport::Options options;
  options.call_watchdog = 100ms;
  Session s(scripted_server(gate), std::nullopt, options);
  s.send(call("1", "test.slow"));
  s.send(call("2", "test.echo", R"({"n":2})"));
  // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(s.next()["error"]["message"].as_string().rfind("MCP_CALL_TIMEOUT", 0), 0U);
  // The gate never opens: the next call runs because the watchdog stopped the first.
  EXPECT_EQ(s.next()["result"]["structuredContent"], parse(R"({"n":2})"));
}

TEST(Transport, TheWatchdogAnswersACallWhoseOwnDeadlineEndsWithIt) {
  auto gate = std::make_shared<Gate>();
  stdio_transport::Options options;
  options.call_watchdog = 150ms;
  // A long poll: the call's own answer reaches the loop before any poll would have.
  options.poll = 2000ms;
  Session s(scripted_server(gate), std::nullopt, options);
  // The handler's own deadline of 150 ms equals the watchdog's limit, so both endings fall due
  // together; the client must still get the timeout error.
  s.send(call("1", "test.own_deadline", R"({"ms":150})"));
  s.send(call("2", "test.echo", R"({"n":2})"));
  EXPECT_EQ(
      s.output.next(),
      R"({"error":{"code":-32000,"message":"MCP_CALL_TIMEOUT: execution may have partially completed; inspect state before retrying"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.next()["result"]["structuredContent"], parse(R"({"n":2})"));
  // One timeout and one echo: the first call's own late answer was dropped.
  EXPECT_EQ(s.output.size(), 2U);
}

TEST(Transport, AStopCancelsTheRunningCallWaitsForItAndAnswersNothing) {
  struct Case {
    std::string_view tool;
    bool stop;  // else the end of input, whose grace passes
  };
  for (const Case c : {Case{"test.slow", true}, Case{"test.slow", false}, Case{"test.stubborn", true}}) {
    auto gate = std::make_shared<Gate>();
    stdio_transport::Options options;
    // Matters only to the case that closes the input; an explicit stop does not wait for it.
    options.end_of_input_grace = 200ms;
    // Long enough that a call which stops as asked always ends well before it.
    options.stop_wait = c.tool == "test.stubborn" ? 300ms : 2000ms;
    Session s(scripted_server(gate), std::nullopt, options);
    s.send(call("1", c.tool));
    s.send(call("2", "test.echo"));
    while (gate->entered() == 0) std::this_thread::sleep_for(5ms);
    // Taken after the handler has entered, so starting the session and the call does not count
    // towards the measured time.
    const auto started = std::chrono::steady_clock::now();
    if (c.stop)
      options.stop.cancel();
    else
      s.close_input();
    auto r = s.result(5000ms);
    ASSERT_TRUE(r.has_value()) << c.tool;
    EXPECT_TRUE(r->has_value()) << c.tool;
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.tool == "test.slow") {
      // Stopped as a client's cancellation stops it, and waited for.
      EXPECT_EQ(gate->stopped(), 1) << c.stop;
      // The bound is 200 + 2000 = 2200 ms. Staying below it shows that the loop left when the call
      // ended, not when its patience ran out.
      EXPECT_LT(took, options.end_of_input_grace + options.stop_wait) << c.stop;
    } else {
      // This handler ignores the stop while the gate is shut, so the loop gives up only after the
      // full 300 ms.
      EXPECT_GE(took, options.stop_wait);
    }
    // Neither the running call nor the waiting one is answered.
    EXPECT_EQ(s.output.next(100ms), "") << c.tool;
    // Opened only after the silence was checked, so that a handler still held can finish.
    gate->open();
  }
}

TEST(Transport, EndOfInputWaitsBrieflyForTheRunningCall) {
  auto gate = std::make_shared<Gate>();
  stdio_transport::Options options;
  options.end_of_input_grace = 10s;
  {
    Session s(scripted_server(gate), std::nullopt, options);
    s.send(call("1", "test.slow"));
    while (gate->entered() == 0) std::this_thread::sleep_for(5ms);
    s.close_input();
    // Gives the loop time to see the end of input while the call is still running; the answer then
    // comes well within the 10 s grace.
    std::this_thread::sleep_for(100ms);
    gate->open();
    EXPECT_EQ(s.next()["id"], json::Value(1));
    auto r = s.result();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }
  auto stuck = std::make_shared<Gate>();
  // Now the gate stays shut past the grace, so the loop ends normally with both the running and
  // the waiting call unanswered.
  options.end_of_input_grace = 1s;
  Session s(scripted_server(stuck), std::nullopt, options);
  s.send(call("1", "test.stubborn"));
  s.send(call("2", "test.echo"));
  s.close_input();
  auto r = s.result(5000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(s.output.size(), 0U);
  stuck->open();
}

TEST(Transport, ALineThatIsNotUtf8EndsTheLoopWithAReadError) {
  Session s(scripted_server(std::make_shared<Gate>()));
  s.send(ping("1"));
  EXPECT_EQ(s.next()["id"], json::Value(1));
  // The byte 0xff never occurs in UTF-8; the line is otherwise a well-formed ping. It ends the
  // loop instead of drawing an error reply.
  s.send_raw("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}\n");
  auto r = s.result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), stdio_transport::kInvalidUtf8);
}

TEST(Transport, IdleLimitEndsAQuietLoopButNotOneWithACallRunning) {
  {
    // Started before the session exists, so the measured time covers the whole idle period.
    const auto started = std::chrono::steady_clock::now();
    Session s(scripted_server(std::make_shared<Gate>()), 200ms);
    auto r = s.result();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }
  auto gate = std::make_shared<Gate>();
  Session s(scripted_server(gate), 100ms);
  s.send(call("1", "test.slow"));
  // Four times the idle limit has passed and the loop still runs, because a call in flight keeps
  // it from counting as idle.
  EXPECT_FALSE(s.result(400ms).has_value());
  gate->open();
  EXPECT_EQ(s.next()["id"], json::Value(1));
  // The input was never closed: once the call is answered, the idle limit alone ends the loop, and
  // that counts as a normal end.
  auto r = s.result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
}  // namespace ostrel::mcp::testing
