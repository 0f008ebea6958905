// The SSH transport against real servers on loopback: Debian's OpenSSH server (password and
// every key kind, refusals, a swapped host key), a paramiko server ("none" authentication, a
// refused PTY), a closed port and a listener that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "own_sshd.hpp"
#include "scoped_env.hpp"
#include "sqlite_elsewhere.hpp"
#include "ssh_test_support.hpp"

extern char** environ;

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::OwnSshd;

// A listening loopback socket; `accepting` false leaves connections in the backlog, so the
// server never says a word.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // On ::1; ok() is false when the machine has no IPv6 loopback.
  struct Ipv6 {};
  explicit Listener(Ipv6) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      close();
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  bool ok() const { return fd_ >= 0; }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback TCP relay to a server that can be frozen: it then stops passing bytes in
// either direction while keeping both connections open, as a server that went silent.
class FreezableRelay {
 public:
  explicit FreezableRelay(std::uint16_t target_port) : target_port_(target_port) {
    thread_ = std::thread([this] { run(); });
  }
  FreezableRelay(std::uint16_t target_port, Listener::Ipv6 v6) : listener_(v6), target_port_(target_port) {
    thread_ = std::thread([this] { run(); });
  }
  bool ok() const { return listener_.ok(); }
  ~FreezableRelay() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void freeze() { frozen_ = true; }

