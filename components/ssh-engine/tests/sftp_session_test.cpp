// The SFTP channel, browsing and transfers of a live session on the loopback OpenSSH server
// (its sftp-server, with the limits extension) and on the paramiko server (without it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "file_text.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/own_files.hpp"
#include "ostrel/ssh/sftp.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "own_sshd.hpp"
#include "scoped_env.hpp"
#include "sqlite_elsewhere.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

void write_random(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(8192);
  while (size > 0) {
    for (auto& v : block) v = rng();
    const std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

using ::ostrel::testing::read_file;

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SftpSessionTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* id : {"c1", "c2"}) {
      ASSERT_TRUE(db_->execute(std::string("INSERT INTO connections (id, workspace_id, connection_type, name, "
                                           "created_at, updated_at) VALUES ('") +
                               id + "', 'w1', 'ssh', 'c', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
    }
    char tmpl[] = "/tmp/ostrel-sftp-local-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    local_ = tmpl;
  }
  void TearDown() override {
    for (const auto& h : handles_) h.client->disconnect("test done");
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
    if (!remote_dir_.empty()) fs::remove_all(remote_dir_, ec);
    if (!quirk_dir_.empty()) fs::remove_all(quirk_dir_, ec);
    SshDbTest::TearDown();
  }

  // A connected live session on the OpenSSH server (or the paramiko one).
  void open_session(const std::string& id, const std::string& connection_id = "c1", bool quirk = false) {
    core::models::SshConnection c = testing::loopback_connection(quirk ? "none" : "private-key");
    c.id = connection_id;
    if (quirk) {
      c.port = static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_SSH_NONE_PORT")));
      c.username = "sftp-test";
    } else {
      c.key_path = *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
    }
    auto handle = service().open_native_transport(c, std::nullopt, 80, 24);
    ASSERT_TRUE(handle) << handle.error().message();
    handles_.push_back(*handle);
    SshSessionState state;
    auto& s = state.summary;
    s.session_id = id;
    s.workspace_id = "w1";
    s.connection_id = connection_id;
    s.status = "connected";
    s.auth_kind = c.auth_kind;
    s.host = c.host;
    s.username = c.username;
    s.cols = 80;
    s.rows = 24;
    s.created_at = s.updated_at = "2024-01-01T00:00:00+00:00";
    state.native = *handle;
    service().register_session(id, std::move(state));
  }

  // Opens the channel and a fresh remote folder under the home folder.
  void open_sftp(const std::string& session = "s1") {
    auto opened = service().sftp_open("w1", session);
    ASSERT_TRUE(opened) << opened.error().message();
    home_ = opened->home_path;
    remote_dir_ = home_ + "/ostrel-sftp-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(remote_dir_, ec);
    ASSERT_TRUE(service().sftp_create_directory("w1", session, remote_dir_));
  }

  // The final state of a transfer.
  SftpTransferState wait_done(const std::string& transfer_id, std::string_view session = "s1") {
    for (int i = 0; i < 12000; ++i) {
      auto list = service().sftp_list_transfers("w1", session);
      EXPECT_TRUE(list);
      for (const auto& t : *list) {
        if (t.transfer_id == transfer_id && t.status != "pending" && t.status != "running") return t;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "transfer did not finish";
    return {};
  }

  SftpTransferState transfer(std::string_view direction, const std::string& local, const std::string& remote,
                             bool overwrite = false, const std::string& session = "s1") {
    SftpTransferInput input{"w1", session, local, remote, overwrite};
    auto started = direction == "upload" ? service().sftp_upload(input) : service().sftp_download(input);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return {};
    EXPECT_EQ(started->status, "pending");
    return wait_done(started->transfer_id, session);
  }

  // A 64 MiB upload of session s1 to remote_dir_/big.bin, once its first bytes are sent; the
  // transfer's state as it started.
  // An upload of 64 MiB once its first bytes went. With `stalled`, the server is stopped at
  // that moment, on the transfer's own thread (its progress reports are made there), so the
  // upload cannot end before the server stops, however slow the machine.
  std::optional<SftpTransferState> upload_under_way(std::uint32_t seed,
                                                    std::optional<testing::StoppedProcesses>* stalled = nullptr) {
    const fs::path big = local_ / "big.bin";
    write_random(big, 64u << 20, seed);
    auto running = std::make_shared<std::atomic<bool>>(false);
    service().set_sftp_transfer_callback([running, stalled](const std::string& text) {
      auto event = core::json::parse(text);
      if (event && event->find("status")->as_string() == "running" &&
          event->find("transferredBytes")->as_u64().value_or(0) > 0 && !*running) {
        if (stalled != nullptr) stall_server(*stalled);
        *running = true;
      }
    });
    auto started = service().sftp_upload({"w1", "s1", big.string(), remote_dir_ + "/big.bin", false});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return std::nullopt;
    for (int i = 0; i < 2000 && !*running; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*running);
    if (!*running) return std::nullopt;
    return *started;
  }

  // Stops the server's processes of its port, as a dropped network looks.
  static void stall_server(std::optional<testing::StoppedProcesses>& stopped) {
    const auto serving =
        testing::processes_serving(static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_SSH_PORT"))));
    EXPECT_FALSE(serving.empty());
    if (serving.empty()) return;
    stopped.emplace(serving);
    std::this_thread::sleep_for(300ms);
  }

  std::vector<NativeSshHandle> handles_;
  fs::path local_;
  std::string home_;
  std::string remote_dir_;
  std::string quirk_dir_;
};

TEST_F(SftpSessionTest, ChannelOpenContextAndStaleGeneration) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  ASSERT_EQ(service().session_snapshot("s1")->sftp_generation, 0u);
  auto refused = service().sftp_context("w1", "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SFTP channel has not been initialized");

  auto first = service().sftp_open("w1", "s1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->home_path.starts_with("/")) << first->home_path;
  EXPECT_EQ(first->connection_id, "c1");
  auto again = service().sftp_open("w1", "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->home_path, first->home_path);
  EXPECT_EQ(service().session_snapshot("s1")->sftp_generation, 1u);

  // OpenSSH's sftp-server reports its limits; requests follow them.
  auto context = service().sftp_context("w1", "s1");
  ASSERT_TRUE(context);
  auto& client = *context->sftp_session;
  ASSERT_TRUE(client.limits());
  EXPECT_EQ(client.packet_size(), std::min<std::uint64_t>(262144, client.limits()->max_packet_length));
  EXPECT_EQ(client.max_read_length(), client.limits()->max_read_length);

  for (auto [ws, id, text] : {std::tuple{"w2", "s1", "ssh session"}, std::tuple{"w1", "nope", "ssh session"},
                              std::tuple{"", "s1", "workspace id cannot be empty"}}) {
    auto r = service().sftp_open(ws, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  // A session without transport, and one that is not connected.
  SshSessionState bare = *service().session_snapshot("s1");
  bare.summary.session_id = "bare";
  bare.native.reset();
  bare.sftp.reset();
  bare.sftp_generation = 5;
  service().register_session("bare", bare);
  auto no_transport = service().sftp_open("w1", "bare");
  ASSERT_FALSE(no_transport);
  EXPECT_EQ(no_transport.error().text(), "SSH transport is unavailable for SFTP");
  EXPECT_EQ(service().session_snapshot("bare")->sftp_generation, 5u);
  bare.summary.status = "reconnecting";
  service().register_session("bare", bare);
  EXPECT_EQ(service().sftp_open("w1", "bare").error().text(), "ssh session is not connected");

  // After the channel is dropped (a reconnect, a close) old work is stale; a new open works.
  ASSERT_TRUE(service().ensure_sftp_generation("s1", context->generation));
  service().discard_sftp_channel("s1");
  EXPECT_EQ(service().ensure_sftp_generation("s1", context->generation).error().text(),
            "SFTP request belongs to a stale SSH channel");
  EXPECT_EQ(service().ensure_sftp_generation("gone", 1).error().text(), "SFTP request belongs to a stale SSH channel");
  EXPECT_EQ(service().sftp_context("w1", "s1").error().text(), "SFTP channel has not been initialized");
  // The lent client still answers until its last holder lets go.
  EXPECT_TRUE(client.realpath("/"));
  auto reopened = service().sftp_open("w1", "s1");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(service().session_snapshot("s1")->sftp_generation, 3u);
  EXPECT_EQ(service().sftp_context("w1", "s1")->generation, 3u);
}

TEST_F(SftpSessionTest, BrowsingOrderPermissionsAndChanges) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  const fs::path dir = remote_dir_;
  // Made through the file system of this machine (the server is local), then chowned so
  // the server's user may change them.
  fs::create_directory(dir / "zeta");
  for (const char* name : {"Alpha", "alpha", "B.txt", "b.txt", "Éclair", "ecole", "éclair"}) {
    std::ofstream(dir / name) << name;
  }
  fs::create_symlink("Alpha", dir / "a-link");
  fs::create_symlink("missing-target", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ::chmod((dir / "Alpha").c_str(), 0640);
  ::chmod((dir / "ecole").c_str(), 04755);
  ASSERT_EQ(
      std::system(("chown -R --reference=" + testing::quote(remote_dir_) + " " + testing::quote(remote_dir_)).c_str()),
      0);

  // Listed through a path with "." , ".." and a trailing slash.
  auto listing = service().sftp_list_directory("w1", "s1", remote_dir_ + "/./zeta/../");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->path, remote_dir_);
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "alpha", "B.txt", "b.txt", "ecole", "Éclair", "éclair",
                                             "a-link", "dangling", "pipe"}));
  // Permission text as `ls -l` shows it, without the type letter (and with s shown as x).
  const std::string ls =
      storage::testing::run_command("LC_ALL=C ls -l --time-style=+ " + testing::quote(remote_dir_)).output;
  for (const auto& e : listing->entries) {
    EXPECT_EQ(e.path, remote_dir_ + "/" + e.name);
    ASSERT_TRUE(e.permissions) << e.name;
    const auto at = ls.find(" " + e.name + (e.kind == "symlink" ? " -> " : "\n"));
    ASSERT_NE(at, std::string::npos) << e.name << "\n" << ls;
    const auto line_start = ls.rfind('\n', at) + 1;
    std::string shown = ls.substr(line_start + 1, 9);
    std::replace(shown.begin(), shown.end(), 's', 'x');
    EXPECT_EQ(*e.permissions, shown) << e.name;
    EXPECT_FALSE(e.link_target);
    EXPECT_TRUE(e.modified_at && e.modified_at->ends_with("+00:00"));
  }
  EXPECT_EQ(listing->entries[1].size, 5u);
  EXPECT_EQ(listing->entries[10].kind, "other");

  auto link = service().sftp_stat("w1", "s1", remote_dir_ + "/a-link");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->kind, "symlink");
  EXPECT_EQ(link->name, "a-link");
  EXPECT_EQ(link->link_target, std::optional<std::string>("Alpha"));
  EXPECT_EQ(service().sftp_stat("w1", "s1", remote_dir_ + "/dangling")->link_target,
            std::optional<std::string>("missing-target"));
  auto root = service().sftp_stat("w1", "s1", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "/");
  EXPECT_EQ(root->kind, "directory");
  auto missing = service().sftp_stat("w1", "s1", remote_dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat remote path failed: No such file: No such file");
  // The server's refusals read "{status name}: {server message}".
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_EQ(service().sftp_list_directory("w1", "s1", remote_dir_ + "/locked").error().text(),
            "list remote directory failed: Permission denied: Permission denied");
  fs::permissions(dir / "locked", fs::perms::owner_all);
  fs::remove(dir / "locked");

  // Changes: create, rename, delete; refusals from the rules and from the server.
  ASSERT_TRUE(service().sftp_create_directory("w1", "s1", remote_dir_ + "/new"));
  ASSERT_TRUE(service().sftp_rename("w1", "s1", remote_dir_ + "/new", remote_dir_ + "/renamed"));
  EXPECT_TRUE(fs::is_directory(dir / "renamed"));
  ASSERT_TRUE(service().sftp_delete("w1", "s1", remote_dir_ + "/renamed", true));
  ASSERT_TRUE(service().sftp_delete("w1", "s1", remote_dir_ + "/a-link", false));
  EXPECT_TRUE(fs::exists(dir / "Alpha"));
  auto rmdir_file = service().sftp_delete("w1", "s1", remote_dir_ + "/alpha", true);
  ASSERT_FALSE(rmdir_file);
  EXPECT_TRUE(rmdir_file.error().text().starts_with("delete remote path failed: ")) << rmdir_file.error().text();
  auto not_empty = service().sftp_delete("w1", "s1", remote_dir_, true);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind(), core::ErrorKind::Config);
  EXPECT_TRUE(service()
                  .sftp_create_directory("w1", "s1", remote_dir_ + "/no/parent")
                  .error()
                  .text()
                  .starts_with("create remote directory failed: "));
  for (const char* root_like : {"/", "//", "/x/.."}) {
    EXPECT_EQ(service().sftp_create_directory("w1", "s1", root_like).error().text(),
              "the remote root cannot be modified");
    EXPECT_EQ(service().sftp_rename("w1", "s1", remote_dir_ + "/alpha", root_like).error().text(),
              "the remote root cannot be modified");
  }
  EXPECT_EQ(service().sftp_list_directory("w1", "s1", "relative").error().text(),
            "remote path must be an absolute POSIX path");
  auto listing_missing = service().sftp_list_directory("w1", "s1", remote_dir_ + "/nope");
  EXPECT_EQ(listing_missing.error().text(), "list remote directory failed: No such file: No such file");

  // An empty directory lists nothing, not "." and "..".
  fs::create_directory(dir / "empty");
  auto empty = service().sftp_list_directory("w1", "s1", remote_dir_ + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST_F(SftpSessionTest, RoundTripsBothWays) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  std::vector<std::string> events;
  service().set_sftp_transfer_callback([&](const std::string& e) { events.push_back(e); });
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c : {Case{"empty", 0}, Case{"one", 1}, Case{"300k", 300 * 1024}, Case{"large", 64u << 20}}) {
    const fs::path source = local_ / (std::string(c.name) + ".src");
    write_random(source, c.size, static_cast<std::uint32_t>(c.size));
    const std::string remote = remote_dir_ + "/" + c.name;
    auto up = transfer("upload", source, remote);
    ASSERT_EQ(up.status, "success") << c.name << ": " << up.error.value_or("");
    EXPECT_EQ(up.transferred_bytes, c.size);
    EXPECT_EQ(up.total_bytes, c.size);
    ASSERT_TRUE(fs::exists(remote));
    EXPECT_EQ(sha256_file(remote), sha256_file(source)) << c.name;
    const fs::path back = local_ / (std::string(c.name) + ".back");
    auto down = transfer("download", back, remote);
    ASSERT_EQ(down.status, "success") << c.name << ": " << down.error.value_or("");
    EXPECT_EQ(down.transferred_bytes, c.size);
    EXPECT_EQ(sha256_file(back), sha256_file(source)) << c.name;
  }
  // Nothing but the targets is left on either side.
  EXPECT_EQ(names_in(remote_dir_), (std::vector<std::string>{"300k", "empty", "large", "one"}));
  const std::vector<std::string> local_left = names_in(local_);
  EXPECT_EQ(local_left.size(), 8u);
  for (const auto& name : local_left) EXPECT_TRUE(name.ends_with(".src") || name.ends_with(".back")) << name;

  // Events of one transfer: pending, running, running with the size, progress, the end.
  std::vector<core::json::Value> mine;
  for (const auto& e : events) mine.push_back(*core::json::parse(e));
  ASSERT_GE(mine.size(), 4u);
  EXPECT_EQ(mine[0].find("status")->as_string(), "pending");
  EXPECT_EQ(mine[1].find("status")->as_string(), "running");
  EXPECT_EQ(mine[2].find("totalBytes")->as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(mine[3].find("status")->as_string(), "success");  // empty upload: no progress event
}

TEST_F(SftpSessionTest, OverwriteRulesAndLeftovers) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  const fs::path source = local_ / "new.bin";
  write_random(source, 600 * 1024, 7);
  const std::string remote = remote_dir_ + "/target.bin";
  { std::ofstream(remote) << "old remote"; }
  ASSERT_EQ(std::system(("chown --reference=" + testing::quote(remote_dir_) + " " + testing::quote(remote)).c_str()),
            0);

  auto refused = transfer("upload", source, remote);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error, std::optional<std::string>("remote target already exists"));
  EXPECT_EQ(read_file(remote), "old remote");
  auto replaced = transfer("upload", source, remote, true);
  ASSERT_EQ(replaced.status, "success") << replaced.error.value_or("");
  EXPECT_EQ(sha256_file(remote), sha256_file(source));

  // Download: an existing target is kept without overwrite; a user's own ".part" file is
  // never touched.
  const fs::path target = local_ / "down.bin";
  { std::ofstream(target) << "old local"; }
  auto kept = transfer("download", target, remote);
  EXPECT_EQ(kept.error, std::optional<std::string>("local target already exists"));
  EXPECT_EQ(read_file(target), "old local");
  { std::ofstream(target.string() + ".part") << "the user's own file"; }
  auto over = transfer("download", target, remote, true);
  ASSERT_EQ(over.status, "success") << over.error.value_or("");
  EXPECT_EQ(sha256_file(target), sha256_file(source));
  EXPECT_EQ(read_file(target.string() + ".part"), "the user's own file");

  // A read-only target folder: the final move fails, the old file stays, no temp is left.
  const fs::path ro = local_ / "ro";
  fs::create_directory(ro);
  { std::ofstream(ro / "f.bin") << "keep me"; }
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anywhere
    auto failed = transfer("download", ro / "f.bin", remote, true);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(read_file(ro / "f.bin"), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(ro), fs::directory_iterator{}), 1);
  }
  fs::permissions(ro, fs::perms::owner_all);

  // A folder made at the target once the old file is moved aside, so that neither file can
  // take the name back: the old file is kept under its backup name, which the failure names.
  const fs::path contested = local_ / "contested.bin";
  std::atomic<bool> stop{false};
  std::thread folder_maker([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)::mkdir(contested.c_str(), 0700);
  });
  int kept_aside = 0;
  for (int i = 0; i < 300 && kept_aside < 1; ++i) {
    const std::string old = "old " + std::to_string(i);
    { std::ofstream(local_ / "staging") << old; }
    while (::renameat2(AT_FDCWD, (local_ / "staging").c_str(), AT_FDCWD, contested.c_str(), RENAME_NOREPLACE) != 0)
      (void)::rmdir(contested.c_str());
    auto outcome = transfer("download", contested, remote, true);
    const std::string error = outcome.error.value_or("");
    if (outcome.status == "success") {
      EXPECT_EQ(sha256_file(contested), sha256_file(source));
    } else if (const auto at = error.find(" is kept as "); at != std::string::npos) {
      const fs::path aside = error.substr(at + 12);
      EXPECT_EQ(aside, local_ / (contested.filename().string() + ".ostrel-backup-" + outcome.transfer_id));
      EXPECT_EQ(read_file(aside), old);
      fs::remove(aside);
      ++kept_aside;
    } else {
      EXPECT_EQ(read_file(contested), old) << error;
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(contested, ec))) fs::remove(contested);
  }
  stop = true;
  folder_maker.join();
  EXPECT_GT(kept_aside, 0);
  fs::remove(contested);
  EXPECT_FALSE(fs::exists(contested.string() + ".part"));

  // Missing remote source, unreadable local source.
  auto no_source = transfer("download", local_ / "x", remote_dir_ + "/missing");
  EXPECT_EQ(no_source.status, "failed");
  EXPECT_EQ(no_source.error, std::optional<std::string>("No such file: No such file"));
  EXPECT_FALSE(fs::exists(local_ / "x.part"));
  auto no_local = transfer("upload", local_ / "missing", remote_dir_ + "/y");
  EXPECT_EQ(no_local.error, std::optional<std::string>("No such file or directory"));

  EXPECT_EQ(names_in(remote_dir_), std::vector<std::string>{"target.bin"});
}

