/*
 * Sends an HTTP request through libcurl and follows redirects itself, one transfer per hop.
 * HttpClient::execute keeps the URL, method, headers and body of the next hop, while run_hop sets
 * up a curl handle, drives it until it ends or is cancelled, and lets the callbacks fill a Hop.
 * The Shared state of a client holds what outlives a transfer: the curl share with its locks, the
 * certificate store and the idle handles. Handles must be freed before the share, and execute must
 * not be running when the client is destroyed. One deadline spans all hops of a request.
 */
#include "ostrel/http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http::client {

using core::url::Url;

// Returns the bytes copied, with 0 for an offset at or past the end. That first test also keeps
// the subtraction below from wrapping. With 10 bytes of text, offset 8 and length 4, two bytes are
// copied.
std::optional<std::size_t> TextBody::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  if (offset >= text_.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(length, text_.size() - offset);
  std::memcpy(buffer, text_.data() + offset, n);
  return n;
}

// ---------------------------------------------------------------- proxies

namespace {

// The upper-case name wins, and a variable set to an empty string counts as not set, so the
// lower-case one is still tried.
std::optional<std::string> env_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

bool ipv4_in_network(std::uint32_t address, std::string_view entry) {
  std::size_t slash = entry.find('/');
  auto network = core::url::parse_ipv4(entry.substr(0, slash));
  if (!network) return false;
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view bits = entry.substr(slash + 1);
    // One or two digits only, so std::stoul cannot throw on what is left.
    if (bits.empty() || bits.size() > 2 || !std::ranges::all_of(bits, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
    if (prefix > 32) return false;
  }
  // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined. Both sides are
  // masked below, so host bits written in the entry do not matter.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (*network & mask);
}

// NO_PROXY entries: "*", IPv4 addresses and networks, IPv6 addresses, and domains that match
// themselves and their subdomains (a leading '.' is ignored).
bool bypasses_proxy(const Url& target, std::string_view no_proxy) {
  const auto& host = target.host();
  if (!host) return false;
  std::size_t start = 0;
  // start may equal the size after a trailing comma; substr then gives an empty entry, which is
  // skipped.
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string_view entry =
        text::trim(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (host->kind == core::url::HostKind::Ipv4) {
        if (ipv4_in_network(host->ipv4, entry)) return true;
      } else if (host->kind == core::url::HostKind::Ipv6) {
        std::string_view bare = entry;
        // IPv6 entries are accepted with or without the brackets used in URLs.
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (auto v6 = core::url::parse_ipv6(bare); v6 && *v6 == host->ipv6) return true;
      } else {
        std::string domain = text::ascii_lower(entry);
        if (domain.starts_with('.')) domain.erase(0, 1);
        std::string name = text::ascii_lower(host->text);
        // A suffix counts only at a label boundary. For example.com, the host api.example.com
        // matches because the character at 15 - 11 - 1 = 3 is a dot, while notexample.com does
        // not.
        if (!domain.empty() && (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                                                   name[name.size() - domain.size() - 1] == '.'))) {
          return true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// Picks the variable by the scheme of the target, then falls back to ALL_PROXY. A nullopt means a
// direct connection, either because no proxy is set or because NO_PROXY covers the host.
std::optional<std::string> proxy_for(const Url& target) {
  std::optional<std::string> proxy =
      target.scheme() == "https" ? env_value("HTTPS_PROXY", "https_proxy") : env_value("HTTP_PROXY", "http_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY", "all_proxy");
  if (!proxy) return std::nullopt;
  if (auto no_proxy = env_value("NO_PROXY", "no_proxy"); no_proxy && bypasses_proxy(target, *no_proxy)) {
    return std::nullopt;
  }
  // A proxy given without a scheme, such as proxy:3128, is taken as an HTTP proxy.
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return proxy;
}

// ---------------------------------------------------------------- the shared handle

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // The trusted authorities, read on the first TLS connection (a client that never speaks
  // TLS never reads the bundle) and then kept: every TLS connection of the client (proxies
  // included) verifies against this store instead of re-reading the bundle.
  std::string bundle;
  std::once_flag store_once;
  std::shared_ptr<X509_STORE> store;

  X509_STORE* trusted();

  static CURLcode use_store(CURL*, void* ssl_ctx, void* user) {
    // The set1 call takes a reference of its own, so freeing the TLS context leaves the client's
    // store alive.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Shared*>(user)->trusted());
    return CURLE_OK;
  }
  // One mutex for each kind of data in the share, indexed by curl's own enum.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access mode is ignored: std::mutex has no shared mode, so readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Transfer handles between transfers, each still on the share; freed before the share.
  std::mutex handles_mutex;
  // Guarded by handles_mutex. A pair stays together and is taken and returned as a unit.
  std::vector<std::pair<CURL*, CURLM*>> idle_handles;

  static void free_handles(CURL* easy, CURLM* multi) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

// The store of a bundle file, read once per process while any client uses it. A bundle that
// cannot be read gives an empty store: every TLS peer then fails to verify.
std::shared_ptr<X509_STORE> trusted_store(const std::string& bundle) {
  static std::mutex mutex;
  // Weak pointers let a store go when its last client does; the next client of that bundle then
  // reads the file again. While some client holds the store, changes to the file are not seen.
  static std::map<std::string, std::weak_ptr<X509_STORE>> stores;
  // Held during the load as well, so two clients starting with the same bundle do not both read
  // it.
  std::lock_guard lock(mutex);
  if (auto existing = stores[bundle].lock()) return existing;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (store) (void)X509_STORE_load_file(store.get(), bundle.c_str());
  stores[bundle] = store;
  return store;
}

}  // namespace

// May be reached from several transfers at once; call_once makes the others wait until the store
// is set.
X509_STORE* HttpClient::Shared::trusted() {
  std::call_once(store_once, [this] { store = trusted_store(bundle); });
  return store.get();
}

namespace {

// The static initializer runs once per process, and concurrent first callers wait for it, so curl
// is set up before the constructor makes its share.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool is_header(std::string_view name, std::string_view wanted) { return text::ascii_iequals(name, wanted); }

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return is_header(h.first, name); });
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::ranges::any_of(names, [&](std::string_view n) { return is_header(h.first, n); });
  });
}

