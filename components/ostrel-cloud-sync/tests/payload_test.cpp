/*
 * Pins down the JSON form of the sync payloads in both directions. Writing goes from a payload
 * struct through to_json to canonical_text and is compared byte for byte with fixed texts. Reading
 * goes from text through decode_json_body and json::read_as, and the tests mostly ask whether a
 * text is accepted. The last test feeds seeded random values to the writer and compares each
 * result with what a python3 child process prints for the same value, so python3 must be on the
 * path. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ostrel/sync/payload.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {
namespace {

using json::Value;

// Reads in two stages, and a failure of either comes back as the same error type. Callers
// therefore can't tell malformed JSON from JSON of the wrong shape by has_value() alone.
template <class T>
json::ReadResult<T> read_text(const std::string& text) {
  auto v = decode_json_body(text);
  if (!v) return std::unexpected(v.error());
  return json::read_as<T>(*v);
}

TEST(PayloadText, ByteExactFixtures) {
  WorkspacePayload ws{"Main", "dev", "auto", "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:06.5+00:00", {}};
  // A secret without a value: the expected text still has "value":null, so an unset optional is
  // written out and not dropped.
  VariablePayload secret{"token", std::nullopt, true, true, std::nullopt, 2, "c", "u", std::nullopt};
  ConnectionPayload ssh{"k1",
                        "w1",
                        "ssh",
                        "box",
                        "10.0.0.5",
                        22,
                        {core::domain::ConnectionSnapshotConfig::Ssh{.username = "deploy", .auth_method = "password"}},
                        "c",
                        "u"};
  // Leaves host, port and three config fields unset. Each must appear as null, and "kind" comes
  // from which config alternative is held.
  ConnectionPayload pg{"k2",
                       "w1",
                       "database",
                       "db",
                       std::nullopt,
                       std::nullopt,
                       {core::domain::ConnectionSnapshotConfig::Database{.driver = "postgres", .read_only = true}},
                       "c",
                       "u"};
  // Fields not assigned here test the defaults: sortOrder 0, an empty query array, null scripts
  // and settingsJson holding {"timeoutMs":null}.
  ApiRequestPayload req;
  req.collection_id = "c1";
  req.name = "get";
  // Held as a string, so the expected text shows it as an escaped JSON string and not as a nested
  // object.
  req.auth_json = R"({"token":"<redacted>","type":"bearer"})";
  req.method = "GET";
  req.url = "https://x/a?b=c";
  req.headers = {{"Accept", "application/json", true}};
  req.body_kind = "none";
  req.script_schema_version = 1;
  req.created_at = "c";
  req.updated_at = "u";
  // The config keys go in unsorted, workingDirectory first, while the expected text has command
  // first: nested objects must be sorted too, not just the payload's own members.
  SshTaskStepPayload step{"t1", "run", "command", 0, true, 1, Value::ordered_object(), "c", "u"};
  step.config_json.insert("workingDirectory", "/srv");
  step.config_json.insert("timeoutSeconds", 30);
  step.config_json.insert("continueOnError", false);
  // Covers the escaping rules in one string: the quote, the tab and 0x1f are escaped, while the
  // slash, 0x7f and the non-ASCII letter stay as raw bytes. The space after \x1f also ends the hex
  // escape, which would otherwise take in any hex digit that followed.
  step.config_json.insert("command", "echo \"hi\"\tthere\x1f é/\x7f");

  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {to_json(ws),
       R"({"createdAt":"2026-01-02T03:04:05+00:00","deletedAt":null,"environmentType":"dev","mcpPolicy":"auto",)"
       R"("name":"Main","updatedAt":"2026-01-02T03:04:06.5+00:00"})"},
      {to_json(secret),
       R"({"createdAt":"c","deletedAt":null,"description":null,"isEnabled":true,"isSecret":true,"key":"token",)"
       R"("sortOrder":2,"updatedAt":"u","value":null})"},
      {to_json(EnvironmentPayload{"Prod", 1, "c", "u", {}}),
       R"({"createdAt":"c","deletedAt":null,"name":"Prod","sortOrder":1,"updatedAt":"u"})"},
      {to_json(ssh),
       R"({"config":{"authMethod":"password","kind":"ssh","username":"deploy"},"connectionType":"ssh",)"
       R"("createdAt":"c","host":"10.0.0.5","id":"k1","name":"box","port":22,"updatedAt":"u","workspaceId":"w1"})"},
      {to_json(pg),
       R"({"config":{"databaseName":null,"driver":"postgres","kind":"database","readOnly":true,"sslMode":null,)"
       R"("username":null},"connectionType":"database","createdAt":"c","host":null,"id":"k2","name":"db",)"
       R"("port":null,"updatedAt":"u","workspaceId":"w1"})"},
      {to_json(ApiCollectionPayload{"C", {}, "c", "u"}),
       R"({"createdAt":"c","description":null,"name":"C","updatedAt":"u"})"},
      {to_json(ApiFolderPayload{"c1", {}, "F", 3, "c", "u"}),
       R"({"collectionId":"c1","createdAt":"c","name":"F","parentFolderId":null,"sortOrder":3,"updatedAt":"u"})"},
      {to_json(req),
       R"({"authJson":"{\"token\":\"<redacted>\",\"type\":\"bearer\"}","body":null,"bodyKind":"none",)"
       R"("collectionId":"c1","createdAt":"c","headers":[{"enabled":true,"key":"Accept","value":"application/json"}],)"
       R"("method":"GET","name":"get","parentFolderId":null,"postResponseScript":null,"preRequestScript":null,)"
       R"("query":[],"scriptSchemaVersion":1,"settingsJson":"{\"timeoutMs\":null}","sortOrder":0,"updatedAt":"u",)"
       R"("url":"https://x/a?b=c"})"},
      {to_json(SshTaskPayload{"T", "", 0, "c", "u"}),
       R"({"createdAt":"c","description":"","name":"T","sortOrder":0,"updatedAt":"u"})"},
      {to_json(step),
       "{\"configJson\":{\"command\":\"echo \\\"hi\\\"\\tthere\\u001f \xc3\xa9/\x7f\",\"continueOnError\":false,"
       "\"timeoutSeconds\":30,\"workingDirectory\":\"/srv\"},\"configVersion\":1,\"createdAt\":\"c\",\"enabled\":true,"
       "\"name\":\"run\",\"position\":0,\"stepType\":\"command\",\"taskId\":\"t1\",\"updatedAt\":\"u\"}"},
  };
  // Compares whole texts, so a change in key order, spacing or escaping fails here even if the
  // JSON means the same.
  for (const auto& c : cases) EXPECT_EQ(canonical_text(c.value), c.text);
  EXPECT_EQ(default_api_request_settings_json().size(), 18u);
}

TEST(PayloadRead, EdgeCases) {
  // These fragments have no outer braces, so a case can add, leave out or repeat members. This one
  // lacks isEnabled, which is why closing it at once must be rejected.
  const std::string var = R"("key":"k","isSecret":false,"sortOrder":3,"createdAt":"c","updatedAt":"u")";
  const std::string conn =
      R"("id":"k","workspaceId":"w","connectionType":"database","name":"n","createdAt":"c","updatedAt":"u")";
  // Leaves the config object open. In a case ending in "}}" the first brace closes config and the
  // second the connection; a port written after a single "}" belongs to the connection.
  const std::string db_config = R"("config":{"kind":"database","driver":"mysql")";
  // Omits settingsJson, which is accepted and filled with the default, whereas an explicit null
  // for it is rejected. Headers has no such default: absent and null both fail.
  const std::string req =
      R"("collectionId":"c","name":"n","sortOrder":0,"authJson":"{}","method":"GET","url":"u","body":null,)"
      R"("bodyKind":"json","scriptSchemaVersion":1,"createdAt":"c","updatedAt":"u")";
  // Here the rule is the reverse of settingsJson: configJson may be null but must be present.
  const std::string step = R"("taskId":"t","name":"n","stepType":"command","configVersion":1,"createdAt":"c",)"
                           R"("updatedAt":"u")";
  struct Case {
    std::function<bool(const std::string&)> reads;
    std::string text;
    bool ok;
  };
  // Only the type of the tag matters, not its value. The result hides the payload type behind one
  // signature, so cases for different payloads fit in one table.
  auto as = [](auto tag) { return [](const std::string& t) { return read_text<decltype(tag)>(t).has_value(); }; };
  auto ws = as(WorkspacePayload{});
  auto vp = as(VariablePayload{});
  auto env = as(EnvironmentPayload{});
  auto cp = as(ConnectionPayload{});
  auto rp = as(ApiRequestPayload{});
  auto tp = as(SshTaskPayload{});
  auto sp = as(SshTaskStepPayload{});
  // Rules the table fixes: member names match by exact case, arrays do not stand in for objects,
  // and unknown members are ignored, also inside config and headers. Numbers are strict: sortOrder
  // refuses 3.5 and also 1e2, though that equals 100. A port of 65535 or null passes; 70000, -1
  // and "22" do not.
  const std::vector<Case> cases = {
      {ws, R"({"name":"M","environmentType":"dev","mcpPolicy":"auto","createdAt":"c","updatedAt":"u"})", true},
      {ws, R"({"Name":"M","environmentType":"dev","mcpPolicy":"auto","createdAt":"c","updatedAt":"u"})", false},
      {ws, R"(["M","dev","auto","c","u",null])", false},
      {ws, "null", false},
      {vp, "{" + var + R"(,"isEnabled":true,"value":null})", true},
      {vp, "{" + var + "}", false},
      {vp, "{" + var + R"(,"isEnabled":true,"sortOrder":"3"})", false},
      {vp, R"({"key":"k","isSecret":false,"isEnabled":true,"sortOrder":3.5,"createdAt":"c","updatedAt":"u"})", false},
      {vp, R"({"key":"k","isSecret":false,"isEnabled":true,"sortOrder":1e2,"createdAt":"c","updatedAt":"u"})", false},
      {env, R"({"name":"E","sortOrder":0,"createdAt":"c","updatedAt":"u","color":"red"})", true},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false,"password":"x"}})", true},
      {cp, "{" + conn + "," + db_config + "}}", false},
      {cp, "{" + conn + R"(,"config":{"driver":"mysql","readOnly":false}})", false},
      {cp, "{" + conn + R"(,"config":{"kind":"ldap"}})", false},
      {cp, "{" + conn + R"(,"config":["database","mysql",null,null,null,false]})", false},
      {cp, "{" + conn + R"(,"config":{"kind":"ssh","username":"u","authMethod":"none","driver":"x"}})", true},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false},"port":70000})", false},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false},"port":-1})", false},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false},"port":"22"})", false},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false},"port":null})", true},
      {cp, "{" + conn + "," + db_config + R"(,"readOnly":false},"port":65535})", true},
      {rp, "{" + req + R"(,"headers":[],"query":[]})", true},
      {rp, "{" + req + R"(,"headers":null,"query":[]})", false},
      {rp, "{" + req + R"(,"query":[]})", false},
      {rp, "{" + req + R"(,"headers":[{"key":"Accept","value":"a"}],"query":[]})", false},
      {rp, "{" + req + R"(,"headers":[["Accept","a",true]],"query":[]})", false},
      {rp, "{" + req + R"(,"headers":[{"key":"A","value":"a","enabled":true,"x":1}],"query":[]})", true},
      {rp, "{" + req + R"(,"headers":[],"query":[],"settingsJson":null})", false},
      {tp, R"({"name":"T","description":null,"sortOrder":0,"createdAt":"c","updatedAt":"u"})", false},
      {tp, R"({"name":"T","sortOrder":0,"createdAt":"c","updatedAt":"u"})", false},
      {sp, "{" + step + R"(,"position":1,"enabled":true,"configJson":null})", true},
      {sp, "{" + step + R"(,"position":1,"enabled":true})", false},
      {sp, "{" + step + R"(,"position":"1","enabled":true,"configJson":{}})", false},
      {sp, "{" + step + R"(,"position":1,"enabled":1,"configJson":{}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reads(c.text), c.ok) << c.text;

  auto defaulted = read_text<ApiRequestPayload>("{" + req + R"(,"headers":[],"query":[]})");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->settings_json, R"({"timeoutMs":null})");
  // An unknown member is accepted but not carried along: "color" is gone after writing back, and
  // the absent deletedAt returns as null.
  auto env_back =
      read_text<EnvironmentPayload>(R"({"name":"E","sortOrder":0,"createdAt":"c","updatedAt":"u","color":"red"})");
  EXPECT_EQ(canonical_text(to_json(*env_back)),
            R"({"createdAt":"c","deletedAt":null,"name":"E","sortOrder":0,"updatedAt":"u"})");
  auto config =
      read_text<SshTaskStepPayload>("{" + step + R"(,"position":1,"enabled":true,"configJson":{"b":1.0,"a":[]}})");
  ASSERT_TRUE(config);
  // The input had b before a. The stored value prints sorted without going through canonical_text,
  // and 1.0 keeps its fraction instead of becoming 1.
  EXPECT_EQ(json::to_string(config->config_json), R"({"a":[],"b":1.0})");
}

// ---------------------------------------------------------------- the canonical writer against Python

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Value value(int depth) {
    // Picks 0 to 5 down to depth 4, and only 0 to 3, the scalars, below that. Containers thus end
    // at depth 4 and the recursion is bounded.
    switch (pick(depth > 4 ? 4 : 6)) {
      case 0:
        return Value(nullptr);
      case 1:
        return Value(pick(2) == 1);
      case 2:
        // Both draws are widened to signed before subtracting, so negative numbers occur as well.
        // No fractions are generated, so their formatting is not compared with Python.
        return Value(static_cast<long long>(rng_()) - static_cast<long long>(rng_()));
      case 3:
        return Value(text());
      case 4: {
        Value a = Value::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::ordered_object();
        // Adds up to five members, whose keys may be empty or repeat.
        for (int i = pick(6); i > 0; --i) o.insert(text(), value(depth + 1));
        return o;
      }
    }
  }

 private:
  // Returns 0 to n - 1; n must be positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string text() {
    // Each piece is a complete UTF-8 sequence, so any joining of them stays valid UTF-8. The mix
    // has characters with short escapes, control characters without one, and sequences of up to
    // four bytes. The long ones matter in keys: Python sorts by code point, which agrees with
    // UTF-8 byte order but not always with UTF-16 order.
    static const std::vector<std::string> pieces = {
        "a",
        "B",
        "z",
        "key",
        "\"",
        "\\",
        "/",
        "\x7f",
        "\x01",
        "\x1f",
        "\b",
        "\f",
        "\n",
        "\r",
        "\t",
        " ",
        "\xc3\xa9",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "\xef\xbf\xbd",
        "\xe2\x80\xa8",
        "0",
    };
    std::string s;
    for (int i = pick(6); i > 0; --i) s += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return s;
  }
  std::mt19937 rng_;
};

TEST(CanonicalWriter, MatchesPythonSortedCompactDumps) {
  // The fixed seed repeats the same values on each run of a given build, so a mismatch can be
  // reproduced.
  Generator gen(20261218);
  std::vector<Value> values;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    values.push_back(gen.value(0));
    input += json::to_string(values.back());  // insertion order: Python does the sorting itself
    // One value per line. This relies on newlines inside strings being escaped, as Python reads
    // the file line by line.
    input += '\n';
  }
  std::string dir = ::testing::TempDir();
  std::string in_path = dir + "/canonical_in.jsonl";
  std::string out_path = dir + "/canonical_out.jsonl";
  {
    std::FILE* f = std::fopen(in_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    // Closing flushes the buffered text, which must be on disk before Python opens the file.
    std::fclose(f);
  }
  // The script sits in single quotes for the shell, so it must not contain any itself. sort_keys,
  // the bare separators and ensure_ascii=False together define the form that canonical_text has to
  // match.
  std::string cmd = "python3 -c 'import json,sys\n"
                    "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                    "    sys.stdout.write(json.dumps(json.loads(line), sort_keys=True, separators=(\",\",\":\"), "
                    "ensure_ascii=False) + \"\\n\")' " +
                    in_path + " > " + out_path;
  // A missing python3 gives a nonzero status, so the test fails then and is not skipped.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::FILE* f = std::fopen(out_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  std::size_t pos = 0;
  for (const auto& v : values) {
    std::size_t end = out.find('\n', pos);
    // Stops if Python printed too few lines. Going on with npos would make end + 1 wrap to 0 and
    // compare the next value with the first line again.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(canonical_text(v), out.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace
}  // namespace ostrel::sync
