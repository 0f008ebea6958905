// Payload-bound confirmation: canonical text, fingerprints and the confirmation check.
#include "ostrel/mcp/confirmation.hpp"

#include <string>

#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"
#include "parse_json.hpp"

namespace ostrel::mcp::confirmation {
namespace {

namespace json = core::json;

using ostrel::mcp::policy_tests::parse;

TEST(Confirmation, CanonicalTextAndFingerprints) {
  struct Case {
    std::string_view payload;
    std::string_view canonical;
    std::string_view fingerprint;  // empty: not pinned
  };
  const Case cases[] = {
      {"null", "null", "528108e4"},
      {"{}", "{}", "b5901a25"},
      {"[]", "[]", ""},
      {R"({ "b" : [1, 1.0, 1e3, -0], "a" : {"z": true, "y": null} })",
       R"({"a":{"y":null,"z":true},"b":[1,1.0,1e3,-0]})", ""},
      {R"("line\nquote\" back\\ \u001f tab\t del\u007f é /")",
       "\"line\\nquote\\\" back\\\\ \\u001f tab\\t del\x7f \xc3\xa9 /\"", ""},
      {R"("\b\f\r\u0001")", R"("\b\f\r\u0001")", ""},
  };
  for (const Case& c : cases) {
    json::Value payload = parse(c.payload);
    EXPECT_EQ(canonical_json(payload), c.canonical) << c.payload;
    std::string fp = payload_fingerprint(payload);
    EXPECT_EQ(fp.size(), 8u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    if (!c.fingerprint.empty()) EXPECT_EQ(fp, c.fingerprint) << c.payload;
  }
  EXPECT_EQ(expected_confirmation_text("FLOW_RUN", json::Value::object()), "FLOW_RUN:b5901a25");
}

TEST(Confirmation, FingerprintFollowsContentNotMemberOrder) {
  EXPECT_EQ(payload_fingerprint(parse(R"({"a":1,"b":{"c":2,"d":3}})")),
            payload_fingerprint(parse(R"({"b":{"d":3,"c":2},"a":1})")));
  // A value built in insertion order writes the same canonical text as the parsed one.
  json::Value built = json::Value::ordered_object();
  built.insert("b", 2);
  built.insert("a", 1);
  EXPECT_EQ(payload_fingerprint(built), payload_fingerprint(parse(R"({"a":1,"b":2})")));
  // The written form of a number is part of the payload.
  EXPECT_NE(payload_fingerprint(parse("1")), payload_fingerprint(parse("1.0")));
  EXPECT_NE(payload_fingerprint(parse(R"({"id":"x"})")), payload_fingerprint(parse(R"({"id":"y"})")));
}

TEST(Confirmation, IsConfirmedReadsConfirmAndTheTextExactly) {
  const json::Value payload = parse(R"({"requestId":"r1","workspaceId":"w1"})");
  const std::string good = expected_confirmation_text("API_DELETE_REQUEST", payload);
  struct Case {
    std::string arguments;
    bool confirmed;
  };
  const Case cases[] = {
      {R"({"confirm":true,"confirmationText":")" + good + "\"}", true},
      {R"({"confirm":true,"confirmation_text":")" + good + "\"}", true},
      {R"({"confirmationText":")" + good + "\"}", false},
      {R"({"confirm":false,"confirmationText":")" + good + "\"}", false},
      {R"({"confirm":"true","confirmationText":")" + good + "\"}", false},
      {R"({"confirm":1,"confirmationText":")" + good + "\"}", false},
      {R"({"confirm":true})", false},
      {R"({"confirm":true,"confirmationText":")" + good + " \"}", false},
      {R"({"confirm":true,"confirmationText":"api_delete_request:)" + good.substr(good.find(':') + 1) + "\"}", false},
      // confirmationText, when present, decides, even when it is not text.
      {R"({"confirm":true,"confirmationText":5,"confirmation_text":")" + good + "\"}", false},
      {R"({"confirm":true,"confirmationText":"wrong","confirmation_text":")" + good + "\"}", false},
      {R"({"confirm":true,"confirmationText":")" + good + R"(","confirmation_text":"wrong"})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_confirmed(parse(c.arguments), "API_DELETE_REQUEST", payload), c.confirmed) << c.arguments;
  EXPECT_FALSE(is_confirmed(parse("[true]"), "API_DELETE_REQUEST", payload));
}

TEST(Confirmation, ATextConfirmsOnlyItsOwnActionAndPayload) {
  const json::Value payload = parse(R"({"connectionId":"c1","sql":"DELETE FROM t"})");
  auto first = ensure_confirmed(parse("{}"), "DB_EXECUTE_MUTATION", "Deletes rows.", payload);
  ASSERT_FALSE(first.has_value());
  const std::string text = first.error().confirmation_text;
  json::Value arguments = json::Value::object();
  arguments.insert("confirm", true);
  arguments.insert("confirmationText", text);

  // The same request again goes through, in this call or any later one: the text holds no
  // time or call state.
  EXPECT_TRUE(ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Deletes rows.", payload).has_value());
  EXPECT_TRUE(ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Another reason.", payload).has_value());
  // A changed payload or another action is not confirmed by it, and the answer names the
  // text that would be.
  auto changed = ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Deletes rows.",
                                  parse(R"({"connectionId":"c1","sql":"DELETE FROM t2"})"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().confirmation_text, text);
  EXPECT_FALSE(ensure_confirmed(arguments, "DB_EXECUTE_SCHEMA_CHANGE", "Deletes rows.", payload).has_value());
  EXPECT_FALSE(ensure_confirmed(arguments, "DB_EXECUTE_MUTATION", "Deletes rows.",
                                parse(R"({"connectionId":"c2","sql":"DELETE FROM t"})"))
                   .has_value());
}

TEST(Confirmation, RequiredRecordNamesTheExpectedText) {
  auto result = ensure_confirmed(parse(R"({"confirm":true,"confirmationText":"FLOW_RUN:00000000"})"), "FLOW_RUN",
                                 "Running a flow may change remote systems.", json::Value::object());
  ASSERT_FALSE(result.has_value());
  const ConfirmationRequired& record = result.error();
  EXPECT_EQ(record.risk_level, "high");
  EXPECT_EQ(record.reason, "Running a flow may change remote systems.");
  EXPECT_EQ(record.confirmation_text, "FLOW_RUN:b5901a25");
  EXPECT_EQ(record.confirmation_hint,
            "Re-run with confirm=true and confirmation_text=\"FLOW_RUN:b5901a25\" to execute. The confirmation text "
            "is tied to this exact request payload.");
  EXPECT_EQ(json::to_string(to_json(record)),
            R"({"confirmationHint":"Re-run with confirm=true and confirmation_text=\"FLOW_RUN:b5901a25\" to execute. )"
            R"(The confirmation text is tied to this exact request payload.","confirmationText":"FLOW_RUN:b5901a25",)"
            R"("details":{"dryRun":true,"payloadFingerprint":"b5901a25","riskCode":"FLOW_RUN"},)"
            R"("reason":"Running a flow may change remote systems.","riskLevel":"high"})");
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
