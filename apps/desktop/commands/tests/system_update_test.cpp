// Updates against a loopback HTTPS release server, with packages signed by the minisign program.
#include <httplib.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "file_text.hpp"
#include "harness.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/core/base64.hpp"
#include "test_support.hpp"
#include "tls_capture_server.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace update = app::update;

// The output includes stderr, so a failed assert can show why the tool failed. The status is the
// raw value of pclose, not an exit code (exit 1 reads as 256 on Linux), so compare it with 0 only.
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

using ostrel::testing::read_file;

// Replaces an existing file and follows a symlink to its target. The temporary stream closes at
// the end of the statement, so the file is complete when this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The release feed and the package, served over TLS with the test CA's certificate.
class ReleaseServer {
 public:
  // Whole: the package with its length; Chunked: the package without a length; Endless:
  // junk without a length that never ends; Stall: half of it, then nothing; Missing: 404.
  enum class Mode { Whole, Chunked, Endless, Stall, Missing };
  // Handlers are registered before the thread starts to listen, and the constructor returns only
  // once the server runs. From then on base() holds the real port and a request can be answered.
  ReleaseServer()
      : server_((telemetry::testing::tls_material() / "server.pem").c_str(),
                (telemetry::testing::tls_material() / "server.key").c_str()) {
    server_.Get("/stable/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test may be calling set().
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
      // Copied because the content providers below run after this handler has returned and
      // released the lock.
      const std::string body = package_;
      if (mode_ == Mode::Chunked || mode_ == Mode::Endless) {
        const bool endless = mode_ == Mode::Endless;
        // The position is kept in the lambda's own mutable copy, so each response starts at 0. The
        // response has no Content-Length, so the client learns the end from done() alone.
        res.set_chunked_content_provider("application/octet-stream", [this, body, endless, offset = std::size_t{0}](
                                                                         std::size_t, httplib::DataSink& sink) mutable {
          // Returning false ends the transfer; without this check an endless body could keep a
          // server thread busy while the destructor waits for it.
          if (stopping_) return false;
          if (endless) {
            const std::string junk(65536, 'x');
            return sink.write(junk.data(), junk.size());
          }
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(65536, body.size() - offset);
          sink.write(body.data() + offset, n);
          offset += n;
          return true;
        });
        return;
      }
      const bool stall = mode_ == Mode::Stall;
      // Called again with a growing offset until body.size() bytes are written, the length the
      // client was told in the headers.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t half = body.size() / 2;
                                 if (stall && offset >= half) {
                                   // Headers and the first half sent; the rest never comes.
                                   while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 }
                                 // Stops a stalled body exactly at the half. With 1000 bytes the
                                 // first call writes min(1000, 500 - 0) = 500, and the next one,
                                 // at offset 500, enters the wait above. Otherwise a call writes
                                 // at most 64 KiB.
                                 const std::size_t n = std::min<std::size_t>(length, stall ? half - offset : 65536);
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    server_.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    // The system picks a free port, so tests running at the same time do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // Set before stop(): a provider that is stalled or endless leaves its loop only on this flag,
    // and the join below would wait for it.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Serves as the release URL, under which the updater asks for /stable/latest.json, and as the
  // start of the package URL in the manifest.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // All four values change under one lock, so a handler never sees half of a new setup. The mode
  // and the status go back to their defaults when not given, so a failure set up earlier does not
  // carry over.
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
  // Atomic because the providers read it without holding mu_.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string manifest_;
  std::string package_;
  Mode mode_ = Mode::Whole;
  int feed_status_ = 200;
};

// Installed as `cmake --install` lays it out: the programs in <prefix>/lib/ostrel, the
// command a link into it, and other programs beside both.
class SystemUpdateTest : public CommandsTest {
 protected:
  // The order matters: the keys must exist before use_key() reads the public one, and the base
  // SetUp must have made the state and the shell that are changed here.
  void SetUp() override {
    CommandsTest::SetUp();
    work = data.scratch() / "update";
    fs::create_directories(work);
    // The updater is given "key" by default; "other" is a valid key pair it does not trust. With
    // -W the secret key has no password, so minisign never stops to ask for one.
    for (const char* name : {"key", "other"}) {
      int rc = 0;
      const std::string out =
          sh("minisign -G -W -f -p '" + (work / name).string() + ".pub' -s '" + (work / name).string() + ".sec'", &rc);
      ASSERT_EQ(rc, 0) << out;
    }
    // The texts stand in for real programs and name their version, so reading a file back shows
    // which tree is installed.
    write(install / "ostrel", "0.11.0 program\n");
    write(install / "ostrel-mcp", "0.11.0 server\n");
    write(prefix / "lib" / "other-tool", "another program\n");
    write(prefix / "bin" / "other-tool", "another program\n");
    // The link is relative and goes through the folder's name, so it leads to the new program once
    // the folder has been replaced, without being touched itself.
    fs::create_symlink("../lib/ostrel/ostrel", prefix / "bin" / "ostrel");
    write(work / "new" / "ostrel", "0.12.0 program\n");
    write(work / "new" / "ostrel-mcp", "0.12.0 server\n");
    package = pack(work / "new");
    use_key("key");
    channel = std::make_shared<FakeChannel>();
    // 7 is the channel install_update() names by default.
    shell.add_channel(7, channel);
  }

  // Packs the content of the folder, not the folder itself, so the programs sit at the top of the
  // archive. Each call overwrites the same file; callers keep the returned bytes.
  std::string pack(const fs::path& tree) {
    int rc = 0;
    const std::string out = sh("tar -czf '" + (work / "pkg.tar.gz").string() + "' -C '" + tree.string() + "' .", &rc);
    EXPECT_EQ(rc, 0) << out;
    return read_file(work / "pkg.tar.gz");
  }
  // The base64 of the minisign signature of the bytes, made by the minisign program, with the
  // trusted comment given.
  std::string sign(const std::string& bytes, const char* key = "key", bool legacy = false,
                   const std::string& comment = "timestamp:1748770200\tfile:pkg.tar.gz\tversion:0.12.0") {
    write(work / "signed.bin", bytes);
    int rc = 0;
    // The comment is handed to printf as its format inside single quotes, so it must hold no
    // percent sign, backslash or single quote. With -l minisign signs in its legacy format.
    const std::string out = sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (work / key).string() +
                                   ".sec' -m '" + (work / "signed.bin").string() + "' -x '" +
                                   (work / "signed.minisig").string() + "' -t \"$(printf '" + comment + "')\"",
                               &rc);
    EXPECT_EQ(rc, 0) << out;
    return core::base64::encode(read_file(work / "signed.minisig"));
  }
  // The feed; the package's size is that of `package` unless given.
  std::string manifest(const std::string& version, const std::string& signature, std::optional<std::size_t> size = {}) {
    // The offered version, the size and the signature are independent here, so a test can make the
    // feed disagree with what was signed or with what is served.
    return R"({"version":")" + version + R"(","notes":"Faster start","pub_date":"2025-06-01T09:30:00Z",)" +
           R"("platforms":{"x86_64-unknown-linux-gnu":{"url":")" + server.base() + R"(/pkg.tar.gz","size":)" +
           std::to_string(size.value_or(package.size())) + R"(,"signature":")" + signature + R"("}}})";
  }
  // Puts a new service into the state, so a pending update is gone and the test must check again.
  // An empty release_url means the test server and "none" means no feed at all; a null key builds
  // a service without a public key, and an empty folder means the normal install folder.
  void use_key(const char* key, std::string release_url = "", fs::path folder = {}) {
    update::UpdaterSettings settings;
    settings.release_url = release_url.empty() ? server.base() : release_url;
    if (release_url == "none") settings.release_url.clear();
    settings.current_version = "0.11.0";
    if (key != nullptr) settings.public_key = core::base64::encode(read_file(work / (std::string(key) + ".pub")));
    settings.ca_file = (telemetry::testing::tls_material() / "ca.pem").string();
    settings.install_dir = folder.empty() ? install : folder;
    // Short, so that the stalled download fails within the test's patience.
    settings.download_timeout = std::chrono::seconds(3);
    state->updates = std::make_shared<update::UpdateService>(settings);
  }
  // The command gets the channel as an object with its id, which must have been added to the shell
  // before.
  Answer install_update(int channel_id = 7) {
    return call("install_update", R"({"onEvent":{"__channel":)" + std::to_string(channel_id) + "}}");
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Every delivered value must be an object with an "event" string; a missing one would be a
    // null dereference.
    for (const auto& e : channel->delivered()) out.push_back(e.find("event")->as_string());
    return out;
  }
  // Events without a chunkLength, such as "started", add nothing.
  std::uint64_t progress_sum() {
    std::uint64_t sum = 0;
    for (const auto& e : channel->delivered())
      if (const auto* n = e.find("chunkLength")) sum += static_cast<std::uint64_t>(*n->as_i64());
    return sum;
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // The iterator gives no fixed order, and the callers compare whole lists. Folders and links
    // are listed too, so a leftover working folder would show up.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Everything but the install folder's programs is as it was, and nothing is left beside it.
  void expect_others_kept() {
    EXPECT_EQ(names_in(prefix / "lib"), (std::vector<std::string>{"ostrel", "other-tool"}));
    EXPECT_EQ(names_in(prefix / "bin"), (std::vector<std::string>{"ostrel", "other-tool"}));
    EXPECT_EQ(read_file(prefix / "lib" / "other-tool"), "another program\n");
    EXPECT_EQ(read_file(prefix / "bin" / "other-tool"), "another program\n");
    // Reads the link itself, so a link replaced by a copy of the program fails here although its
    // content would look right.
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "ostrel"), "../lib/ostrel/ostrel");
  }
  // The exact list also shows that no part of the new package was left in the folder.
  void expect_old_tree() {
    EXPECT_EQ(names_in(install), (std::vector<std::string>{"ostrel", "ostrel-mcp"}));
    EXPECT_EQ(read_file(install / "ostrel"), "0.11.0 program\n");
    expect_others_kept();
  }

