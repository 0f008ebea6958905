// 1 GiB upload and download as SSH task steps (one step per task, run through the task
// engine) against the loopback OpenSSH server of scripts/with-services.sh, side by side with
// OpenSSH's own sftp set up the same way: the task download keeps one read request in flight,
// so it is compared with `sftp -R 1`; the task upload keeps many writes in flight and is
// compared with `sftp -R 64`. Both use the task's 256 KiB request size (-B 262144, and
// -B 261120 for the upload, the largest write OpenSSH's client sends) and the cipher ours
// negotiates by default (chacha20-poly1305).
//
// Each benchmark reports bytes per second; compare BM_OstrelTaskUpload with
// BM_OpenSshSftpR64Upload and BM_OstrelTaskDownload with BM_OpenSshSftpR1Download (goal >=
// 1.0x each). OSTREL_SFTP_BENCH_MIB changes the file size (default 1024).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace fs = std::filesystem;
using Json = ostrel::core::json::Value;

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

// A task service with one upload task and one download task, a local source file, and a
// folder for the copies. The server is this machine: its user (ostreltest when this runs as
// root) reads the download source here and writes uploads into a folder of its own.
struct Fixture {
  std::string host, port, user, key;
  std::uint64_t size = 0;
  fs::path dir;
  std::optional<ostrel::storage::LocalDb> db;
  std::optional<ostrel::ssh::SshService> service;
  std::string upload_task, download_task;
  std::string error;  // set up failed

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> closing;  // the run's closing event

  std::string ssh_options() const {
    return "-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
           "LogLevel=ERROR -o IdentitiesOnly=yes -c " +
           std::string(kCipher) + " -i " + quote(key);
  }
  std::string ssh_target() const { return quote(user + "@" + host); }

  std::string save_task(const std::string& name, const std::string& step_type, const std::string& local,
                        const std::string& remote) {
    ostrel::core::models::SshTaskSaveInput task;
    task.workspace_id = "w";
    task.name = name;
    ostrel::core::models::SshTaskStepInput step;
    step.step_type = step_type;
    auto config = Json::object();
    config.insert("localPath", Json(local));
    config.insert("remotePath", Json(remote));
    config.insert("overwrite", Json(true));
    step.config_json = std::move(config);
    task.steps.push_back(std::move(step));
    // The in-memory pool has one connection: the transaction gives it back at the end.
    auto tx = db->begin();
    if (!tx) return {};
    auto saved = ostrel::ssh::SshService::save_task_on(**tx, ostrel::core::domain::CommandContext::local("bench"),
                                                       std::move(task));
    if (!saved) {
      error = saved.error().message();
      return {};
    }
    if (!tx->commit()) return {};
    return saved->value.task.id;
  }

