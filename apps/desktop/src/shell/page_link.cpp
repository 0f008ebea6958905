/*
 * Turns replies, events and channel messages into scripts that wait in one queue until flush
 * evaluates them on the main thread, with at most one flush scheduled at a time. A generation
 * number ties each message to a document; it is checked when the message is queued and again in
 * flush, so work that raced a new document is dropped. Long strings of a reply travel beside the
 * script on a parcel shelf, and binary messages go to named streams, which are written and pulled
 * after the link's lock is released.
 */
#include "shell/page_link.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/diag/diag.hpp"
#include "shell/main_thread.hpp"
#include "shell/reply_script.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {
// One evaluation carries at most about this much script; the rest waits for the next turn,
// so a flood of terminal output never builds one giant script.
constexpr std::size_t kBatchBytes = 1 << 20;
}  // namespace

// With null, enqueue refuses new scripts, and a flush already scheduled still empties its batch
// but evaluates nothing.
void PageLink::set_view(WebKitWebView* view) {
  core::MutexLock lock(mutex_);
  view_ = view;
}

void PageLink::next_generation() {
  // The number goes up before the parcels are cleared: a reply that shelves its parcels after the
  // clear then sees the change in its last check and takes them off again.
  auto g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  parcels_.clear();
  std::map<std::string, std::shared_ptr<PageStream>, std::less<>> streams;
  {
    core::MutexLock lock(mutex_);
    listeners_.clear();
    // Set in the same locked step as the clear, so this number and the listeners in the map belong
    // to the same page; generation_ alone may already be ahead of them.
    listeners_generation_ = g;
    streams.swap(streams_);
  }
  // Closed after the lock is released, since close can run waiting answers, and those may come
  // back into this link.
  for (auto& [name, stream] : streams) stream->close();
}

bool PageLink::open_stream(std::string_view name) {
  const bool well_formed =
      name.size() >= 16 && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      });
  if (!well_formed) return false;
  core::MutexLock lock(mutex_);
  // Streams that closed are dropped as the page opens others.
  std::erase_if(streams_, [](const auto& entry) { return entry.second->is_closed(); });
  // A closed stream was erased just above, so its name can be used again; one still open blocks
  // it.
  if (streams_.contains(name)) return false;
  streams_.emplace(std::string(name), PageStream::open());
  return true;
}

