// The pure rules of collection export: file-name stems, secret removal from exchanged
// requests, the Postman writer, and the OpenAPI request content, paths, servers, security,
// environments and YAML scalar styles.
#include <gtest/gtest.h>

#include "exchange/yaml_writer.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/openapi_export.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using exchange::NormalizedCollection;
using exchange::NormalizedFolder;
using exchange::NormalizedRequest;
using namespace openapi_export;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ExportFileName, Stems) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "collection"},
      {"   ", "collection"},
      {"...", "collection"},
      {"con", "collection"},
      {"Lpt9", "collection"},
      {"COM0", "COM0"},
      {"My API: v2/beta", "My-API-v2-beta"},
      {"  a  *  b  ", "a-b"},
      {"Orders API", "Orders-API"},
      {"../../etc/passwd", "etc-passwd"},
      {"a\tb\x01\x7f"
       "c",
       "a-b-c"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\x83 x", "\xC3\xA9t\xC3\xA9-x"},
      {std::string(300, 'z'), std::string(100, 'z')},
      {std::string(99, 'z') + " tail", std::string(99, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange::sanitize_file_name(c.in), c.out) << c.in;
}

TEST(ExchangeRedaction, PlaceholderPairAndAuthRules) {
  for (const char* kept : {"{{token}}", "{{a.b-c_D9}}"}) EXPECT_EQ(exchange::redact(kept), kept);
  for (const char* dropped : {"{{}}", "{{ token }}", "{{token}} x", "Bearer {{token}}", "literal", ""}) {
    EXPECT_EQ(exchange::redact(dropped), "") << dropped;
  }
  for (const char* key :
       {"Authorization", "X-Access-Token", "Cookie", "My-Passphrase", "access_token", "client_secret", "X-API-KEY",
        // the names' words with a number last, run together, or followed by words naming which one
        "X-Hub-Signature-256", "githubtoken", "API_KEY_2", "PASSWORD_DB", "client_secret_prod"}) {
    EXPECT_TRUE(exchange::exchange_sensitive_pair(key)) << key;
  }
  for (const char* key : {"Accept", "Content-Type", "tokens", "page", "max_tokens", "X-Signature-Version",
                          "My-Passphrase-Hint", "token_type"}) {
    EXPECT_FALSE(exchange::exchange_sensitive_pair(key)) << key;
  }

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"type":"bearer","token":"s3cr3t"})", R"({"token":"","type":"bearer"})"},
      {R"({"username":"amy","type":"basic","password":"{{pw}}"})",
       R"({"password":"{{pw}}","type":"basic","username":"amy"})"},
      {R"({"type":"api-key","key":"X-Key","value":"abc","addTo":"header"})",
       R"({"addTo":"header","key":"X-Key","type":"api-key","value":""})"},
      {R"({"type":"x","nested":{"a":"lit","key":"k","n":5,"b":true,"l":["s","{{v}}"]}})",
       R"({"nested":{"a":"","b":true,"key":"k","l":["","{{v}}"],"n":5},"type":"x"})"},
  };
  for (const Case& c : cases) {
    json::Value v = parse(c.in);
    exchange::redact_auth(v);
    EXPECT_EQ(json::to_string(v.sorted()), c.out);
  }
}

TEST(ExchangeRedaction, SafeRequestScrubsEveryPlace) {
  core::models::ApiSavedRequest r;
  r.name = "login";
  r.method = "POST";
  r.url = "https://amy:hunter2@h.test/p?access_token=abc&page=2";
  r.headers_json = R"([{"key":"Authorization","value":"Bearer abc","enabled":true},)"
                   R"({"key":"X-Trace","value":"{{trace}}","enabled":true},)"
                   R"({"key":"X-Api-Token","value":"{{tok}}","enabled":false}])";
  r.query_json = R"([{"key":"access_token","value":"abc","enabled":false},{"key":"q","value":"x","enabled":true}])";
  r.body = R"({"password":"abc","user":"amy"})";
  r.body_kind = "json";
  r.auth_json = R"({"type":"bearer","token":"abc"})";
  r.pre_request_script = "// abc stays: scripts are code";
  ASSERT_OK_AND_ASSIGN(NormalizedRequest out, exchange::safe_request(r));
  EXPECT_EQ(out.url.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.url.find("abc"), std::string::npos);
  EXPECT_EQ(out.headers,
            (std::vector<KeyValue>{
                {"Authorization", "", true}, {"X-Trace", "{{trace}}", true}, {"X-Api-Token", "{{tok}}", false}}));
  EXPECT_EQ(out.query, (std::vector<KeyValue>{{"access_token", "", false}, {"q", "x", true}}));
  EXPECT_EQ(out.body.value_or("").find("abc"), std::string::npos);
  EXPECT_EQ(out.auth_json, R"({"token":"","type":"bearer"})");
  EXPECT_EQ(out.pre_request_script, r.pre_request_script);

  r.auth_json = "not json";
  EXPECT_EQ(exchange::safe_request(r).error().code(), "SERIALIZATION_ERROR");
  r.auth_json = R"({"type":"none"})";
  r.body_kind = "multipart-form-data";
  r.body = "[{]";
  EXPECT_EQ(exchange::safe_request(r).error().code(), "VALIDATION_ERROR");
}

