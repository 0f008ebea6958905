// Payload-bound confirmation: canonical text, issued single-use texts and the confirmation check.
#include "ostrel/mcp/confirmation.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"
#include "parse_json.hpp"

namespace ostrel::mcp::confirmation {
namespace {

namespace json = core::json;

using ostrel::mcp::policy_tests::parse;

TEST(Confirmation, CanonicalText) {
  struct Case {
    std::string_view payload;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({ "b" : [1, 1.0, 1e3, -0], "a" : {"z": true, "y": null} })",
       R"({"a":{"y":null,"z":true},"b":[1,1.0,1e3,-0]})"},
      {R"("line\nquote\" back\\ \u001f tab\t del\u007f é /")",
       "\"line\\nquote\\\" back\\\\ \\u001f tab\\t del\x7f \xc3\xa9 /\""},
      {R"("\b\f\r\u0001")", R"("\b\f\r\u0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(parse(c.payload)), c.canonical) << c.payload;
  // A value built in insertion order writes the same canonical text as the parsed one.
  json::Value built = json::Value::ordered_object();
  built.insert("b", 2);
  built.insert("a", 1);
  EXPECT_EQ(canonical_json(built), R"({"a":1,"b":2})");
}

bool is_text_form(const std::string& text, std::string_view action) {
  if (!text.starts_with(std::string(action) + ":") || text.size() != action.size() + 9) return false;
  return text.find_first_not_of("0123456789abcdef", action.size() + 1) == std::string::npos;
}

TEST(Confirmation, AnIssuedTextConfirmsOneCallOfItsActionAndPayloadWithinTenMinutes) {
  using Clock = Issuer::Clock;
  const Clock::time_point t0 = Clock::now();
  const json::Value payload = parse(R"({"connectionId":"c1","sql":"DELETE FROM t"})");
  Issuer issuer;
  const std::string text = issuer.issue("DB_EXECUTE_MUTATION", payload, t0);
  EXPECT_TRUE(is_text_form(text, "DB_EXECUTE_MUTATION")) << text;
  // Each question gets a text of its own, even for the same payload.
  const std::string again = issuer.issue("DB_EXECUTE_MUTATION", payload, t0);
  EXPECT_NE(again, text);

  // Another payload, member order aside, another written number, another action: not
  // confirmed, and the text stays good for its own call.
  EXPECT_FALSE(
      issuer.redeem(text, "DB_EXECUTE_MUTATION", parse(R"({"connectionId":"c1","sql":"DELETE FROM t2"})"), t0));
  EXPECT_FALSE(issuer.redeem(text, "DB_EXECUTE_SCHEMA_CHANGE", payload, t0));
  const json::Value numbered = parse(R"({"n":1})");
  const std::string number_text = issuer.issue("X", numbered, t0);
  EXPECT_FALSE(issuer.redeem(number_text, "X", parse(R"({"n":1.0})"), t0));
  EXPECT_TRUE(issuer.redeem(number_text, "X", parse(R"({ "n" : 1 })"), t0));
  // A text the issuer never gave, or one of another process's key, confirms nothing.
  Issuer other;
  EXPECT_FALSE(other.redeem(text, "DB_EXECUTE_MUTATION", payload, t0));
  EXPECT_FALSE(issuer.redeem("DB_EXECUTE_MUTATION:00000000", "DB_EXECUTE_MUTATION", payload, t0));

  // One call only.
  EXPECT_TRUE(issuer.redeem(text, "DB_EXECUTE_MUTATION", payload, t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(issuer.redeem(text, "DB_EXECUTE_MUTATION", payload, t0 + std::chrono::minutes(9)));
  // Ten minutes at most.
  EXPECT_TRUE(issuer.redeem(again, "DB_EXECUTE_MUTATION", payload, t0 + Issuer::kLifetime - std::chrono::seconds(1)));
  const std::string late = issuer.issue("DB_EXECUTE_MUTATION", payload, t0);
  EXPECT_FALSE(issuer.redeem(late, "DB_EXECUTE_MUTATION", payload, t0 + Issuer::kLifetime));
}

TEST(Confirmation, TheIssuerKeepsABoundedNumberOfTexts) {
  const auto t0 = Issuer::Clock::now();
  Issuer issuer;
  const json::Value payload = parse("{}");
  const std::string oldest = issuer.issue("A", payload, t0);
  const std::string kept = issuer.issue("A", payload, t0 + std::chrono::seconds(1));
  for (std::size_t i = 2; i < Issuer::kCapacity + 1; ++i)
    (void)issuer.issue("A", payload, t0 + std::chrono::seconds(2));
  EXPECT_FALSE(issuer.redeem(oldest, "A", payload, t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(issuer.redeem(kept, "A", payload, t0 + std::chrono::seconds(3)));
}

// A fresh text for the payload, as the first call of a tool gets it.
std::string asked(std::string_view action, const json::Value& payload) {
  auto first = ensure_confirmed(parse("{}"), action, "r", payload);
  EXPECT_FALSE(first.has_value());
  return first ? std::string() : first.error().confirmation_text;
}

TEST(Confirmation, IsConfirmedReadsConfirmAndTheTextExactly) {
  const json::Value payload = parse(R"({"requestId":"r1","workspaceId":"w1"})");
  struct Case {
    std::string arguments;  // "@" stands for a newly issued text
    bool confirmed;
  };
  const Case cases[] = {
      {R"({"confirm":true,"confirmationText":"@"})", true},
      {R"({"confirm":true,"confirmation_text":"@"})", true},
      {R"({"confirmationText":"@"})", false},
      {R"({"confirm":false,"confirmationText":"@"})", false},
      {R"({"confirm":"true","confirmationText":"@"})", false},
      {R"({"confirm":1,"confirmationText":"@"})", false},
      {R"({"confirm":true})", false},
      {R"({"confirm":true,"confirmationText":"@ "})", false},
      // confirmationText, when present, decides, even when it is not text.
      {R"({"confirm":true,"confirmationText":5,"confirmation_text":"@"})", false},
      {R"({"confirm":true,"confirmationText":"wrong","confirmation_text":"@"})", false},
      {R"({"confirm":true,"confirmationText":"@","confirmation_text":"wrong"})", true},
  };
  for (const Case& c : cases) {
    std::string arguments = c.arguments;
    const std::string text = asked("API_DELETE_REQUEST", payload);
    if (auto at = arguments.find('@'); at != std::string::npos) arguments.replace(at, 1, text);
    EXPECT_EQ(is_confirmed(parse(arguments), "API_DELETE_REQUEST", payload), c.confirmed) << c.arguments;
  }
  // Lower-case action code with the right digits.
  const std::string text = asked("API_DELETE_REQUEST", payload);
  EXPECT_FALSE(is_confirmed(
      parse(R"({"confirm":true,"confirmationText":"api_delete_request:)" + text.substr(text.find(':') + 1) + "\"}"),
      "API_DELETE_REQUEST", payload));
  EXPECT_FALSE(is_confirmed(parse("[true]"), "API_DELETE_REQUEST", payload));
}

TEST(Confirmation, ATextConfirmsOnlyItsOwnActionAndPayloadOnce) {
  const json::Value payload = parse(R"({"connectionId":"c1","sql":"DELETE FROM t"})");
  const std::string text = asked("DB_EXECUTE_MUTATION", payload);
  json::Value arguments = json::Value::object();
  arguments.insert("confirm", true);
  arguments.insert("confirmationText", text);

  // A changed payload or another action is not confirmed by it, and the answer names a new
  // text for what was asked.
  auto changed = ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Deletes rows.",
                                  parse(R"({"connectionId":"c1","sql":"DELETE FROM t2"})"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().confirmation_text, text);
  EXPECT_FALSE(ensure_confirmed(arguments, "DB_EXECUTE_SCHEMA_CHANGE", "Deletes rows.", payload).has_value());
  // The asked call goes through once; the same text again asks anew.
  EXPECT_TRUE(ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Another reason.", payload).has_value());
  auto repeated = ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Deletes rows.", payload);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().confirmation_text, text);
}

// A run that reaches saved connections is asked with what they reach kept beside the text:
// the same text then confirms it only while they still reach that, and is used up either way.
TEST(Confirmation, ATextAskedAtTargetsConfirmsOnlyAtThem) {
  const json::Value payload = parse(R"({"taskId":"t"})");
  const json::Value at_a = parse(R"({"c1":{"host":"a","port":22}})");
  const json::Value at_b = parse(R"({"c1":{"host":"a","port":2222}})");
  const auto confirmed = [](const std::string& text) {
    json::Value args = json::Value::object();
    args.insert("confirm", true);
    args.insert("confirmationText", text);
    return args;
  };
  const auto text_of = [&](const json::Value& targets) {
    auto asked = ensure_confirmed_at_targets(json::Value::object(), "SSH_RUN_TASK", "why", payload, targets);
    EXPECT_FALSE(asked);
    return std::get<ConfirmationRequired>(asked.error()).confirmation_text;
  };
  const std::string same = text_of(at_a);
  EXPECT_TRUE(ensure_confirmed_at_targets(confirmed(same), "SSH_RUN_TASK", "why", payload, at_a));
  EXPECT_FALSE(ensure_confirmed_at_targets(confirmed(same), "SSH_RUN_TASK", "why", payload, at_a)) << "used up";

  const std::string moved = text_of(at_a);
  auto refused = ensure_confirmed_at_targets(confirmed(moved), "SSH_RUN_TASK", "why", payload, at_b);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<TargetsChanged>(refused.error()));
  // Used up: moving the connection back does not revive it.
  auto again = ensure_confirmed_at_targets(confirmed(moved), "SSH_RUN_TASK", "why", payload, at_a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<ConfirmationRequired>(again.error()));

  // Another payload or action is no confirmation at all, and leaves the text as it was.
  const std::string kept = text_of(at_a);
  for (auto [action, other] : {std::pair{"SSH_RUN_TASK", parse(R"({"taskId":"u"})")}, std::pair{"FLOW_RUN", payload}}) {
    auto asked = ensure_confirmed_at_targets(confirmed(kept), action, "why", other, at_b);
    ASSERT_FALSE(asked);
    EXPECT_TRUE(std::holds_alternative<ConfirmationRequired>(asked.error())) << action;
  }
  EXPECT_TRUE(ensure_confirmed_at_targets(confirmed(kept), "SSH_RUN_TASK", "why", payload, at_a));
}

TEST(Confirmation, RequiredRecordNamesTheIssuedText) {
  auto result = ensure_confirmed(parse(R"({"confirm":true,"confirmationText":"FLOW_RUN:b5901a25"})"), "FLOW_RUN",
                                 "Running a flow may change remote systems.", json::Value::object());
  ASSERT_FALSE(result.has_value());
  const ConfirmationRequired& record = result.error();
  const std::string& text = record.confirmation_text;
  EXPECT_TRUE(is_text_form(text, "FLOW_RUN")) << text;
  EXPECT_EQ(record.risk_level, "high");
  EXPECT_EQ(record.reason, "Running a flow may change remote systems.");
  const std::string hint = "Re-run with confirm=true and confirmation_text=\"" + text +
                           "\" to execute. The confirmation text is tied to this exact request payload.";
  EXPECT_EQ(record.confirmation_hint, hint);
  EXPECT_EQ(json::to_string(to_json(record)),
            R"({"confirmationHint":)" + json::to_string(json::Value(hint)) + R"(,"confirmationText":")" + text +
                R"(","details":{"dryRun":true,"payloadFingerprint":")" + text.substr(9) +
                R"(","riskCode":"FLOW_RUN"},"reason":"Running a flow may change remote systems.","riskLevel":"high"})");
}

TEST(Confirmation, GuardedFormAsksOnlyUnderGuarded) {
  const json::Value payload = parse(R"({"flowId":"f1"})");
  const json::Value unconfirmed = parse("{}");
  for (auto policy :
       {policy::ResolvedPolicy::FullAccess, policy::ResolvedPolicy::ReadOnly, policy::ResolvedPolicy::Disabled}) {
    policy::ToolPolicyEvaluation evaluation;
    evaluation.resolved_policy = policy;
    EXPECT_TRUE(ensure_confirmed_if_guarded(evaluation, unconfirmed, "FLOW_DELETE", "r", payload).has_value())
        << policy::to_text(policy);
  }
  policy::ToolPolicyEvaluation guarded;
  guarded.resolved_policy = policy::ResolvedPolicy::Guarded;
  auto first = ensure_confirmed_if_guarded(guarded, unconfirmed, "FLOW_DELETE", "r", payload);
  ASSERT_FALSE(first.has_value());
  json::Value repeat = json::Value::object();
  repeat.insert("confirm", true);
  repeat.insert("confirmation_text", first.error().confirmation_text);
  EXPECT_TRUE(ensure_confirmed_if_guarded(guarded, repeat, "FLOW_DELETE", "r", payload).has_value());
}

}  // namespace
}  // namespace ostrel::mcp::confirmation
