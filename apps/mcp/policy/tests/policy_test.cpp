// The tool policy: resolution, the permission check, classification of calls by name and
// arguments, and the evaluation that finds the target workspace through the reads.
#include "ostrel/mcp/policy.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"
#include "parse_json.hpp"

namespace ostrel::mcp::policy {
namespace {

namespace json = core::json;

using ostrel::mcp::policy_tests::parse;

// These texts are compared whole with the reasons the policy returns, in the permission table, the
// JSON test and DenialTextsFollowTheWorkspace. They are written out here, not taken from the
// policy header, so any change of wording there fails those tests until this copy changes too.
constexpr std::string_view kReadOnlyText =
    "Blocked by workspace policy. This workspace only allows read-only MCP actions.";
// Expected when "auto" resolves to read-only because the environment is prod. A workspace stored
// as "read_only" resolves to the same value but answers with the text above, so the resolved
// policy alone doesn't pick the message.
constexpr std::string_view kProdText =
    "Blocked by workspace policy. Production workspace only allows read-only MCP actions by default.";
// Also the answer for a stored policy that matches no known name: workspace "odd" holds "Guarded"
// with a capital G, resolves to Disabled and is refused with this text.
constexpr std::string_view kDisabledText = "Blocked by workspace policy. MCP is disabled for this workspace.";
// This one wins over the disabled text: revealing a secret in a disabled workspace is expected to
// answer with the secret message.
constexpr std::string_view kSecretText = "Blocked by workspace policy. MCP cannot reveal secrets in any workspace.";

// The stored workspaces and saved requests the evaluation reads; a read can be made to fail
// or to answer with another kind of result.
class StoredReads final : public PolicyReader {
 public:
  std::vector<WorkspacePolicyRecord> workspaces;
  // Has to equal the id of a stored workspace, otherwise current_workspace() answers NOT_FOUND.
  std::string current_id;
  // std::less<> lets saved_request() look up a string_view directly; with the default comparison
  // the find() call wouldn't compile.
  std::map<std::string, SavedRequestPolicyRecord, std::less<>> requests;
  // While set, each of the three reads returns a copy of this failure, whatever is stored.
  std::optional<PolicyFailure> fail_reads;
  // Each read adds its entry before it looks at fail_reads, so failed attempts are recorded as
  // well and an empty log means that no read was even tried.
  std::vector<std::string> log;

