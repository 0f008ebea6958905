#include <gtest/gtest.h>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"

namespace ostrel::app {
namespace {

using testing::FakeApp;
using testing::FakeChannel;

const std::string kEvent = R"({"sessionId":"s1","data":"aGk="})";

core::json::Value event_value() { return *core::json::parse(kEvent); }

TEST(OutputForwarders, TerminalFallsBackToTheWindowEvent) {
  FakeApp app;
  auto slot = std::make_shared<ChannelSlot>();
  auto forward = terminal_forwarder(slot, app);

  forward(kEvent);  // no channel yet
  forward("not json");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "ssh://terminal-data");
  EXPECT_EQ(app.events()[0].second, event_value());

  auto channel = std::make_shared<FakeChannel>(std::deque<bool>{true, false});
  slot->set(channel);
  forward(kEvent);  // delivered on the channel, no event
  EXPECT_EQ(app.events().size(), 1u);
  forward(kEvent);  // the send fails once: the event carries it, no retry
  EXPECT_EQ(channel->attempts(), 2);
  EXPECT_EQ(channel->delivered().size(), 1u);
  EXPECT_EQ(app.events().size(), 2u);
}

TEST(OutputForwarders, SftpTriesThreeTimesAndTaskRunOnce) {
  FakeApp app;
  auto sftp = std::make_shared<ChannelSlot>();
  auto task = std::make_shared<ChannelSlot>();
  auto forward_sftp = sftp_transfer_forwarder(sftp);
  auto forward_task = task_run_forwarder(task);
  forward_sftp(kEvent);  // dropped: no channel
  forward_task(kEvent);

  auto sftp_channel = std::make_shared<FakeChannel>(std::deque<bool>{false, false, true, false, false, false});
  auto task_channel = std::make_shared<FakeChannel>(std::deque<bool>{false, true});
  sftp->set(sftp_channel);
  task->set(task_channel);
  forward_sftp(kEvent);  // third attempt delivers
  EXPECT_EQ(sftp_channel->attempts(), 3);
  EXPECT_EQ(sftp_channel->delivered().size(), 1u);
  forward_sftp(kEvent);  // three failures: dropped
  EXPECT_EQ(sftp_channel->attempts(), 6);
  forward_sftp("{broken");
  EXPECT_EQ(sftp_channel->attempts(), 6);

  forward_task(kEvent);  // fails, not retried
  EXPECT_EQ(task_channel->attempts(), 1);
  EXPECT_TRUE(task_channel->delivered().empty());
  forward_task(kEvent);
  EXPECT_EQ(task_channel->delivered(), std::vector<core::json::Value>{event_value()});
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace ostrel::app
