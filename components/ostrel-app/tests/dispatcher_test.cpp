/*
 * Sends commands by name through a Dispatcher and checks which thread runs them and what the
 * responder receives. Each test gets a fresh fixture with an ephemeral database, its own pools and
 * a small table of handlers. A handler returns a value or an error, or throws, and the answer
 * arrives at a RecordingResponder, which the test waits on because pool commands finish on another
 * thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/command_table.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::app {
namespace {

using testing::FakeApp;
using testing::RecordingResponder;

// The schema is migrated before the bus takes over the database. EXPECT is used because ASSERT
// needs a function that returns void.
std::unique_ptr<AppState> ephemeral_state(AppHandle& app) {
  auto db = storage::LocalDb::connect_ephemeral();
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->migrate().has_value());
  auto bus = bus::CommandBus::from_db_with_extensions(std::move(*db), {});
  EXPECT_TRUE(bus.has_value());
  return make_app_state(std::move(*bus), app_config(), std::nullopt, app);
}

Reply thread_id(const CommandCall&) {
  return core::json::Value(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

// A failed argument read is returned unchanged, so its text becomes the answer. A missing or null
// `count` is an empty optional and is echoed as -1, which lets the tests tell it from a number
// that was sent.
Reply echo(const CommandCall& call) {
  auto name = arg<std::string>(call, "name");
  if (!name) return std::unexpected(name.error());
  auto count = arg<std::optional<std::int64_t>>(call, "count");
  if (!count) return std::unexpected(count.error());
  core::json::Value out = core::json::Value::object();
  out.insert("name", *name);
  out.insert("count", count->value_or(-1));
  return out;
}

Reply fails(const CommandCall&) { return reject(core::AppError::not_found("workspace")); }
// Leaves the handler by exception; the caller must still get a rejection that carries the text of
// what().
Reply throws(const CommandCall&) { throw std::length_error("too large"); }

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The state needs the app, and the
  // dispatcher needs everything above it. The pools join their threads on destruction, so the
  // state and app outlive every running job.
  FakeApp app;
  std::unique_ptr<AppState> state = ephemeral_state(app);
  CommandPools pools{{.quick = 3, .long_work = 2, .control = 1}};
  CommandTable table{{
      {"echo", echo},
      {"fails", fails},
      {"throws", throws},
      {"inline_thread", thread_id, Dispatch::Inline},
      {"task_thread", thread_id},
      {"no_handler_yet", nullptr},
  }};
  Dispatcher dispatcher{*state, app, pools, table};

  // Sends one command and blocks until it is answered. The pair holds whether it succeeded and the
  // value or error; without an answer the test fails and the pair is false with a default value.
  std::pair<bool, core::json::Value> call(std::string name, std::string args_json = "{}") {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher.dispatch({std::move(name), *core::json::parse(args_json), responder}));
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::pair{false, core::json::Value()});
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // A name must match in case, spacing and length. An entry with a null handler is treated like an
  // unknown name: dispatch returns false and the responder is never answered.
  for (const char* name : {"Echo", "echo ", "ech", "no_handler_yet", ""}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(dispatcher.dispatch({name, core::json::Value::object(), responder})) << name;
    EXPECT_EQ(responder->answers(), 0);
  }
}

TEST_F(DispatcherTest, ArgumentsAndAnswers) {
  struct Case {
    std::string command;
    std::string args;
    bool ok;
    std::string answer;  // compact JSON
  };
  // Answers show `count` before `name` although echo inserts them the other way round. Types are
  // not converted: the string "2" is rejected as a count.
  const std::vector<Case> cases = {
      {"echo", R"({"name":"a","count":2})", true, R"({"count":2,"name":"a"})"},
      {"echo", R"({"name":"a"})", true, R"({"count":-1,"name":"a"})"},
      {"echo", R"({"name":"a","count":null})", true, R"({"count":-1,"name":"a"})"},
      {"echo", R"({})", false, R"("invalid args `name` for command `echo`: command echo missing required key name")"},
      {"echo", R"({"name":null})", false,
       R"("invalid args `name` for command `echo`: invalid type: null, expected a string")"},
      {"echo", R"({"name":5})", false,
       R"("invalid args `name` for command `echo`: invalid type: integer `5`, expected a string")"},
      {"echo", R"({"name":"a","count":"2"})", false,
       R"("invalid args `count` for command `echo`: invalid type: string \"2\", expected i64")"},
      {"fails", "{}", false, R"({"code":"NOT_FOUND","message":"not found: workspace"})"},
      {"throws", "{}", false, R"("command throws failed: too large")"},
  };
  for (const auto& c : cases) {
    auto [ok, value] = call(c.command, c.args);
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(core::json::to_string(value), c.answer) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, InlineCommandsRunOnTheCallingThreadAndTasksOnThePool) {
  const std::string here = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // An inline handler has run on this thread, so the hashes are equal; an entry without a dispatch
  // mode goes to a pool thread.
  EXPECT_EQ(call("inline_thread").second.as_string(), here);
  EXPECT_NE(call("task_thread").second.as_string(), here);
}

TEST_F(DispatcherTest, CallsInFlightTogetherAreEachAnswered) {
  std::vector<std::shared_ptr<RecordingResponder>> responders;
  // All twenty calls are sent before the first wait, so they can overlap. Each carries its own
  // name, `n0` to `n19`, so an answer given to the wrong responder shows up.
  for (int i = 0; i < 20; ++i) {
    responders.push_back(std::make_shared<RecordingResponder>());
    core::json::Value args = core::json::Value::object();
    args.insert("name", "n" + std::to_string(i));
    ASSERT_TRUE(dispatcher.dispatch({"echo", std::move(args), responders.back()}));
  }
  for (int i = 0; i < 20; ++i) {
    auto answer = responders[i]->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->second.find("name")->as_string(), "n" + std::to_string(i));
    EXPECT_EQ(responders[i]->answers(), 1);
  }
}

}  // namespace
}  // namespace ostrel::app
