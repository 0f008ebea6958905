// Saves of a whole record with the record they were read from (`base`): another writer's change
// of the file since (as the sqlite3 shell makes it: no revision raised) refuses the save inside
// its transaction and keeps that change; a save read again, or one without a base (older
// callers, the MCP tools), writes as before.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

using core::json::Value;

// The suite adds nothing to the shared fixture; it gives the test its own suite name. The calls,
// the scratch folder and the open database file come from the fixture.
class StaleSavesTest : public CommandsTest {};

// A text that does not parse is recorded as a failure together with the text, and the caller goes
// on with an empty object. An ASSERT cannot be used here, since it needs a function returning
// void.
Value parsed_json(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value::object();
}

// The keys of `record` named, as an object: the input of a save read from it.
Value picked(const Value& record, const std::vector<std::string_view>& keys) {
  // A key the record lacks still goes in, with a default Value, so an input and a base picked with
  // the same keys have the same shape and differ only in values.
  Value out = Value::object();
  for (auto key : keys) {
    const Value* v = record.find(key);
    out.insert(std::string(key), v ? *v : Value());
  }
  return out;
}

// A task detail as the task's save input: its fields, binding and steps as read.
Value task_as_input(const Value& detail) {
  // The detail must hold a task object and a steps array, since both are used without a check.
  // Only the binding may be absent.
  Value out = picked(*detail.find("task"), {"id", "workspaceId", "name", "description"});
  const Value* binding = detail.find("localBinding");
  // A task with no binding, or with one that is not an object, gets a default Value here. A
  // binding that is an object must have the key.
  out.insert("defaultConnectionId", binding && binding->is_object() ? *binding->find("defaultConnectionId") : Value());
  Value steps = Value::array();
  // Steps keep the order of the detail and carry their ids, so the save can refer to the steps
  // already stored.
  for (const auto& s : detail.find("steps")->as_array()) {
    steps.push_back(picked(s, {"id", "name", "stepType", "position", "enabled", "configVersion", "configJson"}));
  }
  out.insert("steps", std::move(steps));
  return out;
}