 private:
  void run() {
    int client = -1;
    int server = -1;
    std::vector<char> buf(65536);
    while (!stop_) {
      if (client < 0) {
        pollfd p{listener_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        client = ::accept4(listener_fd(), nullptr, nullptr, SOCK_CLOEXEC);
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_port_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        continue;
      }
      if (frozen_) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          stop_ = true;
          break;
        }
        (void)!::write(i == 0 ? server : client, buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  int listener_fd() const { return listener_.fd(); }

  Listener listener_;
  std::uint16_t target_port_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SshTransportTest : public testing::SshDbTest {
 protected:
  SshConnection connection(const std::string& auth_kind, std::optional<std::string> key_path = std::nullopt) {
    SshConnection c = testing::loopback_connection(auth_kind);
    c.key_path = std::move(key_path);
    return c;
  }
  std::string key(const char* name) { return *env("OSTREL_TEST_SSH_KEY_DIR") + "/" + name; }
  std::string stored_credential(const std::string& secret) {
    auto m = secret_store_.create_credential({"w1", "ssh-password", "test", secret});
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->credential_ref : std::string();
  }
  Result<NativeSshHandle> open(const SshConnection& c, std::optional<std::string_view> password = std::nullopt) {
    return service().open_native_transport(c, password, 80, 24);
  }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads terminal text until `needle` appears (or 10 s pass); returns all text read.
std::string read_until(const NativeSshHandle& handle, std::string_view needle) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && text.find(needle) == std::string::npos) {
    auto msg = handle.reader->next_message(200ms);
    if (!msg) {
      // The channel ended: say why, so a failure shows it beside what came.
      text += "\n[channel ended: " + msg.error().message() + "]";
      break;
    }
    if (*msg) {
      if (auto t = native_transport::terminal_output_from_channel_message(**msg)) text += *t;
    }
  }
  return text;
}

// Appends the channel's data to `text` until its end of file, for `limit` at the most;
// whether the end came.
bool read_to_eof(SshChannel& channel, std::string& text, std::chrono::seconds limit) {
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto msgs = channel.next_messages(200ms);
    if (!msgs) {
      ADD_FAILURE() << "the channel ended before its end of file: " << msgs.error().message();
      break;
    }
    for (const auto& m : *msgs) {
      if (m.kind == ChannelMessage::Kind::Data) text += m.data;
      ended = ended || m.kind == ChannelMessage::Kind::Eof;
    }
  }
  return ended;
}

// The shell on the PTY runs what it is given.
void expect_working_shell(const NativeSshHandle& handle) {
  ASSERT_TRUE(handle.writer->write("echo ostrel-$((40 + 2)); tty\n"));
  auto text = read_until(handle, "ostrel-42");
  EXPECT_NE(text.find("ostrel-42"), std::string::npos) << text;
  ASSERT_TRUE(handle.writer->write("exit\n"));
}

TEST_F(SshTransportTest, AuthenticatesEveryWay) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PASSWORD");
  const std::string password = *env("OSTREL_TEST_SSH_PASSWORD");

  struct Case {
    const char* what;
    SshConnection connection;
    std::optional<std::string> caller_password;
  };
  auto stored_password = connection("password");
  stored_password.credential_ref = stored_credential(password);
  // The same RSA key in the older PEM form, which libssh reads too.
  const auto pem = dir_.path() / "id_rsa_pem";
  std::filesystem::copy_file(key("id_rsa"), pem);
  std::filesystem::permissions(pem, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto converted = run_command("ssh-keygen -q -p -m PEM -N '' -P '' -f " + quote(pem.string()) + " 2>&1");
  ASSERT_EQ(converted.exit_code, 0) << converted.output;
  ASSERT_EQ(run_command("grep -q 'BEGIN RSA PRIVATE KEY' " + quote(pem.string())).exit_code, 0);
  auto encrypted = connection("private-key", key("id_ed25519_enc"));
  encrypted.credential_ref = stored_credential(*env("OSTREL_TEST_SSH_KEY_PASSPHRASE"));
  const Case cases[] = {
      {"caller password", connection("password"), password},
      {"stored password", stored_password, std::nullopt},
      {"ed25519", connection("private-key", key("id_ed25519")), std::nullopt},
      {"ecdsa", connection("private-key", key("id_ecdsa")), std::nullopt},
      {"rsa (rsa-sha2 signatures)", connection("private-key", key("id_rsa")), std::nullopt},
      {"rsa, PEM form", connection("private-key", pem.string()), std::nullopt},
      {"encrypted ed25519", encrypted, std::nullopt},
  };
  const auto fds_before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handle = open(c.connection, c.caller_password);
    ASSERT_TRUE(handle) << handle.error().message();
    expect_working_shell(*handle);
  }
  // Each connection's socket and wake-up descriptor are gone once its I/O thread ends.
  for (int i = 0; i < 50 && open_descriptors() > fds_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_descriptors(), fds_before);

  // The first connection recorded the server's key, with ssh-keygen's fingerprint.
  auto info = service().get_host_fingerprint("w1", *env("OSTREL_TEST_SSH_HOST"), connection("none").port).value();
  ASSERT_TRUE(info);
  auto keygen = run_command("ssh-keygen -lf " + quote(*env("OSTREL_TEST_SSH_HOST_KEY")));
  EXPECT_NE(keygen.output.find(info->fingerprint + " "), std::string::npos) << keygen.output;
}

TEST_F(SshTransportTest, RefusalsAndKeyFiles) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto broken = dir_.path() / "broken_key";
  std::ofstream(broken) << "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  const auto fifo = dir_.path() / "fifo_key";  // nothing writes to it: a wait would last for good
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto stranger = dir_.path() / "stranger";
  ASSERT_EQ(run_command("ssh-keygen -q -N '' -t ed25519 -f " + quote(stranger.string())).exit_code, 0);

  auto encrypted_no_credential = connection("private-key", key("id_ed25519_enc"));
  auto encrypted_wrong = encrypted_no_credential;
  encrypted_wrong.credential_ref = stored_credential("not the passphrase");
  auto broken_with_credential = connection("private-key", broken.string());
  broken_with_credential.credential_ref = stored_credential("anything");
  auto stored_missing = connection("password");
  stored_missing.credential_ref = "ostrel:w1:ssh-password:missing";