// "Overwrite" replaces regular files and links only: a download onto a local character device
// or FIFO, and an upload onto a remote one, are refused with a sentence and leave the target
// as it was (no regular file in its place, nothing written into it, nothing left beside it).
TEST_F(SftpSessionTest, OverwriteNeverReplacesADeviceOrAFifo) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  const fs::path source = local_ / "src.bin";
  write_random(source, 300 * 1024, 11);
  const std::string remote_source = remote_dir_ + "/src.bin";
  ASSERT_EQ(transfer("upload", source, remote_source).status, "success");
  const auto owned = [&](const std::string& path) {
    return std::system(("chown --reference=" + testing::quote(remote_dir_) + " " + testing::quote(path)).c_str()) == 0;
  };
  struct Target {
    const char* name;
    mode_t type;
    const char* kind;
  };
  std::vector<Target> targets = {{"fifo", S_IFIFO, "FIFO"}};
  // Only root makes devices (the test sshd's user cannot: the device is made here, in the
  // folder the server serves).
  if (::geteuid() == 0) targets.push_back({"null", S_IFCHR, "character device"});
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path local_target = local_ / t.name;
    const std::string remote_target = remote_dir_ + "/" + t.name;
    for (const std::string& path : {local_target.string(), remote_target}) {
      ASSERT_EQ(::mknod(path.c_str(), t.type | 0666, t.type == S_IFCHR ? ::makedev(1, 3) : 0), 0) << path;
    }
    ASSERT_TRUE(owned(remote_target));
    const auto still = [&](const std::string& path) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == t.type;
    };
    const std::string refusal =
        std::string(" target is a ") + t.kind + ", not a regular file: only a regular file or a link is replaced";
    auto down = transfer("download", local_target, remote_source, true);
    EXPECT_EQ(down.status, "failed");
    EXPECT_EQ(down.error, std::optional<std::string>("local" + refusal));
    EXPECT_TRUE(still(local_target.string()));
    auto up = transfer("upload", source, remote_target, true);
    EXPECT_EQ(up.status, "failed");
    EXPECT_EQ(up.error, std::optional<std::string>("remote" + refusal));
    EXPECT_TRUE(still(remote_target));
  }
  // A link is replaced by the file, never written through: what it points at stays.
  const fs::path pointed = local_ / "pointed.txt";
  { std::ofstream(pointed) << "pointed at"; }
  fs::create_symlink(pointed, local_ / "link");
  auto through = transfer("download", local_ / "link", remote_source, true);
  ASSERT_EQ(through.status, "success") << through.error.value_or("");
  EXPECT_FALSE(fs::is_symlink(local_ / "link"));
  EXPECT_EQ(sha256_file(local_ / "link"), sha256_file(source));
  EXPECT_EQ(read_file(pointed), "pointed at");

  std::vector<std::string> expected = {"fifo", "src.bin"};
  if (::geteuid() == 0) expected.insert(expected.begin() + 1, "null");
  EXPECT_EQ(names_in(remote_dir_), expected);
  std::vector<std::string> local_names;
  for (const auto& entry : fs::directory_iterator(local_)) local_names.push_back(entry.path().filename().string());
  std::ranges::sort(local_names);
  std::vector<std::string> local_expected = {"fifo", "link", "pointed.txt", "src.bin"};
  if (::geteuid() == 0) local_expected.insert(local_expected.begin() + 2, "null");
  EXPECT_EQ(local_names, local_expected);
}