// ---------------------------------------------------------------- Postman writer

NormalizedRequest plain_request(std::string name, std::optional<std::string> parent, std::int64_t sort_order) {
  NormalizedRequest r = testing::normalized_get(std::move(name), std::move(parent), "https://h.test/x");
  r.sort_order = sort_order;
  return r;
}

std::vector<std::string> item_names(const json::Value& items) {
  std::vector<std::string> names;
  for (const json::Value& item : items.as_array()) names.push_back(item.find("name")->as_string());
  return names;
}

TEST(PostmanExport, OrderEventsAuthAndBodies) {
  NormalizedCollection c;
  c.name = "C";
  c.folders = {{"f", std::nullopt, "Folder", 2}, {"orphan", "missing", "Orphan", 0}};
  c.requests = {plain_request("two", std::nullopt, 2), plain_request("one", std::nullopt, 1),
                plain_request("inner", "f", 0), plain_request("lost", "missing", 0)};
  NormalizedRequest& r = c.requests[0];
  r.pre_request_script = "a\nb\n";
  r.post_response_script = "t";
  r.auth_json = R"({"type":"api-key","key":"X-K","value":""})";
  r.body_kind = "form-urlencoded";
  r.body = R"([{"key":"a","value":"1","enabled":false}])";
  r.query = {{"q", "1", true}};
  r.settings_json = R"({"timeoutMs":5})";
  c.requests[1].body_kind = "text";
  c.requests[2].body_kind = "multipart-form-data";
  c.requests[2].body = R"([{"id":"p1","type":"file","key":"f","enabled":true,"fileName":"a.txt"},)"
                       R"({"id":"p2","type":"text","key":"k","value":"v","enabled":false}])";

  ASSERT_OK_AND_ASSIGN(json::Value doc, postman::encode(c));
  EXPECT_EQ(
      json::to_string(*doc.find("info")),
      R"({"description":null,"name":"C","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"})");
  const json::Value& items = *doc.find("item");
  EXPECT_EQ(item_names(items), (std::vector<std::string>{"one", "Folder", "two"}));
  EXPECT_EQ(item_names(*items.as_array()[1].find("item")), std::vector<std::string>{"inner"});

  EXPECT_EQ(
      json::to_string(*items.as_array()[0].find("request")),
      R"({"auth":{"type":"noauth"},"body":{"mode":"raw","options":{"raw":{"language":"text"}},"raw":null},)"
      R"("header":[],"method":"GET","url":{"host":["h","test"],"path":["x"],"protocol":"https","raw":"https://h.test/x"},)"
      R"("x-ostrel-body-kind":"text",)"
      R"("x-ostrel-settings":{"timeoutMs":null},"x-ostrel-url":"https://h.test/x"})");
  EXPECT_EQ(
      json::to_string(items.as_array()[2]),
      R"({"event":[{"listen":"prerequest","script":{"exec":["a","b",""],"type":"text/javascript"}},)"
      R"({"listen":"test","script":{"exec":["t"],"type":"text/javascript"}}],"name":"two","request":{)"
      R"("auth":{"apikey":[{"key":"key","type":"string","value":"X-K"},{"key":"value","type":"string","value":""},)"
      R"({"key":"in","type":"string","value":null}],"type":"apikey"},)"
      R"("body":{"mode":"urlencoded","urlencoded":[{"disabled":true,"key":"a","value":"1"}]},"header":[],)"
      R"("method":"GET","url":{"host":["h","test"],"path":["x"],"protocol":"https",)"
      R"("query":[{"disabled":false,"key":"q","value":"1"}],"raw":"https://h.test/x"},)"
      R"("x-ostrel-body-kind":"form-urlencoded","x-ostrel-settings":{"timeoutMs":5},"x-ostrel-url":"https://h.test/x"}})");
  EXPECT_EQ(json::to_string(*items.as_array()[1].find("item")->as_array()[0].find("request")->find("body")),
            R"({"formdata":[{"disabled":false,"key":"f","src":null,"type":"file"},)"
            R"({"disabled":true,"key":"k","type":"text","value":"v"}],"mode":"formdata"})");

  // A form body that is a text of its own (no list, or rows missing a member) leaves as raw
  // text, with a sentence naming its request.
  for (const char* text : {"x", "a=1&b=two", R"([{"key":"a","value":"1"}])"}) {
    NormalizedCollection as_text = c;
    as_text.requests[0].body = text;
    std::vector<std::string> warnings;
    ASSERT_OK_AND_ASSIGN(json::Value out, postman::encode(as_text, &warnings));
    const json::Value& request = *out.find("item")->as_array()[2].find("request");
    EXPECT_EQ(json::to_string(*request.find("body")), R"({"mode":"raw","options":{"raw":{"language":"text"}},"raw":)" +
                                                          json::to_string(json::Value(std::string(text))) + "}");
    EXPECT_EQ(request.find("x-ostrel-body-kind")->as_string(), "form-urlencoded");
    EXPECT_EQ(warnings, (std::vector<std::string>{"Request \"two\": its form-urlencoded body is a text, not a list "
                                                  "of fields, and is exported as raw text."}));
  }
  NormalizedCollection broken = c;
  broken.requests[2].body = "x";
  EXPECT_EQ(postman::encode(broken).error().code(), "SERIALIZATION_ERROR");
  broken = c;
  broken.requests[1].settings_json = "{";
  EXPECT_EQ(postman::encode(broken).error().code(), "SERIALIZATION_ERROR");
}

TEST(PostmanExport, UrlPartsForTheRunner) {
  struct Case {
    const char* url;
    const char* parts;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1&&y=a%20b&z#f",
       R"({"host":["127","0","0","1"],"path":["a","b"],"port":"8080","protocol":"http",)"
       R"("query":[{"disabled":false,"key":"x","value":"1"},{"disabled":false,"key":"y","value":"a%20b"},)"
       R"({"disabled":false,"key":"z","value":null}]})"},
      {"https://amy:<redacted>@h.test", R"({"host":["h","test"],"protocol":"https"})"},
      {"{{baseUrl}}/users/:id", R"({"host":["{{baseUrl}}"],"path":["users",":id"]})"},
      {"http://[::1]:8080/", R"({"host":["[::1]"],"path":[""],"port":"8080","protocol":"http"})"},
      {"https://{{host}}:{{port}}/", R"({"host":["{{host}}"],"path":[""],"port":"{{port}}","protocol":"https"})"},
  };
  for (const Case& c : cases) {
    NormalizedCollection coll;
    coll.name = "u";
    coll.requests = {plain_request("r", std::nullopt, 0)};
    coll.requests[0].url = c.url;
    ASSERT_OK_AND_ASSIGN(json::Value doc, postman::encode(coll));
    json::Value url = *doc.find("item")->as_array()[0].find("request")->find("url");
    EXPECT_EQ(url.find("raw")->as_string(), c.url);
    url.as_object().erase("raw");
    EXPECT_EQ(json::to_string(url), c.parts) << c.url;
  }
}

TEST(PostmanExport, DeepChainsAndParentCyclesEnd) {
  NormalizedCollection deep;
  deep.name = "deep";
  constexpr int kDepth = 20000;
  for (int i = 0; i < kDepth; ++i) {
    deep.folders.push_back(NormalizedFolder{
        std::to_string(i), i == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i - 1)), "f", 0});
  }
  deep.requests = {plain_request("leaf", std::to_string(kDepth - 1), 0)};
  ASSERT_OK_AND_ASSIGN(json::Value doc, postman::encode(deep));
  const json::Value* level = doc.find("item");
  for (int i = 0; i < kDepth; ++i) level = level->as_array()[0].find("item");
  EXPECT_EQ(item_names(*level), std::vector<std::string>{"leaf"});
  // Destroy the deep value without recursing through it.
  std::vector<json::Value> unwound;
  unwound.reserve(kDepth + 1);
  json::Value* cursor = &doc;
  for (int i = 0; i <= kDepth; ++i) {
    json::Value* items = cursor->find("item");
    unwound.push_back(std::move(*items));
    cursor = &unwound.back().as_array()[0];
  }
  while (!unwound.empty()) unwound.pop_back();

  // "a" twice: the second one names a child of the first as parent.
  NormalizedCollection cyclic;
  cyclic.name = "cyclic";
  cyclic.folders = {{"a", std::nullopt, "A", 0}, {"b", "a", "B", 0}, {"a", "b", "A again", 0}};
  cyclic.requests = {plain_request("r", "a", 1)};
  ASSERT_OK_AND_ASSIGN(json::Value out, postman::encode(cyclic));
  EXPECT_EQ(json::to_string(*out.find("item")).find("A again") != std::string::npos, true);
}

