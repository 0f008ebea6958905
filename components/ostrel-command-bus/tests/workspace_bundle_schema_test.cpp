// Bundle records: both layouts, the array form, the value tree, strict reader errors, the
// nesting budget, the parse-step refusals and the backup payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bus_names.hpp"
#include "ostrel/core/json.hpp"
#include "test_support.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/plain_bundle.hpp"
#include "workspace_bundle/rules.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle/secret_rules.hpp"
#include "workspace_bundle_sample.hpp"

namespace ostrel::bus {
namespace {

using namespace workspace_bundle::schema;
using bus::testing::sample_bundle;

// The array form of a written record: its values in key order, nested records too.
Value as_array_form(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& item : v.as_array()) out.push_back(as_array_form(item));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::array();
  for (const auto& m : v.as_object()) out.push_back(m.key == "configJson" ? m.value : as_array_form(m.value));
  if (v.size() == 1 && v.find("kind") != nullptr) out.push_back(Value(nullptr));  // {"kind":"secretRedacted"}
  return out;
}

// Written by `write` in both layouts, the record reads back equal.
template <class R, class Write>
void expect_layouts_round_trip(const R& record, Write write) {
  for (Layout layout : {Layout::Compact, Layout::Pretty}) {
    std::string text;
    write(text, record, layout);
    auto back = read_text<R>(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    EXPECT_EQ(*back, record) << text;
  }
}

template <class R>
void expect_round_trips(const R& record) {
  ASSERT_NO_FATAL_FAILURE(
      expect_layouts_round_trip(record, [](std::string& out, const R& r, Layout l) { write_record(out, r, l); }));
  auto from_array = read_text<R>(core::json::to_string(as_array_form(to_json(record))));
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, record);
  auto from_value = read_value<R>(to_value(record));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, record);
}

template <class R>
void expect_all_round_trip(const std::vector<R>& records) {
  for (const R& r : records) expect_round_trips(r);
}

TEST(WorkspaceBundleSchema, EveryRecordRoundTripsInBothLayoutsAndForms) {
  const WorkspaceBundle b = sample_bundle();
  expect_round_trips(b.workspace);
  expect_all_round_trip(b.variables);
  expect_all_round_trip(b.environments);
  expect_all_round_trip(b.environment_variables);
  expect_all_round_trip(b.collections);
  expect_all_round_trip(b.folders);
  expect_all_round_trip(b.requests);
  expect_all_round_trip(b.connections);
  expect_all_round_trip(b.ssh_tasks);
  expect_all_round_trip(b.ssh_steps);
  expect_all_round_trip(b.saved_sql);
  expect_all_round_trip(b.local_paths);
  expect_all_round_trip(b.api_templates);
  for (const FlowRecord& f : b.flows) {
    std::string text;
    write_flow_compact(text, f);
    EXPECT_EQ(text.rfind(R"({"id":"fl-1","name":"Check","inputs":[{"name":"limit")", 0), 0u) << text;
    ASSERT_NO_FATAL_FAILURE(
        expect_layouts_round_trip(f, [](std::string& out, const FlowRecord& r, Layout l) { write_record(out, r, l); }));
  }
  expect_layouts_round_trip(b, [](std::string& out, const WorkspaceBundle& r, Layout l) { write_bundle(out, r, l); });
}

