// Method parsing, URL building, query-component decoding and the bundle template rule.
#include "ostrel/http/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/core/json.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel_build_paths.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using testing::read_file;

TEST(ParseMethod, AcceptsTokensAndRefusesOthers) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"GET", "GET"},
      {" get ", "GET"},
      {"Patch", "PATCH"},
      {"PURGE", "PURGE"},
      {"m-search", "M-SEARCH"},
      {"x!#$%&'*+.^_`|~1", "X!#$%&'*+.^_`|~1"},
      {"\u00a0post\u3000", "POST"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"GE T", std::nullopt},
      {"GET/1", std::nullopt},
      {"G\"ET", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"(GET)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = helpers::parse_method(c.input);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_ERROR(r, "VALIDATION_ERROR", "invalid HTTP method: " + c.input);
    }
  }
}

TEST(UpperCase, UsesFullUnicodeMapping) {
  EXPECT_EQ(helpers::to_upper_unicode("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(helpers::to_upper_unicode("\u00e9t\u00e9"), "\u00c9T\u00c9");
  EXPECT_EQ(helpers::to_upper_unicode(""), "");
}

struct BuildCase {
  std::string url;
  std::vector<KeyValue> query;
  // Expected text; none for a refused URL.
  std::optional<std::string> expected;
};

const std::vector<BuildCase>& build_cases() {
  static const std::vector<BuildCase> cases = {
      {"https://example.com/path", {}, "https://example.com/path?"},
      {"https://example.com", {}, "https://example.com/?"},
      {"https://example.com/path", {{"q", "a b&c", true}}, "https://example.com/path?q=a+b%26c"},
      {"https://example.com/p?x=1", {{"q", "v", true}}, "https://example.com/p?x=1&q=v"},
      {"https://example.com/p?x=1#frag", {{"q", "v", true}}, "https://example.com/p?x=1&q=v#frag"},
      {"https://example.com/p#frag", {}, "https://example.com/p?#frag"},
      {"https://example.com/p?", {{"a", "", true}}, "https://example.com/p?a="},
      {"https://example.com/p?x=1&", {{"a", "b", true}}, "https://example.com/p?x=1&&a=b"},
      {"https://example.com/p",
       {{"off", "1", false}, {"", "empty", true}, {" k ", "v", true}},
       "https://example.com/p?+k+=v"},
      {"https://example.com/p", {{"a", "1", true}, {"a", "2", true}}, "https://example.com/p?a=1&a=2"},
      {"  https://example.com/trim  ", {}, "https://example.com/trim?"},
      {"\u00a0https://example.com/nbsp\u3000", {}, "https://example.com/nbsp?"},
      {"https://[::1]:8080/x", {{"k", "v", true}}, "https://[::1]:8080/x?k=v"},
      {"http://[2001:db8:0:0:0:0:0:1]/", {}, "http://[2001:db8::1]/?"},
      {"https://user:p%40ss@host.example/", {{"t", "1", true}}, "https://user:p%40ss@host.example/?t=1"},
      {"https://us er:pa ss@host/", {}, std::nullopt},
      {"https://example.com/caf\u00e9/\u65e5\u672c", {{"\u00fc", "\u00e9 \u2603", true}}, std::nullopt},
      {"https://example.com/a b?c d", {{"*-._~!'()", "%20+/", true}}, std::nullopt},
      {"https://EXAMPLE.com:443/./a/../b", {}, std::nullopt},
      {"http://example.com:80/%7e", {{"k", "v=w", true}}, std::nullopt},
      {"https://ex\u00e4mple.com/", {}, std::nullopt},
      {"file:///tmp/x", {{"k", "v", true}}, std::nullopt},
      {"mailto:someone@example.com", {{"subject", "hi there", true}}, std::nullopt},
      {"https://example.com/?q=%zz", {{"k", "%zz", true}}, std::nullopt},
      {"not a url", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"/relative/path", {}, std::nullopt},
      {"https://exa mple.com/", {}, std::nullopt},
      {"https://[::1/", {}, std::nullopt},
      {"http://999.0.0.1/", {}, std::nullopt},
  };
  return cases;
}

TEST(BuildUrl, FixedCases) {
  for (const auto& c : build_cases()) {
    if (!c.expected) continue;
    SCOPED_TRACE(c.url);
    auto r = helpers::build_url(c.url, c.query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->href(), *c.expected);
  }
  EXPECT_ERROR(helpers::build_url("not a url", {}), "VALIDATION_ERROR", "API_URL_INVALID");
  EXPECT_ERROR(helpers::build_url("   ", {}), "VALIDATION_ERROR", "API_URL_INVALID");
}

const std::vector<std::string>& decode_cases() {
  static const std::vector<std::string> cases = {
      "token=abc",
      "Token=abc",
      "a+b=c+d",
      "a%20b=c%2Bd",
      "k=%3Credacted%3E",
      "k=<redacted>",
      "novalue",
      "k=",
      "=v",
      "=",
      "",
      "k=v=w",
      "k=v#frag",
      "#k=v",
      "k\t=v\n",
      "k=v  ",
      "k=v \x01",
      "  k=v",
      "k=%zz",
      "caf\u00e9=\u65e5",
      "k=%E2%82%AC",
      "k=%E2%82",
      "x-api-key=1",
      "a&b",
      "k=v\r\nw",
      "%41%42=1",
  };
  return cases;
}

TEST(DecodeQueryComponent, FixedCases) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(domain::secrets::decode_query_component("a+b=c%20d"), P("a b", "c d"));
  EXPECT_EQ(domain::secrets::decode_query_component("novalue"), P("novalue", ""));
  EXPECT_EQ(domain::secrets::decode_query_component("k\t=v\n"), P("k", "v"));
  EXPECT_EQ(domain::secrets::decode_query_component("k=v  "), P("k", "v"));
  EXPECT_EQ(domain::secrets::decode_query_component("k=v#x"), P("k", "v"));
  EXPECT_EQ(domain::secrets::decode_query_component(""), std::nullopt);
  EXPECT_EQ(domain::secrets::decode_query_component("#k=v"), std::nullopt);
  // Raw ill-formed UTF-8 is read as U+FFFD before escapes are decoded.
  EXPECT_EQ(domain::secrets::decode_query_component("k=\xE2%82%AC"), P("k", "\uFFFD\uFFFD\uFFFD"));
}

// Node's URL and URLSearchParams decide the expected results.
TEST(UrlOracle, BuildUrlAndDecodeMatchNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "node is not installed";
    GTEST_SKIP() << "node is not installed";
  }
  testing::TempDir dir;
  json::Value build = json::Value::array();
  for (const auto& c : build_cases()) {
    json::Value pairs = json::Value::array();
    for (const auto& kv : c.query) {
      json::Value p = json::Value::array();
      p.push_back(kv.key);
      p.push_back(kv.value);
      p.push_back(kv.enabled);
      pairs.push_back(std::move(p));
    }
    json::Value item = json::Value::array();
    item.push_back(c.url);
    item.push_back(std::move(pairs));
    build.push_back(std::move(item));
  }
  json::Value decode = json::Value::array();
  for (const auto& c : decode_cases()) decode.push_back(c);
  json::Value inputs = json::Value::object();
  inputs.insert("build", std::move(build));
  inputs.insert("decode", std::move(decode));
  {
    std::ofstream out(dir.path() / "inputs.json", std::ios::binary);
    out << json::to_string(inputs);
  }
  std::string script = std::string(OSTREL_TEST_DATA_DIR) + "/api_url_oracle.js";
  std::string command = "node '" + script + "' '" + (dir.path() / "inputs.json").string() + "' > '" +
                        (dir.path() / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto results = json::parse(read_file(dir.path() / "out.json"));
  ASSERT_TRUE(results) << results.error().to_string();

  const auto& built = results->find("build")->as_array();
  ASSERT_EQ(built.size(), build_cases().size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    const auto& c = build_cases()[i];
    SCOPED_TRACE(c.url);
    auto r = helpers::build_url(c.url, c.query);
    if (built[i].is_null()) {
      EXPECT_ERROR(r, "VALIDATION_ERROR", "API_URL_INVALID");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->href(), built[i].as_string());
      if (c.expected) {
        EXPECT_EQ(*c.expected, built[i].as_string());
      }
    }
  }

  const auto& decoded = results->find("decode")->as_array();
  ASSERT_EQ(decoded.size(), decode_cases().size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(decode_cases()[i]);
    auto r = domain::secrets::decode_query_component(decode_cases()[i]);
    if (decoded[i].is_null()) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, decoded[i].as_array()[0].as_string());
      EXPECT_EQ(r->second, decoded[i].as_array()[1].as_string());
    }
  }
}

TEST(BundleVariableTemplate, Table) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"{{token}}", true},
      {"Bearer {{token}}", true},
      {"{{ api.key-1_x }}", true},
      {"{{\u00e9l\u00e8ve}}", true},
      {"{{\u0661\u0662}}", true},  // Arabic-Indic digits
      {"{{\u2167}}", true},  // Roman numeral eight (a letter number)
      {"{{a}}", true},
      {"bearer {{token}}", false},
      {"Bearer  {{token}}", false},
      {" {{token}}", false},
      {"{{token}} ", false},
      {"{{}}", false},
      {"{{   }}", false},
      {"{{a b}}", false},
      {"{{a/b}}", false},
      {"{{a}}x", false},
      {"x{{a}}", false},
      {"{{a}", false},
      {"{a}}", false},
      {"{{", false},
      {"Bearer ", false},
      {"{{a$}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_bundle::is_bundle_variable_template(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::http
