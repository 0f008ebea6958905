// Connection rules: validators, save normalisation, stored rows and error scrubbing.
#include <gtest/gtest.h>

#include "ostrel/core/sqlite.hpp"
#include "ostrel/ssh/connection_rules.hpp"

namespace ostrel::ssh {
namespace {

using core::ErrorKind;
using core::models::SshConnectionInput;

// Takes any result type, so one helper serves validators that return different values. A result
// that wrongly succeeds yields "<ok>", which matches no expected message, so the comparison fails
// instead of reading an error that is not there.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

TEST(SshValidation, IdentifiersAndPtySize) {
  EXPECT_TRUE(validation::validate_workspace_id(" w "));
  // Blank means more than ASCII spaces: U+3000, the ideographic space, counts too.
  EXPECT_EQ(error_of(validation::validate_workspace_id(" \t\u3000")), "validation error: workspace id cannot be empty");
  EXPECT_EQ(error_of(validation::validate_connection_id("")), "validation error: ssh connection id cannot be empty");
  EXPECT_EQ(error_of(validation::validate_session_id("\n")), "validation error: ssh session id cannot be empty");
  struct Case {
    std::uint16_t cols, rows;
    bool ok;
  };
  // Both limits are inclusive. Each refused case is one step past a single limit, 19 or 301
  // columns, 7 or 101 rows, with the other dimension still in range, so a check dropped from
  // either dimension shows up.
  for (auto [cols, rows, ok] : {Case{20, 8, true}, Case{300, 100, true}, Case{19, 8, false}, Case{20, 7, false},
                                Case{301, 100, false}, Case{300, 101, false}}) {
    auto r = validation::validate_pty_size(cols, rows);
    EXPECT_EQ(static_cast<bool>(r), ok) << cols << "x" << rows;
    if (!r) {
      // `text()` is the bare text; `message()`, which `error_of` uses, puts the kind in front, as
      // in "validation error: ".
      EXPECT_EQ(r.error().text(), "ssh pty size must be between 20x8 and 300x100");
    }
  }
  EXPECT_EQ(validation::empty_to_none(std::nullopt), std::nullopt);
  EXPECT_EQ(validation::empty_to_none(std::string("  ")), std::nullopt);
  // Only the ends are trimmed; the space inside stays.
  EXPECT_EQ(validation::empty_to_none(std::string(" a b ")), std::optional<std::string>("a b"));
}

TEST(SshStorageRules, Names) {
  const std::string eighty(80, 'x');
  std::string multibyte;
  // U+00E9 takes two bytes in UTF-8, so this name is 80 characters but 160 bytes. It passes below,
  // and one more "e" makes 81 and fails: the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) multibyte += "\u00e9";
  // Trimming comes before counting: the 83 characters passed in are 80 once the outer spaces go.
  EXPECT_EQ(storage::normalize_name("  " + eighty + " ").value(), eighty);
  EXPECT_EQ(storage::normalize_name(multibyte).value(), multibyte);
  EXPECT_EQ(error_of(storage::normalize_name(multibyte + "e")),
            "validation error: ssh connection name must be 80 characters or fewer");
  EXPECT_EQ(error_of(storage::normalize_name("   ")), "validation error: ssh connection name cannot be empty");
  // U+2028 and U+2029 are separators rather than control characters in Unicode, but they break a
  // line as well and are refused with the same message.
  for (const char* name : {"a\tb", "a\u0085b", "a\u2028b", "a\u2029b"}) {
    EXPECT_EQ(error_of(storage::normalize_name(name)),
              "validation error: ssh connection name cannot contain control characters")
        << name;
  }
}

TEST(SshStorageRules, InputToStorage) {
  // Starts from an input that is valid as it stands and lets `edit` change it, so a failure comes
  // from that edit alone. The padded host and username make the plain case cover trimming as well.
  auto input = [](auto edit) {
    SshConnectionInput in{
        .workspace_id = "w1", .name = "n", .host = " example.org ", .username = " deploy ", .auth_kind = "password"};
    edit(in);
    return storage::input_to_storage(in);
  };
  auto ok = input([](auto&) {});
  ASSERT_TRUE(ok);
  // The input names no port, and 22 is what gets stored.
  EXPECT_EQ(*ok, (storage::SshConnectionStorageInput{
                     .host = "example.org", .port = 22, .username = "deploy", .auth_method = "password"}));

  // The auth kind is matched without regard to case or outer spaces, and stored in its lower-case
  // form.
  EXPECT_EQ(input([](auto& in) { in.auth_kind = " PassWord "; })->auth_method, "password");
  EXPECT_EQ(input([](auto& in) { in.port = 65535; })->port, 65535);
  EXPECT_EQ(input([](auto& in) { in.key_path = " /k "; })->key_path, std::optional<std::string>("/k"));

  struct Case {
    const char* what;
    std::function<void(SshConnectionInput&)> edit;
    const char* message;
  };
  // The message for an unknown auth kind quotes the input as it was typed, so " Kerberos " keeps
  // its capital and both spaces.
  const Case cases[] = {
      {"blank host", [](auto& in) { in.host = " "; }, "ssh host cannot be empty"},
      {"inner tab", [](auto& in) { in.host = "a\tb"; }, "ssh host cannot contain control characters"},
      {"inner newline", [](auto& in) { in.host = "a\nb"; }, "ssh host cannot contain control characters"},
      {"C1 control", [](auto& in) { in.username = "a\u0085b"; }, "ssh username cannot contain control characters"},
      {"line separator", [](auto& in) { in.host = "a\u2028b"; }, "ssh host cannot contain control characters"},
      {"paragraph separator", [](auto& in) { in.username = "a\u2029b"; },
       "ssh username cannot contain control characters"},
      {"blank user", [](auto& in) { in.username = ""; }, "ssh username cannot be empty"},
      {"kind", [](auto& in) { in.auth_kind = " Kerberos "; }, "unsupported ssh auth kind:  Kerberos "},
      {"port 0", [](auto& in) { in.port = 0; }, "ssh port cannot be 0"},
      {"key without path",
       [](auto& in) {
         in.auth_kind = "private-key";
         // A path of spaces counts as no path, so it cannot satisfy the private-key rule.
         in.key_path = "  ";
       },
       "private-key ssh auth requires a key path"},
  };
  for (const auto& c : cases) {
    auto r = input(c.edit);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
  // Surrounding tabs and line breaks are trimmed, not refused.
  EXPECT_EQ(input([](auto& in) { in.host = "\thost\r\n"; })->host, "host");
}

TEST(SshStorageRules, StoredRows) {
  storage::StoredSshConnection s{.id = "c1",
                                 .workspace_id = "w1",
                                 .name = "n",
                                 .host = "h",
                                 .port = 2222,
                                 .username = "u",
                                 .auth_method = "private-key",
                                 .config_json = R"({"keyPath":"/k","extra":1})",
                                 .sync_status = "local"};
  auto c = storage::stored_to_ssh_connection(s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->port, 2222);
  EXPECT_EQ(c->key_path, std::optional<std::string>("/k"));
  EXPECT_EQ(c->auth_kind, "private-key");

  // A missing `keyPath` and a null one both read as no path, and the unknown `extra` above is
  // ignored.
  s.config_json = "{}";
  EXPECT_EQ(storage::stored_to_ssh_connection(s)->key_path, std::nullopt);
  s.config_json = R"({"keyPath":null})";
  EXPECT_EQ(storage::stored_to_ssh_connection(s)->key_path, std::nullopt);
  // Text after a complete JSON value is an error too. A bad stored row is a Config error, where
  // bad input is a Validation error.
  s.config_json = "{} x";
  auto bad = storage::stored_to_ssh_connection(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);
  // Only the start is compared, as the rest is detail about the parse failure.
  EXPECT_TRUE(bad.error().text().starts_with("invalid ssh_connections.config_json for connection c1: "))
      << bad.error().text();

  // Valid JSON again, so that the port is the only thing left to fail.
  s.config_json = "{}";
  // The row's port is wider than 16 bits: 70000 must be refused, not cut down to 4464.
  for (std::int64_t port : {0, 70000}) {
    s.port = port;
    EXPECT_EQ(error_of(storage::stored_to_ssh_connection(s)),
              "configuration error: ssh connection port out of range: " + std::to_string(port));
  }
  // Without a key path the member is left out, not written as null.
  EXPECT_EQ(storage::ssh_config_to_json({}).value(), "{}");
  EXPECT_EQ(storage::ssh_config_to_json({.key_path = "/a \"b\""}).value(), R"({"keyPath":"/a \"b\""})");
}

TEST(SshStorageRules, ReadinessAndErrorScrubbing) {
  core::models::SshConnection c;
  c.auth_kind = "private-key";
  EXPECT_EQ(error_of(storage::validate_connection_ready_for_session(c)),
            "validation error: private-key ssh session requires a key path");
  // The same connection is reused, still with no key path or stored password; only the auth kind
  // decides what is required.
  c.auth_kind = "password";
  EXPECT_EQ(error_of(storage::validate_connection_ready_for_session(c)),
            "validation error: password ssh session requires a stored password");
  c.auth_kind = "none";
  EXPECT_TRUE(storage::validate_connection_ready_for_session(c));

  // A message that mentions a secret is replaced whole, whatever its letter case, so no part of it
  // gets through. Other messages, like the refused connection below, pass unchanged.
  EXPECT_EQ(storage::sanitize_ssh_error("Failed to read PRIVATE KEY file x"), "ssh transport error");
  EXPECT_EQ(storage::sanitize_ssh_error("bad Passphrase"), "ssh transport error");
  EXPECT_EQ(storage::sanitize_ssh_error("password: hunter2"), "ssh transport error");
  EXPECT_EQ(storage::sanitize_ssh_error("failed to connect to 127.0.0.1 port 1: Connection refused"),
            "failed to connect to 127.0.0.1 port 1: Connection refused");
}

}  // namespace
}  // namespace ostrel::ssh
