// `cat` of a 100 MB text file through a terminal session (PTY shell, supervisor, output
// frames, history) on the OpenSSH server of scripts/with-services.sh, side by side with
// OpenSSH's client running `ssh -tt host cat` of the same file into /dev/null. Counters:
// both throughputs, ours/openssh (goal >= 0.9) and output callbacks per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/command_tracker.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileBytes = 100 * 1000 * 1000;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Lines of printable text, readable by the server's login user.
std::filesystem::path make_text_file() {
  auto path = std::filesystem::temp_directory_path() / "ostrel-terminal-bench.txt";
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == kFileBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(7);
  std::string line(99, ' ');
  for (std::size_t written = 0; written < kFileBytes; written += 100) {
    for (auto& c : line) c = static_cast<char>('!' + rng() % 94);
    out << line << '\n';
  }
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  return path;
}

void BM_SshTerminalCat100MB(benchmark::State& state) {
  auto port = env("OSTREL_TEST_SSH_PORT");
  auto keys = env("OSTREL_TEST_SSH_KEY_DIR");
  if (!port || !keys) {
    state.SkipWithError("needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)");
    return;
  }
  const std::string host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
  const std::string user = env("OSTREL_TEST_SSH_USER").value_or("");
  const std::string key = *keys + "/id_ed25519";
  const auto file = make_text_file();

  auto db = ostrel::storage::LocalDb::connect_ephemeral();
  if (!db || !db->migrate() ||
      !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', "
                   "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')")) {
    state.SkipWithError("no database");
    return;
  }
  ostrel::ssh::SshService service(*db, ostrel::secrets::SecretStore::in_memory("ostrel"));
  ostrel::core::models::SshConnectionInput input;
  input.workspace_id = "w";
  input.name = "bench";
  input.host = host;
  input.port = static_cast<std::uint16_t>(std::stoi(*port));
  input.username = user;
  input.auth_kind = "private-key";
  input.key_path = key;
  std::string connection_id;
  {
    auto tx = db->begin();
    if (!tx) return state.SkipWithError("no transaction");
    auto saved = ostrel::ssh::SshService::save_connection_on(
        tx->connection(), ostrel::core::domain::CommandContext::local("bench"), input);
    if (!saved || !tx->commit()) return state.SkipWithError("save failed");
    connection_id = saved->connection.id;
  }

  // The marker is typed split so that only the command's output shows it whole.
  const std::string marker = "OSTREL-CAT-DONE";
  ostrel::core::Mutex mu;
  ostrel::core::CondVar done_cv;
  std::uint64_t callbacks = 0;
  bool done = false;
  std::string tail;
  // Counts the terminal callbacks and notices the end marker.
  service.set_terminal_output_callback([&](const ostrel::core::TerminalOutput& output) {
    ostrel::core::MutexLock lock(mu);
    ++callbacks;
    tail += output.data;
    if (tail.find(marker) != std::string::npos) {
      done = true;
      done_cv.notify_all();
    }
    if (tail.size() > 256) tail.erase(0, tail.size() - 64);
  });

  double ours_seconds = 0;
  std::uint64_t ours_callbacks = 0;
  int runs = 0;
  for (auto _ : state) {
    auto session = service.connect({"w", connection_id, 200, 50, std::nullopt});
    if (!session) return state.SkipWithError(session.error().message().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the prompt
    {
      ostrel::core::MutexLock lock(mu);
      callbacks = 0;
      done = false;
      tail.clear();
    }
    const auto start = Clock::now();
    (void)service.send_input("w", session->session_id, "cat " + file.string() + "; echo OSTREL-CAT-DO''NE\r");
    {
      ostrel::core::MutexLock lock(mu);
      while (!done) done_cv.wait_for(mu, std::chrono::seconds(1));
      ours_callbacks += callbacks;
    }
    ours_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    (void)service.close_session("w", session->session_id);
    ++runs;
  }

  const std::string command = "ssh -tt -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                              "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes -i '" +
                              key + "' -p " + *port + " '" + user + "@" + host + "' cat " + file.string() +
                              " >/dev/null";
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("ssh -tt failed");
  }
  const double theirs_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double mb = static_cast<double>(kFileBytes) * runs / 1e6;
  state.counters["ours_MBps"] = mb / ours_seconds;
  state.counters["openssh_MBps"] = mb / theirs_seconds;
  state.counters["ours_per_openssh"] = theirs_seconds / ours_seconds;
  state.counters["callbacks_per_s"] = static_cast<double>(ours_callbacks) / ours_seconds;
}
BENCHMARK(BM_SshTerminalCat100MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command-line tracker's share of a flood: 1 MiB of output in frames of 16 KiB, the way
// the supervisor hands them on, while a typed line waits for its echo (keys typed during the
// output) or while nothing does. Bytes per second of output watched.
void BM_CommandTrackerFlood(benchmark::State& state) {
  std::string frame;
  for (int n = 0; frame.size() < 16 * 1024; ++n) {
    frame += "\x1b[32m" + std::to_string(n) + "\x1b[0m level=info msg=\"flood line\" path=/srv/app/" +
             std::to_string(n * 7919 % 100000) + "\r\n";
  }
  for (auto _ : state) {
    ostrel::ssh::SshCommandLineTracker tracker;
    if (state.range(0) != 0) (void)tracker.accept("zq");  // typed, not echoed: the echo is looked for
    for (std::size_t seen = 0; seen < (1u << 20); seen += frame.size()) {
      benchmark::DoNotOptimize(tracker.observe_output(frame));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CommandTrackerFlood)->ArgName("typed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