// ---------------------------------------------------------------- OpenAPI request content

TEST(OpenApiContent, SensitiveKeysAndExamples) {
  for (const char* key : {"Authorization", " cookie ", "x-api-key", "proxy-authorization", "X-Access-Token",
                          "my-api-key", "PassPhrase2", "clientSecretRef", "key", "set-cookie", "session", "apikey",
                          "api-keys", "refresh_tokens", "PGPASSWORD", "X-Hub-Signature-256", "Authentication"}) {
    EXPECT_TRUE(export_sensitive_key(key)) << key;
  }
  for (const char* key : {"", "keyId", "tokens", "user_password_hint", "token_type", "max_tokens"}) {
    EXPECT_FALSE(export_sensitive_key(key)) << key;
  }
  struct Case {
    const char* in;
    const char* example;
    const char* type;
  };
  // Typed only where the typed example's text is the value's text, for us and for a reader
  // that holds numbers as doubles.
  const Case cases[] = {
      {"true", "true", "boolean"},
      {"false", "false", "boolean"},
      {"42", "42", "integer"},
      {"-5", "-5", "integer"},
      {"0", "0", "integer"},
      {"1.5", "1.5", "number"},
      {"0.1", "0.1", "number"},
      {"-12.25", "-12.25", "number"},
      {"9007199254740992", "9007199254740992", "integer"},
      {"-9007199254740992", "-9007199254740992", "integer"},
      {"9007199254740993", "\"9007199254740993\"", "string"},
      {"-9007199254740993", "\"-9007199254740993\"", "string"},
      {"1234567890123456789", "\"1234567890123456789\"", "string"},
      {"2000.0", "\"2000.0\"", "string"},
      {"1.0", "\"1.0\"", "string"},
      {"0.0", "\"0.0\"", "string"},
      {"1e-7", "\"1e-7\"", "string"},
      {"1e16", "\"1e16\"", "string"},
      {"TRUE", "\"TRUE\"", "string"},
      {"True", "\"True\"", "string"},
      {" 42 ", "\" 42 \"", "string"},
      {"+5", "\"+5\"", "string"},
      {"007", "\"007\"", "string"},
      {"01234", "\"01234\"", "string"},
      {"-0", "\"-0\"", "string"},
      {"1.50", "\"1.50\"", "string"},
      {"2e3", "\"2e3\"", "string"},
      {"1e3", "\"1e3\"", "string"},
      {"1e400", "\"1e400\"", "string"},
      {"NaN", "\"NaN\"", "string"},
      {"-inf", "\"-inf\"", "string"},
      {" abc ", "\" abc \"", "string"},
      {"9223372036854775808", "\"9223372036854775808\"", "string"},
  };
  for (const Case& c : cases) {
    json::Value v = value_to_example(c.in);
    EXPECT_EQ(json::to_string(v), c.example) << c.in;
    EXPECT_EQ(schema_for_value(v).type, c.type) << c.in;
  }
  EXPECT_FALSE(schema_for_value(parse("[]")).items);
  EXPECT_EQ(schema_for_value(parse(R"([1,"a"])")).items->type, "integer");
  OpenApiSchema object = schema_for_value(parse(R"({"b":1.0,"a":null})"));
  ASSERT_EQ(object.properties.size(), 2u);
  EXPECT_EQ(object.properties.begin()->first, "a");
  EXPECT_EQ(object.properties.at("b").type, "number");
  EXPECT_EQ(schema_for_value(parse("18446744073709551615")).type, "integer");
  EXPECT_EQ(schema_for_value(parse("18446744073709551616")).type, "number");
}

