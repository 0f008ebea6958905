// The update download (with its signature check and progress coalescing) next to bare libcurl
// fetching the same 200 MiB package from the same loopback HTTPS server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ostrel/app/update.hpp"
#include "ostrel/core/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = ostrel::app::update;

// Opened as binary so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A test CA, a server certificate, a minisign key pair and a signed 200 MiB package, made once.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("ostrel-update-bench-" + std::to_string(::getpid()));
  // Served from memory, so reading the package from disk is in neither benchmark's time.
  std::string package;
  std::string signature;
  std::string public_key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  Fixture() {
    fs::create_directories(dir / "install");
    // The quotes keep a temporary path with spaces together as one shell word.
    const std::string d = "'" + dir.string() + "'";
    // The steps are joined by &&, so the first failure ends the script with a non-zero status. The
    // subjectAltName is needed because the clients connect to an IP address and check it against
    // that entry. minisign's -W makes a key without a password, so nothing prompts, and 209715200
    // bytes is 200 * 1024 * 1024.
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Bench CA' -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem 2>/dev/null"
        " && head -c 209715200 /dev/urandom > pkg.bin"
        " && minisign -G -W -f -p key.pub -s key.sec >/dev/null"
        " && minisign -S -s key.sec -m pkg.bin -x pkg.minisig -t 'version:0.12.0 file:pkg' >/dev/null";
    if (std::system(script.c_str()) != 0) std::abort();
    package = read_all(dir / "pkg.bin");
    // The whole minisign file is encoded, comment lines included, not just the signature line in
    // it; the public key is handled the same way.
    signature = ostrel::core::base64::encode(read_all(dir / "pkg.minisig"));
    public_key = ostrel::core::base64::encode(read_all(dir / "key.pub"));
    server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
    server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known to url() and the system can
    // pick a free one.
    port = server->bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until the server stops, so it needs its own thread; the wait
    // below keeps the first download from coming too early.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    // Stopping the server lets the listening call return, and the join must follow, since
    // destroying a joinable std::thread ends the process.
    server->stop();
    thread.join();
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/pkg"; }
};

// Built on the first call, which both benchmarks make before their timed loop, and shared by them.
// A run that selects neither never pays for the setup.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UpdateDownload(benchmark::State& state) {
  Fixture& f = fixture();
  update::UpdaterSettings settings;
  settings.current_version = "0.11.0";
  settings.public_key = f.public_key;
  settings.ca_file = (f.dir / "ca.pem").string();
  settings.install_dir = f.dir / "install";
  const update::Updater updater(settings);
  // The offered version matches the one in the signature's trusted comment and is higher than
  // current_version.
  const update::Update offered{"0.12.0", "0.11.0", std::nullopt, std::nullopt, f.url(), f.signature, f.package.size()};
  std::int64_t events = 0;
  for (auto _ : state) {
    // A new coalescer for each download, since it keeps state from its start time on; the event
    // count runs on across iterations.
    update::ProgressCoalescer progress([&](const update::DownloadEvent&) { ++events; },
                                       update::ProgressCoalescer::Clock::now());
    auto package = updater.download(offered, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      progress.chunk(n, total, update::ProgressCoalescer::Clock::now());
    });
    if (!package) {
      state.SkipWithError(package.error().text.c_str());
      return;
    }
    progress.finish(update::ProgressCoalescer::Clock::now());
  }
  // Both benchmarks count the same package size per iteration, so their bytes per second can be
  // compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl expects the number of bytes taken, while fwrite returns items, hence the multiplication. A
// short write, as on a full disk, returns less than was offered and makes curl abort the transfer
// with an error.
std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

void BM_CurlDownload(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string ca = (f.dir / "ca.pem").string();
  const std::string url = f.url();
  for (auto _ : state) {
    std::FILE* out = std::fopen((f.dir / "curl.bin").c_str(), "wb");
    // A new handle per iteration has no open connection to reuse, so each download includes the
    // TCP and TLS handshakes.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The server certificate is signed by the test CA, which the system's store does not know.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_file);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // Closing flushes what stdio still buffers, so that write is timed too. Handle and file are
    // released before the result is checked, which also covers the early return.
    std::fclose(out);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
