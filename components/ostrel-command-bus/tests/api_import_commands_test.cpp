// Collection import and its preview through the bus: what lands in the database file, what
// the preview reports, and that a failed import writes nothing.
#include <string>
#include <vector>

#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

namespace ostrel::bus::testing {
namespace {

// Both helpers read the tables with SQL rather than through the commands under test, so a reply
// that looks right cannot hide rows that are wrong.
class ImportTest : public ApiCommandTest {
 protected:
  // The folders ("name<parent") and requests ("METHOD url name<folder bodyKind body") of a
  // collection, in sort order.
  std::string rows(const std::string& collection_id);
  // "collections/folders/requests/import activity rows".
  std::string counts();
};

// The blanks around Pets, the variable and the test script matter to the preview test: they give
// it a name to trim and content to warn about. The nested item makes Cats a folder, while Ping
// sits at the top level with no parent.
constexpr std::string_view kPostman = R"({
  "info": {"name": "  Pets  ",
           "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
  "variable": [{"key": "base", "value": "http://127.0.0.1:9"}],
  "item": [
    {"name": "Cats", "item": [
      {"name": "List cats", "request": {"method": "GET", "url": "{{base}}/cats"},
       "event": [{"listen": "test", "script": {"exec": ["pm.test('ok', () => {});"]}}]}]},
    {"name": "Ping", "request": {"method": "HEAD", "url": "{{base}}/ping"}}]})";

// The tag becomes the folder. The POST body is reached only through a $ref, so storing {"id":1}
// shows that the import follows the reference and turns the YAML example into JSON text.
constexpr std::string_view kOpenApiYaml = R"(openapi: 3.0.3
info: {title: Store}
tags: [{name: Orders}]
paths:
  /orders:
    get: {tags: [Orders], summary: List orders}
    post:
      tags: [Orders]
      summary: Create order
      requestBody: {$ref: '#/components/requestBodies/Order'}
components:
  requestBodies:
    Order: {content: {application/json: {example: {id: 1}}}}
)";

// The sorting sits inside the subqueries because group_concat folds the rows into one; an ORDER BY
// outside would sort only that single result. The LEFT JOIN keeps rows without a parent folder,
// which then read "<-". Folders come on the first line and requests on the second.
std::string ImportTest::rows(const std::string& collection_id) {
  std::string out;
  for (const char* sql : {
           "SELECT group_concat(f.name || '<' || COALESCE(p.name, '-'), ',') FROM (SELECT * FROM "
           "api_collection_folders WHERE collection_id = ?1 ORDER BY sort_order) f "
           "LEFT JOIN api_collection_folders p ON p.id = f.parent_folder_id",
           "SELECT group_concat(r.method || ' ' || r.url || ' ' || r.name || '<' || COALESCE(f.name, '-') || ' ' || "
           "r.body_kind || ' ' || COALESCE(r.body, '-'), ',') FROM (SELECT * FROM api_requests WHERE collection_id "
           "= ?1 ORDER BY sort_order) r LEFT JOIN api_collection_folders f ON f.id = r.parent_folder_id",
       }) {
    out += text(sql, {Param(collection_id)}).value_or("-") + "\n";
  }
  return out;
}

// The three table counts filter neither by workspace nor by deletion state, so a row left in the
// wrong workspace or merely soft-deleted would still show up here.
std::string ImportTest::counts() {
  std::string out = std::to_string(scalar("SELECT count(*) FROM api_collections"));
  out += "/" + std::to_string(scalar("SELECT count(*) FROM api_collection_folders"));
  out += "/" + std::to_string(scalar("SELECT count(*) FROM api_requests"));
  out += "/" + std::to_string(activity_count("api.collection.import"));
  return out;
}

TEST_F(ImportTest, StoresPostmanAndOpenApiTrees) {
  struct Case {
    std::string_view content;
    std::string name;
    std::string rows;
    std::string details;
  };
  // The byte counts are taken from the constants, so editing a sample does not break its expected
  // details. A "-" at the end of a request stands for a null body, as with the two Postman
  // requests of body kind "none".
  const Case cases[] = {
      {kPostman, "Pets", "Cats<-\nGET {{base}}/cats List cats<Cats none -,HEAD {{base}}/ping Ping<- none -\n",
       R"({"contentBytes":)" + std::to_string(kPostman.size()) + R"(,"folderCount":1,"requestCount":2})"},
      {kOpenApiYaml, "Store",
       "Orders<-\nGET /orders List orders<Orders none -,POST /orders Create order<Orders json {\"id\":1}\n",
       R"({"contentBytes":)" + std::to_string(kOpenApiYaml.size()) + R"(,"folderCount":1,"requestCount":2})"},
  };
  // The two imports share one database. The names Pets and Store differ, so neither gets a copy
  // suffix here.
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto r, bus::ApiCommands(*b).api_collection_import(main_id, c.content));
    ASSERT_TRUE(r.imported && r.collection);
    EXPECT_EQ(r.collection->name, c.name);
    EXPECT_EQ(r.folder_count, 1u);
    EXPECT_EQ(r.request_count, 2u);
    EXPECT_EQ(rows(r.collection->id), c.rows) << c.name;
    // The first part is the revision and the third the sort order, which reads "-" for a
    // collection.
    EXPECT_EQ(state("api_collections", r.collection->id), "1|local|-|live");
    EXPECT_EQ(activity("api.collection.import"), main_id + "|" + r.collection->id + "|" + c.details);
    // One collection, one folder and two requests, each announced once.
    const std::vector<std::string> m = mutations();
    // This has to be an ASSERT: the next line indexes m[0], which would be out of range for an
    // empty list.
    ASSERT_EQ(m.size(), 4u);
    // The collection comes first, ahead of the folder and requests that refer to it.
    EXPECT_EQ(m[0], mutation_text("ApiCollection", "Upsert", r.collection->id, "-", 1));
  }

  // The same file again lands beside the first under a free name.
  ASSERT_OK_AND_ASSIGN(auto again, bus::ApiCommands(*b).api_collection_import(main_id, kPostman));
  EXPECT_EQ(again.collection->name, "Pets (Copy 1)");
}

