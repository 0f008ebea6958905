/*
 * Sends one JSON payload as an HTTPS POST through libcurl and reduces the whole exchange to
 * accepted or not accepted. Each send builds its own handle, header list and body, so calls share
 * only the options, which do not change after construction. Setup, connection, certificate,
 * timeout and status failures all come back as the same false.
 */
#include <curl/curl.h>

#include <memory>

#include "ostrel/telemetry/telemetry.hpp"

namespace ostrel::telemetry {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Reports every byte as handled, because libcurl aborts a transfer when the callback returns less.
// Without a callback libcurl would write the response to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

class HttpTransport final : public TelemetryTransport {
 public:
  explicit HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {}

  bool send(std::string_view endpoint, const core::json::Value& payload) override {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return false;
    // A string_view need not end in a null character, and libcurl wants a C string.
    const std::string url(endpoint);
    // libcurl keeps only a pointer to the post data, so body has to live until curl_easy_perform
    // returns. The same goes for the header list.
    const std::string body = core::json::to_string(payload);
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue" pause and no header of our own beyond the content type.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    CURL* h = easy.get();
    // The chain stops at the first option libcurl refuses, and then nothing is sent, so no request
    // goes out with a restriction missing. The casts matter because curl_easy_setopt is variadic
    // and reads exactly a long or a curl_off_t.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) ==
                  CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr) == CURLE_OK;
    if (ok && !options_.ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK;
    if (!ok || curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    // A 204 counts as accepted; a 302 ends here as a failure, since the redirect is not followed.
    return status >= 200 && status <= 299;
  }

 private:
  HttpTransportOptions options_;
};

}  // namespace

std::shared_ptr<TelemetryTransport> http_transport(HttpTransportOptions options) {
  return std::make_shared<HttpTransport>(std::move(options));
}

}  // namespace ostrel::telemetry
