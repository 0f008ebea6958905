// Exporting a stored collection: the native, Postman and OpenAPI documents with secrets
// scrubbed, checked by re-import, by Postman's own runner against a loopback server, by two
// YAML readers against the JSON form, and by two OpenAPI validators.
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/text.hpp"

#include "exchange/yaml_reader.hpp"
#include "local_server.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/openapi_export.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::http::testing {
namespace {

// Stored in every secret place of the fixture; no exported byte may hold it.
constexpr std::string_view kCanary = "CANARY-7f3a91";

std::string canary() { return std::string(kCanary); }

std::string pem() { return "-----BEGIN PRIVATE KEY-----\nMIIEv" + canary() + "Q\n-----END PRIVATE KEY-----"; }

fs::path node_modules() { return fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules"; }

// Outside CI a missing tool skips; under CI it fails.
bool tool_missing(const fs::path& path) {
  if (fs::exists(path)) return false;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "missing (scripts/test.sh installs it): " << path;
  } else {
    std::cerr << "skipping: " << path << " is not installed (scripts/test.sh installs it)\n";
  }
  return true;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

ApiRequestInput input_of(const core::models::ApiSavedRequest& r) {
  ApiRequestInput in;
  in.workspace_id = r.workspace_id;
  in.name = r.name;
  in.method = r.method;
  in.url = r.url;
  in.headers = json::read_as<std::vector<KeyValue>>(json::parse(r.headers_json).value()).value();
  in.query = json::read_as<std::vector<KeyValue>>(json::parse(r.query_json).value()).value();
  in.body = r.body;
  in.body_kind = r.body_kind;
  in.auth_json = r.auth_json;
  return in;
}

class CollectionExport : public SendFixture {
 protected:
  void SetUp() override {
    server_.server().Get(R"(/users/(\d+)(/orders)?)", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_header("X-Request-Id", "12");
      res.set_header("X-Auth-Token", canary());
      res.set_content(R"({"id":7,"tags":["a"],"password":")" + canary() + R"("})", "application/json; charset=utf-8");
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      std::string target = req.target;
      if (target.ends_with('?')) target.pop_back();
      targets_.push_back(req.method + " " + target);
      res.status = req.path == "/missing" ? 404 : 200;
      res.set_content("ok", "text/plain");
    };
    // Responses whose previews carry secrets of their own.
    server_.server().Get(R"(/leak/(text|pem|json))", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      const std::string what = req.matches[1];
      if (what == "text") res.set_content("token=" + canary() + "\nstatus=ok\n", "text/plain");
      if (what == "pem") res.set_content("key:\n" + pem() + "\nstatus=ok\n", "text/plain");
      if (what == "json") res.set_content(R"({"apiKey":")" + canary() + R"(","id":1})", "application/json");
    });
    for (const char* pattern : {"/login", "/items/.*", "/missing", "/runner/.*"}) {
      server_.server().Post(pattern, echo);
      server_.server().Put(pattern, echo);
      server_.server().Get(pattern, echo);
      server_.server().Delete(pattern, echo);
    }
    server_.start();
    base_ = server_.base();

    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "c1", "Orders API");
    exec(*conn, "UPDATE api_collections SET description = '  Notes ' WHERE id = 'c1'");
    insert_folder(*conn, "ws", "c1", "f1", std::nullopt, "Users", 0);
    insert_folder(*conn, "ws", "c1", "f2", "f1", "Admin", 1);
    insert_collection(*conn, "ws", "other", "Other");

    auto add = [&](const RequestRow& row) { insert_request(*conn, row); };
    add({.id = "r1",
         .workspace_id = "ws",
         .collection_id = "c1",
         .parent_folder_id = "f1",
         .name = "Get user",
         .sort_order = 0,
         .auth_json = R"({"type":"bearer","token":")" + canary() + R"("})",
         .url = base_ + "/users/7?verbose=true",
         .headers_json = R"([{"key":"X-Trace","value":"{{trace}}","enabled":true},)"
                         R"({"key":"X-Api-Key","value":")" +
                         canary() + R"(","enabled":true}])",
         .body_kind = "none",
         .pre_request_script = "console.log('hi');\nconsole.log('bye');\n"});
    add({.id = "r2",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Login",
         .sort_order = 1,
         .method = "POST",
         .url = base_ + "/login",
         .body = R"([{"key":"username","value":"amy","enabled":true},{"key":"password","value":")" + canary() +
                 R"(","enabled":true}])",
         .body_kind = "form-urlencoded"});
    add({.id = "r3",
         .workspace_id = "ws",
         .collection_id = "c1",
         .parent_folder_id = "f2",
         .name = "Put item",
         .auth_json = R"({"type":"basic","username":"amy","password":")" + canary() + R"("})",
         .method = "PUT",
         .url = base_ + "/items/:itemId",
         .query_json = R"([{"key":"access_token","value":")" + canary() + R"(","enabled":true}])",
         .body = R"({"token":")" + canary() + R"(","count":2,"price":1.50})",
         .body_kind = "json",
         .settings_json = R"({"timeoutMs":5000})",
         .post_response_script = "pm.test('ok', () => {});"});
    add({.id = "r4",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Secret URL",
         .sort_order = 2,
         .auth_json = R"({"type":"api-key","key":"X-Key","value":")" + canary() + R"(","addTo":"header"})",
         .url = "https://amy:" + canary() + "@api.test/search?api_key=" + canary() + "&q=x",
         .body_kind = "none"});
    add({.id = "r5",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Orders",
         .sort_order = 3,
         .url = base_ + "/users/7/orders",
         .body_kind = "none"});
    add({.id = "r6",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Orders again",
         .sort_order = 4,
         .method = "Get",
         .url = base_ + "/users/7/orders"});
    add({.id = "r7",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Tunnel",
         .sort_order = 5,
         .method = "CONNECT",
         .url = base_ + "/users/7/orders"});
    add({.id = "gone",
         .workspace_id = "ws",
         .collection_id = "c1",
         .name = "Deleted",
         .url = base_ + "/x?token=" + canary(),
         .deleted_at = std::string(kTime)});
    add({.id = "elsewhere",
         .workspace_id = "ws",
         .collection_id = "other",
         .name = "Other collection",
         .url = base_ + "/x"});
  }

  static void exec(Connection& c, const std::string& sql) { ASSERT_TRUE(c.execute(sql)); }

  core::models::ApiSavedRequest stored(const std::string& id) {
    auto all = api.list_saved_requests("ws").value();
    for (auto& r : all) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no request " << id;
    return {};
  }

  // Sends the stored request as the send path does: auth applied, nothing resolved.
  void send(const std::string& id) {
    auto input = api.materialize_auth(input_of(stored(id)));
    ASSERT_TRUE(input) << input.error().message();
    auto response = api.send_cancellable_with_secrets(std::move(*input), core::CancelToken{}, {});
    ASSERT_TRUE(response) << response.error().message();
  }

  std::vector<core::models::WorkspaceEnvironment> environments() const {
    return {{.id = "e1",
             .name = "Dev",
             .is_active = true,
             .variables = {{.key = "host", .value = "127.0.0.1"},
                           {.key = "apiToken", .value = canary()},
                           {.key = "pin", .value = canary(), .is_secret = true}}}};
  }

  LocalServer server_;
  std::string base_;
  std::vector<std::string> targets_;
};