TEST(WorkspaceBundleSchema, ValueTreeSortsMembersAndKeepsNulls) {
  const WorkspaceBundle b = sample_bundle();
  EXPECT_EQ(core::json::to_string(to_value(b.folders[0])),
            R"({"collectionId":"c-1","id":"f-1","name":"Top","parentFolderId":null,"sortOrder":0})");
  EXPECT_EQ(core::json::to_string(to_value(b.connections[2])),
            R"({"config":{"databaseName":null,"driver":"sqlite","kind":"database","readOnly":false,)"
            R"("sslMode":null,"username":null},"connectionType":"database","host":null,"id":"k-3","name":"Lite",)"
            R"("port":null})");
  EXPECT_EQ(
      core::json::to_string(to_value(b.variables[1])).find(R"("value":{"kind":"secretRedacted"})") == std::string::npos,
      false);
  const Value request = to_value(b.requests[0]);
  EXPECT_EQ(core::json::to_string(request).rfind(R"({"authJson":"{\"type\":\"bearer\")", 0), 0u);
  const Value step = to_value(b.ssh_steps[0]);
  ASSERT_TRUE(step.find("configJson")->is_object());
  EXPECT_EQ(step.find("configJson")->find("n")->number_text(), "1.50");

  Value extra = request;
  extra.insert("workspaceId", Value("ws"));
  EXPECT_EQ(read_value<ApiRequestRecord>(extra).error().message.rfind("unknown field `workspaceId`", 0), 0u);
  Value float_order = request;
  float_order.insert("sortOrder", *Value::number_from_text("3.0"));
  EXPECT_EQ(read_value<ApiRequestRecord>(float_order).error().message,
            "invalid type: floating point `3.0`, expected i64");
}

TEST(WorkspaceBundleSchema, WritesBothLayoutsExactly) {
  WorkspaceBundle b;
  b.format = "ostrel-workspace";
  b.version = 2;
  b.workspace = {"w", "a/\x7f\x01\u00e9\"\\", "dev"};
  b.environments = {{"e", "E", 0}};
  EXPECT_EQ(to_compact_text(b),
            "{\"format\":\"ostrel-workspace\",\"version\":2,\"workspace\":{\"id\":\"w\",\"name\":\"a/\x7f\\u0001"
            "\u00e9\\\"\\\\\",\"environmentType\":\"dev\"},\"variables\":[],\"environments\":[{\"id\":\"e\",\"name\":"
            "\"E\",\"sortOrder\":0}],\"environmentVariables\":[],\"collections\":[],\"folders\":[],\"requests\":[],"
            "\"connections\":[],\"sshTasks\":[],\"sshSteps\":[],\"savedSql\":[],\"flows\":[]}");
  const std::string pretty = to_pretty_text(b);
  EXPECT_EQ(pretty.rfind(
                "{\n  \"format\": \"ostrel-workspace\",\n  \"version\": 2,\n  \"workspace\": {\n    \"id\": \"w\",", 0),
            0u)
      << pretty;
  EXPECT_NE(pretty.find("  \"environments\": [\n    {\n      \"id\": \"e\",\n      \"name\": \"E\",\n      "
                        "\"sortOrder\": 0\n    }\n  ],\n  \"environmentVariables\": [],"),
            std::string::npos)
      << pretty;
  EXPECT_TRUE(pretty.ends_with("],\n  \"flows\": []\n}")) << pretty;
  // Empty optional lists stay out, and reading gives them back empty.
  EXPECT_EQ(pretty.find("localPaths"), std::string::npos);
  auto back = read_text<WorkspaceBundle>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_pretty_text(*back), pretty);
}

