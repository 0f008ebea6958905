/*
 * Exercises the configuration checks, the stored preferences and the daily ping from end to end.
 * The fixture joins a real database in a temporary folder, an in-memory secret store and a clock
 * set by hand, and services built from it send over TLS to a local capture server. Cases then
 * compare three things: the outcome returned, the requests the server saw and what was left in the
 * settings or the secret store. One case replaces the in-memory store with the desktop keychain
 * and runs only where the environment offers it.
 */
#include "ostrel/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/id.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "test_support.hpp"
#include "tls_capture_server.hpp"

namespace ostrel::telemetry {
namespace {

using storage::testing::quote;
using storage::testing::run_command;
using storage::testing::TempDir;
using testing::CaptureServer;
using testing::tls_material;

// Lets a case choose the date. The mutex is there because recordings may read the date from
// several threads.
class FixedClock final : public UtcDateClock {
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
  // The starting date of every case; the expected stored dates count from it.
  std::string today_ = "2026-03-07";
};

// Several rows carry two bad arguments, and the expected error shows which check comes first: " "
// with "beos" reports the version, "riscv64" with "beta" the architecture, and "beta" with "store"
// the channel.
TEST(TelemetryConfig, ChecksItsArgumentsInOrder) {
  struct Case {
    const char* version;
    const char* platform;
    const char* arch;
    const char* channel;
    const char* distribution;
    std::optional<std::string> endpoint;
    const char* error;  // empty: accepted
    const char* kept_arch = "";
  };
  const char* kEndpoint = "telemetry endpoint must be a valid HTTPS URL without credentials or a fragment";
  const Case cases[] = {
      {" 1.0 ", "linux", "x86_64", "stable", "standard", "https://t.example/v1/active", "", "x64"},
      {"1.0", "macos", "aarch64", "test", "microsoft-store", std::nullopt, "", "arm64"},
      {"1.0", "windows", "arm64", "test", "standard", std::nullopt, "", "arm64"},
      {" \t", "linux", "x64", "stable", "standard", std::nullopt, "telemetry version cannot be empty"},
      {" ", "beos", "x64", "stable", "standard", std::nullopt, "telemetry version cannot be empty"},
      {"1", "Linux", "x64", "stable", "standard", std::nullopt, "telemetry platform Linux is unsupported"},
      {"1", "linux", "X64", "stable", "standard", std::nullopt, "telemetry architecture X64 is unsupported"},
      {"1", "linux", "riscv64", "beta", "standard", std::nullopt, "telemetry architecture riscv64 is unsupported"},
      {"1", "linux", "x64", "beta", "store", std::nullopt, "telemetry channel beta is invalid"},
      {"1", "linux", "x64", "stable", "store", std::nullopt, "telemetry distribution store is invalid"},
      {"1", "linux", "x64", "stable", "standard", "http://t.example/v1/active", kEndpoint},
      {"1", "linux", "x64", "stable", "standard", "https://user@t.example/v1/active", kEndpoint},
      {"1", "linux", "x64", "stable", "standard", "https://:pw@t.example/", kEndpoint},
      {"1", "linux", "x64", "stable", "standard", "https://t.example/v1/active#x", kEndpoint},
      {"1", "linux", "x64", "stable", "standard", "not a url", kEndpoint},
  };
  for (const auto& c : cases) {
    auto config = TelemetryConfig::create(c.version, c.platform, c.arch, c.channel, c.distribution, c.endpoint);
    if (*c.error == '\0') {
      ASSERT_TRUE(config.has_value()) << c.version << c.platform << ": " << config.error().message();
      // The first row passes " 1.0 " and must get it back with its spaces.
      EXPECT_EQ(config->version, c.version);
      EXPECT_EQ(config->arch, c.kept_arch);
      EXPECT_EQ(config->endpoint, c.endpoint);
    } else {
      ASSERT_FALSE(config.has_value()) << c.error;
      EXPECT_EQ(config.error().text(), c.error);
    }
  }
}

class TelemetryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the cases may dereference pool
  // without checking it.
  void SetUp() override {
    auto db = storage::LocalDb::connect_path(dir.path() / "ostrel.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    pool.emplace(std::move(*db));
    auto migrated = pool->migrate();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  }

  // Passes "x86_64" on purpose, so the normalized "x64" is what must show up in a ping.
  TelemetryConfig config(std::optional<std::string> endpoint) {
    auto c = TelemetryConfig::create("0.11.0", "linux", "x86_64", "stable", "standard", std::move(endpoint));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // Services built in one case share the database, the secret store and the clock, so a choice
  // made through one is seen by the others. The default CA is the one that vouches for the capture
  // server; another file makes the TLS handshake fail.
  std::unique_ptr<TelemetryService> service(std::optional<std::string> endpoint,
                                            std::string ca = (tls_material() / "ca.pem").string()) {
    return std::make_unique<TelemetryService>(*pool, store, config(std::move(endpoint)), clock,
                                              http_transport({.ca_file = std::move(ca)}));
  }
  // A failed read is reported as a test failure and then looks like a missing setting to the
  // caller.
  std::optional<std::string> setting(std::string_view key) {
    auto v = TelemetryRepository(*pool).read_setting(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // Writes below the service, so a case can plant text that set_enabled would never produce. The
  // ASSERT leaves only this helper, not the calling test.
  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(TelemetryRepository(*pool).write_setting(key, value).has_value());
  }

  // Members are destroyed in reverse order, so the fixture's pool goes before the folder that
  // holds its database.
  TempDir dir;
  std::optional<storage::LocalDb> pool;
  secrets::SecretStore store = secrets::SecretStore::in_memory("ostrel");
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
};

TEST_F(TelemetryTest, PreferencesDefaultsWritesAndInvalidValues) {
  // Nothing connects to this address: the case reads and writes preferences, and its recordings
  // fail before the send.
  auto with_endpoint = service("https://127.0.0.1:1/v1/active");
  auto prefs = with_endpoint->preferences();
  ASSERT_TRUE(prefs.has_value());
  EXPECT_EQ(core::json::to_string(to_json(*prefs)), R"({"enabled":true,"noticeShown":false,"networkEnabled":true})");
  EXPECT_FALSE(service(std::nullopt)->preferences()->network_enabled);

  auto off = with_endpoint->set_enabled(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(setting(kEnabledKey), "false");
  auto row = pool->query_one("SELECT updated_at FROM app_settings WHERE key = 'telemetry.enabled'");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(std::regex_match(*(*row)->text(std::size_t{0}), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The second round shows that marking the notice again is no error.
  for (int i = 0; i < 2; ++i) {
    auto shown = with_endpoint->mark_notice_shown();
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->notice_shown);
  }
  // Two rows, one for enabled and one for the notice: the repeated write updated its row instead
  // of adding another.
  EXPECT_EQ(*pool->query_one("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'telemetry.%'").value()->i64(0), 2);

  // Near misses of "true", and the empty text, which must not be taken for a missing setting.
  for (const char* stored : {"TRUE", "1", ""}) {
    put(kEnabledKey, stored);
    auto bad = with_endpoint->preferences();
    ASSERT_FALSE(bad.has_value()) << stored;
    EXPECT_EQ(bad.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(bad.error().text(), "stored telemetry preference telemetry.enabled is invalid");
    // The outcome is Failed, not Disabled or a send under the default: an unreadable choice is not
    // taken as consent.
    EXPECT_EQ(with_endpoint->record_active(), TelemetrySendOutcome::Failed);
    EXPECT_EQ(setting(kEnabledKey), stored);  // left as it was
  }
}

TEST_F(TelemetryTest, OnePingPerUtcDayWithTheInstallationsIdentity) {
  CaptureServer server;
  auto telemetry = service(server.url("/v1/active"));

  // The store starts out empty, so this ping also has to create the id that is read back next.
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
  auto id = store.get_named_secret(kInstallationScope, kInstallationKey);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Za-z0-9_-]{43}"))) << *id;
  EXPECT_EQ(setting(kLastActiveDateKey), "2026-03-07");

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/active");
  // Compares the whole text, so an added, renamed or moved field fails here.
  EXPECT_EQ(received[0].body, R"({"event":"app_active","installation_id":")" + *id +
                                  R"(","version":"0.11.0","platform":"linux","arch":"x64","channel":"stable",)"
                                  R"("distribution":"standard","schema_version":1})");
  EXPECT_EQ(received[0].headers.find("Content-Type")->second, "application/json");
  for (const char* absent : {"Cookie", "Authorization", "User-Agent"})
    EXPECT_EQ(received[0].headers.count(absent), 0u) << absent;

  // The same UTC day: nothing is sent.
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::AlreadySentToday);
  EXPECT_EQ(server.received().size(), 1u);

  // The next UTC day: sent again, with the same id; a stored date that is no date counts as
  // not today.
  clock->set("2026-03-08");
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
  // The date 2026-03-08 was stored by the ping just before, so a further send on the same day
  // shows that the planted text took its place.
  put(kLastActiveDateKey, "yesterday");
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
  received = server.received();
  // One ping on the first day and two on the second.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[2].body.find(*id), std::string::npos);

  // Consent off: nothing is sent, even the next day; the id and the date stay.
  ASSERT_TRUE(telemetry->set_enabled(false).has_value());
  clock->set("2026-03-09");
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Disabled);
  EXPECT_EQ(server.received().size(), 3u);
  // The second ping of that day replaced "yesterday" with the real date, and switching consent off
  // did not touch it.
  EXPECT_EQ(setting(kLastActiveDateKey), "2026-03-08");
  ASSERT_TRUE(telemetry->set_enabled(true).has_value());
  // The clock still says 2026-03-09, a day with no ping yet, so switching consent back on is
  // enough to send.
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);