std::vector<std::string> describe(const std::vector<OpenApiParameter>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    out.push_back(p.in + ":" + p.name + "=" + json::to_string(*p.example) +
                  (p.extensions.contains("x-ostrel-redacted") ? " redacted" : ""));
  }
  return out;
}

TEST(OpenApiContent, ParametersFromPathQueryHeadersAndCookies) {
  core::models::ApiSavedRequest r;
  r.url = "/p/{{id}}/{{id}}?a=1&b&&=x&a=2&Page=9&q=a%20b+c#frag?c=3";
  r.headers_json = "[]";
  r.query_json = "[]";
  PreparedRequest p = prepare_request(r);
  std::vector<KeyValue> query = {{"page", "1", false}};
  append_url_query(r.url, query);
  std::vector<KeyValue> headers = {{"Cookie", "a=1; b ; c = x y ; a=2", true},
                                   {"Content-Type", "application/json", true},
                                   {" Content-Type", "text/plain", true},
                                   {"X-Trace", "1", true},
                                   {"x-trace", "2", true},
                                   {"Authorization", "Bearer abc", true},
                                   {"Off", "x", false}};
  EXPECT_EQ(describe(build_parameters(p, headers, query)),
            (std::vector<std::string>{"path:id=\"{{id}}\"", "query:a=1", "query:b=\"\"", "query:q=\"a%20b+c\"",
                                      "cookie:a=1", "cookie:c=\"x y\"", "header:Content-Type=\"text/plain\"",
                                      "header:X-Trace=1", "header:Authorization=\"<redacted>\" redacted"}));
}

