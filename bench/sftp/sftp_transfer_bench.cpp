// 1 GiB upload and download over SFTP against the loopback OpenSSH server of
// scripts/with-services.sh, side by side with OpenSSH's own `sftp -B 262144 -R 64` (-B
// 261120 for the upload, see below) and with
// the raw channel (`ssh host 'cat > file'` and `ssh host 'cat file'`), the limit of what
// one session channel carries. OpenSSH is told the cipher ours negotiates by default
// (chacha20-poly1305), so all three pay for the same encryption.
//
// The session is opened as the program opens it (SshService::connect on a saved connection),
// so its supervisor reads the terminal channel meanwhile, as it does for a person.
//
// Each benchmark reports bytes per second; compare BM_Ostrel* with BM_OpenSshSftp* (goal
// >= 1.0x) and BM_OpenSshRawChannel* (goal >= 0.9x). OSTREL_SFTP_BENCH_MIB changes the
// file size (default 1024). BM_OstrelSftpIdleRoundTrip times single requests on an idle
// session (a stat every 20 ms) and reports their p50, p99 and maximum (goal: p99 <= 10 ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One live session with its SFTP channel, a local source file and a remote folder.
struct Fixture {
  std::string host, port, user, key;
  std::uint64_t size = 0;
  fs::path local_dir;
  std::string remote_dir;
  std::optional<ostrel::storage::LocalDb> db;
  std::optional<ostrel::ssh::SshService> service;
  std::string session;  // the live session's id
  std::string error;

  std::string ssh_options() const {
    return "-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
           "LogLevel=ERROR -o IdentitiesOnly=yes -c " +
           std::string(kCipher) + " -i " + quote(key);
  }
  std::string ssh_target() const { return quote(user + "@" + host); }

  bool transfer(bool upload, const std::string& local, const std::string& remote) {
    ostrel::core::models::SftpTransferInput input{"w", session, local, remote, true};
    auto started = upload ? service->sftp_upload(input) : service->sftp_download(input);
    if (!started) {
      error = started.error().message();
      return false;
    }
    for (;;) {
      auto list = service->sftp_list_transfers("w", session);
      for (const auto& t : *list) {
        if (t.transfer_id != started->transfer_id || t.status == "pending" || t.status == "running") continue;
        if (t.status != "success") error = t.error.value_or(t.status);
        return t.status == "success";
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // Never destroyed: the exit handler below still uses it.
  static Fixture& get() {
    static Fixture* f = new Fixture(make());
    return *f;
  }

  static Fixture make() {
    Fixture f;
    auto port = env("OSTREL_TEST_SSH_PORT");
    auto dir = env("OSTREL_TEST_SSH_KEY_DIR");
    if (!port || !dir) {
      f.error = "needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)";
      return f;
    }
    f.host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
    f.port = *port;
    f.user = env("OSTREL_TEST_SSH_USER").value_or("");
    f.key = *dir + "/id_ed25519";
    f.size = std::stoull(env("OSTREL_SFTP_BENCH_MIB").value_or("1024")) << 20;

    using ostrel::core::sqlite::Param;
    auto key_config = ostrel::core::json::Value::object();
    key_config.insert("keyPath", ostrel::core::json::Value(f.key));
    auto db = ostrel::storage::LocalDb::connect_ephemeral();
    if (!db || !db->migrate() ||
        !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', "
                     "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')") ||
        !db->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, "
                     "updated_at) VALUES ('c', 'w', 'ssh', 'c', ?1, ?2, 'x', 'x')",
                     {Param(f.host), Param(std::stoi(f.port))}) ||
        !db->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES ('c', "
                     "?1, 'private-key', ?2)",
                     {Param(f.user), Param(ostrel::core::json::to_string(key_config))})) {
      f.error = "no database";
      return f;
    }
    f.db.emplace(*db);
    f.service.emplace(*f.db, ostrel::secrets::SecretStore::in_memory("ostrel"));
    // The first connection trusts the server's key, as a person's first connect does.
    auto summary = f.service->connect({"w", "c", 80, 24, std::nullopt});
    if (!summary) {
      f.error = summary.error().message();
      return f;
    }
    f.session = summary->session_id;
    auto opened = f.service->sftp_open("w", f.session);
    if (!opened) {
      f.error = opened.error().message();
      return f;
    }
    f.remote_dir = opened->home_path + "/ostrel-sftp-bench-" + std::to_string(::getpid());
    if (auto made = f.service->sftp_create_directory("w", f.session, f.remote_dir); !made) {
      f.error = made.error().message();
      return f;
    }
    char tmpl[] = "/tmp/ostrel-sftp-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      f.error = "no temporary folder";
      return f;
    }
    f.local_dir = tmpl;
    // Random bytes: nothing on the way compresses them.
    std::ofstream out(f.local_dir / "source.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t left = f.size; left > 0;) {
      for (auto& v : block) v = rng();
      const auto n = std::min<std::uint64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
    // The download source on the server.
    if (!f.transfer(true, (f.local_dir / "source.bin").string(), f.remote_dir + "/source.bin")) return f;
    std::atexit([] {
      auto& fx = get();
      std::error_code ec;
      fs::remove_all(fx.local_dir, ec);
      if (!fx.remote_dir.empty()) fs::remove_all(fx.remote_dir, ec);  // the server is this machine
      if (!fx.session.empty()) (void)fx.service->close_session("w", fx.session);
    });
    return f;
  }
};

bool ready(benchmark::State& state, Fixture& f) {
  if (!f.error.empty() && f.session.empty()) {
    state.SkipWithError(f.error.c_str());
    return false;
  }
  return true;
}

// CPU seconds (user + system) of this process and of its finished children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU used on this side of the connection (all threads of ours, or the OpenSSH client
// processes), per GiB: a figure that the machine's other load disturbs less than time.
struct CpuMeter {
  double self = cpu_seconds(RUSAGE_SELF);
  double children = cpu_seconds(RUSAGE_CHILDREN);
  double used() const { return (cpu_seconds(RUSAGE_SELF) - self) + (cpu_seconds(RUSAGE_CHILDREN) - children); }
};

void finish(benchmark::State& state, const Fixture& f, const CpuMeter& cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["MiB"] = static_cast<double>(f.size >> 20);
  const double gib = static_cast<double>(state.iterations() * f.size) / static_cast<double>(1ull << 30);
  state.counters["client_cpu_s_per_GiB"] = cpu.used() / gib;
}

void run_command(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_OstrelSftpUpload(benchmark::State& state) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  CpuMeter cpu;
  for (auto _ : state) {
    if (!f.transfer(true, (f.local_dir / "source.bin").string(), f.remote_dir + "/up.bin")) {
      state.SkipWithError(f.error.c_str());
      return;
    }
  }
  finish(state, f, cpu);
}

void BM_OstrelSftpDownload(benchmark::State& state) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  CpuMeter cpu;
  for (auto _ : state) {
    if (!f.transfer(false, (f.local_dir / "down.bin").string(), f.remote_dir + "/source.bin")) {
      state.SkipWithError(f.error.c_str());
      return;
    }
  }
  finish(state, f, cpu);
}