  std::expected<WorkspacePolicyRecord, PolicyFailure> current_workspace() override {
    log.push_back("current");
    if (fail_reads) return std::unexpected(*fail_reads);
    for (const auto& w : workspaces)
      if (w.id == current_id) return w;
    return std::unexpected(PolicyFailure{"NOT_FOUND", "The command-bus read operation failed."});
  }
  std::expected<std::vector<WorkspacePolicyRecord>, PolicyFailure> list_workspaces() override {
    log.push_back("list");
    if (fail_reads) return std::unexpected(*fail_reads);
    return workspaces;
  }
  std::expected<SavedRequestPolicyRecord, PolicyFailure> saved_request(std::string_view id) override {
    log.push_back("request " + std::string(id));
    if (fail_reads) return std::unexpected(*fail_reads);
    auto it = requests.find(id);
    if (it == requests.end())
      return std::unexpected(PolicyFailure{"NOT_FOUND", "The command-bus read operation failed."});
    return it->second;
  }
};

// One workspace per stored policy and environment; the active one is "dev".
StoredReads stored_workspaces() {
  StoredReads reads;
  // The fields are id, name, environment and stored policy. The ids deliver the expected
  // resolution: "dev" full access, "test" guarded, "prod" read-only through "auto", "guarded" and
  // "full" overriding their prod environment, "off" and "odd" disabled.
  reads.workspaces = {
      {"dev", "Dev", "dev", "auto"},
      {"test", "Test", "test", "auto"},
      {"prod", "Prod", "prod", "auto"},
      {"ro", "Read only", "dev", "read_only"},
      {"guarded", "Guarded", "prod", "guarded"},
      {"full", "Full", "prod", "full_access"},
      {"off", "Off", "dev", "disabled"},
      {"odd", "Odd", "dev", "Guarded"},
  };
  reads.current_id = "dev";
  // The key is the request id; the record holds the owning workspace, the method and two optional
  // scripts. The names tell the owner, so a test can pass a different workspaceId and see which of
  // the two decides.
  reads.requests["get-in-prod"] = {"prod", "GET", std::nullopt, std::nullopt};
  reads.requests["post-in-ro"] = {"ro", "POST", std::nullopt, std::nullopt};
  // The method is stored in lower case, so the row that allows this request also shows that case
  // doesn't matter for a stored method.
  reads.requests["get-in-ro"] = {"ro", "get", std::nullopt, std::nullopt};
  reads.requests["get-with-script-in-ro"] = {"ro", "GET", std::nullopt, std::string("pm.test('x')")};
  // One script is whitespace and the other empty. Both must count as no script, otherwise this GET
  // would be denied in "ro" like the one with a real script above.
  reads.requests["get-with-blank-script-in-ro"] = {"ro", "GET", std::string(" \n "), std::string("")};
  reads.requests["in-full"] = {"full", "DELETE", std::nullopt, std::nullopt};
  return reads;
}

// "allowed <capability>/<risk> in <workspace>", "denied: <reason>" or "failed: <code>".
std::string outcome(StoredReads& reads, std::string_view tool, std::string_view arguments) {
  // The error side is a variant: a denial is a decision of the policy, a PolicyFailure means that
  // no decision was reached. Keeping them apart in the text stops a failed read from passing for a
  // denial in the tables below.
  auto result = evaluate_tool_policy(reads, tool, parse(arguments));
  if (result) {
    return "allowed " + std::string(to_text(result->capability)) + "/" + std::string(to_text(result->risk)) + " in " +
           result->context.workspace_id;
  }
  if (const auto* denial = std::get_if<McpPolicyDenial>(&result.error())) return "denied: " + denial->reason;
  return "failed: " + std::get<PolicyFailure>(result.error()).code;
}

// "auto" is the one stored value here that looks at the environment: dev gives full access, test
// guarded, and anything else, including "staging" and "Dev", read-only. Stored values are matched
// exactly, without trimming or case folding, so "auto " and "" end up disabled instead of falling
// back to a default.
TEST(ToolPolicy, ResolvesStoredPolicyAgainstEnvironment) {
  struct Case {
    std::string_view stored, environment;
    ResolvedPolicy resolved;
  };
  const Case cases[] = {
      {"auto", "dev", ResolvedPolicy::FullAccess},   {"auto", "test", ResolvedPolicy::Guarded},
      {"auto", "prod", ResolvedPolicy::ReadOnly},    {"auto", "staging", ResolvedPolicy::ReadOnly},
      {"auto", "Dev", ResolvedPolicy::ReadOnly},     {"read_only", "dev", ResolvedPolicy::ReadOnly},
      {"guarded", "prod", ResolvedPolicy::Guarded},  {"full_access", "prod", ResolvedPolicy::FullAccess},
      {"disabled", "dev", ResolvedPolicy::Disabled}, {"Guarded", "dev", ResolvedPolicy::Disabled},
      {"auto ", "dev", ResolvedPolicy::Disabled},    {"", "dev", ResolvedPolicy::Disabled},
  };
  for (const Case& c : cases) {
    WorkspacePolicyContext context{"w", "W", std::string(c.environment), std::string(c.stored)};
    EXPECT_EQ(resolve_mcp_policy(context), c.resolved) << c.stored << "/" << c.environment;
  }
}

// Under read-only both the capability and the risk must be reading ones. SshExec with Read passes,
// SshExec with Execute fails on the risk, and DbDataWrite with Read fails on the capability.
// Revealing a secret is refused from either side, by capability or by risk, even with full access.
TEST(ToolPolicy, PermissionPerResolvedPolicy) {
  using C = Capability;
  using R = Risk;
  const WorkspacePolicyContext read_only{"w", "W", "dev", "read_only"};
  const WorkspacePolicyContext prod_auto{"w", "W", "prod", "auto"};
  const WorkspacePolicyContext guarded{"w", "W", "prod", "guarded"};
  // Full access is reached here through "auto" in dev, not through a stored "full_access".
  const WorkspacePolicyContext full{"w", "W", "dev", "auto"};
  const WorkspacePolicyContext disabled{"w", "W", "dev", "disabled"};
  struct Case {
    // A reference, so the contexts above have to be declared before the table and outlive it.
    const WorkspacePolicyContext& context;
    Capability capability;
    Risk risk;
    std::string_view denial;  // empty: allowed
  };
  const Case cases[] = {
      {read_only, C::WorkspaceRead, R::Read, ""},
      {read_only, C::ApiSend, R::Read, ""},
      {read_only, C::SshExec, R::Read, ""},
      {read_only, C::SecretUse, R::Read, ""},
      {read_only, C::DbDataRead, R::Read, ""},
      {read_only, C::SshExec, R::Execute, kReadOnlyText},
      {read_only, C::DbDataWrite, R::Read, kReadOnlyText},
      {read_only, C::WorkspaceMutate, R::Write, kReadOnlyText},
      {read_only, C::DestructiveRun, R::Execute, kReadOnlyText},
      {prod_auto, C::DbDataWrite, R::Write, kProdText},
      {prod_auto, C::WorkspaceRead, R::Read, ""},
      {guarded, C::DestructiveRun, R::Execute, ""},
      {guarded, C::SshTaskManage, R::Destructive, ""},
      {full, C::DbDataWrite, R::Write, ""},
      {disabled, C::WorkspaceRead, R::Read, kDisabledText},
      {full, C::SecretReveal, R::Read, kSecretText},
      {full, C::SecretUse, R::SecretReveal, kSecretText},
      {disabled, C::SecretReveal, R::Read, kSecretText},
  };
  for (const Case& c : cases) {
    auto denial = check_mcp_permission(c.context, c.capability, c.risk);
    // An allowed call has no denial and is turned into an empty view, to match the empty field of
    // the table. The view into the reason stays valid because the denial lives until the end of
    // the loop body.
    EXPECT_EQ(denial ? std::string_view(denial->reason) : std::string_view(), c.denial)
        << c.context.mcp_policy << " " << to_text(c.capability) << "/" << to_text(c.risk);
  }
}

TEST(ToolPolicy, DenialJsonCarriesContextAndClass) {
  auto denial = check_mcp_permission({"w1", "Shop", "prod", "auto"}, Capability::DbDataWrite, Risk::Write);
  ASSERT_TRUE(denial.has_value());
  // The text is compared as a whole, so key order counts: the keys stand in alphabetical order at
  // both levels. The reason appears twice, as error.message and as reason. mcpPolicy keeps the
  // stored "auto" while resolvedPolicy shows what it became in prod, and the write risk is given
  // the level "medium".
  EXPECT_EQ(json::to_string(to_json(*denial)),
            std::string(R"({"blocked":true,"capability":"db:data:write","environmentType":"prod",)") +
                R"("error":{"code":"WORKSPACE_POLICY_BLOCKED","message":")" + std::string(kProdText) +
                R"("},"mcpPolicy":"auto","reason":")" + std::string(kProdText) +
                R"(","resolvedPolicy":"read_only","risk":"write","riskLevel":"medium","workspaceId":"w1",)"
                R"("workspaceName":"Shop"})");
}

