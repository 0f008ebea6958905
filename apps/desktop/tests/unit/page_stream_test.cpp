// The page stream without a window: messages written from other threads reach the pulls
// whole, intact and in order; a page that stops pulling is told it is behind, and caught up
// once it pulls again; waiting pulls are answered in turn by the next messages, and a closed
// stream answers with nothing.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/page_stream.hpp"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds; false when it still does not after the time-out.
bool pump(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(100us);
  }
  return true;
}

struct Message {
  std::uint32_t channel;
  std::string bytes;
  friend bool operator==(const Message&, const Message&) = default;
};

// The messages of a pull's answer, as the page reads them.
std::vector<Message> messages_of(std::string_view answer) {
  auto u32 = [](std::string_view at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(at[static_cast<std::size_t>(i)]);
    return v;
  };
  std::vector<Message> out;
  while (answer.size() >= PageStream::kHeaderBytes) {
    const std::uint32_t length = u32(answer.substr(4, 4));
    EXPECT_LE(PageStream::kHeaderBytes + length, answer.size());
    out.push_back({u32(answer.substr(0, 4)), std::string(answer.substr(PageStream::kHeaderBytes, length))});
    answer.remove_prefix(PageStream::kHeaderBytes + length);
  }
  EXPECT_TRUE(answer.empty());
  return out;
}

bool write(PageStream& stream, std::uint32_t channel, std::string_view a, std::string_view b = {}) {
  const std::array<std::string_view, 2> pieces{a, b};
  return stream.write(channel, pieces);
}

// A task posted to a main thread that is gone before the loop runs it is dropped with it: the
// loop's next turn must not run the batch of a main thread that no longer exists.
TEST(MainThreadTest, TasksPostedToAMainThreadThatIsGoneAreNeverRun) {
  bool ran = false;
  {
    auto main = std::make_unique<MainThread>();
    ASSERT_TRUE(main->post([&] { ran = true; }));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_FALSE(ran);
  MainThread again;
  ASSERT_TRUE(again.post([&] { ran = true; }));
  EXPECT_TRUE(pump([&] { return ran; }));
}

// Threads still running at exit (an SSH session's supervisor) post after the main thread's
// object has gone: they are refused, they do not crash, and what was taken before runs or is
// dropped, never both.
TEST(MainThreadTest, ThreadsPostingWhileTheMainThreadEndsAreRefusedAfterIt) {
  std::atomic<int> ran{0};
  std::atomic<int> taken{0};
  std::atomic<bool> refused{false};
  auto main = std::make_unique<MainThread>();
  std::thread poster([&] {
    while (!refused) {
      if (MainThread::instance().post([&] { ++ran; })) {
        ++taken;
      } else {
        refused = true;
      }
    }
    // Refused for good, however it is asked.
    EXPECT_FALSE(MainThread::instance().post([] {}));
    EXPECT_FALSE(MainThread::instance().call([] { return 1; }).has_value());
  });
  EXPECT_TRUE(pump([&] { return ran > 100; }));
  main.reset();
  poster.join();
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_LE(ran.load(), taken.load());
  EXPECT_FALSE(MainThread::instance().post([] {}));
}

TEST(PageStream, MessagesFromOtherThreadsArriveWholeIntactAndInOrder) {
  MainThread main;
  auto stream = PageStream::open();
  // 8 MiB in messages of many sizes, a character split between two of them and ill-formed
  // bytes among them: far more than one pull takes.
  std::vector<Message> want;
  for (int i = 0; i < 4000; ++i) {
    std::string bytes = std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 7 % 4096), 'x');
    if (i % 10 == 3) bytes += "\xE2\x82";
    if (i % 10 == 4) bytes = "\xAC\xFF" + bytes;
    want.push_back({static_cast<std::uint32_t>(i % 3), bytes});
  }
  std::thread writer([&] {
    for (const Message& m : want) {
      // Each in two pieces, cut anywhere.
      const std::size_t cut = m.bytes.size() / 3;
      ASSERT_TRUE(
          write(*stream, m.channel, std::string_view(m.bytes).substr(0, cut), std::string_view(m.bytes).substr(cut)));
    }
  });
  std::vector<Message> got;
  bool waiting = false;
  std::size_t largest = 0;
  ASSERT_TRUE(pump([&] {
    if (!waiting) {
      waiting = true;
      stream->pull([&](std::optional<std::string> bytes) {
        ASSERT_TRUE(bytes);
        largest = std::max(largest, bytes->size());
        for (auto& m : messages_of(*bytes)) got.push_back(std::move(m));
        waiting = false;
      });
    }
    return got.size() >= want.size();
  }));
  writer.join();
  EXPECT_EQ(got, want);
  // An answer takes whole messages up to about kTakeBytes.
  EXPECT_LE(largest, PageStream::kTakeBytes + 4096 + PageStream::kHeaderBytes);
}

