// Self-update of the desktop program: the records the update commands exchange with the page,
// the progress coalescing of a download, the failure codes, and the updater itself.
//
// The release feed is "<release host>/<channel>/latest.json", a JSON object:
//   {"version": "0.12.0", "notes": "...", "pub_date": "2025-06-01T09:30:00Z",
//    "platforms": {"x86_64-unknown-linux-gnu":
//                  {"url": "https://.../ostrel-0.12.0.tar.gz", "size": 31457280, "signature": "..."}}}
// where "size" is the package's length in bytes and "signature" is the base64 of the
// package's minisign signature file (Ed25519, pure or prehashed with BLAKE2b-512). The
// signature's trusted comment carries fields "key:value" separated by spaces or tabs, among
// them "version:<the release's version>" and "file:<the last segment of the package URL>";
// both must match the feed, so a validly signed package cannot be offered as another
// release. The package is a gzip-compressed tar of the install folder: the files `ostrel`
// and `ostrel-mcp` at its top. The updater's public key is the base64 of the minisign public
// key file. Only https is used.
//
// The install folder is the folder of the running program (`<prefix>/lib/ostrel` of
// `cmake --install`). An update replaces that folder whole, so it is refused when the folder
// holds anything but Ostrel's files or when the user cannot write it or its parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/app/build_metadata.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/working_file.hpp"

namespace ostrel::app::update {

inline constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::uint64_t kProgressBytes = 262'144;
inline constexpr std::chrono::milliseconds kProgressInterval{120};
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{180};

// ---------------------------------------------------------------- records

// The result of `check_for_update`: version, currentVersion, date (or null), body (or null).
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<UpdateInfo>) {
  using R = UpdateInfo;
  using core::record::field;
  return core::record::describe<R>("UpdateInfo", core::record::Forms::None, field("version", &R::version),
                                   field("currentVersion", &R::current_version), field("date", &R::date),
                                   field("body", &R::body));
}
core::json::Value to_json(const UpdateInfo& info);

// An RFC 3339 time as "2025-06-01 9:30:00.0 +00:00:00" (date, hour without a leading zero,
// the fraction without trailing zeros but at least one digit, the offset with seconds).
std::optional<std::string> format_publication_date(std::string_view rfc3339);

enum class EventKind : std::uint8_t { Started, Progress, Downloaded, Installing };
struct DownloadEvent {
  EventKind kind = EventKind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;  // Progress
};
// {"event":"started","contentLength":n|null}, {"event":"progress","chunkLength":n},
// {"event":"downloaded"}, {"event":"installing"}.
core::json::Value to_json(const DownloadEvent& event);

// Coalesces chunks into progress events: "started" at the first chunk; "progress" when the
// pending count reaches kProgressBytes, or is above zero kProgressInterval after the last
// report. finish() flushes what is left and adds "downloaded" and "installing".
class ProgressCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressCoalescer(std::function<void(const DownloadEvent&)> send, Clock::time_point now)
      : send_(std::move(send)), last_report_(now) {}
  void chunk(std::uint64_t length, std::optional<std::uint64_t> total, Clock::time_point now);
  void finish(Clock::time_point now);

 private:
  std::function<void(const DownloadEvent&)> send_;
  bool started_ = false;
  std::uint64_t pending_ = 0;
  Clock::time_point last_report_;
};

// ---------------------------------------------------------------- errors

enum class ErrorCode : std::uint8_t { CheckFailed, DownloadFailed, SignatureVerificationFailed, InstallerStartFailed };
// {"code", "message"} of the update commands.
struct UpdateCommandError {
  ErrorCode code = ErrorCode::CheckFailed;
  std::string message;
};
std::string_view to_string(ErrorCode code) noexcept;
core::json::Value to_json(const UpdateCommandError& error);

// A failure of the updater's download and signature check.
struct DownloadFailure {
  enum class Kind : std::uint8_t { BodyRead, Signature, Other };
  Kind kind = Kind::Other;
  std::string text;
};
UpdateCommandError update_download_error(const DownloadFailure& failure);
UpdateCommandError installer_start_error(std::string_view text);

