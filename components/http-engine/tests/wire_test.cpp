// The bytes of a request on the wire, next to what the curl program sends for the same
// request: request line, header lines in order (repeats included) and body.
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
    auto listener = listen_on_loopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~Recorder() { ::close(fd_); }

  // Serves one request on a thread; the text is ready once the thread is joined.
  std::thread serve_one(std::string& out, std::string extra_headers = "") {
    return std::thread([this, &out, extra_headers] {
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
      std::string reply = "HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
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

// A client reuses its transfer handles: whatever one request set, the next one's bytes are
// those of the same request sent by a new client.
TEST_F(SendFixture, NothingOfOneRequestReachesTheNext) {
  Recorder recorder;
  auto after = [&](const core::models::ApiRequestInput& first, const core::models::ApiRequestInput& next,
                   const std::string& first_reply) {
    std::string first_bytes, next_bytes;
    std::thread serving = recorder.serve_one(first_bytes, first_reply);
    auto sent = api.send_cancellable_with_secrets(first, {}, {});
    serving.join();
    EXPECT_TRUE(sent) << sent.error().message();
    serving = recorder.serve_one(next_bytes);
    sent = api.send_cancellable_with_secrets(next, {}, {});
    serving.join();
    EXPECT_TRUE(sent) << sent.error().message();
    return next_bytes;
  };
  auto alone = [&](const core::models::ApiRequestInput& request) {
    std::string bytes;
    const ApiClientService fresh(files.db);
    std::thread serving = recorder.serve_one(bytes);
    auto sent = fresh.send_cancellable_with_secrets(request, {}, {});
    serving.join();
    EXPECT_TRUE(sent) << sent.error().message();
    return bytes;
  };

  core::models::ApiRequestInput put = get(recorder.url("/put"));
  put.method = "PUT";
  put.headers = {{"Authorization", "Bearer first-token", true},
                 {"Cookie", "session=first", true},
                 {"Accept-Encoding", "identity", true}};
  put.body_kind = "json";
  put.body = R"({"name":"widget"})";
  core::models::ApiRequestInput head = get(recorder.url("/head"));
  head.method = "HEAD";
  core::models::ApiRequestInput with_user = get("http://amy:secret@127.0.0.1:" + recorder.url("").substr(17) + "/u");
  core::models::ApiRequestInput custom = get(recorder.url("/custom"));
  custom.method = "PURGE";
  custom.timeout_ms = 2000;
  struct Case {
    const char* name;
    core::models::ApiRequestInput first;
    std::string reply;
  };
  const Case cases[] = {
      {"headers, a body and a cookie set by the server", put, "Set-Cookie: session=server\r\n"},
      {"HEAD", head, ""},
      {"credentials in the URL", with_user, ""},
      {"another method and a time-out", custom, ""},
  };
  core::models::ApiRequestInput plain = get(recorder.url("/next"));
  core::models::ApiRequestInput post = get(recorder.url("/next"));
  post.method = "POST";
  post.body_kind = "text";
  post.body = "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& next : {plain, post}) {
      const std::string expected = alone(next);
      EXPECT_TRUE(expected.starts_with(next.method + " /next")) << expected;
      EXPECT_EQ(after(c.first, next, c.reply), expected);
    }
  }
}

}  // namespace
}  // namespace ostrel::http::testing