TEST_F(CollectionExport, NativeAndPostmanDocumentsRoundTripWithoutSecrets) {
  ASSERT_OK_AND_ASSIGN(exchange::NormalizedCollection tree, exchange::export_tree(api, "ws", "c1"));
  std::vector<std::string> names;
  for (const auto& r : tree.requests) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Login", "Secret URL", "Orders", "Orders again", "Tunnel", "Get user",
                                             "Put item"}));

  ASSERT_OK_AND_ASSIGN(auto native,
                       exchange::export_collection_exchange(api, "ws", "c1", ApiCollectionExportFormat::Ostrel));
  EXPECT_EQ(native.file_name, "Orders-API.ostrel.json");
  EXPECT_EQ(native.media_type, "application/json");
  EXPECT_TRUE(native.content.starts_with("{\n  \"collection\": {\n    \"description\": \"  Notes \","));
  EXPECT_TRUE(native.content.ends_with("\n  \"format\": \"ostrel.collection\",\n  \"version\": 1\n}"));
  ASSERT_OK_AND_ASSIGN(auto native_back, exchange::decode(native.content));
  EXPECT_EQ(native_back.collection, tree);

  ASSERT_OK_AND_ASSIGN(auto postman_doc,
                       exchange::export_collection_exchange(api, "ws", "c1", ApiCollectionExportFormat::Postman));
  EXPECT_EQ(postman_doc.file_name, "Orders-API.postman_collection.json");
  ASSERT_OK_AND_ASSIGN(auto postman_back, exchange::decode(postman_doc.content));
  EXPECT_EQ(postman_back.preview.format, "postman");
  EXPECT_EQ(postman_back.preview.warnings,
            (std::vector<std::string>{"postmanUnsupported", "redactedValues", "scriptCompatibility"}));
  // Folders are renumbered and items re-sorted; every request comes back with its contents.
  ASSERT_EQ(postman_back.collection.requests.size(), tree.requests.size());
  ASSERT_EQ(postman_back.collection.folders.size(), tree.folders.size());
  for (const auto& original : tree.requests) {
    auto it = std::ranges::find(postman_back.collection.requests, original.name, &exchange::NormalizedRequest::name);
    ASSERT_NE(it, postman_back.collection.requests.end()) << original.name;
    EXPECT_EQ(it->method, core::text::ascii_upper(original.method));
    EXPECT_EQ(it->url, original.url);
    EXPECT_EQ(it->headers, original.headers);
    EXPECT_EQ(it->query, original.query);
    EXPECT_EQ(it->body_kind, original.body_kind);
    EXPECT_EQ(json::parse(it->auth_json).value(), json::parse(original.auth_json).value()) << original.name;
    EXPECT_EQ(json::parse(it->settings_json).value(), json::parse(original.settings_json).value());
    EXPECT_EQ(it->pre_request_script, original.pre_request_script);
    EXPECT_EQ(it->post_response_script, original.post_response_script);
    if (original.body_kind == "form-urlencoded") {
      EXPECT_EQ(json::parse(it->body.value()).value(), json::parse(original.body.value()).value());
    } else if (original.body) {
      EXPECT_EQ(it->body, original.body) << original.name;
    }
  }
  for (const auto* doc : {&native, &postman_doc}) {
    EXPECT_EQ(doc->content.find(kCanary), std::string::npos) << doc->content;
    EXPECT_EQ(doc->content.find("Deleted"), std::string::npos);
    EXPECT_EQ(doc->content.find("Other collection"), std::string::npos);
  }

  EXPECT_ERROR(exchange::export_collection_exchange(api, "ws", "c1", ApiCollectionExportFormat::Yaml),
               "VALIDATION_ERROR", "invalid exchange export format");
  EXPECT_ERROR(exchange::export_collection_exchange(api, " ", "c1", ApiCollectionExportFormat::Ostrel),
               "VALIDATION_ERROR", "workspace id cannot be empty");
  EXPECT_ERROR(exchange::export_collection_exchange(api, "ws", "nope", ApiCollectionExportFormat::Ostrel), "NOT_FOUND",
               "api collection");
  auto conn = files.db.acquire().value();
  exec(*conn, "UPDATE api_requests SET auth_json = 'nope' WHERE id = 'r5'");
  EXPECT_EQ(exchange::export_collection_exchange(api, "ws", "c1", ApiCollectionExportFormat::Postman).error().code(),
            "SERIALIZATION_ERROR");
}

// A form-urlencoded request whose body is a text (which saving accepts) leaves the Postman
// file as that raw text, named in the warnings; the other formats and the re-import keep it.
TEST_F(CollectionExport, PostmanExportKeepsAFormBodySavedAsText) {
  auto conn = files.db.acquire().value();
  insert_collection(*conn, "ws", "forms", "Forms");
  insert_request(*conn, {.id = "t1",
                         .workspace_id = "ws",
                         .collection_id = "forms",
                         .name = "Form as text",
                         .method = "POST",
                         .url = base_ + "/login",
                         .body = "user=amy&lang=en",
                         .body_kind = "form-urlencoded"});
  insert_request(*conn, {.id = "t2",
                         .workspace_id = "ws",
                         .collection_id = "forms",
                         .name = "Form as rows",
                         .sort_order = 1,
                         .method = "POST",
                         .url = base_ + "/login",
                         .body = R"([{"key":"user","value":"amy","enabled":true}])",
                         .body_kind = "form-urlencoded"});
  ASSERT_OK_AND_ASSIGN(auto doc,
                       exchange::export_collection_exchange(api, "ws", "forms", ApiCollectionExportFormat::Postman));
  EXPECT_EQ(doc.warnings, (std::vector<std::string>{"Request \"Form as text\": its form-urlencoded body is a text, "
                                                    "not a list of fields, and is exported as raw text."}));
  ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(doc.content));
  ASSERT_EQ(back.collection.requests.size(), 2u);
  for (const auto& r : back.collection.requests) {
    EXPECT_EQ(r.body_kind, "form-urlencoded") << r.name;
    if (r.name == "Form as text") EXPECT_EQ(r.body, "user=amy&lang=en");
  }
  ASSERT_OK_AND_ASSIGN(auto native,
                       exchange::export_collection_exchange(api, "ws", "forms", ApiCollectionExportFormat::Ostrel));
  EXPECT_TRUE(native.warnings.empty());
}

