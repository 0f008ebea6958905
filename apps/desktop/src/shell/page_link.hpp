// The native-to-page half of the bridge: replies, channel messages and events queued from any
// thread and evaluated in the page as `window.__ostrelIpc(<json>);` (each a statement of its
// own, in valid UTF-8: see reply_script.hpp), in order, many per main-loop turn. Each message
// is addressed to one page generation (a new document starts a new one); messages for an
// older page are dropped.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/mutex.hpp"
#include "shell/page_stream.hpp"
#include "shell/reply_script.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace ostrel::desktop {

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // The view is set on the main thread once it exists; cleared when it goes.
  void set_view(WebKitWebView* view);
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A new document was committed: later messages go to it, event listeners are forgotten.
  void next_generation();

  // Queues one message for the page of `generation`; false when that page is gone or the
  // main loop has ended.
  bool post(std::uint64_t generation, const core::json::Value& message);

  // A reply marked `wipe` carries a secret: the value (in place, so no moved-from copy is
  // left behind) and every script text that held it are wiped once the page has been handed
  // the script.
  void reply(std::uint64_t generation, std::int64_t id, bool ok, core::json::Value& value, bool wipe = false);

  // A parcel of a reply to the current page, once (see reply_script.hpp).
  std::optional<std::string> take_parcel(std::string_view token) { return parcels_.take(token); }
  std::optional<std::string> take_parcel_piece(std::string_view token, std::size_t offset) {
    return parcels_.take_piece(token, offset);
  }
  // Parcels nobody fetched in time are forgotten.
  void forget_expired_parcels() { parcels_.forget_expired(); }

  // The current page opens a stream under a name of its choosing (kStreamPath + name); false
  // when the name is not well formed or taken.
  bool open_stream(std::string_view name);
  // Main thread: the page pulls from its stream of that name (kStreamPath + name +
  // kStreamPullSuffix); false when it has none open.
  bool pull_stream(std::string_view name, PageStream::Answer answer);
  // Queues one message for the channel on the page's stream of that name; false when the
  // page of `generation` has no such stream open.
  bool post_on_stream(std::uint64_t generation, std::string_view name, std::int64_t channel,
                      std::span<const std::string_view> pieces);
  // Watches how far behind the page is on that stream (PageStream::watch_backlog).
  void watch_stream(std::uint64_t generation, std::string_view name, PageStream::Backlog backlog);

  // Event listeners registered by the current page through "event:listen".
  std::uint64_t listen(std::uint64_t generation, const std::string& event);
  // One listener, or all of the event's when id is absent.
  void unlisten(std::uint64_t generation, const std::string& event, std::optional<std::uint64_t> id);
  // Delivers the event to the current page when it listens to it; false otherwise.
  bool emit(const std::string& event, const core::json::Value& payload);

 private:
  struct Pending {
    std::uint64_t generation;
    std::string script;
    bool wipe;
  };
  bool enqueue(std::uint64_t generation, std::string script, bool wipe);
  void flush();

  std::atomic<std::uint64_t> generation_{1};
  ParcelShelf parcels_;
  core::Mutex mutex_;
  WebKitWebView* view_ OSTREL_GUARDED_BY(mutex_) = nullptr;
  std::vector<Pending> queue_ OSTREL_GUARDED_BY(mutex_);
  bool scheduled_ OSTREL_GUARDED_BY(mutex_) = false;
  std::uint64_t next_listener_ OSTREL_GUARDED_BY(mutex_) = 1;
  std::uint64_t listeners_generation_ OSTREL_GUARDED_BY(mutex_) = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_ OSTREL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<PageStream>, std::less<>> streams_ OSTREL_GUARDED_BY(mutex_);
};

// Answers one page call exactly once; later answers are ignored.
class PageResponder final : public app::Responder {
 public:
  PageResponder(std::shared_ptr<PageLink> link, std::uint64_t generation, std::int64_t id)
      : link_(std::move(link)), generation_(generation), id_(id) {}
  // Set before the call is dispatched: the answer carries a secret and is wiped once written.
  void wipe_answer() { wipe_ = true; }
  void resolve(core::json::Value value) override;
  void reject(core::json::Value error) override;

 private:
  std::shared_ptr<PageLink> link_;
  std::uint64_t generation_;
  std::int64_t id_;
  bool wipe_ = false;
  std::atomic<bool> answered_{false};
};

// A channel the page made ({"__channel": id}, with "stream": name when its binary messages
// should travel on that stream of the page); dead once its page is gone.
class PageChannel final : public app::Channel {
 public:
  PageChannel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::int64_t id, std::string stream = {})
      : link_(std::move(link)), generation_(generation), id_(id), stream_(std::move(stream)) {}
  bool send(const core::json::Value& message) override;
  bool send_bytes(std::span<const std::string_view> pieces) override;
  void watch_backlog(std::function<void(bool behind)> backlog) override;

 private:
  std::shared_ptr<PageLink> link_;
  std::uint64_t generation_;
  std::int64_t id_;
  std::string stream_;
};

}  // namespace ostrel::desktop
