// Environment settings and the database error details.
#include <gtest/gtest.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/settings.hpp"

namespace ostrel::mcp {
namespace {

// The setting is a whole number of seconds with spaces trimmed and a plus sign allowed. Zero,
// negative and unreadable values all mean no limit.
TEST(Settings, IdleLimitTable) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<seconds> limit;
  };
  // Large values are capped at 86400, so 100000 becomes 86400. The largest unsigned 64-bit number
  // still parses and is capped as well, while twenty nines overflow and give no limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" 30 ", seconds(30)},
      {"+30", seconds(30)},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"100000", seconds(86400)},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551615", seconds(86400)},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_limit_from(c.value), c.limit) << (c.value ? *c.value : "<unset>");
}

// Unlike the idle limit, this value is not trimmed and its case matters. Every near miss falls
// back to persistent storage.
TEST(Settings, StorageModeIsEphemeralOnlyForTheExactWord) {
  EXPECT_EQ(storage_mode_from("ephemeral"), StorageMode::Ephemeral);
  for (std::optional<std::string_view> v :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("Ephemeral"), std::optional<std::string_view>("EPHEMERAL"),
        std::optional<std::string_view>(" ephemeral"), std::optional<std::string_view>("ephemeral "),
        std::optional<std::string_view>("memory")})
    EXPECT_EQ(storage_mode_from(v), StorageMode::Persistent);
}

TEST(DatabaseErrorDetails, SanitisesMessages) {
  // A state token is exactly five characters, with upper-case letters and digits accepted.
  EXPECT_EQ(sql_state_token("42P01"), "42P01");
  EXPECT_EQ(sql_state_token("42p01"), std::nullopt);
  EXPECT_EQ(sql_state_token("4200"), std::nullopt);
  EXPECT_EQ(sql_state_token("42P011"), std::nullopt);

  struct Case {
    std::string_view message;
    std::optional<std::string_view> sanitised;
  };
  // The value of a pair ends at a space, `&` or `;`, not at a further `=`, so `a=b=c` goes as one.
  // A URL takes the brackets and comma around it along.
  const Case cases[] = {
      {"  \t ", std::nullopt},
      {"login failed password=hunter2 host=db", "login failed password=<redacted> host=db"},
      {"a=1&token=abc;b=2", "a=1&token=<redacted>;b=2"},
      {"x password=a=b=c y", "x password=<redacted> y"},
      {"PASSWORD=p", "PASSWORD=<redacted>"},
      // What the one rule blanks beside the pairs (a "Name: value" line) shows as a descriptor.
      {"password: p", "password: [mask kind=opaque len=1 fp=02096f]"},
      {"cannot reach (postgres://u:p@h/db), sorry", "cannot reach <redacted> sorry"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_database_message(c.message), c.sanitised) << c.message;
  // The expected text calls the same masking function, so it follows the descriptor's format.
  EXPECT_EQ(sanitize_database_message("syntax error near IDENTIFIED BY 'sqlpw-1122'"),
            "syntax error near IDENTIFIED BY '" + sanitize::mask_secret("sqlpw-1122") + "'");
  // Messages are cut at 500, so 501 characters lose one.
  EXPECT_EQ(sanitize_database_message(std::string(501, 'x'))->size(), 500U);
  // The double space and the tab survive.
  EXPECT_EQ(redact_urls("a  https://x/y\tb"), "a  <redacted>\tb");
}

TEST(DatabaseErrorDetails, OnlyDatabaseErrorsHaveDetails) {
  auto details = database_error_details(core::AppError::database("no such table: t password=x"));
  ASSERT_TRUE(details.has_value());
  // An unknown state is written as an explicit null.
  EXPECT_EQ(core::json::to_string(*details),
            R"({"databaseMessage":"no such table: t password=<redacted>","sqlState":null})");
  EXPECT_FALSE(database_error_details(core::AppError::not_found("workspace")).has_value());
  // A missing item gives no reason, while a read-only refusal does.
  EXPECT_FALSE(safe_reason(core::AppError::not_found("x")).has_value());
  EXPECT_TRUE(safe_reason(core::AppError::read_only("writes are refused")).has_value());
  auto mapped = CommandBusAdapterError::from_app_error("The op failed.", core::AppError::database("boom"));
  EXPECT_EQ(mapped.code, "DATABASE_ERROR");
  // The caller's sentence becomes the message, and the database text stays in the details.
  EXPECT_EQ(mapped.message, "The op failed.");
  EXPECT_EQ(core::json::to_string(mapped.details), R"({"databaseMessage":"boom","sqlState":null})");
}

}  // namespace
}  // namespace ostrel::mcp