// Postman's runner sends the exported requests as our own send sends the stored ones.
TEST_F(CollectionExport, PostmansRunnerSendsWhatWeSend) {
  const fs::path newman = node_modules() / ".bin" / "newman";
  if (tool_missing(newman)) return;
  auto conn = files.db.acquire().value();
  insert_collection(*conn, "ws", "run", "Runner");
  insert_folder(*conn, "ws", "run", "rf", std::nullopt, "Nested", 1);
  const std::vector<RequestRow> rows = {
      {.id = "q1",
       .workspace_id = "ws",
       .collection_id = "run",
       .name = "list",
       .sort_order = 0,
       .url = base_ + "/runner/list?from=url&x=a%20b&flag",
       .headers_json =
           R"([{"key":"X-Trace","value":"abc","enabled":true},{"key":"X-Off","value":"no","enabled":false}])",
       .query_json = R"([{"key":"page","value":"2","enabled":true},{"key":"off","value":"1","enabled":false},)"
                     R"({"key":"sort","value":"name","enabled":true}])",
       .body_kind = "none"},
      {.id = "q2",
       .workspace_id = "ws",
       .collection_id = "run",
       .name = "create",
       .sort_order = 1,
       .method = "POST",
       .url = base_ + "/runner/items",
       .headers_json = R"([{"key":"Content-Type","value":"application/json","enabled":true}])",
       .body = R"({"name":"widget","count":2})",
       .body_kind = "json"},
      {.id = "q3",
       .workspace_id = "ws",
       .collection_id = "run",
       .parent_folder_id = "rf",
       .name = "form",
       .method = "PUT",
       .url = base_ + "/runner/form",
       .headers_json = R"([{"key":"Content-Type","value":"application/x-www-form-urlencoded","enabled":true}])",
       .body = R"([{"key":"a","value":"1 2","enabled":true},{"key":"b","value":"x&y","enabled":true}])",
       .body_kind = "form-urlencoded"},
      {.id = "q4",
       .workspace_id = "ws",
       .collection_id = "run",
       .name = "remove",
       .sort_order = 2,
       .method = "DELETE",
       .url = base_ + "/runner/items/9",
       .body_kind = "none"},
  };
  for (const RequestRow& row : rows) insert_request(*conn, row);

  // Target, body, and the headers that differ between the requests.
  using Seen = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto seen_since = [&](std::size_t from) {
    std::vector<Seen> out;
    auto received = server_.received();
    for (std::size_t i = from; i < received.size(); ++i) {
      const Received& r = received[i];
      out.emplace_back(targets_[i], r.body, r.value("X-Trace"), r.value("X-Off"), r.value("Content-Type"));
    }
    std::ranges::sort(out);
    return out;
  };

  for (const auto& row : rows) send(row.id);
  std::vector<Seen> ours = seen_since(0);
  ASSERT_EQ(ours.size(), rows.size());
  // The same enabled form pairs: Postman writes a space as "%20", our send as '+'.
  ASSERT_EQ(std::get<0>(ours[3]), "PUT /runner/form");
  EXPECT_EQ(std::get<1>(ours[3]), "a=1+2&b=x%26y");
  std::get<1>(ours[3]) = "a=1%202&b=x%26y";

  ASSERT_OK_AND_ASSIGN(auto exported,
                       exchange::export_collection_exchange(api, "ws", "run", ApiCollectionExportFormat::Postman));
  storage::testing::TempDir dir;
  write_file(dir / "collection.json", exported.content);
  const std::string log = (dir / "newman.log").string();
  auto run = storage::testing::run_command(
      storage::testing::quote(newman.string()) + " run " + storage::testing::quote((dir / "collection.json").string()) +
      " --reporters cli --color off --disable-unicode > " + storage::testing::quote(log) + " 2>&1");
  EXPECT_EQ(run.exit_code, 0) << read_file(log);
  std::vector<Seen> theirs = seen_since(rows.size());
  EXPECT_EQ(theirs, ours) << read_file(log);
}