bool PageLink::pull_stream(std::string_view name, PageStream::Answer answer) {
  std::shared_ptr<PageStream> stream;
  {
    core::MutexLock lock(mutex_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return false;
    // The shared pointer keeps the stream alive once the lock is gone, even if next_generation
    // takes it out of the map meanwhile; pull on the closed stream then answers with none.
    stream = it->second;
  }
  stream->pull(std::move(answer));
  return true;
}

bool PageLink::post_on_stream(std::uint64_t generation, std::string_view name, std::int64_t channel,
                              std::span<const std::string_view> pieces) {
  // The channel has to fit the 32-bit field of a stream message: 4294967295 passes, while
  // 4294967296 is refused before the cast below would turn it into 0.
  if (generation != this->generation() || channel < 0 || channel > UINT32_MAX) return false;
  std::shared_ptr<PageStream> stream;
  {
    core::MutexLock lock(mutex_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return false;
    stream = it->second;
  }
  return stream->write(static_cast<std::uint32_t>(channel), pieces);
}

void PageLink::watch_stream(std::uint64_t generation, std::string_view name, PageStream::Backlog backlog) {
  if (generation != this->generation()) return;
  std::shared_ptr<PageStream> stream;
  {
    core::MutexLock lock(mutex_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return;
    stream = it->second;
  }
  stream->watch_backlog(std::move(backlog));
}

bool PageLink::post(std::uint64_t generation, const json::Value& message) {
  if (generation != this->generation()) return false;
  return enqueue(generation, message_script(message), false);
}

bool PageLink::enqueue(std::uint64_t generation, std::string script, bool wipe) {
  core::MutexLock lock(mutex_);
  if (view_ == nullptr) {
    if (wipe) wipe_text(script);
    return false;
  }
  queue_.push_back({generation, std::move(script), wipe});
  if (!scheduled_) {
    // Posted with the lock held, so flush cannot clear scheduled_ before it is set below. It also
    // means that on failure the last entry is still this message, and pop_back removes no other.
    if (!MainThread::instance().post([self = shared_from_this()] { self->flush(); })) {
      if (wipe) wipe_text(queue_.back().script);
      queue_.pop_back();
      return false;
    }
    scheduled_ = true;
  }
  return true;
}

void PageLink::flush() {
  std::string script;
  bool wipe = false;
  WebKitWebView* view = nullptr;
  {
    core::MutexLock lock(mutex_);
    // Read once for both passes: if the generation changed between them, the text joined could
    // differ from the size reserved for it.
    const auto current = generation();
    std::size_t taken = 0;
    std::size_t size = 0;
    // Scripts are taken whole and the limit is tested before each one: with 1,000,000 bytes
    // counted, a next script of 300,000 still goes in, for 1,300,000. Those of an older page count
    // nothing and are taken along to be dropped.
    for (; taken < queue_.size() && size < kBatchBytes; ++taken) {
      if (queue_[taken].generation == current) size += queue_[taken].script.size();
    }
    // Reserved at once: a batch that holds a secret never leaves a copy in a buffer it outgrew.
    script.reserve(size);
    for (std::size_t i = 0; i < taken; ++i) {
      Pending& p = queue_[i];
      if (p.generation == current) script += p.script;
      if (p.wipe) {
        wipe_text(p.script);
        wipe = true;
      }
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    scheduled_ = false;
    if (!queue_.empty()) {
      scheduled_ = MainThread::instance().post([self = shared_from_this()] { self->flush(); });
      // A failed post means no later turn will come, so the rest is wiped where marked and
      // dropped; the batch in hand is still evaluated below.
      if (!scheduled_) {
        for (Pending& p : queue_) {
          if (p.wipe) wipe_text(p.script);
        }
        queue_.clear();
      }
    }
    view = view_;
  }
  // The lock is released by now, so threads that queue messages do not wait for WebKit.
  if (view != nullptr && !script.empty()) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  if (wipe) wipe_text(script);
}

// Takes one of three ways: a secret or an error goes whole in its script, a value without long
// strings goes in a parsed script, and one with long strings has them shelved, with the script
// naming their tokens.
void PageLink::reply(std::uint64_t generation, std::int64_t id, bool ok, json::Value& value, bool wipe) {
  if (generation != this->generation()) {
    // The secret is wiped even though no page will get it.
    if (wipe) wipe_strings(value);
    return;
  }
  if (wipe || !ok) {
    (void)enqueue(generation, reply_script(id, ok, value), wipe);
    if (wipe) wipe_strings(value);
    return;
  }
  // Long strings of a value go beside the script (a secret never does: it must not outlive
  // the reply).
  if (!is_valid_utf8_value(value)) mend_utf8(value);
  auto lifted = lift_long_strings(value, kParcelBytes);
  std::size_t lifted_bytes = 0;
  for (const Parcel& p : lifted) lifted_bytes += p.text.size();
  if (lifted_bytes > parcels_.max_bytes()) {
    // More than the whole shelf holds: shelving it would drop every other reply's parcels.
    diag::log_warning(
        fmt::format("a reply of {} bytes in long strings is sent in its script: the parcel shelf holds {}",
                    lifted_bytes, parcels_.max_bytes()));
    restore_long_strings(value, lifted);
    lifted.clear();
  }
  if (lifted.empty()) {
    (void)enqueue(generation, parsed_script(reply_script(id, ok, value)), false);
    return;
  }
  auto parcels = json::Value::array();
  std::vector<std::string> tokens;
  for (Parcel& p : lifted) {
    // Read before the text is moved onto the shelf and its size lost.
    const auto bytes = static_cast<long long>(p.text.size());
    tokens.push_back(parcels_.put(std::move(p.text)));
    auto entry = json::Value::object();
    // Its size, so that the page can take it in pieces (kParcelPiecePath).
    entry["bytes"] = bytes;
    entry["path"] = std::move(p.path);
    entry["token"] = tokens.back();
    parcels.push_back(std::move(entry));
  }
  // A reply that will not reach its page leaves nothing on the shelf.
  if (!enqueue(generation, parsed_script(reply_script(id, ok, value, &parcels)), false) ||
      generation != this->generation()) {
    for (const std::string& token : tokens) (void)parcels_.take(token);
    return;
  }
  // What the page neither fetches nor drops goes once its time is up, with no later reply
  // needed to sweep it.
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, static_cast<guint>(kParcelLifetime.count()) + 1,
      +[](gpointer p) -> gboolean {
        // The timer holds only a weak pointer, so it does not keep the link alive; it fires a
        // second after kParcelLifetime, when the parcels have run out.
        if (auto link = static_cast<std::weak_ptr<PageLink>*>(p)->lock()) link->forget_expired_parcels();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<PageLink>(weak_from_this()),
      +[](gpointer p) { delete static_cast<std::weak_ptr<PageLink>*>(p); });
}

std::uint64_t PageLink::listen(std::uint64_t generation, const std::string& event) {
  core::MutexLock lock(mutex_);
  // Ids start at 1, so 0 tells the caller that its page is gone.
  if (generation != listeners_generation_) return 0;
  auto id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void PageLink::unlisten(std::uint64_t generation, const std::string& event, std::optional<std::uint64_t> id) {
  core::MutexLock lock(mutex_);
  if (generation != listeners_generation_) return;
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  if (id) {
    it->second.erase(*id);
  } else {
    it->second.clear();
  }
  // An event without listeners must lose its key, because emit takes the key's presence to mean
  // that someone listens.
  if (it->second.empty()) listeners_.erase(it);
}

bool PageLink::emit(const std::string& event, const json::Value& payload) {
  std::uint64_t g;
  {
    core::MutexLock lock(mutex_);
    if (!listeners_.contains(event)) return false;
    // The listeners' own generation goes with the event: if a new document comes once the lock is
    // released, post finds the number stale and drops it.
    g = listeners_generation_;
  }
  auto m = json::Value::object();
  m["kind"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  return post(g, m);
}

void PageResponder::resolve(json::Value value) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once only one goes on.
  if (answered_.exchange(true)) return;
  link_->reply(generation_, id_, true, value, wipe_);
}

void PageResponder::reject(json::Value error) {
  if (answered_.exchange(true)) return;
  link_->reply(generation_, id_, false, error, wipe_);
}

bool PageChannel::send(const json::Value& message) {
  auto m = json::Value::object();
  m["kind"] = "channel";
  m["channel"] = static_cast<long long>(id_);
  m["message"] = message;
  return link_->post(generation_, m);
}

bool PageChannel::send_bytes(std::span<const std::string_view> pieces) {
  return !stream_.empty() && link_->post_on_stream(generation_, stream_, id_, pieces);
}

void PageChannel::watch_backlog(std::function<void(bool behind)> backlog) {
  if (!stream_.empty()) link_->watch_stream(generation_, stream_, std::move(backlog));
}

}  // namespace ostrel::desktop
