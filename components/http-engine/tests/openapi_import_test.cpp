// OpenAPI 3 descriptions read into the normalised tree, and their request values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/openapi_values.hpp"
#include "exchange/readers.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::openapi_import {
namespace {

namespace json = core::json;
using core::models::KeyValue;
using exchange::NormalizedCollection;

// Folds success and failure into one string, so a table row can expect either an error text or
// "<ok>" in the same column. Warnings are collected and dropped, so tests that care about them
// call parse_import themselves.
std::string error_of(std::string_view text) {
  std::vector<std::string> warnings;
  auto r = parse_import(text, warnings);
  return r ? std::string("<ok>") : r.error().text();
}

// For documents that should parse. The check is an EXPECT because a fatal gtest assertion cannot
// be used in a function that returns a value. On failure the caller goes on with an empty
// collection, so callers assert the number of requests or folders before indexing into them.
NormalizedCollection parsed(std::string_view text) {
  std::vector<std::string> warnings;
  auto r = parse_import(text, warnings);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << "\n" << text;
  return r.value_or(NormalizedCollection{});
}

// Operation-level errors carry the method in capitals and the path as a suffix, while errors about
// the document, its tags or a path have none. The texts are compared whole, so a change of wording
// in the reader has to be repeated here.
TEST(OpenApiImport, DocumentFailures) {
  struct Case {
    std::string text;
    // "<ok>" in this column means that the text must parse.
    const char* error;
  };
  // Several rows pin an order or a rule. Unquoted 3.0 is a YAML number, so it is refused, while
  // the string " 3.0.3 " is trimmed and accepted. With a broken GET on /a and bad tags on /b, the
  // tag error wins, so tags are gathered from the operations before requests are read. Request ids
  // are trimmed before they are compared: "r" and " r " clash and the later PUT is blamed, but two
  // blank ids count as absent. An upper-case "GET" key is not taken as an operation, so its bad
  // value is ignored. The large timeout is one above the limit.
  const Case cases[] = {
      {"[1]", "collection import must be an OpenAPI object"},
      {"openapi: 3.0\ninfo: {}\npaths: {}\n", "collection import only supports OpenAPI 3.x documents"},
      {R"({"openapi":"2.0","info":{},"paths":{}})", "collection import only supports OpenAPI 3.x documents"},
      {R"({"openapi":" 3.0.3 ","info":{},"paths":{}})", "<ok>"},
      {R"({"openapi":"3.1.0","paths":{}})", "collection import info must be an object"},
      {R"({"openapi":"3.1.0","info":{}})", "collection import paths must be an object"},
      {R"({"openapi":"3.1.0","info":{},"tags":{},"paths":{}})", "collection import tags must be an array"},
      {R"({"openapi":"3.1.0","info":{},"tags":[1],"paths":{}})", "collection import contains an invalid folder"},
      {R"({"openapi":"3.1.0","info":{},"tags":[{}],"paths":{}})", "collection import tag name cannot be empty"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":"x"},"/b":{"get":{"tags":"Pets"}}}})",
       "collection import operation tags must be an array"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"tags":[" "]}}}})", "<ok>"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"tags":[5]}}}})",
       "collection import operation tag cannot be empty"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":"x"}}})",
       "collection import contains an invalid operation (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"GET":"x"}}})", "<ok>"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":5}})", "collection import contains an invalid path"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"x-ostrel-unsupported-operations":[]}}})", "<ok>"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"x-ostrel-unsupported-operations":["CONNECT"]}}})",
       "collection import contains unsupported HTTP methods"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-id":"r"},"put":{"x-ostrel-request-id":" r "}}}})",
       "collection import contains duplicate request ids (operation \"PUT /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-id":" "},"put":{"x-ostrel-request-id":" "}}}})",
       "<ok>"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-folder-id":"nope"}}}})",
       "collection import references an unknown folder (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-settings":[]}}}})",
       "collection import x-ostrel-request-settings must be an object (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-settings":{"timeoutMs":-1}}}}})",
       "collection import request timeout must be a non-negative integer (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-settings":{"timeoutMs":"5"}}}}})",
       "collection import request timeout must be a non-negative integer (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-request-settings":{"timeoutMs":9007199254740992}}}}})",
       "collection import request timeout must not exceed 9007199254740991 milliseconds (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-pre-request-script":5}}}})",
       "collection import x-ostrel-pre-request-script must be a string (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-script-schema-version":1.5}}}})",
       "collection import x-ostrel-script-schema-version must be an integer (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"x-ostrel-script-schema-version":2}}}})",
       "unsupported API request script schema version: 2 (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"parameters":[{"name":"q","in":"Query"}]}}}})",
       "collection import contains an unsupported parameter location (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"parameters":[{}]}}}})",
       "collection import parameter name cannot be empty (operation \"GET /a\")"},
      // A reference that does not resolve is refused for what it is.
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{"parameters":[{"$ref":"#/x"}]}}}})",
       "collection import parameter reference \"#/x\" names nothing in the document (operation \"GET /a\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"post":{"parameters":[{"$ref":"common.yaml#/components/parameters/Id"}]}}}})",
       "collection import parameter reference \"common.yaml#/components/parameters/Id\" points outside the "
       "document; only references inside the document (\"#/...\") are read (operation \"POST /a\")"},
      {R"({"openapi":"3.1.0","info":{},"components":{"parameters":{"A":{"$ref":"#/components/parameters/B"},"B":{"$ref":"#/components/parameters/A"}}},"paths":{"/a":{"get":{"parameters":[{"$ref":"#/components/parameters/A"}]}}}})",
       "collection import parameter reference \"#/components/parameters/A\" leads back to itself (operation \"GET "
       "/a\")"},
      {R"({"openapi":"3.1.0","info":{},"components":{"requestBodies":{"Self":{"$ref":"#/components/requestBodies/Self"}}},"paths":{"/login":{"put":{"requestBody":{"$ref":"#/components/requestBodies/Self"}}}}})",
       "collection import request body reference \"#/components/requestBodies/Self\" leads back to itself (operation "
       "\"PUT /login\")"},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{}},"/b":{"delete":{"requestBody":{"content":[]}}}}})",
       "collection import content must be an object (operation \"DELETE /b\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Folders come from two places: first the tags list in document order, then tags that are found