// Each row runs the full path: classify the call, find the workspace through the reads, then check
// the permission. An empty answer asks just for some denial; its wording is checked in
// DenialTextsFollowTheWorkspace.
TEST(ToolPolicy, AnswersPerToolAndWorkspace) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view answer;  // empty: denied
  };
  // Saved requests differ by tool. update_request on "get-in-prod" with workspaceId "dev" is
  // denied, because the request's own workspace, prod, decides. delete_request on the same id with
  // workspaceId "full" is allowed, because there the named workspace comes first. A blank
  // requestId counts as absent, so {"requestId":"  ","workspaceId":"ro","method":"GET"} is judged
  // as an ad-hoc send in "ro".
  const Case cases[] = {
      // Plain reads and writes by name.
      {"ostrel.workspace.list", R"({"workspaceId":"ro"})", "allowed workspace:read/read in ro"},
      {"ostrel.db.list_tables", R"({"workspaceId":"prod"})", "allowed db:schema:read/read in prod"},
      {"ostrel.ssh.read_file", R"({"workspaceId":"ro"})", "allowed ssh:exec/read in ro"},
      {"ostrel.ssh.write_file", R"({"workspaceId":"ro"})", ""},
      {"ostrel.flow.run", R"({"workspaceId":"ro"})", ""},
      {"ostrel.flow.run", R"({"workspaceId":"guarded"})", "allowed destructive:run/execute in guarded"},
      {"ostrel.flow.run", R"({"workspaceId":"full"})", "allowed destructive:run/execute in full"},
      {"ostrel.flow.run", R"({})", "allowed destructive:run/execute in dev"},
      {"ostrel.ssh.delete_task", R"({"workspaceId":"test"})", "allowed ssh:task:manage/destructive in test"},
      {"ostrel.workspace.current", R"({"workspaceId":"off"})", ""},
      {"ostrel.workspace.current", R"({"workspaceId":"odd"})", ""},
      // Database statements.
      {"ostrel.db.execute", R"({"workspaceId":"dev","sql":"UPDATE t SET a = 1"})",
       "allowed db:data:write/write in dev"},
      {"ostrel.db.execute", R"({"workspaceId":"test","sql":"UPDATE t SET a = 1"})",
       "allowed db:data:write/write in test"},
      {"ostrel.db.execute", R"({"workspaceId":"prod","sql":"UPDATE t SET a = 1"})", ""},
      {"ostrel.db.execute", R"({"workspaceId":"ro","sql":"  ;select 1"})", "allowed db:data:read/read in ro"},
      {"ostrel.db.execute", R"({"workspaceId":"ro","sql":"insert into t select 1"})", ""},
      {"ostrel.db.execute", R"({"workspaceId":"ro","sql":"select 1; drop table t"})", ""},
      {"ostrel.db.execute", R"({"workspaceId":"ro"})", ""},
      {"ostrel.db.execute", R"({"workspaceId":"ro","sql":7})", ""},
      // SSH commands: a folder or variables make the line something else than a diagnostic.
      {"ostrel.ssh.exec", R"({"workspaceId":"ro","command":"ls -la /var/log"})", "allowed ssh:exec/read in ro"},
      {"ostrel.ssh.exec", R"({"workspaceId":"ro","command":"ls -la","cwd":"/srv"})", ""},
      {"ostrel.ssh.exec", R"({"workspaceId":"ro","command":"ls -la","env":{"A":"1"}})", ""},
      {"ostrel.ssh.exec", R"({"workspaceId":"ro","command":"ls -la","cwd":5,"env":"A=1"})",
       "allowed ssh:exec/read in ro"},
      {"ostrel.ssh.exec", R"({"workspaceId":"ro","command":"ip link set eth0 down"})", ""},
      {"ostrel.ssh.exec", R"({"workspaceId":"ro"})", ""},
      {"ostrel.ssh.exec", R"({"workspaceId":"guarded","command":"reboot"})", "allowed ssh:exec/execute in guarded"},
      // Ad-hoc sends by their method argument.
      {"ostrel.api.send_request", R"({"workspaceId":"ro","method":" get "})", "allowed api:send/read in ro"},
      {"ostrel.api.send_request", R"({"workspaceId":"ro","method":"HEAD"})", "allowed api:send/read in ro"},
      {"ostrel.api.send_request", R"({"workspaceId":"ro","method":"POST"})", ""},
      {"ostrel.api.send_request", R"({"workspaceId":"ro"})", ""},
      {"ostrel.api.send_request", R"({"workspaceId":"ro","method":5})", ""},
      // Saved sends: the stored request's workspace, method and scripts decide.
      {"ostrel.api.send_request", R"({"requestId":"get-in-ro"})", "allowed api:send/read in ro"},
      {"ostrel.api.send_request", R"({"requestId":"post-in-ro","method":"GET"})", ""},
      {"ostrel.api.send_request", R"({"requestId":"get-in-ro","method":"POST","workspaceId":"full"})",
       "allowed api:send/read in ro"},
      {"ostrel.api.send_request", R"({"requestId":"get-with-script-in-ro","method":"GET"})", ""},
      {"ostrel.api.send_request", R"({"requestId":"get-with-blank-script-in-ro"})", "allowed api:send/read in ro"},
      {"ostrel.api.send_request", R"({"requestId":" in-full "})", "allowed api:mutate/write in full"},
      {"ostrel.api.send_request", R"({"requestId":"missing"})", "failed: NOT_FOUND"},
      {"ostrel.api.send_request", R"({"requestId":"  ","workspaceId":"ro","method":"GET"})",
       "allowed api:send/read in ro"},
      {"ostrel.api.get_request", R"({"requestId":"get-in-prod","workspaceId":"dev"})", "allowed api:read/read in prod"},
      {"ostrel.api.update_request", R"({"requestId":"get-in-prod","workspaceId":"dev"})", ""},
      {"ostrel.api.update_request", R"({"requestId":"in-full","workspaceId":"ro"})",
       "allowed api:mutate/write in full"},
      // A delete acts in the workspace named, else in the saved request's own.
      {"ostrel.api.delete_request", R"({"requestId":"get-in-prod"})", ""},
      {"ostrel.api.delete_request", R"({"requestId":"in-full"})", "allowed api:mutate/destructive in full"},
      {"ostrel.api.delete_request", R"({"requestId":"get-in-prod","workspaceId":"full"})",
       "allowed api:mutate/destructive in full"},
      {"ostrel.api.delete_request", R"({"requestId":"missing"})", "failed: NOT_FOUND"},
      {"ostrel.api.delete_request", R"({})", "allowed api:mutate/destructive in dev"},
      // Finding the workspace.
      {"ostrel.workspace.list", R"({"workspaceId":"  ro \n"})", "allowed workspace:read/read in ro"},
      {"ostrel.workspace.list", R"({"workspaceId":"RO"})", "failed: WORKSPACE_NOT_FOUND"},
      {"ostrel.workspace.list", R"({"workspaceId":"nowhere"})", "failed: WORKSPACE_NOT_FOUND"},
      {"ostrel.workspace.list", R"({"workspaceId":""})", "allowed workspace:read/read in dev"},
      {"ostrel.workspace.list", R"({"workspaceId":null})", "allowed workspace:read/read in dev"},
      // Arguments that are not an object: the name alone, in the active workspace.
      {"ostrel.api.send_request", R"([{"method":"GET"}])", "allowed api:mutate/write in dev"},
      {"ostrel.db.execute", R"("select 1")", "allowed db:data:write/write in dev"},
      {"ostrel.workspace.list", "null", "allowed workspace:read/read in dev"},
      // Names without a class.
      {"ostrel.unknown", R"({"workspaceId":"full"})", "failed: MCP_TOOL_POLICY_UNCLASSIFIED"},
      {"OSTREL.WORKSPACE.LIST", R"({})", "failed: MCP_TOOL_POLICY_UNCLASSIFIED"},
      {"", "null", "failed: MCP_TOOL_POLICY_UNCLASSIFIED"},
  };
  for (const Case& c : cases) {
    // A fresh store per row keeps the log and any change of one evaluation out of the next.
    StoredReads reads = stored_workspaces();
    std::string got = outcome(reads, c.tool, c.arguments);
    if (c.answer.empty())
      EXPECT_TRUE(got.starts_with("denied: ")) << c.tool << " " << c.arguments << " -> " << got;
    else
      EXPECT_EQ(got, c.answer) << c.tool << " " << c.arguments;
  }
}

