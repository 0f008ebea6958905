// A loopback HTTPS server for the ping tests: a throw-away CA and server certificate made
// with openssl, and a cpp-httplib TLS server that records every POST it receives.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::telemetry::testing {

namespace fs = std::filesystem;

// ca.pem (the CA), server.pem/server.key (127.0.0.1 and localhost, signed by it) and
// other-ca.pem (a CA that signed nothing), made once per process.
inline const fs::path& tls_material() {
  struct Material {
    fs::path dir;
    ~Material() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  };
  static const Material material{[] {
    fs::path d = fs::temp_directory_path() / ("ostrel-telemetry-tls-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const std::string q = "'" + d.string() + "'";  // a temporary folder name has no quote
    const std::string script =
        "cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Telemetry Test CA' -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Other CA' -keyout other-ca.key -out other-ca.pem 2>/dev/null"
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem 2>/dev/null";
    if (std::system(script.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificates";
    return d;
  }()};
  return material.dir;
}

struct Captured {
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class CaptureServer {
 public:
  CaptureServer() : server_((tls_material() / "server.pem").c_str(), (tls_material() / "server.key").c_str()) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.path, req.body, req.headers});
      }
      // A silent server holds the answer back until it is stopped.
      while (silent.load() && !stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = status.load();
      if (res.status >= 300 && res.status < 400) res.set_header("Location", "/elsewhere");
    });
    server_.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CaptureServer() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Captured> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::atomic<int> status{204};
  std::atomic<bool> silent{false};

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Captured> received_;
};

}  // namespace ostrel::telemetry::testing
