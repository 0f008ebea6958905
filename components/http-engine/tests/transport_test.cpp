// TLS against a certificate authority made for the test, and proxies from the environment
// through a real forward proxy (tinyproxy) on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "local_server.hpp"
#include "loopback_services.hpp"

extern char** environ;

namespace ostrel::http::testing {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

using ::ostrel::testing::in_ci;

// A test CA and a server certificate for 127.0.0.1 signed by it.
struct TestPki {
  explicit TestPki(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    std::string d = dir.string();
    std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
             "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=ostrel-test-ca") &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/server.key -out " +
             d + "/server.csr -subj /CN=127.0.0.1") &&
         run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext");
  }
  fs::path ca, cert, key;
  bool ok = false;
};

int free_port() {
  auto listener = listen_on_loopback(1);
  ::close(listener.fd);
  return listener.port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// tinyproxy on 127.0.0.1, started and stopped by the test.
class Tinyproxy {
 public:
  explicit Tinyproxy(const fs::path& dir) : log_(dir / "tinyproxy.log") {
    port_ = free_port();
    fs::path conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                        << "LogLevel Info\nLogFile \"" << log_.string() << "\"\nViaProxyName \"ostrel-test-proxy\"\n";
    std::string conf_text = conf.string();
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), conf_text.data(),
                    nullptr};
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

constexpr const char* kProxyVars[] = {"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                      "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};

class Transport : public SendFixture {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    pki = std::make_unique<TestPki>(files.dir.path());
    ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates";
    tls = std::make_unique<LocalServer>(pki->cert.string(), pki->key.string());
    for (LocalServer* s : {&plain, tls.get()}) {
      s->server().Get("/hello", [s](const httplib::Request& req, httplib::Response& res) {
        s->record(req);
        res.set_content("hello", "text/plain");
      });
    }
    // http -> https -> http
    plain.server().Get("/to-tls", [this](const httplib::Request& req, httplib::Response& res) {
      plain.record(req);
      res.set_redirect(tls->base() + "/to-plain", 302);
    });
    tls->server().Get("/to-plain", [this](const httplib::Request& req, httplib::Response& res) {
      tls->record(req);
      res.set_redirect(plain.base() + "/hello", 302);
    });
    plain.server().Get("/bad-location", [this](const httplib::Request& req, httplib::Response& res) {
      plain.record(req);
      res.status = 302;
      res.set_header("Location", "http://[::1");
      res.set_content("moved, see the text", "text/plain");
    });
    for (LocalServer* s : {&plain, tls.get()}) s->start();
  }
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
  }

  // A client that trusts the test authority.
  ApiClientService trusting_client() const {
    return ApiClientService(files.db, client::ClientOptions{.ca_bundle = pki->ca.string()});
  }

  std::unique_ptr<TestPki> pki;
  LocalServer plain;
  std::unique_ptr<LocalServer> tls;
};

TEST_F(Transport, TlsIsVerifiedAgainstTheTrustedAuthorities) {
  ApiClientService trusting = trusting_client();
  auto ok = trusting.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hello");

  // The system bundle does not hold the test authority.
  auto refused = api.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "NETWORK_ERROR");
  EXPECT_EQ(refused.error().text().find("/hello"), std::string::npos);
  EXPECT_EQ(tls->received().size(), 1u);
}

// The bundle is read on a client's first TLS connection, not when it is made: a client that
// spoke plain HTTP first, then TLS from several threads at once, verifies each connection
// against its bundle, and a bundle that cannot be read trusts no one.
TEST_F(Transport, TheTrustedAuthoritiesAreReadOnTheFirstTlsUse) {
  ApiClientService trusting = trusting_client();
  auto plain_first = trusting.send_cancellable_with_secrets(get(plain.base() + "/hello"), {}, {});
  ASSERT_TRUE(plain_first) << plain_first.error().message();

  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (auto& failure : failures) {
    threads.emplace_back([&] {
      auto r = trusting.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
      if (!r)
        failure = r.error().message();
      else if (r->body != "hello")
        failure = "body " + r->body;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  client::ClientOptions unreadable;
  unreadable.ca_bundle = (files.dir.path() / "no-such-bundle.pem").string();
  ApiClientService trusting_no_one(files.db, unreadable);
  auto refused = trusting_no_one.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "NETWORK_ERROR");
  EXPECT_EQ(tls->received().size(), failures.size());
}

TEST_F(Transport, RedirectsDropAStaleRefererAndReturnAnUnfollowedOneWhole) {
  ApiClientService trusting = trusting_client();

  // The step from https to http carries no Referer, not even the one of an earlier step.
  auto chain = trusting.send_cancellable_with_secrets(get(plain.base() + "/to-tls"), {}, {});
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(chain->body, "hello");
  EXPECT_TRUE(tls->last().value("Referer").starts_with(plain.base() + "/to-tls")) << tls->last().value("Referer");
  EXPECT_EQ(plain.last().path, "/hello");
  EXPECT_FALSE(plain.last().has("Referer"));

  // A Location that does not parse is not followed: the response comes back as it came.
  auto unfollowed = trusting.send_cancellable_with_secrets(get(plain.base() + "/bad-location"), {}, {});
  ASSERT_TRUE(unfollowed) << unfollowed.error().message();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "moved, see the text");
  auto conn = files.db.acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(column_text(**conn, "SELECT response_body_preview FROM api_history WHERE id=?", {unfollowed->history_id}),
            "moved, see the text");
}

TEST_F(Transport, ProxiesComeFromTheEnvironmentInEitherCase) {
  Tinyproxy proxy(files.dir.path());
  if (!proxy.running()) {
    if (in_ci()) FAIL() << "tinyproxy is not available";
    GTEST_SKIP() << "tinyproxy is not available";
  }
  ApiClientService trusting = trusting_client();

  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool plain_via_proxy;
  };
  for (const auto& c : std::vector<Case>{{{{"HTTP_PROXY", proxy.url()}}, true},
                                         {{{"http_proxy", proxy.url()}}, true},
                                         {{{"ALL_PROXY", "127.0.0.1:" + proxy.url().substr(17)}}, true},
                                         {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com, 127.0.0.1"}}, false},
                                         {{{"http_proxy", proxy.url()}, {"no_proxy", "*"}}, false},
                                         {{{"HTTPS_PROXY", proxy.url()}}, false}}) {
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    auto r = trusting.send_cancellable_with_secrets(get(plain.base() + "/hello"), {}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(plain.last().value("Via").find("ostrel-test-proxy") != std::string::npos, c.plain_via_proxy)
        << c.env.front().first;
  }

  // https goes through the proxy's CONNECT tunnel and is still verified end to end.
  for (const char* v : kProxyVars) ::unsetenv(v);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  auto tunneled = trusting.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
  ASSERT_TRUE(tunneled) << tunneled.error().message();
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(tls->port())), std::string::npos) << proxy.log();
  auto untrusted = api.send_cancellable_with_secrets(get(tls->base() + "/hello"), {}, {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code(), "NETWORK_ERROR");
}

}  // namespace
}  // namespace ostrel::http::testing
