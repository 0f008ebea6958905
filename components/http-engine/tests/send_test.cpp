// Sends against cpp-httplib servers on loopback: what goes on the wire, what comes back,
// the size cap, timeouts, cancellation and redirects.
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "local_server.hpp"
#include "ostrel/core/base64.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/http/http_client.hpp"

namespace ostrel::http::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 10,485,760 bytes. The cap test spells the value one above it, 10485761, as a literal in a path,
// so a change here needs the same change there.
constexpr std::size_t kCap = 10 * 1024 * 1024;
// The first bytes of a PNG file: its signature is no UTF-8.
constexpr std::string_view kPngStart{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16};

// Sleeps up to `total`, ending early once the server is being stopped.
void pause(std::chrono::milliseconds total, const std::atomic<bool>& stopping) {
  // Polls in steps of 5 ms instead of sleeping once, so a handler that is waiting notices
  // `stopping` within about one step.
  for (auto end = Clock::now() + total; Clock::now() < end && !stopping;) std::this_thread::sleep_for(5ms);
}

// Returns `zeros` NUL bytes as one gzip stream. The input goes through a reused 1 MiB block, so
// 128 MiB needs 128 passes and not 128 MiB of memory. For zero bytes the loop is not entered and
// the result is an empty string, without even a gzip header.
std::string gzip(std::size_t zeros) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16 to ask for a gzip wrapper. Plain 15 would write the zlib
  // format, which does not match the `Content-Encoding: gzip` that the routes send.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string in(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = zeros; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      std::size_t n = std::min(left, in.size());
      left -= n;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
    }
    // `left` already excludes the block just loaded, so zero means this is the last one and the
    // stream must be closed with its trailer. For 1000 zeros that is the first pass.
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled `buf` may mean that deflate still holds output, so it is called again
    // until it leaves room. Stopping earlier could lose the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

class Send : public SendFixture {
 protected:
  void SetUp() override {
    auto& s = srv.server();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      srv.record(req);
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      // The value is valid UTF-8 but not ASCII, and the test expects the client to report it as
      // `<binary>`.
      res.set_header("X-Bin", "caf\xC3\xA9");
      // Two byte order marks and a stray 0xFF: the expected text has both marks removed and the
      // 0xFF replaced by U+FFFD.
      res.set_content("\xEF\xBB\xBF\xEF\xBB\xBFhi \xFF!", "application/octet-stream");
    });
    auto record_any = [this](const httplib::Request& req, httplib::Response& res) {
      srv.record(req);
      res.set_content("ok", "application/octet-stream");
    };
    s.Post("/any", record_any);
    s.Get("/any", record_any);
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"password\":\"p\"}", "application/json");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The provider is called once per block, so the remaining count has to live outside a single
      // call, and copies of the lambda must share it. For 10485761 it writes 160 blocks of 65,536
      // bytes, then one of a single byte, and then calls `done`.
      auto total = std::make_shared<std::size_t>(std::stoull(req.matches[1]));
      res.set_chunked_content_provider("application/octet-stream", [total](std::size_t, httplib::DataSink& sink) {
        std::string block(64 * 1024, 'a');
        std::size_t n = std::min(block.size(), *total);
        if (n > 0 && !sink.write(block.data(), n)) return false;
        *total -= n;
        if (*total == 0) sink.done();
        return true;
      });
    });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kCap, 'b'), "application/octet-stream");
    });
    s.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      // Unlike `/chunked`, this announces its full length, one byte above the cap, before the body
      // starts.
      res.set_content_provider(kCap + 1, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // `length` is what remains to be sent, so the last block shrinks
                                 // to fit. The offset does not matter because every byte is the
                                 // same.
                                 std::string block(std::min<std::size_t>(length, 64 * 1024), 'c');
                                 (void)offset;
                                 return sink.write(block.data(), block.size());
                               });
    });
    s.Get("/gzip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(small_gzip, "application/octet-stream");
    });
    s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      // 128 MiB of zeros in about 128 KiB.
      static const std::string bomb = gzip(std::size_t{128} << 20);
      // The compressed size is far below the cap and the decoded size far above it, so this route
      // fails only if decoded bytes are what is counted. The static is built once, on the first
      // request.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    s.Get("/typed", [](const httplib::Request& req, httplib::Response& res) {
      // The query parameter becomes the response's content type, so one route serves every case of
      // the image test with the same bytes.
      res.set_content(std::string(kPngStart), req.get_param_value("type"));
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds back the whole response, headers included, for longer than both the 300 ms timeout
      // and the 1500 ms bound in the timeout test.
      pause(2s, stopping);
      res.set_content("late", "text/plain");
    });
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // The headers and five bytes go out first, so the client is already reading the body when
        // the stall begins.
        if (!sink.write("first", 5)) return false;
        pause(3s, stopping);
        sink.done();
        return true;
      });
    });
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      srv.record(req);
      int n = std::stoi(req.matches[1]);
      // `/hop/n` gives n + 1 redirects, the last one from `/hop/0` to `/any`. The pauses make
      // `/hop/9` take at least 9 × 60 = 540 ms, so a cancellation after 250 ms lands in the middle
      // of the chain.
      if (n > 0) pause(60ms, stopping);
      res.set_redirect(n == 0 ? "/any" : "/hop/" + std::to_string(n - 1), 302);
    });
    srv.start();
  }
  // Runs before the members are destroyed, so a handler still in `pause` returns soon and does not
  // hold up the end of the test for seconds.
  void TearDown() override { stopping = true; }

  std::string url(const std::string& path) const { return srv.base() + path; }
  core::Result<core::models::ApiResponse> send(ApiRequestInput input, core::CancelToken cancel = {}) {
    return api.send_cancellable_with_secrets(std::move(input), std::move(cancel), {});
  }

  // Atomic because the test thread sets it while server threads read it. Members are destroyed in
  // reverse order, so `srv`, whose handlers use this flag and `small_gzip`, must stay declared
  // after both.
  std::atomic<bool> stopping{false};
  std::string small_gzip = gzip(1000);
  LocalServer srv;
};

