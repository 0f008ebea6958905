// WHATWG URL parsing and serialisation, checked against Node's URL API where node exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel_build_paths.hpp"

namespace json = ostrel::core::json;
namespace url = ostrel::core::url;
namespace redaction = ostrel::core::redaction;

namespace {

struct OracleCase {
  std::string input;
  std::optional<std::string> base;
};

// Inputs the reference implementation judges; each is parsed alone unless a base is given.
const std::vector<OracleCase>& oracle_cases() {
  static const std::vector<OracleCase> cases = [] {
    std::vector<OracleCase> c;
    for (const char* s : {
             // The redaction rules' own examples.
             "https://api.example.com/v1/items?token=abc123&x=1#section",
             "https://example.com/search?a&b=c d",
             "https://example.com/path",
             "not a url",
             "https://example.com/path?",
             "https://example.com/path?#frag",
             "https://example.com/path?&&",
             "mysql://root:hunter2@db.example.com:3306/app?password=topsecret",
             "postgres://user:pa:ss@db.example.com:5432/app",
             "postgres://:secret@db.example.com/app",
             "postgres://user@db.example.com/app",
             "postgres://user:@db.example.com/app",
             "host:5432;Password=secret",
             "localhost;Password=secret;User Id=sa",
             "Server=db;User Id=sa;Password=secret;",
             "Server=db; Password =secret",
             // Schemes and authorities.
             "example.com/path?token=1",
             "//example.com/?token=1",
             "HTTP://Example.COM:80/A/./B/../C?Q=1#F",
             "http:example.com/x",
             "http:/example.com/x",
             "http:///example.com/x",
             "http://example.com:8080?token=1",
             "http://host:/path",
             "http://host:0080/",
             "http://host:000000000000000000443/",
             "http://host:65535/",
             "http://host:65536/",
             "http://host:8a/",
             "https://host:443/",
             "ws://h:80/",
             "wss://h:443/x",
             "ftp://h:21/x",
             "ftp://h:22/x",
             "http://u%40x:p%3Ass@host/?q=1",
             "http://us er:p@ss word@host/",
             "http://a@b@c/",
             "http://:@host/",
             "http://@host/",
             "http://user@/",
             "http://user:pa%zz@host/",
             "http://ü:é@host/",
             "sftp://user:pw@host:22/path",
             "redis://:pw@host:6379",
             "postgres://user:p@ss@host/db?sslmode=require",
             "postgres://user:p@ss@host/db@x?password=y",
             "jdbc:mysql://localhost:3306/db?user=root&password=secret",
             "jdbc:sqlserver://db:1433;databaseName=app;password=secret",
             // IPv4 and IPv6 hosts.
             "http://[::1]:8080/?token=x",
             "http://[2001:DB8::1]/",
             "http://[::ffff:192.168.0.1]/",
             "http://[1:2:3:4:5:6:7:8]/",
             "http://[0:0:0:0:0:0:0:0]/",
             "http://[1:0:0:2:0:0:0:3]/",
             "http://[1:0:0:2:0:0:3:4]/",
             "http://[0:1:0:0:0:0:0:0]/",
             "http://[::1.2.3.4]/",
             "http://[::1/",
             "http://[:1]/",
             "http://[1::2::3]/",
             "http://[1:2:3:4:5:6:7:8:9]/",
             "http://[1:2:3:4:5:6:7]/",
             "http://[::1.2.3]/",
             "http://[::01.2.3.4]/",
             "http://[::1.2.3.256]/",
             "http://[12345::]/",
             "http://[::]:1/",
             "foo://[::1]/x",
             "http://0x7f.1/",
             "http://127.1/",
             "http://0177.0.0.1/",
             "http://4294967295/",
             "http://4294967296/",
             "http://1.2.3.256/",
             "http://256.1.1.1/",
             "http://1.2.3.4./",
             "http://1.2.3.4.5/",
             "http://1..2/",
             "http://foo.09/",
             "http://foo.0x/",
             "http://0x/",
             "http://0xffffffff/",
             "http://0x100000000/",
             "http://09.1/",
             "http://1.2.3.08/",
             "foo://1.2.3.4/",
             // Domains.
             "http://EXAMPLE.COM/",
             "http://ex%41mple.com/",
             "http://ÉXAMPLE.com/",
             "http://münchen.de/",
             "http://xn--mnchen-3ya.de/",
             "http://XN--MNCHEN-3YA.de/",
             "http://xn--/",
             "http://xn--a.com/",
             "http://a..b/",
             "http://-a-.b/",
             "http://ab--c.d/",
             "http://a%2Fb/",
             "http://a b/",
             "http://a%20b/",
             "http://ｅｘａｍｐｌｅ.com/",
             "http://%zz/",
             "http://a%00b/",
             "http://example.com./",
             "http://exa_mple.com/",
             "http://a<b/",
             "http://a^b/",
             "http://a|b/",
             "http://a\"b/",
             "http://a%25b/",
             "http://\xC2\xAD/",
             "http://a\xE2\x80\x8D"
             "b/",
             // Non-special URLs and opaque paths.
             "foo://host/p?x#y",
             "foo://HOST/",
             "foo://ho st/",
             "foo://h%20st/",
             "foo://ho%st/",
             "foo://host:99999/",
             "foo://",
             "foo:///x",
             "foo:/x/../y",
             "foo:/.//p",
             "foo:",
             "foo:?",
             "foo:#",
             "foo:a b ?c d#e f",
             "mailto:user@example.com?subject=hi&token=x",
             "data:text/plain,hello world",
             "data:text/plain, a ?x",
             "javascript:alert(1)",
             "urn:isbn:0451450523",
             "a+b.c-d:opaque",
             "1ab:x",
             // Paths.
             "http://h/a/%2e/b/%2E%2e/c",
             "http://h/a/b/..",
             "http://h/a/b/.",
             "http://h/a/./../../..",
             "http://h/.%2E/x",
             "http://h\\a\\b",
             "foo://h\\a\\b",
             "http://h/path with space/ü{}`^|",
             "http://h/%zz%",
             "file:///etc/passwd",
             "file://localhost/etc",
             "file://LOCALHOST/etc",
             "file:///C:/x/../..",
             "file:c:\\foo\\bar",
             "file://host/share/x",
             "file:///C|/x",
             "file://C:/x",
             "file:..",
             "file:///?q#f",
             // Queries and fragments.
             "  http://example.com/?token=a  ",
             "\x01http://example.com/\x1F",
             "http://exa\tmple.com/\n?to\rken=a",
             "http://example.com/?TOKEN=1&Token=2&token%20=3&%74oken=4&+token+=5",
             "http://example.com/?password=a+b&x=%zz&y=%E2%82%AC&z=%FF",
             "http://example.com/?a=1&&b=2&=3&c&d==",
             "http://example.com/?x=é&y=`'\"<>",
             "foo://example.com/?x=`'\"<>",
             "http://example.com/?authorization=Bearer%20x#?token=y",
             "http://example.com/#frag ü`<>\"",
             "http://example.com/??token=x",
             "https://example.com/?access_token=a&refresh_token=b&client_secret=c&apiKey=d&api_key=e",
             "https://example.com/?x-api-key=1&x_api_key=2&secret=3&Secret%09=4",
             "https://example.com/?*-._~!'()=1",
             "https://example.com/?a=%2B+%26",
             // Malformed URLs still lose their query secrets.
             "http://[::1/?token=s3cr3t&x=1#token=keep",
             "http://exa mple.com/?pass%77ord=a%20b&password=&+token+=c",
             "postgres://u:p@host:bad/db?password=x",
             "??token=x&?token=y",
             "?token",
         }) {
      c.push_back({s, std::nullopt});
    }
    // Relative references.
    const char* base = "http://a/b/c/d;p?q";
    for (const char* s :
         {"g:h", "g",  "./g", "g/",  "/g",     "//g",   "?y",     "g?y",      "#s",      "g#s",        "g?y#s", ";x",
          "g;x", "",   ".",   "./",  "..",     "../",   "../g",   "../..",    "../../g", "../../../g", "/./g",  "/../g",
          "g.",  ".g", "g..", "..g", "./../g", "g/./h", "g/../h", "\\\\x\\y", "http:g",  "https:g"}) {
      c.push_back({s, base});
    }
    for (const char* s : {"x", "#f", "?q", "/y", "//h/z", "C:/w", "../../D:/v", "..", "/"})
      c.push_back({s, "file:///C:/a/b"});
    c.push_back({"#f", "mailto:a@b?c"});
    c.push_back({"x", "mailto:a@b?c"});
    c.push_back({"../x", "foo://h/a/b"});
    c.push_back({"?token=1", "foo:/a/b"});
    return c;
  }();
  return cases;
}

using ::ostrel::testing::read_file;

std::string text_of(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : "<null>"; }

bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

}  // namespace