TEST(ToolPolicy, DenialTextsFollowTheWorkspace) {
  StoredReads reads = stored_workspaces();
  EXPECT_EQ(outcome(reads, "ostrel.flow.save", R"({"workspaceId":"prod"})"), "denied: " + std::string(kProdText));
  EXPECT_EQ(outcome(reads, "ostrel.flow.save", R"({"workspaceId":"ro"})"), "denied: " + std::string(kReadOnlyText));
  EXPECT_EQ(outcome(reads, "ostrel.flow.list", R"({"workspaceId":"odd"})"), "denied: " + std::string(kDisabledText));
  // Evaluated again without outcome(), which keeps nothing but the reason, to look at the
  // structured denial.
  auto result = evaluate_tool_policy(reads, "ostrel.flow.save", parse(R"({"workspaceId":"prod"})"));
  ASSERT_FALSE(result.has_value());
  const auto& denial = std::get<McpPolicyDenial>(result.error());
  // The parentheses are needed: the preprocessor doesn't treat braces as grouping and would split
  // the initializer at its commas into extra macro arguments.
  EXPECT_EQ(denial.context, (WorkspacePolicyContext{"prod", "Prod", "prod", "auto"}));
  EXPECT_EQ(denial.resolved_policy, ResolvedPolicy::ReadOnly);
}