TEST(PageStream, APageThatStopsPullingIsToldItIsBehindUntilItPullsAgain) {
  MainThread main;
  auto stream = PageStream::open();
  std::vector<bool> told;
  stream->watch_backlog([&](bool behind) { told.push_back(behind); });
  const std::string piece(64 * 1024, 'y');
  std::size_t written = 0;
  while (written < PageStream::kBehindBytes) {
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(write(*stream, 1, piece));
    written += piece.size() + PageStream::kHeaderBytes;
  }
  EXPECT_EQ(told, std::vector<bool>{true});
  ASSERT_TRUE(write(*stream, 1, piece));  // again while it is behind
  EXPECT_EQ(told, (std::vector<bool>{true, true}));

  // Each pull takes about kTakeBytes; below kCaughtUpBytes it has caught up.
  std::size_t pulled = 0;
  while (stream->queued_bytes() > PageStream::kCaughtUpBytes) {
    EXPECT_EQ(told.back(), true);
    stream->pull([&](std::optional<std::string> bytes) { pulled += bytes.value_or("").size(); });
  }
  EXPECT_EQ(told.back(), false);
  EXPECT_EQ(std::count(told.begin(), told.end(), false), 1);
  stream->pull([&](std::optional<std::string> bytes) { pulled += bytes.value_or("").size(); });
  EXPECT_EQ(pulled, written + piece.size() + PageStream::kHeaderBytes);
  EXPECT_EQ(stream->queued_bytes(), 0u);

  // Behind again when the stream closes: the page is gone, and nothing is held for it.
  while (stream->queued_bytes() < PageStream::kBehindBytes) ASSERT_TRUE(write(*stream, 1, piece));
  EXPECT_EQ(told.back(), true);
  stream->close();
  EXPECT_EQ(told.back(), false);
}

TEST(PageStream, WaitingPullsAreAnsweredInTurnByTheNextMessagesAndAClosedStreamWithNothing) {
  MainThread main;
  auto stream = PageStream::open();
  std::vector<std::pair<int, std::optional<std::string>>> answers;
  auto answer = [&](int pull) {
    return [&answers, pull](std::optional<std::string> bytes) { answers.emplace_back(pull, std::move(bytes)); };
  };
  // The page keeps two pulls out; a third means it let the oldest go, which is answered empty.
  static_assert(PageStream::kPullsInFlight == 2);
  stream->pull(answer(1));
  stream->pull(answer(2));
  EXPECT_TRUE(answers.empty());
  stream->pull(answer(3));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(1, std::optional<std::string>(std::string())));
  // Each message that comes answers the oldest pull still waiting.
  std::thread([&] { ASSERT_TRUE(write(*stream, 5, "late")); }).join();
  ASSERT_TRUE(pump([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1].first, 2);
  EXPECT_EQ(messages_of(*answers[1].second), (std::vector<Message>{{5, "late"}}));
  std::thread([&] { ASSERT_TRUE(write(*stream, 6, "later")); }).join();
  ASSERT_TRUE(pump([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers[2].first, 3);
  EXPECT_EQ(messages_of(*answers[2].second), (std::vector<Message>{{6, "later"}}));

  // Closing answers every waiting pull with nothing, in turn, and every pull after it.
  stream->pull(answer(4));
  stream->pull(answer(5));
  std::thread([&] { stream->close(); }).join();
  ASSERT_TRUE(pump([&] { return answers.size() == 5; }));
  EXPECT_EQ(answers[3], std::make_pair(4, std::optional<std::string>()));
  EXPECT_EQ(answers[4], std::make_pair(5, std::optional<std::string>()));
  EXPECT_TRUE(stream->is_closed());
  EXPECT_FALSE(write(*stream, 5, "after"));
  stream->pull(answer(6));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[5], std::make_pair(6, std::optional<std::string>()));
}

TEST(PageStream, APageTooFarBehindClosesTheStream) {
  MainThread main;
  auto stream = PageStream::open();
  const std::string piece(1 << 20, 'y');
  bool refused = false;
  // Nothing pulls: the queue alone fills up.
  for (std::size_t written = 0; written <= PageStream::kMaxQueuedBytes + piece.size() && !refused;
       written += piece.size()) {
    refused = !write(*stream, 1, piece);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(stream->is_closed());
}

}  // namespace
}  // namespace ostrel::desktop
