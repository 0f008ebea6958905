// The scripts that hand one message to the page, and the wiping of a reply that carries a
// secret: its value's strings and every script text that held it are overwritten before
// their memory goes back.
//
// Every script is valid UTF-8 (bytes that are not become U+FFFD, in strings and keys alike:
// a script WebKit cannot decode runs not at all) and its own statement that catches what the
// page's handler throws, so that scripts joined into one evaluation never stop each other.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/mutex.hpp"

#include "ostrel/core/json.hpp"

namespace ostrel::desktop {

// True for the commands whose reply value is a secret read from the keychain.
bool reply_carries_secret(std::string_view command);

// `try{window.__ostrelIpc({"id":…,"kind":"reply","ok":…,"value"|"error":…});}catch(e){…}`,
// members in key order. Written into one buffer reserved for the longest text the value can
// give, so no partial copy of the value is left behind by a buffer that grew; a value that
// is not valid UTF-8 is written from a mended copy, wiped afterwards.
std::string reply_script(std::int64_t id, bool ok, const core::json::Value& value);
// A reply whose long strings travel beside it: `parcels` (when not null) is written as the
// member "parcels", an array of {"path": [key or index, …], "token": …}, one per string lifted
// out of the value, which the page fetches from kParcelPath + token and puts back in place.
std::string reply_script(std::int64_t id, bool ok, const core::json::Value& value, const core::json::Value* parcels);

// Strings of a reply this long or longer are handed to the page apart from its script: a
// script of many megabytes holds the page's main thread for hundreds of milliseconds while it
// is parsed, a fetched text does not.
inline constexpr std::size_t kParcelBytes = 64 * 1024;
// The path under the page's own scheme that serves a parcel, followed by its token.
inline constexpr std::string_view kParcelPath = "/.parcel/";

// One string lifted out of a value: where it sat (the keys and indexes from the root, as a
// JSON array) and its text.
struct Parcel {
  core::json::Value path;
  std::string text;
};
// Moves every string of at least `min_bytes` out of the value, in document order, leaving an
// empty string in its place. Object keys stay.
std::vector<Parcel> lift_long_strings(core::json::Value& value, std::size_t min_bytes);
// Puts lifted strings back in their places, as they were before lift_long_strings.
void restore_long_strings(core::json::Value& value, std::vector<Parcel>& parcels);

// The path that serves a parcel a piece at a time: followed by its token, a slash and the
// offset of the piece, it answers the kParcelPieceBytes from there (fewer at the end). Handed
// over whole, a parcel of megabytes keeps the window from drawing until the last of its bytes
// has gone to the page; piece by piece, the window draws between them.
inline constexpr std::string_view kParcelPiecePath = "/.parcel-piece/";
inline constexpr std::size_t kParcelPieceBytes = 256 * 1024;

// The path that drops a parcel unread: the page gave up on its reply, or never knew it.
inline constexpr std::string_view kParcelDropPath = "/.parcel-drop/";
// How long a parcel waits for the page, which fetches it as soon as its reply arrives.
inline constexpr std::chrono::seconds kParcelLifetime{120};

// How many bytes the parcels waiting for the page may hold together. Past it the oldest are
// dropped (the page that fetches one late gets nothing, as after kParcelLifetime); a reply
// whose long strings alone pass it is not shelved but travels whole in its script.
inline constexpr std::size_t kParcelShelfBytes = std::size_t{256} << 20;

// The parcels waiting for the page, each under a random token and taken at most once. Any
// thread may put; the page's loads take. A parcel nobody took within kParcelLifetime is
// forgotten, and the shelf holds no more than its bound.
class ParcelShelf {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ParcelShelf(std::size_t max_bytes = kParcelShelfBytes) : max_bytes_(max_bytes) {}
  std::size_t max_bytes() const { return max_bytes_; }
  // Also forgets the parcels that are past their time, then the oldest ones until the text
  // fits in the bound, each with a logged reason. A text longer than the whole bound is the
  // caller's to refuse: it would be kept alone.
  std::string put(std::string text, Clock::time_point now = Clock::now());
  std::optional<std::string> take(std::string_view token);
  // The `max` bytes of the parcel from `offset` on (fewer at its end); none past its end. The
  // parcel is forgotten once each of its bytes was served, however often a piece was asked for.
  std::optional<std::string> take_piece(std::string_view token, std::size_t offset,
                                        std::size_t max = kParcelPieceBytes);
  // Forgets the parcels put before now - kParcelLifetime.
  void forget_expired(Clock::time_point now = Clock::now());
  // The page went: what it did not fetch is dropped.
  void clear();
  std::size_t size() const;
  // The bytes of the texts on the shelf.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string text;
    Clock::time_point put_at;
    std::uint64_t order = 0;  // of putting: the lowest is the oldest
    // The ranges of it served in pieces, [begin, end) by begin, apart from each other, and
    // the bytes they cover.
    std::map<std::size_t, std::size_t> served;
    std::size_t served_bytes = 0;
  };
  void forget_expired_locked(Clock::time_point now) OSTREL_REQUIRES(mutex_);
  void erase_locked(std::map<std::string, Entry, std::less<>>::iterator it) OSTREL_REQUIRES(mutex_);
  const std::size_t max_bytes_;
  mutable core::Mutex mutex_;
  std::map<std::string, Entry, std::less<>> parcels_ OSTREL_GUARDED_BY(mutex_);
  std::size_t bytes_ OSTREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_order_ OSTREL_GUARDED_BY(mutex_) = 0;
};

// The same statement for a channel message or an event: `message` is the whole object.
std::string message_script(const core::json::Value& message);

// A statement of reply_script or message_script over this many bytes hands its message to the
// page as the text of one JSON.parse call instead of a script literal: the page's engine
// parses a JSON text several times faster than the same object written in a script (a list
// of 50,000 saved requests: 0.8 s against 3.4 s of the page's time).
inline constexpr std::size_t kParsedScriptAbove = 256 * 1024;
// `try{window.__ostrelIpc(JSON.parse('…'));}…` for such a statement (the message's JSON text in
// a quoted string, its backslashes and quotes escaped), the statement itself otherwise. Not
// for a secret reply: the statement is copied.
std::string parsed_script(std::string script);
// The path under the page's own scheme that opens a stream, followed by its name; the same
// path with kStreamPullSuffix after the name pulls from it (PageStream).
inline constexpr std::string_view kStreamPath = "/.stream/";
inline constexpr std::string_view kStreamPullSuffix = "/next";

// True when every string and key inside the value is valid UTF-8.
bool is_valid_utf8_value(const core::json::Value& value) noexcept;
// Replaces each ill-formed part of every string and key with U+FFFD; the texts replaced are
// wiped first.
void mend_utf8(core::json::Value& value);

// Overwrites the text's whole buffer with zeros and empties it (the buffer stays allocated).
void wipe_text(std::string& text) noexcept;
// The same for every string inside the value; object keys are left as they are.
void wipe_strings(core::json::Value& value) noexcept;

}  // namespace ostrel::desktop
