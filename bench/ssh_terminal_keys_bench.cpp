// Keys typed during a terminal flood, on the OpenSSH server of scripts/with-services.sh: a
// program there writes about 20 MB of lines (at a steady rate, or as fast as it can) and notes
// when it reads each key; the session's output goes to a stand-in page that takes it the way
// the page's stream does (pulls of 256 KiB, behind at 256 KiB waiting, caught up at 64 KiB)
// and draws at a fixed rate, pausing after every eighth pull if asked to (as a page does for a
// layout or a garbage collection). A key's way in is from the moment it is sent to the moment
// the program reads it, on the one clock both share; its way out is from then to the end of
// the drawing of the pull that brings the line the program writes for it.
//
// Counters (ms unless named otherwise), over the keys typed while the program was writing:
// way-in median, p95 and worst; way-out median and p95; the program's writes held 10 ms or
// more per flood and the longest hold; the bytes per second the page drew (with neither side
// limited, the output road's throughput).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFloodBytes = 20 * 1000 * 1000;
constexpr std::size_t kPullBytes = 256 * 1024;
constexpr std::size_t kBehindBytes = 256 * 1024;
constexpr std::size_t kCaughtUpBytes = 64 * 1024;
constexpr auto kKeyInterval = 20ms;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The program on the server. Arguments: bytes to write, bytes per second (0: as fast as it
// can). Keys are read between writes (the terminal raw, without echo); after the flood it reads
// keys until '.', then prints the flood's end, each key's read time and the writes held.
constexpr std::string_view kFloodProgram = R"(import os, select, sys, time, tty
total, rate = int(sys.argv[1]), float(sys.argv[2])
tty.setraw(0)
line = (b"flood-line 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ " * 2)[:126] + b"\r\n"
chunk = line * 128
reads, holds, echo = [], [], []
def take(wait):
    r, _, _ = select.select([0], [], [], wait)
    if not r:
        return b""
    t = time.monotonic_ns()
    data = os.read(0, 4096)
    for _ in data:
        reads.append(t)
        echo.append(b"\r\nOSTREL-K%d.\r\n" % len(reads))
    return data
os.write(1, b"OSTREL-FLOOD-BEGIN\r\n")
start = time.monotonic()
sent = 0
while sent < total:
    if rate > 0:
        while True:
            left = start + sent / rate - time.monotonic()
            if left <= 0:
                break
            take(left)
    take(0)
    view = memoryview(b"".join(echo) + chunk)
    echo.clear()
    t0 = time.monotonic()
    while view:
        view = view[os.write(1, view):]
    holds.append(time.monotonic() - t0)
    sent += len(chunk)
end = time.monotonic_ns()
os.write(1, b"\r\nOSTREL-FLOOD-DONE\r\n")
keys = b""
while b"." not in keys:
    keys += take(None)
os.write(1, ("\r\nOSTREL-TRAILER %d %d %.3f %s OSTREL-END\r\n" % (end, sum(1 for h in holds if h >= 0.01),
             max(holds) * 1000, " ".join(str(t) for t in reads))).encode())
)";

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The stand-in page: what the session hands on waits here; the page pulls up to kPullBytes
// and draws it at its rate before it pulls again.
class Page {
 public:
  Page(ostrel::ssh::SshService& service, double bytes_per_second, std::chrono::milliseconds pause)
      : service_(service), rate_(bytes_per_second), pause_(pause) {}

  void take(std::string_view data) {
    ostrel::core::MutexLock lock(mu_);
    queued_ += data;
    if (queued_.size() >= kBehindBytes) service_.hold_terminal_output(true);
    changed_.notify_all();
  }

