// The import fixtures read by independent readers: Postman's collection SDK and
// @apidevtools/swagger-parser (npm, pinned in scripts/node, installed into build/node by
// scripts/test.sh) must agree with what exchange::decode makes of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/postman.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel_build_paths.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace ostrel::http::exchange {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using storage::testing::quote;
using storage::testing::run_command;
using testing::read_file;

const fs::path kData = fs::path(OSTREL_TEST_DATA_DIR) / "import";

// node with the pinned packages on its module path; empty (and the test skipped, or failed
// under CI) when they are not installed.
std::string node_command() {
  const fs::path modules = fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules";
  if (fs::exists(modules / "postman-collection") && fs::exists(modules / "@apidevtools" / "swagger-parser")) {
    return "NODE_PATH=" + quote(modules.string()) + " node";
  }
  return {};
}

#define REQUIRE_NODE_PACKAGES(cmd)                                                                \
  const std::string cmd = node_command();                                                         \
  if (cmd.empty()) {                                                                              \
    const char* ci = std::getenv("CI");                                                           \
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "build/node is not installed"; \
    GTEST_SKIP() << "build/node is not installed (scripts/test.sh installs it)";                  \
  }

std::string folder_path(const NormalizedCollection& c, const std::optional<std::string>& id) {
  std::string path;
  for (std::optional<std::string> at = id; at;) {
    auto it = std::ranges::find(c.folders, *at, &NormalizedFolder::source_id);
    if (it == c.folders.end()) return "<lost>";
    path = path.empty() ? it->name : it->name + " / " + path;
    at = it->parent_source_id;
  }
  return path;
}

std::vector<std::string> strings(const json::Value& array) {
  std::vector<std::string> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// [[key, value, enabled], ...] as compact JSON.
std::string pairs(const std::vector<core::models::KeyValue>& list) {
  json::Value out = json::Value::array();
  for (const auto& kv : list) {
    json::Value pair = json::Value::array();
    pair.push_back(kv.key);
    pair.push_back(kv.value);
    pair.push_back(kv.enabled);
    out.push_back(std::move(pair));
  }
  return json::to_string(out);
}

std::string auth_type(const std::string& auth_json) {
  auto v = json::parse(auth_json);
  const json::Value* type = v ? v->find("type") : nullptr;
  return type != nullptr && type->is_string() ? type->as_string() : "<none>";
}

TEST(ImportFixtures, PostmanCollectionAgreesWithTheSdk) {
  REQUIRE_NODE_PACKAGES(node);
  const fs::path fixture = kData / "postman_collection.json";
  // The committed file is what the SDK writes from our script.
  auto made = run_command(node + " " + quote((kData / "make_postman_fixture.js").string()));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  EXPECT_EQ(made.output, read_file(fixture));

  auto sdk = run_command(node + " " + quote((kData / "read_postman.js").string()) + " " + quote(fixture.string()));
  ASSERT_EQ(sdk.exit_code, 0) << sdk.output;
  auto expected = json::parse(sdk.output);
  ASSERT_TRUE(expected) << sdk.output;

  // Per request: the SDK's body mode and the body kind it becomes.
  const std::map<std::string, std::pair<std::string, std::string>> bodies = {
      {"List pets", {"", "none"}},         {"Create pet", {"raw", "json"}},
      {"Note", {"raw", "text"}},           {"Form upload", {"formdata", "multipart-form-data"}},
      {"Binary upload", {"file", "none"}}, {"Login", {"urlencoded", "form-urlencoded"}},
      {"Search", {"graphql", "none"}},
  };
  auto decoded = decode(read_file(fixture));
  ASSERT_TRUE(decoded) << decoded.error().text();
  const NormalizedCollection& c = decoded->collection;
  EXPECT_EQ(c.name, "Fixture Pets");
  ASSERT_EQ(c.requests.size(), expected->as_array().size());
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const NormalizedRequest& r = c.requests[i];
    const json::Value& e = expected->as_array()[i];
    SCOPED_TRACE(json::to_string(e));
    EXPECT_EQ(folder_path(c, r.parent_source_id), e.find("folder")->as_string());
    EXPECT_EQ(r.name, e.find("name")->as_string());
    EXPECT_EQ(r.method, e.find("method")->as_string());
    // The SDK writes structured URLs without a protocol whose host is the variable {{base}};
    // the reader keeps them as they are, since the variable holds the scheme.
    EXPECT_EQ(r.url, e.find("url")->as_string());
    EXPECT_EQ(pairs(r.query), json::to_string(*e.find("query")));
    EXPECT_EQ(pairs(r.headers), json::to_string(*e.find("headers")));
    const std::string auth = e.find("auth")->as_string();
    EXPECT_EQ(auth_type(r.auth_json), auth == "noauth" ? "none" : auth);
    ASSERT_TRUE(bodies.contains(r.name));
    EXPECT_EQ(e.find("mode")->as_string(), bodies.at(r.name).first);
    EXPECT_EQ(r.body_kind, bodies.at(r.name).second);
    // The collection's pre-request script reaches every request.
    EXPECT_EQ(r.pre_request_script.value_or("<none>"), R"(pm.environment.set("t", Date.now());)");
  }
  EXPECT_EQ(decoded->preview.script_count, 8u);
  EXPECT_EQ(decoded->preview.warnings,
            (std::vector<std::string>{"inheritedSettingsFlattened", "postmanUnsupported", "reselectFiles",
                                      "scriptCompatibility", "unsupportedBody", "variablesNotImported"}));
  EXPECT_EQ(decoded->preview.variables, (std::vector<std::string>{"base", "token"}));
}

