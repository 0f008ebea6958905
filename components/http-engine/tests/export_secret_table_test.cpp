// Every collection export over the shared table of secrets and plain look-alikes: no secret of
// the table is in any file, each is named among the export's blanked places, and every plain
// look-alike comes back byte for byte when the file is imported again.
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "local_server.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/openapi_export.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace ostrel::http::testing {
namespace {

using ostrel::testing::SecretCase;

std::string row(const std::string& name, const std::string& value) {
  json::Value v = json::Value::object();
  v.insert("enabled", true);
  v.insert("key", name);
  v.insert("value", value);
  json::Value list = json::Value::array();
  list.push_back(std::move(v));
  return json::to_string(list);
}

std::string part(const std::string& name, const std::string& value) {
  json::Value v = json::Value::ordered_object();
  v.insert("type", "text");
  v.insert("id", "p1");
  v.insert("enabled", true);
  v.insert("key", name);
  v.insert("value", value);
  json::Value list = json::Value::array();
  list.push_back(std::move(v));
  return json::to_string(list);
}

// The request rows of one case; each named "<index> <what>".
std::vector<RequestRow> rows_of(const SecretCase& c, std::size_t index, const std::string& base) {
  const std::string name = std::to_string(index);
  RequestRow r{.name = name, .method = "POST", .url = base + "/case/" + name, .body_kind = "none"};
  std::vector<RequestRow> out;
  if (c.place == "header") {
    r.headers_json = row(c.name, c.value);
  } else if (c.place == "query") {
    r.query_json = row(c.name, c.value);
  } else if (c.place == "url") {
    r.url = c.value;
  } else if (c.place == "json" || c.place == "text") {
    r.body = c.value;
    r.body_kind = c.place;
  } else if (c.place == "script") {
    r.pre_request_script = c.value;
  } else if (c.place == "settings") {
    json::Value settings = json::Value::object();
    settings.insert("timeoutMs", json::Value());
    settings.insert(c.name, c.value);
    r.settings_json = json::to_string(settings);
  } else if (c.place == "form") {
    RequestRow multipart = r;
    multipart.name = name + " part";
    multipart.body = part(c.name, c.value);
    multipart.body_kind = "multipart-form-data";
    out.push_back(std::move(multipart));
    r.name = name + " form";
    r.body = row(c.name, c.value);
    r.body_kind = "form-urlencoded";
  } else {
    return out;
  }
  out.push_back(std::move(r));
  return out;
}

const exchange::NormalizedRequest* find(const exchange::NormalizedCollection& c, std::string_view name) {
  auto it = std::ranges::find(c.requests, name, &exchange::NormalizedRequest::name);
  return it == c.requests.end() ? nullptr : &*it;
}

// The value of a case as the re-imported request holds it.
std::string value_back(const SecretCase& c, const exchange::NormalizedRequest& r) {
  auto first = [](const std::vector<KeyValue>& list, const std::string& key) {
    for (const KeyValue& kv : list) {
      if (kv.key == key) return kv.value;
    }
    return std::string("<missing>");
  };
  if (c.place == "header") return first(r.headers, c.name);
  if (c.place == "query") return first(r.query, c.name);
  if (c.place == "url") return r.url;
  if (c.place == "json" || c.place == "text") return r.body.value_or("<none>");
  if (c.place == "script") return r.pre_request_script.value_or("<none>");
  if (c.place == "settings") {
    const json::Value settings = json::parse(r.settings_json).value_or(json::Value());
    const json::Value* v = settings.find(c.name);
    return v != nullptr && v->is_string() ? v->as_string() : "<missing>";
  }
  return "<unknown>";
}

constexpr std::string_view kDescription =
    "Staging.\nDB_PASSWORD=descpw-1122\n-----BEGIN PRIVATE KEY-----\ndescpem-3344\n-----END PRIVATE KEY-----\n"
    "Wiki: https://ops:descwiki-5566@wiki.example.com/runbook\nReset your password: https://example.com/reset\n";

class ExportSecretTable : public SendFixture {
 protected:
  void SetUp() override {
    // A reply that carries secrets of the server's own, kept in history.
    server_.server().Post(R"(/case/(\d+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=replyck-1122; HttpOnly");
      res.set_header("X-Session", "replysess-3344");
      res.set_header("X-Request-Id", "12");
      res.set_header("X-Hub-Signature-256", "sha256=replyhub-1357");
      res.set_header("Authentication", "replyauthn-2468");
      res.set_content(R"({"jwt":"replyjwt-5566","session":"replysess-7788","max_tokens":73911,)"
                      R"("db":"postgres://app:replydbpw9900@db/app","tokenizer":"cl100k",)"
                      R"("refresh_tokens":["replyrts-1470"],"PGPASSWORD":"replypg-2581"})",
                      "application/json");
    });
    server_.server().Post("/xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<r><token>replyxml-1234</token><secretary>Ann</secretary></r>", "application/xml");
    });
    server_.start();
    cases_ = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
    auto conn = files.db.acquire().value();
    insert_collection(*conn, "ws", "cases", "Cases");
    // A description holding secrets of three forms, with text around them.
    ASSERT_TRUE(
        conn->execute("UPDATE api_collections SET description = ?1 WHERE id = 'cases'", {std::string(kDescription)}));
    std::int64_t order = 0;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      for (RequestRow r : rows_of(cases_[i], i, server_.base())) {
        r.id = "r" + std::to_string(order);
        r.workspace_id = "ws";
        r.collection_id = "cases";
        r.sort_order = order++;
        insert_request(*conn, r);
      }
    }
    insert_request(*conn, {.id = "reply",
                           .workspace_id = "ws",
                           .collection_id = "cases",
                           .name = "reply",
                           .sort_order = order++,
                           .method = "POST",
                           .url = server_.base() + "/case/0",
                           .body_kind = "none"});
    insert_request(*conn, {.id = "xml",
                           .workspace_id = "ws",
                           .collection_id = "cases",
                           .name = "xml",
                           .sort_order = order++,
                           .method = "POST",
                           .url = server_.base() + "/xml",
                           .body_kind = "none"});
    for (const char* url : {"/case/0", "/xml"}) {
      core::models::ApiRequestInput in = get(server_.base() + url);
      in.method = "POST";
      in.name = std::string(url) == "/xml" ? "xml" : "reply";
      in.body_kind = "none";
      ASSERT_TRUE(api.send_cancellable_with_secrets(std::move(in), core::CancelToken{}, {}));
    }
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].place == "variable") {
        environment_.variables.push_back({.key = cases_[i].name, .value = cases_[i].value});
      }
    }
  }

  LocalServer server_;
  std::vector<SecretCase> cases_;
  core::models::WorkspaceEnvironment environment_{.id = "e1", .name = "Dev", .is_active = true};
};

