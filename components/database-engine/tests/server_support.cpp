/*
 * Provides misbehaving loopback servers for the pool tests: one that never answers, one that
 * forwards until it sees a given text, and one that sends a fixed greeting and records the reply.
 * Each listens on a port chosen by the kernel. The two that do work run background threads that
 * poll in 50ms slices, so a destructor can set stop_, join them and then close the listening
 * socket.
 */
#include "server_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::db::testing {

namespace {
// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back into
// port. The caller owns the descriptor and decides whether to listen on it.
int bound_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

// The kernel completes the handshakes of the backlog; nothing is ever read or written.
SilentListener::SilentListener() {
  fd_ = bound_socket(port_);
  ::listen(fd_, 16);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The port was just free and nobody listens on it once the socket is closed, so a connect is
// refused.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = bound_socket(port);
  ::close(fd);
  return port;
}

StallingProxy::StallingProxy(std::uint16_t server_port, std::string stall_on)
    : server_port_(server_port), stall_on_(std::move(stall_on)) {
  listen_fd_ = bound_socket(port_);
  ::listen(listen_fd_, 16);
  // Started last, once the listening socket is ready for the thread to use.
  threads_.emplace_back([this] { accept_loop(); });
}

StallingProxy::~StallingProxy() {
  stop_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, because accept_loop needs mu_ to add a
    // thread.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void StallingProxy::accept_loop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client, server] { pump(client, server); });
  }
}

// Copies both ways until the client has sent stall_on_. The chunk that completes the text and all
// later client bytes are read and dropped, while server bytes still pass, so the client sees an
// open but silent connection.
void StallingProxy::pump(int client, int server) {
  bool stalled = false;
  std::string seen;
  char buffer[16384];
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      if (!stalled) {
        // Kept across reads, so a text split over two chunks is still found.
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(stall_on_) != std::string::npos) {
          stalled = true;
        } else if (::write(server, buffer, static_cast<std::size_t>(n)) != n) {
          break;
        }
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::write(client, buffer, static_cast<std::size_t>(n)) != n) break;
    }
  }
  ::close(client);
  ::close(server);
}

GreetingServer::GreetingServer(std::string greeting) : greeting_(std::move(greeting)) {
  listen_fd_ = bound_socket(port_);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] { accept_loop(); });
}

GreetingServer::~GreetingServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string GreetingServer::received() {
  // The accept thread appends while the test reads, so both hold mu_.
  std::lock_guard lock(mu_);
  return received_;
}

void GreetingServer::accept_loop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (::send(client, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting_.size())) {
      char buffer[4096];
      // Waits for at most 20 idle slices, about one second in total; arriving data does not reset
      // the count.
      for (int waited = 0; waited < 20 && !stop_;) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) {
          ++waited;
          continue;
        }
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(client);
  }
}

std::string mysql_greeting_without_tls() {
  // CLIENT_LONG_PASSWORD | CLIENT_CONNECT_WITH_DB | CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION
  // | CLIENT_PLUGIN_AUTH; no CLIENT_SSL (0x800).
  constexpr std::uint32_t flags = 0x1 | 0x8 | 0x200 | 0x8000 | 0x80000;
  std::string p;
  p += '\x0a';
  p += std::string("5.5.5-10.11.0-stand-in") + '\0';
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  p += std::string("\x01\x00\x00\x00", 4);  // connection id
  p += "abcdefgh";  // scramble, first part
  p += '\0';
  // The flags are 0x88209, sent low half first: 09 82 here, then 08 00 after the status.
  p += static_cast<char>(flags & 0xff);
  p += static_cast<char>((flags >> 8) & 0xff);
  p += '\x21';  // character set
  p += std::string("\x02\x00", 2);  // status
  p += static_cast<char>((flags >> 16) & 0xff);
  p += static_cast<char>((flags >> 24) & 0xff);
  // 8 bytes above, 12 below and the closing zero.
  p += static_cast<char>(21);  // scramble length
  p += std::string(10, '\0');
  p += std::string("ijklmnopqrst") + '\0';  // scramble, second part
  p += std::string("mysql_clear_password") + '\0';
  std::string packet;
  // Three length bytes, lowest first: the 89-byte payload gives 59 00 00.
  packet += static_cast<char>(p.size() & 0xff);
  packet += static_cast<char>((p.size() >> 8) & 0xff);
  packet += static_cast<char>((p.size() >> 16) & 0xff);
  packet += '\0';  // sequence id
  return packet + p;
}

}  // namespace ostrel::db::testing
