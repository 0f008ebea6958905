// API sends against a cpp-httplib server on loopback, beside bare libcurl:
//  - 1,000 small GETs through send_cancellable_with_secrets (history row included), through
//    the command bus's send (environment and timeout resolved, history row and activity
//    record in one transaction), through its scripted send without scripts (the page's send)
//    and the same GETs by one reused libcurl easy handle; the
//    history row's insert alone is measured separately;
//  - one 10 MiB response received by our send and by bare libcurl, each in a child process
//    of its own, reporting the child's peak RSS before and after the transfer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/storage/local_db.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::core::models::ApiRequestInput;

constexpr int kSends = 1000;
constexpr std::size_t kLarge = 10 * 1024 * 1024;

class Server {
 public:
  Server() {
    // Without it, the delayed acknowledgement of a response written in two parts costs tens of
    // milliseconds per exchange.
    server_.set_tcp_nodelay(true);
    server_.Get("/small", [this](const httplib::Request&, httplib::Response& res) {
      ostrel::bench::set_identity_content(res, small_, "application/json");
    });
    server_.Get("/large", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(large_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  const std::string small_ = R"({"ok":true})";
  // Made before any child is forked, so every child starts from the same resident set.
  std::string large_ = std::string(kLarge, 'x');
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

struct BenchDb {
  fs::path dir;
  std::optional<ostrel::storage::LocalDb> db;
  BenchDb() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-sendbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = ostrel::storage::LocalDb::connect_path(dir / "ostrel.sqlite");
    if (!opened) fail("open", opened.error().message());
    db.emplace(std::move(*opened));
    if (auto m = db->migrate(); !m) fail("migrate", m.error().message());
    if (auto w = db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'ws', '', '')");
        !w) {
      fail("workspace", w.error().message());
    }
  }
  ~BenchDb() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

ApiRequestInput get(const std::string& url) {
  ApiRequestInput in;
  in.workspace_id = "ws";
  in.method = "GET";
  in.url = url;
  in.body_kind = "none";
  return in;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// The Accept-Encoding our client sends when the request has none, so that both sides offer
// the same; the server answers /small uncompressed to both.
constexpr const char* kAcceptEncoding = "gzip, deflate, br";

std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_SendSmallGet(benchmark::State& state) {
  BenchDb bench;
  ostrel::http::ApiClientService api(*bench.db);
  std::string url = server().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      auto r = api.send_cancellable_with_secrets(get(url), ostrel::core::CancelToken(), {});
      if (!r) fail("send", r.error().message());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_SendSmallGet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BusSendSmallGet(benchmark::State& state) {
  BenchDb bench;
  auto bus = ostrel::bus::CommandBus::from_db_with_extensions(*bench.db, ostrel::bus::CommandBusExtensions());
  if (!bus) fail("bus", bus.error().message());
  std::string url = server().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      auto r = ostrel::bus::ApiCommands(*bus).send_api_request(get(url));
      if (!r) fail("send", r.error().message());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_BusSendSmallGet)->Unit(benchmark::kMillisecond)->Iterations(3);

// The send of the desktop page: through the scripted send, with no scripts.
void BM_BusScriptedSendSmallGet(benchmark::State& state) {
  BenchDb bench;
  auto bus = ostrel::bus::CommandBus::from_db_with_extensions(*bench.db, ostrel::bus::CommandBusExtensions());
  if (!bus) fail("bus", bus.error().message());
  std::string url = server().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      auto r = ostrel::bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(get(url), "bench-send");
      if (!r) fail("send", r.error().message());
      if (!r->response) fail("send", r->http_error.value_or(""));
    }
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_BusScriptedSendSmallGet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareCurlSmallGet(benchmark::State& state) {
  std::string url = server().url("/small");
  CURL* h = curl_easy_init();
  std::size_t received = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      if (CURLcode c = curl_easy_perform(h); c != CURLE_OK) fail("curl", curl_easy_strerror(c));
    }
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_BareCurlSmallGet)->Unit(benchmark::kMillisecond)->Iterations(3);

// The history row alone: redaction and one INSERT (with its commit and fsync).
void BM_HistoryRowInsert(benchmark::State& state) {
  BenchDb bench;
  ostrel::http::ApiClientService api(*bench.db);
  auto in = get(server().url("/small"));
  std::vector<ostrel::core::models::KeyValue> headers = {{"content-type", "application/json", true}};
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      auto id = api.insert_history(in, 200, 1, headers, "{\"ok\":true}", {});
      if (!id) fail("insert", id.error().message());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_HistoryRowInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

std::int64_t peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `receive` in a child; reports the child's peak RSS before and after it (KiB).
template <class Receive>
void in_child(benchmark::State& state, Receive receive) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::int64_t rss[2];
      rss[0] = peak_rss_kib();
      std::size_t got = receive();
      rss[1] = peak_rss_kib();
      if (got != kLarge) _exit(2);
      (void)!write(fds[1], rss, sizeof rss);
      _exit(0);
    }
    close(fds[1]);
    std::int64_t rss[2] = {0, 0};
    (void)!read(fds[0], rss, sizeof rss);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("child", "transfer failed");
    state.counters["peak_rss_before_kib"] = static_cast<double>(rss[0]);
    state.counters["peak_rss_after_kib"] = static_cast<double>(rss[1]);
  }
}

void BM_Send10MiBPeakRss(benchmark::State& state) {
  BenchDb bench;
  std::string url = server().url("/large");
  in_child(state, [&] {
    ostrel::http::ApiClientService api(*bench.db);
    auto r = api.send_cancellable_with_secrets(get(url), ostrel::core::CancelToken(), {});
    if (!r) fail("send", r.error().message());
    return r->body.size();
  });
}
BENCHMARK(BM_Send10MiBPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BareCurl10MiBPeakRss(benchmark::State& state) {
  std::string url = server().url("/large");
  in_child(state, [&] {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (CURLcode c = curl_easy_perform(h); c != CURLE_OK) fail("curl", curl_easy_strerror(c));
    curl_easy_cleanup(h);
    return body.size();
  });
}
BENCHMARK(BM_BareCurl10MiBPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
