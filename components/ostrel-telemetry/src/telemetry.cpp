/*
 * Checks the installation's description, keeps the user's choices as text settings and carries out
 * the daily ping. A recording reads the preferences, compares the stored date with the clock's,
 * fetches or makes the installation id, sends the payload and stores the date last. The repository
 * and the id functions return their errors as Results, and record_active, which holds one mutex
 * over the whole sequence, turns them into an outcome. Settings are read from the database on each
 * call, with no copy kept in memory.
 */
#include "ostrel/telemetry/telemetry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "ostrel/core/base64.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::telemetry {

namespace {

constexpr std::string_view kEndpointInvalid =
    "telemetry endpoint must be a valid HTTPS URL without credentials or a fragment";

bool endpoint_ok(std::string_view endpoint) {
  auto url = core::url::Url::parse(endpoint);
  if (!url || url->scheme() != "https" || !url->host() || url->hostname().empty()) return false;
  // The authority as written: after the first "://", up to the first "/", "?" or "#".
  const std::size_t start = endpoint.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = endpoint.substr(start + 3);
  authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
  if (authority.find('@') != std::string_view::npos) return false;
  return url->username().empty() && url->password().empty() && !url->fragment().has_value();
}

// For 32 bytes the encoder gives 44 characters ending in one "=", and 43 remain. The two
// replacements swap in the characters that need no escaping in a URL.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = core::base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

class SystemClock final : public UtcDateClock {
 public:
  // Reads the clock on each call, so a process that runs past midnight UTC moves on to the new
  // date.
  std::string today_utc() const override { return utc_date_text(std::chrono::system_clock::now()); }
};

}  // namespace

core::Result<TelemetryConfig> TelemetryConfig::create(std::string version, std::string_view platform,
                                                      std::string_view arch, std::string_view channel,
                                                      std::string_view distribution,
                                                      std::optional<std::string> endpoint) {
  // Trimming serves the check alone; the config receives the version as it was passed.
  if (core::text::trim(version).empty()) return core::fail(core::AppError::config("telemetry version cannot be empty"));
  if (platform != "macos" && platform != "linux" && platform != "windows") {
    return core::fail(core::AppError::unsupported("telemetry platform " + std::string(platform) + " is unsupported"));
  }
  // Both spellings of an architecture end up as one value, so pings from the same hardware are
  // counted together.
  std::string normalized_arch;
  if (arch == "x64" || arch == "x86_64") {
    normalized_arch = "x64";
  } else if (arch == "arm64" || arch == "aarch64") {
    normalized_arch = "arm64";
  } else {
    return core::fail(core::AppError::unsupported("telemetry architecture " + std::string(arch) + " is unsupported"));
  }
  if (channel != "test" && channel != "stable") {
    return core::fail(core::AppError::config("telemetry channel " + std::string(channel) + " is invalid"));
  }
  if (distribution != "standard" && distribution != "microsoft-store") {
    return core::fail(core::AppError::config("telemetry distribution " + std::string(distribution) + " is invalid"));
  }
  if (endpoint && !endpoint_ok(*endpoint)) return core::fail(core::AppError::config(std::string(kEndpointInvalid)));
  return TelemetryConfig{std::move(version),   std::string(platform),     std::move(normalized_arch),
                         std::string(channel), std::string(distribution), std::move(endpoint)};
}

core::json::Value to_json(const TelemetryPreferences& preferences) { return core::record::write_json(preferences); }

std::string_view to_string(TelemetrySendOutcome outcome) noexcept {
  switch (outcome) {
    case TelemetrySendOutcome::Sent:
      return "sent";
    case TelemetrySendOutcome::AlreadySentToday:
      return "alreadySentToday";
    case TelemetrySendOutcome::Disabled:
      return "disabled";
    case TelemetrySendOutcome::NetworkDisabled:
      return "networkDisabled";
    case TelemetrySendOutcome::Failed:
      return "failed";
  }
  // Reached only by a value that is none of the enumerators. With no default label above,
  // compilers can warn when an enumerator is added but not handled.
  return "failed";
}