std::uint16_t effective_port(const Url& url) {
  if (url.port()) return *url.port();
  return core::url::default_port(url.scheme()).value_or(0);
}

bool same_origin_host(const Url& a, const Url& b) {
  std::string ha = a.host() ? a.host()->serialize() : std::string();
  std::string hb = b.host() ? b.host()->serialize() : std::string();
  return ha == hb && effective_port(a) == effective_port(b);
}

// The codings that run_hop asks curl to undo, with x-gzip as the other name of gzip.
bool is_decoded_encoding(std::string_view value) {
  std::string v = text::ascii_lower(text::trim(value));
  return v == "gzip" || v == "deflate" || v == "br" || v == "x-gzip";
}

std::string strip_all(std::string text, const std::vector<std::string>& needles) {
  for (const auto& needle : needles) {
    // An empty needle would be found at every position and the text would grow without end.
    if (needle.empty()) continue;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
      text.replace(pos, needle.size(), "<url>");
      // Steps over the five characters of "<url>", so the search does not look inside the text
      // just inserted.
      pos += 5;
    }
  }
  return text;
}

// Connect covers name lookup, the TCP connection, TLS and the proxy. Cancelling and oversized
// responses do not get here, as run_hop reports them before it looks at the curl code.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return FailureKind::Connect;
    default:
      return FailureKind::Other;
  }
}

// One request of the redirect chain and what came back.
struct Hop {
  // Both pointers are borrowed from execute and must stay valid until the hop is done.
  const Request* request = nullptr;
  const Url* url = nullptr;
  std::string method;
  std::vector<Header> headers;
  std::shared_ptr<const BodySource> body;
  bool follow_redirects = true;
  std::uint64_t cap = kResponseBodyCap;