// just on operations.
TEST(OpenApiImport, FoldersFromTags) {
  // The tags are chosen to collide. "f1" is given twice, its parent path "Root" is declared after
  // it, and "New" is missing from the list altogether.
  const auto c = parsed(R"({"openapi":"3.1.0","info":{"title":"  "},"tags":[
      {"name":"Pets"},{"name":"Pets / Cats"},{"name":"x","x-ostrel-folder-id":"f1","x-ostrel-folder-path":"Root / Child"},
      {"name":"y","x-ostrel-folder-id":"f0","x-ostrel-folder-path":"Root"},{"name":"A | B"},{"name":"z","x-ostrel-folder-id":"f1"}],
    "paths":{"/p":{"get":{"tags":["z"]},"post":{"tags":["New"]}}}})");
  // A title of nothing but spaces counts as missing and gets the default name.
  EXPECT_EQ(c.name, "Imported API");
  struct F {
    std::string id;
    std::optional<std::string> parent;
    std::string name;
    std::int64_t sort;
  };
  // "Pets / Cats" splits at the slash: the last part is the name and the rest finds the parent
  // "tag:Pets". "f1" finds its parent by the path "Root", although "f0" comes later in the list,
  // so parents cannot be linked in a single forward pass. In "A | B" the bar becomes an underscore
  // in the name, but the id keeps the original text. Tag "z" repeats the id "f1" and adds no
  // folder. The sort order is the position in the whole list, not among siblings.
  const std::vector<F> expected = {{"tag:Pets", std::nullopt, "Pets", 0},
                                   {"tag:Pets / Cats", "tag:Pets", "Cats", 1},
                                   {"f1", "f0", "Child", 2},
                                   {"f0", std::nullopt, "Root", 3},
                                   {"tag:A | B", std::nullopt, "A _ B", 4},
                                   {"tag:New", std::nullopt, "New", 5}};
  // Fatal, because the loop indexes both lists by the same counter.
  ASSERT_EQ(c.folders.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = c.folders[i];
    EXPECT_EQ(f.source_id, expected[i].id);
    EXPECT_EQ(f.parent_source_id, expected[i].parent) << f.source_id;
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(f.sort_order, expected[i].sort) << f.source_id;
  }
  ASSERT_EQ(c.requests.size(), 2U);
  // The GET is tagged "z", which shares the id "f1", so it lands in the folder that the tag "x"
  // created.
  EXPECT_EQ(c.requests[0].parent_source_id, "f1");
  // "New" is declared nowhere, so the POST's own tag created this folder.
  EXPECT_EQ(c.requests[1].parent_source_id, "tag:New");
}

