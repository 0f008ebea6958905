// Import plans: fresh ids and rewritten references, the id bound, folder chains, refusals,
// and the rewriting of step pointers in flows.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bus_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "test_support.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/remap.hpp"

namespace ostrel::bus {
namespace {

using namespace workspace_bundle;
using namespace workspace_bundle::schema;
namespace flow = core::models::flow;

// Runs remap::prepare on bundles built in memory and checks the import plan it returns, with no
// database involved. One sample bundle holds linked records of many kinds; the success tests
// follow its old ids through the plan's id map into the rewritten records, and the refusal test
// breaks one copy per case and compares the exact error text. Separate tests feed the pointer and
// expression helpers directly, and generated folder chains and a large bundle probe the limits on
// depth and id count. The sample's ids share the prefix "old-", which lets a plain text search
// find a reference that was not rewritten.
FlowRecord flow_record(std::string_view text) {
  auto record = core::models::from_json_text<FlowRecord>(text);
  // A fatal assertion cannot be used in a function that returns a value, so bad text is recorded
  // as a failure and an empty record is returned.
  EXPECT_TRUE(record) << record.error().message;
  return record ? *record : FlowRecord{};
}

// An api step, a condition, an ssh step and a database step whose expressions point at
// earlier steps, with escaped tokens in a tail.
constexpr std::string_view kFlow = R"({"id":"old-flow","name":"Deploy",
  "inputs":[{"name":"limit","type":"number","required":false,"default":10}],
  "steps":[
   {"id":"old-fetch","name":"Fetch","timeoutMs":1000,"kind":"action","action":{"capability":"api",
    "resourceId":"old-req","arguments":{"url":"https://h/?n=${/inputs/limit}","body":{"$ref":"/inputs/limit"}}}},
   {"id":"old-check","name":"Check","timeoutMs":1000,"kind":"condition",
    "predicate":{"left":{"$ref":"/steps/old-fetch/status"},"op":"eq","right":200},"ifTrue":"old-run","ifFalse":"$end"},
   {"id":"old-run","name":"Run","timeoutMs":1000,"kind":"action","action":{"capability":"ssh","resourceId":"old-task",
    "connectionId":"old-ssh","arguments":{"inputs":{"tag":"v${/steps/old-fetch/body/a~1b~0c}-${/steps/old-check} }"}}}},
   {"id":"old-query","name":"Query","timeoutMs":1000,"next":"$end","kind":"action","action":{"capability":"database",
    "resourceId":"old-pg","arguments":{"sql":"SELECT ${/steps/old-run/exitCode}","x":[[{"$ref":"/steps/old-run"}]]}}}
  ]})";

