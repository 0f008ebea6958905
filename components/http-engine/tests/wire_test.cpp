// The bytes of a request on the wire, next to what the curl program sends for the same
// request: request line, header lines in order (repeats included) and body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "local_server.hpp"

namespace ostrel::http::testing {
namespace {

// Accepts one connection at a time, keeps its request head and body, answers 200 and closes.
class Recorder {
 public:
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Recorder() { ::close(fd_); }

  // Serves one request on a thread; the text is ready once the thread is joined.
  std::thread serve_one(std::string& out) {
    return std::thread([this, &out] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || data.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          std::size_t length = 0;
          std::size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
          need = end + 4 + length;
        }
      }
      out = data;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(c, reply.data(), reply.size(), 0);
      ::close(c);
    });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SendFixture, RequestBytesMatchTheCurlProgram) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "curl is not installed";
    GTEST_SKIP() << "curl is not installed";
  }
  Recorder recorder;

  core::models::ApiRequestInput input = get(recorder.url("/items?a=1"));
  input.method = "PUT";
  input.query = {{"b", "x y", true}};
  input.headers = {{"X-Trace", "one", true}, {"X-Trace", "two", true}, {"Accept", "application/json", true}};
  input.body_kind = "json";
  input.body = R"({"name":"widget"})";
  std::string ours;
  std::thread serving = recorder.serve_one(ours);
  auto sent = api.send_cancellable_with_secrets(input, {}, {});
  serving.join();
  ASSERT_TRUE(sent) << sent.error().message();

  // The same request by the curl program, with the headers the send adds on its own made
  // explicit (libcurl writes its Accept-Encoding right after Host) and the program's own
  // User-Agent removed.
  std::string theirs;
  serving = recorder.serve_one(theirs);
  std::string cmd = "curl -s -o /dev/null -X PUT -H 'User-Agent:' -H 'Accept-Encoding: gzip, deflate, br' "
                    "-H 'X-Trace: one' -H 'X-Trace: two' -H 'Accept: application/json' "
                    "-H 'Content-Type: application/json' --data-binary '{\"name\":\"widget\"}' '" +
                    recorder.url("/items?a=1&b=x+y") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  serving.join();

  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(ours.starts_with("PUT /items?a=1&b=x+y HTTP/1.1\r\n")) << ours;
}

}  // namespace
}  // namespace ostrel::http::testing