  struct Case {
    const char* what;
    SshConnection connection;
    std::optional<std::string> password;
    std::string prefix;  // of the error message
  };
  const Case cases[] = {
      {"wrong password", connection("password"), "wrong",
       "configuration error: ssh authentication failed: invalid credentials"},
      {"no password at all", connection("password"), std::nullopt,
       "validation error: password auth requires a credential reference"},
      {"stored password missing", stored_missing, std::nullopt,
       "configuration error: failed to read ssh credential from secret store (create the credential before "
       "connecting): not found: credential"},
      {"none refused by OpenSSH", connection("none"), std::nullopt,
       "configuration error: ssh authentication failed: server rejected unauthenticated access"},
      {"key not authorised", connection("private-key", stranger.string()), std::nullopt,
       "configuration error: ssh public key authentication failed: key rejected by server"},
      {"no key path", connection("private-key"), std::nullopt,
       "validation error: private-key auth requires a key path"},
      {"missing key file", connection("private-key", (dir_.path() / "none").string()), std::nullopt,
       "configuration error: ssh private key file not found: " + (dir_.path() / "none").string()},
      {"key file a FIFO", connection("private-key", fifo.string()), std::nullopt,
       "configuration error: failed to read ssh private key file: it is not a regular file"},
      {"broken key file", connection("private-key", broken.string()), std::nullopt,
       "configuration error: failed to read ssh private key: "},
      {"encrypted key without passphrase", encrypted_no_credential, std::nullopt,
       "configuration error: failed to read ssh private key: "},
      {"wrong passphrase", encrypted_wrong, std::nullopt,
       "configuration error: failed to decrypt ssh private key (passphrase may be incorrect or format "
       "unsupported): "},
      {"broken key file with a passphrase", broken_with_credential, std::nullopt,
       "configuration error: failed to decrypt ssh private key (passphrase may be incorrect or format "
       "unsupported): "},
      {"kind in another case", connection("Password"), "x", "validation error: unsupported ssh auth kind: Password"},
  };
  for (const auto& c : cases) {
    auto handle = open(c.connection, c.password);
    ASSERT_FALSE(handle) << c.what;
    EXPECT_TRUE(handle.error().message().starts_with(c.prefix)) << c.what << ": " << handle.error().message();
  }
  auto unreadable = open(encrypted_no_credential);
  EXPECT_TRUE(unreadable.error().message().ends_with(". If the key is encrypted, save its passphrase as a credential."))
      << unreadable.error().message();
}

// The program's own database named as the key file, directly or through a link, is refused
// before anything opens it: the service's locks on it stay, so another process that opens
// and closes the file does not take itself for the last user, and the next write is in the
// file as a fresh process reads it, in the WAL it had.
TEST_F(SshTransportTest, TheProgramsDatabaseAsAKeyFileLeavesItsLocks) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const ostrel::testing::ScopedEnv data_dir("OSTREL_DATA_DIR", dir_.path().string());
  const std::string own = file().string();
  const auto link = dir_.path() / "id_link";
  std::filesystem::create_symlink(own, link);
  exec("CREATE TABLE t (i INTEGER)");
  exec("INSERT INTO t VALUES (0)");
  const auto wal = ostrel::testing::inode_of(own + "-wal");
  ASSERT_TRUE(wal);
  const auto count_outside = [&] { return ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"); };
  int rows = 1;
  for (const std::string& path : {own, own + "-wal", link.string()}) {
    SCOPED_TRACE(path);
    auto handle = open(connection("private-key", path));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(),
              "configuration error: failed to read ssh private key file: Ostrel's own data file cannot be read");
    EXPECT_EQ(count_outside(), std::to_string(rows));
    exec("INSERT INTO t VALUES (" + std::to_string(rows) + ")");
    ++rows;
    EXPECT_EQ(ostrel::testing::inode_of(own + "-wal"), wal);
    EXPECT_EQ(count_outside(), std::to_string(rows));
  }
}