// The program's own database as an upload's source or a download's target, named directly
// or through a link, is refused before anything opens, moves or replaces it: the service's
// locks on it stay, so another process that opens and closes the file does not take itself
// for the last user, and the next write is in the file as a fresh process reads it, in the
// WAL it had.
TEST_F(SftpSessionTest, TheProgramsDatabaseIsNeitherSentNorReplaced) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  const ostrel::testing::ScopedEnv data_dir("OSTREL_DATA_DIR", dir_.path().string());
  const std::string own = file().string();
  const fs::path link = local_ / "db-link";
  fs::create_symlink(own, link);
  const fs::path source = local_ / "src.bin";
  write_random(source, 1000, 7);
  const std::string remote_source = remote_dir_ + "/src.bin";
  ASSERT_EQ(transfer("upload", source, remote_source).status, "success");
  exec("CREATE TABLE t (i INTEGER)");
  exec("INSERT INTO t VALUES (0)");
  const auto wal = ostrel::testing::inode_of(own + "-wal");
  ASSERT_TRUE(wal);
  const auto count_outside = [&] { return ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"); };
  struct Case {
    const char* direction;
    std::string local;
    bool overwrite;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"upload", own, false, core::own_files::kNotReadable},
      {"upload", link.string(), false, core::own_files::kNotReadable},
      {"upload", own + "-shm", false, core::own_files::kNotReadable},
      {"download", own, true, core::own_files::kNotReplaceable},
      {"download", link.string(), true, core::own_files::kNotReplaceable},
      {"download", own + "-journal", false, core::own_files::kNotReplaceable},
  };
  int rows = 1;
  int uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + c.local);
    const std::string remote =
        std::string(c.direction) == "upload" ? remote_dir_ + "/up" + std::to_string(uploads++) : remote_source;
    auto done = transfer(c.direction, c.local, remote, c.overwrite);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.error, std::optional<std::string>(std::string(c.error)));
    EXPECT_EQ(count_outside(), std::to_string(rows));
    exec("INSERT INTO t VALUES (" + std::to_string(rows) + ")");
    ++rows;
    EXPECT_EQ(ostrel::testing::inode_of(own + "-wal"), wal);
    EXPECT_EQ(count_outside(), std::to_string(rows));
  }
  EXPECT_EQ(names_in(remote_dir_), std::vector<std::string>{"src.bin"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(own + "-journal"));
}