// Every record kind once or more, every id prefixed "old-"; folders listed child first.
WorkspaceBundle make_bundle() {
  WorkspaceBundle b;
  b.format = "ostrel-workspace";
  b.version = 2;
  b.workspace = {"old-ws", "Team", "dev"};
  // The three variables cover the outcomes of an import: plain text with the first flag false is
  // kept, while plain text with that flag true and a redacted value are both cleared.
  b.variables = {
      {"old-v1", "base", SnapshotVariableValue::plain("https://x"), false, true, std::nullopt, 0},
      {"old-v2", "token", SnapshotVariableValue::plain("leaked"), true, true, std::nullopt, 1},
      {"old-v3", "pass", SnapshotVariableValue::secret_redacted(), true, true, "d", 2},
  };
  b.environments = {{"old-env", "Prod", 0}};
  b.environment_variables = {{"old-ev", "old-env", "host", SnapshotVariableValue::plain("h"), false, true, {}, 0}};
  b.collections = {{"old-col", "Main", std::nullopt}};
  // Child before parent, so a plan that merely kept the input order would fail the parent-first
  // check.
  b.folders = {{"old-f3", "old-col", "old-f2", "C", 0},
               {"old-f2", "old-col", "old-f1", "B", 0},
               {"old-f1", "old-col", std::nullopt, "A", 0}};
  // The body carries part ids of its own, old-part1 and old-part2. They have no entry in the id
  // map but must still be replaced.
  const ApiRequestRecord req{.id = "old-req",
                             .collection_id = "old-col",
                             .parent_folder_id = "old-f3",
                             .name = "Upload",
                             .auth_json = "{}",
                             .method = "POST",
                             .url = "https://x/{{base}}",
                             .body = R"([{"type":"text","id":"old-part1","enabled":true,"key":"a","value":"1"},)"
                                     R"({"type":"file","id":"old-part2","enabled":true,"key":"f","fileName":"a.txt"}])",
                             .body_kind = "multipart-form-data",
                             .settings_json = "{}"};
  // Copied before the parent and body are dropped, which gives a request directly in the
  // collection, with no body at all.
  ApiRequestRecord empty = req;
  empty.id = "old-req2";
  empty.parent_folder_id.reset();
  empty.body.reset();
  b.requests = {req, empty};
  b.connections = {
      {"old-ssh", "ssh", "Box", "10.0.0.5", 22,
       BundleConnectionConfig{BundleConnectionConfig::Ssh{.username = "root", .auth_method = "password"}}},
      {"old-pg", "database", "Pg", "db", 5432,
       BundleConnectionConfig{BundleConnectionConfig::Database{
           .driver = "postgres", .database_name = "app", .username = "app", .read_only = false}}},
  };
  b.ssh_tasks = {{"old-task", "Deploy", "", 0}};
  b.ssh_steps = {{"old-step", "old-task", "List", "command", 0, true, 1, Value(nullptr)}};
  // One query is bound to the database connection and one to none, so both the mapped and the
  // absent reference are covered.
  b.saved_sql = {{"old-sql1", "old-pg", std::nullopt, "public", "Count", "SELECT 1"},
                 {"old-sql2", std::nullopt, std::nullopt, std::nullopt, "Free", "SELECT 2"}};
  b.flows = {flow_record(kFlow)};
  // These two lists name their records by old id and are expected to keep doing so in the plan.
  b.local_paths = {{"old-ssh", "keyPath", "/k"}};
  b.api_templates = {{"old-req", "headers", "/0/value", "v"}};
  return b;
}

// The word must equal the whole error text, not just occur in it. A fatal failure leaves this
// helper only, and the calling test goes on.
void expect_refused(const core::Status& status, std::string_view word) {
  ASSERT_FALSE(status) << "expected " << word;
  EXPECT_EQ(status.error().kind(), core::ErrorKind::Validation) << status.error().message();
  EXPECT_EQ(status.error().text(), word);
}

// Same checks for a call that yields a value. The assertion returns on unexpected success, so
// error() is not read from a result that holds a value.
template <class T>
void expect_refused(const core::Result<T>& result, std::string_view word) {
  ASSERT_FALSE(result) << "expected " << word;
  EXPECT_EQ(result.error().kind(), core::ErrorKind::Validation) << result.error().message();
  EXPECT_EQ(result.error().text(), word);
}

// Every id-bearing text of the plan outside the id map and the passed-through lists.
std::string plan_text(const ImportPlan& plan) {
  std::string out = plan.workspace_id;
  // The "|" before each text keeps two neighbours from joining into a false "old-", such as one
  // ending in "old" followed by one starting with "-".
  const auto add = [&out](const auto&... texts) { ((out += "|", out += texts), ...); };
  // An absent value is written as "-", which cannot complete the prefix because the separator
  // stands before it.
  const auto add_opt = [&out](const std::optional<std::string>& text) { out += "|" + text.value_or("-"); };
  const auto& p = plan.page;
  // Each action is read as an upsert without a check, so this helper suits plans that hold no
  // other kind of action in these lists.
  for (const auto& a : p.workspaces) add(a.upsert()->id, a.upsert()->name);
  for (const auto& a : p.connections) add(a.upsert()->id, a.upsert()->workspace_id);
  for (const auto& a : p.workspace_variables) add(a.upsert()->id, a.upsert()->workspace_id);
  for (const auto& a : p.workspace_environments) add(a.upsert()->id, a.upsert()->workspace_id);
  for (const auto& a : p.workspace_environment_variables) {
    add(a.upsert()->id, a.upsert()->workspace_id, a.upsert()->environment_id);
  }
  for (const auto& a : p.api_collections) add(a.upsert()->id, a.upsert()->workspace_id);
  for (const auto& a : p.api_folders) {
    add(a.upsert()->id, a.upsert()->workspace_id, a.upsert()->collection_id);
    add_opt(a.upsert()->parent_folder_id);
  }
  for (const auto& a : p.api_requests) {
    add(a.upsert()->id, a.upsert()->workspace_id, a.upsert()->collection_id);
    add_opt(a.upsert()->parent_folder_id);
    add_opt(a.upsert()->body);
  }
  for (const auto& a : p.ssh_tasks) add(a.upsert()->id, a.upsert()->workspace_id);
  for (const auto& a : p.ssh_task_steps) add(a.upsert()->id, a.upsert()->workspace_id, a.upsert()->task_id);
  for (const auto& [id, input] : plan.saved_sql) {
    add(id, input.workspace_id);
    add_opt(input.connection_id);
    add_opt(input.id);
  }
  // The serialized flow takes in step ids, branch targets and the pointers inside arguments in one
  // go.
  for (const auto& f : plan.flows) add(f.serialize());
  return out;
}