  // No endpoint: consent on gives networkDisabled, consent off still disabled.
  auto offline = service(std::nullopt);
  clock->set("2026-03-10");
  EXPECT_EQ(offline->record_active(), TelemetrySendOutcome::NetworkDisabled);
  // Both services use one database, so this switches consent off for the first one as well.
  ASSERT_TRUE(offline->set_enabled(false).has_value());
  EXPECT_EQ(offline->record_active(), TelemetrySendOutcome::Disabled);
  // Still the four accepted pings from before; the offline service added none.
  EXPECT_EQ(server.received().size(), 4u);
}

TEST_F(TelemetryTest, RefusedPingsStoreNothingAndAreTriedAgain) {
  CaptureServer server;
  auto telemetry = service(server.url("/v1/active"));
  // A server error, a redirect and a client error all have to count as refused, and each must
  // leave the day open.
  for (int status : {500, 302, 404}) {
    server.status = status;
    EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Failed) << status;
    EXPECT_EQ(setting(kLastActiveDateKey), std::nullopt) << status;
  }
  // One request for each status. A followed redirect would have added a fourth.
  EXPECT_EQ(server.received().size(), 3u);  // the redirect was not followed

  // A server whose certificate the CA does not vouch for is never accepted.
  server.status = 200;
  // Only the trusted CA differs from the first service, so the failure has to come from the
  // certificate check.
  auto other_ca = service(server.url("/v1/active"), (tls_material() / "other-ca.pem").string());
  EXPECT_EQ(other_ca->record_active(), TelemetrySendOutcome::Failed);
  EXPECT_EQ(setting(kLastActiveDateKey), std::nullopt);