void openssh_sftp(benchmark::State& state, bool upload) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  const fs::path batch = f.local_dir / (upload ? "put.batch" : "get.batch");
  {
    std::ofstream b(batch);
    if (upload) {
      b << "put " << (f.local_dir / "source.bin").string() << " " << f.remote_dir << "/up-openssh.bin\n";
    } else {
      b << "get " << f.remote_dir << "/source.bin " << (f.local_dir / "down-openssh.bin").string() << "\n";
    }
  }
  // OpenSSH's client refuses -B 262144 for writes ("Outbound message too long 262169": a
  // write request would exceed the 256 KiB packet the server accepts), so the upload uses
  // the largest buffer it can, the server's write limit.
  const std::string buffer = upload ? "261120" : "262144";
  const std::string command = "sftp -q " + f.ssh_options() + " -P " + f.port + " -B " + buffer + " -R 64 -b " +
                              quote(batch.string()) + " " + f.ssh_target() + " >/dev/null";
  CpuMeter cpu;
  for (auto _ : state) run_command(state, command);
  finish(state, f, cpu);
}

void openssh_raw(benchmark::State& state, bool upload) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  const std::string base = "ssh " + f.ssh_options() + " -p " + f.port + " " + f.ssh_target() + " ";
  const std::string command = upload ? base + quote("cat > " + quote(f.remote_dir + "/up-raw.bin")) + " < " +
                                           quote((f.local_dir / "source.bin").string())
                                     : base + quote("cat " + quote(f.remote_dir + "/source.bin")) + " > " +
                                           quote((f.local_dir / "down-raw.bin").string());
  CpuMeter cpu;
  for (auto _ : state) run_command(state, command);
  finish(state, f, cpu);
}

// Single stat requests on an otherwise idle session, one every 20 ms: each waits for its
// reply before the next goes out, so a request the connection's thread is slow to send
// shows in the tail.
void BM_OstrelSftpIdleRoundTrip(benchmark::State& state) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(20ms);
      const auto started = std::chrono::steady_clock::now();
      if (auto st = f.service->sftp_stat("w", f.session, f.remote_dir); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}

void BM_OpenSshSftpUpload(benchmark::State& state) { openssh_sftp(state, true); }
void BM_OpenSshSftpDownload(benchmark::State& state) { openssh_sftp(state, false); }
void BM_OpenSshRawChannelUpload(benchmark::State& state) { openssh_raw(state, true); }
void BM_OpenSshRawChannelDownload(benchmark::State& state) { openssh_raw(state, false); }

}  // namespace

BENCHMARK(BM_OstrelSftpUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshSftpUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshRawChannelUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OstrelSftpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshSftpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshRawChannelDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OstrelSftpIdleRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
