// Request bodies in a workspace bundle: a value that only refers to a variable travels as it
// stands and comes back by an import; what the bundle blanks is named in its answer.
#include <algorithm>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/restore.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::testing {
namespace {

namespace schema = workspace_bundle::schema;

// Saves API requests, exports their workspace as a bundle, and checks the bundle's text, its list
// of blanked places and the rows that an import of it creates. Both tests run in the same order,
// because each stage feeds the next: save, export, inspect, import, then query by the id the
// import returned. The first test compares whole JSON bodies case by case, while the second
// spreads references and literals over headers, query, form rows and multipart parts. The fixture
// adds nothing to its base and serves to group the tests under their own name.
class BundleReferencesTest : public ApiCommandTest {};

TEST_F(BundleReferencesTest, ReferencesStayAndEveryBlankIsNamed) {
  struct Case {
    std::string name;
    std::string body;
    std::string in_bundle;  // the body as the bundle holds it
    // True exactly for the bodies that change on export, so a silent blank and a listed but
    // untouched body both fail.
    bool named;  // listed in the export's blanks
  };
  // The placeholder body is not valid JSON (a bare {{pw}} and a trailing comma), yet it has to
  // come through byte for byte. Under a secret name the number 0 and a whole object are both
  // replaced by the string "<redacted>", so the type of the value may change.
  const std::vector<Case> cases = {
      {"ref", R"({"token":"{{token}}"})", R"({"token":"{{token}}"})", false},
      {"placeholder", R"({"password": {{pw}},})", R"({"password": {{pw}},})", false},
      {"number", R"({"token": 0})", R"({"token":"<redacted>"})", true},
      {"cookie", R"({"cookie":{"secure":true}})", R"({"cookie":"<redacted>"})", true},
      {"plain", R"({"password":"pw-77a1"})", R"({"password":"<redacted>"})", true},
  };
  const std::string c = collection("Refs");
  for (const Case& one : cases) {
    auto in = input(c, std::nullopt, one.name);
    in.body = one.body;
    in.body_kind = "json";
    ASSERT_OK(bus::ApiCommands(*b).save_api_request(in));
  }
  workspace_bundle::WorkspaceBundleOptions plain;
  auto exported = bus::BundleCommands(*b).workspace_bundle_export_with_options(main_id, std::move(plain));
  ASSERT_TRUE(exported) << exported.error().message();
  // Parsing the content first means the bodies are compared as plain text, without the escaping
  // they carry inside the bundle's own JSON.
  auto bundle = schema::read_text<schema::WorkspaceBundle>(exported->content);
  ASSERT_TRUE(bundle) << bundle.error().message;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const auto record = std::ranges::find(bundle->requests, one.name, &schema::ApiRequestRecord::name);
    // Must be fatal, since the iterator is dereferenced right after.
    ASSERT_NE(record, bundle->requests.end());
    EXPECT_EQ(record->body, std::optional<std::string>(one.in_bundle));
    // The space after the name closes the match: "request ref " would not match an entry for a
    // request called "reference".
    const bool listed = std::ranges::any_of(
        exported->blanked, [&](const std::string& place) { return place.starts_with("request " + one.name + " "); });
    EXPECT_EQ(listed, one.named) << ::testing::PrintToString(exported->blanked);
  }

  // Imported again, the references are what the requests hold, not a marker.
  workspace_bundle::WorkspaceBundleOptions again;
  auto imported =
      bus::BundleCommands(*b).workspace_bundle_import_with_options(exported->content, "Copy", std::move(again));
  ASSERT_TRUE(imported) << imported.error().message();
  // Pair deduction decays the literals to const char*, so both entries have one type although
  // their lengths differ.
  for (const auto& [name, body] :
       {std::pair{"ref", R"({"token":"{{token}}"})"}, std::pair{"placeholder", R"({"password": {{pw}},})"}}) {
    // The source workspace still holds requests with these names, so the query has to be narrowed
    // to the imported workspace's id.
    EXPECT_EQ(text("SELECT body FROM api_requests WHERE workspace_id = ?1 AND name = ?2 AND deleted_at IS NULL",
                   {Param(imported->id), Param(std::string(name))}),
              std::optional<std::string>(body))
        << name;
  }
}