  // Draws until the program's trailer has come; its text, or none after `limit`. `drawing` is
  // how long the page took from the flood's first line to its last.
  std::optional<std::string> draw_until_trailer(Clock::duration limit, std::atomic<bool>& flood_done,
                                                Clock::duration& drawing) {
    drawn_.clear();
    std::optional<Clock::time_point> began;
    const auto deadline = Clock::now() + limit;
    std::string tail;
    for (;;) {
      std::string pulled;
      {
        ostrel::core::MutexLock lock(mu_);
        while (queued_.empty()) {
          if (!changed_.wait_until(mu_, deadline)) return std::nullopt;
        }
        const std::size_t n = std::min(queued_.size(), kPullBytes);
        pulled = queued_.substr(0, n);
        queued_.erase(0, n);
        if (queued_.size() <= kCaughtUpBytes) service_.hold_terminal_output(false);
      }
      if (rate_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pulled.size() / rate_));
      if (++pulls_ % 8 == 0) std::this_thread::sleep_for(pause_);
      const std::size_t from = tail.size() > 16 ? tail.size() - 16 : 0;
      tail += pulled;
      // The lines written for the keys read, drawn now.
      for (auto at = tail.find("OSTREL-K", from); at != std::string::npos; at = tail.find("OSTREL-K", at + 8)) {
        const auto dot = tail.find('.', at);
        if (dot == std::string::npos) break;
        const std::size_t key = std::stoul(tail.substr(at + 8, dot - at - 8));
        if (key > drawn_.size()) drawn_.resize(key, 0);
        if (drawn_[key - 1] == 0) drawn_[key - 1] = monotonic_ns();
      }
      if (!began && tail.find("OSTREL-FLOOD-BEGIN") != std::string::npos) began = Clock::now();
      if (!flood_done && tail.find("OSTREL-FLOOD-DONE") != std::string::npos) {
        flood_done = true;
        drawing = Clock::now() - began.value_or(Clock::now());
      }
      const auto end = tail.find("OSTREL-END");
      if (end != std::string::npos) {
        const auto begin = tail.rfind("OSTREL-TRAILER", end);
        return tail.substr(begin, end - begin);
      }
      if (tail.size() > (1u << 20)) tail.erase(0, tail.size() - (1u << 16));
      if (Clock::now() > deadline) return std::nullopt;
    }
  }

 private:
  ostrel::ssh::SshService& service_;
  double rate_;
  std::chrono::milliseconds pause_;
  std::size_t pulls_ = 0;
  ostrel::core::Mutex mu_;
  ostrel::core::CondVar changed_;

 public:
  // When the line of each key read (1, 2, ...) was drawn; 0 for one not seen.
  std::vector<std::int64_t> drawn_;

 private:
  std::string queued_ OSTREL_GUARDED_BY(mu_);
};

