/*
 * Runs the telemetry commands against a TLS capture server, with a date the test sets by hand. The
 * fixture can swap the service in the shared state for one that has a given endpoint but the same
 * pool and secret store, so what the commands store can be read back from app_settings.
 */
#include <mutex>
#include <string>

#include "harness.hpp"
#include "ostrel/telemetry/telemetry.hpp"
#include "tls_capture_server.hpp"

namespace ostrel::desktop::testing {
namespace {

// The mutex lets a test move the date while another thread reads it; it is mutable because
// today_utc() is const.
class SettableClock final : public telemetry::UtcDateClock {
 public:
  std::string today_utc() const override {
    std::lock_guard lock(mu_);
    return today_;
  }
  void set(std::string today) {
    std::lock_guard lock(mu_);
    today_ = std::move(today);
  }

 private:
  mutable std::mutex mu_;
  std::string today_ = "2026-03-07";
};

class SystemTelemetryTest : public CommandsTest {
 protected:
  // Needs the state that SetUp made. The test CA file lets the client accept the capture server's
  // certificate. A failed ASSERT returns from this helper alone, not from the test that called it.
  void use_endpoint(std::optional<std::string> endpoint) {
    auto config = telemetry::TelemetryConfig::create("0.11.0", "linux", "x86_64", "stable", "standard", endpoint);
    ASSERT_TRUE(config.has_value());
    state->telemetry = std::make_shared<telemetry::TelemetryService>(
        state->command_bus.pool(), state->command_bus.secret_store(), *config, clock,
        telemetry::http_transport({.ca_file = (telemetry::testing::tls_material() / "ca.pem").string()}));
  }

  // Shared with the service, so set() here changes the date the service sees.
  std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
};

// use_endpoint() is not called, so the service is the one the state came with. The preference
// still reads enabled; the missing network is a normal outcome, not an error.
TEST_F(SystemTelemetryTest, TheBuildsServiceWithoutAHostSendsNothing) {
  ASSERT_NE(state->telemetry, nullptr);
  auto prefs = call("telemetry_get_preferences");
  ASSERT_TRUE(prefs.ok) << prefs.text();
  EXPECT_EQ(prefs.text(), R"({"enabled":true,"noticeShown":false,"networkEnabled":false})");
  auto outcome = call("telemetry_record_active");
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text(), R"("networkDisabled")");
}

TEST_F(SystemTelemetryTest, ConsentAndTheDailyPing) {
  telemetry::testing::CaptureServer server;
  use_endpoint(server.url("/v1/active"));

  auto prefs = call("telemetry_get_preferences");
  EXPECT_EQ(prefs.text(), R"({"enabled":true,"noticeShown":false,"networkEnabled":true})");
  EXPECT_EQ(call("telemetry_mark_notice_shown").text(), R"({"enabled":true,"noticeShown":true,"networkEnabled":true})");

  auto off = call("telemetry_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(off.ok) << off.text();
  EXPECT_EQ(off.text(), R"({"enabled":false,"noticeShown":true,"networkEnabled":true})");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'telemetry.enabled'"), "false");
  // Consent is asked before the network: the endpoint is set, yet no request arrives.
  EXPECT_EQ(call("telemetry_record_active").text(), R"("disabled")");
  EXPECT_TRUE(server.received().empty());

  EXPECT_TRUE(call("telemetry_set_enabled", R"({"enabled":true})").ok);
  EXPECT_EQ(call("telemetry_record_active").text(), R"("sent")");
  // The first ping stored its date, so a second one on 2026-03-07 is answered without a request
  // and the count stays at 1.
  EXPECT_EQ(call("telemetry_record_active").text(), R"("alreadySentToday")");
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'telemetry.last_successful_active_utc_date'"),
            "2026-03-07");
  // A failed ping does not use up the day. The 500 reaches the server as request 2, and the retry
  // on the same date is sent as request 3.
  clock->set("2026-03-08");
  server.status = 500;
  EXPECT_EQ(call("telemetry_record_active").text(), R"("failed")");
  server.status = 200;
  EXPECT_EQ(call("telemetry_record_active").text(), R"("sent")");
  EXPECT_EQ(server.received().size(), 3u);

  auto missing = call("telemetry_set_enabled");
  ASSERT_FALSE(missing.ok);
  auto wrong = call("telemetry_set_enabled", R"({"enabled":"yes"})");
  ASSERT_FALSE(wrong.ok);
}

TEST_F(SystemTelemetryTest, AnInvalidStoredPreferenceIsTheSettingsError) {
  // Written with SQL to get a value other than true or false into the table. Reading it must give
  // an error that names the key, not fall back to a default.
  ASSERT_TRUE(file->execute("INSERT INTO app_settings (key, value, updated_at) VALUES "
                            "('telemetry.first_notice_shown', 'yes', '2026-01-01T00:00:00.000Z')")
                  .has_value());
  auto prefs = call("telemetry_get_preferences");
  ASSERT_FALSE(prefs.ok);
  EXPECT_EQ(prefs["code"].as_string(), "CONFIG_ERROR");
  EXPECT_EQ(prefs["message"].as_string(),
            "configuration error: stored telemetry preference telemetry.first_notice_shown is invalid");
}

}  // namespace
}  // namespace ostrel::desktop::testing
