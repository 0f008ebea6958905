// Pending terminal output, its flush into the terminal history, the session journal,
// listing and log export, against a migrated local database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

namespace helpers = session_helpers;

// Every test here starts with one connection row in the database. open_session then puts a session
// into the service's map with or without a stored history row, and that row decides whether a
// flush can succeed.
class SessionHistoryTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before db_ is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(insert_bare_connection());
  }
  ostrel::storage::TerminalHistoryService history() { return ostrel::storage::TerminalHistoryService(*db_); }
  // The outer check catches a failed query, the inner one a missing row. Both are non-fatal
  // expectations because ASSERT macros need a void function, so a failure yields an empty string
  // as well.
  std::string stored_content(const std::string& session_id) {
    auto row = db_->query_one("SELECT content FROM ssh_terminal_history WHERE session_id = ?1", {session_id});
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    return (*row)->text(std::size_t{0}).value();
  }
  // A live session whose row exists (stored) or not.
  void open_session(const std::string& id, bool stored, std::string pending = {}) {
    SshSessionState state;
    state.summary = testing::session_summary(id, "w1", "2024-01-02T00:00:00+00:00");
    state.pending_output = std::move(pending);
    // The summary is saved first because the next line moves the whole state into the session map.
    if (stored) ASSERT_TRUE(history().save_session(state.summary));
    service().register_session(id, std::move(state));
  }
};

TEST(SessionHelpersTest, PendingOutputKeepsTheLastHalfMebibyteFromACharacterStart) {
  std::string pending;
  helpers::append_pending_output(pending, "");
  EXPECT_TRUE(pending.empty());
  // 700 KiB of two-byte characters, plus one byte that shifts the cut into a character.
  std::string big = "x";
  for (int i = 0; i < 700 * 512; ++i) big += "\xC3\xA9";
  helpers::append_pending_output(pending, big);
  // The result may be one byte under the limit: a cut inside a two-byte character drops the byte
  // left over from it.
  EXPECT_LE(pending.size(), helpers::kMaxPendingOutputBytes);
  EXPECT_GE(pending.size(), helpers::kMaxPendingOutputBytes - 1);
  // UTF-8 continuation bytes have 10 as their top two bits: 0xA9 & 0xC0 is 0x80, while the lead
  // byte 0xC3 gives 0xC0. The kept text must not begin with a continuation byte.
  EXPECT_NE(static_cast<unsigned char>(pending.front()) & 0xC0, 0x80);
  EXPECT_EQ(pending.substr(pending.size() - 2), "\xC3\xA9");
}

TEST(SessionHelpersTest, JournalKeepsTheNewest2000Events) {
  SshSessionState session;
  // Events are numbered 0 to 2000, one more than the journal holds, so exactly the event "0" is
  // pushed out and "1" becomes the front.
  for (int i = 0; i < 2001; ++i) helpers::record_session_event(session, {"s", "input", std::to_string(i), "t"});
  ASSERT_EQ(session.events.size(), 2000u);
  EXPECT_EQ(session.events.front().data, "1");
  EXPECT_EQ(session.events.back().data, "2000");
}

TEST(SessionHelpersTest, LookupsAndActivity) {
  helpers::SessionMap map;
  map["s1"].summary = testing::session_summary("s1", "w1", "t");
  EXPECT_TRUE(helpers::session_for_workspace_mut(map, "w1", "s1"));
  // A session asked for from the wrong workspace and an unknown id give the same error, so a
  // caller can't learn that the id exists elsewhere.
  for (auto [ws, id] : {std::pair{"w2", "s1"}, std::pair{"w1", "s2"}}) {
    auto found = helpers::session_for_workspace_mut(map, ws, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), core::ErrorKind::NotFound);
    EXPECT_EQ(found.error().text(), "ssh session");
  }
  EXPECT_TRUE(helpers::ensure_session_active(map["s1"]));
  // A session may still be in the map in these states; being present is not enough to count as
  // active.
  for (const char* status : {"degraded", "reconnecting", "failed", "disconnected"}) {
    map["s1"].summary.status = status;
    auto active = helpers::ensure_session_active(map["s1"]);
    ASSERT_FALSE(active) << status;
    EXPECT_EQ(active.error().text(), "ssh session is not connected");
  }
}