TEST_F(SshTransportTest, UnreachableServers) {
  Listener closed;
  const auto closed_port = closed.port();
  closed.close();
  auto c = connection("none");
  c.host = "127.0.0.1";
  c.port = closed_port;
  auto refused = open(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "configuration error: ssh connection to 127.0.0.1:" + std::to_string(closed_port) +
                " failed: failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + ": Connection refused");

  // A server that accepts the TCP connection and never speaks.
  Listener silent;
  c.port = silent.port();
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = open(c);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "configuration error: ssh connection to 127.0.0.1:" + std::to_string(c.port) + " timed out after 15s");
  EXPECT_GE(elapsed, 14s);
  EXPECT_LT(elapsed, 16s);  // the limit, plus scheduling slack; never the client's own later time-out
}

TEST_F(SshTransportTest, ChangedHostKeyIsRefused) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSHD_COMMON_CONFIG");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PASSWORD");
  for (const char* name : {"key_a", "key_b"}) {
    ASSERT_EQ(run_command("ssh-keygen -q -N '' -t ed25519 -f " + quote((dir_.path() / name).string())).exit_code, 0);
  }
  Listener free_port;
  const auto port = free_port.port();
  free_port.close();
  auto c = connection("password");
  c.port = port;
  const std::string password = *env("OSTREL_TEST_SSH_PASSWORD");
  {
    OwnSshd server(dir_.path(), port, dir_.path() / "key_a");
    auto first = open(c, password);
    ASSERT_TRUE(first) << first.error().message();
  }
  const std::string expected =
      "configuration error: ssh connection to 127.0.0.1:" + std::to_string(port) +
      " failed: configuration error: SSH host key verification failed for 127.0.0.1:" + std::to_string(port) +
      ": server key fingerprint does not match the previously recorded fingerprint. This "
      "could indicate a man-in-the-middle attack.";
  {
    OwnSshd server(dir_.path(), port, dir_.path() / "key_b");
    auto swapped = open(c, password);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message(), expected);
    ASSERT_TRUE(service().reset_host_fingerprint("w1", "127.0.0.1", port).value());
    auto after_reset = open(c, password);
    ASSERT_TRUE(after_reset) << after_reset.error().message();
  }
  auto keygen = run_command("ssh-keygen -lf " + quote((dir_.path() / "key_b.pub").string()));
  auto info = service().get_host_fingerprint("w1", "127.0.0.1", port).value();
  ASSERT_TRUE(info);
  EXPECT_NE(keygen.output.find(info->fingerprint + " "), std::string::npos);
}

TEST_F(SshTransportTest, NoneAuthenticationAndRefusedPty) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_NONE_PORT");
  auto c = connection("none");
  c.port = static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_SSH_NONE_PORT")));
  c.username = "anyone";
  c.credential_ref = "ostrel:w1:ssh-password:never-read";
  auto handle = open(c);
  ASSERT_TRUE(handle) << handle.error().message();
  auto text = read_until(*handle, "quirk server ready");
  EXPECT_NE(text.find("quirk server ready"), std::string::npos) << text;
  ASSERT_TRUE(handle->writer->write("echo me\n"));
  EXPECT_NE(read_until(*handle, "echo me").find("echo me"), std::string::npos);

  c.username = "nopty";
  auto no_pty = open(c);
  ASSERT_TRUE(no_pty) << no_pty.error().message();
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    auto msg = no_pty->reader->next_message(100ms);
    ASSERT_TRUE(msg);
    if (*msg && (*msg)->kind == ChannelMessage::Kind::RequestRefused) {
      refused = true;
      EXPECT_EQ((*msg)->data, "pty-req");
      EXPECT_EQ(native_transport::terminal_output_from_channel_message(**msg), std::nullopt);
    }
  }
  EXPECT_TRUE(refused);
}