// The map's entry is a pair of new id and kind. An unknown old id throws from at(), which fails
// the test instead of comparing against an empty string.
std::string new_id(const ImportPlan& plan, const std::string& old_id) { return plan.id_map.at(old_id).first; }

TEST(WorkspaceBundleRemap, EveryIdIsFreshAndEveryReferenceRewritten) {
  ASSERT_OK_AND_ASSIGN(const ImportPlan plan, remap::prepare(make_bundle(), std::nullopt));

  // One fresh v7 id per record, under its list's kind.
  const std::vector<std::pair<std::string, std::string_view>> kinds = {
      {"old-ws", "workspace"},    {"old-v1", "variable"}, {"old-env", "environment"}, {"old-ev", "environmentVariable"},
      {"old-col", "collection"},  {"old-f1", "folder"},   {"old-req", "request"},     {"old-ssh", "sshConnection"},
      {"old-pg", "dbConnection"}, {"old-task", "task"},   {"old-step", "taskStep"},   {"old-sql1", "sql"},
      {"old-flow", "flow"}};
  for (const auto& [old_id, kind] : kinds) EXPECT_EQ(plan.id_map.at(old_id).second, kind) << old_id;
  // 1 workspace, 3 variables, 1 environment with 1 variable, 1 collection, 3 folders, 2 requests,
  // 2 connections, 1 task with 1 step, 2 queries and 1 flow make 19. Flow steps and multipart
  // parts are not counted, so a new record in the sample changes this number.
  EXPECT_EQ(plan.id_map.size(), 19u);
  std::set<std::string> fresh;
  for (const auto& [old_id, entry] : plan.id_map) {
    EXPECT_EQ(core::id::uuid_version(entry.first), 7) << old_id;
    fresh.insert(entry.first);
  }
  // A set drops duplicates, so equal sizes prove that no two records were given the same new id.
  EXPECT_EQ(fresh.size(), plan.id_map.size());

  // No old id is left anywhere in what gets written.
  const std::string text = plan_text(plan);
  // Holds only while no name or body in the sample contains "old-" as ordinary text.
  EXPECT_EQ(text.find("old-"), std::string::npos) << text;

  // References point at the new ids.
  const auto& page = plan.page;
  EXPECT_EQ(plan.workspace_id, new_id(plan, "old-ws"));
  ASSERT_EQ(page.workspaces.size(), 1u);
  // No policy was passed to prepare, and the plan falls back to "disabled"; the second plan at the
  // end of this test passes "open" and keeps it.
  EXPECT_EQ(page.workspaces[0].upsert()->mcp_policy, "disabled");
  EXPECT_EQ(page.workspace_environment_variables[0].upsert()->environment_id, new_id(plan, "old-env"));
  EXPECT_EQ(page.ssh_task_steps[0].upsert()->task_id, new_id(plan, "old-task"));
  ASSERT_EQ(plan.saved_sql.size(), 2u);
  EXPECT_EQ(plan.saved_sql[0].first, new_id(plan, "old-sql1"));
  EXPECT_EQ(plan.saved_sql[0].second.connection_id, new_id(plan, "old-pg"));
  EXPECT_EQ(plan.saved_sql[0].second.schema, "public");
  EXPECT_EQ(plan.saved_sql[1].second.connection_id, std::nullopt);

  // Folders come out parent first, each under its new parent.
  ASSERT_EQ(page.api_folders.size(), 3u);
  // The input order f3, f2, f1 has to come out as f1, f2, f3, so that a folder's parent already
  // stands in the list when the folder is reached.
  EXPECT_EQ(page.api_folders[0].upsert()->id, new_id(plan, "old-f1"));
  EXPECT_EQ(page.api_folders[0].upsert()->parent_folder_id, std::nullopt);
  EXPECT_EQ(page.api_folders[1].upsert()->parent_folder_id, new_id(plan, "old-f1"));
  EXPECT_EQ(page.api_folders[2].upsert()->parent_folder_id, new_id(plan, "old-f2"));
  EXPECT_EQ(page.api_requests[0].upsert()->parent_folder_id, new_id(plan, "old-f3"));
  EXPECT_EQ(page.api_requests[0].upsert()->collection_id, new_id(plan, "old-col"));

  // Multipart parts get fresh ids; no body reads as no parts.
  ASSERT_OK_AND_ASSIGN(const auto parts,
                       core::models::parse_multipart_definition(*page.api_requests[0].upsert()->body));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(core::id::uuid_version(parts[0].id()), 7);
  EXPECT_NE(parts[0].id(), parts[1].id());
  // An absent body under the multipart kind turns into an empty JSON array, not into an absent
  // value.
  EXPECT_EQ(page.api_requests[1].upsert()->body, "[]");

  // Only a public plain value is set; the rest are cleared.
  using core::domain::ExternalVariableValue;
  ASSERT_EQ(page.workspace_variables.size(), 3u);
  EXPECT_EQ(page.workspace_variables[0].upsert()->value, ExternalVariableValue::set("https://x"));
  EXPECT_EQ(page.workspace_variables[1].upsert()->value, ExternalVariableValue::clear());
  EXPECT_EQ(page.workspace_variables[2].upsert()->value, ExternalVariableValue::clear());
  EXPECT_EQ(page.workspace_variables[2].upsert()->description, "d");

  // One timestamp for every upsert.
  const std::string now = page.workspaces[0].upsert()->created_at;
  // Without this check the comparisons below would also pass if all the timestamps were empty.
  EXPECT_FALSE(now.empty());
  for (const auto& a : page.api_folders) EXPECT_EQ(a.upsert()->updated_at, now);
  for (const auto& a : page.connections) EXPECT_EQ(a.upsert()->created_at, now);
  EXPECT_EQ(page.ssh_task_steps[0].upsert()->updated_at, now);

  // Local paths and templates pass with their old entity ids.
  ASSERT_EQ(plan.local_paths.size(), 1u);
  // The new id has to be looked up through the id map, which still leads from "old-ssh" to the new
  // connection.
  EXPECT_EQ(plan.local_paths[0].entity_id, "old-ssh");
  EXPECT_EQ(plan.api_templates[0].entity_id, "old-req");

  ASSERT_OK_AND_ASSIGN(const ImportPlan open, remap::prepare(make_bundle(), "open"));
  EXPECT_EQ(open.page.workspaces[0].upsert()->mcp_policy, "open");
  // Ids are drawn anew on each call, so two plans made from equal bundles do not share a workspace
  // id.
  EXPECT_NE(open.workspace_id, plan.workspace_id);
}

