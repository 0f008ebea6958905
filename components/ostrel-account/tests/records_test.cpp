/*
 * Checks the account records: the rules for single values, reading from JSON, validation, writing
 * back and the error texts. Reading and validating are separate steps, and the tests keep them
 * apart: a record may read well and still fail validate(). The small helpers build JSON texts and
 * turn a read into one string, so that tables can compare whole outputs or exact error messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ostrel/account/records.hpp"

namespace ostrel::account {
namespace {

// Text that is not JSON marks the test as failed but does not stop it; the caller then goes on
// with a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The extra fields are pasted in just before "devices", so they must be empty or end with a comma.
std::string profile(std::string_view extra_fields,
                    std::string_view device = R"({"id":"d1","name":"Laptop","platform":"linux","revoked":false})") {
  return std::string(R"({"id":"acc-1","email":"a@example.test",)") + std::string(extra_fields) + R"("devices":[)" +
         std::string(device) + "]}";
}

TEST(AccountRecords, ValueRules) {
  struct Case {
    std::string text;
    bool bounded;
    bool url_safe;
  };
  const std::string token(43, 'A');
  // A bounded value has 1 to 128 characters and no whitespace or control characters, including
  // those outside ASCII such as U+00A0 and U+0085. A URL-safe value is stricter: exactly 43
  // characters of the base64url alphabet. The token cut to 42 plus "=" or "+" has the right length
  // but a wrong character, and the token plus "A" has 44; the last row is 21 + 22 = 43.
  const Case cases[] = {
      {"word_with_underscores", true, false},
      {"", false, false},
      {std::string(128, 'x'), true, false},
      {std::string(129, 'x'), false, false},
      {"two words", false, false},
      {"tab\there", false, false},
      {"nbsp\u00a0here", false, false},
      {"ctl\u0085", false, false},
      {token, true, true},
      {token.substr(0, 42) + "=", true, false},
      {token.substr(0, 42) + "+", true, false},
      {token + "A", true, false},
      {std::string(21, '-') + std::string(22, '_'), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_bounded_value(c.text), c.bounded);
    EXPECT_EQ(is_url_safe_value(c.text), c.url_safe);
  }
}

TEST(AccountRecords, ProfileValidation) {
  struct Case {
    std::string json;
    bool valid;
  };
  const std::string long_url = "https://cdn.example.test/" + std::string(2048 - 25, 'a');
  // The limits are tested on both sides: 100 and 101 characters for the username, 200 and 201 for
  // the display name. Blank text is refused although it is within the length, and an avatar must
  // be an https URL without user info or a leading space.
  const Case cases[] = {
      {profile(""), true},
      {profile(R"("username":")" + std::string(100, 'u') + R"(",)"), true},
      {profile(R"("username":")" + std::string(101, 'u') + R"(",)"), false},
      {profile(R"("displayName":")" + std::string(200, 'n') + R"(",)"), true},
      {profile(R"("displayName":")" + std::string(201, 'n') + R"(",)"), false},
      {profile(R"("username":"   ",)"), false},
      {profile(R"("avatarUrl":"https://cdn.example.test/a/b.png",)"), true},
      {profile(R"("avatarUrl":"http://cdn.example.test/a.png",)"), false},
      {profile(R"("avatarUrl":" https://cdn.example.test/a.png",)"), false},
      {profile(R"("avatarUrl":"https://me@cdn.example.test/a.png",)"), false},
      {profile(R"("avatarUrl":")" + long_url + R"(",)"), true},
      {profile(R"("avatarUrl":")" + long_url + R"(a",)"), false},
      {profile("", R"({"id":"d1","name":"Laptop","platform":"","revoked":false})"), false},
      {R"({"id":" ","email":"a@example.test","devices":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto summary = json::read_as<AccountSummary>(parse(c.json));
    // Every row must be readable, the invalid ones too, so that a refusal can only come from
    // validate().
    ASSERT_TRUE(summary) << summary.error().message;
    auto r = summary->validate();
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) EXPECT_EQ(r.error().code(), "invalid_api_response");
  }
  // Display names count scalar values, not bytes.
  AccountSummary accented = *json::read_as<AccountSummary>(parse(profile("")));
  // The assignment gives the optional a value; the loop below appends through it and needs one to
  // be there.
  accented.display_name = "";
  // Each é takes two bytes in UTF-8, so the name has 200 characters but 400 bytes; a limit on
  // bytes would refuse it.
  for (int i = 0; i < 200; ++i) accented.display_name->append("\u00e9");
  EXPECT_TRUE(accented.validate());
}

TEST(AccountRecords, ReadingAndWriting) {
  // Absent optionals come back as null; unknown keys are ignored.
  auto summary = json::read_as<AccountSummary>(parse(profile(R"("plan":"pro",)")));
  ASSERT_TRUE(summary);
  EXPECT_EQ(json::to_string(to_json(*summary)),
            R"({"id":"acc-1","email":"a@example.test","username":null,"displayName":null,"avatarUrl":null,)"
            R"("devices":[{"id":"d1","name":"Laptop","platform":"linux","lastSeenAt":null,"revoked":false}]})");
  // Unreadable: a device without "revoked", a wrong type, a timestamp that is not RFC 3339.
  for (std::string text :
       {profile("", R"({"id":"d1","name":"L","platform":"linux"})"), profile(R"("username":5,)"),
        profile("", R"({"id":"d1","name":"L","platform":"linux","revoked":false,"lastSeenAt":"yesterday"})"),
        std::string(R"(["acc-1","a@example.test",null,null,null,[]])")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::read_as<AccountSummary>(parse(text)));
  }

  EXPECT_EQ(json::to_string(to_json(AccountState{SignedOut{}})), R"({"kind":"signedOut"})");
  EXPECT_EQ(json::to_string(to_json(AccountState{SigningIn{}})), R"({"kind":"signingIn"})");
  // The first 42 characters end right after the profile's id, so the rest of the profile is not
  // compared again.
  EXPECT_EQ(json::to_string(to_json(AccountState{SignedIn{*summary}})).substr(0, 42),
            R"({"kind":"signedIn","profile":{"id":"acc-1")");
}

TEST(AccountRecords, Sessions) {
  const std::string token(43, 'T');
  auto session = json::read_as<DesktopSession>(parse(
      R"({"sessionToken":")" + token + R"(","expiresAt":"2030-01-02T03:04:05+02:00","account":)" + profile("") + "}"));
  ASSERT_TRUE(session);
  // 03:04:05 at offset +02:00 is 01:04:05 UTC, the same instant as the session's expiry.
  auto expiry = *core::time::parse_rfc3339("2030-01-02T01:04:05Z");
  EXPECT_TRUE(session->validate_at({expiry.seconds - 1, 0}));
  // The expiry instant itself is already too late; one second earlier still passes.
  EXPECT_EQ(session->validate_at(expiry).error().code(), "invalid_api_response");
  DesktopSession bad_token = *session;
  // One more character makes 44, which breaks the token rule. The time used below is before the
  // expiry, so the token is the only reason left for the failure.
  bad_token.session_token += "x";
  EXPECT_FALSE(bad_token.validate_at({expiry.seconds - 1, 0}));

  StoredSession stored = session->stored_session();
  // The expiry is written with the offset it was read with, not converted to UTC.
  EXPECT_EQ(json::to_string(to_json(stored)),
            R"({"sessionToken":")" + token + R"(","expiresAt":"2030-01-02T03:04:05+02:00"})");
  // The same instant in another offset is the same session.
  auto utc =
      json::read_as<StoredSession>(parse(R"({"sessionToken":")" + token + R"(","expiresAt":"2030-01-02T01:04:05Z"})"));
  ASSERT_TRUE(utc);
  // Equality goes by the instant, though the two expiry texts differ.
  EXPECT_EQ(*utc, stored);
  // The limit is the same as in validate_at: not expired one second before, expired at the instant
  // and after it.
  EXPECT_FALSE(stored.is_expired_at({expiry.seconds - 1, 0}));
  EXPECT_TRUE(stored.is_expired_at(expiry));
  EXPECT_TRUE(stored.is_expired_at({expiry.seconds + 1, 0}));
  EXPECT_FALSE(json::read_as<StoredSession>(parse(R"({"sessionToken":")" + token + R"("})")));
}

// The written text of a record read from `text`, or the reader's error.
template <class T>
std::string read_back(const std::string& text) {
  auto r = json::read_as<T>(parse(text));
  if (!r) return "error: " + r.error().message;
  // A type without a to_json overload gives just "ok", as the DesktopSession rows expect. The test
  // is made at compile time, so the call to to_json is not compiled for such a type.
  if constexpr (requires { to_json(*r); }) {
    return json::to_string(to_json(*r));
  } else {
    return "ok";
  }
}

TEST(AccountRecords, FormsOfFullSparseAndBadRecords) {
  const std::string token(43, 'T');
  const std::string device = R"({"id":"d1","name":"L","platform":"linux","lastSeenAt":"2030-01-02T03:04:05+02:00",)"
                             R"("revoked":true})";
  const std::string full = R"({"id":"a","email":"e","username":"u","displayName":"D","avatarUrl":"https://x.test/a",)"
                           R"("devices":[)" +
                           device + "]}";
  // Absent and null "lastSeenAt" both come back as null, and the unknown key "extra" is dropped.
  // The messages are compared in full: a wrong JSON type reads "invalid type", while a string that
  // is not a timestamp reads "invalid value".
  const std::vector<std::pair<std::string, std::string>> devices = {
      {device, "{\"id\":\"d1\",\"name\":\"L\",\"platform\":\"linux\",\"lastSeenAt\":\"2030-01-02T03:04:05+02:00\","
               "\"revoked\":true}"},
      {R"({"id":"d1","name":"L","platform":"linux","revoked":false,"extra":1})",
       "{\"id\":\"d1\",\"name\":\"L\",\"platform\":\"linux\",\"lastSeenAt\":null,\"revoked\":false}"},
      {R"({"id":"d1","name":"L","platform":"linux","lastSeenAt":null,"revoked":false})",
       "{\"id\":\"d1\",\"name\":\"L\",\"platform\":\"linux\",\"lastSeenAt\":null,\"revoked\":false}"},
      {R"({"name":"L","platform":"linux","revoked":false})", "error: missing field `id`"},
      {R"({"id":1,"name":"L","platform":"linux","revoked":false})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"d1","name":"L","platform":"linux","revoked":"no"})",
       "error: invalid type: string \"no\", expected a boolean"},
      {R"({"id":"d1","name":"L","platform":"linux","revoked":false,"lastSeenAt":5})",
       "error: invalid type: integer `5`, expected an RFC 3339 timestamp"},
      {R"({"id":"d1","name":"L","platform":"linux","revoked":false,"lastSeenAt":"soon"})",
       "error: invalid value: string \"soon\", expected an RFC 3339 timestamp"},
      {R"(["d1","L","linux",null,false])", "error: invalid type: sequence, expected struct DeviceSummary"},
      {R"("d1")", "error: invalid type: string \"d1\", expected struct DeviceSummary"},
  };
  for (const auto& [text, expected] : devices) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_back<DeviceSummary>(text), expected);
  }
  // The optional fields may be absent or null, but a value of the wrong type is still an error, as
  // with "avatarUrl":false. "devices" is required even when it is empty. A fault inside a device
  // surfaces with the device's own message: {"id":"d1"} reports the missing "name", the first
  // required field it lacks.
  const std::vector<std::pair<std::string, std::string>> accounts = {
      {full, "{\"id\":\"a\",\"email\":\"e\",\"username\":\"u\",\"displayName\":\"D\",\"avatarUrl\":\"https://x.test/"
             "a\",\"devices\":[{\"id\":\"d1\",\"name\":\"L\",\"platform\":\"linux\",\"lastSeenAt\":\"2030-01-02T03:04:"
             "05+02:00\",\"revoked\":true}]}"},
      {R"({"id":"a","email":"e","devices":[]})",
       "{\"id\":\"a\",\"email\":\"e\",\"username\":null,\"displayName\":null,\"avatarUrl\":null,\"devices\":[]}"},
      {R"({"id":"a","email":"e","username":null,"devices":[]})",
       "{\"id\":\"a\",\"email\":\"e\",\"username\":null,\"displayName\":null,\"avatarUrl\":null,\"devices\":[]}"},
      {R"({"id":"a","devices":[]})", "error: missing field `email`"},
      {R"({"id":"a","email":"e"})", "error: missing field `devices`"},
      {R"({"id":"a","email":"e","avatarUrl":false,"devices":[]})",
       "error: invalid type: boolean `false`, expected a string"},
      {R"({"id":"a","email":"e","devices":[{"id":"d1"}]})", "error: missing field `name`"},
      {R"({"id":"a","email":"e","devices":{}})", "error: invalid type: map, expected a sequence"},
  };
  for (const auto& [text, expected] : accounts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_back<AccountSummary>(text), expected);
  }
  // A date without a time is no timestamp, and null does not stand for a missing expiry, since
  // that field is not optional.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {R"({"sessionToken":")" + token + R"(","expiresAt":"2030-01-02T03:04:05+02:00"})",
       "{\"sessionToken\":\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",\"expiresAt\":\"2030-01-02T03:04:05+02:"
       "00\"}"},
      {R"({"sessionToken":")" + token + R"(","expiresAt":"2030-01-02"})",
       "error: invalid value: string \"2030-01-02\", expected an RFC 3339 timestamp"},
      {R"({"sessionToken":5,"expiresAt":"2030-01-02T03:04:05Z"})",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"expiresAt":"2030-01-02T03:04:05Z"})", "error: missing field `sessionToken`"},
      {R"({"sessionToken":"t","expiresAt":null})", "error: invalid type: null, expected an RFC 3339 timestamp"},
  };
  for (const auto& [text, expected] : stored) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_back<StoredSession>(text), expected);
  }
  // "account" stands before "expiresAt" here, or after it elsewhere in this test file, and both
  // orders read. The one-letter token reads as well, because its length is a matter for validation
  // and not for reading. A fault in the nested account is reported as the account's own.
  const std::vector<std::pair<std::string, std::string>> desktop = {
      {R"({"sessionToken":"t","account":)" + full + R"(,"expiresAt":"2030-01-02T03:04:05Z"})", "ok"},
      {R"({"sessionToken":"t","expiresAt":"2030-01-02T03:04:05Z"})", "error: missing field `account`"},
      {R"({"sessionToken":"t","account":{"id":"a"},"expiresAt":"2030-01-02T03:04:05Z"})",
       "error: missing field `email`"},
      {R"({"sessionToken":"t","account":)" + full + R"(,"expiresAt":7})",
       "error: invalid type: integer `7`, expected an RFC 3339 timestamp"},
      {R"({"sessionToken":null,"account":)" + full + R"(,"expiresAt":"2030-01-02T03:04:05Z"})",
       "error: invalid type: null, expected a string"},
  };
  for (const auto& [text, expected] : desktop) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_back<DesktopSession>(text), expected);
  }
}

TEST(AccountRecords, ErrorCodesAndMessages) {
  // The code text comes from the API code alone; the message adds the HTTP status.
  auto rejected = AccountError::api(ApiErrorCode::Unauthorized, 401);
  EXPECT_EQ(rejected.code(), "unauthorized");
  EXPECT_EQ(rejected.message(), "the account API rejected the request with status 401 (unauthorized)");
  // The caller passes the bare reason and the error puts the prefix in front, which is why the
  // callback tests add the same prefix to their reasons.
  EXPECT_EQ(AccountError::invalid_deep_link("invalid state").message(), "invalid account callback: invalid state");
  EXPECT_EQ(AccountError::of(AccountError::Kind::SignedOut).code(), "signed_out");
  EXPECT_EQ(parse_api_error_code("desktop_session_expired"), ApiErrorCode::DesktopSessionExpired);
  // An unknown code gives nullopt and no catch-all value, so the caller has to decide what it
  // means; the client tests expect invalid_api_response for it.
  EXPECT_EQ(parse_api_error_code("unknown_code"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::account
