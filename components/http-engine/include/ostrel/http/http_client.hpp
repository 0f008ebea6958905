// The HTTP client of the API sends, over libcurl. One client is shared by every copy of an
// ApiClientService: its curl share handle keeps DNS answers, TLS sessions and connections.
//
// What a send relies on, built here rather than left to libcurl's defaults:
//  - only http and https; TLS 1.2 or newer, peer and host always verified against the CA
//    bundle (the system bundle unless the options name another file);
//  - redirects followed by our own loop: at most 10 in a row (then an Other failure);
//    301/302/303 turn every method but GET and HEAD into GET and drop the body and its
//    headers, 307/308 keep both; a step to another host or port drops Authorization, Cookie,
//    Cookie2, Proxy-Authorization and WWW-Authenticate; every followed request carries the
//    previous URL (without credentials and fragment) as Referer, except from https to http,
//    where it carries none; a 3xx whose Location does not parse is returned like any other
//    response, body included;
//  - the proxy from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, upper case before lower
//    case, read at each send;
//  - no cookie jar, no User-Agent, Accept "*/*" when the request has none, "gzip, deflate,
//    br" asked for and decoded (unless the request names its own Accept-Encoding);
//  - the response body capped in decoded bytes; a larger declared length fails before the
//    body is read, and the buffer never grows beyond the cap;
//  - the request timeout covers the whole exchange, redirects and body included; the client
//    has no limit of its own;
//  - a cancelled token aborts the transfer at once;
//  - Content-Length and Transfer-Encoding among the request's headers are never sent: the
//    body is framed by the client alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::http::client {

inline constexpr std::uint64_t kResponseBodyCap = 10 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct ClientOptions {
  // PEM file of the trusted certificate authorities.
  std::string ca_bundle = std::string(kSystemCaBundle);
  std::uint64_t body_cap = kResponseBodyCap;
};

// A request body that can be read again from its start (a redirect that keeps the body, or
// a retry on a reused connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to `length` bytes from `offset`; nullopt on a read failure.
  virtual std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t length) const = 0;
};

// A body held in memory.
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t length) const override;

 private:
  std::string text_;
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // canonical upper-case form
  core::url::Url url;
  std::vector<Header> headers;  // sent in order, repeats included
  std::shared_ptr<const BodySource> body;  // null: no body
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit
};

struct Response {
  std::uint16_t status = 0;
  // Lower-case names in the order of their first appearance, each with all its values.
  std::vector<Header> headers;
  std::string body;
};

enum class FailureKind : std::uint8_t { Timeout, Connect, Other, TooLarge, Cancelled };

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;  // never holds the request URL
};

// The proxy URL a request to `target` goes through, from the environment; none for direct.
std::optional<std::string> proxy_for(const core::url::Url& target);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, following redirects. Safe to call from many threads at once.
  std::expected<Response, Failure> execute(const Request& request, const core::CancelToken& cancel) const;

  const ClientOptions& options() const noexcept { return options_; }

  // The curl share handle and the trusted store, shared by every transfer of the client.
  struct Shared;

 private:
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace ostrel::http::client
