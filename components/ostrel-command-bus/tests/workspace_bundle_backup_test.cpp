// Backup secret checks, decoding of bundle text, the secret slots of saved requests and the
// exported file name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/secrets/backup.hpp"
#include "workspace_bundle/api_fields.hpp"
#include "workspace_bundle/backup.hpp"
#include "workspace_bundle/filename.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::workspace_bundle::testing {
namespace {

using schema::BackupPayload;
using schema::BackupSecret;
using schema::secret_text;
using schema::view;

// Shared by sealed(), which encrypts with it, and by the decode cases that open its envelopes.
// Both sides must use the same constant, or the cases that expect a payload refusal would stop at
// the unlock step instead.
constexpr std::string_view kPassword = "correct horse battery";

// The refusal word of a failure ("ok" on success).
template <class R>
std::string word_of(const R& r) {
  // Compares by text(), where the bundle refusals carry their word. Serialization failures are
  // told apart by code() instead, so those checks below do not go through this helper.
  return r ? std::string("ok") : r.error().text();
}

// Variables (secret and plain), an environment variable, every connection kind and one
// request whose URL, auth and first header show the redaction marker.
schema::WorkspaceBundle secrets_bundle() {
  // Each connection exists to be matched or mismatched: the two SSH records differ in authMethod,
  // so a password fits one and a key passphrase the other, and the SQLite record takes no database
  // password. The URL carries its marker percent-encoded, while auth and header carry it raw.
  // authJson is a string that itself holds JSON, hence the doubled escaping.
  return bundle_of(
      R"({"variables":[)"
      R"({"id":"v-secret","key":"token","value":{"kind":"secretRedacted"},"isSecret":true,"isEnabled":true,"description":null,"sortOrder":0},)"
      R"({"id":"v-plain","key":"host","value":{"kind":"plain","value":"h"},"isSecret":false,"isEnabled":true,"description":null,"sortOrder":1}],)"
      R"("environments":[{"id":"e","name":"E","sortOrder":0}],)"
      R"("environmentVariables":[{"id":"ev","environmentId":"e","key":"pw","value":{"kind":"secretRedacted"},"isSecret":true,"isEnabled":true,"description":null,"sortOrder":0}],)"
      R"("connections":[)"
      R"({"id":"ssh-pw","connectionType":"ssh","name":"A","host":"h","port":22,"config":{"kind":"ssh","username":"u","authMethod":"password"}},)"
      R"({"id":"ssh-key","connectionType":"ssh","name":"B","host":"h","port":22,"config":{"kind":"ssh","username":"u","authMethod":"private-key"}},)"
      R"({"id":"pg","connectionType":"database","name":"P","host":"h","port":5432,"config":{"kind":"database","driver":"postgres","databaseName":"d","username":"u","sslMode":null,"readOnly":false}},)"
      R"({"id":"lite","connectionType":"database","name":"L","host":null,"port":null,"config":{"kind":"database","driver":"sqlite","databaseName":null,"username":null,"sslMode":null,"readOnly":false}}],)"
      R"("collections":[{"id":"c1","name":"C","description":null}],)"
      R"("requests":[)" +
      with(kRequest,
           R"({"url":"https://api.test/?k=%3CREDACTED%3E","authJson":"{\"token\":\"<redacted>\",\"type\":\"bearer\"}",)"
           R"("headers":[{"key":"X-Key","value":"<redacted>","enabled":true}]})") +
      "]}");
}

// The value comes before field and pointer here, unlike in BackupSecret, so that kinds other than
// api-secret can leave the last two empty. An API slot names them all: secret("api-secret",
// {"r1"}, "tok", "auth", "/token") is the value tok for the token member of r1's auth.
BackupSecret secret(std::string kind, std::vector<std::string> targets, std::string_view value = "s3cret",
                    std::string_view field = "", std::string_view pointer = "") {
  // Aggregate initialization goes by position: kind, targets, field, pointer, value. The three
  // text members share a type, so a swapped pair would still compile and put the secret value into
  // the field or pointer.
  return BackupSecret{std::move(kind), std::move(targets), secret_text(field), secret_text(pointer),
                      secret_text(value)};
}

TEST(WorkspaceBundleExportSecrets, ChecksEverySecretAgainstItsRecord) {
  struct Case {
    const char* name;
    std::vector<BackupSecret> secrets;
    bool ok;
  };
  // Sits exactly on the limit. The cases use it once as it is and once with a single byte added,
  // so a change from "at most" to "less than" in the check fails one of them.
  const std::string max_value(kMaxSecretBytes, 'x');
  // A refused case should be valid apart from the rule it tests. All refusals here give the same
  // word, so a second mistake in a row would hide whether the intended rule still works.
  const std::vector<Case> cases = {
      {"no secrets", {}, true},
      {"every kind on its record",
       {secret("workspace-variable", {"v-secret"}), secret("environment-variable", {"ev"}),
        secret("ssh-password", {"ssh-pw"}), secret("ssh-key-passphrase", {"ssh-key"}),
        secret("database-password", {"pg"}), secret("api-secret", {"r1"}, "https://u", "url"),
        secret("api-secret", {"r1"}, "tok", "auth", "/token"),
        secret("api-secret", {"r1"}, "k", "headers", "/0/value")},
       true},
      {"a value of exactly 1 MiB", {secret("workspace-variable", {"v-secret"}, max_value)}, true},
      {"a value one byte over 1 MiB", {secret("workspace-variable", {"v-secret"}, max_value + "x")}, false},
      {"an empty value", {secret("workspace-variable", {"v-secret"}, "")}, false},
      {"no target", {secret("workspace-variable", {})}, false},
      {"a variable that is not secret", {secret("workspace-variable", {"v-plain"})}, false},
      {"an unknown target", {secret("workspace-variable", {"nope"})}, false},
      {"a field on a plain kind", {secret("ssh-password", {"ssh-pw"}, "s", "url")}, false},
      {"a pointer on a plain kind", {secret("ssh-password", {"ssh-pw"}, "s", "", "/a")}, false},
      {"password secret of a key connection", {secret("ssh-password", {"ssh-key"})}, false},
      {"database password of a SQLite connection", {secret("database-password", {"lite"})}, false},
      {"database password of an SSH connection", {secret("database-password", {"ssh-pw"})}, false},
      {"an unknown kind", {secret("api-key", {"pg"})}, false},
      {"the same target twice", {secret("database-password", {"pg", "pg"})}, false},
      {"two kinds on one connection",
       {secret("ssh-password", {"ssh-pw"}), secret("ssh-key-passphrase", {"ssh-pw"})},
       false},
      {"the body field", {secret("api-secret", {"r1"}, "s", "body", "")}, false},
      {"a url secret with a pointer", {secret("api-secret", {"r1"}, "s", "url", "/0")}, false},
      {"an auth pointer to no marker", {secret("api-secret", {"r1"}, "s", "auth", "/type")}, false},
      {"a header pointer to the key", {secret("api-secret", {"r1"}, "s", "headers", "/0/key")}, false},
      {"the same slot twice",
       {secret("api-secret", {"r1"}, "a", "auth", "/token"), secret("api-secret", {"r1"}, "b", "auth", "/token")},
       false},
  };
  for (const Case& c : cases) {
    // A fresh bundle for each case keeps the cases independent of each other and of their order.
    BackupPayload payload{secrets_bundle(), c.secrets};
    EXPECT_EQ(word_of(backup::validate_secrets(payload)), c.ok ? "ok" : "WORKSPACE_BUNDLE_INVALID") << c.name;
  }

  // A raw marker counts only written exactly; a later record with the same id may qualify.
  auto bundle = secrets_bundle();
  // Upper case is accepted in the percent-encoded form that secrets_bundle() uses, but the raw
  // form has to be the lower-case <redacted>. This URL therefore counts as having no slot to fill,
  // and the url secret is refused.
  bundle.requests[0].url = "https://api.test/?k=<REDACTED>";
  EXPECT_FALSE(backup::validate_secrets({bundle, {secret("api-secret", {"r1"}, "u", "url")}}));
  // The copy keeps the id r1, so two requests now share it and the first still does not qualify.
  // Acceptance below proves that the lookup goes on past the first record with a matching id.
  auto second = bundle.requests[0];
  second.url = "https://api.test/?k=<redacted>";
  bundle.requests.push_back(second);
  EXPECT_TRUE(backup::validate_secrets({bundle, {secret("api-secret", {"r1"}, "u", "url")}}));
}

// An empty view still sets the password, to zero bytes. That differs from leaving it unset:
// decoding an envelope then answers UNLOCK_FAILED rather than PASSWORD_REQUIRED.
WorkspaceBundleOptions with_password(std::string_view password) {
  WorkspaceBundleOptions options;
  options.password = secrets::SecureBytes(password.begin(), password.end());
  return options;
}

// Seals the payload without calling validate_secrets, so tests can build envelopes that unlock
// correctly but hold a bundle or secret that decode must refuse.
std::string sealed(const BackupPayload& payload) {
  // The span handed to encrypt only borrows these bytes, so they stay in a named local until the
  // call is done.
  const auto bytes = schema::write_backup_payload(payload);
  auto envelope = secrets::backup::encrypt(std::span<const std::uint8_t>(bytes.data(), bytes.size()), kPassword);
  EXPECT_TRUE(envelope);
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // above and an empty string is returned instead of dereferencing a failed result.
  return envelope ? *envelope : std::string();
}

TEST(WorkspaceBundleExportDecode, ReadsBothFormsAndRefusesWithTheRightWord) {
  const WorkspaceBundleOptions none;
  const WorkspaceBundleOptions password = with_password(kPassword);
  const WorkspaceBundleOptions empty = with_password("");

  // Plain text decodes to a payload without secrets, password or not.
  auto plain = backup::decode(bundle_text(), password);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->secrets.empty());
  EXPECT_EQ(plain->bundle.workspace.id, "w");

