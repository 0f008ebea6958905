/*
 * Sends requests to the account API through libcurl and turns the replies into validated records
 * or AccountError values. A request passes through send, then require_status, then read_reply
 * where a body is expected. The token exchange and the account query run that chain inside
 * with_transient_retry, while revocation makes a single attempt. Both base URLs are checked once
 * in create, and later paths are resolved against them. Every request gets its own curl handle, so
 * no handle or connection carries over from one to the next.
 */
#include "ostrel/account/client.hpp"

#include <curl/curl.h>

#include <optional>
#include <thread>
#include <vector>

#include "account_failures.hpp"

namespace ostrel::account {
namespace {

using Kind = AccountError::Kind;

using failures::fail;

bool is_loopback(const core::url::Host& host) {
  using core::url::HostKind;
  if (host.kind == HostKind::Ipv4) return (host.ipv4 >> 24) == 127;
  if (host.kind == HostKind::Ipv6) return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return host.kind == HostKind::Domain && host.text == "localhost";
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Write callback for curl, which may deliver a body in several pieces, so it appends. Returning a
// number other than the one received would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// What one request brought back. A status of 0: nothing arrived.
struct Response {
  std::uint16_t status = 0;
  std::string body;
  // Set when the transfer ended without an error. A status can arrive and the body still break
  // off, so the two are tracked apart.
  bool body_complete = false;
};

// Transient failures are retried: the service was unreachable or not ready yet.
bool is_transient(const AccountError& e) {
  if (e.kind() == Kind::ApiUnavailable) return true;
  if (e.kind() != Kind::Api) return false;
  // A not_ready rejection is transient whatever its status. An exhausted or broken body is
  // InvalidApiResponse and is not retried.
  return e.api_code() == ApiErrorCode::NotReady || e.status() == 502 || e.status() == 503 || e.status() == 504;
}

// The record a successful reply carries: its body read as JSON and validated. A body that
// does not read as T is InvalidApiResponse; a failed reply or an invalid record passes its
// error on.
template <class T>
AccountResult<T> read_reply(const AccountResult<Response>& response) {
  if (!response) return std::unexpected(response.error());
  auto value = json::parse(response->body);
  T record;
  if (!value || !json::read(*value, record)) return fail(Kind::InvalidApiResponse);
  // For a DesktopSession this also compares the expiry with the clock, so a token that arrives
  // already expired is an invalid response.
  if (auto valid = record.validate(); !valid) return std::unexpected(valid.error());
  return record;
}

}  // namespace

// Holds the options and the request steps. Clients use it through a pointer to const, so nothing
// here may change between requests.
struct AccountClient::Transport {
  AccountClientOptions options;

  // Performs one request and reports failures through the Response instead of an error. A handle
  // or option that cannot be set up returns status 0, which require_status treats like an
  // unreachable service. A null body sends none.
  Response send(const char* method, const core::url::Url& url, const std::vector<std::string>& header_lines,
                const std::string* body) const {
    Response r;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return r;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : header_lines) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // A header name with nothing after the colon removes curl's own header, so a POST does not
    // pause for a 100 Continue reply.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    const std::string target = url.href();
    const char* protocols = options.allow_loopback_http ? "https,http" : "https";
    CURL* h = easy.get();
    // Redirects are not followed: a custom header such as X-Desktop-Session would otherwise go
    // along to the new target, and a 3xx reply instead reaches require_status. NOSIGNAL keeps curl
    // from using signals for timeouts, which matters in a program with threads.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) ==
                  CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body) == CURLE_OK;
    if (ok && body != nullptr) {
      // curl keeps the pointer and does not copy the body, so the string must outlive the perform
      // call. The explicit size means the length is not taken from a terminating zero.
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK;
    }
    if (ok && !options.ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
    if (!ok) return r;
    CURLcode done = curl_easy_perform(h);
    long status = 0;
    // Asked for even after a failed transfer, because the status line may have come before the
    // failure. Without one the code stays 0.
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    r.status = static_cast<std::uint16_t>(status);
    r.body_complete = done == CURLE_OK;
    return r;
  }

  // The response when it has the expected status and a whole body; else the failure.
  AccountResult<Response> require_status(Response r, std::uint16_t expected) const {
    // The order of these checks decides the error. With 200 expected, a 204 is an invalid
    // response, a 503 is unavailable whatever its body, and a 401 with a whole body is read as a
    // rejection.
    if (r.status == 0) return fail(Kind::ApiUnavailable);
    if (r.status == expected) {
      if (!r.body_complete) return fail(Kind::InvalidApiResponse);
      return r;
    }
    if (r.status >= 200 && r.status <= 299) return fail(Kind::InvalidApiResponse);
    // Tested before the body is looked at, since a gateway may answer with a page that is not the
    // API's error format. The result is transient and so is retried.
    if (r.status == 502 || r.status == 503 || r.status == 504) return fail(Kind::ApiUnavailable);
    if (!r.body_complete) return fail(Kind::InvalidApiResponse);
    return std::unexpected(parse_api_rejection(r.status, r.body));
  }

  // Runs attempt until it succeeds, fails for a lasting reason or the delays are used up. That is
  // at most five attempts with 1 + 2 + 3 + 4 = 10 s of waiting between them, and the last result
  // is returned as it is.
  template <class F>
  auto with_transient_retry(F&& attempt) const -> decltype(attempt()) {
    static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(3), std::chrono::seconds(4)};
    for (std::size_t retry = 0;; ++retry) {
      auto result = attempt();
      if (result || !is_transient(result.error()) || retry >= std::size(kDelays)) return result;
      // A wait that reports false ends the retries early, and the caller gets the failure of the
      // last attempt.
      if (!wait(kDelays[retry])) return result;
    }
  }