  // Response side.
  std::uint16_t status = 0;
  // Names are stored in lower case by on_header, which header_value relies on.
  std::vector<Header> raw_headers;
  bool headers_done = false;
  bool is_redirect = false;
  bool decoded = false;
  bool too_large = false;
  // Set when curl, and not the caller, asked for compression; only then does curl decode the body.
  bool asked_encoding = false;
  std::string body_text;
  std::uint64_t upload_offset = 0;
  bool upload_failed = false;
};

// Compares names exactly, so the wanted name must be in lower case. When a header is repeated, the
// first value is returned.
std::optional<std::string> header_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.first == name) return h.second;
  }
  return std::nullopt;
}

bool redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Settles what the response is before its body arrives: a redirect to follow, a decoded body, or
// one already known to be too large. on_body and execute act on these flags.
void end_of_headers(Hop& hop) {
  hop.headers_done = true;
  // A Location that does not parse is no redirect: the response is returned with its body.
  if (hop.follow_redirects && redirect_status(hop.status)) {
    auto location = header_value(hop.raw_headers, "location");
    hop.is_redirect = location && Url::parse(*location, hop.url).has_value();
  }
  if (hop.is_redirect) return;
  auto encoding = header_value(hop.raw_headers, "content-encoding");
  hop.decoded = hop.asked_encoding && encoding && is_decoded_encoding(*encoding);
  // In these cases Content-Length does not give the size of what on_body will receive: it counts
  // compressed bytes, or there is no body at all.
  if (hop.decoded || hop.method == "HEAD" || hop.status == 204 || hop.status == 304) return;
  if (auto length = header_value(hop.raw_headers, "content-length")) {
    std::string_view digits = text::trim(*length);
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
        (digits.size() > 19 || std::stoull(std::string(digits)) > hop.cap)) {
      hop.too_large = true;
    }
  }
  if (!hop.too_large) {
    if (auto length = header_value(hop.raw_headers, "content-length")) {
      std::string_view digits = text::trim(*length);
      if (!digits.empty() && digits.size() <= 19 &&
          std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        // The announced length is at most hop.cap at this point, which bounds the memory taken on
        // the server's word.
        hop.body_text.reserve(std::stoull(std::string(digits)));
      }
    }
  }
}

// curl passes one complete header line per call. Returning n goes on with the transfer, while any
// other count aborts it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t n = size * count;
  if (hop.headers_done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts afresh, so the headers of an interim 1xx response do not mix with
    // those of the final one.
    hop.raw_headers.clear();
    std::size_t space = line.find(' ');
    hop.status = 0;
    // Needs three characters after the space: in "HTTP/1.1 200" the space is at 8 and the length
    // is 12. Otherwise the status stays 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      if (std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
        hop.status = static_cast<std::uint16_t>(std::stoi(std::string(code)));
      }
    }
    return n;
  }
  if (line.empty()) {
    // The blank line after a 1xx response does not end the headers, because another status line
    // follows.
    if (hop.status >= 200) {
      end_of_headers(hop);
      // Aborts before any of the body is downloaded; run_hop finds too_large and reports that
      // instead of curl's write error.
      if (hop.too_large) return 0;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = text::ascii_lower(text::trim(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Grouped by name in the order of first appearance.
  auto last_of_name =
      std::find_if(hop.raw_headers.rbegin(), hop.raw_headers.rend(), [&](const Header& h) { return h.first == name; });
  if (last_of_name == hop.raw_headers.rend()) {
    hop.raw_headers.emplace_back(std::move(name), std::string(value));
  } else {
    // The base() of the reverse iterator points just past the last header of that name. With a, b
    // stored, a second a goes between them and gives a, a, b.
    hop.raw_headers.emplace(last_of_name.base(), std::move(name), std::string(value));
  }
  return n;
}

// Collects the body up to the cap. When curl decodes the response, the bytes counted here are the
// decoded ones, so a small compressed body cannot grow past the cap either.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t n = size * count;
  // The body of a redirect is consumed but dropped; claiming all bytes lets the transfer end
  // normally and the connection be reused.
  if (hop.is_redirect) return n;
  // The stored size never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 7
  // bytes held, 3 more are accepted and 4 are refused.
  if (n > hop.cap - hop.body_text.size()) {
    hop.too_large = true;
    return 0;
  }
  std::size_t needed = hop.body_text.size() + n;
  if (needed > hop.body_text.capacity()) {
    hop.body_text.reserve(
        std::min<std::uint64_t>(hop.cap, std::max<std::size_t>(needed, hop.body_text.capacity() * 2)));
  }
  hop.body_text.append(data, n);
  return n;
}

// A result of 0 tells curl that the body has ended, so a read failure needs its own path: it
// aborts and sets upload_failed for run_hop's message.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  auto n = hop.body->read_at(hop.upload_offset, buffer, size * count);
  if (!n) {
    hop.upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  hop.upload_offset += *n;
  return *n;
}

// Lets curl rewind the body when it has to send it again, for instance after a reused connection
// turned out to be closed. Only absolute positions are supported.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& hop = *static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  hop.upload_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl reads a timeout of 0 as no limit at all, so zero or less becomes 1 ms. The upper bound
// matters where long has 32 bits.
long clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  return static_cast<long>(std::min<std::int64_t>(ms.count(), LONG_MAX));
}

// A deadline this far away or further is no deadline at all.
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 100);

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  // The lock callbacks and their user pointer are set before any data is shared. That pointer is
  // the heap address of Shared, which does not change if the unique_ptr is moved.
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are pooled in the share, so a transfer can reuse one that was opened through
  // another handle.
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  shared_->bundle = options_.ca_bundle;
}