TEST_F(Send, GetReturnsResponseAndWritesOneRedactedRow) {
  auto input = get(url("/echo"));
  // A repeated name must reach the server as two headers, not be merged or overwritten; the
  // disabled row must not be sent.
  input.headers = {{"X-A", "1", true}, {"X-A", "2", true}, {"X-Off", "no", false}};
  auto r = send(input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "OK");
  EXPECT_EQ(r->body, "hi \xEF\xBF\xBD!");

  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& h : r->headers) {
    // Names are compared in lower case although the server wrote `Set-Cookie`, and the two cookies
    // must stay separate entries.
    if (h.key == "set-cookie") cookies.emplace_back(h.key, h.value);
    if (h.key == "x-bin") {
      EXPECT_EQ(h.value, "<binary>");
    }
  }
  EXPECT_EQ(cookies.size(), 2u);

  Received got = srv.last();
  EXPECT_EQ(got.value("Accept"), "*/*");
  EXPECT_FALSE(got.has("User-Agent"));
  EXPECT_EQ(got.value("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(got.count("X-A"), 2u);
  EXPECT_FALSE(got.has("X-Off"));
  EXPECT_FALSE(got.has("Expect"));

  auto conn = files.db.acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(
      column_text(**conn, "SELECT redaction_version || ' ' || status || ' ' || method FROM api_history WHERE id=?",
                  {r->history_id}),
      "1 200 GET");
  std::string stored = column_text(**conn, "SELECT response_headers_json FROM api_history WHERE id=?", {r->history_id});
  // The cookie's row stays in the stored JSON with its name, and only its value is replaced.
  EXPECT_NE(stored.find(R"({"key":"set-cookie","value":"<redacted>","enabled":true})"), std::string::npos) << stored;
}

TEST_F(Send, StatusTextComesFromTheTable) {
  // 599 has no standard phrase, so its text is empty.
  for (auto [code, text] :
       std::vector<std::pair<int, std::string>>{{404, "Not Found"}, {599, ""}, {500, "Internal Server Error"}}) {
    auto r = send(get(url("/status/" + std::to_string(code))));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->status_text, text);
  }
  // Error statuses are still completed sends: `send` succeeds and each of the three leaves a
  // history row.
  EXPECT_EQ(history_rows(), 3);
}