TEST_F(SftpSessionTest, AdmissionCancelAndStale) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_session("s2");  // the same saved connection
  open_sftp();
  ASSERT_TRUE(service().sftp_open("w1", "s2"));
  const fs::path big = local_ / "big.bin";
  write_random(big, 64u << 20, 3);

  struct Refusal {
    SftpTransferInput input;
    const char* text;
  };
  const Refusal refusals[] = {
      {{"w1", "s1", "   ", remote_dir_ + "/a", false}, "local transfer path is invalid"},
      {{"w1", "s1", std::string("/tmp/a\0b", 8), remote_dir_ + "/a", false}, "local transfer path is invalid"},
      {{"w1", "s1", big.string(), "/", false}, "the remote root cannot be modified"},
      {{"w1", "s1", big.string(), "rel", false}, "remote path must be an absolute POSIX path"},
      {{"w1", "", big.string(), remote_dir_ + "/a", false}, "ssh session id cannot be empty"},
      {{"w2", "s1", big.string(), remote_dir_ + "/a", false}, "ssh session"},
  };
  for (const auto& r : refusals) {
    auto refused = service().sftp_upload(r.input);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_EQ(refused.error().text(), r.text);
  }
  // The local-path check option, for paths no person chose.
  auto checked = service().sftp_upload({"w1", "s1", (local_ / "none").string(), remote_dir_ + "/a", false},
                                       SftpTransferOptions{true});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "local transfer path is invalid: pathMissing");

  // Each transfer below is acted on from its first progress event, while it surely runs.
  std::function<void(const core::json::Value&)> on_progress;
  service().set_sftp_transfer_callback([&](const std::string& text) {
    auto event = core::json::parse(text);
    ASSERT_TRUE(event);
    const auto done = event->find("transferredBytes")->as_u64().value_or(0);
    if (event->find("status")->as_string() == "running" && done > 0 && on_progress) {
      std::exchange(on_progress, nullptr)(*event);
    }
  });

  // One transfer per connection, whichever session asks; cancel ends it and cleans up.
  std::optional<core::Result<SftpTransferState>> second;
  on_progress = [&](const core::json::Value& event) {
    second = service().sftp_download({"w1", "s2", (local_ / "x").string(), remote_dir_ + "/x", false});
    EXPECT_EQ(service().sftp_cancel_transfer("w2", event.find("transferId")->as_string()).error().text(),
              "SFTP transfer");
    auto cancelled = service().sftp_cancel_transfer("w1", event.find("transferId")->as_string());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "running");
  };
  auto started = service().sftp_upload({"w1", "s1", big.string(), remote_dir_ + "/big.bin", false});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->transferred_bytes, 0u);
  EXPECT_FALSE(started->finished_at);
  auto ended = wait_done(started->transfer_id);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_FALSE(ended.error);
  EXPECT_LT(ended.transferred_bytes, ended.total_bytes);
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().text(), "only one SFTP transfer can run per SSH connection");
  EXPECT_TRUE(fs::is_empty(remote_dir_)) << "the remote temporary file is removed";
  auto again = service().sftp_cancel_transfer("w1", started->transfer_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "cancelled");

  // The upload is done; a download through the other session is admitted now. Closing the
  // session cancels it and leaves no ".part".
  ASSERT_EQ(transfer("upload", big, remote_dir_ + "/big.bin").status, "success");
  on_progress = [&](const core::json::Value&) { service().cancel_sftp_transfers_for_session("s2"); };
  auto down = service().sftp_download({"w1", "s2", (local_ / "copy.bin").string(), remote_dir_ + "/big.bin", false});
  ASSERT_TRUE(down) << down.error().message();
  auto down_end = wait_done(down->transfer_id, "s2");
  EXPECT_EQ(down_end.status, "cancelled");
  EXPECT_FALSE(fs::exists(local_ / "copy.bin"));
  EXPECT_FALSE(fs::exists(local_ / "copy.bin.part"));

  // The program's end (SIGTERM, Ctrl-C) cancels every transfer and waits for each: the
  // download under way removes its ".part".
  std::atomic<bool> underway{false};
  std::atomic<bool> cancelled_all{false};
  on_progress = [&](const core::json::Value&) {
    underway = true;
    // Held at its first progress until every transfer was told to end.
    for (int i = 0; i < 2000 && !cancelled_all; ++i) std::this_thread::sleep_for(5ms);
  };
  auto ending = service().sftp_download({"w1", "s2", (local_ / "end.bin").string(), remote_dir_ + "/big.bin", false});
  ASSERT_TRUE(ending) << ending.error().message();
  for (int i = 0; i < 2000 && !underway; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(underway);
  service().cancel_all_sftp_transfers();
  cancelled_all = true;
  service().wait_all_sftp_transfers(10s);
  EXPECT_FALSE(service().sftp_transfers_active_for_session("s2"));
  EXPECT_EQ(wait_done(ending->transfer_id, "s2").status, "cancelled");
  EXPECT_FALSE(fs::exists(local_ / "end.bin"));
  EXPECT_FALSE(fs::exists(local_ / "end.bin.part"));
  service().set_sftp_transfer_callback(nullptr);
  EXPECT_TRUE(service().sftp_list_transfers("w1", "nobody")->empty());

  // A channel replaced mid-upload: the upload fails as stale at its next check.
  auto stale = service().sftp_upload({"w1", "s1", big.string(), remote_dir_ + "/stale.bin", false});
  ASSERT_TRUE(stale);
  service().discard_sftp_channel("s1");
  auto stale_end = wait_done(stale->transfer_id);
  EXPECT_EQ(stale_end.status, "failed");
  EXPECT_EQ(stale_end.error, std::optional<std::string>(
                                 core::AppError::config("SFTP request belongs to a stale SSH channel").message()));
  EXPECT_FALSE(fs::exists(remote_dir_ + "/stale.bin"));
}