// What validators accept and a document may hold beside its operations: extensions among the
// paths (ignored), tags named "" (left out, with a warning), and the webhooks of OpenAPI 3.1,
// which are requests the API sends (none imported, with a warning; a document may hold only
// those).
TEST(OpenApiImport, ExtensionsEmptyTagsAndWebhooks) {
  // Folder names and warnings are compared as whole lists, so an extra or a reordered entry fails
  // the row as well.
  struct Case {
    std::string text;
    std::size_t requests;
    std::vector<std::string> folders;
    std::vector<std::string> warnings;
  };
  // An "x-" key among the paths may hold a value of any type: "x-n":5 passes, while the same
  // number under "/a" is refused in DocumentFailures. The empty tag is left out both from the tags
  // list and from an operation, and the "Pets" beside it still makes its folder. An empty webhooks
  // object raises no warning, since there is nothing to leave out.
  const Case cases[] = {
      {R"({"openapi":"3.0.3","info":{},"paths":{"x-codegen-contextRoot":"/api","/a":{"get":{}},"x-n":5}})", 1, {}, {}},
      {R"({"openapi":"3.0.3","info":{},"tags":[{"name":""},{"name":"Pets"}],"paths":{"/a":{"get":{"tags":["Pets"]}}}})",
       1,
       {"Pets"},
       {"emptyTagSkipped"}},
      {R"({"openapi":"3.0.3","info":{},"paths":{"/a":{"get":{"tags":["","Pets"]}}}})",
       1,
       {"Pets"},
       {"emptyTagSkipped"}},
      {R"({"openapi":"3.1.0","info":{"title":"Hooks"},"webhooks":{"newPet":{"post":{"requestBody":{}}}}})",
       0,
       {},
       {"webhooksNotImported"}},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{}}},"webhooks":{"newPet":{"post":{}}}})",
       1,
       {},
       {"webhooksNotImported"}},
      {R"({"openapi":"3.1.0","info":{},"paths":{"/a":{"get":{}}},"webhooks":{}})", 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> warnings;
    auto r = parse_import(c.text, warnings);
    // Fatal, because the checks below read through the result.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->requests.size(), c.requests);
    std::vector<std::string> folders;
    for (const auto& f : r->folders) folders.push_back(f.name);
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(warnings, c.warnings);
  }
  // Webhooks stand in for missing paths when there is at least one of them. An empty object does
  // not, so the usual paths error returns.
  EXPECT_EQ(error_of(R"({"openapi":"3.1.0","info":{},"webhooks":{}})"), "collection import paths must be an object");
}

