// Servers of a test's own that it may stop (an OpenSSH server over the common settings of
// scripts/services/sshd.sh, a MariaDB server from the bootstrapped folder of
// scripts/services/mariadb.sh), and processes stopped with SIGSTOP, as a server looks to its
// peers when it stopped or the network to it dropped.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

using namespace std::chrono_literals;

// A loopback port nothing listens on right now.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An sshd on a given port and host key. Stopping it ends the listener only: sessions it
// already runs live on in their own processes.
class OwnSshd {
 public:
  // The common settings' file scripts/services/sshd.sh wrote.
  static std::string common_config() {
    const char* path = std::getenv("OSTREL_TEST_SSHD_COMMON_CONFIG");
    return path != nullptr ? path : "";
  }
  OwnSshd(const std::filesystem::path& dir, std::uint16_t port, const std::filesystem::path& host_key)
      : OwnSshd(dir, port, std::vector<std::filesystem::path>{host_key}) {}
  // A server with several host keys, offered in this order, and settings of its own before
  // the common ones (such as "SetEnv NAME=value\n").
  OwnSshd(const std::filesystem::path& dir, std::uint16_t port, const std::vector<std::filesystem::path>& host_keys,
          std::string_view settings = {}) {
    const auto config = dir / ("sshd_config_" + host_keys.front().filename().string());
    std::ofstream out(config);
    out << "Port " << port << "\nListenAddress 127.0.0.1\n";
    for (const auto& key : host_keys) out << "HostKey " << key.string() << "\n";
    out << settings;
    out << "PidFile " << (dir / "own_sshd.pid").string() << "\nInclude " << common_config() << "\n";
    out.close();
    std::string config_path = config.string();
    std::vector<char*> argv{const_cast<char*>("/usr/sbin/sshd"),
                            const_cast<char*>("-D"),
                            const_cast<char*>("-e"),
                            const_cast<char*>("-f"),
                            config_path.data(),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "own_sshd.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready when it accepts a connection.
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "sshd did not start on port " << port;
  }
  ~OwnSshd() { stop(); }
  // The listener's process (its sessions are its children); -1 once stopped.
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// The process and its descendants as they are now.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      parents.emplace_back(pid, parent);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{root};
  std::set<pid_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i] && seen.insert(pid).second) tree.push_back(pid);
    }
  }
  return tree;
}

// Processes stopped (SIGSTOP) for the life of the object, then continued. A process listed
// may have ended and been reaped since it was read from /proc (a session of an earlier step
// closing): there is nothing of it to stop.
class StoppedProcesses {
 public:
  explicit StoppedProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) {
      if (::kill(pid, SIGSTOP) != 0) EXPECT_EQ(errno, ESRCH) << pid;
    }
  }
  ~StoppedProcesses() {
    for (pid_t pid : pids_) (void)::kill(pid, SIGCONT);
  }
  StoppedProcesses(const StoppedProcesses&) = delete;
  StoppedProcesses& operator=(const StoppedProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The processes of this machine, other than this one, holding the server side of this
// process's TCP connections (over IPv4) to the port: the backend of each connection to a
// server that forks one per connection, the whole server otherwise.
inline std::vector<pid_t> processes_serving(std::uint16_t port) {
  std::set<std::string> ours;  // "socket:[inode]"
  const std::filesystem::path self_fds = "/proc/self/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(self_fds, ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("socket:[")) ours.insert(target.string());
  }
  struct Row {
    std::uint16_t local = 0;
    std::uint16_t remote = 0;
    std::string inode;
  };
  std::vector<Row> rows;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos
                 ? std::uint16_t{0}
                 : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    rows.push_back({port_of(local), port_of(remote), "socket:[" + inode + "]"});
  }
  std::set<std::uint16_t> client_ports;
  for (const auto& row : rows) {
    if (row.remote == port && ours.contains(row.inode)) client_ports.insert(row.local);
  }
  std::set<std::string> server_sockets;
  for (const auto& row : rows) {
    if (row.local == port && client_ports.contains(row.remote)) server_sockets.insert(row.inode);
  }
  std::vector<pid_t> out;
  if (server_sockets.empty()) return out;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0 || pid == ::getpid()) continue;
      const std::filesystem::path fds = std::filesystem::path("/proc") / entry->d_name / "fd";
      for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && server_sockets.contains(target.string())) {
          out.push_back(pid);
          break;
        }
      }
    }
    ::closedir(proc);
  }
  return out;
}

// A MariaDB server of a test's own on a free loopback port, started from a copy of the
// bootstrapped folder (OSTREL_TEST_MYSQL_BASE_DIR). It has no users of its own and checks no
// passwords (--skip-grant-tables): any user logs in. Not started (port() 0) without the folder.
class OwnMariadb {
 public:
  explicit OwnMariadb(const std::filesystem::path& dir) {
    const char* base = std::getenv("OSTREL_TEST_MYSQL_BASE_DIR");
    if (base == nullptr || *base == '\0') return;
    std::error_code ec;
    std::filesystem::copy(base, dir / "data", std::filesystem::copy_options::recursive, ec);
    std::filesystem::create_directories(dir / "tmp", ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy " << base << ": " << ec.message();
      return;
    }
    const std::uint16_t port = free_loopback_port();
    std::vector<std::string> args{"/usr/sbin/mariadbd",
                                  "--no-defaults",
                                  "--datadir=" + (dir / "data").string(),
                                  "--tmpdir=" + (dir / "tmp").string(),
                                  "--socket=" + (dir / "mariadb.sock").string(),
                                  "--pid-file=" + (dir / "mariadb.pid").string(),
                                  "--log-error=" + (dir / "mariadb.err").string(),
                                  "--bind-address=127.0.0.1",
                                  "--port=" + std::to_string(port),
                                  "--skip-grant-tables",
                                  "--skip-name-resolve",
                                  "--skip-log-bin",
                                  "--skip-ssl",
                                  "--innodb-buffer-pool-size=16M",
                                  "--innodb-log-file-size=8M"};
    if (::getuid() == 0) args.emplace_back("--user=root");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start mariadbd";
      pid_ = -1;
      return;
    }
    // Ready when it greets a connection.
    for (int i = 0; i < 400; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      char greeting = 0;
      const bool up =
          ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::read(fd, &greeting, 1) == 1;
      ::close(fd);
      if (up) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "mariadbd did not start on port " << port;
  }
  ~OwnMariadb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  OwnMariadb(const OwnMariadb&) = delete;
  OwnMariadb& operator=(const OwnMariadb&) = delete;
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::testing