// Our pretty text equals Python's json.dumps(indent=2, ensure_ascii=False) of what Python's
// duplicate-refusing loader reads from it, and Python reads the compact text the same way.
TEST(WorkspaceBundleSchema, PythonReadsAndRewritesTheSameText) {
  storage::testing::TempDir dir;
  WorkspaceBundle b = sample_bundle();
  b.ssh_steps[0].config_json.insert("n", Value(1));  // Python would print 1.50 as 1.5
  const auto pretty = dir / "b.json";
  const auto compact = dir / "c.json";
  std::ofstream(pretty, std::ios::binary) << to_pretty_text(b);
  std::ofstream(compact, std::ios::binary) << to_compact_text(b);
  const auto script = dir / "check.py";
  std::ofstream(script) << "import json, sys\n"
                           "def strict(pairs):\n"
                           "    keys = [k for k, _ in pairs]\n"
                           "    if len(keys) != len(set(keys)): raise ValueError('duplicate key')\n"
                           "    return dict(pairs)\n"
                           "p = open(sys.argv[1], encoding='utf-8').read()\n"
                           "c = open(sys.argv[2], encoding='utf-8').read()\n"
                           "doc = json.loads(p, object_pairs_hook=strict)\n"
                           "assert json.dumps(doc, indent=2, ensure_ascii=False) == p, 'pretty differs'\n"
                           "assert json.dumps(json.loads(c, object_pairs_hook=strict), separators=(',', ':'),\n"
                           "                  ensure_ascii=False) == c, 'compact differs'\n"
                           "print('ok')\n";
  auto r = storage::testing::run_command("python3 " + storage::testing::quote(script.string()) + " " +
                                         storage::testing::quote(pretty.string()) + " " +
                                         storage::testing::quote(compact.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;
};

template <class R>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = read_text<R>(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(WorkspaceBundleSchema, StrictReaderErrorTexts) {
  expect_errors<WorkspaceRecord>({
      {"extra key", R"({"id":"w","name":"n","environmentType":"dev","mcpPolicy":"x"})",
       "unknown field `mcpPolicy`, expected one of `id`, `name`, `environmentType`"},
      {"case", R"({"Id":"w","name":"n","environmentType":"dev"})",
       "unknown field `Id`, expected one of `id`, `name`, `environmentType`"},
      {"missing", R"({"id":"w","name":"n"})", "missing field `environmentType`"},
      {"duplicate", R"({"id":"w","name":"n","name":"n","environmentType":"dev"})", "duplicate field `name`"},
      {"null text", R"({"id":"w","name":null,"environmentType":"dev"})", "invalid type: null, expected a string"},
      {"short array", R"(["w","n"])", "invalid length 2, expected struct WorkspaceRecord with 3 elements"},
      {"long array", R"(["w","n","d","x"])", "invalid length 4, expected fewer elements in array"},
      {"string", R"("w")", "invalid type: string \"w\", expected struct WorkspaceRecord"},
  });
  expect_errors<WorkspaceVariableRecord>({
      {"sortOrder too big",
       R"({"id":"v","key":"k","value":{"kind":"plain","value":"x"},"isSecret":false,"isEnabled":true,)"
       R"("sortOrder":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"sortOrder exponent",
       R"({"id":"v","key":"k","value":{"kind":"plain","value":"x"},"isSecret":false,"isEnabled":true,"sortOrder":1e2})",
       "invalid type: floating point `100.0`, expected i64"},
      {"isSecret number",
       R"({"id":"v","key":"k","value":{"kind":"plain","value":"x"},"isSecret":1,"isEnabled":true,"sortOrder":0})",
       "invalid type: integer `1`, expected a boolean"},
      {"bare value", R"({"id":"v","key":"k","value":"x","isSecret":false,"isEnabled":true,"sortOrder":0})",
       "invalid type: string \"x\", expected adjacently tagged enum SnapshotVariableValue"},
      {"plain without value",
       R"({"id":"v","key":"k","value":{"kind":"plain"},"isSecret":false,"isEnabled":true,"sortOrder":0})",
       "missing field `value`"},
      {"redacted with text",
       R"({"id":"v","key":"k","value":{"kind":"secretRedacted","value":""},"isSecret":true,"isEnabled":true,)"
       R"("sortOrder":0})",
       "invalid type: string \"\", expected unit variant SnapshotVariableValue::SecretRedacted"},
      {"kind case",
       R"({"id":"v","key":"k","value":{"kind":"Plain","value":"x"},"isSecret":false,"isEnabled":true,"sortOrder":0})",
       "unknown variant `Plain`, expected `plain` or `secretRedacted`"},
  });
  expect_errors<ApiCollectionRecord>({
      {"two elements", R"(["c","n"])", "invalid length 2, expected struct ApiCollectionRecord with 3 elements"},
      {"Name", R"({"id":"c","Name":"n"})", "unknown field `Name`, expected one of `id`, `name`, `description`"},
  });
  expect_errors<ApiFolderRecord>({
      {"null twice",
       R"({"id":"f","collectionId":"c","parentFolderId":null,"parentFolderId":null,"name":"n",)"
       R"("sortOrder":0})",
       "duplicate field `parentFolderId`"},
  });
  const std::string request_head =
      R"({"id":"r","collectionId":"c","parentFolderId":null,"name":"n","sortOrder":0,"authJson":"{}",)"
      R"("method":"GET","url":"u","query":[],"body":null,"bodyKind":"none","settingsJson":"{}",)"
      R"("preRequestScript":null,"postResponseScript":null,"scriptSchemaVersion":1)";
  expect_errors<ApiRequestRecord>({
      {"headers missing", request_head + "}", "missing field `headers`"},
      {"headers null", request_head + R"(,"headers":null})", "invalid type: null, expected a sequence"},
      {"row without enabled", request_head + R"(,"headers":[{"key":"a","value":"b","extra":1}]})",
       "missing field `enabled`"},
      {"row enabled text", request_head + R"(,"headers":[{"key":"a","value":"b","enabled":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
  });
  expect_errors<ConnectionRecord>({
      {"port too big",
       R"({"id":"k","connectionType":"ssh","name":"n","port":65536,"config":{"kind":"ssh",)"
       R"("username":"u","authMethod":"none"}})",
       "invalid value: integer `65536`, expected u16"},
      {"port text",
       R"({"id":"k","connectionType":"ssh","name":"n","port":"22","config":{"kind":"ssh",)"
       R"("username":"u","authMethod":"none"}})",
       "invalid type: string \"22\", expected u16"},
      {"credentialRef", R"({"id":"k","connectionType":"ssh","name":"n","credentialRef":"x"})",
       "unknown field `credentialRef`, expected one of `id`, `connectionType`, `name`, `host`, `port`, `config`"},
  });
  expect_errors<BundleConnectionConfig>({
      {"no kind", R"({"username":"u","authMethod":"none"})", "missing field `kind`"},
      {"empty", R"({})", "missing field `kind`"},
      {"kind twice", R"({"kind":"ssh","username":"u","authMethod":"none","kind":"ssh"})", "duplicate field `kind`"},
      {"kind case", R"({"kind":"SSH"})", "unknown variant `SSH`, expected `ssh` or `database`"},
      {"kind number", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {"null", "null", "invalid type: null, expected internally tagged enum BundleConnectionConfig"},
      // A key of the other kind is unknown to the variant (whose keys its line list gives).
      {"ssh with readOnly", R"({"username":"u","authMethod":"none","readOnly":true,"kind":"ssh"})",
       core::json::unknown_field("readOnly", core::record::read_keys<BundleConnectionConfig::Ssh>()).message},
      {"database with authMethod", R"({"kind":"database","driver":"x","readOnly":true,"authMethod":"none"})",
       core::json::unknown_field("authMethod", core::record::read_keys<BundleConnectionConfig::Database>()).message},
      {"no readOnly", R"({"kind":"database","driver":"x"})", "missing field `readOnly`"},
      {"readOnly text", R"({"kind":"database","driver":"x","readOnly":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"ssh array short", R"(["ssh","u"])",
       "invalid length 1, expected struct variant BundleConnectionConfig::Ssh with 2 elements"},
      {"ssh array long", R"(["ssh","u","none","x"])", "invalid length 3, expected 2 elements in sequence"},
      {"database array short", R"(["database","sqlite",null,null,null])",
       "invalid length 4, expected struct variant BundleConnectionConfig::Database with 5 elements"},
      {"database array long", R"(["database","sqlite",null,null,null,true,1])",
       "invalid length 6, expected 5 elements in sequence"},
  });
  expect_errors<SshTaskRecord>(
      {{"no description", R"({"id":"t","name":"n","sortOrder":0})", "missing field `description`"}});
  expect_errors<SshTaskStepRecord>({{"no configJson",
                                     R"({"id":"s","taskId":"t","name":"n","stepType":"command","position":-1,)"
                                     R"("enabled":true,"configVersion":1})",
                                     "missing field `configJson`"}});
  expect_errors<SavedSqlRecord>({{"workspaceId", R"({"id":"q","name":"n","sql":"s","workspaceId":"w"})",
                                  "unknown field `workspaceId`, expected one of `id`, `connectionId`, `catalog`, "
                                  "`schema`, `name`, `sql`"}});
  expect_errors<FlowRecord>({
      {"bare input", R"({"id":"f","name":"n","inputs":["limit"],"steps":[]})",
       "invalid type: string \"limit\", expected struct FlowInputDefinition"},
      {"no inputs", R"({"id":"f","name":"n","steps":[]})", "missing field `inputs`"},
  });
  expect_errors<LocalPath>(
      {{"null path", R"({"entityId":"k","field":"keyPath","path":null})", "invalid type: null, expected a string"}});
  expect_errors<ApiTemplate>(
      {{"three strings", R"(["r","auth","/token"])", "invalid length 3, expected struct ApiTemplate with 4 elements"}});
  expect_errors<BackupSecret>({
      {"kind and targets only", R"(["ssh-password",["k"]])",
       "invalid length 4, expected struct BackupSecret with 5 elements"},
      {"field null", R"({"kind":"ssh-password","targets":["k"],"field":null,"value":"x"})",
       "invalid type: null, expected a string"},
  });
  expect_errors<BackupPayload>(
      {{"extra key", R"({"secrets":[],"x":1})", "unknown field `x`, expected `bundle` or `secrets`"}});
}

// The variable value reader is tolerant: either key order, other members skipped.
TEST(WorkspaceBundleSchema, VariableValueForms) {
  const std::string head = R"({"id":"v","key":"k","isSecret":false,"isEnabled":true,"sortOrder":0,"value":)";
  struct Case {
    std::string value;
    std::optional<SnapshotVariableValue> reads;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"value":"x","kind":"plain"})", SnapshotVariableValue::plain("x"), ""},
      {R"({"kind":"plain","other":[1],"value":"x"})", SnapshotVariableValue::plain("x"), ""},
      {R"({"kind":"secretRedacted"})", SnapshotVariableValue::secret_redacted(), ""},
      {R"({"kind":"secretRedacted","value":null})", SnapshotVariableValue::secret_redacted(), ""},
      {R"(["plain","x"])", SnapshotVariableValue::plain("x"), ""},
      {R"(["secretRedacted",null])", SnapshotVariableValue::secret_redacted(), ""},
      {R"(["secretRedacted"])", std::nullopt,
       "invalid length 1, expected adjacently tagged enum SnapshotVariableValue"},
      {R"({"value":"x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"plain","value":8080})", std::nullopt, "invalid type: integer `8080`, expected a string"},
      {R"({"kind":"plain","value":"x","value":"y"})", std::nullopt, "duplicate field `value`"},
      {R"({"kind":"plain","kind":"plain","value":"x"})", std::nullopt, "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    auto r = read_text<WorkspaceVariableRecord>(head + c.value + "}");
    if (c.reads) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(r->value, *c.reads) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.error) << c.value;
    }
  }
}