core::json::Value to_json(TelemetrySendOutcome outcome) { return core::json::Value(std::string(to_string(outcome))); }

// ---------------------------------------------------------------- settings

core::Result<std::optional<std::string>> TelemetryRepository::read_setting(std::string_view key) const {
  // A missing row is a success with an empty optional, not an error, which lets callers tell
  // "never set" from "could not be read".
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one("SELECT value FROM app_settings WHERE key = ?1", {key}));
  if (!row) return std::optional<std::string>{};
  auto text = row->text(std::size_t{0});
  if (!text) return core::fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

core::Status TelemetryRepository::write_setting(std::string_view key, std::string_view value) const {
  // The conflict clause needs key to be unique in app_settings, and it replaces value and time
  // together. In SQLite %f is seconds with milliseconds, as in "2026-03-07T09:05:02.417Z".
  OSTREL_TRY(pool_.execute(
      "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value}));
  return {};
}

core::Result<bool> TelemetryRepository::boolean_setting(std::string_view key, bool default_value) const {
  OSTREL_TRY_ASSIGN(auto stored, read_setting(key));
  // The default covers a missing row only. An empty stored text is a value like any other and ends
  // in the error below.
  if (!stored) return default_value;
  if (*stored == "true") return true;
  if (*stored == "false") return false;
  return core::fail(core::AppError::config("stored telemetry preference " + std::string(key) + " is invalid"));
}

core::Result<TelemetryPreferences> TelemetryRepository::preferences() const {
  TelemetryPreferences out;
  // An unreadable or invalid value returns at once, so a caller never sees defaults in place of a
  // damaged choice.
  OSTREL_TRY_ASSIGN(out.enabled, boolean_setting(kEnabledKey, true));
  OSTREL_TRY_ASSIGN(out.notice_shown, boolean_setting(kNoticeShownKey, false));
  return out;
}

// These two words are the only ones boolean_setting accepts, so both places have to change
// together.
core::Status TelemetryRepository::set_enabled(bool enabled) const {
  return write_setting(kEnabledKey, enabled ? "true" : "false");
}

// Goes one way: nothing here writes "false". Repeating it changes only updated_at.
core::Status TelemetryRepository::mark_notice_shown() const { return write_setting(kNoticeShownKey, "true"); }

// The text is stored unchecked. Anything other than today's date simply compares unequal at the
// next recording.
core::Status TelemetryRepository::set_last_successful_active_utc_date(std::string_view date) const {
  return write_setting(kLastActiveDateKey, date);
}

// ---------------------------------------------------------------- installation id

core::Status validate_installation_id(std::string_view id) {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. The ranges are
  // spelled out so that the result does not depend on the locale.
  const bool ok =
      id.size() == 43 && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  if (!ok) return core::fail(core::AppError::config("stored telemetry installation id is invalid"));
  return {};
}

// Reading and storing are two separate steps, so calls on one store must be kept apart;
// record_active does this with its mutex.
core::Result<std::string> get_or_create_installation_id(const secrets::SecretStore& store) {
  auto stored = store.get_named_secret(kInstallationScope, kInstallationKey);
  if (stored) {
    OSTREL_TRY(validate_installation_id(*stored));
    return std::move(*stored);
  }
  // Only NotFound leads to a new id. Any other error is returned, as a store that cannot be read
  // for a moment may still hold an id that must not be overwritten.
  if (stored.error().kind() != core::ErrorKind::NotFound) return core::fail(std::move(stored).error());
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes returns 1 on success. After a failure the buffer must not be used, or installations
  // could end up sharing an id of zeros.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return core::fail(core::AppError::config("telemetry installation id unavailable"));
  }
  std::string id = base64url_unpadded(bytes);
  OSTREL_TRY(validate_installation_id(id));
  // Stored before it is returned: if the store refuses it, no ping goes out under an id that the
  // next run would not know.
  OSTREL_TRY(store.put_named_secret(kInstallationScope, kInstallationKey, id));
  return id;
}

core::json::Value app_active_payload(const TelemetryConfig& config, std::string_view installation_id) {
  // The object keeps the order of the inserts, so moving a line changes the text that is sent.
  core::json::Value out = core::json::Value::ordered_object();
  out.insert("event", "app_active");
  out.insert("installation_id", std::string(installation_id));
  out.insert("version", config.version);
  out.insert("platform", config.platform);
  out.insert("arch", config.arch);
  out.insert("channel", config.channel);
  out.insert("distribution", config.distribution);
  out.insert("schema_version", core::json::Value(std::int64_t{1}));
  return out;
}

std::string utc_date_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  // gmtime_r fills this local struct instead of a shared static one, so threads can format dates
  // at the same time.
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // A date such as "2026-03-07" takes 10 characters and the terminator. If the text did not fit,
  // strftime would return 0 and the result would be empty.
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return std::string(text, n);
}

