// Records exchanged with the script sandbox, the output check and message redaction.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::http::script_runtime {
namespace {

using core::ErrorKind;

TEST(ScriptRecords, InputDocumentKeepsFieldOrder) {
  ScriptRunInput in;
  in.phase = ScriptPhase::PostResponse;
  in.request = {"GET", "https://example.test/a", {{"Accept", "*/*", false}}, std::nullopt};
  in.response = ScriptResponseContext::create(200, "OK", 12, {{"content-type", "text/plain", true}}, "hi");
  in.environment = {{"host", "example.test", true}};
  in.variables = {};
  in.has_environment = true;
  in.redactions = {"s3cret"};
  // The text itself is compared, so key names, key order and explicit nulls are all pinned. The
  // input size limit in the sandbox tests is measured on this same text, so a change of layout
  // also shifts what fits.
  EXPECT_EQ(core::models::to_json_text(in),
            R"({"phase":"postResponse","request":{"method":"GET","url":"https://example.test/a",)"
            R"("headers":[{"key":"Accept","value":"*/*","enabled":false}],"bodyRaw":null},)"
            R"("response":{"code":200,"status":"OK","responseTime":12,)"
            R"("headers":[{"key":"content-type","value":"text/plain","enabled":true}],"body":"hi","bodyError":null},)"
            R"("environment":[{"key":"host","value":"example.test","enabled":true}],"variables":[],)"
            R"("hasEnvironment":true,"redactions":["s3cret"]})");

  // Here just the request is filled in. The defaults are the pre-request phase, no response and no
  // environment, and empty lists are written as [] instead of being left out.
  ScriptRunInput pre;
  pre.request = {"POST", "u", {}, "body"};
  EXPECT_EQ(core::models::to_json_text(pre),
            R"({"phase":"preRequest","request":{"method":"POST","url":"u","headers":[],"bodyRaw":"body"},)"
            R"("response":null,"environment":[],"variables":[],"hasEnvironment":false,"redactions":[]})");
}

TEST(ScriptRecords, ResponseBodyLimitIsInclusive) {
  // Exactly the largest size that is kept; one more byte, added below, tips it over.
  const std::string at_limit(kMaxResponseBodyBytes, 'x');
  auto kept = ScriptResponseContext::create(200, "OK", 1, {}, at_limit);
  ASSERT_TRUE(kept.body);
  EXPECT_EQ(kept.body->size(), kMaxResponseBodyBytes);
  EXPECT_FALSE(kept.body_error);

  // Over the limit the whole body is withheld, not shortened, and body_error says why. A script
  // meets that text as an exception when it calls text() or json() on the response.
  auto withheld = ScriptResponseContext::create(200, "OK", 1, {}, at_limit + "y");
  EXPECT_FALSE(withheld.body);
  EXPECT_EQ(withheld.body_error, "Response body exceeds the 1048576 byte script limit");
}

// A keyed document with one entry in most lists, a null body and one failed test, so the reader
// has to fill the optional error message as well.
constexpr const char* kOutput =
    R"({"request":{"method":"GET","url":"u","headers":[{"key":"A","value":"1","enabled":true}],"bodyRaw":null},)"
    R"("environment":[{"key":"k","value":"v","enabled":true}],"variables":[],"environmentChanged":true,)"
    R"("console":[{"level":"warn","message":"m","sequence":0}],)"
    R"("tests":[{"name":"t","passed":false,"errorMessage":"no","durationMs":3}]})";

TEST(ScriptRecords, ReadsCollectorOutput) {
  auto out = read_raw_script_output(kOutput);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->request.method, "GET");
  // An explicit null and a missing bodyRaw, read further down, both come out as no body.
  EXPECT_FALSE(out->request.body_raw);
  ASSERT_EQ(out->request.headers.size(), 1u);
  EXPECT_EQ(out->environment, (std::vector<ScriptVariable>{{"k", "v", true}}));
  EXPECT_TRUE(out->environment_changed);
  ASSERT_EQ(out->console.size(), 1u);
  EXPECT_EQ(out->console[0].level, core::models::ScriptConsoleLevel::Warn);
  ASSERT_EQ(out->tests.size(), 1u);
  EXPECT_EQ(out->tests[0].error_message, "no");
  EXPECT_EQ(out->tests[0].duration_ms, 3u);

  // An extra key is skipped; a request without bodyRaw has no body; the array form reads.
  auto extra = read_raw_script_output(
      R"({"timeoutMs":5,"request":{"method":"GET","url":"u","headers":[]},"environment":[],"variables":[],)"
      R"("environmentChanged":false,"console":[],"tests":[]})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_FALSE(extra->request.body_raw);
  // The positional form follows field order: request, environment, variables, environmentChanged,
  // console, tests. The request is itself an array of method, URL, headers and body, and a
  // variable is key, value, enabled.
  auto array = read_raw_script_output(R"([["GET","u",[],"b"],[],[["k","v",false]],false,[],[]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->request.body_raw, "b");
  EXPECT_EQ(array->variables, (std::vector<ScriptVariable>{{"k", "v", false}}));
}

TEST(ScriptRecords, ReaderFailuresAreSerializationErrors) {
  // Just a part of the message is compared, so the reader may add details such as a position
  // around it.
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Unlike bodyRaw, a missing "tests" list is an error, and a repeated key is refused instead of
  // the last one winning. A wrong type names the innermost record that failed: the 3 inside
  // "environment" is reported against the variable, not against the whole output.
  const Case cases[] = {
      {R"({"request":{"method":"GET","url":"u","headers":[]},"environment":[],"variables":[],)"
       R"("environmentChanged":false,"console":[]})",
       "missing field `tests`"},
      {R"({"request":{"method":"GET","url":"u","headers":[]},"environment":[],"environment":[],"variables":[],)"
       R"("environmentChanged":false,"console":[],"tests":[]})",
       "duplicate field `environment`"},
      {"7", "struct RawScriptOutput"},
      {R"({"request":5,"environment":[],"variables":[],"environmentChanged":false,"console":[],"tests":[]})",
       "struct ScriptRequestContext"},
      {R"({"request":{"method":"GET","url":"u","headers":[]},"environment":[3],"variables":[],)"
       R"("environmentChanged":false,"console":[],"tests":[]})",
       "struct ScriptVariable"},
  };
  for (const Case& c : cases) {
    auto r = read_raw_script_output(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(ScriptRecords, ValidateOutputReportsTheFirstBrokenRule) {
  // Builds a fresh valid output per call, so one case's change can't leak into the next.
  auto base = [] {
    RawScriptOutput o;
    o.request = {"GET", "https://x.test", {{"A", "1", true}}, std::nullopt};
    o.environment = {{"e", "1", true}};
    o.variables = {{"v", "1", true}};
    return o;
  };
  EXPECT_EQ(validate_output(base()), std::nullopt);

  struct Case {
    // A plain function pointer is enough here because none of the lambdas captures anything.
    void (*change)(RawScriptOutput&);
    const char* expected;
  };
  const Case cases[] = {
      {[](RawScriptOutput& o) { o.request.method = " "; }, "pre-request script produced an empty HTTP method"},
      {[](RawScriptOutput& o) {
         // Method and URL are both blank, and the method is the one reported.
         o.request.method = "";
         o.request.url = "";
       },
       "pre-request script produced an empty HTTP method"},
      {[](RawScriptOutput& o) { o.request.url = "\t\n"; }, "pre-request script produced an empty URL"},
      {[](RawScriptOutput& o) {
         // The added header is disabled and its name is two blanks: it is still checked, and blank
         // counts as empty.
         o.request.headers.push_back({"  ", "v", false});
       },
       "pre-request script produced an empty header name"},
      {[](RawScriptOutput& o) {
         o.environment.push_back({"", "v", true});
       },
       "script produced an empty variable name"},
      {[](RawScriptOutput& o) {
         // U+3000 counts as blank too. Temporary and environment variables share one message, so
         // the text doesn't tell which list was at fault.
         o.variables.push_back({"\u3000", "v", false});
       },
       "script produced an empty variable name"},
  };
  for (const Case& c : cases) {
    RawScriptOutput o = base();
    c.change(o);
    // The expected text is wrapped in an optional string so that contents are compared, not
    // pointers. An empty optional would mean that no rule was broken.
    EXPECT_EQ(validate_output(o), std::optional<std::string>(c.expected));
  }
}

TEST(ScriptRecords, RedactMessage) {
  // "abc" and "bcd" overlap on purpose. The empty entry must be skipped, since an empty string
  // matches at any position.
  const std::vector<std::string> redactions = {"abc", "", "bcd", "tok-1"};
  struct Case {
    const char* in;
    const char* out;
  };
  // Listed secrets are matched with letter case: in "abcd" the "abc" goes and leaves "d", so "bcd"
  // finds nothing, and "ABC" stays. Sensitive labels are matched without case, and one followed by
  // = or :, even past a closing quote, replaces the whole message. The bare words in the last two
  // cases leave the text alone.
  const Case cases[] = {
      {"value abcd and tok-1", "value [REDACTED]d and [REDACTED]"},
      {"ABC is not abc", "ABC is not [REDACTED]"},
      {"abcabc", "[REDACTED][REDACTED]"},
      {"failed: PassWord=hunter", "Script error contained sensitive data and was redacted"},
      {"Authorization: Bearer x", "Script error contained sensitive data and was redacted"},
      {"cookie=1", "Script error contained sensitive data and was redacted"},
      {R"({"API_KEY":1})", "Script error contained sensitive data and was redacted"},
      {R"({"private_key":1})", "Script error contained sensitive data and was redacted"},
      {"password is wrong", "password is wrong"},
      {"token expired", "token expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_message(c.in, redactions), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::http::script_runtime