  // options.sleep replaces the real sleep when set, and its result tells whether to go on. The
  // plain sleep blocks the calling thread.
  bool wait(std::chrono::seconds delay) const {
    if (options.sleep) return options.sleep(delay);
    std::this_thread::sleep_for(delay);
    return true;
  }
};

AccountResult<core::url::Url> parse_https_base_url(std::string_view text, bool allow_loopback_http) {
  auto url = core::url::Url::parse(text);
  if (!url || !url->host() || url->host()->kind == core::url::HostKind::Empty) return fail(Kind::InvalidConfiguration);
  bool scheme_ok =
      url->scheme() == "https" || (allow_loopback_http && url->scheme() == "http" && is_loopback(*url->host()));
  // User info, a query or a fragment in a base URL is a configuration error.
  if (!scheme_ok || !url->username().empty() || !url->password().empty() || url->query() || url->fragment())
    return fail(Kind::InvalidConfiguration);
  return *url;
}

// Reads a body of the form {"error":{"code":...,"message":...,"requestId":...}}. The three inner
// fields are required, but just the code and the HTTP status go into the error. A 401 with code
// "unauthorized" becomes an Api error that rejects_session recognises.
AccountError parse_api_rejection(std::uint16_t status, std::string_view body) {
  struct Detail {
    std::string code, message, request_id;
  } detail;
  auto value = json::parse(body);
  if (!value) return AccountError::of(Kind::InvalidApiResponse);
  json::RecordReader outer(*value, "ApiErrorEnvelope", {"error"}, {.allow_array = false});
  outer.custom("error", json::RecordReader::Presence::Required, [&](const json::Value& v) {
    json::RecordReader inner(v, "ApiErrorDetail", {"code", "message", "requestId"}, {.allow_array = false});
    inner.required("code", detail.code);
    inner.required("message", detail.message);
    inner.required("requestId", detail.request_id);
    return inner.finish();
  });
  if (!outer.finish()) return AccountError::of(Kind::InvalidApiResponse);
  // A code missing from the table in error.cpp makes the whole reply invalid, so a new service
  // code has to be added there first.
  auto code = parse_api_error_code(detail.code);
  if (!code) return AccountError::of(Kind::InvalidApiResponse);
  return AccountError::api(*code, status);
}

AccountResult<AccountClient> AccountClient::create(std::string_view api_base, std::string_view web_base,
                                                   AccountClientOptions options) {
  auto api = parse_https_base_url(api_base, options.allow_loopback_http);
  if (!api) return std::unexpected(api.error());
  auto web = parse_https_base_url(web_base, options.allow_loopback_http);
  if (!web) return std::unexpected(web.error());
  // Moved last, because both URL checks above still read the options.
  auto transport = std::make_shared<const Transport>(Transport{std::move(options)});
  return AccountClient(std::move(*api), std::move(*web), std::move(transport));
}

// The paths passed in start with a slash, so by the usual URL resolution they replace a path of
// the base instead of extending it.
AccountResult<core::url::Url> AccountClient::api_endpoint(std::string_view path) const {
  auto url = core::url::Url::parse(path, &api_base_);
  if (!url) return fail(Kind::InvalidConfiguration);
  return *url;
}

AccountResult<core::url::Url> AccountClient::authorization_url(const PendingAuthorization& pending,
                                                               std::string_view installation_id) const {
  return sign_in_url(web_base_, pending, installation_id);
}

AccountResult<DesktopSession> AccountClient::exchange_code(std::string_view authorization_code, std::string_view state,
                                                           std::string_view code_verifier) const {
  auto endpoint = api_endpoint("/v1/desktop/token");
  if (!endpoint) return std::unexpected(endpoint.error());
  json::Value request = json::Value::ordered_object();
  request.insert("authorizationCode", authorization_code);
  request.insert("state", state);
  request.insert("codeVerifier", code_verifier);
  // Built once outside the lambda: repeated attempts send the same text, and it stays alive while
  // curl reads it.
  const std::string body = json::to_string(request);
  return transport_->with_transient_retry([&]() -> AccountResult<DesktopSession> {
    return read_reply<DesktopSession>(transport_->require_status(
        transport_->send("POST", *endpoint, {"Accept: application/json", "Content-Type: application/json"}, &body),
        200));
  });
}

AccountResult<AccountSummary> AccountClient::get_account(std::string_view session_token) const {
  auto endpoint = api_endpoint("/v1/me");
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::vector<std::string> headers = {"Accept: application/json",
                                            "X-Desktop-Session: " + std::string(session_token)};
  return transport_->with_transient_retry([&]() -> AccountResult<AccountSummary> {
    return read_reply<AccountSummary>(
        transport_->require_status(transport_->send("GET", *endpoint, headers, nullptr), 200));
  });
}

// Success is a 204, so there is no record to read. It is not retried, which keeps sign-out from
// waiting through the delays.
AccountResult<void> AccountClient::revoke_session(std::string_view session_token) const {
  auto endpoint = api_endpoint("/v1/desktop/session");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto response = transport_->require_status(
      transport_->send("DELETE", *endpoint,
                       {"Accept: application/json", "X-Desktop-Session: " + std::string(session_token)}, nullptr),
      204);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace ostrel::account
