// Loopback peers of the send tests: cpp-httplib servers in the test process (plain or TLS)
// that record what they received, and a send fixture over a migrated database file.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/models/api.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/http_client.hpp"
#include "support.hpp"

namespace ostrel::http::testing {

// What one request brought.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order httplib keeps

  bool has(const std::string& name) const;
  std::string value(const std::string& name) const;  // first value, "" when absent
  std::size_t count(const std::string& name) const;
};

class LocalServer {
 public:
  // Plain HTTP; with cert and key files, TLS.
  LocalServer();
  LocalServer(const std::string& cert_file, const std::string& key_file);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Register handlers before start().
  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base() const;
  // Every request handled so far; handlers call record() first.
  void record(const httplib::Request& req);
  std::vector<Received> received() const;
  Received last() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// A socket listening on 127.0.0.1 at a port the kernel chose; a failing call fails the test.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listen_on_loopback(int backlog);

// A migrated database file with the workspace "ws" and a service over it.
struct SendFixture : ::testing::Test {
  FileDb files;
  ApiClientService api{files.db};

  SendFixture();
  // A plain GET of `url` in "ws".
  static core::models::ApiRequestInput get(const std::string& url);
  std::int64_t history_rows();
};

}  // namespace ostrel::http::testing
