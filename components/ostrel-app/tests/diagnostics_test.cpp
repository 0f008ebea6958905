/*
 * Checks the JSON that diagnostics types are written as, how a frontend log entry is read, and
 * what a bundle request takes from the configuration and paths. Output is compared as compact
 * text, which pins key order too. Input goes through parse() first, so the reader's own errors are
 * tested apart from syntax errors.
 */
#include "ostrel/app/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::app {
namespace {

// Malformed text is recorded as a failure and yields a default value, so the caller can go on.
// Source order is kept, so the reader meets the members as the test wrote them.
core::json::Value parse(std::string_view text) {
  auto v = core::json::parse(text, {.keep_source_order = true});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : core::json::Value();
}

TEST(AppInfo, KeysInOrderAndTheIdentityOfTheBuild) {
  OstrelAppConfig config{"Ostrel", "0.11.0", std::nullopt, diag::Channel::Stable, diag::Distribution::Standard};
  EXPECT_EQ(core::json::to_string(to_json(AppInfo::from(config))),
            R"({"name":"Ostrel","version":"0.11.0","distribution":"standard","channel":"stable","commit":null})");
  config.commit = "0123456789abcdef0123456789abcdef01234567";
  config.channel = diag::Channel::Test;
  config.distribution = diag::Distribution::MicrosoftStore;
  EXPECT_EQ(core::json::to_string(to_json(AppInfo::from(config))),
            R"({"name":"Ostrel","version":"0.11.0","distribution":"microsoft-store","channel":"test",)"
            R"("commit":"0123456789abcdef0123456789abcdef01234567"})");
}

TEST(DiagnosticBundleCommandResult, PathsAsTextInOrder) {
  // The byte 0xFF can never occur in UTF-8, so the path cannot go into JSON as it is. Each one
  // comes out as U+FFFD, the bytes EF BF BD, and the rest of the path is kept.
  DiagnosticBundleCommandResult result{"/d/diagnostics/b\xff", "/d/diagnostics/b\xff/manifest.json"};
  EXPECT_EQ(core::json::to_string(to_json(result)),
            "{\"bundleDir\":\"/d/diagnostics/b\xEF\xBF\xBD\",\"manifestPath\":\"/d/diagnostics/b\xEF\xBF\xBD/"
            "manifest.json\"}");
}

TEST(FrontendLogEntry, Reading) {
  struct Case {
    const char* input;
    const char* error;  // empty: reads
    const char* status = "";
  };
  // An entry reads from an object or from an array of exactly five elements in field order.
  // Unknown members are ignored, and `fields` may be null but not absent. The status is `error`
  // only for the exact lower-case level: `ERROR` gives `ok`. The repeated `level` must get past
  // the parser, since the reader is the one to reject it.
  const Case cases[] = {
      {R"({"level":"error","event":"e","module":"m","operation":"o","fields":{"a":1}})", "", "error"},
      {R"({"level":"ERROR","event":"e","module":"m","operation":"o","fields":null})", "", "ok"},
      {R"({"level":"warn","event":"e","module":"m","operation":"o","fields":[],"extra":true})", "", "ok"},
      {R"(["error","e","m","o",1])", "", "error"},
      {R"(["error","e","m","o"])", "invalid length 4, expected struct FrontendLogEntry with 5 elements"},
      {R"({"level":"info","event":"e","module":"m","operation":"o"})", "missing field `fields`"},
      {R"({"level":"info","event":"e","module":"m","fields":1})", "missing field `operation`"},
      {R"({"level":1,"event":"e","module":"m","operation":"o","fields":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"level":"a","level":"b","event":"e","module":"m","operation":"o","fields":1})", "duplicate field `level`"},
      {R"("error")", "invalid type: string \"error\", expected struct FrontendLogEntry"},
  };
  for (const auto& c : cases) {
    FrontendLogEntry entry;
    auto r = core::json::read(parse(c.input), entry);
    // An empty error text marks a case that must read, and only then is its status compared.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
      EXPECT_EQ(frontend_log_status(entry), c.status) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
}

TEST(DiagnosticBundleRequest, CarriesTheIdentityNotTheDefaults) {
  OstrelAppConfig config{"Ostrel Test", "9.9.9", "0123456789abcdef0123456789abcdef01234567", diag::Channel::Stable,
                         diag::Distribution::MicrosoftStore};
  // Seven paths go in and six are expected in the request: `/d/b` must not be passed on.
  paths::OstrelPaths p{"/d", "/d/ostrel.sqlite", "/d/c", "/d/k", "/d/b", "/d/l", "/d/g"};
  auto request = diagnostic_bundle_request(config, p);
  EXPECT_EQ(request.app_name, "Ostrel Test");
  EXPECT_EQ(request.version, "9.9.9");
  EXPECT_EQ(request.commit, config.commit);
  EXPECT_EQ(request.channel, diag::Channel::Stable);
  EXPECT_EQ(request.distribution, diag::Distribution::MicrosoftStore);
  EXPECT_EQ(request.paths, (diag::BundlePaths{"/d", "/d/ostrel.sqlite", "/d/c", "/d/k", "/d/l", "/d/g"}));
}

}  // namespace
}  // namespace ostrel::app