// Follows document-wide defaults (servers, security) down to operations that inherit, override or
// clear them, and checks the order of the resulting requests.
TEST(OpenApiImport, RequestsFromOperations) {
  // Paths and methods are written in reverse on purpose: /b before /a before /, and post before
  // get. The order expected below can then not come from the source text.
  const auto c = parsed(R"(
openapi: 3.0.3
info: {title: Pets, description: " d "}
servers: [{url: "{{baseUrl}}/api/"}]
security: [{bearer: []}]
components:
  securitySchemes:
    bearer: {type: http, scheme: bearer}
paths:
  /b:
    get:
      servers: []
      x-ostrel-original-url: " https://o/x "
      x-ostrel-request-settings: {timeoutMs: 5000, extra: true}
      x-ostrel-pre-request-script: ""
  /a:
    post:
      operationId: create
      security: []
      requestBody:
        content:
          text/plain: {example: t}
          application/json: {}
    get:
      parameters:
        - {name: limit, in: query, example: 10}
        - {name: content-type, in: header, example: x}
      x-ostrel-conflicting-operations:
        - summary: Second
  /:
    get: {}
)");
  // The description " d " is trimmed.
  EXPECT_EQ(c.description, "d");
  // Requests are ordered by path and then by method, and a conflicting operation follows directly
  // after the one it is stored under, ahead of the POST. The server address ends in a slash and
  // the paths begin with one, yet the join has a single slash: "{{baseUrl}}/api/" and "/a" give
  // "{{baseUrl}}/api/a". For /b the trimmed x-ostrel-original-url replaces server and path
  // together. Names come from the summary or the operationId, or else from method and path.
  const std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> expected = {
      {"GET /", "GET", "{{baseUrl}}/api/", 0},
      {"GET /a", "GET", "{{baseUrl}}/api/a", 1},
      {"Second", "GET", "{{baseUrl}}/api/a", 2},
      {"create", "POST", "{{baseUrl}}/api/a", 3},
      {"GET /b", "GET", "https://o/x", 4}};
  ASSERT_EQ(c.requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = c.requests[i];
    EXPECT_EQ(std::tie(r.name, r.method, r.url, r.sort_order), expected[i]) << i;
  }
  const auto& get_a = c.requests[1];
  // The number 10 in the YAML becomes the text "10", as request values are stored as strings.
  EXPECT_EQ(get_a.query, (std::vector<KeyValue>{{"limit", "10", true}}));
  EXPECT_EQ(get_a.headers, (std::vector<KeyValue>{{"content-type", "x", true}}));
  EXPECT_EQ(get_a.body_kind, "none");
  EXPECT_EQ(get_a.body, std::nullopt);
  // Inherited from the document's security list. The description names the scheme but holds no
  // credential, so the token is empty.
  EXPECT_EQ(get_a.auth_json, R"({"token":"","type":"bearer"})");
  const auto& post = c.requests[3];
  // An empty security list on the operation is not the same as none: it switches the inherited
  // bearer scheme off.
  EXPECT_EQ(post.auth_json, R"({"type":"none"})");
  // application/json is taken although text/plain is written first and is the one with an example.
  EXPECT_EQ(post.body_kind, "json");
  // The chosen media type has no example, so the body becomes an empty JSON object.
  EXPECT_EQ(post.body, "{}");
  // No parameter sets this header. It is added from the media type of the chosen body.
  EXPECT_EQ(post.headers, (std::vector<KeyValue>{{"Content-Type", "application/json", true}}));
  const auto& b = c.requests[4];
  // Unknown settings are kept beside the known one, and keys are written in sorted order.
  EXPECT_EQ(b.settings_json, R"({"extra":true,"timeoutMs":5000})");
  // An empty script stays an empty string, while an absent one, as on the next line, is nullopt.
  // Callers can tell the two apart.
  EXPECT_EQ(b.pre_request_script, "");
  EXPECT_EQ(b.post_response_script, std::nullopt);
  // Without the settings extension timeoutMs is written as null, not left out.
  EXPECT_EQ(c.requests[0].settings_json, R"({"timeoutMs":null})");
}

TEST(OpenApiImport, ItemLimitAndDecodeWarnings) {
  // Builds a document with one tag and the given number of GET operations, each on its own path.
  // The tag matters to the arithmetic below, because its folder counts as an item too.
  auto doc = [](std::size_t requests) {
    std::string text = R"({"openapi":"3.1.0","info":{"title":"T"},"tags":[{"name":"t"}],"paths":{)";
    for (std::size_t i = 0; i < requests; ++i) text += (i ? ",\"/p" : "\"/p") + std::to_string(i) + R"(":{"get":{}})";
    return text + "}}";
  };
  // 9999 requests and one folder make 10000 items, which still fits. One request more makes 10001
  // and is refused.
  EXPECT_EQ(error_of(doc(9999)), "<ok>");
  EXPECT_EQ(error_of(doc(10000)), "collection import contains too many items");
  // The limit holds while reading: an operation past it is never read.
  std::string past = doc(10000);
  // Two characters from the end is just before the brace that closes "paths", so the new path
  // becomes its last member. "/z" also sorts after the "/p" paths. Its operation is a string,
  // which would give the invalid operation error if it were reached.
  past.insert(past.size() - 2, R"(,"/z":{"get":"x"})");
  EXPECT_EQ(error_of(past), "collection import contains too many items");
  // A null version still sends the document to the OpenAPI reader, as the error text shows. The
  // presence of the key decides, not its value.
  auto decoded = exchange::decode(R"({"openapi":null,"x-ostrel-environments":[]})");
  EXPECT_EQ(decoded.error().text(), "collection import only supports OpenAPI 3.x documents");
  decoded = exchange::decode(R"({"openapi":"3.1.0","info":{"title":"T"},"paths":{},"x-ostrel-environments":[]})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->preview.format, "openapi");
  // exchange::decode puts its own warnings on top of those from parse_import: openapiProjection
  // here, and environmentsSeparate even though the environments list is empty.
  EXPECT_EQ(decoded->preview.warnings, (std::vector<std::string>{"environmentsSeparate", "openapiProjection"}));
}