TEST_F(Send, ImageBodiesAlsoComeAsTheirBytes) {
  const std::string bytes(kPngStart);
  struct Case {
    std::string type;
    bool image;
  };
  // The type is matched without regard to case and with its parameters ignored. A bare `image/`
  // with no subtype does not count as an image.
  for (const Case& c : std::vector<Case>{{"image/png", true},
                                         {"IMAGE/SVG+XML; charset=utf-8", true},
                                         {"application/octet-stream", false},
                                         {"text/plain", false},
                                         {"image/", false}}) {
    // The encoding is needed because a raw `+` in `IMAGE/SVG+XML` would be read as a space in the
    // query.
    auto r = send(get(url("/typed?type=" + core::url::percent_encode(c.type, core::url::EncodeSet::Component))));
    ASSERT_TRUE(r) << r.error().message();
    // The text body stays as it always is: lossy UTF-8.
    EXPECT_EQ(r->body, core::text::to_utf8_lossy(bytes)) << c.type;
    if (c.image) {
      ASSERT_TRUE(r->body_base64) << c.type;
      EXPECT_EQ(*r->body_base64, core::base64::encode(bytes));
      EXPECT_EQ(core::models::to_json(*r).find("bodyBase64")->as_string(), *r->body_base64);
    } else {
      EXPECT_FALSE(r->body_base64) << c.type;
      // For other types the key is left out of the JSON altogether, not written as null.
      EXPECT_EQ(core::models::to_json(*r).find("bodyBase64"), nullptr) << c.type;
    }
  }
}

TEST_F(Send, BodyAndContentTypeRules) {
  auto get_json = get(url("/any"));
  get_json.body_kind = "json";
  get_json.body = "{\"a\":1}";
  ASSERT_TRUE(send(get_json));
  // A GET drops its body but still gets the content type of its body kind.
  EXPECT_EQ(srv.last().value("Content-Type"), "application/json");
  EXPECT_EQ(srv.last().body, "");

  auto post = get_json;
  post.method = "post";
  // The padded, lower-case name must be trimmed and recognised as the content type, so that it
  // replaces the JSON default. Otherwise the server would see two headers or the wrong one.
  post.headers = {{" content-type ", "text/plain", true}};
  auto r = send(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.last().method, "POST");
  EXPECT_EQ(srv.last().count("Content-Type"), 1u);
  EXPECT_EQ(srv.last().value("Content-Type"), "text/plain");
  EXPECT_EQ(srv.last().body, "{\"a\":1}");

  // Form bodies: the stored pair list goes out form-encoded, raw pair text as it is; either
  // gets the form content type unless the request names its own.
  struct FormCase {
    std::string kind;
    std::string body;
    std::vector<KeyValue> headers;
    std::string sent;
    std::string content_type;
  };
  // The disabled pair is skipped. In the others the space becomes `+`, `&` and `=` become `%26`
  // and `%3D`, é becomes its two UTF-8 bytes `%C3%A9`, and a literal `+` becomes `%2B`.
  const std::string rows = R"([{"key":"a b","value":"1&2=3","enabled":true},{"key":"off","value":"x","enabled":false},)"
                           R"({"key":"c","value":"\u00e9+","enabled":true}])";
  for (const auto& c : std::vector<FormCase>{
           {"form-urlencoded", rows, {}, "a+b=1%262%3D3&c=%C3%A9%2B", "application/x-www-form-urlencoded"},
           {"FORM-URLENCODED", "a=1&b=2", {}, "a=1&b=2", "application/x-www-form-urlencoded"},
           {"form-urlencoded", "[]", {}, "", "application/x-www-form-urlencoded"},
           {"form-urlencoded", rows, {{"Content-Type", "text/plain", true}}, "a+b=1%262%3D3&c=%C3%A9%2B", "text/plain"},
       }) {
    SCOPED_TRACE(c.kind + " " + c.body);
    auto form = post;
    form.headers = c.headers;
    form.body_kind = c.kind;
    form.body = c.body;
    ASSERT_TRUE(send(form));
    EXPECT_EQ(srv.last().count("Content-Type"), 1u);
    EXPECT_EQ(srv.last().value("Content-Type"), c.content_type);
    EXPECT_EQ(srv.last().body, c.sent);
  }

  auto conn = files.db.acquire();
  ASSERT_TRUE(conn);
  // `r` is still the result of the first POST, whose method was given as `post`; history stores it
  // in upper case.
  EXPECT_EQ(column_text(**conn, "SELECT method FROM api_history WHERE id=?", {r->history_id}), "POST");
}