TEST(UrlOracle, MatchesNodeUrlApiAndQueryRedaction) {
  if (!have_node()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "node is not installed";
    GTEST_SKIP() << "node is not installed";
  }
  std::string dir_template = (std::filesystem::temp_directory_path() / "ostrel-url-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  std::filesystem::path dir(dir_template);

  // The oracle script takes inputs relative to a base by resolving them in JS too.
  json::Value inputs = json::Value::array();
  for (const auto& c : oracle_cases()) {
    if (c.base) {
      json::Value pair = json::Value::array();
      pair.push_back(c.input);
      pair.push_back(*c.base);
      inputs.push_back(std::move(pair));
    } else {
      inputs.push_back(c.input);
    }
  }
  {
    std::ofstream out(dir / "inputs.json", std::ios::binary);
    out << json::to_string(inputs);
  }
  std::string script = std::string(OSTREL_TEST_DATA_DIR) + "/url_oracle.js";
  std::string command =
      "node '" + script + "' '" + (dir / "inputs.json").string() + "' > '" + (dir / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto results = json::parse(read_file(dir / "out.json"));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  ASSERT_EQ(results->as_array().size(), oracle_cases().size());

  for (std::size_t i = 0; i < oracle_cases().size(); ++i) {
    const OracleCase& c = oracle_cases()[i];
    const json::Value& r = results->as_array()[i];
    SCOPED_TRACE("input: " + c.input + (c.base ? " base: " + *c.base : ""));
    std::optional<url::Url> parsed;
    if (c.base) {
      parsed = url::Url::parse(c.input, *c.base);
    } else {
      parsed = url::Url::parse(c.input);
    }
    ASSERT_EQ(parsed.has_value(), r.find("ok")->as_bool());
    if (parsed) {
      EXPECT_EQ(parsed->href(), text_of(r.find("href")));
      EXPECT_EQ(parsed->origin(), text_of(r.find("origin")));
      EXPECT_EQ(parsed->protocol(), text_of(r.find("protocol")));
      EXPECT_EQ(parsed->username(), text_of(r.find("username")));
      EXPECT_EQ(parsed->password(), text_of(r.find("password")));
      EXPECT_EQ(parsed->host_port(), text_of(r.find("host")));
      EXPECT_EQ(parsed->hostname(), text_of(r.find("hostname")));
      EXPECT_EQ(parsed->port_string(), text_of(r.find("port")));
      EXPECT_EQ(parsed->pathname(), text_of(r.find("pathname")));
      EXPECT_EQ(parsed->search(), text_of(r.find("search")));
      EXPECT_EQ(parsed->hash(), text_of(r.find("hash")));
      EXPECT_EQ(parsed->query().value_or("<null>"), text_of(r.find("query")));
    }
    if (!c.base) {
      EXPECT_EQ(redaction::redact_url_query(c.input), text_of(r.find("redact_url_query")));
      EXPECT_EQ(redaction::redact_connection_string(c.input), text_of(r.find("redact_connection_string")));
    }
  }
}

TEST(UrlParse, RecordHoldsTheParsedComponents) {
  auto u = url::Url::parse("https://us%65r:p%40ss@[::1]:8443/a/b%20c/?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  ASSERT_TRUE(u->host());
  EXPECT_EQ(u->host()->kind, url::HostKind::Ipv6);
  EXPECT_EQ(u->host()->ipv6[7], 1);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_FALSE(u->has_opaque_path());
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b%20c", ""}));
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "frag");

  auto opaque = url::Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host());
  EXPECT_EQ(opaque->opaque_path(), "someone@example.com");

  auto empty_host = url::Url::parse("foo:///x");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host()->kind, url::HostKind::Empty);
  EXPECT_FALSE(empty_host->can_have_credentials_or_port());
}