TEST_F(CollectionExport, OpenApiDocumentWithHistory) {
  for (const char* id : {"r1", "r2", "r3", "r5"}) send(id);

  ASSERT_OK_AND_ASSIGN(auto as_json, openapi_export::export_collection_openapi(
                                         api, "ws", "c1", ApiCollectionExportFormat::Json, environments()));
  ASSERT_OK_AND_ASSIGN(auto as_yaml, openapi_export::export_collection_openapi(
                                         api, "ws", "c1", ApiCollectionExportFormat::Yaml, environments()));
  EXPECT_EQ(as_json.file_name, "Orders-API.openapi.json");
  EXPECT_EQ(as_json.media_type, "application/json");
  EXPECT_EQ(as_yaml.file_name, "Orders-API.openapi.yaml");
  EXPECT_EQ(as_yaml.media_type, "application/yaml");
  EXPECT_EQ(as_json.content.find(kCanary), std::string::npos) << as_json.content;
  EXPECT_EQ(as_yaml.content.find(kCanary), std::string::npos) << as_yaml.content;
  EXPECT_TRUE(
      as_json.content.starts_with("{\n  \"openapi\": \"3.1.0\",\n  \"info\": {\n    \"title\": \"Orders API\","));
  EXPECT_FALSE(as_json.content.ends_with("\n"));
  EXPECT_TRUE(as_yaml.content.starts_with("openapi: 3.1.0\ninfo:\n  title: Orders API\n  description: '  Notes '\n"))
      << as_yaml.content;
  EXPECT_TRUE(as_yaml.content.ends_with("\n"));

  json::Value doc = json::parse(as_json.content).value();
  const json::Value& paths = *doc.find("paths");
  // Responses from history: the first row of a status wins, secrets and sensitive rows stripped.
  const json::Value& orders = *paths.find("/users/7/orders")->find("get");
  ASSERT_NE(orders.find("responses")->find("200"), nullptr) << json::to_pretty_string(orders);
  const json::Value& ok = *orders.find("responses")->find("200");
  EXPECT_EQ(ok.find("description")->as_string(), "OK");
  EXPECT_EQ(json::to_string(*ok.find("content")->find("application/json")->find("example")),
            R"({"id":7,"password":"<redacted>","tags":["a"]})");
  EXPECT_EQ(json::to_string(*ok.find("headers")->find("x-request-id")),
            R"({"example":12,"schema":{"type":"integer"}})");
  EXPECT_EQ(json::to_string(*ok.find("headers")->find("x-auth-token")),
            R"({"example":"<redacted>","schema":{"type":"string"},"x-ostrel-redacted":true})");
  const json::Value& user = *paths.find("/users/7")->find("get");
  EXPECT_EQ(json::to_string(*user.find("responses")->find("200")->find("x-ostrel-response-body-preview")), "true");
  EXPECT_EQ(user.find("responses")->find("200")->find("content"), nullptr);
  EXPECT_EQ(user.find("responses")->find("default"), nullptr);
  EXPECT_EQ(json::to_string(*user.find("tags")), R"(["Users"])");
  // Basic auth: the row matches but shows neither headers nor content.
  EXPECT_EQ(json::to_string(*paths.find("/items/{itemId}")->find("put")->find("responses")),
            R"({"200":{"description":"OK","x-ostrel-history-id":")" +
                json::parse(as_json.content)
                    .value()
                    .find("paths")
                    ->find("/items/{itemId}")
                    ->find("put")
                    ->find("responses")
                    ->find("200")
                    ->find("x-ostrel-history-id")
                    ->as_string() +
                R"(","x-ostrel-response-body-preview":true}})");
  EXPECT_EQ(json::to_string(*paths.find("/search")->find("get")->find("responses")),
            R"({"default":{"description":"No saved response is available for this request."}})");
  // Conflicting and unsupported methods stay as extensions, with warnings.
  EXPECT_EQ(orders.find("x-ostrel-conflicting-operations")->size(), 1u);
  EXPECT_EQ(paths.find("/users/7/orders")->find("x-ostrel-unsupported-operations")->size(), 1u);
  EXPECT_EQ(doc.find("x-ostrel-export-warnings")->size(), 2u);
  // Two server origins: no document server, one per operation.
  EXPECT_EQ(doc.find("servers"), nullptr);
  EXPECT_EQ(user.find("servers")->as_array()[0].find("url")->as_string(), base_);
  EXPECT_EQ(doc.find("x-ostrel-environments")->as_array()[0].find("variables")->size(), 3u);

  storage::testing::TempDir dir;
  write_file(dir / "export.json", as_json.content);
  write_file(dir / "export.yaml", as_yaml.content);
  const std::string json_file = storage::testing::quote((dir / "export.json").string());
  const std::string yaml_file = storage::testing::quote((dir / "export.yaml").string());

  // Two YAML readers give the value of the JSON text.
  auto python = storage::testing::run_command("/usr/bin/python3 -c 'import json,sys,yaml\n"
                                              "j=json.load(open(sys.argv[1]))\ny=yaml.safe_load(open(sys.argv[2]))\n"
                                              "sys.exit(0 if j==y else \"YAML differs from JSON\")' " +
                                              json_file + " " + yaml_file + " 2>&1");
  EXPECT_EQ(python.exit_code, 0) << python.output;

  if (tool_missing(node_modules() / "@apidevtools" / "swagger-parser")) return;
  const std::string modules = storage::testing::quote(node_modules().string());
  auto node = storage::testing::run_command(
      "NODE_PATH=" + modules +
      " node -e '\n"
      "const fs = require(\"fs\"), util = require(\"util\"), yaml = require(\"js-yaml\");\n"
      "const SwaggerParser = require(\"@apidevtools/swagger-parser\");\n"
      "const [j, y] = process.argv.slice(1);\n"
      "if (!util.isDeepStrictEqual(JSON.parse(fs.readFileSync(j, \"utf8\")), yaml.load(fs.readFileSync(y, "
      "\"utf8\"))))\n"
      "  { console.error(\"YAML differs from JSON\"); process.exit(1); }\n"
      "Promise.all([SwaggerParser.validate(j), SwaggerParser.validate(y)])\n"
      "  .then(() => process.exit(0), (e) => { console.error(String(e)); process.exit(1); });' " +
      json_file + " " + yaml_file + " 2>&1");
  EXPECT_EQ(node.exit_code, 0) << node.output;

  // The recommended rules want servers and security on every operation, which a collection
  // of several origins and mixed auth does not give; the minimal rules hold for it. A
  // collection of one origin and one auth passes the recommended rules.
  auto lint = [&](const std::string& file, const std::string& rules) {
    auto run = storage::testing::run_command(
        "REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1 " +
        storage::testing::quote((node_modules() / ".bin" / "redocly").string()) + " lint --extends=" + rules +
        " --format=stylish " + file + " 2>&1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
  };
  lint(json_file, "minimal");
  lint(yaml_file, "minimal");
  {
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "shop", "Shop");
    for (const char* id : {"s1", "s2"}) {
      insert_request(*conn, {.id = id,
                             .workspace_id = "ws",
                             .collection_id = "shop",
                             .name = id,
                             .auth_json = R"({"type":"bearer","token":"{{token}}"})",
                             .method = std::string(id) == "s1" ? "GET" : "POST",
                             .url = "{{baseUrl}}/orders/{{orderId}}",
                             .body = R"({"qty":1})"});
    }
    for (auto format : {ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Yaml}) {
      ASSERT_OK_AND_ASSIGN(auto shop,
                           openapi_export::export_collection_openapi(api, "ws", "shop", format, environments()));
      write_file(dir / shop.file_name, shop.content);
      lint(storage::testing::quote((dir / shop.file_name).string()), "recommended");
    }
  }

  // A method OpenAPI does not know keeps the document from being imported again.
  EXPECT_ERROR(exchange::decode(as_yaml.content), "VALIDATION_ERROR",
               "collection import contains unsupported HTTP methods");
  // Without one, the document gives back the tree's folders and requests.
  auto conn = files.db.acquire().value();
  exec(*conn, "UPDATE api_requests SET deleted_at = 'x' WHERE id = 'r7'");
  ASSERT_OK_AND_ASSIGN(auto again,
                       openapi_export::export_collection_openapi(api, "ws", "c1", ApiCollectionExportFormat::Yaml, {}));
  ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(again.content));
  ASSERT_OK_AND_ASSIGN(exchange::NormalizedCollection tree, exchange::export_tree(api, "ws", "c1"));
  std::vector<std::string> back_requests, tree_requests;
  for (const auto& r : back.collection.requests) back_requests.push_back(r.method + " " + r.url + " " + r.name);
  for (const auto& r : tree.requests) {
    tree_requests.push_back(core::text::ascii_upper(r.method) + " " + r.url + " " + r.name);
  }
  std::ranges::sort(back_requests);
  std::ranges::sort(tree_requests);
  EXPECT_EQ(back_requests, tree_requests);
}

TEST_F(CollectionExport, OpenApiRoundTripKeepsTheQueryAndTheFolderTree) {
  {
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "rt", "Round trip");
    insert_folder(*conn, "ws", "rt", "fa", std::nullopt, "A", 0);
    insert_folder(*conn, "ws", "rt", "fab", std::nullopt, "A / B", 1);
    insert_folder(*conn, "ws", "rt", "fb", "fa", "B", 0);
    insert_folder(*conn, "ws", "rt", "fc", "fb", "C", 0);
    insert_request(*conn, {.id = "q1",
                           .workspace_id = "ws",
                           .collection_id = "rt",
                           .parent_folder_id = "fab",
                           .name = "Search",
                           .url = base_ + "/items/s?sp=a%20b&n=1",
                           .query_json = R"([{"key":"q","value":"x y","enabled":true}])",
                           .body_kind = "none"});
  }
  ASSERT_OK_AND_ASSIGN(auto exported,
                       openapi_export::export_collection_openapi(api, "ws", "rt", ApiCollectionExportFormat::Json, {}));
  ASSERT_OK_AND_ASSIGN(auto decoded, exchange::decode(exported.content));
  const auto& c = decoded.collection;

  std::vector<std::string> folders;
  for (const auto& f : c.folders)
    folders.push_back(f.source_id + " " + f.parent_source_id.value_or("-") + " " + f.name);
  std::ranges::sort(folders);
  EXPECT_EQ(folders, (std::vector<std::string>{"fa - A", "fab - A / B", "fb fa B", "fc fb C"}));

  ASSERT_EQ(c.requests.size(), 1u);
  const auto& r = c.requests[0];
  EXPECT_EQ(r.parent_source_id, "fab");
  EXPECT_EQ(r.url, base_ + "/items/s?sp=a%20b&n=1");
  EXPECT_EQ(r.query, (std::vector<KeyValue>{{"q", "x y", true}}));
  // Sent as imported, the server sees each pair once, encoded once.
  ApiRequestInput in;
  in.workspace_id = "ws";
  in.method = r.method;
  in.url = r.url;
  in.query = r.query;
  in.body_kind = r.body_kind;
  ASSERT_TRUE(api.send_cancellable_with_secrets(in, {}, {}));
  EXPECT_EQ(targets_.back(), "GET /items/s?sp=a%20b&n=1&q=x+y");
}

