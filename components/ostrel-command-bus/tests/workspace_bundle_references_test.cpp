// Request bodies in a workspace bundle: a value that only refers to a variable travels as it
// stands and comes back by an import; what the bundle blanks is named in its answer.
#include <algorithm>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/restore.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::testing {
namespace {

namespace schema = workspace_bundle::schema;

class BundleReferencesTest : public ApiCommandTest {};

TEST_F(BundleReferencesTest, ReferencesStayAndEveryBlankIsNamed) {
  struct Case {
    std::string name;
    std::string body;
    std::string in_bundle;  // the body as the bundle holds it
    bool named;  // listed in the export's blanks
  };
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
  auto bundle = schema::read_text<schema::WorkspaceBundle>(exported->content);
  ASSERT_TRUE(bundle) << bundle.error().message;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const auto record = std::ranges::find(bundle->requests, one.name, &schema::ApiRequestRecord::name);
    ASSERT_NE(record, bundle->requests.end());
    EXPECT_EQ(record->body, std::optional<std::string>(one.in_bundle));
    const bool listed = std::ranges::any_of(
        exported->blanked, [&](const std::string& place) { return place.starts_with("request " + one.name + " "); });
    EXPECT_EQ(listed, one.named) << ::testing::PrintToString(exported->blanked);
  }

  // Imported again, the references are what the requests hold, not a marker.
  workspace_bundle::WorkspaceBundleOptions again;
  auto imported =
      bus::BundleCommands(*b).workspace_bundle_import_with_options(exported->content, "Copy", std::move(again));
  ASSERT_TRUE(imported) << imported.error().message();
  for (const auto& [name, body] :
       {std::pair{"ref", R"({"token":"{{token}}"})"}, std::pair{"placeholder", R"({"password": {{pw}},})"}}) {
    EXPECT_EQ(text("SELECT body FROM api_requests WHERE workspace_id = ?1 AND name = ?2 AND deleted_at IS NULL",
                   {Param(imported->id), Param(std::string(name))}),
              std::optional<std::string>(body))
        << name;
  }
}

}  // namespace
}  // namespace ostrel::bus::testing
