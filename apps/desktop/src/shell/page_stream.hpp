// A response of the page's own scheme that stays open and carries channel messages to the
// page as lines of JSON, one message a line. The page reads a line with a parse, where a
// message handed over as a script costs it a compilation: a terminal flood is thousands of
// messages a second.
//
// Lines may be written from any thread; the socket is written on the main thread only,
// without blocking it (what the page has not read yet waits in memory). The stream closes
// when the page stops reading it, when it falls kMaxQueuedBytes behind, or on close().
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "ostrel/core/mutex.hpp"

namespace ostrel::desktop {

class PageStream : public std::enable_shared_from_this<PageStream> {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64 << 20;

  // Null when the system gives no socket pair.
  static std::shared_ptr<PageStream> open();
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // The page's end of the socket, handed over once (the taker closes it); -1 after.
  int take_reader();
  // Queues one line (the text and a "\n"); false once the stream is closed.
  bool write_line(std::string_view text);
  // Closes the writing end once what is queued has been given up: the page reads to its end.
  void close();
  bool is_closed() const;

 private:
  PageStream(int writer, int reader) : writer_(writer), reader_(reader) {}
  // Main thread: sends what it can; waits for the socket to take more when it is full.
  void flush();
  void shut();

  mutable core::Mutex mutex_;
  std::string queued_ OSTREL_GUARDED_BY(mutex_);
  bool flushing_ OSTREL_GUARDED_BY(mutex_) = false;
  bool closed_ OSTREL_GUARDED_BY(mutex_) = false;
  // Main thread only.
  std::string sending_;
  std::size_t sent_ = 0;
  unsigned watch_ = 0;
  int writer_;
  int reader_;
};

}  // namespace ostrel::desktop