// Each kind of secret that a request's body, scripts or recorded responses can carry, in every
// export format: no exported byte holds it, each export reads back with our import and with
// an independent reader, and what is not secret comes back.
TEST_F(CollectionExport, EverySecretKindIsScrubbedFromEveryFormat) {
  auto part = [](const std::string& id, const std::string& key, const std::string& value) {
    return R"({"type":"text","id":")" + id + R"(","enabled":true,"key":")" + key + R"(","value":")" + value + R"("})";
  };
  const std::string login_parts = "[" + part("p1", "username", "amy") + "," + part("p2", "password", canary()) + "]";
  const std::string typed_parts = "[" + part("p1", "username", "amy") + "," + part("p2", "password", canary()) + "," +
                                  part("p3", "note", "hi") + "]";
  std::string script_pem = pem();
  const std::vector<RequestRow> rows = {
      {.id = "k1",
       .name = "multipart without content type",
       .method = "POST",
       .url = base_ + "/items/k1",
       .body = login_parts,
       .body_kind = "multipart-form-data"},
      {.id = "k2",
       .name = "multipart with content type",
       .method = "POST",
       .url = base_ + "/items/k2",
       .headers_json = R"([{"key":"Content-Type","value":"multipart/form-data","enabled":true}])",
       .body = typed_parts,
       .body_kind = "multipart-form-data"},
      {.id = "k3",
       .name = "text password line",
       .method = "POST",
       .url = base_ + "/items/k3",
       .body = "user=amy\npassword=" + canary(),
       .body_kind = "text"},
      {.id = "k4",
       .name = "text authorization line",
       .method = "POST",
       .url = base_ + "/items/k4",
       .body = "GET / HTTP/1.1\nAuthorization: Bearer " + canary() + "\nAccept: */*",
       .body_kind = "text"},
      {.id = "k5",
       .name = "json key value rows",
       .method = "POST",
       .url = base_ + "/items/k5",
       .body = R"([{"key":"password","value":")" + canary() + R"("},{"key":"user","value":"amy"}])",
       .body_kind = "json"},
      {.id = "k6",
       .name = "private key in a script",
       .url = base_ + "/items/k6",
       .body_kind = "none",
       .pre_request_script = "const a = 1;\n" + script_pem + "\nconsole.log(a);\n"},
      {.id = "k7", .name = "token line response", .url = base_ + "/leak/text", .body_kind = "none"},
      {.id = "k8", .name = "private key response", .url = base_ + "/leak/pem", .body_kind = "none"},
      {.id = "k9", .name = "api key member response", .url = base_ + "/leak/json", .body_kind = "none"},
  };
  {
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "leaks", "Leaks");
    std::int64_t order = 0;
    for (RequestRow row : rows) {
      row.workspace_id = "ws";
      row.collection_id = "leaks";
      row.sort_order = order++;
      insert_request(*conn, row);
    }
  }
  for (const char* id : {"k7", "k8", "k9"}) send(id);
  // Variables that only the OpenAPI export carries, hidden by the names and values a bundle
  // hides them for.
  const std::vector<core::models::WorkspaceEnvironment> environments = {
      {.id = "e1",
       .name = "Dev",
       .is_active = true,
       .variables = {{.key = "host", .value = "127.0.0.1"},
                     {.key = "privateKey", .value = canary()},
                     {.key = "dbCredential", .value = canary()},
                     {.key = "upstream", .value = "@ostrel-secret:" + canary()}}}};

  auto find = [](const exchange::NormalizedCollection& c, std::string_view name) -> const exchange::NormalizedRequest& {
    auto it = std::ranges::find(c.requests, name, &exchange::NormalizedRequest::name);
    EXPECT_NE(it, c.requests.end()) << name;
    static const exchange::NormalizedRequest none;
    return it == c.requests.end() ? none : *it;
  };
  // The text parts of a multipart body, "key=value" each.
  auto parts_of = [](const exchange::NormalizedRequest& r) {
    std::vector<std::string> out;
    auto parts = core::models::parse_multipart_definition(r.body ? std::optional<std::string_view>(*r.body)
                                                                 : std::optional<std::string_view>());
    EXPECT_TRUE(parts) << r.name << ": " << r.body.value_or("<none>");
    if (!parts) return out;
    for (const auto& p : *parts) {
      if (p.text() != nullptr) out.push_back(p.text()->key + "=" + p.text()->value);
    }
    return out;
  };

  storage::testing::TempDir dir;
  std::vector<std::string> postman_files, openapi_files;
  for (auto format : {ApiCollectionExportFormat::Ostrel, ApiCollectionExportFormat::Postman,
                      ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Yaml}) {
    const bool openapi = format == ApiCollectionExportFormat::Json || format == ApiCollectionExportFormat::Yaml;
    auto exported = openapi ? openapi_export::export_collection_openapi(api, "ws", "leaks", format, environments)
                            : exchange::export_collection_exchange(api, "ws", "leaks", format);
    ASSERT_TRUE(exported) << exported.error().message();
    const std::string& text = exported->content;
    SCOPED_TRACE(exported->file_name);
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    write_file(dir / exported->file_name, text);
    (openapi ? openapi_files : postman_files).push_back((dir / exported->file_name).string());

    auto decoded = exchange::decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const exchange::NormalizedCollection& back = decoded->collection;
    EXPECT_EQ(back.requests.size(), rows.size());
    EXPECT_EQ(parts_of(find(back, "multipart without content type")),
              (std::vector<std::string>{"username=amy", "password=<redacted>"}));
    EXPECT_EQ(parts_of(find(back, "multipart with content type")),
              (std::vector<std::string>{"username=amy", "password=<redacted>", "note=hi"}));
    EXPECT_EQ(find(back, "text password line").body, "user=amy\npassword=<redacted>");
    EXPECT_EQ(find(back, "text authorization line").body,
              "GET / HTTP/1.1\nAuthorization: Bearer <redacted>\nAccept: */*");
    EXPECT_EQ(json::parse(find(back, "json key value rows").body.value_or("")).value_or(json::Value()),
              json::parse(R"([{"key":"password","value":"<redacted>"},{"key":"user","value":"amy"}])").value());
    EXPECT_EQ(find(back, "private key in a script").pre_request_script,
              "const a = 1;\n<redacted>\n<redacted>\n<redacted>\nconsole.log(a);\n");
    if (!openapi) continue;
    // Responses from history keep what is not secret.
    json::Value doc = json::parse(text).value_or(json::Value());
    if (format == ApiCollectionExportFormat::Yaml) doc = exchange::parse_yaml(text).value_or(json::Value());
    auto example = [&](std::string_view path, std::string_view media) {
      const json::Value* v = doc.find("paths");
      for (std::string_view key :
           {path, std::string_view("get"), std::string_view("responses"), std::string_view("200"),
            std::string_view("content"), media, std::string_view("example")}) {
        v = v != nullptr ? v->find(key) : nullptr;
      }
      return v != nullptr ? json::to_string(*v) : std::string("<none>");
    };
    EXPECT_EQ(example("/leak/text", "text/plain"), R"("token=<redacted>\nstatus=ok\n")");
    EXPECT_EQ(example("/leak/pem", "text/plain"), R"("key:\n<redacted>\n<redacted>\n<redacted>\nstatus=ok\n")");
    EXPECT_EQ(example("/leak/json", "application/json"), R"({"apiKey":"<redacted>","id":1})");
    const json::Value* variables = doc.find("x-ostrel-environments");
    ASSERT_NE(variables, nullptr);
    variables = variables->as_array()[0].find("variables");
    ASSERT_EQ(variables->size(), 4u);
    EXPECT_EQ(json::to_string(*variables->as_array()[0].find("value")), R"("127.0.0.1")");
  }

  // Postman's collection SDK reads both requests of every kind; the OpenAPI parser validates
  // both OpenAPI files.
  if (tool_missing(node_modules() / "postman-collection")) return;
  const std::string node = "NODE_PATH=" + storage::testing::quote(node_modules().string()) + " node ";
  const fs::path readers = fs::path(OSTREL_TEST_DATA_DIR) / "import";
  auto sdk = storage::testing::run_command(node + storage::testing::quote((readers / "read_postman.js").string()) +
                                           " " + storage::testing::quote(postman_files[1]) + " 2>&1");
  ASSERT_EQ(sdk.exit_code, 0) << sdk.output;
  json::Value items = json::parse(core::text::trim(sdk.output)).value_or(json::Value());
  ASSERT_TRUE(items.is_array()) << sdk.output;
  std::vector<std::string> seen;
  for (const json::Value& item : items.as_array()) {
    seen.push_back(item.find("name")->as_string() + " " + item.find("mode")->as_string());
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"multipart without content type formdata", "multipart with content type formdata",
                                      "text password line raw", "text authorization line raw",
                                      "json key value rows raw", "private key in a script ", "token line response ",
                                      "private key response ", "api key member response "}));
  auto parser = storage::testing::run_command(node + storage::testing::quote((readers / "read_openapi.js").string()) +
                                              " " + storage::testing::quote(openapi_files[0]) + " " +
                                              storage::testing::quote(openapi_files[1]) + " 2>&1");
  ASSERT_EQ(parser.exit_code, 0) << parser.output;
  std::istringstream lines(parser.output);
  for (std::string line; std::getline(lines, line);) {
    json::Value operations = json::parse(line).value_or(json::Value());
    ASSERT_TRUE(operations.is_array()) << parser.output;
    EXPECT_EQ(operations.size(), rows.size()) << parser.output;
  }
}