// The bundle with every list empty, as the object form minus its closing brace and as the
// array form of its 14 required values.
constexpr const char* kEmptyHead =
    R"({"format":"ostrel-workspace","version":2,"workspace":{"id":"w","name":"n","environmentType":"dev"},)"
    R"("variables":[],"environments":[],"environmentVariables":[],"collections":[],"folders":[],"requests":[],)"
    R"("connections":[],"sshTasks":[],"sshSteps":[],"savedSql":[])";
constexpr const char* kArray14 = R"(["ostrel-workspace",2,["w","n","dev"],[],[],[],[],[],[],[],[],[],[],[])";

TEST(WorkspaceBundleSchema, BundleRootReader) {
  const std::string head = kEmptyHead;
  const std::string a14 = kArray14;
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {head + R"(,"flows":[]})", ""},
      {head + R"(,"flows":[],"apiTemplates":[]})", ""},
      {head + R"(,"flows":[]} )"
              "\n\t\r",
       ""},
      {head + "}", "missing field `flows`"},
      {head + R"(,"flows":[],"localPaths":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"flows":[],"credentialRequirements":[1]})", "invalid type: integer `1`, expected a string"},
      {head + R"(,"flows":[],"comment":""})",
       "unknown field `comment`, expected one of `format`, `version`, `workspace`, `variables`, `environments`, "
       "`environmentVariables`, `collections`, `folders`, `requests`, `connections`, `sshTasks`, `sshSteps`, "
       "`savedSql`, `flows`, `localPaths`, `credentialRequirements`, `apiTemplates`"},
      {head + R"(,"flows":[],"version":2})", "duplicate field `version`"},
      {R"({"format":"ostrel-workspace","version":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"format":"ostrel-workspace","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"ostrel-workspace","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {a14 + "]", ""},
      {a14 + ",[],[],[]]", ""},
      {a14 + ",[],[],[],[]]", "invalid length 18, expected fewer elements in array"},
      {a14 + ",null]", "invalid type: null, expected a sequence"},
      {R"(["ostrel-workspace",2,["w","n","dev"],[],[],[],[],[],[],[],[],[],[]])",
       "invalid length 13, expected struct WorkspaceBundle with 17 elements"},
      {head + R"(,"flows":[]}{})", "trailing characters at line 1 column 273"},
  };
  for (const auto& c : cases) {
    auto r = read_text<WorkspaceBundle>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Reverse key order reads like the written order.
  auto forward = read_text<WorkspaceBundle>(head + R"(,"flows":[]})");
  auto reverse = read_text<WorkspaceBundle>(
      R"({"flows":[],"savedSql":[],"sshSteps":[],"sshTasks":[],"connections":[],"requests":[],"folders":[],)"
      R"("collections":[],"environmentVariables":[],"environments":[],"variables":[],)"
      R"("workspace":{"environmentType":"dev","name":"n","id":"w"},"version":2,"format":"ostrel-workspace"})");
  ASSERT_TRUE(forward && reverse);
  EXPECT_EQ(*forward, *reverse);
}