fs::path node_modules() { return fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules"; }

// Outside CI a missing peer tool skips; under CI it fails.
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

TEST_F(ExportSecretTable, EveryFormatLeavesOutEverySecretAndKeepsEveryPlainValue) {
  storage::testing::TempDir dir;
  std::map<ApiCollectionExportFormat, fs::path> files;
  const std::vector<std::string> reply_secrets = {"replyck-1122",  "replysess-3344", "replyjwt-5566", "replysess-7788",
                                                  "replydbpw9900", "replyxml-1234",  "replyhub-1357", "replyauthn-2468",
                                                  "replyrts-1470", "replypg-2581"};
  for (auto format : {ApiCollectionExportFormat::Ostrel, ApiCollectionExportFormat::Postman,
                      ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Yaml}) {
    const bool openapi = format == ApiCollectionExportFormat::Json || format == ApiCollectionExportFormat::Yaml;
    auto exported = openapi ? openapi_export::export_collection_openapi(api, "ws", "cases", format, {environment_})
                            : exchange::export_collection_exchange(api, "ws", "cases", format);
    ASSERT_TRUE(exported) << exported.error().message();
    SCOPED_TRACE(exported->file_name);
    const std::string& text = exported->content;
    files[format] = dir.path() / exported->file_name;
    std::ofstream(files[format], std::ios::binary) << text;
    ostrel::testing::expect_no_secret(text, cases_);
    if (openapi) {
      for (const std::string& s : reply_secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
      EXPECT_NE(text.find("cl100k"), std::string::npos);
      EXPECT_NE(text.find("Ann"), std::string::npos);
    }
    std::map<std::string, std::vector<std::string>> blanked;  // request -> parts
    for (const exchange::BlankedPlace& b : exported->blanked) blanked[b.request].push_back(b.part + " " + b.name);
    // The description's secrets go, each named; its prose and plain link stay.
    for (const char* s : {"descpw-1122", "descpem-3344", "descwiki-5566"}) EXPECT_EQ(text.find(s), std::string::npos);
    EXPECT_NE(text.find("Reset your password: https://example.com/reset"), std::string::npos);
    EXPECT_EQ(
        std::ranges::count_if(blanked["Cases"], [](const std::string& b) { return b.starts_with("description"); }),
        3);  // the password, the key and the userinfo

    ASSERT_OK_AND_ASSIGN(exchange::DecodedImport back, exchange::decode(text));
    // Each body of a known grammar, blanked or not, reads by its own parser as it did.
    std::vector<ostrel::testing::Reparsed> bodies;
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      const exchange::NormalizedRequest* r = find(back.collection, std::to_string(i));
      if (!cases_[i].kind.empty() && r != nullptr)
        bodies.push_back({cases_[i].kind, cases_[i].value, value_back(cases_[i], *r)});
    }
    ostrel::testing::expect_parse_alike(OSTREL_SOURCE_DIR, bodies);
    // The preview says that values were left out.
    EXPECT_NE(std::ranges::find(back.preview.warnings, "redactedValues"), back.preview.warnings.end());
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      const SecretCase& c = cases_[i];
      const std::string name = std::to_string(i);
      if (c.place == "variable") {
        if (!openapi) continue;
        const bool named = std::ranges::find(blanked["Dev"], "environment " + c.name) != blanked["Dev"].end();
        EXPECT_EQ(named, !c.plain()) << describe(c);
        if (c.plain()) EXPECT_NE(text.find(c.value), std::string::npos) << describe(c);
        continue;
      }
      if (c.place == "form") {
        for (const std::string& request : {name + " form", name + " part"}) {
          EXPECT_EQ(blanked.contains(request), !c.plain()) << describe(c) << " " << request;
          const exchange::NormalizedRequest* r = find(back.collection, request);
          ASSERT_NE(r, nullptr) << request;
          const std::string body = r->body.value_or("");
          if (c.plain()) EXPECT_NE(body.find(c.value), std::string::npos) << describe(c);
        }
        continue;
      }
      const exchange::NormalizedRequest* r = find(back.collection, name);
      if (r == nullptr) continue;  // a place this table holds for other files only
      if (c.plain()) {
        EXPECT_EQ(value_back(c, *r), c.value) << describe(c);
        EXPECT_FALSE(blanked.contains(name)) << describe(c);
      } else {
        EXPECT_TRUE(blanked.contains(name)) << describe(c);
      }
    }
    if (openapi) {
      EXPECT_TRUE(blanked.contains("reply"));
      EXPECT_TRUE(blanked.contains("xml"));
    }
  }

  // The peers' readers take the files with their blanks: Postman's collection SDK and the
  // OpenAPI parser.
  if (tool_missing(node_modules() / "postman-collection")) return;
  const std::string node = "NODE_PATH=" + storage::testing::quote(node_modules().string()) + " node ";
  const fs::path readers = fs::path(OSTREL_TEST_DATA_DIR) / "import";
  auto sdk = storage::testing::run_command(
      node + storage::testing::quote((readers / "read_postman.js").string()) + " " +
      storage::testing::quote(files[ApiCollectionExportFormat::Postman].string()) + " 2>&1");
  ASSERT_EQ(sdk.exit_code, 0) << sdk.output;
  auto parser =
      storage::testing::run_command(node + storage::testing::quote((readers / "read_openapi.js").string()) + " " +
                                    storage::testing::quote(files[ApiCollectionExportFormat::Json].string()) + " " +
                                    storage::testing::quote(files[ApiCollectionExportFormat::Yaml].string()) + " 2>&1");
  EXPECT_EQ(parser.exit_code, 0) << parser.output;
}

}  // namespace
}  // namespace ostrel::http::testing