// Header, query and form values come back with their text, read by our import and by the
// OpenAPI parser: only a value whose typed example writes back the same text is typed.
TEST_F(CollectionExport, OpenApiRoundTripKeepsValueTexts) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"a-zip", "01234"},
      {"b-exp", "1e3"},
      {"c-plus", "+1"},
      {"d-cased", "True"},
      {"e-int", "1234"},
      {"f-bool", "true"},
      {"g-frac", "1.5"},
      {"h-zero", "-0"},
      {"i-pad", " 42 "},
      {"j-nan", "nan"},
      {"k-inf", "-inf"},
      {"l-big", "9223372036854775808"},
      {"m-tail", "1.50"},
      {"n-neg", "-7"},
      // A reader that holds numbers as doubles would read 9007199254740992, 1234567890123456800
      // and 1 from these as numbers.
      {"o-huge", "9007199254740993"},
      {"p-id", "1234567890123456789"},
      {"q-one", "1.0"},
  };
  std::vector<KeyValue> pairs;
  for (const auto& [key, value] : values) pairs.push_back({key, value, true});
  auto text_of = [](const std::vector<KeyValue>& list) {
    json::Value out = json::Value::array();
    for (const KeyValue& kv : list) out.push_back(core::models::to_json(kv));
    return json::to_string(out);
  };
  const std::string pairs_json = text_of(pairs);
  {
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "vals", "Values");
    insert_request(*conn, {.id = "v1",
                           .workspace_id = "ws",
                           .collection_id = "vals",
                           .name = "Values",
                           .method = "POST",
                           .url = base_ + "/items/v",
                           .headers_json = pairs_json,
                           .query_json = pairs_json,
                           .body = pairs_json,
                           .body_kind = "form-urlencoded"});
  }
  storage::testing::TempDir dir;
  for (auto format : {ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Yaml}) {
    ASSERT_OK_AND_ASSIGN(auto exported, openapi_export::export_collection_openapi(api, "ws", "vals", format, {}));
    write_file(dir / exported.file_name, exported.content);
    ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(exported.content));
    ASSERT_EQ(back.collection.requests.size(), 1u);
    const auto& r = back.collection.requests[0];
    EXPECT_EQ(text_of(r.query), pairs_json);
    std::vector<KeyValue> headers = r.headers;
    std::erase_if(headers, [](const KeyValue& kv) { return kv.key == "Content-Type"; });
    EXPECT_EQ(text_of(headers), pairs_json);
    EXPECT_EQ(json::parse(r.body.value()).value(), json::parse(pairs_json).value());
  }

  if (tool_missing(node_modules() / "@apidevtools" / "swagger-parser")) return;
  // The parser's examples, as text, per file: "name=value" for each parameter and form member.
  auto node = storage::testing::run_command(
      "NODE_PATH=" + storage::testing::quote(node_modules().string()) +
      " node -e '\n"
      "const SwaggerParser = require(\"@apidevtools/swagger-parser\");\n"
      "(async () => { for (const f of process.argv.slice(1)) {\n"
      "  const op = (await SwaggerParser.validate(f)).paths[\"/items/v\"].post;\n"
      "  const form = op.requestBody.content[\"application/x-www-form-urlencoded\"].example;\n"
      "  const out = op.parameters.map((p) => p.in + \":\" + p.name + \"=\" + String(p.example))\n"
      "    .concat(Object.keys(form).map((k) => \"form:\" + k + \"=\" + String(form[k])));\n"
      "  console.log(JSON.stringify(out));\n"
      "} })().catch((e) => { console.error(String(e)); process.exit(1); });' " +
      storage::testing::quote((dir / "Values.openapi.json").string()) + " " +
      storage::testing::quote((dir / "Values.openapi.yaml").string()) + " 2>&1");
  ASSERT_EQ(node.exit_code, 0) << node.output;
  json::Value expected = json::Value::array();
  for (const char* in : {"query", "header", "form"}) {
    for (const auto& [key, value] : values) expected.push_back(std::string(in) + ":" + key + "=" + value);
  }
  const std::string line = json::to_string(expected) + "\n";
  EXPECT_EQ(node.output, line + line);
}