// Args: the program's rate and the page's, in MB/s (0: unlimited), and the page's pause.
void BM_SshTerminalKeysDuringFlood(benchmark::State& state) {
  auto port = env("OSTREL_TEST_SSH_PORT");
  auto keys = env("OSTREL_TEST_SSH_KEY_DIR");
  if (!port || !keys) return state.SkipWithError("needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)");
  const double flood_rate = static_cast<double>(state.range(0)) * 1e6;
  const double page_rate = static_cast<double>(state.range(1)) * 1e6;
  const std::chrono::milliseconds pause(state.range(2));

  const auto program = std::filesystem::temp_directory_path() / "ostrel-terminal-keys-flood.py";
  std::ofstream(program, std::ios::binary | std::ios::trunc) << kFloodProgram;
  std::filesystem::permissions(program, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);

  auto db = ostrel::storage::LocalDb::connect_ephemeral();
  if (!db || !db->migrate() ||
      !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', "
                   "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')")) {
    return state.SkipWithError("no database");
  }
  ostrel::ssh::SshService service(*db, ostrel::secrets::SecretStore::in_memory("ostrel"));
  ostrel::core::models::SshConnectionInput input;
  input.workspace_id = "w";
  input.name = "bench";
  input.host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
  input.port = static_cast<std::uint16_t>(std::stoi(*port));
  input.username = env("OSTREL_TEST_SSH_USER").value_or("");
  input.auth_kind = "private-key";
  input.key_path = *keys + "/id_ed25519";
  std::string connection_id;
  {
    auto tx = db->begin();
    if (!tx) return state.SkipWithError("no transaction");
    auto saved = ostrel::ssh::SshService::save_connection_on(
        tx->connection(), ostrel::core::domain::CommandContext::local("bench"), input);
    if (!saved || !tx->commit()) return state.SkipWithError("save failed");
    connection_id = saved->connection.id;
  }

  std::vector<double> way_in;
  std::vector<double> way_out;
  double held_writes = 0;
  double longest_hold = 0;
  double drawn_seconds = 0;
  for (auto _ : state) {
    auto page = std::make_shared<Page>(service, page_rate, pause);
    service.set_terminal_output_callback(
        [page](const ostrel::core::TerminalOutput& output) { page->take(output.data); });
    auto session = service.connect({"w", connection_id, 200, 50, std::nullopt});
    if (!session) return state.SkipWithError(session.error().message().c_str());
    const std::string id = session->session_id;
    std::this_thread::sleep_for(500ms);  // the prompt
    (void)service.send_input("w", id,
                             "python3 " + program.string() + " " + std::to_string(kFloodBytes) + " " +
                                 std::to_string(static_cast<long long>(flood_rate)) + "\r");
    std::atomic<bool> flood_done = false;
    std::vector<std::int64_t> sent;
    std::thread typist([&] {
      std::this_thread::sleep_for(300ms);  // the program starts
      while (!flood_done) {
        sent.push_back(monotonic_ns());
        (void)service.send_input("w", id, std::string(1, static_cast<char>('a' + sent.size() % 26)));
        std::this_thread::sleep_for(kKeyInterval);
      }
      // The program has ended its flood (the page has drawn its last line): it may end.
      (void)service.send_input("w", id, ".");
    });
    Clock::duration drawing{};
    auto trailer = page->draw_until_trailer(120s, flood_done, drawing);
    flood_done = true;
    typist.join();
    drawn_seconds += std::chrono::duration<double>(drawing).count();
    (void)service.close_session("w", id);
    service.set_terminal_output_callback(nullptr);
    if (!trailer) return state.SkipWithError("the flood did not end");

    std::istringstream fields(*trailer);
    std::string word;
    std::int64_t end_ns = 0;
    double held = 0;
    double longest = 0;
    fields >> word >> end_ns >> held >> longest;
    held_writes += held;
    longest_hold = std::max(longest_hold, longest);
    std::vector<std::int64_t> reads;
    for (std::int64_t t = 0; fields >> t;) reads.push_back(t);
    // The k-th byte read is the k-th key sent; the '.' is the last read.
    for (std::size_t k = 0; k < sent.size() && k < reads.size(); ++k) {
      if (reads[k] > end_ns) continue;
      way_in.push_back(static_cast<double>(reads[k] - sent[k]) / 1e6);
      if (k < page->drawn_.size() && page->drawn_[k] != 0) {
        way_out.push_back(static_cast<double>(page->drawn_[k] - reads[k]) / 1e6);
      }
    }
  }
  state.counters["way_in_median_ms"] = percentile(way_in, 0.5);
  state.counters["way_in_p95_ms"] = percentile(way_in, 0.95);
  state.counters["way_in_max_ms"] = percentile(way_in, 1.0);
  state.counters["way_out_median_ms"] = percentile(way_out, 0.5);
  state.counters["way_out_p95_ms"] = percentile(way_out, 0.95);
  state.counters["keys"] = static_cast<double>(way_in.size());
  state.counters["held_writes"] = held_writes / static_cast<double>(state.iterations());
  state.counters["longest_hold_ms"] = longest_hold;
  state.counters["page_MBps"] =
      static_cast<double>(kFloodBytes) * static_cast<double>(state.iterations()) / 1e6 / drawn_seconds;
}
BENCHMARK(BM_SshTerminalKeysDuringFlood)
    ->ArgNames({"flood_MBps", "page_MBps", "pause_ms"})
    ->Args({7, 10, 0})
    ->Args({7, 10, 100})
    ->Args({0, 10, 0})
    ->Args({0, 0, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