TEST(WorkspaceBundleRemap, FlowsGetNewStepIdsAndRewrittenPointers) {
  ASSERT_OK_AND_ASSIGN(const ImportPlan plan, remap::prepare(make_bundle(), std::nullopt));
  ASSERT_EQ(plan.flows.size(), 1u);
  const flow::FlowDefinition& f = plan.flows[0];
  EXPECT_EQ(f.id, new_id(plan, "old-flow"));
  EXPECT_EQ(f.workspace_id, plan.workspace_id);
  // The sample flow states no revision; an imported flow starts at 1.
  EXPECT_EQ(f.revision, 1);
  ASSERT_EQ(f.steps.size(), 4u);
  std::set<std::string> step_ids;
  for (const auto& s : f.steps) {
    EXPECT_EQ(core::id::uuid_version(s.id), 7);
    step_ids.insert(s.id);
  }
  EXPECT_EQ(step_ids.size(), 4u);
  // Step ids are not in the plan's id map, so the new ones are read off by position. This relies
  // on the steps keeping their order.
  const std::string& fetch = f.steps[0].id;
  const std::string& check = f.steps[1].id;
  const std::string& run = f.steps[2].id;

  const auto& api = std::get<flow::FlowNode::Action>(f.steps[0].node.member).action;
  EXPECT_EQ(api.resource_id, new_id(plan, "old-req"));
  EXPECT_EQ(api.connection_id, std::nullopt);
  // Pointers into the inputs stay as they are, both inside a string and as a $ref object, because
  // inputs go by name and not by id.
  EXPECT_EQ(api.arguments.find("url")->as_string(), "https://h/?n=${/inputs/limit}");
  EXPECT_EQ(*api.arguments.find("body"), *core::json::parse(R"({"$ref":"/inputs/limit"})"));

  const auto& condition = std::get<flow::FlowNode::Condition>(f.steps[1].node.member);
  EXPECT_EQ(condition.if_true, run);
  // Of the two branch targets, "$end" is a fixed word and not a step id, so it passes unchanged
  // while "old-run" is mapped.
  EXPECT_EQ(condition.if_false, "$end");
  EXPECT_EQ(condition.predicate.left.find("$ref")->as_string(), "/steps/" + fetch + "/status");

  const auto& ssh = std::get<flow::FlowNode::Action>(f.steps[2].node.member).action;
  EXPECT_EQ(ssh.resource_id, new_id(plan, "old-task"));
  EXPECT_EQ(ssh.connection_id, new_id(plan, "old-ssh"));
  // Just the step token changes. The escaped tail a~1b~0c is copied raw, and the lone " }" after
  // the last expression stays as text.
  EXPECT_EQ(ssh.arguments.find("inputs")->find("tag")->as_string(),
            "v${/steps/" + fetch + "/body/a~1b~0c}-${/steps/" + check + "} }");

  const auto& db = std::get<flow::FlowNode::Action>(f.steps[3].node.member).action;
  // A database action names its connection as the resource, so this id is looked up among the
  // connections and not among the saved queries.
  EXPECT_EQ(db.resource_id, new_id(plan, "old-pg"));
  EXPECT_EQ(db.arguments.find("sql")->as_string(), "SELECT ${/steps/" + run + "/exitCode}");
  // Reaches a $ref two arrays deep, which shows that the rewriting descends through nested values.
  EXPECT_EQ(db.arguments.find("x")->as_array()[0].as_array()[0].find("$ref")->as_string(), "/steps/" + run);
  EXPECT_EQ(f.steps[3].next, "$end");
  EXPECT_EQ(f.inputs, make_bundle().flows[0].inputs);
}