TEST(SessionHelpersTest, LogExportLinesAndRedaction) {
  // The event fields are session id, kind, data and time; the export puts the time first, and a
  // single event ends without a newline.
  auto one = helpers::build_ssh_log_export("abc", {{"abc", "input", "ls", "2024-05-01T10:00:00+00:00"}});
  EXPECT_EQ(one.content, "[2024-05-01T10:00:00+00:00] input ls");
  EXPECT_EQ(one.filename, "ssh-session-abc.log");
  EXPECT_EQ(one.line_count, 1u);
  EXPECT_FALSE(one.redacted);

  auto two =
      helpers::build_ssh_log_export("abc", {{"abc", "input", "<redacted>", "t1"}, {"abc", "output", "a\nb", "t2"}});
  EXPECT_EQ(two.content, "[t1] input <redacted>\n[t2] output a\nb");
  EXPECT_TRUE(two.redacted);  // redacted earlier, not during the export
  // Events are counted, not lines of text: the newline inside "a\nb" is kept as it is, so the
  // content spans three lines while the count stays 2.
  EXPECT_EQ(two.line_count, 2u);

  // Here the secret is still in the journal, so the export itself has to mask it and set the flag.
  auto now = helpers::build_ssh_log_export("abc", {{"abc", "output", "export password=hunter2\nok", "t"}});
  EXPECT_TRUE(now.redacted);
  EXPECT_EQ(now.content.find("hunter2"), std::string::npos);
}

TEST_F(SessionHistoryTest, FlushStoresMaskedTextAndNothingPendingWritesNothing) {
  open_session("s1", true);
  ASSERT_TRUE(service().flush_session_history("s1"));
  EXPECT_EQ(stored_content("s1"), "");
  // An id that is not in the session map counts as nothing to flush, not as an error.
  ASSERT_TRUE(service().flush_session_history("missing"));

  // A snapshot is a copy, so changing it does nothing to the service until it is registered again
  // under the same id, which replaces the entry.
  service().register_session("s1", [&] {
    auto state = *service().session_snapshot("s1");
    state.pending_output = "ls\r\npassword=hunter2\r\ndone\r\n";
    return state;
  }());
  ASSERT_TRUE(service().flush_session_history("s1"));
  EXPECT_EQ(stored_content("s1"), "ls\r\n<redacted>\r\ndone\r\n");
  EXPECT_EQ(service().session_snapshot("s1")->pending_output, "");
  // byte_len has to describe the masked text, not what was typed: 4 + 12 + 6 = 22 bytes stored,
  // where the raw text had 28.
  EXPECT_EQ(count("SELECT byte_len FROM ssh_terminal_history WHERE session_id = 's1'"),
            static_cast<std::int64_t>(stored_content("s1").size()));
}