// The root, the sshSteps list and the step take three levels; configJson adds the rest.
std::string bundle_with_nesting(int config_arrays) {
  std::string config(static_cast<std::size_t>(config_arrays), '[');
  config.append(static_cast<std::size_t>(config_arrays), ']');
  std::string text = kEmptyHead;
  const std::string empty_steps = R"("sshSteps":[])";
  text.replace(text.find(empty_steps), empty_steps.size(),
               R"("sshSteps":[{"id":"s","taskId":"t","name":"n","stepType":"command","position":0,"enabled":true,)"
               R"("configVersion":1,"configJson":)" +
                   config + "}]");
  return text + R"(,"flows":[]})";
}

TEST(WorkspaceBundleSchema, NestingBudgetIs127Levels) {
  auto deep = read_text<WorkspaceBundle>(bundle_with_nesting(124));
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(core::json::to_string(deep->ssh_steps[0].config_json).size(), 248u);
  auto too_deep = read_text<WorkspaceBundle>(bundle_with_nesting(125));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded at line 1", 0), 0u) << too_deep.error().message;

  // A written bundle at the limit reads back.
  WorkspaceBundle b = *deep;
  auto again = read_text<WorkspaceBundle>(to_pretty_text(b));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, b);
}

TEST(WorkspaceBundleSchema, PlainParseStepRefusals) {
  const std::string good = std::string(kEmptyHead) + R"(,"flows":[]})";
  auto with_version = [&](const std::string& format, const std::string& version) {
    std::string t = good;
    t.replace(t.find("\"ostrel-workspace\""), 18, format);
    t.replace(t.find("\"version\":2"), 11, "\"version\":" + version);
    return t;
  };
  std::string padded = good;
  padded.resize(workspace_bundle::kMaxPlainTextBytes, ' ');
  std::string over = padded + " ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, ""},
      {with_version("\"ostrel-workspace\"", "1"), ""},
      {padded, ""},
      {over, "WORKSPACE_BUNDLE_TOO_LARGE"},
      {with_version("\"ostrel-workspace\"", "0"), "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION"},
      {with_version("\"ostrel-workspace\"", "3"), "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION"},
      {with_version("\"Ostrel-workspace\"", "2"), "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION"},
      {with_version("\"ostrel-workspace \"", "2"), "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION"},
      {with_version("\"ostrel-workspace\"", "\"2\""), "WORKSPACE_BUNDLE_INVALID"},
      {with_version("\"ostrel-workspace\"", "2.0"), "WORKSPACE_BUNDLE_INVALID"},
      {good + "x", "WORKSPACE_BUNDLE_INVALID"},
      {"{\"format\":\"\xff\"}", "WORKSPACE_BUNDLE_INVALID"},
  };
  for (const auto& [text, word] : cases) {
    auto r = workspace_bundle::read_plain_bundle(text);
    if (word.empty()) {
      EXPECT_TRUE(r) << text.substr(0, 200);
      continue;
    }
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(r.error().text(), word) << text.substr(0, 200);
  }
}