// A small document can grow large when one example is copied into many bodies, so the limit is on
// the expanded data and not on the input size.
TEST(OpenApiImport, ReferencedExamplesCopiedIntoManyRequestsAreBounded) {
  // One example of `size` bytes, referred to by the request body of `operations` operations.
  auto doc = [](std::size_t size, std::size_t operations) {
    // The example is stored once, so the text grows by about a hundred bytes for an operation,
    // while the imported data grows by the full example.
    std::string text = R"({"openapi":"3.1.0","info":{"title":"T"},"components":{"examples":{"big":{"value":{"blob":")" +
                       std::string(size, 'x') + R"("}}}},"paths":{)";
    for (std::size_t i = 0; i < operations; ++i) {
      text +=
          (i ? ",\"/p" : "\"/p") + std::to_string(i) +
          R"(":{"post":{"requestBody":{"content":{"application/json":{"examples":{"e":{"$ref":"#/components/examples/big"}}}}}}})";
    }
    return text + "}}";
  };
  const std::string fits = doc(400'000, 100);
  NormalizedCollection c = parsed(fits);
  ASSERT_EQ(c.requests.size(), 100u);
  // The body is the compact JSON of the example: 9 characters for {"blob":" and 2 for the closing
  // quote and brace make 11 around the 400,000.
  EXPECT_EQ(c.requests[99].body->size(), 400'000u + 11);
  // 100 copies are about 40 million bytes and pass, 200 are about 80 million and fail. The exact
  // limit lies between the two and is not pinned here.
  EXPECT_EQ(error_of(doc(400'000, 200)), "collection import expands to too much request data");
  // The public entry point has to hand on the same refusal rather than a more general error.
  auto decoded = exchange::decode(doc(400'000, 200));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "collection import expands to too much request data");
}

// One document uses references in path items, parameters, schemas, request bodies, examples and
// security schemes. It is read twice: first with a chain that ends in the wrong kind of value,
// then with that chain mended.
TEST(OpenApiImport, SameDocumentReferences) {
  // In '~1odd%7Bname%7D' the percent codes are decoded and ~1 stands for a slash, which gives the
  // key "/odd{name}". The path /ext and the schema of "far" point outside the document, and Loop
  // and Loop2 point at each other.
  const std::string yaml = R"(openapi: 3.1.0
info: {title: Refs}
security: [{key: []}]
paths:
  /pets/{id}:
    $ref: '#/components/pathItems/Pet'
  /ext:
    $ref: 'paths.yaml#/ext'
  /b:
    post:
      parameters:
        - $ref: '#/components/parameters/Chain'
        - {name: loop, in: query, schema: {$ref: '#/components/schemas/Loop'}}
        - {name: own, in: query, schema: {$ref: '#/components/schemas/Pet', example: mine}}
        - {name: far, in: header, schema: {$ref: 'https://schemas.test/id.json'}}
      requestBody: {$ref: '#/components/requestBodies/Literal'}
components:
  pathItems:
    Pet:
      parameters: [{$ref: '#/components/parameters/Id'}]
      get:
        parameters: [{$ref: '#/components/parameters/~1odd%7Bname%7D'}]
        requestBody: {$ref: '#/components/requestBodies/Pet'}
  parameters:
    Id: {name: id, in: path}
    /odd{name}: {name: Odd, in: header, schema: {$ref: '#/components/schemas/Pet'}}
    Chain: {$ref: '#/components/parameters/Chain2'}
    Chain2: {$ref: '#/paths/~1pets~1{id}/$ref'}
  requestBodies:
    Pet:
      content:
        application/json:
          examples: {one: {$ref: '#/components/examples/Cat'}}
    Literal:
      content:
        application/json:
          example: {$ref: '#/components/schemas/Pet'}
  examples:
    Cat: {value: {name: Tom}}
  schemas:
    Pet: {type: object, example: pet}
    Loop: {$ref: '#/components/schemas/Loop2'}
    Loop2: {$ref: '#/components/schemas/Loop'}
  securitySchemes:
    key: {$ref: '#/components/securitySchemes/real'}
    real: {type: apiKey, in: query, name: k}
)";
  // Chain2 ends at a string: the parameter is that string.
  EXPECT_EQ(error_of(yaml), "collection import contains an invalid parameter (operation \"POST /b\")");

  std::string fixed = yaml;
  // 27 is the length of the searched text with both of its quotes. If the reference in the YAML
  // changes, this number has to change with it.
  fixed.replace(fixed.find("'#/paths/~1pets~1{id}/$ref'"), 27, "'#/components/parameters/Id2'");
  // A replace of zero characters is an insertion. The line goes in just before "requestBodies", so
  // its four spaces make Id2 the last entry of the parameters.
  fixed.replace(fixed.find("  requestBodies:"), 0, "    Id2: {name: limit, in: query, example: 5}\n");
  std::vector<std::string> warnings;
  auto r = parse_import(fixed, warnings);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Two references lead outside, yet the warning appears once. Neither these nor the cycle stop
  // the import, unlike a parameter whose own reference cannot be followed, which DocumentFailures
  // shows to be an error.
  EXPECT_EQ(warnings, (std::vector<std::string>{"externalReference", "referenceCycle"}));
  // /ext gives no request, as its whole path item lies outside the document.
  ASSERT_EQ(r->requests.size(), 2u);
  const auto& post = r->requests[0];
  EXPECT_EQ(post.url, "/b");
  // "limit" is reached through Chain, Chain2 and Id2. "loop" is kept with an empty value, since
  // its schema never ends in one. "own" takes the example written beside the $ref, which beats the
  // "pet" of the schema it refers to.
  EXPECT_EQ(post.query, (std::vector<KeyValue>{{"limit", "5", true}, {"loop", "", true}, {"own", "mine", true}}));
  EXPECT_EQ(post.body, R"({"$ref":"#/components/schemas/Pet"})");  // an example is data, never resolved
  // The scheme "key" is itself a reference to "real", and its name and place come from there.
  EXPECT_EQ(post.auth_json, R"({"addTo":"query","key":"k","type":"api-key","value":""})");
  const auto& get = r->requests[1];
  // The path parameter "id" leaves its placeholder in the URL and adds neither a query entry nor a
  // header.
  EXPECT_EQ(get.url, "/pets/{id}");
  // Headers from parameters come first and the one derived from the body follows. "pet" is the
  // example of the referenced schema.
  EXPECT_EQ(get.headers, (std::vector<KeyValue>{{"Odd", "pet", true}, {"Content-Type", "application/json", true}}));
  EXPECT_EQ(get.body, R"({"name":"Tom"})");

  auto decoded = exchange::decode(fixed);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->preview.warnings,
            (std::vector<std::string>{"externalReference", "openapiProjection", "referenceCycle"}));
}

// Guards against stack overflow and against walking the same links again and again.
TEST(OpenApiImport, LongReferenceChainsAndCycles) {
  // 10,000 links end in one parameter; a second chain of the same length closes on itself.
  // Both are walked once, without recursion.
  constexpr int kLinks = 10000;
  // "c" is an array beside the usual OpenAPI sections, so its entries are reached by index, as in
  // "#/c/0".
  std::string doc = R"({"openapi":"3.0.3","info":{},"paths":{"/a":{"get":{"parameters":[)"
                    R"({"$ref":"#/components/parameters/p0"},{"name":"s","in":"query","schema":{"$ref":"#/c/0"}}]}}},)"
                    R"("c":[)";
  for (int i = 0; i < kLinks; ++i) {
    // The remainder makes the last entry, 9999, point back to entry 0, which closes the cycle.
    doc += R"({"$ref":"#/c/)" + std::to_string((i + 1) % kLinks) + R"("},)";
  }
  // The loop leaves a comma after its last entry. Overwriting it with the bracket ends the array
  // as valid JSON.
  doc.back() = ']';
  doc += R"(,"components":{"parameters":{)";
  for (int i = 0; i < kLinks; ++i) {
    doc += "\"p" + std::to_string(i) + R"(":{"$ref":"#/components/parameters/p)" + std::to_string(i + 1) + "\"},";
  }
  doc += "\"p" + std::to_string(kLinks) + R"(":{"name":"q","in":"query","example":"end"}}}})";
  std::vector<std::string> warnings;
  auto r = parse_import(doc, warnings);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The ending chain gives the real parameter. The closed one sits in a schema, so it costs just
  // the value of "s" and one warning.
  EXPECT_EQ(r->requests.at(0).query, (std::vector<KeyValue>{{"q", "end", true}, {"s", "", true}}));
  EXPECT_EQ(warnings, std::vector<std::string>{"referenceCycle"});
}

// Checks the pointer walk alone. Percent decoding is not part of it, so "/%" looks up the key "%"
// as it stands.
TEST(OpenApiImport, JsonPointers) {
  const json::Value doc = *json::parse(R"({"a/b":{"m~n":[10,20]},"":1,"%":2})");
  struct Case {
    const char* pointer;
    const char* expected;  // compact JSON, or "<none>"
  };
  // "/a~1b/m~0n/1" goes through the keys "a/b" and "m~n" to index 1, which is 20. "/" names the
  // member with the empty key, not the root. The failing rows are an index with a leading zero,
  // one past the end, an unknown escape, a missing first slash and "-", which names no existing
  // element.
  const Case cases[] = {
      {"/a~1b/m~0n/1", "20"},     {"/", "1"},          {"/%", "2"},     {"/a~1b/m~0n/01", "<none>"},
      {"/a~1b/m~0n/2", "<none>"}, {"/a~2b", "<none>"}, {"a", "<none>"}, {"/a~1b/m~0n/-", "<none>"},
  };
  for (const Case& c : cases) {
    const json::Value* v = evaluate_pointer(doc, c.pointer);
    EXPECT_EQ(v ? json::to_string(*v) : "<none>", c.expected) << c.pointer;
  }
  // The addresses are compared: the empty pointer gives back the document itself and not a copy,
  // so a result must not outlive the document it came from.
  EXPECT_EQ(evaluate_pointer(doc, ""), &doc);
}

// Merges the parameters of a path item with those of its operation and sorts them into query and
// headers.
TEST(OpenApiValues, Parameters) {
  // "limit" and "lang" are repeated by the operation, so the merge has to drop them here. "id" is
  // a path parameter and must show up in neither list.
  const json::Value path_item = *json::parse(R"({"parameters":[{"name":"limit","in":"query","example":10},
      {"name":"lang","in":"cookie"},{"name":"id","in":"path","example":1}]})");
  const json::Value op = *json::parse(R"({"parameters":[{"name":"LIMIT","in":"query","example":20},
      {"name":"Authorization","in":"header","example":"Bearer x"},{"name":"api_key","in":"query","example":"k"},
      {"name":"x","in":"query","example":"1","x-ostrel-redacted":true},
      {"name":"arr","in":"query","schema":{"example":["a","b"]}},{"name":"flag","in":"header","schema":{"example":true}},
      {"name":"dflt","in":"header","schema":{"default":"d"}},{"name":"theme","in":"cookie"},{"name":"lang","in":"cookie"}]})");
  References refs(op);
  auto r = value_parser::parse_parameters(path_item, op, refs);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // "LIMIT" replaces "limit", so names are matched without regard to case. Values under a
  // sensitive name, or marked x-ostrel-redacted, are emptied and the entry is disabled, which
  // keeps it visible without sending it. An array example is stored as compact JSON.
  EXPECT_EQ(r->query,
            (std::vector<KeyValue>{
                {"LIMIT", "20", true}, {"api_key", "", false}, {"x", "", false}, {"arr", R"(["a","b"])", true}}));
  // A schema's example is used as a value but its default is not, so "dflt" stays empty. Cookies
  // are joined into one disabled Cookie header. The path item's "lang" is dropped and the
  // operation's takes its own place after "theme".
  EXPECT_EQ(r->headers, (std::vector<KeyValue>{{"Authorization", "", false},
                                               {"flag", "true", true},
                                               {"dflt", "", true},
                                               {"Cookie", "theme=; lang=", false}}));
  // Capitals, hyphens, underscores and camel case must not hide a sensitive word.
  for (const char* key : {"X-Api-Key", "client_secret", "refreshToken", "db-password", "my-api-key"}) {
    EXPECT_TRUE(value_parser::import_sensitive_key(key)) << key;
  }
  // A plain substring search would be wrong: "tokenizer" begins with "token" but is not sensitive,
  // and "api" without "key" is not enough.
  for (const char* key : {"tokenizer", "api"}) EXPECT_FALSE(value_parser::import_sensitive_key(key)) << key;
}