// Server URLs with variables of either brace style, and JSON bodies with "$ref" members:
// the OpenAPI parser and the linter accept the export, and our import gives back the URLs
// and the bodies.
TEST_F(CollectionExport, OpenApiExportOfTemplatedServersAndRefMembersPassesThePeers) {
  const std::string ref_body = R"({"$ref":"#/components/schemas/Nope","items":[{"$ref":"other.json"}],"n":1})";
  const std::vector<RequestRow> rows = {
      {.id = "t1",
       .workspace_id = "ws",
       .collection_id = "tpl",
       .name = "regional",
       .sort_order = 0,
       .method = "POST",
       .url = "https://{region}.api.test:{port}/v1/items",
       .body = ref_body,
       .body_kind = "json"},
      {.id = "t2",
       .workspace_id = "ws",
       .collection_id = "tpl",
       .name = "spaced placeholder",
       .sort_order = 1,
       .url = "{{ baseUrl }}/orders",
       .body_kind = "none"},
      {.id = "t3",
       .workspace_id = "ws",
       .collection_id = "tpl",
       .name = "mixed",
       .sort_order = 2,
       .method = "PUT",
       .url = "{{scheme}}://{tenant}.example.test/{{version}}/x",
       .body = R"({"schema":{"$ref":"#/x"}})",
       .body_kind = "json"},
  };
  {
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "tpl", "Templated");
    for (const RequestRow& row : rows) insert_request(*conn, row);
  }
  storage::testing::TempDir dir;
  std::vector<std::string> files_written;
  for (auto format : {ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Yaml}) {
    ASSERT_OK_AND_ASSIGN(auto exported, openapi_export::export_collection_openapi(api, "ws", "tpl", format, {}));
    write_file(dir / exported.file_name, exported.content);
    files_written.push_back(storage::testing::quote((dir / exported.file_name).string()));
    ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(exported.content));
    ASSERT_EQ(back.collection.requests.size(), rows.size());
    for (const RequestRow& row : rows) {
      auto it = std::ranges::find(back.collection.requests, row.name, &exchange::NormalizedRequest::name);
      ASSERT_NE(it, back.collection.requests.end()) << row.name;
      EXPECT_EQ(it->url, row.url);
      if (row.body) {
        ASSERT_TRUE(it->body) << row.name;
        EXPECT_EQ(json::parse(*it->body).value(), json::parse(*row.body).value()) << row.name;
      }
    }
    if (format == ApiCollectionExportFormat::Json) {
      const json::Value doc = json::parse(exported.content).value();
      const json::Value* put = doc.find("paths")->find("/{version}/x");
      ASSERT_NE(put, nullptr) << exported.content;
      const json::Value& servers = *put->find("put")->find("servers");
      EXPECT_EQ(servers.as_array()[0].find("url")->as_string(), "{scheme}://{tenant}.example.test");
      const json::Value* variables = servers.as_array()[0].find("variables");
      ASSERT_NE(variables, nullptr) << json::to_pretty_string(servers);
      EXPECT_EQ(json::to_string(*variables),
                R"({"scheme":{"default":"{{scheme}}","x-ostrel-original-placeholder":"{{scheme}}"},)"
                R"("tenant":{"default":"{tenant}"}})");
    }
  }

  if (tool_missing(node_modules() / "@apidevtools" / "swagger-parser")) return;
  auto node = storage::testing::run_command(
      "NODE_PATH=" + storage::testing::quote(node_modules().string()) +
      " node -e '\n"
      "const SwaggerParser = require(\"@apidevtools/swagger-parser\");\n"
      "Promise.all(process.argv.slice(1).map((f) => SwaggerParser.validate(f)))\n"
      "  .then(() => process.exit(0), (e) => { console.error(String(e)); process.exit(1); });' " +
      files_written[0] + " " + files_written[1] + " 2>&1");
  EXPECT_EQ(node.exit_code, 0) << node.output;
  for (const std::string& file : files_written) {
    auto run = storage::testing::run_command(
        "REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1 " +
        storage::testing::quote((node_modules() / ".bin" / "redocly").string()) +
        " lint --extends=minimal --format=stylish " + file + " 2>&1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* rule : {"no-undefined-server-variable", "no-unresolved-refs", "no-invalid-media-type-examples"}) {
      EXPECT_EQ(run.output.find(rule), std::string::npos) << run.output;
    }
  }
}

// Rows kept as they were sent (from before redaction, or imported) match by their redacted
// form, even where the stored URL differs from the request's redacted URL before its first
// marker.
TEST_F(CollectionExport, OpenApiMatchesRowsStoredBeforeRedaction) {
  struct Case {
    const char* name;
    std::string request_url;
    std::string row_url;
  };
  std::vector<Case> cases = {
      // Redaction adds "=" to a sensitive key without a value.
      {"key without a value", "https://legacy.test/a?token", "https://legacy.test/a?token"},
      // The secret "3" is found inside the "%3Credacted%3E" written for it.
      {"secret inside the written marker", "https://legacy.test/b?token=3", "https://legacy.test/b?token=3"},
      {"another secret value", "https://legacy.test/c?token=abc", "https://legacy.test/c?token=xyz"},
      {"password in the URL", "https://amy:pw@legacy.test/d", "https://amy:other@legacy.test/d"},
      // Nothing to redact, and read through the start "https://amy:" of the one above.
      {"a URL covered by the start of another", "https://amy:@legacy.test/covered", "https://amy:@legacy.test/covered"},
  };
  // Enough requests that the history is read by the common starts of their URLs.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("many " + std::to_string(i));
  for (int i = 0; i < 40; ++i) {
    const std::string url = "https://legacy.test/many/" + std::to_string(i) + (i % 2 == 0 ? "?token=" : "?q=1");
    cases.push_back({names[static_cast<std::size_t>(i)].c_str(), url, url + (i % 2 == 0 ? "old" : "")});
  }
  auto conn = files.db.acquire().value();
  insert_collection(*conn, "ws", "c2", "Legacy");
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(n++);
    insert_request(*conn, {.id = "legacy-" + id,
                           .workspace_id = "ws",
                           .collection_id = "c2",
                           .name = c.name,
                           .sort_order = n,
                           .url = c.request_url});
    exec(*conn,
         "INSERT INTO api_history (id, workspace_id, name, method, url, status, duration_ms, response_body_preview, "
         "created_at, updated_at) VALUES ('row-" +
             id + "', 'ws', '" + c.name + "', 'GET', '" + c.row_url + "', 201, 5, 'done', '" + std::string(kTime) +
             "', '" + std::string(kTime) + "')");
  }
  ASSERT_OK_AND_ASSIGN(auto exported,
                       openapi_export::export_collection_openapi(api, "ws", "c2", ApiCollectionExportFormat::Json, {}));
  const json::Value doc = json::parse(exported.content).value();
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const json::Value* operation = nullptr;
    for (const json::Member& path : doc.find("paths")->as_object()) {
      const json::Value* get = path.value.find("get");
      if (get != nullptr && get->find("summary") != nullptr && get->find("summary")->as_string() == c.name)
        operation = get;
    }
    ASSERT_NE(operation, nullptr) << exported.content;
    const json::Value* created = operation->find("responses")->find("201");
    if (created == nullptr) {
      ADD_FAILURE() << "no match: " << json::to_pretty_string(*operation);
      continue;
    }
    EXPECT_EQ(created->find("x-ostrel-history-id")->as_string(), "row-" + id);
  }
}