std::shared_ptr<UtcDateClock> system_utc_date_clock() { return std::make_shared<SystemClock>(); }

// ---------------------------------------------------------------- service

TelemetryService::TelemetryService(storage::LocalDb pool, secrets::SecretStore secrets, TelemetryConfig config,
                                   std::shared_ptr<UtcDateClock> clock, std::shared_ptr<TelemetryTransport> transport)
    : repository_(std::move(pool)),
      secrets_(std::move(secrets)),
      config_(std::move(config)),
      clock_(std::move(clock)),
      transport_(std::move(transport)) {}

core::Result<TelemetryPreferences> TelemetryService::preferences() const {
  OSTREL_TRY_ASSIGN(auto out, repository_.preferences());
  // Comes from the configuration, not the database: it tells whether an endpoint exists, whatever
  // the user has chosen.
  out.network_enabled = config_.endpoint.has_value();
  return out;
}

// A failed write returns before the read. record_mu_ is not taken, so a ping that has already
// passed its check of enabled still goes out.
core::Result<TelemetryPreferences> TelemetryService::set_enabled(bool enabled) const {
  OSTREL_TRY(repository_.set_enabled(enabled));
  return preferences();
}

core::Result<TelemetryPreferences> TelemetryService::mark_notice_shown() const {
  OSTREL_TRY(repository_.mark_notice_shown());
  return preferences();
}

TelemetrySendOutcome TelemetryService::record_active() {
  // Held during the network call too. A second caller waits until the first has stored its date
  // and then finds it, instead of sending as well.
  core::MutexLock lock(record_mu_);
  auto outcome = try_record_active();
  return outcome ? *outcome : TelemetrySendOutcome::Failed;
}

core::Result<TelemetrySendOutcome> TelemetryService::try_record_active() {
  OSTREL_TRY_ASSIGN(auto stored, repository_.preferences());
  // Consent comes before the endpoint, so a user who opted out gets Disabled even where no
  // endpoint is configured.
  if (!stored.enabled) return TelemetrySendOutcome::Disabled;
  if (!config_.endpoint) return TelemetrySendOutcome::NetworkDisabled;
  // Taken once and used for both the comparison and the store. A ping started on 2026-03-07 and
  // accepted after midnight is stored as 2026-03-07, so the new day still gets its own.
  const std::string today = clock_->today_utc();
  OSTREL_TRY_ASSIGN(auto last, repository_.read_setting(kLastActiveDateKey));
  // Compares for equality, not for order: a stored date later than today's does not block the
  // ping.
  if (last && *last == today) return TelemetrySendOutcome::AlreadySentToday;
  // Comes after all the early returns, so no id is created for an installation that sends nothing.
  OSTREL_TRY_ASSIGN(auto id, get_or_create_installation_id(secrets_));
  if (!transport_ || !transport_->send(*config_.endpoint, app_active_payload(config_, id))) {
    return TelemetrySendOutcome::Failed;
  }
  // An error here makes the outcome Failed although the endpoint accepted the ping, and the next
  // call sends again.
  OSTREL_TRY(repository_.set_last_successful_active_utc_date(today));
  return TelemetrySendOutcome::Sent;
}

}  // namespace ostrel::telemetry