  // An envelope opens with its password and keeps its secrets; every other case is refused.
  BackupPayload payload{secrets_bundle(), {secret("database-password", {"pg"}, "pg-canary")}};
  // The canary sits on the postgres record, a valid target, so this envelope passes the secret
  // checks as well as the unlock. The first two refused cases reuse it with other options, which
  // leaves the password as the sole difference.
  const std::string envelope = sealed(payload);
  auto opened = backup::decode(envelope, password);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->secrets.size(), 1U);
  EXPECT_EQ(view(opened->secrets[0].value), "pg-canary");

  BackupPayload version_one = payload;
  version_one.bundle.version = 1;
  // The record lite exists, but it is a SQLite connection and cannot take a database password. The
  // refusal thus comes from checking the secrets after decryption, not from the envelope.
  BackupPayload bad_secret{secrets_bundle(), {secret("database-password", {"lite"})}};
  const struct {
    const char* name;
    std::string text;
    // A reference, so the three option objects above must outlive this array. They are named
    // locals for that reason; a temporary passed here would need its lifetime thought through.
    const WorkspaceBundleOptions& options;
    std::string_view word;
  } refused[] = {
      {"an envelope without password", envelope, none, "WORKSPACE_BUNDLE_PASSWORD_REQUIRED"},
      {"an empty password", envelope, empty, "WORKSPACE_BUNDLE_UNLOCK_FAILED"},
      {"only the format member, no password", R"({"format":"ostrel-workspace-encrypted"})", none,
       "WORKSPACE_BUNDLE_PASSWORD_REQUIRED"},
      {"only the format member", R"({"format":"ostrel-workspace-encrypted"})", password,
       "WORKSPACE_BUNDLE_UNLOCK_FAILED"},
      {"a version 1 payload", sealed(version_one), password, "WORKSPACE_BUNDLE_INVALID"},
      {"a secret without its record", sealed(bad_secret), password, "WORKSPACE_BUNDLE_INVALID"},
      {"plain text over 32 MiB", std::string(kMaxPlainTextBytes + 1, ' '), none, "WORKSPACE_BUNDLE_TOO_LARGE"},
      {"any text over 48 MiB", std::string(kMaxTextBytes + 1, ' '), password, "WORKSPACE_BUNDLE_INVALID"},
  };
  // The two oversized texts are nothing but blanks and would fail as JSON anyway. The TOO_LARGE
  // word for the first therefore shows that its size is judged before its content.
  for (const auto& c : refused) EXPECT_EQ(word_of(backup::decode(c.text, c.options)), c.word) << c.name;
}