TEST(OpenApiContent, RequestBodies) {
  struct Case {
    std::string body;
    std::string kind;
    std::string content_type;  // empty: no header
    std::string media;  // empty: no body
    std::string example;
  };
  const std::vector<Case> cases = {
      {R"(  {"user":{"password":"p","id":7}}  )", "json", "", "application/json",
       R"({"user":{"id":7,"password":"<redacted>"}})"},
      {"{not json", "json", "", "application/json", R"("{not json")"},
      {R"({"a":1})", "text", "", "text/plain", R"("{\"a\":1}")"},
      {R"([{"key":"token","value":"t","enabled":true},{"key":"page","value":"2","enabled":true},)"
       R"({"key":"debug","value":"1","enabled":false}])",
       "form-urlencoded", "", "application/x-www-form-urlencoded", R"({"page":2,"token":"<redacted>"})"},
      {R"([{"key":"page","value":"2","enabled":true}])", "form-urlencoded", "Application/X-WWW-Form-Urlencoded",
       "Application/X-WWW-Form-Urlencoded", R"("[{\"key\":\"page\",\"value\":\"2\",\"enabled\":true}]")"},
      {R"({"a":1})", "JSON", "Application/JSON", "Application/JSON", R"({"a":1})"},
      {R"({"a":1})", "json", "; charset=utf-8", "application/json", R"({"a":1})"},
      {"password=abc\nok", "text", "", "text/plain", R"("password=<redacted>\nok")"},
      // A "$ref" member anywhere: the JSON text, redacted, as a string.
      {R"({"a":[{"$ref":"x.json"}], "token":"t"})", "json", "", "application/json",
       R"("{\"a\":[{\"$ref\":\"x.json\"}],\"token\":\"<redacted>\"}")"},
      {R"({"a":"$ref"})", "json", "", "application/json", R"({"a":"$ref"})"},
      // A body kept as text keeps every byte: its line breaks at the end, and a blank one.
      {"a\n\n", "text", "", "text/plain", R"("a\n\n")"},
      {" \r\n", "text", "", "text/plain", R"(" \r\n")"},
      {"   ", "json", "", "application/json", R"("   ")"},
      {"", "json", "", "", ""},
      {"x", "NONE", "", "", ""},
  };
  for (const Case& c : cases) {
    core::models::ApiSavedRequest r;
    r.body = c.body;
    r.body_kind = c.kind;
    std::vector<KeyValue> headers;
    if (!c.content_type.empty()) headers.push_back({"content-TYPE", c.content_type, true});
    auto body = build_request_body(r, headers);
    if (c.media.empty()) {
      EXPECT_FALSE(body) << c.body;
      continue;
    }
    ASSERT_TRUE(body) << c.body;
    ASSERT_TRUE(body->content.contains(c.media)) << c.body << " -> " << body->content.begin()->first;
    EXPECT_EQ(json::to_string(*body->content.at(c.media).example), c.example) << c.body;
    EXPECT_EQ(json::to_string(body->extensions.at("x-ostrel-body-kind")), json::to_string(json::Value(c.kind)));
  }
}

// ---------------------------------------------------------------- paths, servers, security

TEST(OpenApiSource, PreparedRequests) {
  struct Case {
    std::string url;
    std::optional<std::string> server;
    std::string path;
    std::vector<std::string> parameters;
  };
  const std::vector<Case> cases = {
      {"{{baseUrl}}/users/{{userId}}/orders/:orderId?page=2",
       "{{baseUrl}}",
       "/users/{userId}/orders/{orderId}",
       {"userId", "orderId"}},
      {"{{baseUrl}}", "{{baseUrl}}", "/", {}},
      {"{{baseUrl}}users", std::nullopt, "/{baseUrl}users", {"baseUrl"}},
      {"https://h.test:8443", "https://h.test:8443", "/", {}},
      {"users/{{id}}", std::nullopt, "/users/{id}", {"id"}},
      {"/a/", std::nullopt, "/a/", {}},
      {"/items/:id/:id", std::nullopt, "/items/{id}/{id}", {"id"}},
      {"/a/{{x}}/b/{{y}}/{{x}}", std::nullopt, "/a/{x}/b/{y}/{x}", {"x", "y", "x"}},
      {"/:/:a b", std::nullopt, "/:/:a b", {}},
      // Every template of a piece, in single or double braces.
      {"/compare/{base}...{head}", std::nullopt, "/compare/{base}...{head}", {"base", "head"}},
      {"/compare/{{base}}...{head}/{{a}}-{a}", std::nullopt, "/compare/{base}...{head}/{a}-{a}", {"base", "head", "a"}},
      {"/x/{{ sp }}-{ok}", std::nullopt, "/x/{{ sp }}-{ok}", {"sp", "ok"}},
      {"  https://h.test/a#f?x  ", "https://h.test", "/a", {}},
  };
  for (const Case& c : cases) {
    core::models::ApiSavedRequest r;
    r.url = c.url;
    r.auth_json = "{}";
    PreparedRequest p = prepare_request(r);
    EXPECT_EQ(p.server_url, c.server) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.path_parameters, c.parameters) << c.url;
  }
  EXPECT_EQ(extract_template_variables("{{a}}/{{ b }}/{{c d}}/{{}}/{{a}}"), (std::vector<std::string>{"a", "b", "a"}));

  OpenApiServer server = build_server("{{scheme}}://{{host}}/v1", {{"host", "api.test"}});
  EXPECT_EQ(server.url, "{scheme}://{host}/v1");
  EXPECT_EQ(server.variables.at("scheme").default_value, "{{scheme}}");
  EXPECT_EQ(server.variables.at("host").default_value, "api.test");
  // Every "{...}" that a reader finds in the URL is declared; one in single braces defaults to
  // its own text, as the URL is sent and imported with it.
  struct ServerCase {
    std::string url;
    std::string rewritten;
    std::vector<std::string> variables;  // name=default
  };
  const std::vector<ServerCase> server_cases = {
      {"https://{region}.api.test:{port}/v1",
       "https://{region}.api.test:{port}/v1",
       {"port={port}", "region={region}"}},
      {"{{ base }}/{{base}}", "{base}/{base}", {"base={{base}}"}},
      {"https://{a{b}.test/{}/{a}", "https://{a{b}.test/{}/{a}", {"a={a}", "a{b={a{b}"}},
      {"{{c d}}", "{{c d}}", {"{c d={{c d}"}},
      {"https://{{host}}/{host}", "https://{host}/{host}", {"host={{host}}"}},
  };
  for (const ServerCase& c : server_cases) {
    OpenApiServer s = build_server(c.url, {});
    EXPECT_EQ(s.url, c.rewritten) << c.url;
    std::vector<std::string> variables;
    for (const auto& [name, var] : s.variables) variables.push_back(name + "=" + var.default_value);
    EXPECT_EQ(variables, c.variables) << c.url;
    EXPECT_EQ(json::to_string(s.extensions.at("x-ostrel-original-url")), json::to_string(json::Value(c.url)));
  }
}

TEST(OpenApiSource, AuthSchemesAndSecurity) {
  using Kind = AuthDescriptor::Kind;
  EXPECT_EQ(parse_auth(R"({"type":"api-key","key":"   ","addTo":"QUERY"})"),
            (AuthDescriptor{Kind::ApiKey, "X-API-Key", "header"}));
  EXPECT_EQ(parse_auth(R"({"type":"api-key","key":"k","addTo":"query","value":"secret"})"),
            (AuthDescriptor{Kind::ApiKey, "k", "query"}));
  EXPECT_FALSE(parse_auth(R"({"type":"Bearer"})"));
  EXPECT_FALSE(parse_auth("nope"));
  EXPECT_EQ(security_scheme_name({Kind::ApiKey, "X-API-Key", "header"}), "apiKey_header_x_api_key");
  EXPECT_EQ(security_scheme_name({Kind::ApiKey, "--", "query"}), "apiKey_query_key");
  EXPECT_EQ(security_scheme_name({Kind::ApiKey, "cl\xC3\xA9", "header"}), "apiKey_header_cl");

  std::map<std::string, OpenApiSecurityScheme, std::less<>> schemes;
  register_security_scheme(schemes, {Kind::ApiKey, "X-API-Key", "header"});
  register_security_scheme(schemes, {Kind::ApiKey, "x_api_key", "header"});
  ASSERT_EQ(schemes.size(), 1u);
  EXPECT_EQ(schemes.begin()->second.name, "X-API-Key");

  const std::optional<AuthDescriptor> bearer = AuthDescriptor{.kind = Kind::Bearer};
  const std::optional<AuthDescriptor> basic = AuthDescriptor{.kind = Kind::Basic};
  const std::optional<AuthDescriptor> none;
  EXPECT_FALSE(operation_security(bearer, bearer));
  EXPECT_EQ(operation_security(bearer, basic)->front().begin()->first, "basicAuth");
  EXPECT_TRUE(operation_security(bearer, none)->empty());
  EXPECT_EQ(operation_security(none, basic)->front().begin()->first, "basicAuth");
  EXPECT_FALSE(operation_security(none, none));
}

TEST(OpenApiSource, FolderPathsTagsAndEnvironments) {
  auto folder = [](std::string id, std::optional<std::string> parent, std::string name, std::int64_t order) {
    core::models::ApiCollectionFolder f;
    f.id = std::move(id);
    f.parent_folder_id = std::move(parent);
    f.name = std::move(name);
    f.sort_order = order;
    return f;
  };
  std::vector<core::models::ApiCollectionFolder> folders = {
      folder("c", "b", "C", 0), folder("b", "a", "B", 0), folder("a", std::nullopt, "A", 0),
      folder("x", "y", "X", 0), folder("y", "x", "Y", 0), folder("o", "gone", "Orphan", 0)};
  FolderPaths paths = build_folder_paths(folders);
  EXPECT_EQ(paths.at("c"), "A / B / C");
  EXPECT_EQ(paths.at("x"), "Y / X");
  EXPECT_EQ(paths.at("o"), "Orphan");
  std::vector<std::string> tags;
  for (const OpenApiTag& t : build_tags(folders, paths)) tags.push_back(t.name);
  EXPECT_EQ(tags, (std::vector<std::string>{"A", "A / B", "A / B / C", "Orphan", "X / Y", "Y / X"}));

  auto var = [](std::string key, std::string value, bool enabled, bool secret) {
    return ExportVariable{std::move(key), std::move(value), enabled, secret};
  };
  std::vector<ExportEnvironment> envs = {
      {"e1",
       "Dev",
       {var("baseUrl", "http://h", true, false), var("apiToken", "t", true, false), var("pin", "1234", false, true),
        var("host", "a", true, false), var("HOST", "b", true, false), var("host", "c", true, false),
        var("client_secret", "s", true, false)},
       true},
      {"e2", "Prod", {var("baseUrl", "http://p", true, false)}, true},
  };
  EXPECT_EQ(json::to_string(environment_extension({envs[0]})),
            R"([{"id":"e1","isActive":true,"name":"Dev","variables":[)"
            R"({"enabled":true,"isSecret":false,"key":"baseUrl","redacted":false,"value":"http://h"},)"
            R"({"enabled":true,"isSecret":false,"key":"apiToken","redacted":true,"value":"<redacted>"},)"
            R"({"enabled":false,"isSecret":true,"key":"pin","redacted":true,"value":"<redacted>"},)"
            R"({"enabled":true,"isSecret":false,"key":"host","redacted":false,"value":"a"},)"
            R"({"enabled":true,"isSecret":false,"key":"HOST","redacted":false,"value":"b"},)"
            R"({"enabled":true,"isSecret":false,"key":"host","redacted":false,"value":"c"},)"
            R"({"enabled":true,"isSecret":false,"key":"client_secret","redacted":true,"value":"<redacted>"}]}])");
  EXPECT_EQ(active_environment_variables(envs),
            (std::map<std::string, std::string, std::less<>>{{"HOST", "b"}, {"baseUrl", "http://h"}, {"host", "c"}}));
}

TEST(OpenApiHistoryRules, MarkersAndJsonTextEquality) {
  EXPECT_EQ(normalize_redaction_markers("a%3credacted%3Eb%3Credacted%3e"), "a<redacted>b<redacted>");
  EXPECT_EQ(normalize_redaction_markers("%3cREDACTED%3e"), "%3cREDACTED%3e");
  EXPECT_TRUE(json_text_equal(R"([{"key":"a","value":"1","enabled":true}])",
                              R"([ {"enabled": true, "value": "1", "key": "a"} ])"));
  EXPECT_FALSE(json_text_equal(R"([{"a":1},{"b":2}])", R"([{"b":2},{"a":1}])"));
  EXPECT_FALSE(json_text_equal("[1]", "[1.0]"));
  EXPECT_TRUE(json_text_equal(R"(["%3Credacted%3E"])", R"(["<redacted>"])"));
  EXPECT_TRUE(json_text_equal("plain", "plain"));
  EXPECT_EQ(status_description(203), "Non Authoritative Information");
  EXPECT_EQ(status_description(418), "I'm a teapot");
  EXPECT_EQ(status_description(299), "HTTP 299");
}

TEST(OpenApiText, YamlStringStyles) {
  using exchange::YamlStringStyle;
  for (const char* quoted :
       {"true", "False", "NULL", "~",   "",   "yes", "Off",   "200",  "-12",        "0x1F", "0o17", "0b101",
        "0123", "1_000", "1:30", "1.5", ".5", "1e3", "-.inf", ".NaN", "2024-01-02", "<<",   "="}) {
    EXPECT_EQ(exchange::yaml_string_style(quoted), YamlStringStyle::SingleQuoted) << quoted;
  }
  for (const char* plain : {"default", "1.0.0", "/users/{id}", "abc", "ja", "1.2.3.4", "e5", "."}) {
    EXPECT_EQ(exchange::yaml_string_style(plain), YamlStringStyle::Plain) << plain;
  }
  EXPECT_EQ(exchange::yaml_string_style("a\nb"), YamlStringStyle::Literal);
  for (const char* escaped : {"a\rb", "a\r\nb\n", "a\u0085b", "\u2028", "x\ny\u2029", "true\r"}) {
    EXPECT_EQ(exchange::yaml_string_style(escaped), YamlStringStyle::DoubleQuoted) << escaped;
  }
}

}  // namespace
}  // namespace ostrel::http

namespace ostrel::http {
namespace {

using namespace openapi_export;

TEST(OpenApiText, JsonAndYamlLayout) {
  OpenApiDocument doc;
  doc.info.title = "T\xC3\xA9";
  doc.info.version = "1.0.0";
  doc.components = OpenApiComponents{};
  doc.security = std::vector<SecurityRequirement>{};
  OpenApiOperation op;
  op.summary = "true";
  op.parameters.push_back(
      OpenApiParameter{.name = "id", .in = "path", .required = false, .schema = {}, .example = json::Value()});
  op.responses.emplace("default", OpenApiResponse{.description = "d"});
  op.responses.emplace("200", OpenApiResponse{.description = "OK"});
  op.extensions.emplace("x-ostrel-pre-request-script", "a\nb\n");
  op.extensions.emplace("x-ostrel-b", json::parse(R"({"b":1.50,"a":[1e3,"0123"]})").value());
  doc.paths["/b/{id}"].operations.emplace("get", op);
  doc.paths["/B"];
  doc.extensions.emplace("x-ostrel-collection-id", "c");

  ASSERT_OK_AND_ASSIGN(std::string as_json, serialize_document(doc, core::models::ApiCollectionExportFormat::Json));
  EXPECT_EQ(as_json, R"({
  "openapi": "3.1.0",
  "info": {
    "title": "Té",
    "version": "1.0.0"
  },
  "paths": {
    "/B": {},
    "/b/{id}": {
      "get": {
        "summary": "true",
        "parameters": [
          {
            "name": "id",
            "in": "path",
            "required": false,
            "schema": {},
            "example": null
          }
        ],
        "responses": {
          "200": {
            "description": "OK"
          },
          "default": {
            "description": "d"
          }
        },
        "x-ostrel-b": {
          "a": [
            1e3,
            "0123"
          ],
          "b": 1.50
        },
        "x-ostrel-pre-request-script": "a\nb\n"
      }
    }
  },
  "components": {},
  "security": [],
  "x-ostrel-collection-id": "c"
})");
  ASSERT_OK_AND_ASSIGN(std::string as_yaml, serialize_document(doc, core::models::ApiCollectionExportFormat::Yaml));
  EXPECT_EQ(as_yaml, R"(openapi: 3.1.0
info:
  title: Té
  version: 1.0.0
paths:
  /B: {}
  /b/{id}:
    get:
      summary: 'true'
      parameters:
      - name: id
        in: path
        required: false
        schema: {}
        example: null
      responses:
        '200':
          description: OK
        default:
          description: d
      x-ostrel-b:
        a:
        - 1e3
        - '0123'
        b: 1.50
      x-ostrel-pre-request-script: |
        a
        b
components: {}
security: []
x-ostrel-collection-id: c
)");
  EXPECT_ERROR(serialize_document(doc, core::models::ApiCollectionExportFormat::Postman), "VALIDATION_ERROR",
               "expected OpenAPI format");

  json::Value as_value = to_json(op);
  std::vector<std::string> keys;
  for (const json::Member& m : as_value.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"parameters", "responses", "summary", "x-ostrel-b",
                                            "x-ostrel-pre-request-script"}));
}

}  // namespace
}  // namespace ostrel::http