TEST_F(SshTransportTest, SilentServerFailsThroughKeepalives) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  FreezableRelay relay(connection("none").port);
  auto c = connection("private-key", key("id_ed25519"));
  c.port = relay.port();
  auto handle = open(c);
  ASSERT_TRUE(handle) << handle.error().message();
  // Quiet past the limit, but answering the keepalives: the connection stays.
  const auto quiet_until = std::chrono::steady_clock::now() + 10s;
  Result<std::optional<ChannelMessage>> quiet = std::optional<ChannelMessage>{};
  while (quiet && std::chrono::steady_clock::now() < quiet_until) quiet = handle->reader->next_message(500ms);
  ASSERT_TRUE(quiet) << quiet.error().message();
  ASSERT_TRUE(handle->client->is_connected());

  ASSERT_TRUE(handle->writer->write("echo ready-$((1 + 1))\n"));
  ASSERT_NE(read_until(*handle, "ready-2").find("ready-2"), std::string::npos);

  relay.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  Result<std::optional<ChannelMessage>> msg = std::optional<ChannelMessage>{};
  while (msg && std::chrono::steady_clock::now() - frozen_at < 20s) msg = handle->reader->next_message(500ms);
  const auto elapsed = std::chrono::steady_clock::now() - frozen_at;
  ASSERT_FALSE(msg) << "the connection outlived the keepalive limit";
  EXPECT_EQ(msg.error().message(), "configuration error: keepalive timeout");
  // Three intervals of 3 s without an answer.
  EXPECT_GE(elapsed, 8s);
  EXPECT_LT(elapsed, 13s);
  EXPECT_FALSE(handle->client->is_connected());
}