TEST(ToolPolicy, ReadFailuresEndTheEvaluation) {
  StoredReads reads = stored_workspaces();
  reads.fail_reads = PolicyFailure{"DATABASE_ERROR", "The command-bus read operation failed."};
  // No workspace named, one named, and arguments that are not an object. Each way of finding the
  // workspace has to hand back the reader's failure unchanged, with no fallback to another
  // workspace.
  for (std::string_view arguments : {R"({})", R"({"workspaceId":"ro"})", "[]"}) {
    auto result = evaluate_tool_policy(reads, "ostrel.workspace.list", parse(arguments));
    ASSERT_FALSE(result.has_value()) << arguments;
    EXPECT_EQ(std::get<PolicyFailure>(result.error()), *reads.fail_reads) << arguments;
  }
  reads.fail_reads = result_mismatch_failure();
  // "in-full" is a stored request, so the failure can come only from fail_reads and not from a
  // missing id.
  auto mismatch = evaluate_tool_policy(reads, "ostrel.api.get_request", parse(R"({"requestId":"in-full"})"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(std::get<PolicyFailure>(mismatch.error()),
            (PolicyFailure{"COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."}));

  // An unclassified tool is refused before anything is read.
  StoredReads quiet = stored_workspaces();
  // These arguments name both a saved request and a workspace, either of which would cause a read
  // for a classified tool.
  EXPECT_EQ(outcome(quiet, "ostrel.nope", R"({"requestId":"in-full","workspaceId":"ro"})"),
            "failed: MCP_TOOL_POLICY_UNCLASSIFIED");
  EXPECT_TRUE(quiet.log.empty());
}

TEST(ToolPolicy, ReadOnlySqlIsOneReadingStatementInEveryDialect) {
  struct Case {
    std::string_view sql;
    bool readonly;
  };
  const Case cases[] = {
      {"select 1", true},
      {"  ;;select 1", true},
      {"SELECT * FROM t WHERE a = ';'", true},
      {"select 1;", true},
      {"select 1 -- ; drop table t", true},
      {"with a as (select 1) select * from a", true},
      {"show tables", true},
      {"explain select * from t", true},
      {"pragma table_info(t)", true},
      {"insert into t values (1)", false},
      {"update t set a = 1", false},
      {"", false},
      {" ; ", false},
      // Only the first word of these would pass.
      {"select 1; drop table t", false},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", false},
      {"EXPLAIN ANALYZE DELETE FROM t", false},
      {"PRAGMA user_version = 1", false},
      {"select * into t2 from t", false},
      {"select 'a'; select 'b'", false},
      // A backslash ends the string in some dialects only; a second statement in any fails.
      {"select 'a\\'; drop table t; -- '", false},
      {"select $$;$$", false},
      {"select 'unterminated", false},
      // The first word must be one of the reading words.
      {"select*from t", false},
      // The engine's classifier does not read DESCRIBE as a read.
      {"describe t", false},
      {"values (1)", false},
      {"(select 1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_readonly_sql(c.sql), c.readonly) << c.sql;
}

TEST(ToolPolicy, OptionalStringArguments) {
  json::Value args = parse(R"({"a":"  x ","b":"   ","c":5,"d":null,"e":"\u00a0y\u3000"})");
  EXPECT_EQ(parse_optional_string(args, "a"), "x");
  // A blank string, a value of another type, null and a missing key all give the same nullopt, so
  // a caller can't tell a wrongly typed argument from an absent one.
  EXPECT_EQ(parse_optional_string(args, "b"), std::nullopt);
  EXPECT_EQ(parse_optional_string(args, "c"), std::nullopt);
  EXPECT_EQ(parse_optional_string(args, "d"), std::nullopt);
  EXPECT_EQ(parse_optional_string(args, "e"), "y");
  EXPECT_EQ(parse_optional_string(args, "missing"), std::nullopt);
  // Arguments that are not an object are accepted and have no members; the caller needs no check
  // of its own first.
  EXPECT_EQ(parse_optional_string(parse(R"(["a"])"), "a"), std::nullopt);
  EXPECT_TRUE(is_readonly_http_method(" options\t"));
  // Trimming works at the ends alone. An inner space leaves "GET X", which is no known method,
  // instead of matching on its first word.
  EXPECT_FALSE(is_readonly_http_method("GET X"));
  EXPECT_FALSE(is_readonly_http_method("PATCH"));
}

}  // namespace
}  // namespace ostrel::mcp::policy