HttpClient::~HttpClient() {
  // Null when the state has been moved out of this client.
  if (!shared_) return;
  for (auto [easy, multi] : shared_->idle_handles) Shared::free_handles(easy, multi);
  shared_->idle_handles.clear();
  // Comes last: curl refuses to free a share that handles still use. The mutexes in Shared must
  // also still exist here, as curl may call the lock functions.
  if (shared_->share) curl_share_cleanup(shared_->share);
}

namespace {

// What stays the same for all hops of one execute call. The pointers are borrowed and last only as
// long as that call.
struct HopContext {
  CURLSH* share;
  HttpClient::Shared* shared;
  const ClientOptions* options;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const core::CancelToken* cancel;
};

// Borrows an idle easy and multi handle of the client for one transfer (or makes a pair when
// none is idle) and gives it back afterwards: making them, with the multi handle's wake-up
// socket pair, costs more than a small loopback exchange. Every transfer starts from
// curl_easy_reset, which leaves no option of the previous one (the engine keeps no cookies);
// the handles never leave their client, whose share holds its connections and TLS sessions.
class TransferHandles {
 public:
  explicit TransferHandles(HttpClient::Shared& shared) : shared_(shared) {
    {
      // The lock covers just the take from the list; resetting or creating handles happens after
      // it is released.
      std::lock_guard lock(shared.handles_mutex);
      if (!shared.idle_handles.empty()) {
        std::tie(easy_, multi_) = shared.idle_handles.back();
        shared.idle_handles.pop_back();
      }
    }
    if (easy_ != nullptr) {
      curl_easy_reset(easy_);
      return;
    }
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
  }
  ~TransferHandles() {
    // Only a complete pair goes back to the idle list. If one of the two could not be made, the
    // other is freed.
    if (easy_ != nullptr && multi_ != nullptr) {
      // No pointer into this transfer's state stays set on an idle handle.
      curl_easy_reset(easy_);
      std::lock_guard lock(shared_.handles_mutex);
      if (shared_.idle_handles.size() < kMaxIdle) {
        shared_.idle_handles.emplace_back(easy_, multi_);
        return;
      }
    }
    // Reached with the lock already released, when the idle list is full or the pair is
    // incomplete.
    HttpClient::Shared::free_handles(easy_, multi_);
  }
  // A copy would put the same pair on the idle list twice, and two transfers would then share it.
  TransferHandles(const TransferHandles&) = delete;
  TransferHandles& operator=(const TransferHandles&) = delete;