  // Built with the fixture, before SetUp runs, so its port is known when use_key() needs the URL.
  ReleaseServer server;
  fs::path work;
  // Must stay above install, which is built from it: members are initialised in the order they are
  // declared.
  fs::path prefix = data.scratch() / "prefix";
  fs::path install = prefix / "lib" / "ostrel";
  std::string package;
  std::shared_ptr<FakeChannel> channel;
};

TEST_F(SystemUpdateTest, CheckThenInstallSwitchesTheTree) {
  // No check has run yet, so there is no pending update to install.
  auto early = install_update();
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(early.text(), R"({"code":"check_failed","message":"check for updates again before installing"})");

  server.set(manifest("0.12.0", sign(package)), package);
  auto found = call("check_for_update");
  ASSERT_TRUE(found.ok) << found.text();
  // The feed's notes come back as the body, and its pub_date 2025-06-01T09:30:00Z is written in
  // another form, with no leading zero on the hour.
  EXPECT_EQ(found.text(), R"({"version":"0.12.0","currentVersion":"0.11.0","date":"2025-06-01 9:30:00.0 +00:00:00",)"
                          R"("body":"Faster start"})");

  auto installed = install_update();
  ASSERT_TRUE(installed.ok) << installed.text();
  EXPECT_TRUE(installed.value.is_null());
  const auto delivered = channel->delivered();
  // The least possible is started, one progress, downloaded and installing.
  ASSERT_GE(delivered.size(), 4u);
  EXPECT_EQ(core::json::to_string(delivered.front()),
            R"({"event":"started","contentLength":)" + std::to_string(package.size()) + "}");
  auto names = events();
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"downloaded", "installing"}));
  // Skips the first event and the last two. With four events only index 1 is looked at, since 2 +
  // 2 is not below 4.
  for (std::size_t i = 1; i + 2 < names.size(); ++i) EXPECT_EQ(names[i], "progress");
  // Each chunkLength is the size of one chunk, not a running total, so the sum must be the whole
  // package.
  EXPECT_EQ(progress_sum(), package.size());

  EXPECT_EQ(names_in(install), (std::vector<std::string>{"ostrel", "ostrel-mcp"}));
  EXPECT_EQ(read_file(install / "ostrel"), "0.12.0 program\n");
  EXPECT_EQ(read_file(install / "ostrel-mcp"), "0.12.0 server\n");
  // Read through the link, which now leads to the new program.
  EXPECT_EQ(read_file(prefix / "bin" / "ostrel"), "0.12.0 program\n");
  expect_others_kept();

  // A finished install uses up the pending update, so a second one needs a new check.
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
  // The feed now offers the running version. The check succeeds with null and drops the 0.12.0
  // found before, which the refused install then shows.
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
  // Flips one bit and keeps the length, so the size check passes and the signature has to catch
  // it.
  tampered[tampered.size() / 2] ^= 0x01;
  write(work / "foreign" / "ostrel", "0.12.0 program\n");
  write(work / "foreign" / "README", "a stray file\n");
  const std::string foreign = pack(work / "foreign");
  // A package must carry both programs: one without the server would delete it.
  write(work / "program-only" / "ostrel", "0.12.0 program\n");
  const std::string program_only = pack(work / "program-only");
  write(work / "server-only" / "ostrel-mcp", "0.12.0 server\n");
  const std::string server_only = pack(work / "server-only");
  const std::string not_ostrels =
      "The operating system could not start the update installer: the package is not an install folder of "
      "Ostrel: it must hold both programs (ostrel and ostrel-mcp) and nothing but Ostrel's files";
  // The feed's size is that of the served bytes unless a case gives another. The message is
  // compared by its start, because the rest may hold details of the system or general advice.
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* key;
    ReleaseServer::Mode mode;
    const char* code;
    std::string message_start;
    std::string version = "0.12.0";
    std::optional<std::size_t> size = {};
  };
  const std::string size_text = std::to_string(package.size());
  // The codes follow the stage that refuses: a wrong size, status or stalled body is a download
  // failure, then comes the signature with the file and version it names, and last the content.
  // The packages refused for their content are therefore signed correctly. For the size limit, a
  // feed size of 100 is too small for the package, and size() + 1 is one byte more than ever
  // arrives.
  const Case cases[] = {
      // An old release, validly signed, offered as a new one.
      {"signed as another version", package,
       sign(package, "key", false, "timestamp:1748770200\tfile:pkg.tar.gz\tversion:0.10.0"), "key",
       ReleaseServer::Mode::Whole, "update_signature_verification_failed",
       "update signature verification failed: the package is signed as version 0.10.0, not the offered 9.0.0. ",
       "9.0.0"},
      {"no version signed", package, sign(package, "key", false, "ostrel 0.12.0 file:pkg.tar.gz"), "key",
       ReleaseServer::Mode::Whole, "update_signature_verification_failed",
       "update signature verification failed: the signature does not name the package's version. "},
      {"signed for another file", package,
       sign(package, "key", false, "version:0.12.0 file:ostrel-0.12.0-debug.tar.gz"), "key", ReleaseServer::Mode::Whole,
       "update_signature_verification_failed",
       "update signature verification failed: the signature does not name the package file pkg.tar.gz. "},
      {"longer than the feed says", package, sign(package), "key", ReleaseServer::Mode::Whole, "update_download_failed",
       "update download failed: the package is longer than the release feed's 100 bytes. ", "0.12.0", 100},
      {"longer than the feed says, no length", package, sign(package), "key", ReleaseServer::Mode::Chunked,
       "update_download_failed", "update download failed: the package is longer than the release feed's 100 bytes. ",
       "0.12.0", 100},
      // Junk without end is cut off at the feed's size, long before the download limit.
      {"a body without end", package, sign(package), "key", ReleaseServer::Mode::Endless, "update_download_failed",
       ("update download failed: the package is longer than the release feed's " + size_text + " bytes. ")},
      {"shorter than the feed says", package, sign(package), "key", ReleaseServer::Mode::Whole,
       "update_download_failed",
       ("update download failed: the package is shorter than the release feed's " + std::to_string(package.size() + 1) +
        " bytes. "),
       "0.12.0", package.size() + 1},
      {"a stray file in the package", foreign, sign(foreign), "key", ReleaseServer::Mode::Whole,
       "installer_start_failed", not_ostrels + " (it holds \"README\")"},
      {"only the program in the package", program_only, sign(program_only), "key", ReleaseServer::Mode::Whole,
       "installer_start_failed", not_ostrels + ". Close any MCP client using Ostrel and try again"},
      {"only the server in the package", server_only, sign(server_only), "key", ReleaseServer::Mode::Whole,
       "installer_start_failed", not_ostrels + ". Close any MCP client using Ostrel and try again"},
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
  // Each case gets an id and a channel of its own, from 101 on, so events() sees nothing from the
  // case before.
  int channel_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_key(c.key);
    // Uses the size of the served bytes, not manifest()'s default, because some cases serve
    // something other than package.
    server.set(manifest(c.version, c.signature, c.size.value_or(c.served.size())), c.served, c.mode);
    // The check succeeds in every case, even with a signature that is not base64: these faults
    // show only on install.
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
    // Compared as a string_view because == on two char pointers would compare addresses. A refused
    // download or signature never gets as far as "downloaded", and may send no event at all; a
    // refused package has already reported "installing".
    if (std::string_view(c.code) != "installer_start_failed") {
      EXPECT_TRUE(names.empty() || names.back() == "started" || names.back() == "progress") << names.size();
    } else {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.back(), "installing");
    }
    expect_old_tree();
    // The update stays pending after a refusal, so it can be tried again without a new check.
    EXPECT_TRUE(state->updates->has_pending());
  }
}

