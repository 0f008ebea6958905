/*
 * Checks how output reaches the window side through forwarders that look in a shared ChannelSlot
 * on each call, so a test can fill or swap the slot after building the forwarder. Terminal output
 * goes to the slot's channel, and falls back to a window event when there is no channel or its
 * send fails. SFTP and task events have no such fallback and are dropped. The terminal frame
 * format is also checked alone, by writing headers and reading whole frames back.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/terminal_frame.hpp"

namespace ostrel::app {
namespace {

using testing::FakeApp;
using testing::FakeChannel;
using testing::FakeStreamChannel;

const std::string kEvent = R"({"sessionId":"s1","data":"aGk="})";

core::json::Value event_value() { return *core::json::parse(kEvent); }

// Output bytes as the channel gave them: an ill-formed byte and a character split between
// two pieces of output, and a status change.
const core::TerminalOutput kOutputs[] = {
    {"s1", "a\xFF\xE2\x82", std::nullopt, 0},
    {"s1", "\xAC\r\n", std::nullopt, 0},
    {"s1", "SSH connection lost. Preparing to reconnect.\r\n", "degraded", 0},
    {"s1", "", "reconnecting", 2},
};
// Entry i is what kOutputs[i] must read back as, so both arrays keep the same order. The bytes
// stay exactly as split: E2 82 ends one frame and AC starts the next.
const TerminalFrame kFrames[] = {
    {"s1", std::nullopt, 0, "a\xFF\xE2\x82"},
    {"s1", std::nullopt, 0, "\xAC\r\n"},
    {"s1", "degraded", 0, "SSH connection lost. Preparing to reconnect.\r\n"},
    {"s1", "reconnecting", 2, ""},
};

TEST(OutputForwarders, TerminalFramesGoOnTheStreamElseAsTheirBase64) {
  FakeApp app;
  auto slot = std::make_shared<ChannelSlot>();
  auto forward = terminal_forwarder(slot, app);

  forward(kOutputs[0]);  // no channel yet: the window event
  // The script covers kOutputs[1], which is delivered, and kOutputs[2], which fails. A retry would
  // find the script used up and succeed, raising attempts to 3.
  auto plain = std::make_shared<FakeChannel>(std::deque<bool>{true, false});
  slot->set(plain);
  forward(kOutputs[1]);  // a channel without a stream: as a JSON message
  forward(kOutputs[2]);  // its send fails once: the event carries it, no retry
  EXPECT_EQ(plain->attempts(), 2);
  auto streamed = std::make_shared<FakeStreamChannel>();
  slot->set(streamed);
  forward(kOutputs[3]);  // raw on the stream
  EXPECT_TRUE(streamed->delivered().empty());

  std::vector<TerminalFrame> events;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "ssh://terminal-data");
    auto frame = read_terminal_frame_message(payload);
    ASSERT_TRUE(frame) << core::json::to_string(payload);
    events.push_back(*frame);
  }
  // Only outputs 0 and 2 became events; 1 and 3 went to a channel and are not repeated here.
  EXPECT_EQ(events, (std::vector<TerminalFrame>{kFrames[0], kFrames[2]}));
  ASSERT_EQ(plain->delivered().size(), 1u);
  EXPECT_EQ(read_terminal_frame_message(plain->delivered()[0]), kFrames[1]);
  ASSERT_EQ(streamed->frames().size(), 1u);
  EXPECT_EQ(read_terminal_frame(streamed->frames()[0]), kFrames[3]);
  EXPECT_FALSE(read_terminal_frame_message(*core::json::parse(R"({"sessionId":"s1","data":"x"})")));
}

TEST(TerminalFrames, ReadBackAsWrittenAndRefuseWhatDoesNotFit) {
  for (std::size_t i = 0; i < std::size(kOutputs); ++i) {
    auto header = terminal_frame_header(kOutputs[i]);
    ASSERT_TRUE(header);
    EXPECT_EQ(read_terminal_frame(*header + std::string(kOutputs[i].data)), kFrames[i]);
  }
  // The explicit length 5 keeps the two zero bytes, at which a plain C string would end.
  EXPECT_EQ(*terminal_frame_header({"s1", "x", std::nullopt, 0}), std::string("\x02s1\x00\x00", 5));
  const std::string long_id(256, 'i');
  EXPECT_FALSE(terminal_frame_header({long_id, "x", std::nullopt, 0}));
  EXPECT_FALSE(terminal_frame_header({"s1", "x", long_id, 0}));
  // 255 bytes is the longest id accepted; 256 is refused above, for the id and the status alike.
  EXPECT_TRUE(terminal_frame_header({std::string_view(long_id).substr(1), "x", std::nullopt, 0}));
  for (std::string_view cut : {std::string_view(), std::string_view("\x02s"), std::string_view("\x02s1\x00")}) {
    EXPECT_FALSE(read_terminal_frame(cut)) << cut.size();
  }
}

TEST(OutputForwarders, SftpTriesThreeTimesAndTaskRunOnce) {
  FakeApp app;
  auto sftp = std::make_shared<ChannelSlot>();
  auto task = std::make_shared<ChannelSlot>();
  auto forward_sftp = sftp_transfer_forwarder(sftp);
  auto forward_task = task_run_forwarder(task);
  forward_sftp(kEvent);  // dropped: no channel
  forward_task(kEvent);

  // The first event uses up false, false, true and the second the last three. Any later send would
  // succeed, so the count staying at 6 shows that broken JSON never reaches the channel.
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
  // One value, not two: the event that failed before is not kept for later.
  EXPECT_EQ(task_channel->delivered(), std::vector<core::json::Value>{event_value()});
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace ostrel::app
