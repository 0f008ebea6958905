#include "workspace_bundle_sample.hpp"

#include "ostrel/core/json.hpp"

namespace ostrel::bus::testing {

using namespace workspace_bundle::schema;
namespace flow = core::models::flow;

WorkspaceBundle sample_bundle() {
  WorkspaceBundle b;
  b.format = "ostrel-workspace";
  b.version = 2;
  b.workspace = {"ws-1", "Team \"A\" / é\t\x07", "dev"};
  b.variables = {
      {"v-1", "baseUrl", SnapshotVariableValue::plain("https://x/\u00e9"), false, true, std::nullopt, 0},
      {"v-2", "token", SnapshotVariableValue::secret_redacted(), true, false, std::string(), -9223372036854775807 - 1},
  };
  b.environments = {{"e-1", "Prod", 9223372036854775807}};
  b.environment_variables = {
      {"e-1:variable:000000", "e-1", "host", SnapshotVariableValue::plain("db\n"), false, true, "main", 3}};
  b.collections = {{"c-1", "Main", std::nullopt}, {"c-2", "Other", "described"}};
  b.folders = {{"f-1", "c-1", std::nullopt, "Top", 0}, {"f-2", "c-1", "f-1", "Inner", -1}};
  b.requests = {{.id = "r-1",
                 .collection_id = "c-1",
                 .parent_folder_id = "f-2",
                 .name = "Get",
                 .sort_order = 1,
                 .auth_json = R"({"type":"bearer","token":"{{token}}"})",
                 .method = "GET",
                 .url = "https://api.example.test/items?q=1",
                 .headers = {{"Authorization", "Bearer {{token}}", true}, {"X-Off", "", false}},
                 .body_kind = "none",
                 .settings_json = R"({"timeoutMs":null})",
                 .pre_request_script = "ost.log(1)",
                 .script_schema_version = 1}};
  b.connections = {
      {"k-1", "ssh", "Box", "10.0.0.5", 22,
       BundleConnectionConfig{BundleConnectionConfig::Ssh{.username = "root", .auth_method = "private-key"}}},
      {"k-2", "database", "Pg", "db.test", 5432,
       BundleConnectionConfig{BundleConnectionConfig::Database{
           .driver = "postgres", .database_name = "app", .username = "app", .ssl_mode = "require", .read_only = true}}},
      {"k-3", "database", "Lite", std::nullopt, std::nullopt,
       BundleConnectionConfig{BundleConnectionConfig::Database{.driver = "sqlite", .read_only = false}}},
  };
  b.ssh_tasks = {{"t-1", "Deploy", "", 0}};
  auto config = core::json::parse(R"({"command":"ls -la","localPath":"{{local_path}}","n":1.50,"e":{},"a":[]})");
  b.ssh_steps = {{"s-1", "t-1", "List", "command", 0, true, 1, *config},
                 {"s-2", "t-1", "Null", "upload", -1, false, 1, core::json::Value(nullptr)}};
  b.saved_sql = {{"q-1", "k-2", std::nullopt, "public", "Count", "SELECT count(*) FROM t"},
                 {"q-2", std::nullopt, std::nullopt, std::nullopt, "Free", "SELECT 1"}};
  auto flow_record = core::models::from_json_text<FlowRecord>(
      R"({"id":"fl-1","name":"Check","inputs":[{"name":"limit","type":"number","required":true,"default":10}],)"
      R"("steps":[{"id":"a","name":"Wait","timeoutMs":1000,"next":null,"kind":"wait","durationMs":5}]})");
  b.flows = {*flow_record};
  b.local_paths = {{"k-1", "keyPath", "/home/u/.ssh/id_ed25519"}};
  b.credential_requirements = {"k-2"};
  b.api_templates = {{"r-1", "headers", "/0/value", "Bearer {{token}}"}};
  return b;
}

}  // namespace ostrel::bus::testing
