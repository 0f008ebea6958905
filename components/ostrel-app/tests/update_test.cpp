/*
 * Checks the updater's pure parts: how download progress is bundled into events, how records and
 * errors become JSON, and which version counts as newer. The progress tests hand chunk sizes and
 * made-up times to a ProgressCoalescer, which calls back with events, and close each run with
 * finish. No test sleeps or downloads, so results do not depend on the machine's speed. The
 * remaining tests are tables of inputs with the exact text or answer expected.
 */
#include "ostrel/app/update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::app::update {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressCoalescer::Clock;

// One JSON line per event lets a single comparison cover the number of events, their order and
// their fields.
std::string texts(const std::vector<DownloadEvent>& events) {
  std::string out;
  for (const auto& e : events) out += core::json::to_string(to_json(e)) + "\n";
  return out;
}

TEST(UpdateProgress, CoalescesBy256KiBOr120Milliseconds) {
  struct Chunk {
    std::uint64_t length;
    // Counted from the start of the download, not from the chunk before.
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    // An unknown length appears as null in the started event, while a known length of zero stays
    // 0.
    std::optional<std::uint64_t> total;
    std::vector<Chunk> chunks;
    std::chrono::milliseconds finished_at;
    const char* events;
  };
  // In the 120 ms case the chunks at 10, 50 and 119 ms are held back; the one at 120 ms completes
  // the interval and all 40 bytes go out together. The interval then starts again, so the chunk at
  // 239 ms, 119 ms later, is still held, and finish reports the remaining 30. With no chunk at
  // all, finish still sends the started event but no progress event.
  const Case cases[] = {
      {"one big chunk",
       300000,
       {{300000, 1ms}},
       2ms,
       "{\"event\":\"started\",\"contentLength\":300000}\n{\"event\":\"progress\",\"chunkLength\":300000}\n"
       "{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
      {"one small fast chunk, no length",
       std::nullopt,
       {{1000, 5ms}},
       6ms,
       "{\"event\":\"started\",\"contentLength\":null}\n{\"event\":\"progress\",\"chunkLength\":1000}\n"
       "{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
      {"no chunk at all",
       0,
       {},
       1ms,
       "{\"event\":\"started\",\"contentLength\":0}\n{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
      {"slow chunks each reported",
       30,
       {{10, 130ms}, {10, 260ms}, {10, 390ms}},
       400ms,
       "{\"event\":\"started\",\"contentLength\":30}\n{\"event\":\"progress\",\"chunkLength\":10}\n"
       "{\"event\":\"progress\",\"chunkLength\":10}\n{\"event\":\"progress\",\"chunkLength\":10}\n"
       "{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
      {"fast small chunks summed, then the 120 ms mark",
       70,
       {{10, 10ms}, {10, 50ms}, {10, 119ms}, {10, 120ms}, {10, 130ms}, {20, 239ms}},
       245ms,
       "{\"event\":\"started\",\"contentLength\":70}\n{\"event\":\"progress\",\"chunkLength\":40}\n"
       "{\"event\":\"progress\",\"chunkLength\":30}\n{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
      {"256 KiB reached at once",
       std::nullopt,
       {{262143, 1ms}, {1, 2ms}, {262144, 3ms}, {5, 4ms}},
       5ms,
       "{\"event\":\"started\",\"contentLength\":null}\n{\"event\":\"progress\",\"chunkLength\":262144}\n"
       "{\"event\":\"progress\",\"chunkLength\":262144}\n{\"event\":\"progress\",\"chunkLength\":5}\n"
       "{\"event\":\"downloaded\"}\n{\"event\":\"installing\"}\n"},
  };
  // The size limit is reached at exactly 262144 bytes: 262143 are held, one more releases them at
  // 2 ms, and the next full 262144 go out at once. The last 5 bytes wait for finish, which flushes
  // what is held before it announces the end of the download.
  for (const auto& c : cases) {
    std::vector<DownloadEvent> events;
    const Clock::time_point t0{};
    ProgressCoalescer progress([&](const DownloadEvent& e) { events.push_back(e); }, t0);
    for (const auto& chunk : c.chunks) progress.chunk(chunk.length, c.total, t0 + chunk.at);
    progress.finish(t0 + c.finished_at);
    EXPECT_EQ(texts(events), c.events) << c.name;
  }
}

TEST(UpdateProgress, AtMostOneEventPer256KiBOr120Milliseconds) {
  // Chunks of varied sizes and gaps: an event closer than 120 ms to the one before it carries
  // at least 256 KiB, and every byte is reported exactly once.
  struct Report {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  std::vector<Report> reports;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  // The callback reads now by reference, so the time must be advanced before chunk is called;
  // otherwise a report would carry the time of the chunk before.
  ProgressCoalescer progress(
      [&](const DownloadEvent& e) {
        if (e.kind == EventKind::Progress) reports.push_back({now, e.chunk_length});
      },
      t0);
  std::uint64_t total = 0;
  std::uint64_t seed = 7;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps by definition, and the seed is fixed, so each run produces the
    // same sequence and a failure can be repeated.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    now += std::chrono::microseconds((seed >> 33) % 3000);
    // Gives 1 to 65536 bytes and never zero. At least four chunks are therefore needed to reach
    // the size limit of 262144, so reports have to add up several chunks.
    const std::uint64_t length = 1 + (seed >> 20) % 65536;
    progress.chunk(length, std::nullopt, now);
    total += length;
  }
  progress.finish(now);
  std::uint64_t sum = 0;
  for (const auto& r : reports) sum += r.bytes;
  // Equal sums mean that no held bytes are lost, and none counted twice, when a report is sent or
  // at the final flush.
  EXPECT_EQ(sum, total);
  Clock::time_point previous = t0;
  // Written as i + 1 < size because size() - 1 would wrap to a huge number if there were no
  // reports. The last report is exempt, since finish may send a small remainder soon after the one
  // before it.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {  // the last one is the final flush
    EXPECT_TRUE(reports[i].bytes >= kProgressBytes || reports[i].at - previous >= kProgressInterval) << i;
    previous = reports[i].at;
  }
}

TEST(UpdateRecords, InfoErrorsAndDates) {
  EXPECT_EQ(core::json::to_string(to_json(UpdateInfo{"0.12.0", "0.11.0", "2025-06-01 9:30:00.0 +00:00:00", "notes"})),
            R"({"version":"0.12.0","currentVersion":"0.11.0","date":"2025-06-01 9:30:00.0 +00:00:00","body":"notes"})");
  // Missing values must appear as null; the keys are not left out.
  EXPECT_EQ(core::json::to_string(to_json(UpdateInfo{"0.12.0", "0.11.0", std::nullopt, std::nullopt})),
            R"({"version":"0.12.0","currentVersion":"0.11.0","date":null,"body":null})");

  struct DateCase {
    const char* in;
    std::optional<std::string> out;
  };
  // The hour loses its leading zero, the offset gains seconds, and the time stays in its own zone
  // instead of moving to UTC. Trailing zeros of the fraction go, so .250 becomes .25, but one
  // digit always remains, as in .0. A space may stand in place of the T, while a date without a
  // time or without an offset gives no value.
  for (const auto& c :
       std::vector<DateCase>{{"2025-06-01T09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
                             {"2025-06-01T19:05:07.250+02:00", "2025-06-01 19:05:07.25 +02:00:00"},
                             {"2025-06-01T00:00:00.000000001-05:30", "2025-06-01 0:00:00.000000001 -05:30:00"},
                             {"2025-06-01 09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
                             {"2025-06-01", std::nullopt},
                             {"2025-06-01T09:30:00", std::nullopt}}) {
    EXPECT_EQ(format_publication_date(c.in), c.out) << c.in;
  }

  struct ErrorCase {
    DownloadFailure failure;
    const char* json;
  };
  // A failed read and any other failure share one code and differ only in their message; a bad
  // signature has a code of its own. The failure's own text is placed inside the message, before
  // the advice or the note on rejection.
  for (const auto& c : std::vector<ErrorCase>{
           {{DownloadFailure::Kind::BodyRead, "Timeout was reached"},
            R"({"code":"update_download_failed","message":"update download failed while reading the response body: )"
            R"(Timeout was reached. Check the network, proxy, or security software and try again"})"},
           {{DownloadFailure::Kind::Signature, "bad"},
            R"({"code":"update_signature_verification_failed","message":"update signature verification failed: bad. )"
            R"(The downloaded package was rejected and was not installed"})"},
           {{DownloadFailure::Kind::Other, "Download request failed with status: 404"},
            R"({"code":"update_download_failed","message":"update download failed: Download request failed with )"
            R"(status: 404. Check the network and try again"})"}}) {
    EXPECT_EQ(core::json::to_string(to_json(update_download_error(c.failure))), c.json);
  }
  EXPECT_EQ(core::json::to_string(to_json(installer_start_error("no tar"))),
            R"({"code":"installer_start_failed","message":"The operating system could not start the update )"
            R"(installer: no tar. Close any MCP client using Ostrel and try again"})");
}

TEST(UpdateVersions, NewerOnlyWhenHigher) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Parts are compared as numbers, so 0.11.10 is above 0.11.9 although it sorts lower as text. A
  // beta ranks below its own release but above the release before it: 0.12.0-beta.1 is newer than
  // 0.11.0 and older than 0.12.0. A leading v is accepted. Text that is not a full three-part
  // version, such as "latest" or "0.12", never counts as newer.
  for (const auto& c : std::vector<Case>{{"0.12.0", "0.11.0", true},
                                         {"0.11.0", "0.11.0", false},
                                         {"0.10.9", "0.11.0", false},
                                         {"1.0.0", "0.99.99", true},
                                         {"0.11.10", "0.11.9", true},
                                         {"0.12.0-beta.1", "0.11.0", true},
                                         {"0.12.0", "0.12.0-beta.1", true},
                                         {"0.12.0-beta.1", "0.12.0", false},
                                         {"v0.12.0", "0.11.0", true},
                                         {"latest", "0.11.0", false},
                                         {"0.12", "0.11.0", false}}) {
    EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
  }
}

}  // namespace
}  // namespace ostrel::app::update