TEST(WorkspaceBundleRemap, PointersAndExpressions) {
  // The second key holds an escape on purpose: a lookup that decoded "a~1b" to "a/b" would not
  // find it.
  const StepMap steps = {{"a", "N"}, {"a~1b", "E"}};
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused as invalid
  };
  // The token between "/steps/" and the next slash is looked up and the rest is copied:
  // "/steps/a/output/x~1y/0" gives "a", then "/steps/N" plus the tail. Text without that exact
  // prefix passes untouched, so " /steps/zz" is accepted despite its unknown step, whereas
  // "/steps/zz" is refused. "$end" is no valid step inside a pointer.
  const Case pointers[] = {
      {"/steps/a", "/steps/N"},
      {"/steps/a/", "/steps/N/"},
      {"/steps/a/output/x~1y/0", "/steps/N/output/x~1y/0"},
      {"/steps/a~1b/z", "/steps/E/z"},  // compared as raw text
      {"/inputs/a", "/inputs/a"},
      {"/steps", "/steps"},
      {" /steps/zz", " /steps/zz"},
      {"/steps/", ""},
      {"/steps//a", ""},
      {"/steps/zz", ""},
      {"/steps/$end", ""},
      {"/steps/a/b~1", "/steps/N/b~1"},
      {"/steps/a~0", ""},
  };
  for (const auto& c : pointers) {
    auto out = remap::pointer(c.in, steps);
    if (c.out.empty()) {
      expect_refused(out, kInvalid);
    } else {
      ASSERT_TRUE(out) << c.in;
      EXPECT_EQ(*out, c.out) << c.in;
    }
  }
  // Checked outside the table, where an empty output already stands for a refusal.
  EXPECT_EQ(*remap::pointer("", steps), "");

  // Values are rewritten but object keys are not: the key "${/steps/a}" stays while the same text
  // as its value becomes "${/steps/N}". A space after "${" means the text is not taken for a step
  // pointer. An unclosed "${", a $ref that is not a string and an unknown step are refused.
  const Case values[] = {
      {R"("x ${/steps/a/o} y ${/inputs/q}${/steps/a~1b}!")", R"("x ${/steps/N/o} y ${/inputs/q}${/steps/E}!")"},
      {R"("only } brace")", R"("only } brace")"},
      {R"("${ /steps/a}")", R"("${ /steps/a}")"},
      {R"({"k":[{"$ref":"/steps/a/x"},{"$ref":"/inputs/a"},{"n":{"${/steps/a}":"${/steps/a}"}}],"m":1})",
       R"({"k":[{"$ref":"/steps/N/x"},{"$ref":"/inputs/a"},{"n":{"${/steps/a}":"${/steps/N}"}}],"m":1})"},
      {R"("${/steps/a")", ""},
      {R"({"$ref":5})", ""},
      {R"(["${/steps/b}"])", ""},
  };
  for (const auto& c : values) {
    Value v = *core::json::parse(c.in);
    // Rewrites the value in place; what is left in it after a refusal is not examined.
    const auto status = remap::rewrite_expressions(v, steps);
    if (c.out.empty()) {
      expect_refused(status, kInvalid);
    } else {
      ASSERT_TRUE(status) << c.in;
      // Compares parsed values, so spacing in the table's JSON does not matter.
      EXPECT_EQ(v, *core::json::parse(c.out)) << c.in;
    }
  }

  // This form takes bare step ids, as found in a flow's next and branch fields, and here "$end" is
  // accepted, unlike in a pointer.
  EXPECT_EQ(*remap::map_step_reference(steps, "$end"), "$end");
  EXPECT_EQ(*remap::map_step_reference(steps, "a"), "N");
  expect_refused(remap::map_step_reference(steps, "zz"), kInvalid);
}

