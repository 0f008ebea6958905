// Postman v2.1 collections read into the normalised tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <string>
#include <vector>

#include "exchange/postman.hpp"
#include "exchange/yaml_reader.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::postman {
namespace {

namespace json = core::json;
using exchange::NormalizedCollection;

// Wraps an item list in the smallest collection that carries the v2.1 schema marker. `extra` is
// pasted directly after the items, so it must begin with a comma. The import's own depth limit is
// passed so that the deeply nested cases can be parsed here.
json::Value doc(std::string_view items, std::string_view extra = "") {
  std::string text = R"({"info":{"name":"P","schema":")" + std::string(kSchemaV21) + R"("},"item":)" +
                     std::string(items) + std::string(extra) + "}";
  auto v = json::parse(text, {.max_depth = exchange::kMaxImportDepth});
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Everything one decode gives back, by value, so that a test can look at it without handling the
// error type. An empty `error` means success.
struct Decoded {
  NormalizedCollection c;
  std::vector<std::string> warnings;
  std::vector<std::string> variables;
  std::string error;
};

// On failure `c` stays empty, but the warnings and variables gathered up to that point are still
// returned.
Decoded run(const json::Value& d) {
  Decoded out;
  auto r = decode(d, out.warnings, out.variables);
  if (r) {
    out.c = std::move(*r);
  } else {
    out.error = r.error().text();
  }
  return out;
}

// Wraps one request in `depth` folders, from the inside out. nested(0) is the request alone.
std::string nested(std::size_t depth) {
  std::string s = R"([{"request":"http://x/"}])";
  for (std::size_t i = 0; i < depth; ++i) s = R"([{"name":"F","item":)" + s + "}]";
  return s;
}

TEST(PostmanImport, Failures) {
  struct Case {
    std::string items;
    std::string extra;
    std::string error;
  };
  // An entry with an "item" key is a folder even when the value is null, and one without it must
  // be a request. Unnamed ones are called "Group" and "Request" in messages. The label gives the
  // way down to the entry, as in "A / Request", and a long one is cut to its last six names behind
  // an ellipsis. 64 folder levels pass and the 65th is refused.
  const Case cases[] = {
      {"null", "", "Postman item must be an array"},
      {R"([{"item":null}])", "", "Postman item must be an array (folder \"Group\")"},
      {R"([{"request":5}])", "", "invalid Postman request (request \"Request\")"},
      {R"([{"name":"no request"}])", "", "invalid Postman request (request \"no request\")"},
      {R"([{"request":"  "}])", "", "missing Postman request URL (request \"Request\")"},
      {R"([{"name":"A","item":[{"request":{"url":{"host":[]}}}]}])", "",
       "missing Postman request URL (request \"A / Request\")"},
      {nested(64), "", ""},
      {nested(65), "", "Postman collection exceeds limits (folder \"\u2026 / F / F / F / F / F / F\")"},
      {"[]", "", ""},
  };
  // The nested cases are long, so a failure prints just their first 80 characters.
  for (const Case& c : cases) EXPECT_EQ(run(doc(c.items, c.extra)).error, c.error) << c.items.substr(0, 80);
  auto d = doc("[]");
  // A missing "item" must give the same error as a null one.
  d.as_object().erase("item");
  EXPECT_EQ(run(d).error, "Postman item must be an array");
  // 64 folder levels also pass the document reader.
  auto deep = exchange::decode(json::to_string(doc(nested(64))));
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  EXPECT_EQ(deep->preview.folder_count, 64U);
  EXPECT_EQ(run(d).error, "Postman item must be an array");
}

// Folders are flattened into a list, while scripts and auth are inherited downwards and written
// into the requests.
TEST(PostmanImport, TreeOrderScriptsAndAuth) {
  // Scripts sit on the collection, on folder A and on the request in B, so inheritance runs
  // through three levels. The number 5 in a script, the listener "test " with a trailing space and
  // the disabled event must all be skipped.
  const auto d = doc(R"([
    {"name":"A","auth":null,"event":[{"listen":"prerequest","script":{"exec":["B1",5,"B2"]}}],"item":[
      {"name":"B","item":[{"name":"in B","request":{"url":"http://b/","method":"patch"},
        "event":[{"listen":"prerequest","script":{"exec":"C"}},{"listen":"test","script":{"exec":"T"}},
                 {"listen":"test ","script":{"exec":"ignored"}},
                 {"listen":"test","disabled":true,"script":{"exec":"ignored"}}]}]},
      {"name":"C","item":[]},
      {"name":"noauth","request":{"url":"http://n/","auth":{"type":"noauth"}}}
    ]},
    {"request":"http://top/"},
    {"name":"D","item":[]}
  ])",
                     R"(,"auth":{"type":"bearer","bearer":[{"key":"token","value":"tok"},{"key":"token","value":"x"}]},
       "event":[{"listen":"prerequest","script":{"exec":"A"}}],"variable":[{"key":"v1"},{"value":1},{"key":"v2"}])");
  const Decoded r = run(d);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.c.folders.size(), 4U);
  // Ids are numbered in the order folders are met, going into a folder before moving on to its
  // siblings. The sort order restarts in each parent and counts requests as well: D is 2 because
  // the request at the top holds 1.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::int64_t>> folders = {
      {"folder:0", std::nullopt, "A", 0},
      {"folder:1", "folder:0", "B", 0},
      {"folder:2", "folder:0", "C", 1},
      {"folder:3", std::nullopt, "D", 2}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& f = r.c.folders[i];
    EXPECT_EQ(std::tie(f.source_id, f.parent_source_id, f.name, f.sort_order), folders[i]) << i;
  }
  ASSERT_EQ(r.c.requests.size(), 3U);
  const auto& in_b = r.c.requests[0];
  EXPECT_EQ(in_b.parent_source_id, "folder:1");
  EXPECT_EQ(in_b.method, "PATCH");
  // Outermost first: "A" from the collection, "B1" and "B2" from folder A, "C" from the request,
  // joined by line breaks. Folder B has no script and adds nothing.
  EXPECT_EQ(in_b.pre_request_script, "A\nB1\nB2\nC");
  EXPECT_EQ(in_b.post_response_script, "T");
  // A null auth on folder A does not block the collection's. "token" is listed twice and the first
  // value wins.
  EXPECT_EQ(in_b.auth_json, R"({"token":"tok","type":"bearer"})");
  EXPECT_EQ(in_b.settings_json, R"({"timeoutMs":null})");
  EXPECT_EQ(in_b.script_schema_version, 1);
  const auto& noauth = r.c.requests[1];
  EXPECT_EQ(noauth.sort_order, 2);
  // "noauth" is an explicit choice and stops the inheritance, unlike a missing or null auth.
  EXPECT_EQ(noauth.auth_json, R"({"type":"none"})");
  EXPECT_EQ(noauth.pre_request_script, "A\nB1\nB2");
  const auto& top = r.c.requests[2];
  EXPECT_EQ(top.url, "http://top/");
  EXPECT_EQ(top.method, "GET");
  EXPECT_EQ(top.sort_order, 1);
  EXPECT_EQ(top.pre_request_script, "A");
  EXPECT_EQ(top.post_response_script, std::nullopt);
  // Just the names are reported, and the entry without a key is left out.
  EXPECT_EQ(r.variables, (std::vector<std::string>{"v1", "v2"}));
  // A warning may be raised more than once in a decode. std::unique removes neighbours that are
  // equal, so the copy has to be sorted first.
  std::vector<std::string> warnings = r.warnings;
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"inheritedSettingsFlattened", "postmanUnsupported", "variablesNotImported"}));
}