std::string text_of(const secrets::SecureBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(WorkspaceBundleSchema, BackupPayloadRoundTripAndRules) {
  BackupPayload p;
  p.bundle = sample_bundle();
  p.secrets.push_back(
      {"api-secret", {"r-1"}, secret_text("headers"), secret_text("/0/value"), secret_text("Bearer s3cr\"et\n")});
  p.secrets.push_back({"database-password", {"k-2"}, {}, {}, secret_text("pw")});
  const std::string written = text_of(write_backup_payload(p));
  EXPECT_EQ(written.rfind(R"({"bundle":{"format":"ostrel-workspace","version":2,"workspace":)", 0), 0u);
  EXPECT_NE(written.find(R"("secrets":[{"kind":"api-secret","targets":["r-1"],"field":"headers",)"
                         R"("pointer":"/0/value","value":"Bearer s3cr\"et\n"},{"kind":"database-password",)"
                         R"("targets":["k-2"],"field":"","pointer":"","value":"pw"}]})"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find("\": "), std::string::npos);
  EXPECT_EQ(written.find(", \""), std::string::npos);

  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto back = workspace_bundle::decode_backup_payload(bytes(written));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // Absent field and pointer read as empty; the array form of the payload reads.
  auto minimal = read_backup_payload(
      bytes(R"([)" + to_compact_text(p.bundle) + R"(,[{"kind":"ssh-password","targets":["k-1"],"value":"x"}]] )"));
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_TRUE(minimal->secrets[0].field.empty() && minimal->secrets[0].pointer.empty());

  WorkspaceBundle v1 = p.bundle;
  v1.version = 1;
  const std::vector<std::string> refused = {
      R"({"bundle":)" + to_compact_text(p.bundle) + "}",
      R"({"bundle":)" + to_compact_text(p.bundle) + R"(,"secrets":null})",
      R"({"bundle":)" + to_compact_text(p.bundle) + R"(,"secrets":[],"extra":1})",
      R"({"bundle":)" + to_compact_text(v1) + R"(,"secrets":[]})",
      R"({"bundle":)" + to_compact_text(p.bundle) + R"(,"secrets":[]}x)",
  };
  for (const auto& text : refused) {
    auto r = workspace_bundle::decode_backup_payload(bytes(text));
    ASSERT_FALSE(r) << text.substr(text.size() - 40);
    EXPECT_EQ(r.error().text(), workspace_bundle::kInvalid);
  }
}

TEST(WorkspaceBundleSchema, WipeStringsClearsEveryString) {
  auto v = core::json::parse(R"({"a":["short","a string longer than the small buffer"],"b":{"c":"x"}})");
  ASSERT_TRUE(v);
  wipe_strings(*v);
  for (const auto* s : {&(*v->find("a")).as_array()[0], &(*v->find("a")).as_array()[1], v->find("b")->find("c")})
    for (char c : s->as_string()) EXPECT_EQ(c, '\0');
}

}  // namespace
}  // namespace ostrel::bus