TEST_F(SftpSessionTest, RequestSizesWithoutTheLimitsExtension) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_NONE_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
  open_session("q", "c2", true);
  auto opened = service().sftp_open("w1", "q");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->home_path, "/");
  auto context = service().sftp_context("w1", "q");
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->sftp_session->limits());
  EXPECT_EQ(context->sftp_session->packet_size(), 262144u);
  EXPECT_EQ(context->sftp_session->max_read_length(), 262144u - 9);
  EXPECT_EQ(context->sftp_session->max_write_length(4), 262144u - 21 - 4);

  const std::string name = "sizes-" + std::to_string(::getpid());
  quirk_dir_ = *env("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT") + "/" + name;
  auto made = service().sftp_create_directory("w1", "q", "/" + name);
  ASSERT_TRUE(made) << made.error().message();
  const fs::path source = local_ / "src.bin";
  const std::size_t size = 700 * 1024;
  write_random(source, size, 11);
  auto up = transfer("upload", source, "/" + name + "/f.bin", false, "q");
  ASSERT_EQ(up.status, "success") << up.error.value_or("");
  auto down = transfer("download", local_ / "back.bin", "/" + name + "/f.bin", false, "q");
  ASSERT_EQ(down.status, "success") << down.error.value_or("");
  EXPECT_EQ(sha256_file(local_ / "back.bin"), sha256_file(source));

  // What the server saw: no request above the packet arithmetic, every byte asked once.
  std::ifstream log(*env("OSTREL_TEST_SSH_QUIRK_SFTP_LOG"));
  std::string op, path;
  std::uint64_t length = 0, handle_length = 0, read_sum = 0, write_sum = 0, read_max = 0, write_max = 0;
  std::uint64_t write_limit = 0;
  while (log >> op >> path >> length >> handle_length) {
    if (path.find(name) == std::string::npos) continue;
    if (op == "read") {
      read_sum += length;
      read_max = std::max(read_max, length);
    } else {
      write_sum += length;
      write_max = std::max(write_max, length);
      write_limit = 262144 - 21 - handle_length;
      EXPECT_LE(length, write_limit);
    }
  }
  EXPECT_EQ(read_max, 262144u - 9);
  EXPECT_EQ(write_max, write_limit);
  EXPECT_EQ(read_sum, size);
  EXPECT_EQ(write_sum, size);
}