// The folder of the running program is replaced whole, so the check refuses, before any
// request, a folder that is not Ostrel's alone; nothing in it is touched.
TEST_F(SystemUpdateTest, OnlyAFolderOfOstrelsOwnIsUpdated) {
  // The feed offers a newer, correctly signed version, so a refusal can only come from the folder.
  server.set(manifest("0.12.0", sign(package)), package);
  const std::string refused_start = R"(updates are not installed here: ")";
  struct Case {
    const char* name;
    fs::path folder;
    std::string message;
  };
  const Case cases[] = {
      // The program installed straight into a folder of commands.
      {"a folder with other programs", prefix / "bin",
       refused_start + (prefix / "bin").string() +
           R"(" holds other files than Ostrel's (such as "other-tool"), and an update replaces that whole folder. )"
           "Install Ostrel into a folder of its own (cmake --install puts it into <prefix>/lib/ostrel) or update it "
           "the way it was installed"},
      {"a folder without the program", prefix / "lib" / "other",
       refused_start + (prefix / "lib" / "other").string() + R"(" does not hold the program)"},
  };
  // The link has to go first: writing through it would change the program in the install folder
  // instead of putting a file here.
  fs::remove(prefix / "bin" / "ostrel");
  write(prefix / "bin" / "ostrel", "0.11.0 program\n");
  fs::create_directories(prefix / "lib" / "other");
  // Holds one of Ostrel's own files but not the program, so the refusal is about what is absent,
  // not about a foreign file.
  write(prefix / "lib" / "other" / "ostrel-mcp", "0.11.0 server\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_key("key", "", c.folder);
    auto refused = call("check_for_update");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused["code"].as_string(), "check_failed");
    EXPECT_EQ(refused["message"].as_string(), c.message);
    EXPECT_FALSE(state->updates->has_pending());
  }
  EXPECT_EQ(names_in(prefix / "bin"), (std::vector<std::string>{"ostrel", "other-tool"}));
  EXPECT_EQ(read_file(prefix / "bin" / "other-tool"), "another program\n");

  // Without the release key nothing could be verified: nothing is offered.
  use_key(nullptr);
  // The folder and the feed are the usual good ones again, so the absent key alone causes this.
  EXPECT_EQ(call("check_for_update").text(),
            R"({"code":"check_failed","message":"updates are not available in this build: it was built without )"
            R"(the release key that verifies them"})");
}