  // The date has not changed since the refusals, so a send is possible only because none of them
  // stored it.
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
}

TEST_F(TelemetryTest, MalformedStoredIdFailsEveryPingAndStays) {
  CaptureServer server;
  auto telemetry = service(server.url("/v1/active"));
  // One character short, one too long, and two of the right length that end in "+" or "/", which
  // belong to plain base64 and not to the URL form.
  for (std::string bad :
       {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "+", std::string(42, 'a') + "/"}) {
    ASSERT_TRUE(store.put_named_secret(kInstallationScope, kInstallationKey, bad).has_value());
    EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Failed) << bad;
    // The id must stay as it was: replacing it silently would make the installation look like a
    // new one.
    EXPECT_EQ(*store.get_named_secret(kInstallationScope, kInstallationKey), bad);
  }
  // The id is checked before the send, so no request was made at all.
  EXPECT_TRUE(server.received().empty());
}

TEST_F(TelemetryTest, ParallelRecordingsSendOnce) {
  CaptureServer server;
  auto telemetry = service(server.url("/v1/active"));
  std::vector<std::future<TelemetrySendOutcome>> calls;
  // Whichever thread gets the mutex first sends and stores the date; the other three then read
  // that date. Without the lock around both steps several could pass the date check together.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return telemetry->record_active(); }));
  int sent = 0;
  for (auto& c : calls) {
    auto outcome = c.get();
    // Failed is not tolerated here, so a clash over the database or the secret store would show up
    // too.
    EXPECT_TRUE(outcome == TelemetrySendOutcome::Sent || outcome == TelemetrySendOutcome::AlreadySentToday);
    sent += outcome == TelemetrySendOutcome::Sent ? 1 : 0;
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(TelemetryTest, SilentServerIsGivenUpAfterTheTimeLimit) {
  CaptureServer server;
  // The server gives no answer, so only the client's own time limit can end the call.
  server.silent = true;
  auto telemetry = service(server.url("/v1/active"));
  // steady_clock is not moved by changes to the system time, which could otherwise distort the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Failed);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The overall limit is 5 s; the margin is for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(9));
  EXPECT_EQ(setting(kLastActiveDateKey), std::nullopt);
  server.silent = false;
}

TEST_F(TelemetryTest, InstallationIdLivesInTheDesktopKeychain) {
  // Without the variable the case is skipped on a developer's machine but fails where CI is
  // "true", so a broken setup there cannot pass as a skip.
  if (std::getenv("OSTREL_TEST_KEYRING") == nullptr) {
    if (std::getenv("CI") != nullptr && std::string_view(std::getenv("CI")) == "true")
      FAIL() << "OSTREL_TEST_KEYRING is not set: the Secret Service is missing";
    GTEST_SKIP() << "needs the Secret Service of scripts/with-services.sh (OSTREL_TEST_KEYRING=1)";
  }
  // A service name of its own keeps parallel runs apart in the shared keyring.
  const std::string service_name = "ostrel-test-" + core::id::new_uuid_v4();
  // Has to happen before service() is called, because the service is built from the store as it is
  // at that moment.
  store = secrets::SecretStore(service_name, secrets::secret_service_keychain());
  CaptureServer server;
  auto telemetry = service(server.url("/v1/active"));
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
  // Reads the secret with a separate program, which shows that it really reached the keyring under
  // the service name and the account "named:", scope, ":" and key.
  auto looked_up = run_command("secret-tool lookup service " + quote(service_name) + " account " +
                               quote("named:telemetry:anonymous-installation-id") + " 2>/dev/null");
  EXPECT_EQ(looked_up.exit_code, 0);
  // Exactly 43 characters, so the output holds the id alone and can be compared with the request
  // body as it is.
  EXPECT_EQ(looked_up.output.size(), 43u) << looked_up.output;
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("\"installation_id\":\"" + looked_up.output + "\""), std::string::npos);

  clock->set("2026-03-08");
  // On the second day the id is read back from the keychain instead of being made anew, so the
  // same text must appear again.
  EXPECT_EQ(telemetry->record_active(), TelemetrySendOutcome::Sent);
  EXPECT_NE(server.received().back().body.find(looked_up.output), std::string::npos);
  (void)store.remove_secret("named:telemetry:anonymous-installation-id");
}

}  // namespace
}  // namespace ostrel::telemetry