// Each row of the table runs the same course: create a record, read it, change it by SQL behind
// the commands' back, then save with the old base, with a fresh base and with none. Only the first
// of these saves may be refused.
TEST_F(StaleSavesTest, ASaveOverAChangeElsewhereIsRefusedAndKeepsIt) {
  const std::string ws = active_workspace();
  const std::string lite = (data.scratch() / "stale.sqlite").string();
  // The SQL in elsewhere and kept is an fmt template filled in with the record's id, so a literal
  // brace in it is doubled: '{{"command":"date"}}' reaches SQLite as '{"command":"date"}'. The
  // conflict text is compared as it stands.
  struct Kind {
    std::string name;
    std::string create, create_args;
    // The base a screen sends, from the record the create answered (read back as it is now).
    std::function<Value(const Value&)> base_of;
    // This may differ from create: an API request is made with api_request_save but saved again
    // with api_request_update. It also decides how read_back fetches the record.
    std::string save;
    // The save's arguments: the record's typed input and the base.
    std::function<Value(const Value& record, const Value& base)> save_args;
    std::string elsewhere;  // SQL of the other writer; {id} is the record's id
    std::string conflict;  // the refusal's message
    std::string kept;  // SQL giving the other writer's value, still stored after the refusal
  };
  // The typed change is to the description, which neither task row changes elsewhere. The refusal
  // therefore does not depend on both writers touching the same field.
  const auto task_args = [&](const Value& record, const Value& base) {
    Value input = task_as_input(record);
    input.insert("description", "typed here");
    return parsed_json(
        fmt::format(R"({{"input":{},"base":{}}})", core::json::to_string(input), core::json::to_string(base)));
  };
  // Both task rows use these arguments, and each creates a task of its own. Its single step is at
  // position 0, which leaves position 1 for the step the second row adds.
  const std::string task = fmt::format(
      R"({{"input":{{"workspaceId":"{}","name":"Deploy","steps":[{{"name":"","stepType":"command","position":0,)"
      R"("enabled":true,"configJson":{{"command":"uptime"}}}}]}}}})",
      ws);
  const std::vector<std::string_view> db_keys = {"id",      "workspaceId", "name",          "driver",
                                                 "host",    "port",        "database",      "username",
                                                 "sslMode", "sqlitePath",  "credentialRef", "readOnly"};
  const std::vector<std::string_view> ssh_keys = {"id",       "workspaceId", "name",    "host",         "port",
                                                  "username", "authKind",    "keyPath", "credentialRef"};
  // The two task rows differ in where the other writer strikes: in the task's own row, or in a row
  // of the step table with the task itself untouched. The end of each message names the key that
  // differs, "name" or "steps".
  const std::vector<Kind> kinds = {
      {"task renamed", "ssh_task_save", task, task_as_input, "ssh_task_save", task_args,
       "UPDATE ssh_task SET name = 'Renamed elsewhere' WHERE id = '{id}'",
       "row conflict: SSH task changed elsewhere since it was read: name",
       "SELECT name FROM ssh_task WHERE id = '{id}'"},
      {"task with a step added", "ssh_task_save", task, task_as_input, "ssh_task_save", task_args,
       "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, enabled, config_version, "
       "config_json, created_at, updated_at, revision) SELECT 'added-step', workspace_id, id, 'Added elsewhere', "
       "'command', 1, 1, 1, '{{\"command\":\"date\"}}', created_at, created_at, 1 FROM ssh_task WHERE id = '{id}'",
       "row conflict: SSH task changed elsewhere since it was read: steps",
       "SELECT group_concat(name, ',') FROM ssh_task_step WHERE task_id = '{id}' AND deleted_at IS NULL"},
      {"database connection", "database_connection_save",
       fmt::format(R"({{"input":{{"workspaceId":"{}","name":"Lite","driver":"sqlite","sqlitePath":"{}"}},)"
                   R"("secret":null}})",
                   ws, lite),
       [&](const Value& r) { return picked(r, db_keys); }, "database_connection_save",
       [&](const Value& record, const Value& base) {
         // Starts from the record as read and turns on readOnly, while the other writer changes
         // the name.
         Value input = picked(record, db_keys);
         input.insert("readOnly", true);
         return parsed_json(fmt::format(R"({{"input":{},"secret":null,"base":{}}})", core::json::to_string(input),
                                        core::json::to_string(base)));
       },
       "UPDATE connections SET name = 'Renamed elsewhere', updated_at = updated_at WHERE id = '{id}'",
       "row conflict: database connection changed elsewhere since it was read: name",
       "SELECT name FROM connections WHERE id = '{id}'"},
      {"SSH connection", "ssh_connection_save",
       fmt::format(R"({{"input":{{"workspaceId":"{}","name":"Box","host":"127.0.0.1","port":22,"username":"u",)"
                   R"("authKind":"none"}}}})",
                   ws),
       [&](const Value& r) { return picked(r, ssh_keys); }, "ssh_connection_save",
       [&](const Value& record, const Value& base) {
         Value input = picked(record, ssh_keys);
         // The port goes from 22 to 2222, again a different field from the one changed elsewhere.
         input.insert("port", 2222);
         return parsed_json(
             fmt::format(R"({{"input":{},"base":{}}})", core::json::to_string(input), core::json::to_string(base)));
       },
       "UPDATE connections SET name = 'Renamed elsewhere' WHERE id = '{id}'",
       "row conflict: ssh connection changed elsewhere since it was read: name",
       "SELECT name FROM connections WHERE id = '{id}'"},
      {"API request", "api_request_save",
       fmt::format(R"({{"input":{{"workspaceId":"{}","name":"Users","method":"GET","url":"https://api.test/u",)"
                   R"("headers":[],"query":[],"bodyKind":"none"}}}})",
                   ws),
       [](const Value& r) { return r; }, "api_request_update",
       [&](const Value& record, const Value& base) {
         // The input is written out here rather than picked from the record, and its url ends in
         // /typed instead of /u. The base is the whole record as read. The record must have a
         // collectionId string, although the create named no collection.
         return parsed_json(
             fmt::format(R"({{"workspaceId":"{}","requestId":"{}","input":{{"workspaceId":"{}","name":"Users",)"
                         R"("collectionId":"{}","method":"GET","url":"https://api.test/typed","headers":[],"query":[],)"
                         R"("bodyKind":"none"}},"base":{}}})",
                         ws, record.find("id")->as_string(), ws, record.find("collectionId")->as_string(),
                         core::json::to_string(base)));
       },
       "UPDATE api_requests SET name = 'Renamed elsewhere' WHERE id = '{id}'",
       "row conflict: api request changed elsewhere since it was read: name",
       "SELECT name FROM api_requests WHERE id = '{id}'"},
  };
  // The record as it is stored now, the way the screen reads it.
  const auto read_back = [&](const Kind& k, const std::string& id) -> Value {
    // The answer is the whole detail, with task, binding and steps, which is the shape
    // task_as_input needs.
    if (k.save == "ssh_task_save")
      return call("ssh_task_get", R"({"workspaceId":")" + ws + R"(","taskId":")" + id + "\"}").value;
    if (k.save == "api_request_update") {
      return call("api_saved_request_get", R"({"workspaceId":")" + ws + R"(","requestId":")" + id + "\"}").value;
    }
    // Connections are read from their list and found by id, so records left by earlier rows do not
    // matter.
    const std::string list = k.save == "ssh_connection_save" ? "ssh_connections_list" : "database_connections_list";
    const Value listed = call(list, R"({"workspaceId":")" + ws + "\"}").value;
    for (const auto& c : listed.as_array()) {
      if (c.find("id")->as_string() == id) return c;
    }
    // The lambda returns a value, so it reports the failure and answers an empty object instead of
    // asserting.
    ADD_FAILURE() << k.name << ": " << id << " is not listed";
    return Value::object();
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto created = call(k.create, k.create_args);
    ASSERT_TRUE(created.ok) << created.text();
    // A task's create answers a detail with the record under "task"; the others answer the record
    // itself. This refers into created, which has to outlive it.
    const Value& made = created.value.find("task") ? *created.value.find("task") : created.value;
    const std::string id = made.find("id")->as_string();
    const Value read = read_back(k, id);
    const Value base = k.base_of(read);
    // The template is known only at run time, hence fmt::runtime.
    const auto with_id = [&](const std::string& sql) { return fmt::format(fmt::runtime(sql), fmt::arg("id", id)); };
    const std::string before = text(with_id(k.kept));
    ASSERT_TRUE(file->execute(with_id(k.elsewhere)).has_value()) << k.elsewhere;
    const std::string theirs = text(with_id(k.kept));
    // An UPDATE that matches no row also succeeds. Without this check the row could pass with
    // nothing changed elsewhere.
    ASSERT_NE(theirs, before);

    // Both the input and the base come from the read made before the other writer's change.
    auto refused = call_with(k.save, k.save_args(read, base));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused["code"].as_string(), "ROW_CONFLICT");
    EXPECT_EQ(refused["message"].as_string(), k.conflict);
    EXPECT_EQ(text(with_id(k.kept)), theirs) << "the other writer's change is kept";

    // Read again, the same typed change saves; so does a save without a base.
    const Value again = read_back(k, id);
    // Only the base is fresh; the input still comes from the old read and so carries the old name
    // or steps. That it saves shows that the base, not the input, is held against the stored
    // record.
    auto saved = call_with(k.save, k.save_args(read, k.base_of(again)));
    EXPECT_TRUE(saved.ok) << saved.text();
    // The base key is still sent, holding a default Value, rather than left out.
    Value unguarded = k.save_args(read, Value());
    auto old_caller = call_with(k.save, std::move(unguarded));
    EXPECT_TRUE(old_caller.ok) << old_caller.text();
  }
}

}  // namespace
}  // namespace ostrel::desktop::testing