TEST_F(Send, OwnFramingHeadersNeverReachTheWire) {
  srv.server().Get("/smuggled", [this](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content("smuggled", "text/plain");
  });
  // A complete request hidden in a body. If the caller's `Content-Length: 4` went out, the server
  // would take `abcd` as the body and answer this text as the next request on the connection. With
  // `chunked`, the leading `0` chunk would end the body in the same way.
  const std::string tail = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    KeyValue header;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{{"Content-Length", "4", true}, "abcd" + tail},
                                         {{"content-length", "0", true}, tail},
                                         {{"Transfer-Encoding", "chunked", true}, "0\r\n\r\n" + tail},
                                         {{"Transfer-Encoding", "identity", true}, "abcd" + tail}}) {
    SCOPED_TRACE(c.header.key + ": " + c.header.value);
    // The server's record grows across the cases, so each one looks only at what was added after
    // this point.
    auto before = srv.received().size();
    auto hostile = get(url("/any"));
    hostile.method = "POST";
    hostile.body_kind = "text";
    hostile.body = c.body;
    hostile.headers = {c.header};
    auto first = send(hostile);
    ASSERT_TRUE(first) << first.error().message();
    // The next request on the same connection gets its own answer.
    auto next = send(get(url("/any")));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "ok");

    auto got = srv.received();
    // Exactly two new requests: a third would mean that the tail was parsed as a request. The
    // assertion also guards the indexing below.
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].method, "POST");
    EXPECT_EQ(got[before].body, c.body);
    EXPECT_EQ(got[before + 1].method, "GET");
    EXPECT_EQ(got[before + 1].path, "/any");
  }
}

TEST_F(Send, InvalidHeadersFailBeforeAnythingIsSent) {
  struct Case {
    KeyValue row;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{"X A", "v", true}, "API_HEADER_NAME_INVALID"},
                                         {{"  ", "v", true}, "API_HEADER_NAME_INVALID"},
                                         {{"X-A", "a\nb", true}, "API_HEADER_VALUE_INVALID"},
                                         {{"X-A", "a\x7f", true}, "API_HEADER_VALUE_INVALID"}}) {
    auto input = get(url("/any"));
    input.headers = {c.row};
    EXPECT_ERROR(send(input), "VALIDATION_ERROR", c.error);
    // The same bad row is accepted once disabled, because disabled rows are not validated.
    input.headers[0].enabled = false;
    EXPECT_TRUE(send(input));
  }
  // These are the four sends with the row disabled; the four rejected ones did not reach the
  // server.
  EXPECT_EQ(srv.received().size(), 4u);
}

TEST_F(Send, ResponseCapCountsDecodedBytes) {
  auto exact = send(get(url("/exact")));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), kCap);

  auto chunked_exact = send(get(url("/chunked/" + std::to_string(kCap))));
  ASSERT_TRUE(chunked_exact);
  EXPECT_EQ(chunked_exact->body.size(), kCap);

  // One byte over without a declared length, one byte over with it, and a small compressed body
  // that grows past the cap.
  for (const char* path : {"/chunked/10485761", "/declared", "/bomb"}) {
    auto r = send(get(url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code(), "API_RESPONSE_TOO_LARGE") << path;
    EXPECT_EQ(r.error().text(), "API_RESPONSE_TOO_LARGE");
  }
  // Only the two bodies of exactly the cap have rows. The count has to come before the sends
  // below, which would add their own.
  EXPECT_EQ(history_rows(), 2);

  auto gz = send(get(url("/gzip")));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, std::string(1000, '\0'));
  // The body is handed over decoded, so a header that still called it gzip would be misleading.
  for (const auto& h : gz->headers) EXPECT_NE(h.key, "content-encoding");

  // cpp-httplib answers "br" with Brotli.
  auto br = send(get(url("/text")));
  ASSERT_TRUE(br);
  EXPECT_EQ(br->body, std::string(100000, 'x'));
}

TEST_F(Send, TimeoutEndsTheSendWithoutARow) {
  auto input = get(url("/slow"));
  input.timeout_ms = 300;
  auto start = Clock::now();
  auto r = send(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "API_TIMEOUT");
  EXPECT_EQ(r.error().text().find(srv.base()), std::string::npos);
  // Well below the 2 s of `/slow`, so a client that waited for the answer would fail here.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(history_rows(), 0);
}

TEST_F(Send, ConnectionRefusedIsANetworkError) {
  auto input = get("http://127.0.0.1:1/refused?token=x");
  auto r = send(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "NETWORK_ERROR");
  EXPECT_EQ(r.error().text().find("/refused"), std::string::npos);
}