TEST_F(SftpSessionTest, AnUnansweredRequestTimesOutAndTheChannelGoesOn) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_NONE_PORT");
  open_session("q", "c2", true);
  ASSERT_TRUE(service().sftp_open("w1", "q"));
  auto context = service().sftp_context("w1", "q");
  ASSERT_TRUE(context);
  auto& client = *context->sftp_session;
  // The quirk server answers stats of "slow-1500-..." after 1.5 s.
  client.set_request_timeout(300ms);
  auto direct = client.stat("/slow-1500-a");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "Timeout");
  auto through_service = service().sftp_stat("w1", "q", "/slow-1500-b");
  ASSERT_FALSE(through_service);
  EXPECT_EQ(through_service.error().text(), "stat remote path failed: Timeout");
  // The late replies are dropped; the next request gets its own.
  client.set_request_timeout(10s);
  auto root = client.stat("/");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->permissions.value_or(0) & 0170000, 0040000u);
  EXPECT_TRUE(service().sftp_list_directory("w1", "q", "/"));
}

// A server that gives no size is read to the end of file; one that ends the file before
// its size, or answers with empty data, fails the download and leaves no file.
TEST_F(SftpSessionTest, DownloadsFromALyingServer) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_NONE_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
  open_session("q", "c2", true);
  ASSERT_TRUE(service().sftp_open("w1", "q"));
  const fs::path root = *env("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
  const std::string tag = std::to_string(::getpid());
  constexpr std::size_t kSize = 1300 * 1024;  // several chunks of the pipelined download
  for (const char* prefix : {"nosize-", "short-", "zero-"}) {
    SCOPED_TRACE(prefix);
    const fs::path remote = root / (prefix + tag + ".bin");
    write_random(remote, kSize, 5);
    const fs::path target = local_ / (std::string(prefix) + "copy.bin");
    auto done = transfer("download", target, "/" + remote.filename().string(), false, "q");
    if (std::string_view(prefix) == "nosize-") {
      ASSERT_EQ(done.status, "success") << done.error.value_or("");
      EXPECT_EQ(done.transferred_bytes, kSize);
      EXPECT_EQ(done.total_bytes, kSize);
      EXPECT_EQ(sha256_file(target), sha256_file(remote));
    } else {
      EXPECT_EQ(done.status, "failed");
      EXPECT_FALSE(fs::exists(target));
    }
    fs::remove(remote);
  }
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"nosize-copy.bin"});
}

