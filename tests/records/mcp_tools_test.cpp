// The MCP server as agents see it: every tool's definition as tools/list gives it, and the
// results and error texts of the tools that create and change saved connections and
// requests, through a real bus on an in-memory database. A call's timing metadata is left
// out, and the confirmation texts (random per call) become <confirmation>, their
// fingerprints <fingerprint>.
#include <gtest/gtest.h>

#include <regex>

#include "golden.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/server.hpp"

namespace ostrel::records_golden {
namespace {

namespace models = core::models;
using json::Value;

// Unwraps a bus result for the setup steps. A failure is reported with EXPECT, which does not stop
// the test, and a default T is handed back, so after a failed step the later calls run with empty
// ids and more differences follow from the first one. The result is taken by value so that its
// content can be moved out.
template <class T>
T ok(core::Result<T> r, std::string_view what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

// Builds a command's input record from JSON text through the record's own reader. Parsing and
// reading are checked separately, so the report tells malformed text from text the reader refuses.
// Callers must name T, which cannot be deduced from a string.
template <class T>
T input(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = json::read_as<T>(v ? *v : Value());
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

class McpTools : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so each one starts with a bus of its own.
  // A failed ASSERT here is fatal and keeps the test body from running, which is why the body can
  // dereference bus without a check.
  void SetUp() override {
    auto built = mcp::LocalCommandBusAdapter::unified_command_bus(mcp::StorageMode::Ephemeral);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    bus = std::make_unique<bus::CommandBus>(std::move(*built));
  }

  // The call's result without its `_meta` (it holds the duration).
  static std::string call(const mcp::McpServer& server, std::string_view name, const std::string& args) {
    // The parameters take the shape of a tools/call request: the tool's name beside its arguments.
    Value params = Value::object();
    params.insert("name", Value(std::string(name)));
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    // The arguments may be any JSON value, not just an object; the case with [] reaches the server
    // as an array. Text that does not parse is reported above and replaced by an empty object, so
    // the call still gives a section.
    params.insert("arguments", parsed ? *parsed : Value::object());
    auto r = server.call_tool(&params);
    // A call can fail in two ways. An error at protocol level has no result and is written as its
    // code and message, without the masking below. A refusal that arrives inside a result goes on
    // as JSON like a success.
    if (!r) return "rpc error " + std::to_string(r.error().code) + " " + r.error().message;
    // The result is rebuilt member by member because the duration differs from run to run. Only a
    // _meta at the top level is dropped; one nested deeper would stay in the text.
    Value out = Value::object();
    for (const auto& member : r->as_object())
      if (member.key != "_meta") out.insert(std::string(member.key.view()), member.value);
    // Matches capitals or underscores, a colon and eight hex digits, and keeps the part before the
    // colon: DELETE:0a1b2c3d becomes DELETE:<confirmation>. The digit count is fixed, so a longer
    // code would leave its remaining digits in the text and the comparison would fail on each run.
    static const std::regex confirmation("([A-Z_]+):[0-9a-fA-F]{8}");
    // Between the name and the digits one to eight characters that are not hex may stand. That
    // covers the three of plain JSON (quote, colon, quote) and the five of JSON held inside a
    // string, where both quotes are escaped. The group keeps them, and just the eight digits are
    // replaced.
    static const std::regex fingerprint("(payloadFingerprint[^0-9a-fA-F]{1,8})[0-9a-fA-F]{8}");
    return std::regex_replace(std::regex_replace(json::to_string(out), confirmation, "$1:<confirmation>"), fingerprint,
                              "$1<fingerprint>");
  }

  // Held by pointer because the bus does not exist until SetUp has built it.
  std::unique_ptr<bus::CommandBus> bus;
};

// Setup, calls and comparison form one sequence on one database. Earlier calls change what later
// ones see, and ids are numbered by first appearance, so adding or moving a call can alter
// sections far below it.
TEST_F(McpTools, DefinitionsAndConnectionAndRequestCalls) {
  GoldenText g;
  // The server works through a clone of the bus, while the records below are saved through the bus
  // itself. The cases then name those records by id, so both must reach the same data.
  auto adapter = std::make_shared<mcp::LocalCommandBusAdapter>(bus->clone());
  {
    // The definitions are read before any workspace or connection exists. This server ends with
    // the block; the calls below use another one on the same adapter.
    mcp::McpServer server(adapter);
    const Value listed = server.list_tools();
    for (const auto& tool : listed.find("tools")->as_array())
      g.add_json("tool " + tool.find("name")->as_string(), tool);
  }

  // Cases such as {"name":"A"} carry no workspaceId, so a workspace is created and made active
  // before any of them runs.
  const models::Workspace ws =
      ok(bus::WorkspaceCommands(*bus).create_workspace_with_options("Tools", "dev", std::nullopt), "workspace");
  const std::string w = ws.id;
  (void)ok(bus::WorkspaceCommands(*bus).set_active_workspace(w), "activate");
  // The reference contains the workspace's generated id, so it cannot be a literal in the cases.
  // The postgres connection is saved with it, and two cases pass it again: one with another host,
  // one with the same host and port. The golden file thus holds the answer to both.
  const std::string ref = "database-password:" + w + ":tools:1";
  const auto pg = ok(bus::DatabaseCommands(*bus).save_database_connection(input<models::DatabaseConnectionInput>(
                         R"({"workspaceId":")" + w +
                         R"(","name":"Orders","driver":"postgres","host":"db.example.internal","port":5432,)"
                         R"("database":"orders","username":"app","sslMode":"verify-full","credentialRef":")" +
                         ref + "\"}")),
                     "postgres");
  // The sqlite connection gives a file path and no host, port or credential, so updates are tried
  // on both kinds of connection.
  const auto lite =
      ok(bus::DatabaseCommands(*bus).save_database_connection(input<models::DatabaseConnectionInput>(
             R"({"workspaceId":")" + w + R"(","name":"Cache","driver":"sqlite","sqlitePath":"/data/c.db"})")),
         "sqlite");
  const auto key = ok(bus::SshCommands(*bus).save_ssh_connection(input<models::SshConnectionInput>(
                          R"({"workspaceId":")" + w +
                          R"(","name":"Build","host":"build.example.internal","port":2222,"username":"deploy",)"
                          R"("authKind":"private-key","keyPath":"/keys/id","credentialRef":"ssh-ref-1"})")),
                      "ssh key");
  // Unlike the key connection, this one leaves out the port, the key path and the credential
  // reference, so its later update starts from defaults.
  const auto open = ok(bus::SshCommands(*bus).save_ssh_connection(input<models::SshConnectionInput>(
                           R"({"workspaceId":")" + w +
                           R"(","name":"Open","host":"open.example.internal","username":"guest","authKind":"none"})")),
                       "ssh none");
  const auto col = ok(bus::ApiCommands(*bus).api_collection_create(w, "Orders"), "collection");

  mcp::McpServer server(adapter);
  // The arguments are an owned string because many are put together from ids known only at run
  // time; the tool names are literals, so a view is enough.
  struct Case {
    std::string_view tool;
    std::string args;
  };
  // Each of these fragments is one key with its value and no braces, so a case can add further
  // keys. "{" + pg_id + R"(,"port":"x"})" gives {"connectionId":"...","port":"x"}.
  const std::string pg_id = R"("connectionId":")" + pg.id + "\"";
  const std::string lite_id = R"("connectionId":")" + lite.id + "\"";
  const std::string key_id = R"("connectionId":")" + key.id + "\"";
  const std::string open_id = R"("connectionId":")" + open.id + "\"";
  const std::string col_id = R"("collectionId":")" + col.id + "\"";
  // The table runs from top to bottom and the order is part of the test. The database and SSH
  // groups each end with list_connections, which records what the creates, updates and deletes
  // before it left behind. The ports 0 and 65536 lie just outside the range 1 to 65535. Where a
  // case has several things wrong, its recorded message also shows which one is reported first.
  const Case cases[] = {
      // Creating database connections.
      {"ostrel.db.create_connection", "[]"},
      {"ostrel.db.create_connection", R"({"bogus":1,"zz":2})"},
      {"ostrel.db.create_connection", "{}"},
      {"ostrel.db.create_connection", R"({"name":" "})"},
      {"ostrel.db.create_connection", R"({"name":"A"})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"sqlite","sqlitePath":5})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"sqlite","sqlitePath":null})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","credentialRef":5})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","credentialRef":"x","password":"p"})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","password":7})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","host":5})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","port":"5432"})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","port":0})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","port":65536})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","host":"h","port":1,"credentialRef":"x"})"},
      {"ostrel.db.create_connection",
       R"({"name":"A","driver":"postgres","host":"other","port":5432,"credentialRef":")" + ref + "\"}"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","database":5})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","username":false})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","sslMode":1})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","readOnly":"yes"})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"postgres","workspaceId":5})"},
      {"ostrel.db.create_connection",
       R"({"name":"Shared","driver":"postgres","host":"db.example.internal","port":5432,"credentialRef":")" + ref +
           "\","
           R"("database":"orders","username":"ro","sslMode":"require","readOnly":true})"},
      {"ostrel.db.create_connection", R"({"name":"File","driver":"sqlite","sqlitePath":"/data/f.db","sslMode":""})"},
      // Updating and deleting them.
      {"ostrel.db.update_connection", "{}"},
      {"ostrel.db.update_connection", R"({"connectionId":" "})"},
      {"ostrel.db.update_connection", R"({"connectionId":"missing"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"workspaceId":" "})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"credentialRef":"x"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"sslMode":5})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"readOnly":null})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"port":"x"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"host":"moved.example.internal"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"name":"Orders 2","sslMode":null,"readOnly":true})"},
      {"ostrel.db.update_connection", "{" + lite_id + R"(,"sqlitePath":"/data/d.db","database":null})"},
      {"ostrel.db.update_connection", "{" + lite_id + R"(,"sqlitePath":7})"},
      {"ostrel.db.delete_connection", "{" + lite_id + R"(,"name":"x"})"},
      {"ostrel.db.list_connections", "{}"},
      // SSH connections.
      {"ostrel.ssh.create_connection", "{}"},
      {"ostrel.ssh.create_connection", R"({"name":"S"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":5})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","credentialRef":5})"},
      {"ostrel.ssh.create_connection",
       R"({"name":"S","host":"h","username":"u","authKind":"password","credentialRef":"r","secret":"s"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","port":0})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","port":"22"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","keyPath":5})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","keyPath":null})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","unknown":1})"},
      {"ostrel.ssh.create_connection",
       R"({"name":"Keyed","host":"k.example.internal","port":2200,"username":"u","authKind":"private-key",)"
       R"("keyPath":" /keys/k ","credentialRef":"ssh-ref-1"})"},
      {"ostrel.ssh.create_connection", R"({"name":"Bare","host":"b","username":"u","authKind":"none","keyPath":""})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"port":null})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"authKind":5})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"keyPath":5})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"credentialRef":"x"})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"port":2223})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"keyPath":null,"authKind":"password","name":"B2"})"},
      {"ostrel.ssh.update_connection", "{" + open_id + R"(,"host":"moved","keyPath":"/k"})"},
      {"ostrel.ssh.delete_connection", R"({"connectionId":"missing"})"},
      {"ostrel.ssh.list_connections", "{}"},
      // Saved API requests and ad-hoc sends (refused before anything is sent).
      {"ostrel.api.create_request", "{}"},
      {"ostrel.api.create_request", R"({"name":"R"})"},
      {"ostrel.api.create_request", R"({"name":"R","method":"GET"})"},
      {"ostrel.api.create_request", "{" + col_id + R"(,"name":"R","method":"GET","url":"http://x/","bodyKind":5})"},
      {"ostrel.api.create_request", "{" + col_id + R"(,"name":"R","method":"GET","url":"http://x/","body":5})"},
      {"ostrel.api.create_request", "{" + col_id + R"(,"name":"R","method":"GET","url":"http://x/","extra":5})"},
      {"ostrel.api.create_request",
       "{" + col_id +
           R"(,"name":"R","method":"POST","url":"http://x/?token=abc",)"
           R"("body":"a=1","bodyKind":"form-urlencoded","headers":{"Authorization":"Bearer t"}})"},
      {"ostrel.api.create_request",
       "{" + col_id + R"(,"name":"F","method":"POST","url":"http://x/","bodyKind":"form"})"},
      {"ostrel.api.create_request", "{" + col_id + R"(,"name":"J","method":"GET","url":"http://x/j","bodyKind":""})"},
      {"ostrel.api.update_request", "{}"},
      {"ostrel.api.update_request", R"({"requestId":"missing"})"},
      {"ostrel.api.send_request", R"({"method":"GET","url":"http://127.0.0.1:9/","bodyKind":5})"},
      {"ostrel.api.send_request", R"({"method":"GET","url":"http://127.0.0.1:9/","body":[]})"},
      {"ostrel.api.send_request", R"({"method":"GET","bodyKind":"text"})"},
      {"ostrel.api.send_request", R"({"method":"GET","url":"http://127.0.0.1:9/","timeoutMs":-1})"},
      {"ostrel.api.send_request", R"({"url":"u","sslMode":"x"})"},
      // The record fields a tool does not take stay refused.
      {"ostrel.api.send_request", R"({"method":"GET","url":"u","authJson":"{}"})"},
      {"ostrel.api.send_request", R"({"method":"GET","url":"u","preRequestScript":"x"})"},
      {"ostrel.api.send_request", R"({"method":"GET","url":"u","collectionId":"x"})"},
      {"ostrel.api.create_request", R"({"name":"R","method":"GET","url":"u","timeoutMs":5})"},
      {"ostrel.api.create_request", R"({"name":"R","method":"GET","url":"u","preRequestScript":"x"})"},
      {"ostrel.api.create_request", R"({"name":"R","method":"GET","url":"u","temporaryVariables":[]})"},
      {"ostrel.db.create_connection", R"({"name":"A","driver":"sqlite","id":"mine"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"id":"mine"})"},
      {"ostrel.db.update_connection", "{" + pg_id + R"(,"credentialLabel":"x"})"},
      {"ostrel.ssh.create_connection", R"({"name":"S","host":"h","username":"u","authKind":"none","id":"mine"})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"secret":"s"})"},
      {"ostrel.ssh.update_connection", "{" + key_id + R"(,"id":"mine"})"},
      {"ostrel.db.delete_connection", "{" + lite_id + R"(,"sslMode":"require"})"},
  };
  // The arguments are part of the section name, so two calls of one tool stay apart. Generated ids
  // inside them are masked later together with the results.
  for (const auto& c : cases) g.add("call " + std::string(c.tool) + " " + c.args, call(server, c.tool, c.args));

  // The updates of a saved request: the body kind given, the stored one kept, and record
  // fields the tool does not take refused.
  for (const auto& r : ok(bus::ApiCommands(*bus).list_saved_api_requests(w), "requests")) {
    // The object is left open on purpose. Each piece below closes it, as in
    // {"requestId":"...","bodyKind":7}, and the final read adds just the brace.
    const std::string id = R"({"requestId":")" + r.id + "\"";
    // The five updates run in turn on the same request, so the rename, which gives no body kind,
    // meets whatever the xml update stored. The list of requests was fetched before the loop, so
    // the section names keep the old name after the rename.
    for (const std::string& more :
         {std::string(R"(,"bodyKind":7})"), std::string(R"(,"bodyKind":"xml","body":"<a/>"})"),
          std::string(R"(,"name":"Renamed"})"), std::string(R"(,"postResponseScript":"x"})"),
          std::string(R"(,"scriptSchemaVersion":2})")})
      g.add("call ostrel.api.update_request " + r.name + more, call(server, "ostrel.api.update_request", id + more));
    // Reading the request after its updates records their joint effect, including whether a
    // refused one changed anything.
    g.add("call ostrel.api.get_request " + r.name, call(server, "ostrel.api.get_request", id + "}"));
  }

  // The ids are masked over the whole text at once. One id therefore gets the same number wherever
  // it appears, and a reader can follow a connection from its creation to its update. Masking each
  // section alone would start again at <id1> every time.
  expect_golden("mcp_tools.txt", normalized(g.text()));
}

}  // namespace
}  // namespace ostrel::records_golden