// Names longer than the tree holds, which Postman itself allows: the collection imports with
// each name cut to its first 120 characters and a warning, the names otherwise as the SDK
// reads them.
TEST(ImportFixtures, PostmanLongNamesAreCutNotRefused) {
  REQUIRE_NODE_PACKAGES(node);
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += "\xC3\xA9";  // 130 characters, 260 bytes
  const std::string long_folder(200, 'F');
  const std::string padded = "  " + std::string(121, 'r') + "  ";
  const std::string edge = " " + std::string(120, 'k');  // 120 once trimmed: kept
  json::Value items =
      json::parse(R"([{"name":"","item":[{"name":"","request":{"method":"GET","url":"https://a.test/x"}}]}])").value();
  items.as_array()[0].insert("name", long_folder);
  items.as_array()[0]["item"].as_array()[0].insert("name", padded);
  json::Value kept = json::parse(R"({"request":{"method":"POST","url":"https://a.test/y"}})").value();
  kept.insert("name", edge);
  items.push_back(std::move(kept));
  json::Value info = json::Value::object();
  info.insert("name", long_title);
  info.insert("schema", std::string(postman::kSchemaV21));
  json::Value doc = json::Value::object();
  doc.insert("info", std::move(info));
  doc.insert("item", std::move(items));
  storage::testing::TempDir dir;
  const fs::path file = dir / "long.postman_collection.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << json::to_string(doc);
  }
  auto sdk = run_command(node + " " + quote((kData / "read_postman.js").string()) + " " + quote(file.string()));
  ASSERT_EQ(sdk.exit_code, 0) << sdk.output;
  auto expected = json::parse(sdk.output);
  ASSERT_TRUE(expected) << sdk.output;

  auto decoded = decode(read_file(file));
  ASSERT_TRUE(decoded) << decoded.error().text();
  const NormalizedCollection& c = decoded->collection;
  auto cut = [](std::string_view name) {
    name = core::text::trim(name);
    return std::string(core::text::truncate_chars(name, 120));
  };
  EXPECT_EQ(c.name, cut(long_title));
  EXPECT_EQ(core::text::char_count(c.name), 120u);
  ASSERT_EQ(c.requests.size(), expected->as_array().size());
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const json::Value& e = expected->as_array()[i];
    const std::string& sdk_folder = e.find("folder")->as_string();
    EXPECT_EQ(folder_path(c, c.requests[i].parent_source_id), sdk_folder.empty() ? "" : cut(sdk_folder));
    const std::string& sdk_name = e.find("name")->as_string();
    EXPECT_EQ(c.requests[i].name, core::text::char_count(core::text::trim(sdk_name)) > 120 ? cut(sdk_name) : sdk_name);
  }
  EXPECT_EQ(c.requests[1].name, edge);
  EXPECT_NE(std::ranges::find(decoded->preview.warnings, "namesTruncated"), decoded->preview.warnings.end());
}

TEST(ImportFixtures, OpenApiAgreesWithSwaggerParser) {
  REQUIRE_NODE_PACKAGES(node);
  for (const char* form : {"json", "yaml"}) {
    const fs::path fixture = kData / (std::string("petstore.") + form);
    SCOPED_TRACE(fixture.filename().string());
    auto made = run_command("node " + quote((kData / "make_petstore.js").string()) + " " + form);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(made.output, read_file(fixture));

    auto checked =
        run_command(node + " " + quote((kData / "read_openapi.js").string()) + " " + quote(fixture.string()));
    ASSERT_EQ(checked.exit_code, 0) << checked.output;
    auto expected = json::parse(checked.output);
    ASSERT_TRUE(expected && expected->is_array()) << checked.output;

    auto decoded = decode(read_file(fixture));
    ASSERT_TRUE(decoded) << decoded.error().text();
    const NormalizedCollection& c = decoded->collection;
    ASSERT_EQ(c.requests.size(), expected->as_array().size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const NormalizedRequest& r = c.requests[i];
      const json::Array& e = expected->as_array()[i].as_array();
      SCOPED_TRACE(json::to_string(expected->as_array()[i]));
      EXPECT_EQ(r.method, e[0].as_string());
      EXPECT_EQ(r.url, "http://127.0.0.1:9/v1" + e[1].as_string());
      EXPECT_EQ(r.name, e[2].as_string());
      EXPECT_EQ(folder_path(c, r.parent_source_id), e[3].as_string());
      std::vector<std::string> query, headers;
      for (const auto& kv : r.query) query.push_back(kv.key);
      for (const auto& kv : r.headers) {
        if (kv.key != "Content-Type") headers.push_back(kv.key);
      }
      EXPECT_EQ(query, strings(e[4]));
      EXPECT_EQ(headers, strings(e[5]));
    }
    // Values found through references: a schema example and a request body example.
    EXPECT_EQ(c.requests[0].query, (std::vector<core::models::KeyValue>{{"limit", "20", true}}));
    EXPECT_EQ(c.requests[1].body.value_or("<none>"), R"({"id":1,"name":"Tom"})");
    EXPECT_EQ(decoded->preview.warnings, std::vector<std::string>{"openapiProjection"});
  }
}

}  // namespace
}  // namespace ostrel::http::exchange
