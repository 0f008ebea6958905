/*
 * Checks the text rules that the secret store builds on, with no keychain needed. The reference
 * tests run make_ref and parse_ref on in-memory stores, which serve only to supply a service name.
 * The segment, label and named-key tests feed raw input to free functions and compare either the
 * cleaned value or the exact error text. The record tests then send the command structs through
 * JSON and back, where values are kept as given. Most tests walk a table of cases, so a new rule
 * usually means a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace ostrel::secrets {
namespace {

using core::AppError;
using core::ErrorKind;

// The kind is checked with EXPECT, so a wrong kind fails the running test but the text is still
// returned, and the caller's comparison reports its own mismatch too.
std::string validation_text(const core::AppError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::Validation);
  return e.text();
}

TEST(CredentialRef, ParsesValidReferences) {
  const SecretStore store = SecretStore::in_memory("ostrel");
  struct Case {
    std::string ref;
    std::string workspace_id;
    std::string kind;
  };
  // The id has no column because the expected value is built from workspace id and kind alone. In
  // the second row the first three colons end "ostrel", "ws" and "database-password", and
  // "id:with:colons" is left as the id.
  const std::vector<Case> cases = {
      {"ostrel:ws-1:ssh-password:0b5e7c1e-8d2f-4c1a-9a7e-3f1f2d6c9b10", "ws-1", "ssh-password"},
      // The id is everything after the third colon.
      {"ostrel:ws:database-password:id:with:colons", "ws", "database-password"},
      // Nothing is trimmed or checked beyond emptiness.
      {"ostrel: ws : kind with spaces :x", " ws ", " kind with spaces "},
      {"ostrel:\tws:k\x01:id", "\tws", "k\x01"},
      {"ostrel:ws:clé d'accès:1", "ws", "clé d'accès"},
  };
  for (const auto& c : cases) {
    auto parsed = store.parse_ref(c.ref);
    ASSERT_TRUE(parsed) << c.ref;
    // The braced value needs its own parentheses: without them the preprocessor would split the
    // macro's arguments at the comma inside the braces.
    EXPECT_EQ(*parsed, (ParsedCredentialRef{c.workspace_id, c.kind})) << c.ref;
  }
}

TEST(CredentialRef, RejectsInvalidReferences) {
  const SecretStore store = SecretStore::in_memory("ostrel");
  // Service comparison is exact, by case, by spaces and by full length. Three colons are not
  // enough on their own: ":::" has them, but its parts are empty.
  const std::vector<std::string> invalid = {
      "",
      "ostrel",
      "ostrel:ws:kind",  // two colons only
      "ostrel:ws:kind:",  // empty id
      "ostrel::kind:id",  // empty workspace id
      "ostrel:ws::id",  // empty kind
      "Ostrel:ws:kind:id",  // service differs in case
      " ostrel:ws:kind:id",  // leading space
      "ostrel :ws:kind:id",  // trailing space in the service
      "ostrel-test:ws:kind:id",  // another store's service
      ":ws:kind:id",
      ":::",
  };
  for (const auto& ref : invalid) {
    auto parsed = store.parse_ref(ref);
    ASSERT_FALSE(parsed) << ref;
    // Every row gives the same text, so a caller cannot learn from it which part was wrong.
    // message() is that text with the kind's prefix in front.
    EXPECT_EQ(validation_text(parsed.error()), "credential reference is invalid") << ref;
    EXPECT_EQ(parsed.error().message(), "validation error: credential reference is invalid");
  }
}

// Both stores get the same three parts, so the two references differ only in the service prefix,
// and that alone decides which store accepts them.
TEST(CredentialRef, ReferencesBelongToTheirStoreService) {
  const SecretStore test_store = SecretStore::in_memory("ostrel-test");
  const SecretStore real_store = SecretStore::in_memory("ostrel");
  const std::string test_ref = test_store.make_ref("ws", "ssh-password", "id");
  const std::string real_ref = real_store.make_ref("ws", "ssh-password", "id");
  EXPECT_EQ(test_ref, "ostrel-test:ws:ssh-password:id");
  EXPECT_EQ(real_ref, "ostrel:ws:ssh-password:id");
  EXPECT_TRUE(test_store.parse_ref(test_ref));
  EXPECT_TRUE(real_store.parse_ref(real_ref));
  EXPECT_FALSE(real_store.parse_ref(test_ref));
  EXPECT_FALSE(test_store.parse_ref(real_ref));
}

// Joining is not reversible for unchecked parts. "ostrel:w:s:k:i" would parse as workspace "w" and
// kind "s", with "k:i" as the id, so parts have to go through normalize_segment before they are
// joined.
TEST(CredentialRef, MakeRefJoinsPartsUnchecked) {
  const SecretStore store = SecretStore::in_memory("ostrel");
  EXPECT_EQ(store.make_ref("", "", ""), "ostrel:::");
  EXPECT_EQ(store.make_ref("w:s", "k", "i"), "ostrel:w:s:k:i");
}

TEST(NormalizeSegment, CleansOrRejects) {
  struct Case {
    std::string input;
    std::string expected;  // the cleaned value, or the error text
    bool ok;
  };
  // Trimming comes before the character check: a value of only U+2028, U+00A0 and a tab is
  // reported as empty, while a tab between letters is reported as a control character. The NUL row
  // passes a length of 3 because the literal would otherwise end at the NUL, and the \x7f row is
  // split in two because "b" would be read as a further hex digit.
  const std::vector<Case> cases = {
      {"  ws-1  ", "ws-1", true},
      {"\u00a0\u3000ws\u2003\n", "ws", true},  // Unicode white space at both ends
      {"inner space ok", "inner space ok", true},
      {"Clé-Ünïcode", "Clé-Ünïcode", true},
      {"\u200bzero-width", "\u200bzero-width", true},  // U+200B is not white space
      {"", "workspace id cannot be empty", false},
      {"   ", "workspace id cannot be empty", false},
      {"\u2028\u00a0\t", "workspace id cannot be empty", false},
      {"a:b", "workspace id cannot contain separators or control characters", false},
      {"a\tb", "workspace id cannot contain separators or control characters", false},
      {"a\nb", "workspace id cannot contain separators or control characters", false},
      {std::string("a\0b", 3), "workspace id cannot contain separators or control characters", false},
      {"a\x7f"
       "b",
       "workspace id cannot contain separators or control characters", false},
      {"a\u0085b", "workspace id cannot contain separators or control characters", false},  // C1 (NEL) inside
      {"a\u009fb", "workspace id cannot contain separators or control characters", false},
      {"a\u00a0b", "a\u00a0b", true},  // U+00A0 is not a control character
  };
  for (const auto& c : cases) {
    auto r = normalize_segment(c.input, "workspace id");
    if (c.ok) {
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(validation_text(r.error()), c.expected) << c.input;
    }
  }
  // A second field name shows that the error text starts with the name passed in, not with a fixed
  // one.
  auto kind = normalize_segment("a:b", "credential kind");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(), "credential kind cannot contain separators or control characters");
}

// 120 Cyrillic letters take 240 bytes in UTF-8 and still fit the limit of 120, while 121 emoji are
// one character too many.
TEST(NormalizeLabel, CountsCharactersNotBytes) {
  const std::string ascii120(120, 'a');
  std::string cyrillic120;
  for (int i = 0; i < 120; ++i) cyrillic120 += "ж";
  std::string emoji121;
  for (int i = 0; i < 121; ++i) emoji121 += "😀";

  EXPECT_EQ(normalize_label(ascii120).value(), ascii120);
  // The length is counted after trimming: the input has 2 + 120 + 1 = 123 characters, of which 120
  // remain.
  EXPECT_EQ(normalize_label("  " + ascii120 + "\u3000").value(), ascii120);
  EXPECT_EQ(normalize_label(cyrillic120).value(), cyrillic120);
  // Unlike a segment, a label may hold a colon, since it is not part of the reference.
  EXPECT_EQ(normalize_label(" label: with colon ").value(), "label: with colon");
  // A label is one line: no control character, no line or paragraph separator.
  for (const std::string& broken :
       {std::string("a\tb"), std::string("a\r\nb"), std::string("a\x1b[1m"), std::string("a\x7f"),
        std::string("a\xc2\x85"
                    "b"),
        std::string("a\xe2\x80\xa8"
                    "b")}) {
    // The byte pairs and triples above are UTF-8 for U+0085 and U+2028. Both count as white space
    // at the ends of a value, so they are placed inside the text, where trimming cannot remove
    // them.
    auto r = normalize_label(broken);
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(validation_text(r.error()), "credential label cannot contain control characters");
  }

  for (const std::string& too_long : {ascii120 + "b", emoji121}) {
    auto r = normalize_label(too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(validation_text(r.error()), "credential label must be 120 characters or fewer");
  }
  // U+2029 would be refused inside a label, but here trimming removes it first and the label
  // counts as empty.
  for (const std::string& blank : {std::string(), std::string(" \t\u2029")}) {
    auto r = normalize_label(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(validation_text(r.error()), "credential label cannot be empty");
  }
}

// The account is "named:", the trimmed scope, a colon and the key. Neither segment may contain a
// colon, so two different pairs cannot produce the same account.
TEST(NamedSecretKey, BuildsAccountsScopeFirst) {
  EXPECT_EQ(named_secret_storage_key(" telemetry ", "anonymous-installation-id").value(),
            "named:telemetry:anonymous-installation-id");
  EXPECT_EQ(named_secret_storage_key("ostrel-auth", "login-key").value(), "named:ostrel-auth:login-key");

  struct Case {
    std::string scope, key, error;
  };
  // The scope is judged completely before the key is looked at: with "a:b" and an empty key, the
  // error is about the scope.
  const std::vector<Case> cases = {
      {"", "", "named secret scope cannot be empty"},
      {" ", "k", "named secret scope cannot be empty"},
      {"a:b", "", "named secret scope cannot contain separators or control characters"},
      {"scope", "", "named secret key cannot be empty"},
      {"scope", "k:x", "named secret key cannot contain separators or control characters"},
  };
  for (const auto& c : cases) {
    auto r = named_secret_storage_key(c.scope, c.key);
    ASSERT_FALSE(r) << c.scope << "/" << c.key;
    EXPECT_EQ(validation_text(r.error()), c.error);
  }
}

// The account level reports a missing item as "credential". This mapping rewords that for named
// secrets and must hand back every other error unchanged, so that a locked store is not taken for
// an absent secret.
TEST(NamedSecretError, MapsOnlyNotFound) {
  const AppError mapped = named_secret_error(AppError::not_found("credential"));
  EXPECT_EQ(mapped.kind(), ErrorKind::NotFound);
  EXPECT_EQ(mapped.message(), "not found: named secret");

  const AppError config = AppError::config("secret store lock poisoned");
  EXPECT_EQ(named_secret_error(config), config);
  const AppError validation = AppError::validation("named secret key cannot be empty");
  EXPECT_EQ(named_secret_error(validation), validation);
}

// ---------------------------------------------------------------- command records

TEST(CredentialRecords, MetadataIsWrittenInDeclaredOrder) {
  // The whole JSON text is compared, which fixes the camelCase names and the field order as well
  // as the values.
  const core::models::CredentialMetadata m{"ws", "ssh-password", "Prod box", "ostrel:ws:ssh-password:1"};
  EXPECT_EQ(
      core::models::to_json_text(m),
      R"({"workspaceId":"ws","kind":"ssh-password","label":"Prod box","credentialRef":"ostrel:ws:ssh-password:1"})");
  auto back = core::models::from_json_text<core::models::CredentialMetadata>(core::models::to_json_text(m));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(CredentialRecords, InputReadersKeepValuesAndReportErrors) {
  using core::models::CredentialCreateInput;
  using core::models::CredentialInspectInput;
  using core::models::CredentialRotateInput;
  using core::models::from_json_text;

  // Reading neither trims nor validates, and the unknown field "extra" is ignored. Cleaning the
  // workspace id is left to the store, and the secret keeps its spaces.
  auto create = from_json_text<CredentialCreateInput>(
      R"({"workspaceId":" ws ","kind":"k","label":"l","secret":"  s  ","extra":1})");
  ASSERT_TRUE(create) << create.error().message;
  EXPECT_EQ(create->workspace_id, " ws ");
  EXPECT_EQ(create->secret, "  s  ");

  // A record may also come as an array, whose elements fill the fields in declared order.
  auto positional = from_json_text<CredentialRotateInput>(R"(["ws","ostrel:ws:k:1","new"])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->credential_ref, "ostrel:ws:k:1");
  EXPECT_EQ(positional->secret, "new");

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> create_cases = {
      {R"({"workspaceId":"ws","kind":"k","label":"l"})", "missing field `secret`"},
      {R"({"workspaceId":"ws","kind":"k","label":"l","secret":5})", "invalid type: integer `5`, expected a string"},
      {R"({"workspaceId":"ws","workspaceId":"x","kind":"k","label":"l","secret":"s"})",
       "duplicate field `workspaceId`"},
      {R"("text")", "invalid type: string \"text\", expected struct CredentialCreateInput"},
      {R"(["ws","k"])", "invalid length 2, expected struct CredentialCreateInput with 4 elements"},
  };
  for (const auto& c : create_cases) {
    auto r = from_json_text<CredentialCreateInput>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start of the message is compared, so whatever the reader appends after it is not
    // fixed by this test.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << " -> " << r.error().message;
  }
  auto inspect = from_json_text<CredentialInspectInput>(R"(["ws"])");
  ASSERT_FALSE(inspect);
  EXPECT_TRUE(
      inspect.error().message.starts_with("invalid length 1, expected struct CredentialInspectInput with 2 elements"))
      << inspect.error().message;
}

}  // namespace
}  // namespace ostrel::secrets
