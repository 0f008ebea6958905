// Collection export through the bus: the four formats with their names and media types, no
// secret in any of them, nothing written, and the failures of the gathering.
#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

namespace ostrel::bus::testing {
namespace {

// Seeds a collection whose one request carries a marker in its URL query, bearer token, header and
// body, then exports it and looks for the marker in the result. Set-up runs anew for each test, so
// the second can damage the stored request without touching the first. An export must also write
// nothing, which is checked by counting activity rows and hook calls before and after.
constexpr std::string_view kCanary = "CANARY-b51c";

class CollectionExportTest : public ApiCommandTest {
 protected:
  // The base set-up has to come first, because the bus and the helpers used below belong to that
  // fixture.
  void SetUp() override {
    ApiCommandTest::SetUp();
    collection_id = collection("Orders API");
    const std::string folder_id = folder(collection_id, std::nullopt, "Admin");
    auto in = input(collection_id, folder_id, "Get order");
    // The marker is a query value beside an ordinary {{id}} placeholder, so the secret is only one
    // part of the URL.
    in.url = "https://api.test/orders/{{id}}?api_key=" + std::string(kCanary);
    in.auth_json = R"({"type":"bearer","token":")" + std::string(kCanary) + R"("})";
    in.headers = {KeyValue{"X-Session-Token", std::string(kCanary), true}, KeyValue{"Accept", "text/plain", true}};
    // Here the marker is a member's value within the body text, so keeping it out means dealing
    // with the content of the body.
    in.body = R"({"password":")" + std::string(kCanary) + R"("})";
    in.body_kind = "json";
    ASSERT_OK(bus::ApiCommands(*b).save_api_request(in));
  }

  std::string collection_id;
};

TEST_F(CollectionExportTest, FormatsNamesAndNoSecrets) {
  // Environments are handed in by the caller and not read from the request, which gives the marker
  // a further way into the document.
  const core::models::WorkspaceEnvironment env{
      .id = "e", .name = "Dev", .is_active = true, .variables = {{.key = "password", .value = std::string(kCanary)}}};

  // Set-up has already run commands, so the test compares with these counts and not with zero.
  const std::int64_t activity_rows = scalar("SELECT COUNT(*) FROM activity_events");
  const std::int64_t hook_calls = static_cast<std::int64_t>(hook->calls.load());
  struct Case {
    ApiCollectionExportFormat format;
    std::string file_name;
    std::string media_type;
    std::string start;
  };
  // The space in "Orders API" becomes a hyphen in each file name. Three formats share a media
  // type, so the ending and the first key are what tell them apart.
  const std::vector<Case> cases = {
      {ApiCollectionExportFormat::Json, "Orders-API.openapi.json", "application/json", "{\n  \"openapi\": \"3.1.0\","},
      {ApiCollectionExportFormat::Yaml, "Orders-API.openapi.yaml", "application/yaml", "openapi: 3.1.0\n"},
      {ApiCollectionExportFormat::Ostrel, "Orders-API.ostrel.json", "application/json", "{\n  \"collection\": {"},
      {ApiCollectionExportFormat::Postman, "Orders-API.postman_collection.json", "application/json",
       "{\n  \"info\": {"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(ApiCollectionExportDocument doc,
                         bus::ApiCommands(*b).api_collection_export(main_id, collection_id, c.format, {env}));
    EXPECT_EQ(doc.file_name, c.file_name);
    EXPECT_EQ(doc.media_type, c.media_type);
    EXPECT_TRUE(doc.content.starts_with(c.start)) << doc.content;
    EXPECT_EQ(doc.content.find(kCanary), std::string::npos) << doc.content;
    // An empty document would pass the marker check as well, so the request's name has to be
    // present.
    EXPECT_NE(doc.content.find("Get order"), std::string::npos);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), activity_rows);
  EXPECT_EQ(static_cast<std::int64_t>(hook->calls.load()), hook_calls);
}

TEST_F(CollectionExportTest, Failures) {
  const std::string other_ws = add_workspace("Other");
  // This collection is live but belongs to the other workspace. Asked for through main_id, it must
  // give the same answer as a deleted one.
  const std::string other = collection("Elsewhere", other_ws);
  const std::string gone = collection("Gone");
  ASSERT_OK(bus::ApiCommands(*b).api_collection_delete(main_id, gone));
  for (auto format : {ApiCollectionExportFormat::Json, ApiCollectionExportFormat::Ostrel}) {
    EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_export(" ", collection_id, format, {})),
              "VALIDATION_ERROR: workspace id cannot be empty");
    EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_export(main_id, " \t ", format, {})),
              "VALIDATION_ERROR: api collection id cannot be empty");
    EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_export(main_id, gone, format, {})),
              "NOT_FOUND: api collection");
    EXPECT_EQ(failure(bus::ApiCommands(*b).api_collection_export(main_id, other, format, {})),
              "NOT_FOUND: api collection");
  }
  // Written straight into the table, so that the export meets auth text that is not JSON. Only the
  // error code is fixed below; the message after it is left open.
  exec("UPDATE api_requests SET auth_json = 'not json' WHERE collection_id = ?1", {Param(collection_id)});
  EXPECT_TRUE(failure(bus::ApiCommands(*b).api_collection_export(main_id, collection_id,
                                                                 ApiCollectionExportFormat::Postman, {}))
                  .starts_with("SERIALIZATION_ERROR: "));
}

}  // namespace
}  // namespace ostrel::bus::testing