TEST_F(SshTransportTest, DisconnectSendsReasonAndDescription) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSHD_COMMON_CONFIG");
  ASSERT_EQ(run_command("ssh-keygen -q -N '' -t ed25519 -f " + quote((dir_.path() / "key_a").string())).exit_code, 0);
  Listener free_port;
  const auto port = free_port.port();
  free_port.close();
  OwnSshd server(dir_.path(), port, dir_.path() / "key_a");
  auto c = connection("private-key", key("id_ed25519"));
  c.port = port;
  auto handle = open(c);
  ASSERT_TRUE(handle) << handle.error().message();
  handle->client->disconnect("session closed");
  EXPECT_FALSE(handle->client->is_connected());
  EXPECT_FALSE(handle->writer->write("x"));
  std::string log;
  for (int i = 0; i < 50 && log.find("Received disconnect") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(dir_.path() / "own_sshd.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find(":11: session closed"), std::string::npos) << log;
}

// An IPv6 literal host reaches the server: host and port are never joined into one text.
TEST_F(SshTransportTest, Ipv6LiteralHost) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  FreezableRelay relay(connection("none").port, Listener::Ipv6{});
  if (!relay.ok()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  auto c = connection("private-key", key("id_ed25519"));
  c.host = "::1";
  c.port = relay.port();
  auto handle = open(c);
  ASSERT_TRUE(handle) << handle.error().message();
  expect_working_shell(*handle);
  EXPECT_TRUE(service().get_host_fingerprint("w1", "::1", relay.port()).value().has_value());
}

// Messages of one channel wake only that channel's reader: a terminal reader waits through
// a bulk transfer on another channel of the connection without being woken for its data
// (its thread's voluntary context switches count every wake-up).
TEST_F(SshTransportTest, ABusyChannelDoesNotWakeTheReaderOfAnother) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  auto handle = open(connection("private-key", key("id_ed25519")));
  ASSERT_TRUE(handle) << handle.error().message();
  (void)read_until(*handle, "$");  // the shell's greeting is read first
  auto bulk = handle->client->open_session_channel();
  ASSERT_TRUE(bulk) << bulk.error().message();
  // Endless: the channel must stay busy for as long as the reader waits, however fast it goes.
  ASSERT_TRUE((*bulk)->request_exec("exec cat /dev/zero"));

  std::atomic<long> switches{-1};
  std::atomic<bool> woke_with_message{false};
  std::thread waiter([&] {
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    auto msg = handle->reader->next_message(1500ms);
    woke_with_message = msg && *msg;
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  std::uint64_t bytes = 0;
  std::string bulk_error;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (bulk_error.empty() && std::chrono::steady_clock::now() < until) {
    auto msgs = (*bulk)->next_messages(100ms);
    if (!msgs) {
      bulk_error = msgs.error().text();
      break;
    }
    for (const auto& m : *msgs) bytes += m.data.size();
  }
  waiter.join();
  EXPECT_EQ(bulk_error, "");
  EXPECT_GT(bytes, 1u << 20);  // the other channel was busy meanwhile
  EXPECT_FALSE(woke_with_message);
  EXPECT_LT(switches.load(), 20) << bytes << " bytes on the other channel";
  handle->client->disconnect();
}

// A paced channel that is not read holds the server back (its program cannot finish writing
// until the reader takes the output) and hands over everything, in order, once it is read.
TEST_F(SshTransportTest, APacedChannelHoldsTheServerBackAndLosesNothing) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  auto handle = open(connection("private-key", key("id_ed25519")));
  ASSERT_TRUE(handle) << handle.error().message();
  auto paced = handle->client->open_session_channel();
  ASSERT_TRUE(paced) << paced.error().message();
  (*paced)->set_paced_reads();
  // About 6.9 MB, well beyond libssh's window and a drained queue together; then the time at
  // which the last line had been written.
  ASSERT_TRUE((*paced)->request_exec("seq 1 1000000; date +%s%N"));
  std::this_thread::sleep_for(1500ms);
  const auto resumed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text;
  ASSERT_TRUE(read_to_eof(**paced, text, 30s));
  std::string expected;
  for (int i = 1; i <= 1000000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_GT(text.size(), expected.size());
  EXPECT_TRUE(text.starts_with(expected)) << "lost or reordered output";
  const long long finished = std::stoll(text.substr(expected.size()));
  EXPECT_GT(finished, resumed) << "the server wrote everything while nobody read";
  handle->client->disconnect();
}

// A program on the server that writes 9 MB of numbered lines ("%08d\n") and records in a
// file how much it has handed to the server so far; the folder goes with the fixture.
class PacedWriter {
 public:
  static constexpr int kLines = 1'000'000;

  PacedWriter() {
    const std::string dir = (std::filesystem::temp_directory_path() / "ostrel-paced-XXXXXX").string();
    std::vector<char> tmpl(dir.begin(), dir.end());
    tmpl.push_back('\0');
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl.data();
    (void)::chmod(dir_.c_str(), 0777);  // the server's user writes its record there
    std::ofstream(dir_ + "/writer.py") << "import os, sys\n"
                                          "n = 0\n"
                                          "while n < "
                                       << kLines
                                       << ":\n"
                                          "    data = b''.join(b'%08d\\n' % i for i in range(n, n + 1000))\n"
                                          "    while data:\n"
                                          "        data = data[os.write(1, data):]\n"
                                          "    n += 1000\n"
                                          "    with open(sys.argv[1] + '.part', 'w') as f:\n"
                                          "        f.write(str(n * 9))\n"
                                          "    os.replace(sys.argv[1] + '.part', sys.argv[1])\n";
    (void)::chmod((dir_ + "/writer.py").c_str(), 0644);
  }
  ~PacedWriter() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool made() const { return !dir_.empty(); }
  std::string command() const { return "python3 " + dir_ + "/writer.py " + dir_ + "/written"; }
  long long written() const {
    std::string text;
    std::ifstream(dir_ + "/written") >> text;
    return text.empty() ? -1 : std::stoll(text);
  }
  static std::string expected() {
    std::string out;
    out.reserve(kLines * 9);
    for (int i = 0; i < kLines; ++i) out += fmt::format("{:08d}\n", i);
    return out;
  }

 private:
  std::string dir_;
};

// What a paced channel has queued is all that is ahead of its reader: taking everything lets the
// server send one more window (1,280,000 bytes in libssh), not a second one held inside libssh
// as well, and taking a part of a full window while the rest is still queued lets it send
// nothing more (what a key's echo would wait behind does not grow). Nothing is lost on the way.
TEST_F(SshTransportTest, APacedChannelKeepsOneWindowAheadOfItsReader) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  PacedWriter writer;
  ASSERT_TRUE(writer.made());
  auto handle = open(connection("private-key", key("id_ed25519")));
  ASSERT_TRUE(handle) << handle.error().message();
  auto paced = handle->client->open_session_channel();
  ASSERT_TRUE(paced) << paced.error().message();
  (*paced)->set_paced_reads();
  ASSERT_TRUE((*paced)->request_exec(writer.command()));
  std::string text;
  auto take_all = [&] {
    auto msgs = (*paced)->next_messages(0ms);
    ASSERT_TRUE(msgs) << msgs.error().message();
    for (const auto& m : *msgs) {
      if (m.kind == ChannelMessage::Kind::Data) text += m.data;
    }
  };
  // Reads a little at a time until more than a window has come (however slow the machine),
  // then leaves the writer time to fill what the channel lets it.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       text.size() <= 1'000'000u && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(400ms);
    take_all();
  }
  // The server stops once the window and its own buffers are full: waited for until its count
  // holds still, since a loaded machine can take longer than any fixed pause.
  long long filled = writer.written();
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1000ms);
    const long long now_written = writer.written();
    if (now_written == filled) break;
    filled = now_written;
  }
  ASSERT_GT(filled, 0);
  EXPECT_GT(text.size(), 1'000'000u);
  // One window and the server's own buffers; two windows do not fit.
  EXPECT_LT(filled - static_cast<long long>(text.size()), 2'000'000) << text.size() << " bytes taken";

  // A window has come since the last take: the reader takes 512 KiB of it, a message at a time,
  // and leaves the rest queued; the server, its buffers full, writes (almost) nothing more.
  const std::size_t before = text.size();
  while (text.size() < before + 512 * 1024) {
    auto msg = (*paced)->next_message(5s);
    ASSERT_TRUE(msg && *msg) << "the window did not come";
    if ((*msg)->kind == ChannelMessage::Kind::Data) text += (*msg)->data;
  }
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(writer.written() - filled, 300'000) << "the server sent on while most of a window was queued";

  EXPECT_TRUE(read_to_eof(**paced, text, 60s));
  EXPECT_TRUE(text == PacedWriter::expected())
      << "lost or reordered output: " << text.size() << " of " << PacedWriter::kLines * 9 << " bytes";
  handle->client->disconnect();
}