namespace ostrel::bus {
namespace {

using namespace workspace_bundle::schema;

TEST(WorkspaceBundleSchema, CredentialAndLocalPathRules) {
  // The sample holds an ssh key connection k-1, postgres k-2, sqlite k-3, a command step s-1
  // and an upload step s-2.
  struct Case {
    const char* what;
    std::vector<std::string> credentials;
    std::vector<LocalPath> paths;
    bool ok;
  };
  const std::string longest(workspace_bundle::kMaxLocalPathBytes, 'p');
  const std::vector<Case> cases = {
      {"sample", {"k-2"}, {{"k-1", "keyPath", "/k"}, {"k-3", "sqlitePath", "/db"}, {"s-2", "localPath", "/u"}}, true},
      {"tab and longest path", {}, {{"k-1", "keyPath", "a\tb"}, {"k-3", "sqlitePath", longest}}, true},
      {"same step, other entity", {}, {{"s-2", "localPath", "/a"}, {"k-1", "keyPath", "/a"}}, true},
      {"unknown connection", {"k-9"}, {}, false},
      {"listed twice", {"k-2", "k-2"}, {}, false},
      {"empty path", {}, {{"k-1", "keyPath", ""}}, false},
      {"path too long", {}, {{"k-1", "keyPath", longest + "p"}}, false},
      {"line feed", {}, {{"k-1", "keyPath", "a\nb"}}, false},
      {"carriage return", {}, {{"k-1", "keyPath", "a\rb"}}, false},
      {"NUL", {}, {{"k-1", "keyPath", std::string("a\0b", 3)}}, false},
      {"twice", {}, {{"k-1", "keyPath", "/a"}, {"k-1", "keyPath", "/b"}}, false},
      {"sqlitePath on postgres", {}, {{"k-2", "sqlitePath", "/db"}}, false},
      {"keyPath on a database", {}, {{"k-3", "keyPath", "/k"}}, false},
      {"localPath on a command step", {}, {{"s-1", "localPath", "/u"}}, false},
      {"unknown field", {}, {{"k-1", "path", "/k"}}, false},
  };
  for (const auto& c : cases) {
    WorkspaceBundle b = bus::testing::sample_bundle();
    b.credential_requirements = c.credentials;
    b.local_paths = c.paths;
    auto status = workspace_bundle::check_bundle_rules(b);
    EXPECT_EQ(status.has_value(), c.ok) << c.what;
    if (!status) {
      EXPECT_EQ(status.error().text(), workspace_bundle::kInvalid) << c.what;
    }
  }
  WorkspaceBundle password = bus::testing::sample_bundle();
  password.connections[0].config =
      BundleConnectionConfig{BundleConnectionConfig::Ssh{.username = "root", .auth_method = "password"}};
  EXPECT_FALSE(workspace_bundle::check_local_paths(password));
}

}  // namespace
}  // namespace ostrel::bus

