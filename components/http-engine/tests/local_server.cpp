#include "local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "ostrel/core/text.hpp"

namespace ostrel::http::testing {

LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(out.fd, backlog), 0);
  EXPECT_EQ(::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  out.port = ntohs(addr.sin_port);
  return out;
}

bool Received::has(const std::string& name) const { return count(name) > 0; }

std::string Received::value(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (core::text::ascii_iequals(k, name)) return v;
  }
  return {};
}

std::size_t Received::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += core::text::ascii_iequals(h.first, name) ? 1 : 0;
  return n;
}

LocalServer::LocalServer() : server_(std::make_unique<httplib::Server>()) {}

LocalServer::LocalServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {}

LocalServer::~LocalServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::start() {
  server_->set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalServer::base() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void LocalServer::record(const httplib::Request& req) {
  Received r{req.method, req.path, req.body, {}};
  for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(r));
}

std::vector<Received> LocalServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

Received LocalServer::last() const {
  std::lock_guard lock(mutex_);
  return received_.empty() ? Received{} : received_.back();
}

SendFixture::SendFixture() {
  auto conn = files.db.acquire();
  if (!conn) std::abort();
  insert_workspace(**conn, "ws");
}

core::models::ApiRequestInput SendFixture::get(const std::string& url) {
  core::models::ApiRequestInput input;
  input.workspace_id = "ws";
  input.method = "GET";
  input.url = url;
  input.body_kind = "none";
  return input;
}

std::int64_t SendFixture::history_rows() {
  auto conn = files.db.acquire();
  if (!conn) return -1;
  return column_int(**conn, "SELECT COUNT(*) FROM api_history");
}

}  // namespace ostrel::http::testing