// A file that appears in the install folder after the check stays, and so does the old tree.
TEST_F(SystemUpdateTest, AFileAddedAfterTheCheckIsKept) {
  server.set(manifest("0.12.0", sign(package)), package);
  ASSERT_TRUE(call("check_for_update").ok);
  // Added after the check has passed, so it is kept only if the folder is looked at again during
  // the install.
  write(install / "notes.txt", "mine\n");
  auto refused = install_update();
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused["code"].as_string(), "installer_start_failed");
  EXPECT_NE(refused["message"].as_string().find(R"(holds other files than Ostrel's (such as "notes.txt"))"),
            std::string::npos)
      << refused.text();
  // expect_old_tree() does not fit here, as it wants exactly the two programs and this folder now
  // holds a third file.
  EXPECT_EQ(read_file(install / "notes.txt"), "mine\n");
  EXPECT_EQ(read_file(install / "ostrel"), "0.11.0 program\n");
  expect_others_kept();
}

// A version that is not newer than the running one is never downloaded, whatever asks for it.
TEST_F(SystemUpdateTest, NoDowngradeIsDownloaded) {
  // The package is really there to download, so the refusal does not come from a failed request.
  server.set(manifest("0.12.0", sign(package)), package);
  for (const char* version : {"0.11.0", "0.10.0"}) {
    // Built by hand and given straight to the updater, because a check would not offer these
    // versions. The signature names the same version as the offer, which leaves the comparison
    // with the running 0.11.0 as the reason to refuse, for an equal version as well as an older
    // one.
    const update::Update offered{version,
                                 "0.11.0",
                                 std::nullopt,
                                 std::nullopt,
                                 server.base() + "/pkg.tar.gz",
                                 sign(package, "key", false, std::string("file:pkg.tar.gz version:") + version),
                                 package.size()};
    int chunks = 0;
    auto refused =
        state->updates->updater().download(offered, [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; });
    ASSERT_FALSE(refused.has_value()) << version;
    EXPECT_EQ(refused.error().text, "version " + std::string(version) + " is not newer than the running 0.11.0");
    // The progress callback was never called, so no part of the package was received.
    EXPECT_EQ(chunks, 0);
  }
  expect_others_kept();
}