  CURL* easy() const noexcept { return easy_; }
  CURLM* multi() const noexcept { return multi_; }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  HttpClient::Shared& shared_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

// Performs one transfer and fills the response side of the hop. Success means that a response came
// back, whatever its status; redirects are left to execute.
std::expected<void, Failure> run_hop(Hop& hop, const HopContext& ctx) {
  using Clock = std::chrono::steady_clock;
  TransferHandles handles(*ctx.shared);
  if (handles.easy() == nullptr || handles.multi() == nullptr)
    return std::unexpected(Failure{FailureKind::Other, "failed to set up the HTTP transfer"});
  CURL* h = handles.easy();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string url_text = hop.url->serialize(true);

  curl_easy_setopt(h, CURLOPT_SHARE, ctx.share);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // execute follows redirects itself, because it has to change the method, body and headers
  // between hops.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which does not go together with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Sends /./ and /../ in the path as they stand instead of letting curl collapse them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Null paths keep curl from loading its default authorities; use_store supplies the store when
  // the TLS context is made.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpClient::Shared::use_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, ctx.shared);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  // Keeps the proxy's answer to CONNECT away from on_header, which would take it for the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  std::optional<std::string> proxy = proxy_for(*hop.url);
  // An empty string, unlike an unset option, also stops curl from reading the proxy variables
  // itself, so proxy_for alone decides.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // Leaving this unset or at 0 would apply curl's own limit of 300 seconds; this way the request's
  // deadline is what limits connecting.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));

  // If the caller sent an Accept-Encoding, the body is handed over as received and its headers are
  // left alone.
  hop.asked_encoding = !has_header(hop.headers, "accept-encoding");
  if (hop.asked_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      // Appending to a non-empty list returns the same head, so it must be released first: reset
      // would otherwise free the list it is about to hold. On failure the old list stays in place.
      list.reset(next);
    }
  };
  for (const auto& [name, value] : hop.headers) {
    // The body's framing is curl's alone: a length or transfer coding given with the headers
    // would let the body's tail be read as another request on a reused connection.
    if (is_header(name, "content-length") || is_header(name, "transfer-encoding")) continue;
    // "Name;" is curl's form of a header sent with an empty value.
    add_line(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with nothing after the colon removes a header curl would add by itself. Here that
  // avoids a wait for "100 Continue" before larger bodies.
  if (!has_header(hop.headers, "expect")) add_line("Expect:");
  // Without this, curl would label the body as form data.
  if (hop.body && !has_header(hop.headers, "content-type")) add_line("Content-Type:");
  // curl does not copy this list, so it has to live until the transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // Tells curl that no body follows; a HEAD sent merely as a custom method name would leave it
    // waiting for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method name. For a PUT with a body, the POST options below set how the
    // body is sent, while the request line still says PUT.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body && hop.method != "GET" && hop.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Knowing the size lets curl send a Content-Length. No post data is set, so the bytes come
    // from on_upload.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &hop);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
    // Earlier hops may have used up the time, in which case this one fails without touching the
    // network.
    if (left.count() <= 0) return std::unexpected(Failure{FailureKind::Timeout, "operation timed out"});
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(left));
  }