TEST_F(SftpSessionTest, ClosingTheSessionMidUploadRemovesTheTemporaryFile) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  const auto started = upload_under_way(9);
  ASSERT_TRUE(started);
  // The close answers at once; the cancelled upload removes its file before the connection
  // ends, within the close's cleanup limit.
  const auto asked = std::chrono::steady_clock::now();
  (void)service().close_session("w1", "s1");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  for (int i = 0; i < 600 && !names_in(remote_dir_).empty(); ++i) std::this_thread::sleep_for(10ms);
  service().set_sftp_transfer_callback(nullptr);
  EXPECT_EQ(names_in(remote_dir_), std::vector<std::string>{});
}

// The server's processes of the connection stopped during an upload, as a dropped network
// looks: a resize ends with an answer, the transfer list answers at once, a close within 2 s,
// and the upload ends failed rather than waiting on the server.
TEST_F(SftpSessionTest, AnUploadToAStalledServerHoldsNoResizeListOrClose) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  std::optional<testing::StoppedProcesses> stopped;
  const auto started = upload_under_way(11, &stopped);
  ASSERT_TRUE(started);
  ASSERT_TRUE(stopped);

  auto at = std::chrono::steady_clock::now();
  (void)service().resize("w1", "s1", 100, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - at, 13s);
  at = std::chrono::steady_clock::now();
  EXPECT_TRUE(service().sftp_list_transfers("w1", "s1"));
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  at = std::chrono::steady_clock::now();
  (void)service().close_session("w1", "s1");  // the session has no stored row here
  EXPECT_LT(std::chrono::steady_clock::now() - at, 2s);
  EXPECT_FALSE(service().session_snapshot("s1"));
  at = std::chrono::steady_clock::now();
  const auto done = wait_done(started->transfer_id);
  EXPECT_LT(std::chrono::steady_clock::now() - at, 15s);
  EXPECT_NE(done.status, "success");
  stopped.reset();
  service().set_sftp_transfer_callback(nullptr);
}

