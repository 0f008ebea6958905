// Updates against a loopback HTTPS release server, with packages signed by the minisign program.
#include <httplib.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/core/base64.hpp"
#include "tls_capture_server.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace update = app::update;

std::string sh(const std::string& command, int* status = nullptr) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The release feed and the package, served over TLS with the test CA's certificate.
class ReleaseServer {
 public:
  enum class Mode { Whole, Stall, Missing };
  ReleaseServer()
      : server_((telemetry::testing::tls_material() / "server.pem").c_str(),
                (telemetry::testing::tls_material() / "server.key").c_str()) {
    server_.Get("/stable/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = feed_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (mode_ == Mode::Missing) {
        res.status = 404;
        return;
      }
      const std::string body = package_;
      const bool stall = mode_ == Mode::Stall;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t half = body.size() / 2;
                                 if (stall && offset >= half) {
                                   // Headers and the first half sent; the rest never comes.
                                   while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 }
                                 const std::size_t n = std::min<std::size_t>(length, stall ? half - offset : 65536);
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    server_.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void set(std::string manifest, std::string package, Mode mode = Mode::Whole, int feed_status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(manifest);
    package_ = std::move(package);
    mode_ = mode;
    feed_status_ = feed_status;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string manifest_;
  std::string package_;
  Mode mode_ = Mode::Whole;
  int feed_status_ = 200;
};

class SystemUpdateTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    work = data.scratch() / "update";
    fs::create_directories(work);
    for (const char* name : {"key", "other"}) {
      int rc = 0;
      const std::string out =
          sh("minisign -G -W -f -p '" + (work / name).string() + ".pub' -s '" + (work / name).string() + ".sec'", &rc);
      ASSERT_EQ(rc, 0) << out;
    }
    write(install / "version.txt", "0.11.0 tree\n");
    write(install / "bin" / "old-tool", "old\n");
    write(work / "new" / "version.txt", "0.12.0 tree\n");
    write(work / "new" / "bin" / "new-tool", "new\n");
    package = pack(work / "new");
    use_key("key");
    channel = std::make_shared<FakeChannel>();
    shell.add_channel(7, channel);
  }

  std::string pack(const fs::path& tree) {
    int rc = 0;
    const std::string out = sh("tar -czf '" + (work / "pkg.tar.gz").string() + "' -C '" + tree.string() + "' .", &rc);
    EXPECT_EQ(rc, 0) << out;
    return read_all(work / "pkg.tar.gz");
  }
  // The base64 of the minisign signature of the bytes, made by the minisign program.
  std::string sign(const std::string& bytes, const char* key = "key", bool legacy = false) {
    write(work / "signed.bin", bytes);
    int rc = 0;
    const std::string out =
        sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (work / key).string() + ".sec' -m '" +
               (work / "signed.bin").string() + "' -x '" + (work / "signed.minisig").string() + "' -t 'ostrel 0.12.0'",
           &rc);
    EXPECT_EQ(rc, 0) << out;
    return core::base64::encode(read_all(work / "signed.minisig"));
  }
  std::string manifest(const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Faster start","pub_date":"2025-06-01T09:30:00Z",)" +
           R"("platforms":{"x86_64-unknown-linux-gnu":{"url":")" + server.base() + R"(/pkg.tar.gz","signature":")" +
           signature + R"("}}})";
  }
  void use_key(const char* key, std::string release_url = "") {
    update::UpdaterSettings settings;
    settings.release_url = release_url.empty() ? server.base() : release_url;
    if (release_url == "none") settings.release_url.clear();
    settings.current_version = "0.11.0";
    settings.public_key = core::base64::encode(read_all(work / (std::string(key) + ".pub")));
    settings.ca_file = (telemetry::testing::tls_material() / "ca.pem").string();
    settings.install_dir = install;
    settings.download_timeout = std::chrono::seconds(3);
    state->updates = std::make_shared<update::UpdateService>(settings);
  }
  Answer install_update(int channel_id = 7) {
    return call("install_update", R"({"onEvent":{"__channel":)" + std::to_string(channel_id) + "}}");
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : channel->delivered()) out.push_back(e.find("event")->as_string());
    return out;
  }
  std::uint64_t progress_sum() {
    std::uint64_t sum = 0;
    for (const auto& e : channel->delivered())
      if (const auto* n = e.find("chunkLength")) sum += static_cast<std::uint64_t>(*n->as_i64());
    return sum;
  }
  // The install folder's parent holds nothing but the install folder.
  std::vector<std::string> beside_install() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }
  void expect_old_tree() {
    EXPECT_EQ(read_all(install / "version.txt"), "0.11.0 tree\n");
    EXPECT_TRUE(fs::exists(install / "bin" / "old-tool"));
    EXPECT_EQ(beside_install(), std::vector<std::string>{"app"});
  }

  ReleaseServer server;
  fs::path work;
  fs::path install = data.scratch() / "installed" / "app";
  std::string package;
  std::shared_ptr<FakeChannel> channel;
};