// Connections dropped just before the process exits: their threads end and free what they
// hold (the session, OpenSSL's state of the thread) before the libraries clean up, so the
// leak check at exit finds nothing. Some go through a silent relay, so their goodbye waits.
TEST_F(SshTransportTest, ExitRightAfterDroppingConnectionsLeavesNothingBehind) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(
        {
          std::vector<std::unique_ptr<FreezableRelay>> relays;
          std::vector<NativeSshHandle> handles;
          for (int i = 0; i < 8; ++i) {
            auto c = connection("private-key", key("id_ed25519"));
            if (i % 2 == 1) {
              relays.push_back(std::make_unique<FreezableRelay>(c.port));
              c.port = relays.back()->port();
            }
            auto handle = open(c);
            if (!handle) std::_Exit(3);
            handles.push_back(*handle);
          }
          for (auto& relay : relays) relay->freeze();
          handles.clear();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

TEST(SshTerminalText, ChannelMessages) {
  using Kind = ChannelMessage::Kind;
  EXPECT_EQ(native_transport::terminal_output_from_channel_message({Kind::Data,
                                                                    "a\xff"
                                                                    "b",
                                                                    0}),
            std::optional<std::string>("a\uFFFDb"));
  EXPECT_EQ(native_transport::terminal_output_from_channel_message({Kind::ExtendedData, "err", 1}),
            std::optional<std::string>("err"));
  for (auto kind : {Kind::Eof, Kind::Close, Kind::ExitStatus, Kind::RequestRefused}) {
    EXPECT_EQ(native_transport::terminal_output_from_channel_message({kind, "x", 0}), std::nullopt);
  }
}

}  // namespace
}  // namespace ostrel::ssh