TEST_F(Send, UnknownWorkspaceSendsThenFailsToWriteHistory) {
  auto input = get(url("/any"));
  input.workspace_id = "nope";
  auto r = send(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  // The history write comes after the send, so this error does not mean that the request stayed
  // local.
  EXPECT_EQ(srv.received().size(), 1u);
}

TEST_F(Send, CancellationEndsEveryPhaseAtOnce) {
  // A listening socket that never accepts: the TCP handshake completes in the kernel and the
  // TLS handshake never does.
  auto [silent, silent_port] = listen_on_loopback(8);
  ASSERT_FALSE(HasFailure());

  struct Case {
    std::string name;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"connect", "https://127.0.0.1:" + std::to_string(silent_port) + "/"},
                                         {"slow body", url("/trickle")},
                                         {"redirect chain", url("/hop/9")}}) {
    core::CancelToken token;
    std::atomic<Clock::time_point> cancelled_at{};
    std::thread canceller([&] {
      std::this_thread::sleep_for(250ms);
      // Taken before `cancel()`, so the measured time includes the cancellation itself.
      cancelled_at = Clock::now();
      token.cancel();
    });
    // `send` takes its token by value, so this works because the copy shares its state with the
    // token that the thread cancels.
    auto r = send(get(c.url), token);
    auto ended = Clock::now();
    // Must come before the assertions: a failing `ASSERT_FALSE` returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "API_CANCELLED") << c.name;
    EXPECT_EQ(r.error().message(), "API request cancelled: cancelled by user");
    // The send ends without waiting for the phase, which would go on for seconds (the body),
    // for ever (the handshake) or end in success (the chain). The bound leaves room for work
    // that is not waiting: the first TLS connection also reads the trust store, which on a
    // loaded machine has taken a few hundred milliseconds.
    EXPECT_LT(ended - cancelled_at.load(), 1s) << c.name;
  }
  EXPECT_EQ(history_rows(), 0);
  ::close(silent);
}

TEST_F(Send, RedirectsFollowTheMethodBodyAndHeaderRules) {
  // A second server on its own port, so that a redirect can leave the origin while staying on the
  // loopback host.
  LocalServer other;
  other.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content("landed", "text/plain");
  });
  other.start();
  std::string other_land = other.base() + "/land";
  srv.server().Post("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_redirect(other_land, 303);
  });
  srv.server().Post("/temporary", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_redirect("/any", 307);
  });

  // 303 to another port: GET without body or content type, credentials dropped, Referer
  // without userinfo and fragment.
  auto post = get("http://user:pw@127.0.0.1:" + std::to_string(srv.port()) + "/see-other#frag");
  post.method = "POST";
  post.body_kind = "json";
  post.body = "{\"a\":1}";
  post.headers = {{"Authorization", "Bearer t0k", true}, {"Cookie", "c=1", true}, {"X-Keep", "k", true}};
  auto r = send(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "landed");
  Received landed = other.last();
  EXPECT_EQ(landed.method, "GET");
  EXPECT_EQ(landed.body, "");
  EXPECT_FALSE(landed.has("Authorization"));
  EXPECT_FALSE(landed.has("Cookie"));
  EXPECT_FALSE(landed.has("Content-Type"));
  EXPECT_EQ(landed.value("X-Keep"), "k");
  // Compared in full: `user:pw@` and `#frag` are gone, and the path ends in a bare `?` although
  // the request had no query.
  EXPECT_EQ(landed.value("Referer"), srv.base() + "/see-other?");

  // 307 on the same host and port: method, body and credentials kept.
  post.url = url("/temporary");
  ASSERT_TRUE(send(post));
  // Both `/temporary` and `/any` record the request, so the last entry is the one made after the
  // redirect.
  Received kept = srv.last();
  EXPECT_EQ(kept.path, "/any");
  EXPECT_EQ(kept.method, "POST");
  EXPECT_EQ(kept.body, "{\"a\":1}");
  EXPECT_EQ(kept.value("Authorization"), "Bearer t0k");

  // Ten redirects in a row are followed, eleven are not.
  auto ten = send(get(url("/hop/9")));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "ok");
  auto eleven = send(get(url("/hop/10")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().code(), "HTTP_ERROR");
}

}  // namespace
}  // namespace ostrel::http::testing
