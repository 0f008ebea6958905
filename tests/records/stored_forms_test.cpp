// The records as the store writes and reads them today, through a real bus on an in-memory
// database: the stored rows themselves, the records read back from them, their domain
// snapshots and sync payloads, the exported bundle and the MCP tools' structuredContent.
// Generated ids and times are replaced by placeholders (golden.hpp).
#include <gtest/gtest.h>

#include "golden.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/server.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/payload.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::records_golden {
namespace {

namespace models = core::models;
using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using json::Value;

// Turns a JSON text into a command's input record. Both steps report failures without stopping the
// test: a text that does not parse is read on as a null Value, and a record that cannot be read
// becomes a default T.
template <class T>
T input(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = json::read_as<T>(v ? *v : Value());
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

// Unwraps a command's result, with `what` naming the step in the failure message. The Result is
// taken by value so that the record can be moved out. After a failure the test goes on with a
// default T, whose empty ids then go into the later calls.
template <class T>
T ok(core::Result<T> r, std::string_view what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

// One stored row as an object of its columns in table order; blobs as their length.
Value row_json(const core::sqlite::Row& row) {
  using core::sqlite::StorageType;
  // An ordered object keeps the columns as inserted, so a change in a table's column order shows
  // up in the golden text.
  Value o = Value::ordered_object();
  for (std::size_t i = 0; i < row.column_count(); ++i) {
    const std::string& name = row.column_name(i);
    auto type = row.type_of(name);
    // A column without a type and a stored NULL both become null. This comes first because the
    // branches below dereference the typed getters without checking. Values are looked up by name,
    // so two columns of one name in a result could not be told apart.
    if (!type || *type == StorageType::Null) {
      o.insert(name, Value(nullptr));
    } else if (*type == StorageType::Integer) {
      o.insert(name, Value(*row.i64(name)));
    } else if (*type == StorageType::Real) {
      o.insert(name, Value(*row.real(name)));
    } else if (*type == StorageType::Text) {
      o.insert(name, Value(*row.text(name)));
    } else {
      // A blob of 16 bytes reads "<blob 16>": a change of its length shows, a change of its bytes
      // does not.
      o.insert(name, Value("<blob " + std::to_string(row.blob(name)->size()) + ">"));
    }
  }
  return o;
}

// Gives each test a bus of its own on ephemeral storage, with helpers that reach the same database
// through the bus's connection pool, so they see what the commands have written.
class StoredForms : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the body can use the bus without
  // checking the pointer.
  void SetUp() override {
    auto built = mcp::LocalCommandBusAdapter::unified_command_bus(mcp::StorageMode::Ephemeral);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    bus = std::make_unique<bus::CommandBus>(std::move(*built));
  }

  // Runs raw SQL past the commands, for values that the test has to pin down. The ASSERTs leave
  // this helper alone; the calling test goes on with its next line.
  void exec(std::string_view sql) {
    auto conn = bus->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec_script(sql)) << sql;
  }

  // The rows of a table, ordered as the query says, one compact object a line.
  std::string rows(std::string_view sql) {
    // ASSERT needs a function that returns void, so failures are noted with EXPECT and a text is
    // returned. That text then lands in the golden section as well. A query without rows gives an
    // empty string.
    auto conn = bus->pool().acquire();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "no connection";
    auto result = (*conn)->query(sql);
    EXPECT_TRUE(result.has_value()) << sql;
    if (!result) return "error: " + result.error().message();
    std::string out;
    for (const auto& row : *result) out += json::to_string(row_json(row)) + "\n";
    return out;
  }

  // Gives two lines: the snapshot as JSON, then its canonical sync payload. `parent` is passed for
  // the entities that the test looks up beneath another one, such as a folder in its collection.
  std::string snapshot(DomainEntityType type, std::string_view ws, std::string_view id,
                       std::optional<std::string> parent = std::nullopt) {
    DomainEntityKey key = DomainEntityKey::make(type, ws, id);
    key.parent_entity_id = std::move(parent);
    auto s = bus->read_domain_snapshot(key);
    if (!s) return "error: " + s.error().message();
    // The branch is chosen at compile time for each alternative of the variant: one without a
    // serialize() method has no content to print and reads "tombstone".
    std::string out = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { v.serialize(); }) {
            return json::to_string(v.serialize());
          } else {
            return "tombstone";
          }
        },
        *s);
    // There are three outcomes to keep apart: the payload could not be made, the snapshot has
    // none, or there is one. Hence the two checks and the double dereference below.
    auto payload = sync::canonical_payload(*s);
    out += "\n";
    if (!payload) {
      out += "payload error";
    } else if (!*payload) {
      out += "no payload";
    } else {
      out += sync::canonical_text(**payload);
    }
    return out;
  }

  // Empty until SetUp has built the bus.
  std::unique_ptr<bus::CommandBus> bus;
};