TEST(UrlParse, IllFormedUtf8IsReadAsReplacementCharacters) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const std::vector<Case> cases = {
      {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
      {"http://example.com/?q=\xC3", "http://example.com/?q=%EF%BF%BD"},
      {"http://example.com/#\xED\xA0\x80", "http://example.com/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"foo:\xF0\x9F", "foo:%EF%BF%BD"},
      {"http://ex\xFF"
       "ample.com/",
       std::nullopt},  // U+FFFD is disallowed in a domain
      {std::string("http://a/\0b", 11), "http://a/%00b"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::Url::parse(c.input);
    ASSERT_EQ(u.has_value(), c.href.has_value());
    if (u) {
      EXPECT_EQ(u->href(), *c.href);
    }
  }
}

TEST(UrlSetters, EncodeWithTheirComponentSets) {
  auto u = url::Url::parse("https://example.com/p?old#old");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->set_username("a b:@/é"));
  EXPECT_TRUE(u->set_password("p:w@d"));
  u->set_search("??x= '\"#<>\t");
  u->set_hash("#h `<>\"\n");
  EXPECT_EQ(u->href(), "https://a%20b%3A%40%2F%C3%A9:p%3Aw%40d@example.com/p??x=%20%27%22%23%3C%3E#h%20%60%3C%3E%22");
  u->set_search("");
  u->set_hash("");
  EXPECT_EQ(u->href(), "https://a%20b%3A%40%2F%C3%A9:p%3Aw%40d@example.com/p");

  auto file = url::Url::parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->set_username("u"));
  EXPECT_EQ(file->href(), "file:///tmp/x");

  // Removing the query of an opaque path drops the spaces it ended with.
  auto opaque = url::Url::parse("data:text/plain,a ?x");
  ASSERT_TRUE(opaque);
  opaque->set_search("");
  EXPECT_EQ(opaque->href(), "data:text/plain,a");

  // An empty pair list keeps an empty query.
  auto q = url::Url::parse("http://h/?a=1#f");
  q->replace_query_pairs({});
  EXPECT_EQ(q->href(), "http://h/?#f");
}