TEST_F(SystemUpdateTest, CheckThenInstallSwitchesTheTree) {
  auto early = install_update();
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(early.text(), R"({"code":"check_failed","message":"check for updates again before installing"})");

  server.set(manifest("0.12.0", sign(package)), package);
  auto found = call("check_for_update");
  ASSERT_TRUE(found.ok) << found.text();
  EXPECT_EQ(found.text(), R"({"version":"0.12.0","currentVersion":"0.11.0","date":"2025-06-01 9:30:00.0 +00:00:00",)"
                          R"("body":"Faster start"})");

  auto installed = install_update();
  ASSERT_TRUE(installed.ok) << installed.text();
  EXPECT_TRUE(installed.value.is_null());
  const auto delivered = channel->delivered();
  ASSERT_GE(delivered.size(), 4u);
  EXPECT_EQ(core::json::to_string(delivered.front()),
            R"({"event":"started","contentLength":)" + std::to_string(package.size()) + "}");
  auto names = events();
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"downloaded", "installing"}));
  for (std::size_t i = 1; i + 2 < names.size(); ++i) EXPECT_EQ(names[i], "progress");
  EXPECT_EQ(progress_sum(), package.size());

  EXPECT_EQ(read_all(install / "version.txt"), "0.12.0 tree\n");
  EXPECT_TRUE(fs::exists(install / "bin" / "new-tool"));
  EXPECT_FALSE(fs::exists(install / "bin" / "old-tool"));
  EXPECT_EQ(beside_install(), std::vector<std::string>{"app"});

  auto again = install_update();
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again["code"].as_string(), "check_failed");
}

TEST_F(SystemUpdateTest, ThePendingUpdateFollowsTheChecks) {
  server.set(manifest("0.12.0", sign(package)), package);
  ASSERT_TRUE(call("check_for_update").ok);
  // A failing check leaves the pending update; a check that finds nothing newer clears it.
  server.set(manifest("0.12.0", sign(package)), package, ReleaseServer::Mode::Whole, 500);
  auto failed = call("check_for_update");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed["code"].as_string(), "check_failed");
  EXPECT_TRUE(state->updates->has_pending());
  server.set(manifest("0.11.0", sign(package)), package);
  auto current = call("check_for_update");
  ASSERT_TRUE(current.ok) << current.text();
  EXPECT_TRUE(current.value.is_null());
  EXPECT_EQ(install_update()["message"].as_string(), "check for updates again before installing");

  use_key("key", "none");
  auto unconfigured = call("check_for_update");
  EXPECT_EQ(unconfigured.text(), R"({"code":"check_failed","message":"no release feed is configured for this build"})");
}

TEST_F(SystemUpdateTest, RefusedDownloadsLeaveTheOldTreeAndThePendingUpdate) {
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* key;
    ReleaseServer::Mode mode;
    const char* code;
    const char* message_start;
  };
  const Case cases[] = {
      {"tampered package", tampered, sign(package), "key", ReleaseServer::Mode::Whole,
       "update_signature_verification_failed", "update signature verification failed: "},
      {"another key", package, sign(package, "other"), "key", ReleaseServer::Mode::Whole,
       "update_signature_verification_failed", "update signature verification failed: "},
      {"the build's key is another", package, sign(package), "other", ReleaseServer::Mode::Whole,
       "update_signature_verification_failed", "update signature verification failed: "},
      {"signature not base64", package, "@@@", "key", ReleaseServer::Mode::Whole,
       "update_signature_verification_failed", "update signature verification failed: "},
      {"missing package", package, sign(package), "key", ReleaseServer::Mode::Missing, "update_download_failed",
       "update download failed: Download request failed with status: 404. Check the network and try again"},
      {"stalled body", package, sign(package), "key", ReleaseServer::Mode::Stall, "update_download_failed",
       "update download failed while reading the response body: "},
      {"signed, but no tar", "not a tar archive", sign("not a tar archive"), "key", ReleaseServer::Mode::Whole,
       "installer_start_failed", "The operating system could not start the update installer: "},
  };
  int channel_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_key(c.key);
    server.set(manifest("0.12.0", c.signature), c.served, c.mode);
    ASSERT_TRUE(call("check_for_update").ok);
    channel = std::make_shared<FakeChannel>();
    shell.add_channel(++channel_id, channel);
    const auto start = std::chrono::steady_clock::now();
    auto refused = install_update(channel_id);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused["code"].as_string(), c.code) << refused.text();
    EXPECT_TRUE(refused["message"].as_string().starts_with(c.message_start)) << refused.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the download limit is 3 s here
    const auto names = events();
    if (std::string_view(c.code) != "installer_start_failed") {
      EXPECT_TRUE(names.empty() || names.back() == "started" || names.back() == "progress") << names.size();
    } else {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.back(), "installing");
    }
    expect_old_tree();
    EXPECT_TRUE(state->updates->has_pending());
  }
}

TEST_F(SystemUpdateTest, LegacySignaturesAreAccepted) {
  server.set(manifest("0.12.0", sign(package, "key", true)), package);
  ASSERT_TRUE(call("check_for_update").ok);
  auto installed = install_update();
  ASSERT_TRUE(installed.ok) << installed.text();
  EXPECT_EQ(read_all(install / "version.txt"), "0.12.0 tree\n");
}

}  // namespace
}  // namespace ostrel::desktop::testing