// An upload cut off by a stalled server leaves its temporary file there (its removal cannot
// reach the server); once the server answers again, the next channel to it removes the file.
TEST_F(SftpSessionTest, AnUploadsTemporaryFileLeftOnAStalledServerGoesOnceAChannelWorks) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  std::optional<testing::StoppedProcesses> stopped;
  const auto started = upload_under_way(12, &stopped);
  ASSERT_TRUE(started);
  ASSERT_TRUE(stopped);
  (void)service().close_session("w1", "s1");
  EXPECT_NE(wait_done(started->transfer_id).status, "success");
  stopped.reset();
  service().set_sftp_transfer_callback(nullptr);
  const std::string temp = "big.bin.ostrel-uploading-" + started->transfer_id;
  // The server, going on, ends the closed connection's processes and keeps the file.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(names_in(remote_dir_), std::vector<std::string>{temp});

  open_session("s2");
  auto opened = service().sftp_open("w1", "s2");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(names_in(remote_dir_), std::vector<std::string>{});
}

// Requests on a channel whose connection has gone fail with the transport's reason.
TEST_F(SftpSessionTest, ALostConnectionFailsRequestsAsIo) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  auto context = service().sftp_context("w1", "s1");
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->sftp_session->stat(remote_dir_));
  handles_.back().client->disconnect("test done");
  auto lost = context->sftp_session->stat(remote_dir_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("I/O: ")) << lost.error().text();
  auto through_service = service().sftp_stat("w1", "s1", remote_dir_);
  ASSERT_FALSE(through_service);
  EXPECT_TRUE(through_service.error().text().starts_with("stat remote path failed: I/O: "))
      << through_service.error().text();
}

// Each request waits for the one before: a wake-up of the connection's thread that got lost
// would hold a request until the thread's next turn (up to a second). No request waits so.
TEST_F(SftpSessionTest, SequentialRequestsNeverWaitForTheConnectionThreadsNextTurn) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  open_session("s1");
  open_sftp();
  auto context = service().sftp_context("w1", "s1");
  ASSERT_TRUE(context);
  auto& client = *context->sftp_session;
  std::vector<double> slow;
  for (int i = 0; i < 600; ++i) {
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);  // some after a short idle time too
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.stat(remote_dir_));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (ms >= 800) slow.push_back(ms);
  }
  EXPECT_EQ(slow, std::vector<double>{});
}

}  // namespace
}  // namespace ostrel::ssh