// The second process of the test below, started as a new program: a fork of the threaded test
// process (its release server, the command pools) may copy a lock another thread holds and
// wait on it for ever. Without the rights by which root writes anywhere, it writes what the
// updater says of the folder to a file.
TEST(SystemUpdateChild, DISABLED_InstallFolderProblemWithoutOverride) {
  // The DISABLED_ prefix keeps this out of a normal run, and the skip covers a run that includes
  // disabled tests but does not set the two variables.
  const std::string folder = storage::testing::env_or_empty("OSTREL_UPDATE_CHILD_FOLDER");
  const std::string answer = storage::testing::env_or_empty("OSTREL_UPDATE_CHILD_ANSWER");
  if (folder.empty() || answer.empty()) GTEST_SKIP() << "runs only as a child process";
  // Pid 0 means the calling thread. This version of the interface passes each set as two 32-bit
  // words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  // The present sets are read first, so that only two rights are taken away and the others stay as
  // they are.
  ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
  // The two rights are numbers 1 and 2, so the mask is 2 | 4 = 6, and both lie in the first word,
  // caps[0].
  const std::uint32_t dac = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  caps[0].effective &= ~dac;
  // Also taken from the permitted set, so the thread cannot raise them again. Giving up rights
  // needs no privilege, so this works for an ordinary user too.
  caps[0].permitted &= ~dac;
  caps[0].inheritable &= ~dac;
  ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
  // Writes an answer when there is no problem as well, so the parent's comparison shows what was
  // found instead of an empty file.
  std::ofstream(answer) << update::install_folder_problem(folder).value_or("no problem");
}