TEST_F(ImportTest, PreviewReportsWithoutWriting) {
  ASSERT_OK_AND_ASSIGN(auto p, bus::ApiCommands(*b).api_collection_import_preview(main_id, kPostman));
  EXPECT_EQ(p.format, "postman");
  // The preview gives back the name as read, blanks included, while target_name is the trimmed
  // name that an import would store.
  EXPECT_EQ(p.name, "  Pets  ");
  EXPECT_EQ(p.target_name, "Pets");
  // The name read with blanks around it is no conflict as long as no collection has it.
  EXPECT_FALSE(p.conflict);
  EXPECT_EQ(p.folder_count, 1u);
  EXPECT_EQ(p.request_count, 2u);
  EXPECT_EQ(p.script_count, 1u);
  EXPECT_EQ(p.variables, std::vector<std::string>{"base"});
  // The vectors are compared element by element, so the order of the warnings is part of the
  // expectation.
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{"postmanUnsupported", "scriptCompatibility", "variablesNotImported"}));
  EXPECT_EQ(counts(), "0/0/0/0");

  struct Case {
    std::string existing;  // a collection made before the preview, or empty
    std::string_view content;
    std::string target;
    bool conflict;
  };
  // Earlier collections stay in place for later cases. The name check ignores case: "pets" blocks
  // "Pets", and "STORE" blocks "Store", yet the suggested name keeps the spelling of the file. The
  // first case is free once " Solo " is trimmed.
  const Case cases[] = {
      {"", R"({"format":"ostrel.collection","version":1,"collection":{"name":" Solo ","description":null,
               "folders":[],"requests":[]}})",
       "Solo", false},
      {"pets", kPostman, "Pets (Copy 1)", true},
      {"STORE", kOpenApiYaml, "Store (Copy 1)", true},
  };
  for (const Case& c : cases) {
    if (!c.existing.empty()) ASSERT_OK(bus::ApiCommands(*b).api_collection_create(main_id, c.existing));
    // Taken after the collection is created, so that the comparison covers the preview alone.
    const std::string before = counts();
    ASSERT_OK_AND_ASSIGN(auto preview, bus::ApiCommands(*b).api_collection_import_preview(main_id, c.content));
    EXPECT_EQ(preview.target_name, c.target);
    EXPECT_EQ(preview.conflict, c.conflict) << c.target;
    EXPECT_EQ(counts(), before);
  }
}

TEST_F(ImportTest, FailuresWriteNothing) {
  // This is 10 * 1024 * 1024 + 1 bytes, one more than 10 MiB. It holds nothing but blanks, so
  // getting the size error shows that the length is checked before the content is judged.
  std::string too_large(10485761, ' ');
  const std::string deleted_ws = add_workspace("Gone");
  exec("UPDATE workspaces SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?1", {Param(deleted_ws)});
  struct Case {
    std::string workspace;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {main_id, "{", "VALIDATION_ERROR: collection import must be valid JSON or YAML"},
      {main_id, R"({"hello": 1})", "VALIDATION_ERROR: unsupported collection format or version"},
      {main_id, too_large, "VALIDATION_ERROR: collection import file is too large"},
      {main_id, R"({"openapi":"2.0","info":{},"paths":{}})",
       "VALIDATION_ERROR: collection import only supports OpenAPI 3.x documents"},
      // Read to the end, then refused: the second operation names a folder the file lacks.
      {main_id,
       R"({"openapi":"3.0.3","info":{"title":"T"},"paths":{"/a":{"get":{},"put":{"x-ostrel-folder-id":"f"}}}})",
       "VALIDATION_ERROR: collection import references an unknown folder (operation \"PUT /a\")"},
      {deleted_ws, std::string(kPostman), "NOT_FOUND: workspace"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failing size case does not print more than 10 MiB of blanks.
    const std::string what = c.content.substr(0, 40);
    EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_import(c.workspace, c.content)), c.error) << what;
    // For bad content, import and preview must refuse with the same text. The deleted workspace is
    // tried with the import alone.
    if (c.workspace == main_id) {
      EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_import_preview(c.workspace, c.content)), c.error) << what;
    }
    // The cases share one database, so a row left behind by one would also fail those after it.
    EXPECT_EQ(counts(), "0/0/0/0") << what;
    EXPECT_TRUE(hook->last_mutations().empty()) << what;
  }
}

}  // namespace
}  // namespace ostrel::bus::testing
