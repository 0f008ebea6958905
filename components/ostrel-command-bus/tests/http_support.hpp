// A loopback HTTP server for the bus tests that send: the test adds its routes to `server`,
// then starts it. The tests that include it link cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ostrel::bus::testing {

class LoopbackHttpServer {
 public:
  httplib::Server server;

  LoopbackHttpServer() = default;
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() { stop(); }

  // Serves 127.0.0.1 on a free port from a thread and returns once it runs: the port, or not
  // above 0 when nothing could be bound (and nothing serves).
  int start() {
    server.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return port_;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  // Lets held bodies end, then stops the server.
  void stop() {
    stopping_ = true;
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // GET `path` answers one byte of text/plain, then holds the body for `hold` or until stop().
  // `on_request` runs when the request comes, `on_first_byte` once the byte is written.
  void slow_route(const std::string& path, std::chrono::milliseconds hold, std::function<void()> on_request = {},
                  std::function<void()> on_first_byte = {}) {
    server.Get(path, [this, hold, on_request, on_first_byte](const httplib::Request&, httplib::Response& res) {
      if (on_request) on_request();
      res.set_chunked_content_provider("text/plain", [this, hold, on_first_byte](std::size_t, httplib::DataSink& sink) {
        if (!sink.write("a", 1)) return false;
        if (on_first_byte) on_first_byte();
        for (auto end = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < end && !stopping_;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.done();
        return true;
      });
    });
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace ostrel::bus::testing
