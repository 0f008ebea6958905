// An HTTP server on a free loopback port, on a thread of its own, answering GET of one path
// with a fixed JSON body, uncompressed; stopped and joined at the end.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace ostrel::bench {

// Answers with the body as it is, whatever Accept-Encoding the client sends: the server
// compresses a body set with set_content (brotli for "br", costing more than the rest of a
// small exchange), never one given by a provider of known length. `body` must outlive the
// response.
inline void set_identity_content(httplib::Response& res, const std::string& body, const char* content_type) {
  res.set_content_provider(body.size(), content_type,
                           [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body.data() + offset, length);
                             return true;
                           });
}

class LoopbackJson {
 public:
  LoopbackJson(const std::string& path, std::string body) : path_(path) {
    server_.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      set_identity_content(res, body, "application/json");
    });
    // Without it every exchange waits out the peer's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  LoopbackJson(const LoopbackJson&) = delete;
  LoopbackJson& operator=(const LoopbackJson&) = delete;
  ~LoopbackJson() {
    server_.stop();
    thread_.join();
  }

  // The URL of the served path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

 private:
  httplib::Server server_;
  std::string path_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::bench