// Whole-bundle refusals: each case changes the sample bundle in one way.
TEST(WorkspaceBundleRemap, Refusals) {
  struct Case {
    std::string_view name;
    std::function<void(WorkspaceBundle&)> change;
    std::string_view word;
  };
  // Replaces the first occurrence only. If the fragment is not found, replace() throws on the npos
  // position, so an edit to the sample flow cannot quietly turn a case into one that changes
  // nothing.
  const auto set_flow = [](WorkspaceBundle& b, std::string_view from, std::string_view to) {
    std::string text(kFlow);
    text.replace(text.find(from), from.size(), to);
    b.flows = {flow_record(text)};
  };
  // Ids that are too long, empty or blank share the error of a real duplicate, and blank includes
  // the wide space U+3000. Uniqueness spans kinds: a request may not reuse a folder's id. Indexes
  // such as folders[2] (old-f1) depend on the order in the sample bundle.
  const Case cases[] = {
      {"id of 129 bytes", [](auto& b) { b.variables[0].id = std::string(129, 'x'); }, kDuplicateId},
      {"empty id", [](auto& b) { b.collections[0].id = ""; }, kDuplicateId},
      {"blank id", [](auto& b) { b.ssh_tasks[0].id = " \t\u3000"; }, kDuplicateId},
      {"folder and request share an id", [](auto& b) { b.requests[1].id = "old-f1"; }, kDuplicateId},
      {"ssh connection with a database config", [](auto& b) { b.connections[1].connection_type = "ssh"; }, kInvalid},
      {"unknown connection type", [](auto& b) { b.connections[0].connection_type = "ftp"; }, kInvalid},
      {"environment absent", [](auto& b) { b.environment_variables[0].environment_id = "old-none"; },
       kMissingReference},
      {"environment id of another kind", [](auto& b) { b.environment_variables[0].environment_id = "old-col"; },
       kMissingReference},
      {"folder collection absent", [](auto& b) { b.folders[2].collection_id = "old-none"; }, kInvalid},
      {"root folder collection absent",
       [](auto& b) {
         // With a single root folder the absent collection is reported as a missing reference. In
         // the case before, old-f1 still has a child in old-col, and the mismatch between child
         // and parent is reported as invalid instead.
         b.folders = {{"old-f1", "old-none", std::nullopt, "A", 0}};
         // The request sat in old-f3, which has just been removed; clearing its folder leaves the
         // absent collection as the one thing wrong.
         b.requests[0].parent_folder_id.reset();
       },
       kMissingReference},
      {"parent in another collection",
       [](auto& b) {
         // The second collection really exists, so the refusal comes from old-f2 and its parent
         // old-f1 now being in different collections.
         b.collections.push_back({"old-col2", "Other", std::nullopt});
         b.folders[2].collection_id = "old-col2";
       },
       kInvalid},
      {"request folder absent, collection too",
       [](auto& b) {
         // With both references broken, the folder's error is expected and not the collection's,
         // which fixes the order of the two checks. The next case uses the request without a
         // folder and gets the collection's error.
         b.requests[0].parent_folder_id = "old-none";
         b.requests[0].collection_id = "old-none";
       },
       kInvalid},
      {"request collection absent", [](auto& b) { b.requests[1].collection_id = "old-none"; }, kMissingReference},
      {"step of an absent task", [](auto& b) { b.ssh_steps[0].task_id = "old-none"; }, kMissingReference},
      {"saved SQL on an SSH connection", [](auto& b) { b.saved_sql[1].connection_id = "old-ssh"; }, kMissingReference},
      {"flow api request absent", [&](auto& b) { set_flow(b, R"("old-req")", R"("old-none")"); }, kMissingReference},
      {"flow ssh without connection", [&](auto& b) { set_flow(b, R"("connectionId":"old-ssh",)", ""); },
       kMissingReference},
      {"flow ssh connection of another kind", [&](auto& b) { set_flow(b, R"("old-ssh")", R"("old-pg")"); },
       kMissingReference},
      {"flow api with a connection",
       [&](auto& b) {
         set_flow(b, R"("resourceId":"old-req",)", R"("resourceId":"old-req","connectionId":"old-ssh",)");
       },
       kInvalid},
      {"flow database on an SSH connection",
       [&](auto& b) { set_flow(b, R"("resourceId":"old-pg")", R"("resourceId":"old-ssh")"); }, kInvalid},
      {"flow database on an absent connection",
       [&](auto& b) { set_flow(b, R"("resourceId":"old-pg")", R"("resourceId":"old-none")"); }, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so changes do not pile up.
    WorkspaceBundle b = make_bundle();
    c.change(b);
    expect_refused(remap::prepare(std::move(b), std::nullopt), c.word);
  }

  // An id of exactly 128 bytes is kept as the map's key.
  WorkspaceBundle b = make_bundle();
  // The limit counts bytes and includes 128; the first refusal case uses 129.
  b.variables[0].id = std::string(128, 'x');
  ASSERT_OK_AND_ASSIGN(const ImportPlan plan, remap::prepare(std::move(b), std::nullopt));
  EXPECT_EQ(plan.id_map.at(std::string(128, 'x')).second, "variable");

  const IdMap ids = {{"a", {"N", "folder"}}};
  EXPECT_EQ(*remap::reference(ids, "a", "folder"), "N");
  // The id exists but as a folder, so asking for it as a request counts as missing, just like an
  // unknown id.
  expect_refused(remap::reference(ids, "a", "request"), kMissingReference);
  expect_refused(remap::reference(ids, "b", "folder"), kMissingReference);
}

// A chain of `depth` folders in one collection, listed deepest first; optionally a request
// in the deepest.
WorkspaceBundle folder_chain(std::size_t depth, bool with_request) {
  WorkspaceBundle b;
  b.workspace = {"ws", "W", "dev"};
  b.collections = {{"col", "C", std::nullopt}};
  // Counts down to 1 and stops at 0, so the unsigned index does not wrap. For depth 3 the list is
  // f3 (in f2), f2 (in f1), f1 (no parent).
  for (std::size_t i = depth; i >= 1; --i) {
    b.folders.push_back({"f" + std::to_string(i), "col",
                         i == 1 ? std::nullopt : std::optional<std::string>("f" + std::to_string(i - 1)), "F", 0});
  }
  if (with_request) {
    ApiRequestRecord r;
    r.id = "r";
    r.collection_id = "col";
    r.parent_folder_id = "f" + std::to_string(depth);
    r.name = "R";
    r.auth_json = "{}";
    r.method = "GET";
    r.body_kind = "none";
    r.settings_json = "{}";
    b.requests = {r};
  }
  return b;
}

TEST(WorkspaceBundleRemap, FolderChainsUpTo128Ancestors) {
  struct Case {
    std::size_t depth;
    bool with_request;
    std::string_view word;  // empty: accepted
  };
  // The deepest folder has depth - 1 ancestors, a request in it depth.
  const Case cases[] = {
      {128, true, ""},
      {129, false, ""},
      {129, true, kFolderDepth},
      {130, false, kFolderDepth},
  };
  // The limit is 128 ancestors: 129 folders alone give the deepest one 128 and pass, while a
  // request inside it has 129 and is refused, as is the deepest of 130 folders.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << " folders, request " << c.with_request);
    auto plan = remap::prepare(folder_chain(c.depth, c.with_request), std::nullopt);
    if (!c.word.empty()) {
      expect_refused(plan, c.word);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->page.api_folders.size(), c.depth);
    EXPECT_EQ(plan->page.api_folders.front().upsert()->id, new_id(*plan, "f1"));
    // With one unbranched chain, parent-first order leaves a single possible sequence, so each
    // folder's parent must be the entry right before it.
    for (std::size_t i = 1; i < c.depth; ++i) {
      EXPECT_EQ(plan->page.api_folders[i].upsert()->parent_folder_id, plan->page.api_folders[i - 1].upsert()->id);
    }
  }

  WorkspaceBundle self = folder_chain(1, false);
  self.folders[0].parent_folder_id = "f1";
  expect_refused(remap::prepare(std::move(self), std::nullopt), kFolderCycle);
  WorkspaceBundle loop = folder_chain(3, false);
  // The deepest folder is listed first, so back() is f1, the former root.
  loop.folders.back().parent_folder_id = "f3";  // f1 -> f3 -> f2 -> f1
  expect_refused(remap::prepare(std::move(loop), std::nullopt), kFolderCycle);
}

