// Pure helpers of the logging component: field cleaning, ids, paths, filters, names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_test_support.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace json = ostrel::core::json;
namespace diag = ostrel::diag;

namespace {

// Text that does not parse fails the test but gives a default value instead of reading an empty
// result, so the other cases of a table still run. ASSERT_TRUE would not compile here, as it needs
// a function that returns void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace

// Compares the whole output as JSON text, so a case checks what is hidden, what is kept and the
// order of members. Keys come out sorted, and a number keeps its spelling: 1.50 does not become
// 1.5.
TEST(SanitizeValue, HidesSecretsByKeyAndByContent) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A name counts as secret by its words: "dbPassword" is hidden, while "tokens_used" and
  // "sessionCount" keep their strings because another word ends them. Only strings are replaced,
  // so the 2 under "X-Session-TOKEN" and the null under "awsCredentials" stay. In ["token"] the
  // word is a value, not a name, and is kept. JSON inside a string, as under "body", is cleaned
  // and written anew, which drops the space after its colon.
  const std::vector<Case> cases = {
      // Only values go: an object under a secret name is walked, a number stays.
      {R"({"password":{"a":1,"b":[2]}})", R"({"password":{"a":1,"b":[2]}})"},
      {R"({"items":[{"token":"a","n":1},{"token":["b"]}]})",
       R"({"items":[{"n":1,"token":"<redacted>"},{"token":["<redacted>"]}]})"},
      {R"(["token"])", R"(["token"])"},
      {R"({" Authorization  ":"Bearer x"})", R"({" Authorization  ":"Bearer <redacted>"})"},
      {R"({"url":"https://h/p?token=abc&page=2"})", R"({"url":"https://h/p?token=<redacted>&page=2"})"},
      {R"({"dsn":"postgres://app:pw@db:5432/app"})", R"({"dsn":"postgres://<redacted>@db:5432/app"})"},
      {R"({"conn":"Server=db;Password=pw;"})", R"({"conn":"Server=db;Password=<redacted>;"})"},
      {R"({"z":1.50,"a":null,"m":true,"region":"kept"})", R"({"a":null,"m":true,"region":"kept","z":1.50})"},
      // Names whose words end in a secret word, in any case and spelling.
      {R"({"dbPassword":"pw-1","client_secret":{"a":1},"X-Session-TOKEN":2,"apiKey":"k","awsCredentials":null})",
       R"({"X-Session-TOKEN":2,"apiKey":"<redacted>","awsCredentials":null,)"
       R"("client_secret":{"a":1},"dbPassword":"<redacted>"})"},
      {R"({"form":[{"user_passwd":"p","name":"n"}],"Set-Cookie":"s=1; HttpOnly"})",
       R"({"Set-Cookie":"s=<redacted>; HttpOnly","form":[{"name":"n","user_passwd":"<redacted>"}]})"},
      {R"("https://h/?password=x")", R"("https://h/?password=<redacted>")"},
      {R"({"sessionCount":"3 open","tokens_used":"512","ＰＡＳＳＷＯＲＤ":"fw","Paßwort":"ss"})",
       R"({"Paßwort":"<redacted>","sessionCount":"3 open","tokens_used":"512","ＰＡＳＳＷＯＲＤ":"<redacted>"})"},
      {R"({"body":"{\"password\": \"S\"}"})", R"({"body":"{\"password\":\"<redacted>\"}"})"},
      {R"(42)", R"(42)"},
      // Secret words as words: short ones too, never the start of another word.
      {R"({"pw":"p","auth":"a","session":"s","sessionId":"i","bearer":"b","tokenizer":"bpe","author":"me"})",
       R"({"auth":"<redacted>","author":"me","bearer":"<redacted>","pw":"<redacted>","session":"<redacted>",)"
       R"("sessionId":"<redacted>","tokenizer":"bpe"})"},
      // Secrets inside values, by their form.
      {R"({"message":"sent with Authorization: Bearer tk-1 to postgres://u:pw-2@db/x, then key token=tk-3"})",
       R"({"message":"sent with Authorization: Bearer <redacted> to postgres://<redacted>@db/x, then key )"
       R"(token=<redacted>"})"},
      {R"({"message":"sent with bearer tk-1 to postgres://u:pw-2@db/x, then token=tk-3 page=2"})",
       R"({"message":"sent with bearer <redacted> to postgres://<redacted>@db/x, then token=<redacted> page=2"})"},
      // Header lists, by the header's name.
      {R"({"headers":[["Authorization","Bearer tk-1"],["Cookie","sid=c-1"],["Accept","*/*"]]})",
       R"({"headers":[["Authorization","Bearer <redacted>"],["Cookie","sid=<redacted>"],["Accept","*/*"]]})"},
      {R"({"h":[{"key":"X-Api-Key","value":"k-1","enabled":true},{"name":"Set-Cookie","value":"c"},{"key":"Accept","value":"*/*"}]})",
       R"({"h":[{"enabled":true,"key":"X-Api-Key","value":"<redacted>"},{"name":"Set-Cookie","value":"<redacted>"},)"
       R"({"key":"Accept","value":"*/*"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(diag::sanitize_value(parse(c.input))), c.expected) << c.input;

  // The key form hides a string under a secret name, the top level included; an object is walked.
  EXPECT_EQ(json::to_string(diag::sanitize_value("secret", parse(R"("s")"))), R"("<redacted>")");
  // The secret name does not carry over to members: "a" is judged by its own name, and its value
  // is a number anyway.
  EXPECT_EQ(json::to_string(diag::sanitize_value("secret", parse(R"({"a":1})"))), R"({"a":1})");
  EXPECT_EQ(json::to_string(diag::sanitize_value("other", parse(R"({"a":1})"))), R"({"a":1})");

  // Members of an insertion-ordered object come back in key order.
  json::Value ordered = json::Value::ordered_object();
  // "b" goes in before "a", so an output that kept the insertion order would fail the comparison.
  ordered.insert("b", 1);
  ordered.insert("a", 2);
  EXPECT_EQ(json::to_string(diag::sanitize_value(ordered)), R"({"a":2,"b":1})");
}

// The shared table of secrets and plain look-alikes in the fields of a log event: a named
// value under its name, every other value as a message.
TEST(SanitizeValue, SharedSecretTable) {
  // The bundle test reads the same table, so a case added there must hold both for live fields and
  // for old log lines.
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  for (const auto& c : cases) {
    if (c.chosen_name) continue;  // a variable's rule; a field reads by its words
    // "message" is not a secret name, so an unnamed value can be hidden only by its own form.
    const std::string name = c.name.empty() ? "message" : c.name;
    json::Value fields = json::Value::object();
    fields.insert(name, c.value);
    const json::Value out = diag::sanitize_value(fields);
    // Points into `out`, which therefore has to outlive it. A null would mean that cleaning
    // removed the member; only its value may change.
    const json::Value* value = out.find(name);
    ASSERT_NE(value, nullptr) << describe(c);
    if (c.plain()) {
      // A look-alike must come back unchanged. For a real secret the check below asks only that
      // its text is gone, not what stands in its place.
      EXPECT_EQ(value->as_string(), c.value) << describe(c);
    } else {
      EXPECT_EQ(value->as_string().find(c.secret), std::string::npos) << describe(c) << " -> " << value->as_string();
    }
  }
}

TEST(SafePathDisplay, KeepsTheLastThreeComponents) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // The root counts as a component: "/a/b" has three and stays whole, "/a/b/c" has four and loses
  // the root. Repeated slashes, a "." in the middle and a slash at the end count for nothing, but
  // a leading "." does count, so "./a/b" is kept. ".." is never resolved: "a/../../b" gives
  // "../../b". A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"logs", "logs"},
      {"/", "/"},
      {"", ""},
      {"a/b/c/d", "b/c/d"},
      {"/a/b", "/a/b"},
      {"/a/b/c", "a/b/c"},
      {"/Users/u/.ostrel/logs", "u/.ostrel/logs"},
      {"/home/u/.ostrel/logs/", "u/.ostrel/logs"},
      {"/home//u/./.ostrel///logs", "u/.ostrel/logs"},
      {"./a/b", "./a/b"},
      {"./a/b/c", "a/b/c"},
      {"../x", "../x"},
      {"a/../../b", "../../b"},
      {"/x/\xFFy", "/x/\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::safe_path_display(c.path), c.expected) << c.path;
}

TEST(LogHelpers, IdsKindsAndDurations) {
  for (const std::string& id : {diag::new_command_id(), diag::new_request_id()}) {
    // Four characters of prefix and the 36 of a UUID. This is an ASSERT because substr(4) below
    // throws on a string shorter than four.
    ASSERT_EQ(id.size(), 40u) << id;
    EXPECT_EQ(ostrel::core::id::uuid_version(id.substr(4)), 4) << id;
    EXPECT_EQ(id.substr(4), ostrel::core::text::ascii_lower(id.substr(4)));
  }
  EXPECT_TRUE(diag::new_command_id().starts_with("cmd_"));
  EXPECT_TRUE(diag::new_request_id().starts_with("req_"));
  EXPECT_NE(diag::new_command_id(), diag::new_command_id());

  EXPECT_EQ(diag::app_error_kind(ostrel::core::AppError::not_found("x")), "NOT_FOUND");
  // A validation error built from a code reports that code as its kind, while not_found gives a
  // fixed one whatever its text.
  EXPECT_EQ(diag::app_error_kind(ostrel::core::AppError::validation("FLOW_UNSAFE_REFERENCE")), "FLOW_UNSAFE_REFERENCE");

  using namespace std::chrono;
  // The epoch will do as a start, since only the difference between the two times counts.
  steady_clock::time_point start{};
  // 1,999,900 microseconds are 1999.9 ms; the fraction is cut, not rounded up to 2000.
  EXPECT_EQ(diag::elapsed_ms(start, start + microseconds(1'999'900)), 1999u);
  EXPECT_EQ(diag::elapsed_ms(start, start + milliseconds(2000)), 2000u);
  // An end before the start gives 0; the result is unsigned, so a plain subtraction would wrap to
  // a huge number.
  EXPECT_EQ(diag::elapsed_ms(start + seconds(1), start), 0u);

  // These spellings also appear in the bundle manifest, so changing one changes what readers of a
  // bundle find.
  EXPECT_EQ(diag::to_string(diag::Channel::Test), "test");
  EXPECT_EQ(diag::to_string(diag::Channel::Stable), "stable");
  EXPECT_EQ(diag::to_string(diag::Distribution::Standard), "standard");
  EXPECT_EQ(diag::to_string(diag::Distribution::MicrosoftStore), "microsoft-store");

  auto config = diag::LoggingConfig::unified_dev("/tmp/logs");
  EXPECT_EQ(config.app_name, "Ostrel");
  // The version is spelled out here and has to change together with the one unified_dev sets.
  EXPECT_EQ(config.version, "0.11.0");
  EXPECT_EQ(config.filter, "info");
  EXPECT_EQ(config.retention_days, 7u);
  EXPECT_FALSE(config.commit);
}

TEST(LogHelpers, LevelFilterDirectives) {
  struct Case {
    std::string directive;
    std::optional<diag::LogLevel> level;
  };
  // Case and surrounding spaces are ignored. "off" is a level of its own, unlike nullopt, which
  // stands for text that names no level: empty, unknown, or a list such as "info,debug".
  const std::vector<Case> cases = {
      {"trace", diag::LogLevel::Trace},
      {"debug", diag::LogLevel::Debug},
      {"info", diag::LogLevel::Info},
      {" WARN ", diag::LogLevel::Warn},
      {"Error", diag::LogLevel::Error},
      {"off", diag::LogLevel::Off},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {"info,debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::parse_level_filter(c.directive), c.level) << c.directive;
}

// The file date is the UTC date; the line timestamp is local time.
TEST(LogHelpers, FileNamesUseUtcAndTimestampsLocalTime) {
  // setenv and tzset change the time zone of the whole process, so the body runs through
  // run_in_child to leave the other tests their zone. In a POSIX TZ value the sign counts
  // westwards, so -05:30 lies east of Greenwich.
  diag::testing::run_in_child([] {
    ::setenv("TZ", "XYZ-05:30", 1);  // UTC+5:30
    ::tzset();
    using namespace std::chrono;
    // Chosen so that the two dates differ: 23:59:59.042 UTC on 4 March is 05:29:59.042 on 5 March
    // in the zone set above.
    sys_time<milliseconds> near_midnight =
        sys_days(year(2025) / 3 / 4) + hours(23) + minutes(59) + seconds(59) + milliseconds(42);
    EXPECT_EQ(diag::log_file_name(near_midnight), "ostrel.2025-03-04.log");
    EXPECT_EQ(diag::format_local_timestamp(near_midnight), "2025-03-05 05:29:59.042");
    // One more second crosses midnight in UTC, and only then does the file name move on to the
    // next day.
    EXPECT_EQ(diag::log_file_name(near_midnight + seconds(1)), "ostrel.2025-03-05.log");
    // 999 microseconds are less than a millisecond and are cut to .000, not rounded to .001.
    EXPECT_EQ(diag::format_local_timestamp(sys_days(year(2025) / 1 / 1) + microseconds(999)),
              "2025-01-01 05:30:00.000");
  });
}