TEST(UrlEncoding, FormUrlencodedParseAndSerialize) {
  struct Case {
    std::string input;
    url::QueryPairs pairs;
    std::string reserialized;
  };
  const std::vector<Case> cases = {
      {"a&b=c+d", {{"a", ""}, {"b", "c d"}}, "a=&b=c+d"},
      {"&&x=1&&", {{"x", "1"}}, "x=1"},
      {"=", {{"", ""}}, "="},
      {"k=v=w", {{"k", "v=w"}}, "k=v%3Dw"},
      {"%zz=%4", {{"%zz", "%4"}}, "%25zz=%254"},
      {"%FF=%C3%A9%E2%82", {{"\xEF\xBF\xBD", "\xC3\xA9\xEF\xBF\xBD"}}, "%EF%BF%BD=%C3%A9%EF%BF%BD"},
      {"%2B=%20+", {{"+", "  "}}, "%2B=++"},
      {"*-._=~!'()", {{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    url::QueryPairs pairs = url::parse_urlencoded(c.input);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(url::serialize_urlencoded(pairs), c.reserialized);
  }
}

TEST(UrlEncoding, PercentEncodeSetsDifferOnlyWhereTheStandardSays) {
  const std::string probe = " \"#$%&'+,/:;<=>?@[\\]^`{|}~!()*";
  struct Case {
    url::EncodeSet set;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {url::EncodeSet::C0Control, probe},
      {url::EncodeSet::Fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~!()*"},
      {url::EncodeSet::Query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~!()*"},
      {url::EncodeSet::SpecialQuery, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~!()*"},
      {url::EncodeSet::Path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~!()*"},
      {url::EncodeSet::Userinfo, "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!()*"},
      {url::EncodeSet::Component, "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!()*"},
      {url::EncodeSet::FormUrlencoded,
       "%20%22%23%24%25%26%27%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21%28%29*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(url::percent_encode(probe, c.set), c.expected);
    EXPECT_EQ(url::percent_encode("\x7F\t\xC3\xA9", c.set), "%7F%09%C3%A9");
  }
  EXPECT_EQ(url::percent_encode("a b", url::EncodeSet::FormUrlencoded, true), "a+b");
  EXPECT_EQ(url::percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
}

TEST(UrlHost, StrictDomainToAsciiAppliesStd3AndLengthRules) {
  EXPECT_EQ(url::domain_to_ascii("Example.COM"), "example.com");
  EXPECT_EQ(url::domain_to_ascii("b\xC3\xBC"
                                 "cher.de"),
            "xn--bcher-kva.de");
  EXPECT_EQ(url::domain_to_ascii("exa_mple.com"), "exa_mple.com");
  EXPECT_FALSE(url::domain_to_ascii("exa_mple.com", true));
  EXPECT_FALSE(url::domain_to_ascii(std::string(64, 'a') + ".com", true));
  EXPECT_EQ(url::domain_to_ascii(std::string(64, 'a') + ".com"), std::string(64, 'a') + ".com");
  EXPECT_FALSE(url::domain_to_ascii(""));
}
