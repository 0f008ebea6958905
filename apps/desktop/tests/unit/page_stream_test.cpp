// The page stream without a window: lines written from other threads reach the reading end
// whole and in order, more than the socket holds included, and a stream whose reader is gone
// or that is closed says so.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "shell/main_thread.hpp"
#include "shell/page_stream.hpp"
#include "shell/reply_script.hpp"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds, reading the stream's bytes as they come into `read`;
// false when it still does not hold after the time-out.
bool pump(int reader, std::string& read, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {}
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) return done();
    }
  }
  return true;
}

TEST(PageStream, LinesFromOtherThreadsArriveWholeAndInOrder) {
  MainThread main;
  auto stream = PageStream::open();
  ASSERT_TRUE(stream);
  const int reader = stream->take_reader();
  ASSERT_GE(reader, 0);
  EXPECT_EQ(stream->take_reader(), -1);

  // 8 MiB in lines of many sizes: far more than the socket holds, so the writer waits for the
  // reader on the main loop, not on the writing thread.
  std::string want;
  std::thread writer([&] {
    for (int i = 0; i < 4000; ++i) {
      std::string line = std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 7 % 4096), 'x');
      ASSERT_TRUE(stream->write_line(line));
      want += line + "\n";
    }
  });
  std::string read;
  writer.join();
  ASSERT_TRUE(pump(reader, read, [&] { return read.size() >= want.size(); }));
  EXPECT_EQ(read, want);

  stream->close();
  EXPECT_TRUE(stream->is_closed());
  EXPECT_FALSE(stream->write_line("after"));
  // The reader sees the end once the main loop has closed the writing end.
  std::string rest;
  bool ended = false;
  ASSERT_TRUE(pump(reader, rest, [&] {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      ended = ::read(reader, &c, 1) == 0;
    }
    return ended;
  }));
  EXPECT_EQ(rest, "");
  ::close(reader);
}

TEST(PageStream, AGoneReaderClosesTheStream) {
  MainThread main;
  auto stream = PageStream::open();
  ASSERT_TRUE(stream);
  ::close(stream->take_reader());
  std::string unused;
  ASSERT_TRUE(pump(-1, unused, [&] {
    (void)stream->write_line("anyone there?");
    return stream->is_closed();
  }));
  EXPECT_FALSE(stream->write_line("no"));
}

TEST(PageStream, AReaderTooFarBehindClosesTheStream) {
  MainThread main;
  auto stream = PageStream::open();
  ASSERT_TRUE(stream);
  const int reader = stream->take_reader();
  const std::string line(1 << 20, 'y');
  bool refused = false;
  // Nothing reads and the main loop never runs: the queue alone fills up.
  for (std::size_t written = 0; written <= PageStream::kMaxQueuedBytes + line.size() && !refused;
       written += line.size() + 1) {
    refused = !stream->write_line(line);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(stream->is_closed());
  ::close(reader);
}

}  // namespace
}  // namespace ostrel::desktop