TEST(PostmanImport, RequestFields) {
  struct Case {
    const char* request;
    const char* field;  // url, query, body, bodyKind, auth, settings
    std::string expected;
    // An empty string means that warnings are not checked for this row. It does not claim that
    // there were none.
    const char* warning;
  };
  const Case cases[] = {
      {R"({"url":{"host":["a","b","c"],"port":"8443","path":["v1","x"]}})", "url", "https://a.b.c:8443/v1/x", ""},
      {R"({"url":{"protocol":"http","host":"h","port":8443}})", "url", "http://h/", ""},
      // A host that starts with a variable may hold the scheme itself: no protocol is added.
      {R"({"url":{"host":["{{base}}"],"path":["pets"]}})", "url", "{{base}}/pets", ""},
      {R"({"url":{"host":["{{sub}}","example","com"],"port":"8443"}})", "url", "{{sub}}.example.com:8443/", ""},
      {R"({"url":{"protocol":"http","host":["{{base}}"],"path":["pets"]}})", "url", "http://{{base}}/pets", ""},
      {R"({"url":{"host":["api{{env}}"],"path":["pets"]}})", "url", "https://api{{env}}/pets", ""},
      {R"({"url":{"raw":"http://h/p?a=1?b","query":[{"key":"a","value":"1"}]}})", "url", "http://h/p", ""},
      {R"({"url":{"raw":"http://h/p?a=1","query":[{"key":"a","value":"1","disabled":true}]}})", "query",
       R"([{"key":"a","value":"1","enabled":false}])", ""},
      {R"({"url":{"raw":"http://h/p?a=1","query":[]},"x-ostrel-url":"{{u}}?z"})", "url", "{{u}}?z", ""},
      {R"({"url":{"raw":"http://h/","variable":[]}})", "url", "http://h/", "postmanUnsupported"},
      {R"({"url":"http://h/","body":{"mode":"raw","raw":"{}","options":{"raw":{"language":"json"}}}})", "bodyKind",
       "json", ""},
      {R"({"url":"http://h/","body":{"mode":"raw","options":{"raw":{"language":"JSON"}}}})", "body", "", ""},
      {R"({"url":"http://h/","body":{"mode":"raw","options":{"raw":{"language":"JSON"}}}})", "bodyKind", "text", ""},
      {R"({"url":"http://h/","body":{"mode":"file","file":{}}})", "bodyKind", "none", "unsupportedBody"},
      {R"({"url":"http://h/","body":{"mode":"file"},"x-ostrel-body-kind":"json"})", "body", "<none>", ""},
      {R"({"url":"http://h/","body":{"mode":"file"},"x-ostrel-body-kind":"json"})", "bodyKind", "json", ""},
      {R"({"url":"http://h/","body":{"mode":"urlencoded","urlencoded":[{"key":"k","value":"v"},7]}})", "body",
       R"([{"key":"k","value":"v","enabled":true},{"key":"","value":"","enabled":true}])", ""},
      {R"({"url":"http://h/","body":{"mode":"formdata","formdata":[{"key":"t","value":"v"},
          {"key":"f","type":"file","src":"/tmp/a","disabled":true}]}})",
       "body",
       R"([{"enabled":true,"id":"part:0","key":"t","type":"text","value":"v"},)"
       R"({"enabled":false,"fileName":null,"id":"part:1","key":"f","type":"file"}])",
       "reselectFiles"},
      {R"({"url":"http://h/","body":{"mode":"formdata","formdata":[]}})", "bodyKind", "multipart-form-data", ""},
      {R"({"url":"http://h/","auth":{"type":"apikey","apikey":[{"key":"in","value":"QUERY"}]}})", "auth",
       R"({"addTo":"header","key":"","type":"api-key","value":""})", ""},
      {R"({"url":"http://h/","auth":{"type":"apikey","apikey":[{"key":"in","value":"query"},{"key":"key","value":"k"}]}})",
       "auth", R"({"addTo":"query","key":"k","type":"api-key","value":""})", ""},
      {R"({"url":"http://h/","auth":{"type":"basic","basic":[{"key":"username","value":"u"},{"key":"password","value":"p"}]}})",
       "auth", R"({"password":"p","type":"basic","username":"u"})", ""},
      {R"({"url":"http://h/","auth":{"type":"oauth2"}})", "auth", R"({"type":"none"})", "unsupportedAuth"},
      {R"({"url":"http://h/","x-ostrel-settings":{"timeoutMs":5000}})", "settings", R"({"timeoutMs":5000})", ""},
      {R"({"url":"http://h/","description":"d"})", "url", "http://h/", "postmanUnsupported"},
  };
  for (const Case& tc : cases) {
    const Decoded r = run(doc(std::string(R"([{"name":"R","request":)") + tc.request + "}]"));
    ASSERT_EQ(r.error, "") << tc.request;
    ASSERT_EQ(r.c.requests.size(), 1U);
    const auto& q = r.c.requests[0];
    // Copied into a string so that the comparisons below compare text and not pointers.
    const std::string field = tc.field;
    std::string got;
    if (field == "url") got = q.url;
    // Looks at the first row alone. at() throws on an empty list, which fails the test instead of
    // reading out of range.
    if (field == "query") got = json::to_string(json::Value(json::Array{core::models::to_json(q.query.at(0))}));
    if (field == "body") got = q.body.value_or("<none>");
    if (field == "bodyKind") got = q.body_kind;
    if (field == "auth") got = q.auth_json;
    if (field == "settings") got = q.settings_json;
    EXPECT_EQ(got, tc.expected) << tc.request;
    if (*tc.warning != '\0') EXPECT_NE(std::ranges::find(r.warnings, tc.warning), r.warnings.end()) << tc.request;
  }
}

// This document carries both the Postman schema and an "openapi" key. The Postman check has to
// come first, or the file would go to the wrong reader.
TEST(PostmanImport, DecodeRecognisesPostmanBeforeOpenApi) {
  auto d = doc(R"([{"name":"R","request":"http://h/","response":[]}])", R"(,"openapi":"3.0.0")");
  auto decoded = exchange::decode(json::to_string(d));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->preview.format, "postman");
  EXPECT_EQ(decoded->preview.warnings, std::vector<std::string>{"postmanUnsupported"});
  auto nameless = doc("[]");
  // A missing name gets the default.
  nameless["info"].as_object().erase("name");
  EXPECT_EQ(run(nameless).c.name, "Imported API");
  // An empty name does not get the default. It is kept, and exchange::decode refuses it, quoting
  // the empty name in its message.
  nameless["info"].insert("name", "");
  EXPECT_EQ(exchange::decode(json::to_string(nameless)).error().text(),
            "invalid collection name or item count (collection \"\")");
}

}  // namespace
}  // namespace ostrel::http::postman