TEST(WorkspaceBundleExportApiFields, CollectsRedactedStringsAndMarksSlots) {
  // Pairs with the redacted view below. A string is collected where the view shows the marker and
  // the live value is a real secret: s1 and s2 qualify, while the template {{token}}, the empty
  // string, the number and the unchanged s3 do not.
  auto live = core::json::parse(R"({"a/b~c":"s1","list":["{{token}}","s2",""],"n":1,"same":"s3"})");
  auto shown =
      core::json::parse(R"({"a/b~c":"<redacted>","list":["<redacted>","<redacted>","<redacted>"],"n":1,"same":"s3"})");
  ASSERT_TRUE(live && shown);
  std::vector<BackupSecret> out;
  api_fields::collect_api_secrets("r1", "auth", "", *live, *shown, out);
  ASSERT_EQ(out.size(), 2U);
  // JSON Pointer writes ~ as ~0 and / as ~1, so the key a/b~c becomes a~1b~0c. Unescaped, its
  // slash would read as a step into a nested member.
  EXPECT_EQ(view(out[0].pointer), "/a~1b~0c");
  EXPECT_EQ(view(out[0].value), "s1");
  // The index is the position in the live array, not among the collected strings: s2 stays at 1
  // although the template at 0 was skipped.
  EXPECT_EQ(view(out[1].pointer), "/list/1");
  EXPECT_EQ(out[1].kind, "api-secret");
  EXPECT_EQ(out[1].targets, std::vector<std::string>{"r1"});
  EXPECT_EQ(view(out[1].field), "auth");

  // The calls below change this one record in turn, so their order matters; the step that ruins
  // auth_json comes last.
  auto record = secrets_bundle().requests[0];
  ASSERT_TRUE(api_fields::mark_api_slot_ready(record, "auth", "/token"));
  EXPECT_EQ(record.auth_json, R"({"token":"restored","type":"bearer"})");
  ASSERT_TRUE(api_fields::mark_api_slot_ready(record, "headers", "/0/value"));
  EXPECT_EQ(record.headers[0].value, "restored");
  // A URL is replaced whole, so the pointer plays no part. The replacement must not show a
  // redaction mark itself, or the slot would still look unfilled.
  ASSERT_TRUE(api_fields::mark_api_slot_ready(record, "url", "/ignored"));
  EXPECT_EQ(record.url, api_fields::kRestoredUrl);
  EXPECT_FALSE(safety::shows_redaction_mark(record.url));
  EXPECT_EQ(word_of(api_fields::mark_api_slot_ready(record, "body", "")), "WORKSPACE_BUNDLE_INVALID");
  EXPECT_EQ(word_of(api_fields::mark_api_slot_ready(record, "query", "/0/value")), "WORKSPACE_BUNDLE_INVALID");
  // A row that no longer reads back (its enabled flag turned into text) is a serialization error.
  auto reread = api_fields::mark_api_slot_ready(record, "headers", "/0/enabled");
  ASSERT_FALSE(reread);
  EXPECT_EQ(reread.error().code(), "SERIALIZATION_ERROR");
  record.auth_json = "not json";
  EXPECT_EQ(api_fields::mark_api_slot_ready(record, "auth", "/token").error().code(), "SERIALIZATION_ERROR");
}