TEST_F(CollectionExport, OpenApiGatheringFailures) {
  const auto env = environments();
  EXPECT_ERROR(openapi_export::export_collection_openapi(api, "", "c1", ApiCollectionExportFormat::Json, env),
               "VALIDATION_ERROR", "workspace id cannot be empty");
  EXPECT_ERROR(openapi_export::export_collection_openapi(api, "ws", " ", ApiCollectionExportFormat::Json, env),
               "VALIDATION_ERROR", "api collection id cannot be empty");
  EXPECT_ERROR(openapi_export::export_collection_openapi(api, "ws", "c1", ApiCollectionExportFormat::Postman, env),
               "VALIDATION_ERROR", "expected OpenAPI format");
  auto conn = files.db.acquire().value();
  exec(*conn, "UPDATE api_requests SET settings_json = '[]' WHERE id = 'r5'");
  EXPECT_ERROR(openapi_export::export_collection_openapi(api, "ws", "c1", ApiCollectionExportFormat::Json, env),
               "VALIDATION_ERROR", "saved API request settings must be a JSON object");
  exec(*conn, "UPDATE api_requests SET settings_json = '{}', headers_json = 'not json' WHERE id = 'r5'");
  EXPECT_EQ(
      openapi_export::export_collection_openapi(api, "ws", "c1", ApiCollectionExportFormat::Json, env).error().code(),
      "SERIALIZATION_ERROR");
  exec(*conn, "UPDATE api_collections SET deleted_at = 'x' WHERE id = 'c1'");
  EXPECT_ERROR(openapi_export::export_collection_openapi(api, "ws", "c1", ApiCollectionExportFormat::Json, env),
               "NOT_FOUND", "api collection");
}

// Strings with characters that YAML readers of 1.1 and 1.2 treat differently (U+0085, U+2028
// and U+2029 are line breaks only to 1.1), carriage returns that every reader folds into line
// feeds, and indicator characters: each reader gives back the JSON form's strings, as values,
// as keys and in a script.
TEST(OpenApiYaml, EveryReaderReadsBackTheStrings) {
  const std::vector<std::string> strings = {
      "a\u2028b",
      "a\u2029b",
      "a\u0085b",
      "end\u2028",
      "\u2028",
      "x\ny\u2028z\n",
      "a  \u2029  b\n",
      "a\rb",
      "a\r\nb\r\n",
      "\r",
      "cr\r",
      "tab\tend",
      "\tlead",
      "\xEF\xBB\xBF"
      "bom",
      "nul" + std::string(1, '\0'),
      "\x7F",
      "\u0080\u009F",
      "\u00A0lead",
      "trail\u00A0",
      "\uFFFE",
      "\U0010FFFF",
      "- a",
      "? x",
      "#c",
      "a #b",
      "a: b",
      "@x",
      "`x",
      "%x",
      "---",
      "...",
      "!x",
      "&x",
      "*x",
      "|",
      ">",
      "'",
      "\"",
      "{",
      "[",
      ",",
      " lead",
      "trail ",
      "a\n",
      "\n",
      "\n\n",
      " \na",
      "a\n ",
      std::string(200, 'k') + "\u2028",
      // Plain scalars that YAML 1.1 or 1.2 readers resolve to other types.
      "1_000",
      "0o17",
      "012",
      "0x1F",
      "0b101",
      "1:20",
      "2024-1-2",
      "2024-01-02T10:00:00Z",
      "<<",
      "=",
      "y",
      "No",
      "~",
      "NULL",
      ".Inf",
      "+.inf",
      "-.NaN",
      "5.",
      "1E3",
      "+1",
      "-0",
      "0.",
      "a\tb\n",
  };
  openapi_export::OpenApiDocument doc;
  doc.info.title = "Strings";
  doc.info.version = "1.0.0";
  json::Value list = json::Value::array();
  json::Value keyed = json::Value::object();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    list.push_back(strings[i]);
    keyed.insert(strings[i], static_cast<std::int64_t>(i));
    openapi_export::OpenApiOperation op;
    op.summary = strings[i];
    op.extensions.emplace("x-ostrel-pre-request-script", json::Value(strings[i] + "\n" + strings[i]));
    doc.paths["/s" + std::to_string(i)].operations.emplace("get", std::move(op));
  }
  doc.extensions.emplace("x-ostrel-list", std::move(list));
  doc.extensions.emplace("x-ostrel-keyed", std::move(keyed));
  ASSERT_OK_AND_ASSIGN(std::string as_json,
                       openapi_export::serialize_document(doc, core::models::ApiCollectionExportFormat::Json));
  ASSERT_OK_AND_ASSIGN(std::string as_yaml,
                       openapi_export::serialize_document(doc, core::models::ApiCollectionExportFormat::Yaml));

  auto ours = exchange::parse_yaml(as_yaml);
  ASSERT_TRUE(ours) << as_yaml;
  EXPECT_EQ(json::to_string(*ours), json::to_string(json::parse(as_json).value())) << as_yaml;

  storage::testing::TempDir dir;
  write_file(dir / "strings.json", as_json);
  write_file(dir / "strings.yaml", as_yaml);
  const std::string json_file = storage::testing::quote((dir / "strings.json").string());
  const std::string yaml_file = storage::testing::quote((dir / "strings.yaml").string());
  auto python = storage::testing::run_command(
      "/usr/bin/python3 -c 'import json,sys,yaml\n"
      "j=json.load(open(sys.argv[1],encoding=\"utf-8\"))\ny=yaml.safe_load(open(sys.argv[2],encoding=\"utf-8\"))\n"
      "bad=[repr(a) + \" read as \" + repr(b) for a,b in zip(j[\"x-ostrel-list\"],y[\"x-ostrel-list\"]) if a!=b]\n"
      "sys.exit(\"\\n\".join(bad) if bad or j!=y else 0)' " +
      json_file + " " + yaml_file + " 2>&1");
  EXPECT_EQ(python.exit_code, 0) << python.output;

  if (tool_missing(node_modules() / "js-yaml")) return;
  auto node = storage::testing::run_command(
      "NODE_PATH=" + storage::testing::quote(node_modules().string()) +
      " node -e '\n"
      "const fs = require(\"fs\"), util = require(\"util\"), yaml = require(\"js-yaml\");\n"
      "const [jf, yf] = process.argv.slice(1);\n"
      "const j = JSON.parse(fs.readFileSync(jf, \"utf8\")), y = yaml.load(fs.readFileSync(yf, \"utf8\"));\n"
      "const bad = j[\"x-ostrel-list\"].map((s, i) => [s, y[\"x-ostrel-list\"][i]]).filter(([a, b]) => a !== b);\n"
      "for (const [a, b] of bad) console.error(JSON.stringify(a) + \" read as \" + JSON.stringify(b));\n"
      "process.exit(bad.length === 0 && util.isDeepStrictEqual(j, y) ? 0 : 1);' " +
      json_file + " " + yaml_file + " 2>&1");
  EXPECT_EQ(node.exit_code, 0) << node.output;
}

}  // namespace
}  // namespace ostrel::http::testing
