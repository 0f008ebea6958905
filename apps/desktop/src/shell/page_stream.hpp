// Channel messages for the page that it takes when it is ready for them: each pull of the
// page's own scheme is answered with what has been queued since the last (whole messages,
// about kTakeBytes at most), or waits until something comes. What the page has not pulled yet
// waits here, and past kBehindBytes the stream says the page is behind, so that the writers
// stop producing until it has caught up (kCaughtUpBytes).
//
// A message is its channel id and its length (32-bit little-endian numbers each), then its
// bytes. Messages may be written from any thread; pulls are made and answered on the main
// thread. The stream closes on close(), or when it falls kMaxQueuedBytes behind.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/mutex.hpp"

namespace ostrel::desktop {

class PageStream : public std::enable_shared_from_this<PageStream> {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64 << 20;
  static constexpr std::size_t kBehindBytes = 256 << 10;
  static constexpr std::size_t kCaughtUpBytes = 64 << 10;
  static constexpr std::size_t kTakeBytes = 256 << 10;
  // A pull's way through the window's load and back takes 15-45 ms on a busy machine: the
  // page keeps this many out, so that the next answer is on its way while it draws one.
  static constexpr std::size_t kPullsInFlight = 2;
  // A pull with nothing to take is answered empty after this long.
  static constexpr std::chrono::seconds kPullWait{20};
  static constexpr std::size_t kHeaderBytes = 8;

  // The bytes of a pull's answer (possibly empty); none once the stream has closed.
  using Answer = std::function<void(std::optional<std::string> bytes)>;
  // Told true when the page falls behind (again on each message written while it is), false
  // once it has caught up or the stream has closed. Called with the stream's lock held: it
  // must not call into the stream.
  using Backlog = std::function<void(bool behind)>;

  static std::shared_ptr<PageStream> open();
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // Queues one message for the channel, its bytes the pieces in turn; false once closed.
  bool write(std::uint32_t channel, std::span<const std::string_view> pieces);
  // Main thread. Pulls wait in turn; past kPullsInFlight waiting, the oldest is answered empty.
  void pull(Answer answer);
  void watch_backlog(Backlog backlog);
  // Drops what is queued; the waiting pulls are answered with none.
  void close();
  bool is_closed() const;
  std::size_t queued_bytes() const;

 private:
  PageStream() = default;
  // Main thread: answers the waiting pulls in turn with what is queued, while anything is.
  void answer_waiting();
  void arm_timer() OSTREL_REQUIRES(mutex_);
  void answer_empty_if_waiting();
  // Lock held. What one answer takes from the front of the queue.
  std::string take() OSTREL_REQUIRES(mutex_);
  void set_behind(bool behind) OSTREL_REQUIRES(mutex_);

  mutable core::Mutex mutex_;
  std::string queued_ OSTREL_GUARDED_BY(mutex_);
  std::deque<Answer> waiting_ OSTREL_GUARDED_BY(mutex_);
  unsigned timer_ OSTREL_GUARDED_BY(mutex_) = 0;
  bool answer_posted_ OSTREL_GUARDED_BY(mutex_) = false;
  bool behind_ OSTREL_GUARDED_BY(mutex_) = false;
  bool closed_ OSTREL_GUARDED_BY(mutex_) = false;
  Backlog backlog_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace ostrel::desktop
