// A scripted HTTP server on loopback for tests of HTTP clients: it answers every request from
// its script, in order (the last answer repeats), and records what it was sent. The tests that
// include it link cpp-httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

struct Scripted {
  Scripted(int status, std::string body, std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  int status;
  std::string body;
  std::string location;
};

struct Seen {
  std::string method, path, target, accept, session, content_type, body;
};

class ScriptedServer {
 public:
  // Runs before each answer, outside the server's lock (a test may hold a request there).
  std::function<void(const httplib::Request&)> before_answer;

  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      if (before_answer) before_answer(req);
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.target, req.get_header_value("Accept"),
                       req.get_header_value("X-Desktop-Session"), req.get_header_value("Content-Type"), req.body});
      Scripted s = script_.size() > 1 ? script_.front() : script_.back();
      if (script_.size() > 1) script_.pop_front();
      res.status = s.status;
      if (!s.location.empty()) res.set_header("Location", s.location);
      if (!s.body.empty()) res.set_content(s.body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    server_.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  void script(std::deque<Scripted> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
    seen_.clear();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<Scripted> script_{{500, ""}};
  std::vector<Seen> seen_;
};

}  // namespace ostrel::testing