namespace ostrel::bus {
namespace {

using namespace workspace_bundle::schema;

TEST(WorkspaceBundleSchema, BackupSecretRules) {
  // The sample: secret variable v-2, plain v-1, ssh key connection k-1, postgres k-2, sqlite
  // k-3, request r-1 with header rows; the request gets withheld places below.
  BackupPayload base;
  base.bundle = bus::testing::sample_bundle();
  auto& request = base.bundle.requests[0];
  request.url = "https://u:%3CREDACTED%3E@api.example.test/";
  request.auth_json = R"({"type":"bearer","token":"<redacted>","a/b":"<redacted>"})";
  request.headers[1].value = "<redacted>";
  base.bundle.environment_variables[0].is_secret = true;
  BundleConnectionConfig password{BundleConnectionConfig::Ssh{.username = "root", .auth_method = "password"}};
  base.bundle.connections.push_back({"k-4", "ssh", "Pw", "h", 22, password});

  struct Case {
    const char* what;
    BackupSecret secret;
    bool ok;
  };
  auto plain = [](std::string kind, std::vector<std::string> targets, std::string value) {
    return BackupSecret{std::move(kind), std::move(targets), {}, {}, secret_text(value)};
  };
  auto api = [](std::string field, std::string pointer, std::string value = "s") {
    return BackupSecret{"api-secret", {"r-1"}, secret_text(field), secret_text(pointer), secret_text(value)};
  };
  const std::string longest(workspace_bundle::kMaxSecretBytes, 's');
  const std::vector<Case> cases = {
      {"workspace variable", plain("workspace-variable", {"v-2"}, "x"), true},
      {"environment variable", plain("environment-variable", {"e-1:variable:000000"}, "x"), true},
      {"database password, longest", plain("database-password", {"k-2"}, longest), true},
      {"ssh password", plain("ssh-password", {"k-4"}, "x"), true},
      {"key passphrase", plain("ssh-key-passphrase", {"k-1"}, "x"), true},
      {"url", api("url", ""), true},
      {"auth", api("auth", "/token"), true},
      {"auth escaped name", api("auth", "/a~1b"), true},
      {"header row", api("headers", "/1/value"), true},
      {"empty value", plain("database-password", {"k-2"}, ""), false},
      {"value too long", plain("database-password", {"k-2"}, longest + "s"), false},
      {"no targets", plain("database-password", {}, "x"), false},
      {"target twice", plain("database-password", {"k-2", "k-2"}, "x"), false},
      {"plain variable", plain("workspace-variable", {"v-1"}, "x"), false},
      {"sqlite password", plain("database-password", {"k-3"}, "x"), false},
      {"ssh password on key auth", plain("ssh-password", {"k-1"}, "x"), false},
      {"unknown kind", plain("api-key", {"k-2"}, "x"), false},
      {"ssh password with pointer", BackupSecret{"ssh-password", {"k-4"}, {}, secret_text("/x"), secret_text("x")},
       false},
      {"url with pointer", api("url", "/0"), false},
      {"pointer to another string", api("headers", "/0/value"), false},
      {"pointer to nothing", api("auth", "/missing"), false},
      {"body field", api("body", ""), false},
      {"unknown request", BackupSecret{"api-secret", {"r-9"}, secret_text("url"), {}, secret_text("s")}, false},
  };
  for (const auto& c : cases) {
    BackupPayload p = base;
    p.secrets = {c.secret};
    auto status = workspace_bundle::check_secrets(p);
    EXPECT_EQ(status.has_value(), c.ok) << c.what;
    if (!status) {
      EXPECT_EQ(status.error().text(), workspace_bundle::kInvalid) << c.what;
    }
  }
  // The same target with the same empty field and pointer across two secrets, kinds aside.
  BackupPayload twice = base;
  twice.secrets = {plain("ssh-password", {"k-4"}, "a"), plain("database-password", {"k-4"}, "b")};
  EXPECT_FALSE(workspace_bundle::check_secrets(twice));
  BackupPayload v1 = base;
  v1.bundle.version = 1;
  EXPECT_FALSE(workspace_bundle::check_secrets(v1));
}

}  // namespace
}  // namespace ostrel::bus