inline constexpr std::string_view kStateUnavailable = "update state is unavailable; restart Ostrel and try again";
inline constexpr std::string_view kCheckFirst = "check for updates again before installing";
inline constexpr std::string_view kNoReleaseFeed = "no release feed is configured for this build";
inline constexpr std::string_view kNoReleaseKey =
    "updates are not available in this build: it was built without the release key that verifies them";

// The files of an install folder (the two programs); the updater touches no other name.
inline constexpr std::string_view kInstallFiles[] = {"ostrel", "ostrel-mcp"};

// Why an update must not replace `dir`, as a sentence for the user; none when it may: `dir`
// holds the file `ostrel` and nothing but the install files, and the user can write to it
// and to its parent (where the new folder is unpacked and the two are exchanged).
std::optional<std::string> install_folder_problem(const std::filesystem::path& dir);

// ---------------------------------------------------------------- signatures

// Checks a minisign signature file text against the base64 public key (the base64 of the
// public key file) over the package bytes read from `package`; the verified trusted comment.
// Errors are the Signature kind.
std::expected<std::string, DownloadFailure> verify_minisign(const std::filesystem::path& package,
                                                            std::string_view signature_text,
                                                            std::string_view public_key_b64);

// ---------------------------------------------------------------- the updater

struct UpdaterSettings {
  std::string release_url;  // "https://host[:port]"; empty: no release feed
  std::string channel = "stable";
  std::string current_version;
  std::string public_key;  // base64 of the minisign public key file
  std::string ca_file;  // PEM to trust instead of the system's; empty: the system's
  std::filesystem::path install_dir;  // the tree the package replaces
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
};

// One release offered by the feed.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the signature file
  std::uint64_t size = 0;  // the package's length in bytes; a longer body is refused
};

// The value of the field "<key>:" of a trusted comment; none when it has no such field.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view key);

// A downloaded and verified package, a file beside the install tree; removed with the object.
class Package {
 public:
  explicit Package(core::working_file::WorkingFile file) : file_(std::move(file)) {}
  Package(Package&& other) noexcept = default;
  Package& operator=(Package&&) = delete;
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  core::working_file::WorkingFile file_;  // removed with the package
};

using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// The release feed, the download and the switch of the install tree. Thread-safe.
class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  const UpdaterSettings& settings() const { return settings_; }

  // The feed's release when it is newer than the running version, none when it is not; the
  // error text otherwise. Without a feed, without a release key, or with an install folder
  // that must not be replaced (install_folder_problem), it fails before any request.
  std::expected<std::optional<Update>, std::string> check() const;
  // GET of the package (Accept: application/octet-stream) into a file beside the install
  // tree, at most `update.size` bytes, then its signature checked and its trusted comment
  // matched against the version and the file name; the chunk callback sees every received
  // chunk. A version that is not newer than the running one is refused before the request.
  std::expected<Package, DownloadFailure> download(const Update& update, const ChunkCallback& on_chunk) const;
  // Checks the install folder again, unpacks the package into a new folder beside it (which
  // must hold `ostrel` and nothing but the install files) and exchanges the two in one step;
  // then only the install files of the old folder are removed, and the folder itself if that
  // leaves it empty. On failure the install folder is as it was and the new folder is gone.
  std::expected<void, std::string> install(const Package& package) const;

 private:
  UpdaterSettings settings_;
};

// True when `offered` is a higher semantic version than `running` (pre-releases below their release).
bool is_newer_version(std::string_view offered, std::string_view running);

// The pending update between a check and an install, and the two commands' work.
class UpdateService {
 public:
  explicit UpdateService(UpdaterSettings settings) : updater_(std::move(settings)) {}
  const Updater& updater() const { return updater_; }

  std::expected<std::optional<UpdateInfo>, UpdateCommandError> check_for_update();
  // Events go to `send`, which may drop them.
  std::expected<void, UpdateCommandError> install_update(const std::function<void(const DownloadEvent&)>& send);
  bool has_pending();

 private:
  Updater updater_;
  core::Mutex mu_;
  std::optional<Update> pending_ OSTREL_GUARDED_BY(mu_);
};

// The build's updater settings: OSTREL_RELEASE_URL, the updater public key, the channel, the
// running version and the folder of the running program as the install tree.
UpdaterSettings build_updater_settings(const OstrelAppConfig& config);

}  // namespace ostrel::app::update