// One long test, because the records build on each other: the saved SQL needs the connection's id,
// the requests need the collection's and the task needs the SSH connection's. The order of the
// sections is part of the golden text.
TEST_F(StoredForms, RecordsThroughTheStore) {
  GoldenText g;
  const models::Workspace ws =
      ok(bus::WorkspaceCommands(*bus).create_workspace_with_options("Golden", "test", "full_access"), "workspace");
  const std::string w = ws.id;
  g.add_json("Workspace", to_json(ws));
  (void)ok(bus::WorkspaceCommands(*bus).set_active_workspace(w), "activate");

  // Workspace variables and an environment.
  auto plain = ok(bus::WorkspaceCommands(*bus).workspace_variable_create(
                      w, input<models::WorkspaceVariableInput>(
                             R"({"key":"host","value":"api.example.test","description":"the host","sortOrder":1})")),
                  "variable");
  // No description or sortOrder is given here, so the golden text also shows what the record holds
  // when they are left out.
  auto secret = ok(bus::WorkspaceCommands(*bus).workspace_variable_create(
                       w, input<models::WorkspaceVariableInput>(
                              R"({"key":"token","value":"s3cret","isSecret":true,"isEnabled":false})")),
                   "secret variable");
  // A created variable takes a place of its own, spread out by its id: these get fixed ones.
  exec("UPDATE workspace_variables SET sort_order = CASE key WHEN 'host' THEN 1 ELSE 0 END");
  // Reads the variables again after the UPDATE, so that both records carry the fixed places.
  // Whatever is not the plain variable is stored in `secret`, which holds for exactly two
  // variables; a third would overwrite it.
  for (const auto& v : ok(bus::WorkspaceCommands(*bus).workspace_variables_list(w), "variables"))
    (v.id == plain.id ? plain : secret) = v;
  g.add_json("WorkspaceVariable plain", to_json(plain));
  g.add_json("WorkspaceVariable secret", to_json(secret));
  // The environment's id is needed twice: to create its variable, and later as the parent in that
  // variable's snapshot key.
  const auto env = ok(bus::WorkspaceCommands(*bus).workspace_environment_create(w, "Staging"), "environment");
  auto env_var = ok(bus::WorkspaceCommands(*bus).workspace_environment_variable_create(
                        w, env.id, input<models::WorkspaceVariableInput>(R"({"key":"host","value":"s.test"})")),
                    "environment variable");
  // The place is fixed in the table and, on the next line, in the record at hand, which is not
  // read back. Both must change together or the record and its row would disagree.
  exec("UPDATE workspace_environment_variables SET sort_order = 0");
  env_var.sort_order = 0;
  g.add_json("WorkspaceEnvironmentVariable", to_json(env_var));
  g.add_json("WorkspaceEnvironment list",
             models::to_json_array(ok(bus::WorkspaceCommands(*bus).workspace_environments_list(w), "environments")));

  // SSH connections: a private key with a passphrase reference, and a bare one.
  const auto ssh_key =
      ok(bus::SshCommands(*bus).save_ssh_connection(input<models::SshConnectionInput>(
             R"({"workspaceId":")" + w +
             R"(","name":"Build box","host":"build.example.internal","port":2222,"username":"deploy",)"
             R"("authKind":"private-key","keyPath":"/home/deploy/.ssh/id_ed25519","credentialRef":"ssh-ref-1"})")),
         "ssh key");
  // The port is left out, so the golden text shows what the store keeps for it.
  const auto ssh_none =
      ok(bus::SshCommands(*bus).save_ssh_connection(input<models::SshConnectionInput>(
             R"({"workspaceId":")" + w +
             R"(","name":"Open","host":"open.example.internal","username":"guest","authKind":"none"})")),
         "ssh none");
  // What a save returns and what the list returns come from different calls, so both are recorded.
  g.add_json("SshConnection saved key", to_json(ssh_key));
  g.add_json("SshConnection saved none", to_json(ssh_none));
  g.add_json("SshConnection list",
             models::to_json_array(ok(bus::SshCommands(*bus).list_ssh_connections(w), "ssh list")));

  // Database connections: PostgreSQL with TLS and a reference, SQLite with a file.
  const auto pg =
      ok(bus::DatabaseCommands(*bus).save_database_connection(input<models::DatabaseConnectionInput>(
             R"({"workspaceId":")" + w +
             R"(","name":"Orders","driver":"postgres","host":"db.example.internal","port":5432,)"
             R"("database":"orders","username":"app","sslMode":"verify-full","credentialRef":"database-password:)" +
             w +
             R"(:golden:1",)"
             R"("readOnly":true})")),
         "postgres");
  // SQLite has a file path in place of a host, port and user, which shows how those fields look
  // when they were not given.
  const auto lite =
      ok(bus::DatabaseCommands(*bus).save_database_connection(input<models::DatabaseConnectionInput>(
             R"({"workspaceId":")" + w + R"(","name":"Cache","driver":"sqlite","sqlitePath":"/data/cache.db"})")),
         "sqlite");
  // This record's credentialRef has the workspace id in its middle, as in
  // database-password:<id>:golden:1, so a generated id also occurs within a longer string.
  g.add_json("DatabaseConnection saved postgres", to_json(pg));
  g.add_json("DatabaseConnection saved sqlite", to_json(lite));
  g.add_json("DatabaseConnection list",
             models::to_json_array(ok(bus::DatabaseCommands(*bus).list_database_connections(w), "db list")));
  // Belongs to the PostgreSQL connection, whose generated id is spliced into the input.
  const auto saved_sql = ok(bus::DatabaseCommands(*bus).save_saved_sql(input<models::SavedSqlInput>(
                                R"({"workspaceId":")" + w + R"(","connectionId":")" + pg.id +
                                R"(","catalog":"orders","schema":"public","name":"Top","sql":"select 1"})")),
                            "saved sql");
  g.add_json("SavedSql", to_json(saved_sql));

  // API collection, folder and requests: one with every field, one bare.
  const auto col = ok(bus::ApiCommands(*bus).api_collection_create(w, "Orders"), "collection");
  g.add_json("ApiCollection", to_json(col));
  const auto folder =
      ok(bus::ApiCommands(*bus).api_collection_folder_create(w, col.id, std::nullopt, "Admin"), "folder");
  g.add_json("ApiCollectionFolder", to_json(folder));
  // authJson and body are JSON texts inside a JSON text, hence the escaped quotes. The last two
  // pieces use the raw string delimiter j because the scripts contain a parenthesis followed by a
  // quote, which would end a plain raw string too early.
  const auto rich_request = ok(
      bus::ApiCommands(*bus).save_api_request(input<models::ApiRequestInput>(
          R"({"workspaceId":")" + w + R"(","name":"Create order","collectionId":")" + col.id +
          R"(","parentFolderId":")" + folder.id +
          R"(","authJson":"{\"type\":\"bearer\",\"token\":\"{{token}}\"}","method":"POST",)"
          R"("url":"https://{{host}}/orders","headers":[{"key":"Accept","value":"application/json","enabled":true},)"
          R"({"key":"X-Off","value":"1","enabled":false}],"query":[{"key":"dry","value":"1","enabled":true}],)"
          R"j("body":"{\"a\":1}","bodyKind":"json","timeoutMs":5000,"preRequestScript":"ostrel.variables.set('a','b')",)j"
          R"j("postResponseScript":"ostrel.test('ok', () => {})","scriptSchemaVersion":1})j")),
      "rich request");
  // No folder, auth, body, timeout or scripts: the counterpart of the request above, showing how
  // absent fields are stored and written.
  const auto bare_request = ok(bus::ApiCommands(*bus).save_api_request(input<models::ApiRequestInput>(
                                   R"({"workspaceId":")" + w + R"(","name":"Ping","collectionId":")" + col.id +
                                   R"(","method":"GET","url":"https://example.test/ping","headers":[],"query":[],)"
                                   R"("bodyKind":"none"})")),
                               "bare request");
  g.add_json("ApiSavedRequest rich", to_json(rich_request));
  g.add_json("ApiSavedRequest bare", to_json(bare_request));

  // An SSH task with one step.
  const auto task = ok(bus::SshCommands(*bus).save_ssh_task(input<models::SshTaskSaveInput>(
                           R"({"workspaceId":")" + w +
                           R"(","name":"Deploy","description":"ship it","defaultConnectionId":")" + ssh_key.id +
                           R"(","steps":[{"name":"list","stepType":"command","position":0,"enabled":true,)"
                           R"("configVersion":1,"configJson":{"command":"ls -la"}}]})")),
                       "task");
  g.add_json("SshTaskDetail", to_json(task));

  // The stored rows.
  g.add("rows workspaces", rows("SELECT * FROM workspaces WHERE name = 'Golden'"));
  // With the places fixed above, token (0) comes before host (1). The other multi-row queries sort
  // by name, key or position, as generated ids would give a different order on each run.
  g.add("rows workspace_variables", rows("SELECT * FROM workspace_variables ORDER BY sort_order, key"));
  g.add("rows workspace_environments", rows("SELECT * FROM workspace_environments ORDER BY name"));
  g.add("rows workspace_environment_variables", rows("SELECT * FROM workspace_environment_variables ORDER BY key"));
  g.add("rows connections", rows("SELECT * FROM connections ORDER BY name"));
  // The join is there for sorting by the connection's name. Selecting s.* keeps the columns of the
  // connections table out of the section.
  g.add("rows ssh_connections",
        rows("SELECT s.* FROM ssh_connections s JOIN connections c ON c.id = s.connection_id ORDER BY c.name"));
  // Sorted by connection name, so the SQLite row (Cache) comes before the PostgreSQL one (Orders).
  g.add("rows database_connections",
        rows("SELECT d.* FROM database_connections d JOIN connections c ON c.id = d.connection_id ORDER BY c.name"));
  g.add("rows saved_sql", rows("SELECT * FROM saved_sql ORDER BY name"));
  // The filter keeps the section to the collection made here, whatever else the table may hold.
  g.add("rows api_collections", rows("SELECT * FROM api_collections WHERE name = 'Orders'"));
  g.add("rows api_collection_folders", rows("SELECT * FROM api_collection_folders ORDER BY name"));
  g.add("rows api_requests", rows("SELECT * FROM api_requests ORDER BY name"));
  g.add("rows ssh_task", rows("SELECT * FROM ssh_task ORDER BY name"));
  g.add("rows ssh_task_step", rows("SELECT * FROM ssh_task_step ORDER BY position"));
  // SQL promises no row order without ORDER BY, so a test that made a second binding would have to
  // add one.
  g.add("rows ssh_task_local_binding", rows("SELECT * FROM ssh_task_local_binding"));

  // Domain snapshots and their sync payloads.
  g.add("snapshot workspace", snapshot(DomainEntityType::Workspace, w, w));
  g.add("snapshot workspace variable", snapshot(DomainEntityType::WorkspaceVariable, w, plain.id));
  // Taken next to the plain variable, so the golden text shows how a secret one differs in the
  // snapshot and in the payload.
  g.add("snapshot secret variable", snapshot(DomainEntityType::WorkspaceVariable, w, secret.id));
  g.add("snapshot environment", snapshot(DomainEntityType::WorkspaceEnvironment, w, env.id));
  // The key names the environment as parent, not just the workspace.
  g.add("snapshot environment variable",
        snapshot(DomainEntityType::WorkspaceEnvironmentVariable, w, env_var.id, env.id));
  g.add("snapshot ssh connection", snapshot(DomainEntityType::Connection, w, ssh_key.id));
  g.add("snapshot database connection", snapshot(DomainEntityType::Connection, w, pg.id));
  g.add("snapshot sqlite connection", snapshot(DomainEntityType::Connection, w, lite.id));
  g.add("snapshot api collection", snapshot(DomainEntityType::ApiCollection, w, col.id));
  g.add("snapshot api folder", snapshot(DomainEntityType::ApiFolder, w, folder.id, col.id));
  // The parent is the collection, although the request lies in the folder Admin.
  g.add("snapshot api request", snapshot(DomainEntityType::ApiRequest, w, rich_request.id, col.id));
  g.add("snapshot ssh task", snapshot(DomainEntityType::SshTask, w, task.task.id));
  // A failed save leaves a default task, and indexing its empty step list would be undefined. The
  // section is then left out and the golden comparison shows the gap.
  if (!task.steps.empty())
    g.add("snapshot ssh task step", snapshot(DomainEntityType::SshTaskStep, w, task.steps[0].id, task.task.id));

  // The exported bundle, with and without local paths.
  auto exported = [&](bool keep_local_paths) {
    // Each call exports the same workspace anew, with the flag as the one difference between the
    // two sections.
    bus::workspace_bundle::WorkspaceBundleOptions options;
    options.keep_local_paths = keep_local_paths;
    auto r = bus::BundleCommands(*bus).workspace_bundle_export_with_options(w, std::move(options));
    // The suggested file name comes first, on a line of its own, so a change in it is seen too.
    return r ? r->file_name + "\n" + r->content : "error: " + r.error().message();
  };
  // The records above hold two local paths, /home/deploy/.ssh/id_ed25519 and /data/cache.db, which
  // give the flag something to act on.
  g.add("bundle", exported(false));
  g.add("bundle with local paths", exported(true));

  // The MCP tools that return these records.
  auto adapter = std::make_shared<mcp::LocalCommandBusAdapter>(bus->clone());
  // The server works on a clone of the bus, so the fixture keeps its own.
  mcp::McpServer server(adapter);
  // Builds the params of an MCP tool call, the tool's name and its arguments, and hands them
  // straight to the server without a transport. Arguments that do not parse are reported and
  // replaced by an empty object.
  auto tool = [&](std::string_view name, std::string args = "{}") {
    Value params = Value::object();
    params.insert("name", Value(std::string(name)));
    auto parsed_args = json::parse(args);
    EXPECT_TRUE(parsed_args.has_value()) << args;
    params.insert("arguments", parsed_args ? *parsed_args : Value::object());
    auto r = server.call_tool(&params);
    // A protocol error, with its code, is kept apart from a tool that ran and reported an error
    // through isError. For the latter the whole result is printed, as the message is not in
    // structuredContent alone.
    if (!r) return "rpc error " + std::to_string(r.error().code) + " " + r.error().message;
    const Value& structured = (*r)["structuredContent"];
    return (*r)["isError"] == Value(true) ? "tool error " + json::to_string(*r) : json::to_string(structured);
  };
  // The calls with {} name no workspace; the one this test made active at its start is the one it
  // expects them to concern.
  g.add("mcp ostrel.workspace.current", tool("ostrel.workspace.current"));
  g.add("mcp ostrel.workspace.list_variables", tool("ostrel.workspace.list_variables"));
  g.add("mcp ostrel.connection.list", tool("ostrel.connection.list"));
  g.add("mcp ostrel.ssh.list_connections", tool("ostrel.ssh.list_connections"));
  g.add("mcp ostrel.db.list_connections", tool("ostrel.db.list_connections"));
  g.add("mcp ostrel.api.list_collections", tool("ostrel.api.list_collections"));
  g.add("mcp ostrel.api.list_requests", tool("ostrel.api.list_requests"));
  // The rich request is fetched, so the section covers the headers, query, body and scripts.
  g.add("mcp ostrel.api.get_request", tool("ostrel.api.get_request", R"({"requestId":")" + rich_request.id + "\"}"));
  g.add("mcp ostrel.api.list_environments", tool("ostrel.api.list_environments"));
  g.add("mcp ostrel.ssh.list_tasks", tool("ostrel.ssh.list_tasks"));
  g.add("mcp ostrel.ssh.get_task", tool("ostrel.ssh.get_task", R"({"taskId":")" + task.task.id + "\"}"));

  // Ids and times are replaced in one pass over the finished text, just before the comparison.
  expect_golden("stored_forms.txt", normalized(g.text()));
}

}  // namespace
}  // namespace ostrel::records_golden