// A reference under a secret name in every place (a header, a query pair, a form row, a
// multipart part) travels as it stands through the bundle and its import; a literal that
// starts with "$" is blanked, and named where it was blanked; a kept reference is not.
TEST_F(BundleReferencesTest, ReferencesInEveryPlaceAndDollarLiterals) {
  const std::string c = collection("Places");
  auto in = input(c, std::nullopt, "rows");
  in.url = "https://api.example.com/x?api_key={{key}}&page=2";
  // A dollar sign does not make a reference here, neither bare as in this header nor as
  // ${PART_LIT} in the multipart body below; the double braces do.
  in.headers = {{"Authorization", "{{token}}", true}, {"X-Api-Key", "$literal-hdr1", true}};
  in.query = {{"api_key", "{{key}}", true}, {"page", "2", true}};
  // In form rows and multipart parts the secret name is the value of one field and the secret sits
  // in a sibling field, unlike the JSON bodies above, where the name is the key itself.
  in.body = core::models::to_json_text(
      std::vector<core::models::KeyValue>{{"password", "{{pw}}", true}, {"client_secret", "$formLit-2", true}});
  in.body_kind = "form-urlencoded";
  ASSERT_OK(bus::ApiCommands(*b).save_api_request(in));
  auto parts = input(c, std::nullopt, "parts");
  parts.body = R"([{"type":"text","id":"a","enabled":true,"key":"token","value":"{{token}}"},)"
               R"({"type":"text","id":"b","enabled":true,"key":"secret","value":"${PART_LIT}"}])";
  parts.body_kind = "multipart-form-data";
  ASSERT_OK(bus::ApiCommands(*b).save_api_request(parts));

  workspace_bundle::WorkspaceBundleOptions plain;
  auto exported = bus::BundleCommands(*b).workspace_bundle_export_with_options(main_id, std::move(plain));
  ASSERT_TRUE(exported) << exported.error().message();
  // Searched without the "$" or braces, so a literal that survived in part would be found too.
  for (const char* gone : {"literal-hdr1", "formLit-2", "PART_LIT"})
    EXPECT_EQ(exported->content.find(gone), std::string::npos) << gone;
  // This shows that a reference survives somewhere in the bundle; the column checks after the
  // import tie it to its place.
  for (const char* kept : {"{{token}}", "{{key}}", "{{pw}}"})
    EXPECT_NE(exported->content.find(kept), std::string::npos) << kept;
  const auto& blanked = exported->blanked;
  // Matches the start and end of an entry and leaves the middle open. The space before the name
  // matters: an entry ending in "client_secret" does not count as one for "secret".
  auto named = [&](std::string_view request, std::string_view name) {
    return std::ranges::any_of(blanked, [&](const std::string& place) {
      return place.starts_with("request " + std::string(request) + " ") && place.ends_with(" " + std::string(name));
    });
  };
  EXPECT_TRUE(named("rows", "X-Api-Key")) << ::testing::PrintToString(blanked);
  EXPECT_TRUE(named("rows", "client_secret")) << ::testing::PrintToString(blanked);
  EXPECT_TRUE(named("parts", "secret")) << ::testing::PrintToString(blanked);
  for (const char* reference : {"Authorization", "api_key", "password", "token"}) {
    EXPECT_FALSE(named("rows", reference) || named("parts", reference)) << reference;
  }

  workspace_bundle::WorkspaceBundleOptions again;
  auto imported =
      bus::BundleCommands(*b).workspace_bundle_import_with_options(exported->content, "Copy", std::move(again));
  ASSERT_TRUE(imported) << imported.error().message();
  // The column name is joined into the SQL because a bound parameter cannot stand for an
  // identifier. An absent value becomes an empty string, so the searches below fail as
  // expectations instead of reading an empty optional.
  auto column = [&](std::string_view col, std::string_view name) {
    return text("SELECT " + std::string(col) +
                    " FROM api_requests WHERE workspace_id = ?1 AND name = ?2 AND deleted_at IS NULL",
                {Param(imported->id), Param(std::string(name))})
        .value_or("");
  };
  // The pattern has no space after the colon, so it relies on the stored JSON being compact.
  EXPECT_NE(column("headers_json", "rows").find(R"("value":"{{token}}")"), std::string::npos);
  EXPECT_NE(column("query_json", "rows").find(R"("value":"{{key}}")"), std::string::npos);
  EXPECT_NE(column("url", "rows").find("api_key={{key}}"), std::string::npos);
  EXPECT_NE(column("body", "rows").find(R"("value":"{{pw}}")"), std::string::npos);
  EXPECT_NE(column("body", "parts").find(R"("value":"{{token}}")"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::bus::testing