  CURLM* m = handles.multi();
  curl_multi_add_handle(m, h);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // The cancel may come from another thread, and curl_multi_wakeup is the one multi function
    // that may be called from there. The flag is tested at the top of the loop, so a cancel that
    // came before the registration is noticed too.
    core::CancelRegistration wake = ctx.cancel->on_cancel([m] { curl_multi_wakeup(m); });
    while (true) {
      if (ctx.cancel->is_cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        // Nothing is running any more, and the DONE message has given the transfer's result.
        break;
      }
      // A cancel wakes the poll at once.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // The callback is dropped while m still belongs to this transfer; later the handle may serve
    // another one or be freed.
    wake.reset();
  }
  // The easy handle must leave the multi handle before the pair goes back to the idle list or is
  // cleaned up.
  curl_multi_remove_handle(m, h);
  if (cancelled) return std::unexpected(Failure{FailureKind::Cancelled, "cancelled by user"});
  // Tested ahead of the curl code, because an abort by on_header or on_body shows up there as a
  // plain write error.
  if (hop.too_large) return std::unexpected(Failure{FailureKind::TooLarge, "API_RESPONSE_TOO_LARGE"});
  if (result != CURLE_OK) {
    if (hop.upload_failed) return std::unexpected(Failure{FailureKind::Other, "failed to read the request body"});
    std::string message = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(result));
    // curl's messages can quote the URL. The current one and the one the caller started from are
    // both replaced by "<url>".
    message = strip_all(std::move(message), {url_text, hop.url->serialize(), hop.request->url.serialize(true)});
    return std::unexpected(Failure{classify(result), std::move(message)});
  }
  // on_header does this only at a blank line after a status of 200 or more; in other cases the
  // flags are settled here.
  if (!hop.headers_done) end_of_headers(hop);
  return {};
}

}  // namespace

std::expected<Response, Failure> HttpClient::execute(const Request& request, const core::CancelToken& cancel) const {
  using Clock = std::chrono::steady_clock;
  HopContext ctx{shared_->share, shared_.get(), &options_, std::nullopt, &cancel};
  // A very long timeout means no deadline, which also keeps the addition to now() from
  // overflowing.
  if (request.timeout && *request.timeout < kFarFuture) ctx.deadline = Clock::now() + *request.timeout;

  // Working copies, since redirects change them while the caller's request stays as it was.
  Url current = request.url;
  std::string method = request.method;
  std::vector<Header> headers = request.headers;
  std::shared_ptr<const BodySource> body = request.body;

  for (int followed = 0;; ++followed) {
    // A new Hop for each round, so no status, header or body text carries over from the previous
    // response.
    Hop hop;
    hop.request = &request;
    hop.url = &current;
    hop.method = method;
    hop.headers = headers;
    hop.body = body;
    hop.cap = options_.body_cap;
    if (auto done = run_hop(hop, ctx); !done) return std::unexpected(std::move(done).error());

    if (!hop.is_redirect) {
      // curl has already decoded the body, so these two headers would describe bytes the caller
      // does not get.
      if (hop.decoded) remove_headers(hop.raw_headers, {"content-encoding", "content-length"});
      return Response{hop.status, std::move(hop.raw_headers), std::move(hop.body_text)};
    }
    // is_redirect is set only when a Location exists and parses against this same URL, so the
    // header can be dereferenced.
    auto next = Url::parse(*header_value(hop.raw_headers, "location"), &current);
    if (!next) return Response{hop.status, std::move(hop.raw_headers), std::move(hop.body_text)};
    // followed starts at 0, so kMaxRedirects redirects are followed and one more is an error.
    if (followed == kMaxRedirects) return std::unexpected(Failure{FailureKind::Other, "too many redirects"});
    if (next->scheme() != "http" && next->scheme() != "https") {
      return std::unexpected(Failure{FailureKind::Other, "redirect to a URL scheme other than http or https"});
    }

    // A POST answered with 302 goes on as a GET without a body, and a HEAD stays a HEAD. For 307
    // and 308 the method and body are sent again unchanged.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      body.reset();
      remove_headers(headers, {"transfer-encoding", "content-encoding", "content-type", "content-length"});
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    if (!same_origin_host(*next, current)) {
      // Removed from the working list for good: in a chain from a to b and back to a, the last
      // request goes without them as well.
      remove_headers(headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
    }
    // The Referer names the previous step only; none is sent from https to http.
    remove_headers(headers, {"referer"});
    if (!(current.scheme() == "https" && next->scheme() == "http")) {
      // Works on a copy, so that user name and password are left out of the Referer but stay in
      // current.
      Url referer = current;
      (void)referer.set_username("");
      (void)referer.set_password("");
      headers.emplace_back("Referer", referer.serialize(true));
    }
    // Last, because the host comparison and the Referer above still need the old URL.
    current = std::move(*next);
  }
}

}  // namespace ostrel::http::client