TEST_F(SessionHistoryTest, AFailedFlushKeepsTheTextBoundedAndALaterFlushStoresTheTail) {
  std::string pending;
  std::string big;
  for (int i = 0; i < 700 * 512; ++i) big += "\xC3\xA9";
  helpers::append_pending_output(pending, big);
  // With no stored row the flush has nowhere to write, which is how the failure is brought about.
  open_session("s1", false, pending);
  auto failed = service().flush_session_history("s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::ErrorKind::NotFound);
  EXPECT_EQ(failed.error().text(), "ssh terminal history session");
  // The failed flush must leave the buffer exactly as it was, neither losing the text nor adding
  // it twice.
  EXPECT_EQ(service().session_snapshot("s1")->pending_output, pending);

  // The background task ends at the failure and clears its flag.
  service().spawn_flush_session_history("s1");
  // Polls for at most 5 s (500 times 10 ms) and stops early once the flag clears; the expectation
  // after the loop tells a timeout from success.
  for (int i = 0; i < 500 && service().session_snapshot("s1")->history_flush_in_flight; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(service().session_snapshot("s1")->history_flush_in_flight);
  EXPECT_EQ(service().session_snapshot("s1")->pending_output, pending);

  // Creating the missing row is the only change, so the retry shows that the kept text is still
  // usable.
  ASSERT_TRUE(history().save_session(service().session_snapshot("s1")->summary));
  ASSERT_TRUE(service().flush_session_history("s1"));
  std::string stored = stored_content("s1");
  // The history has its own size limit and keeps the end of the text. Two-byte characters fill
  // that limit exactly, so nothing is given up at the character boundary.
  EXPECT_EQ(stored.size(), ostrel::storage::terminal_history::kMaxOutputBytes);
  EXPECT_NE(static_cast<unsigned char>(stored.front()) & 0xC0, 0x80);
}

TEST_F(SessionHistoryTest, BackgroundFlushWritesEverythingAndSummaryIsPersisted) {
  open_session("s1", true, "hello\n");
  service().spawn_flush_session_history("s1");
  service().spawn_flush_session_history("s1");  // one task at a time
  for (int i = 0; i < 500 && service().session_snapshot("s1")->history_flush_in_flight; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Had both calls written the same buffer, the line would be stored twice.
  EXPECT_EQ(stored_content("s1"), "hello\n");
  service().spawn_flush_session_history("s1");  // nothing pending: no task
  // Checked without polling: with nothing to write, the flag must not have been raised at all.
  EXPECT_FALSE(service().session_snapshot("s1")->history_flush_in_flight);

  auto state = *service().session_snapshot("s1");
  state.summary.status = "degraded";
  state.summary.cols = 132;
  state.summary.updated_at = "2024-03-03T00:00:00+00:00";
  service().register_session("s1", state);
  // Registering changes only the session in memory; the row gets the new status, size and time
  // from this call. An id without a live session, as in the next call, succeeds too.
  ASSERT_TRUE(service().persist_session_summary("s1"));
  ASSERT_TRUE(service().persist_session_summary("gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_terminal_history WHERE session_id = 's1' AND status = 'degraded' "
                  "AND cols = 132 AND updated_at = '2024-03-03T00:00:00+00:00'"),
            1);
}

// An explicit flush while a background flush is writing: it returns only once the text
// buffered before the call is stored. The test holds the database's write turn so that the
// background flush is held inside its write, with the text already taken.
TEST_F(SessionHistoryTest, ExplicitFlushWaitsForTheRunningBackgroundFlush) {
  open_session("s1", true, "before the call\n");
  auto poll_until = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // The turn must be taken before the background flush starts, or that flush could finish before
  // the explicit one begins.
  auto turn = db_->write_turn();
  ASSERT_TRUE(turn);
  service().spawn_flush_session_history("s1");
  // An empty buffer shows that the background task has taken the text, while the held turn keeps
  // it from being stored. A flush that looked only at the buffer would now return too early.
  ASSERT_TRUE(poll_until([&] { return service().session_snapshot("s1")->pending_output.empty(); }));

  // The row is read on the same thread right after the flush returns, so an early return shows up
  // as empty content instead of the expected line.
  auto explicit_flush = std::async(std::launch::async, [&] {
    auto flushed = service().flush_session_history("s1");
    return flushed ? stored_content("s1") : flushed.error().message();
  });
  // A flush that returns without waiting also ends the poll, so the test goes on to the content
  // check instead of running into the 10 s limit.
  ASSERT_TRUE(poll_until([&] {
    return service().session_snapshot("s1")->history_flush_waiters == 1 ||
           explicit_flush.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // Released only once the explicit flush is waiting, so the wait is really exercised, and before
  // get(), which would otherwise block on a flush that needs this turn.
  turn->release();
  EXPECT_EQ(explicit_flush.get(), "before the call\n");
  EXPECT_FALSE(service().session_snapshot("s1")->history_flush_in_flight);
  EXPECT_EQ(service().session_snapshot("s1")->history_flush_waiters, 0);
}

TEST_F(SessionHistoryTest, ListingMergesLiveSessionsIntoTheNewestStored) {
  for (int i = 0; i < 25; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2024-01-%02dT00:00:00+00:00", i + 1);
    core::models::SshSessionSummary s = testing::session_summary("stored" + std::to_string(i), "w1", ts);
    s.status = "disconnected";
    ASSERT_TRUE(history().save_session(s));
    ASSERT_TRUE(service().persist_session_summary(s.session_id));
    // The date is written straight into the row, so the expected order rests on known values:
    // stored0 is January 1 and stored24 January 25.
    ASSERT_TRUE(db_->execute("UPDATE ssh_terminal_history SET updated_at = ?1 WHERE session_id = ?2",
                             {std::string(ts), s.session_id}));
  }
  // Live: one among the newest stored, three newer ones not stored, one of another workspace.
  SshSessionState live;
  live.summary = testing::session_summary("stored24", "w1", "2024-01-25T00:00:00+00:00");
  live.summary.cols = 200;
  service().register_session("stored24", live);
  for (std::string id : {"a", "b", "c"}) {
    live.summary = testing::session_summary(id, "w1", "2024-02-01T00:00:00+00:00");
    service().register_session(id, live);
  }
  live.summary = testing::session_summary("other", "w2", "2024-03-01T00:00:00+00:00");
  service().register_session("other", live);

  auto listed = service().list_sessions("w1");
  ASSERT_TRUE(listed);
  // The 20 newest stored sessions (stored5 to stored24) plus the live a, b and c make 23. The live
  // stored24 replaces its row instead of adding an entry, and the w2 session is left out.
  ASSERT_EQ(listed->size(), 23u);
  // These three share one timestamp, so their order among themselves is by id.
  EXPECT_EQ((*listed)[0].session_id, "a");
  EXPECT_EQ((*listed)[1].session_id, "b");
  EXPECT_EQ((*listed)[2].session_id, "c");
  EXPECT_EQ((*listed)[3].session_id, "stored24");
  // For a session both live and stored, the live summary wins: the row says "disconnected" and
  // doesn't have the 200 columns.
  EXPECT_EQ((*listed)[3].cols, 200);
  EXPECT_EQ((*listed)[3].status, "connected");
  EXPECT_EQ(listed->back().session_id, "stored5");
  // A blank workspace id is an error, not an empty list.
  EXPECT_FALSE(service().list_sessions(" "));
}

TEST_F(SessionHistoryTest, HistoryAndExportOfLiveAndClosedSessions) {
  open_session("s1", true, "out\n");
  auto state = *service().session_snapshot("s1");
  helpers::record_session_event(state, {"s1", "input", "<input 3 bytes>", "2024-05-01T10:00:00+00:00"});
  service().register_session("s1", state);

  // The history is made of terminal output: the pending text appears as one "output" event, and
  // the input event recorded in the journal does not.
  auto events = service().session_history("w1", "s1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "output");
  EXPECT_EQ((*events)[0].data, "out\n");

  auto live = service().export_log("w1", "s1");
  ASSERT_TRUE(live);
  // The export of a live session is the reverse: it comes from the journal, so the output is
  // absent.
  EXPECT_EQ(live->content, "[2024-05-01T10:00:00+00:00] input <input 3 bytes>");
  auto foreign = service().export_log("w2", "s1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "ssh session");

  (void)service().remove_session("s1");
  // The journal went away with the session, so the export now falls back on the stored transcript,
  // given as a single output event.
  auto closed = service().export_log("w1", "s1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->line_count, 1u);
  EXPECT_NE(closed->content.find("output out\n"), std::string::npos);

  open_session("quiet", true);
  auto quiet = service().session_history("w1", "quiet");
  ASSERT_TRUE(quiet);
  // A stored row with empty content gives no events, rather than one event with empty data.
  EXPECT_TRUE(quiet->empty());
  (void)service().remove_session("quiet");
  // Once closed, a session that never had output has neither journal nor transcript, and exporting
  // it is an error instead of an empty log.
  EXPECT_FALSE(service().export_log("w1", "quiet"));
}

}  // namespace
}  // namespace ostrel::ssh