// A folder the user cannot write, such as a package manager's install: the refusal says
// where updates come from. Run in a child without the right to write where root may.
TEST_F(SystemUpdateTest, AFolderTheUserCannotWriteIsLeftToItsInstaller) {
  // Only the write bits go; the folder can still be listed and its files read, so being unable to
  // write is the one thing wrong with it.
  fs::permissions(install, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const fs::path answer = work / "child-answer.txt";
  // The folder and the answer file are passed in the environment, and the child's output goes to a
  // log that is shown if it fails.
  const int child = storage::testing::spawn_self(
      "SystemUpdateChild.DISABLED_InstallFolderProblemWithoutOverride",
      {{"OSTREL_UPDATE_CHILD_FOLDER", install.string()}, {"OSTREL_UPDATE_CHILD_ANSWER", answer.string()}},
      work / "child.log");
  ASSERT_GT(child, 0);
  const int status = storage::testing::wait_child(child);
  // Given back before the next assert, which would otherwise end the test with the folder still
  // unwritable.
  fs::permissions(install, fs::perms::owner_write, fs::perm_options::add);
  // The child must succeed first: after a failed assert there, the answer file may not have been
  // written.
  ASSERT_EQ(status, 0) << read_file(work / "child.log");
  EXPECT_EQ(read_file(answer),
            R"(updates are not installed here: you cannot write to ")" + install.string() +
                R"(". If a package manager installed Ostrel, updates come from that package manager)");
}

TEST_F(SystemUpdateTest, LegacySignaturesAreAccepted) {
  // The last argument selects the legacy format. The trusted comment is the usual one, naming the
  // file and version 0.12.0, so the format is the only difference from the normal install.
  server.set(manifest("0.12.0", sign(package, "key", true)), package);
  ASSERT_TRUE(call("check_for_update").ok);
  auto installed = install_update();
  ASSERT_TRUE(installed.ok) << installed.text();
  EXPECT_EQ(read_file(install / "ostrel"), "0.12.0 program\n");
}

}  // namespace
}  // namespace ostrel::desktop::testing
