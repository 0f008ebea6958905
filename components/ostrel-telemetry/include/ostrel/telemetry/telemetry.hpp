// Telemetry of the desktop program: the installation's description that a ping reports, the
// user's choices in `app_settings`, and the daily anonymous "app_active" ping.
//
// Settings (text values): "telemetry.enabled" ("true"/"false", absent = enabled),
// "telemetry.first_notice_shown" ("true"/"false", absent = not shown) and
// "telemetry.last_successful_active_utc_date" ("%Y-%m-%d" of the last accepted ping).
// The installation id is the named secret ("telemetry", "anonymous-installation-id"):
// base64url without padding of 32 random bytes, made by the first ping that needs it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::telemetry {

inline constexpr std::string_view kEnabledKey = "telemetry.enabled";
inline constexpr std::string_view kNoticeShownKey = "telemetry.first_notice_shown";
inline constexpr std::string_view kLastActiveDateKey = "telemetry.last_successful_active_utc_date";
inline constexpr std::string_view kInstallationScope = "telemetry";
inline constexpr std::string_view kInstallationKey = "anonymous-installation-id";

struct TelemetryConfig {
  std::string version;
  std::string platform;  // "macos", "linux" or "windows"
  std::string arch;  // "x64" or "arm64"
  std::string channel;  // "test" or "stable"
  std::string distribution;  // "standard" or "microsoft-store"
  std::optional<std::string> endpoint;  // as given; none: no ping is ever sent

  // Checks in this order, stopping at the first failure (exact, case-sensitive):
  //   version blank after trimming: Config "telemetry version cannot be empty" (kept untrimmed);
  //   platform: Unsupported "telemetry platform <p> is unsupported";
  //   arch "x64"/"x86_64" -> "x64", "arm64"/"aarch64" -> "arm64", else Unsupported
  //     "telemetry architecture <a> is unsupported";
  //   channel / distribution: Config "telemetry channel <c> is invalid" /
  //     "telemetry distribution <d> is invalid";
  //   endpoint: an https URL with a host, no "@" in its authority, no user, password or
  //     fragment, else Config "telemetry endpoint must be a valid HTTPS URL without
  //     credentials or a fragment".
  static core::Result<TelemetryConfig> create(std::string version, std::string_view platform, std::string_view arch,
                                              std::string_view channel, std::string_view distribution,
                                              std::optional<std::string> endpoint);
};

struct TelemetryPreferences {
  bool enabled = true;
  bool notice_shown = false;
  bool network_enabled = false;
};
constexpr auto record_description(std::type_identity<TelemetryPreferences>) {
  using R = TelemetryPreferences;
  using core::record::field;
  return core::record::describe<R>("TelemetryPreferences", core::record::Forms::Write, field("enabled", &R::enabled),
                                   field("noticeShown", &R::notice_shown),
                                   field("networkEnabled", &R::network_enabled));
}
core::json::Value to_json(const TelemetryPreferences& preferences);

enum class TelemetrySendOutcome : std::uint8_t { Sent, AlreadySentToday, Disabled, NetworkDisabled, Failed };
// "sent", "alreadySentToday", "disabled", "networkDisabled", "failed".
std::string_view to_string(TelemetrySendOutcome outcome) noexcept;
core::json::Value to_json(TelemetrySendOutcome outcome);

// The settings over the pool. Database errors are passed on unchanged.
class TelemetryRepository {
 public:
  explicit TelemetryRepository(storage::LocalDb pool) : pool_(std::move(pool)) {}
  core::Result<std::optional<std::string>> read_setting(std::string_view key) const;
  // Upsert with updated_at = the UTC time with milliseconds and "Z".
  core::Status write_setting(std::string_view key, std::string_view value) const;
  // Exactly "true" or "false"; other text is Config "stored telemetry preference <key> is invalid".
  core::Result<bool> boolean_setting(std::string_view key, bool default_value) const;
  // enabled and notice_shown; network_enabled is left false.
  core::Result<TelemetryPreferences> preferences() const;
  core::Status set_enabled(bool enabled) const;
  core::Status mark_notice_shown() const;
  core::Status set_last_successful_active_utc_date(std::string_view date) const;

 private:
  storage::LocalDb pool_;
};

// 43 characters of A-Z, a-z, 0-9, "-" and "_"; else Config "stored telemetry installation id is invalid".
core::Status validate_installation_id(std::string_view id);
// The stored id (checked, never replaced), or a new one stored first when the secret is missing.
core::Result<std::string> get_or_create_installation_id(const secrets::SecretStore& store);

// The body of a ping: event, installation_id, version, platform, arch, channel, distribution,
// schema_version (the number 1), in this order.
core::json::Value app_active_payload(const TelemetryConfig& config, std::string_view installation_id);

class UtcDateClock {
 public:
  virtual ~UtcDateClock() = default;
  // Today's UTC date as "%Y-%m-%d".
  virtual std::string today_utc() const = 0;
};
// The system clock's date in UTC (not the local zone).
std::shared_ptr<UtcDateClock> system_utc_date_clock();
// "%Y-%m-%d" of the UTC date of an instant.
std::string utc_date_text(std::chrono::system_clock::time_point at);

class TelemetryTransport {
 public:
  virtual ~TelemetryTransport() = default;
  // True when the endpoint accepted the payload (status 200 to 299).
  virtual bool send(std::string_view endpoint, const core::json::Value& payload) = 0;
};

struct HttpTransportOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{5000};
  // PEM file of the certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;
};
// POST with the JSON body and "Content-Type: application/json" only; HTTPS only, no
// redirect followed (a 3xx is a failure), no cookies; the response body is not kept.
std::shared_ptr<TelemetryTransport> http_transport(HttpTransportOptions options = {});

// The preferences and the daily ping. Thread-safe; recordings run one at a time.
class TelemetryService {
 public:
  TelemetryService(storage::LocalDb pool, secrets::SecretStore secrets, TelemetryConfig config,
                   std::shared_ptr<UtcDateClock> clock = system_utc_date_clock(),
                   std::shared_ptr<TelemetryTransport> transport = http_transport());

  const TelemetryConfig& config() const noexcept { return config_; }
  core::Result<TelemetryPreferences> preferences() const;
  // Write, then read back.
  core::Result<TelemetryPreferences> set_enabled(bool enabled) const;
  core::Result<TelemetryPreferences> mark_notice_shown() const;

  // At most one accepted ping per UTC date: disabled, networkDisabled, alreadySentToday
  // (the stored date equals today's), else the installation id, the send, and today's date
  // stored only after the endpoint accepted it. Every error becomes Failed.
  TelemetrySendOutcome record_active();
  core::Result<TelemetrySendOutcome> try_record_active() OSTREL_REQUIRES(record_mu_);

 private:
  TelemetryRepository repository_;
  secrets::SecretStore secrets_;
  TelemetryConfig config_;
  std::shared_ptr<UtcDateClock> clock_;
  std::shared_ptr<TelemetryTransport> transport_;
  core::Mutex record_mu_;
};

}  // namespace ostrel::telemetry