  // Runs a task to its end; false (with `why`) unless it succeeded.
  bool run(const std::string& task_id, std::string& why) {
    {
      std::lock_guard lock(mu);
      closing.reset();
    }
    ostrel::core::models::SshTaskRunInput input;
    input.workspace_id = "w";
    input.task_id = task_id;
    input.connection_id = "c";
    auto started = service->run_task(input, true);
    if (!started) {
      why = started.error().message();
      return false;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closing.has_value(); });
    // The background run leaves the running map right after its closing event.
    while (service->task_run_registered(started->id)) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    if (closing->find("\"status\":\"success\"") == std::string::npos) {
      why = *closing;
      return false;
    }
    return true;
  }

  // Never destroyed: the exit handler below still uses it.
  static Fixture& get() {
    static Fixture* f = make();
    return *f;
  }

  static Fixture* make() {
    auto* f = new Fixture;
    auto port = env("OSTREL_TEST_SSH_PORT");
    auto key_dir = env("OSTREL_TEST_SSH_KEY_DIR");
    if (!port || !key_dir) {
      f->error = "needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)";
      return f;
    }
    f->host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
    f->port = *port;
    f->user = env("OSTREL_TEST_SSH_USER").value_or("");
    f->key = *key_dir + "/id_ed25519";
    f->size = std::stoull(env("OSTREL_SFTP_BENCH_MIB").value_or("1024")) << 20;

    char tmpl[] = "/tmp/ostrel-task-transfer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      f->error = "no temporary folder";
      return f;
    }
    f->dir = tmpl;
    const fs::path remote = f->dir / "remote";
    std::error_code ec;
    fs::permissions(f->dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    if (ec || !fs::create_directory(remote, ec)) {
      f->error = "no folder for the uploads";
      return f;
    }
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam(f->user.c_str());
      if (pw == nullptr || ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        f->error = "cannot give the upload folder to " + f->user;
        return f;
      }
    }

    using ostrel::core::sqlite::Param;
    auto db = ostrel::storage::LocalDb::connect_ephemeral();
    auto key_config = Json::object();
    key_config.insert("keyPath", Json(f->key));
    const std::string key_json = ostrel::core::json::to_string(key_config);
    if (!db || !db->migrate() ||
        !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', 'x', 'x')") ||
        !db->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, "
                     "updated_at) VALUES ('c', 'w', 'ssh', 'c', ?1, ?2, 'x', 'x')",
                     {Param(f->host), Param(std::stoi(f->port))}) ||
        !db->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES ('c', "
                     "?1, 'private-key', ?2)",
                     {Param(f->user), Param(key_json)})) {
      f->error = "no database";
      return f;
    }
    f->db.emplace(*db);
    f->service.emplace(ostrel::ssh::SshService(*f->db, ostrel::secrets::SecretStore::in_memory("ostrel"))
                           .with_task_log_dir(f->dir / "logs"));
    f->service->set_task_run_callback([f](const std::string& text) {
      if (text.find("\"kind\":\"run\",") == std::string::npos ||
          text.find("\"status\":\"running\"") != std::string::npos) {
        return;
      }
      std::lock_guard lock(f->mu);
      f->closing = text;
      f->cv.notify_all();
    });

    const std::string source = (f->dir / "source.bin").string();
    f->upload_task = f->save_task("upload", "upload", source, (remote / "up-task.bin").string());
    f->download_task = f->save_task("download", "download", (f->dir / "down-task.bin").string(), source);
    if (f->upload_task.empty() || f->download_task.empty()) {
      if (f->error.empty()) f->error = "no task";
      return f;
    }

    // Random bytes: nothing on the way compresses them.
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t left = f->size; left > 0;) {
      for (auto& v : block) v = rng();
      const auto n = std::min<std::uint64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(get().dir, ec);
    });
    return f;
  }
};

bool ready(benchmark::State& state, Fixture& f) {
  if (!f.error.empty()) {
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
// processes), per GiB.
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

void task_transfer(benchmark::State& state, bool upload) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  const std::string& task = upload ? f.upload_task : f.download_task;
  CpuMeter cpu;
  std::string why;
  for (auto _ : state) {
    if (!f.run(task, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  finish(state, f, cpu);
}

void openssh_sftp(benchmark::State& state, bool upload) {
  auto& f = Fixture::get();
  if (!ready(state, f)) return;
  const fs::path batch = f.dir / (upload ? "put.batch" : "get.batch");
  {
    std::ofstream b(batch);
    if (upload) {
      b << "put " << (f.dir / "source.bin").string() << " " << (f.dir / "remote" / "up-openssh.bin").string() << "\n";
    } else {
      b << "get " << (f.dir / "source.bin").string() << " " << (f.dir / "down-openssh.bin").string() << "\n";
    }
  }
  // OpenSSH's client refuses -B 262144 for writes (a write request would exceed the 256 KiB
  // packet the server accepts), so the upload uses the server's write limit.
  const std::string options = upload ? "-B 261120 -R 64" : "-B 262144 -R 1";
  const std::string command = "sftp -q " + f.ssh_options() + " -P " + f.port + " " + options + " -b " +
                              quote(batch.string()) + " " + f.ssh_target() + " >/dev/null";
  CpuMeter cpu;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
  finish(state, f, cpu);
}

void BM_OstrelTaskUpload(benchmark::State& state) { task_transfer(state, true); }
void BM_OpenSshSftpR64Upload(benchmark::State& state) { openssh_sftp(state, true); }
void BM_OstrelTaskDownload(benchmark::State& state) { task_transfer(state, false); }
void BM_OpenSshSftpR1Download(benchmark::State& state) { openssh_sftp(state, false); }

}  // namespace

BENCHMARK(BM_OstrelTaskUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshSftpR64Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OstrelTaskDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenSshSftpR1Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