// 50,000 ids in all are accepted (workspace included), one more is refused. Folders come in
// chains of 100 listed deepest first, so ordering them takes many passes.
TEST(WorkspaceBundleRemap, FiftyThousandIds) {
  constexpr std::size_t kChains = 99;
  constexpr std::size_t kDepth = 100;
  WorkspaceBundle b;
  b.workspace = {"ws", "W", "dev"};
  b.collections = {{"col", "C", std::nullopt}};
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t i = kDepth; i >= 1; --i) {
      // The dash keeps chain and position apart: without it, chain 1 position 12 and chain 11
      // position 2 would both read "f112".
      const std::string prefix = "f" + std::to_string(c) + "-";
      b.folders.push_back({prefix + std::to_string(i), "col",
                           i == 1 ? std::nullopt : std::optional<std::string>(prefix + std::to_string(i - 1)), "F", 0});
    }
  }
  // The 2 stands for the workspace and the collection. With 99 * 100 = 9,900 folders and a limit
  // of 50,000, this leaves 40,098 variables.
  const std::size_t variables = kMaxIds - 2 - b.folders.size();
  for (std::size_t i = 0; i < variables; ++i) {
    b.variables.push_back(
        {"v" + std::to_string(i), "k", SnapshotVariableValue::plain("v"), false, true, std::nullopt, 0});
  }
  // Has to be copied before b is moved into prepare below.
  WorkspaceBundle over = b;
  over.variables.push_back({"extra", "k", SnapshotVariableValue::plain("v"), false, true, std::nullopt, 0});

  ASSERT_OK_AND_ASSIGN(const ImportPlan plan, remap::prepare(std::move(b), std::nullopt));
  EXPECT_EQ(plan.id_map.size(), kMaxIds);
  EXPECT_EQ(plan.page.workspace_variables.size(), variables);
  ASSERT_EQ(plan.page.api_folders.size(), kChains * kDepth);
  std::set<std::string> placed;
  for (const auto& a : plan.page.api_folders) {
    const auto& parent = a.upsert()->parent_folder_id;
    // Folders of different chains may be interleaved, so this asks only that a parent came
    // earlier, not directly before. The folder's own id is inserted after the check, so a folder
    // that is its own parent would fail.
    EXPECT_TRUE(!parent || placed.contains(*parent));
    placed.insert(a.upsert()->id);
  }
  EXPECT_EQ(placed.size(), kChains * kDepth);

  // One id above the limit gives the general invalid error, not one of its own.
  expect_refused(remap::prepare(std::move(over), std::nullopt), kInvalid);
}

}  // namespace
}  // namespace ostrel::bus