TEST(WorkspaceBundleExportFileName, SuggestsASafeName) {
  const std::string letters(300, 'a');
  // 179 ASCII bytes then a two-byte character: the character would pass 180 bytes.
  const std::string crossing = std::string(179, 'b') + "\u00e9tail";
  // A separator adds a hyphen only if the name does not already end in one, while typed hyphens
  // are kept. For "a -- b" the first space gives "a-", the two hyphens "a---", and the last space
  // nothing, so "a---b". Names that trim to nothing, and reserved Windows device names with or
  // without an extension, fall back to "workspace"; COM10 and console are not reserved.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"  My Workspace \t", "My-Workspace"},
      {"a/b:c", "a-b-c"},
      {"a -- b", "a---b"},
      {"x\u00a0\u3000y\u0085z", "x-y-z"},
      {"...", "workspace"},
      {" /:* ", "workspace"},
      {"", "workspace"},
      {"con.txt", "workspace"},
      {"LPT3", "workspace"},
      {"com\u00b9", "workspace"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"-.Team.-", "Team"},
      {"caf\u00e9 \u00fcber", "caf\u00e9-\u00fcber"},
      {letters, std::string(180, 'a')},
      {crossing, std::string(179, 'b')},
  };
  for (const auto& c : cases) {
    // The suffix is added after the cut, so the 180-byte limit covers the stem alone. The
    // 300-letter name ends up as 180 + 22 = 202 bytes.
    EXPECT_EQ(filename::suggested_file_name(c.name), c.expected + ".ostrel-workspace.json") << c.name;
  }
}

}  // namespace
}  // namespace ostrel::bus::workspace_bundle::testing