TEST(OpenApiValues, RequestBodies) {
  struct Case {
    const char* body;
    // Holds the expected error text instead when the body is to be refused.
    const char* kind;
    const char* text;
  };
  // Form examples become a list of rows in key order with numbers as text, and a sensitive key or
  // a "<redacted>" value leaves its row empty and disabled. x-ostrel-body-kind is compared without
  // regard to case, outranks the media type and keeps its spelling. Among named examples "a" is
  // taken before "b", and an entry without "value" is itself the example. An example of null is a
  // value and gives the text "null". A multipart example that is a string is kept as it is, while
  // an object is refused.
  const Case cases[] = {
      {R"({"content":{"application/x-www-form-urlencoded":{"example":{"user":"ann","n":5,"password":"p"}}}})",
       "form-urlencoded",
       R"([{"key":"n","value":"5","enabled":true},{"key":"password","value":"","enabled":false},{"key":"user","value":"ann","enabled":true}])"},
      {R"({"x-ostrel-body-kind":"URLENCODED","content":{"text/plain":{"example":{"a":"<redacted>"}}}})", "URLENCODED",
       R"([{"key":"a","value":"","enabled":false}])"},
      {R"({"x-ostrel-body-kind":"Multipart-Form-Data","content":{"text/plain":{"example":"x"}}})",
       "Multipart-Form-Data", "x"},
      {R"({"content":{"multipart/form-data":{}}})", "json", ""},
      {R"({"content":{"application/json":{"examples":{"b":{"value":"B"},"a":{"value":"A"}}}}})", "json", "A"},
      {R"({"content":{"application/json":{"examples":{"a":{"summary":"s"}}}}})", "json", R"({"summary":"s"})"},
      {R"({"content":{"application/json":{"example":{"a":1}}}})", "json", R"({"a":1})"},
      {R"({"content":{"application/json":{"example":null}}})", "json", "null"},
      {R"({"content":{"text/plain":{"example":"raw text"}}})", "text", "raw text"},
      {R"([])", "collection import request body is invalid", ""},
      {R"({})", "collection import content must be an object", ""},
      {R"({"content":{}})", "collection import request body has no content", ""},
      {R"({"content":{"a/b":1}})", "collection import request body content is invalid", ""},
      {R"({"x-ostrel-body-kind":"multipart-form-data","content":{"a/b":{"example":{"a":1}}}})",
       "Invalid multipart definition", ""},
  };
  for (const Case& c : cases) {
    json::Value op = json::Value::object();
    op.insert("requestBody", *json::parse(c.body));
    References refs(op);
    auto r = value_parser::parse_request_body(op, refs);
    if (!r) {
      EXPECT_EQ(r.error().text(), c.kind) << c.body;
      continue;
    }
    EXPECT_EQ(r->body_kind, c.kind) << c.body;
    EXPECT_EQ(r->body.value_or("<none>"), c.text) << c.body;
  }
}

// Turns a security list into one stored auth setting. Credentials come out empty because the
// description holds none.
TEST(OpenApiValues, Auth) {
  // "bare" leaves out both the place and the name, so it shows the defaults: a header called
  // X-API-Key.
  const json::Value doc = *json::parse(R"({"components":{"securitySchemes":{
      "basicAuth":{"type":"http","scheme":"basic"},"apiKeyAuth":{"type":"apiKey","in":"query","name":"key"},
      "bare":{"type":"apiKey"},"upper":{"type":"http","scheme":"Bearer"},"oauth":{"type":"oauth2"}}}})");
  struct Case {
    const char* security;
    const char* expected;
  };
  // In a requirement with two schemes the API key is taken, although basic is written first. A
  // scheme that is unknown or of a type that cannot be stored gives "none" and not an error. The
  // whole list is still checked: in [{},1] the second entry is refused even though the first one
  // alone would be valid.
  const Case cases[] = {
      {R"([{"basicAuth":[],"apiKeyAuth":[]}])", R"({"addTo":"query","key":"key","type":"api-key","value":""})"},
      {R"([{"basicAuth":[]}])", R"({"password":"","type":"basic","username":""})"},
      {R"([{"bare":[]}])", R"({"addTo":"header","key":"X-API-Key","type":"api-key","value":""})"},
      {R"([{"upper":[]}])", R"({"type":"none"})"},
      {R"([{"oauth":[]}])", R"({"type":"none"})"},
      {R"([{"missing":[]}])", R"({"type":"none"})"},
      {R"([])", R"({"type":"none"})"},
      {R"({})", "collection import security must be an array"},
      // An empty requirement makes auth optional; the next one names the scheme.
      {R"([{}])", R"({"type":"none"})"},
      {R"([{},{}])", R"({"type":"none"})"},
      {R"([{},{"basicAuth":[]}])", R"({"password":"","type":"basic","username":""})"},
      {R"([{"basicAuth":[]},{}])", R"({"password":"","type":"basic","username":""})"},
      {R"([1,{"basicAuth":[]}])", "collection import security requirement is invalid"},
      {R"([{},1])", "collection import security requirement is invalid"},
  };
  for (const Case& c : cases) {
    json::Value op = json::Value::object();
    op.insert("security", *json::parse(c.security));
    // References are looked up from the document, because the operation made here holds nothing
    // but its security list.
    References refs(doc);
    auto r = value_parser::parse_auth_json(doc, op, refs);
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.security;
  }
}

}  // namespace
}  // namespace ostrel::http::openapi_import
