/*
 * Carries sync requests to the cloud service over libcurl and turns each answer into a typed value
 * or a classified TransportError. A request method builds path and query, exchange() makes one
 * HTTP round trip under the provider's session, and decode() reads a 2xx body or hands the error
 * envelope to classify_api_error(). The curl callbacks fill the Reply while the transfer runs, its
 * body bounded by a byte cap. The session generation noted in exchange() travels in the Reply, so
 * that decode() can tell whether a refusal concerns the session still in use. create() comes
 * first: it checks the base URL and initialises libcurl.
 */
#include "ostrel/sync/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "free_memory.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::sync {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State that collect() keeps between its calls for one transfer. The body is borrowed, so the
// string it points to must outlive curl_easy_perform().
struct ReplySink {
  std::string* body;
  std::size_t cap;
  CURL* easy = nullptr;
  // Set when collect() itself stops the transfer; exchange() needs it to tell a reply past the cap
  // from a broken connection, as curl reports both as a failed transfer.
  bool over = false;
  bool sized = false;
};

// A reply from which the heap's free pages are handed back once its text has gone.
constexpr std::size_t kLargeReplyBytes = 1u << 20;

// What is read of a reply that declares a length past the cap: enough to name its first
// change or item, not the cap's worth of a body that is thrown away.
constexpr std::size_t kCutReplyPrefixBytes = 64u << 10;

// The curl write callback, called once per piece of body. Returning fewer bytes than were offered
// makes curl abort the transfer, which is how the cap is enforced. A body of exactly the cap still
// passes: with a cap of 100 and 60 bytes held, a piece of 40 is taken whole, while one of 41
// leaves 40 of its bytes and ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<ReplySink*>(out);
  // Room for the length the reply declares, within the cap, made once: a large body is not
  // copied again at each growth of its text.
  if (!sink->sized) {
    sink->sized = true;
    // Stays -1 when the reply declares no length, as with a chunked body; then nothing is reserved
    // and the cap is left as it was.
    curl_off_t length = -1;
    if (sink->easy != nullptr &&
        curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      if (static_cast<std::uint64_t>(length) <= sink->cap)
        sink->body->reserve(static_cast<std::size_t>(length));
      else
        sink->cap = std::min(sink->cap, kCutReplyPrefixBytes);
    }
  }
  // A reply past the cap is cut off there: the transfer stops with what fitted kept.
  const std::size_t room = sink->cap - sink->body->size();
  if (size * count > room) {
    sink->body->append(data, room);
    sink->over = true;
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

// The reply's header values that the transport reads.
struct ReplyHeaders {
  // An absent value means that the header line did not come; when a line comes more than once, the
  // last one stands.
  std::optional<std::string> retry_after;
  std::optional<std::string> date;
};

// Keeps the values of the Retry-After and Date header lines.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* headers = static_cast<ReplyHeaders*>(out);
  std::string_view line(data, size * count);
  // The name passed in includes its colon, so "Date: x" matches "date:" but a header whose name
  // merely starts with "date" does not. The value is copied because curl's buffer holds the line
  // just for the length of the call.
  auto value_of = [line](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() || !core::text::ascii_iequals(line.substr(0, name.size()), name))
      return std::nullopt;
    return std::string(core::text::trim(line.substr(name.size())));
  };
  if (auto v = value_of("retry-after:")) headers->retry_after = std::move(v);
  if (auto v = value_of("date:")) headers->date = std::move(v);
  return size * count;
}

// The string value of the first `"name": "..."` in `text` at or after `from`; none when the
// text breaks off before the value ends.
std::optional<std::string> string_member(std::string_view text, std::string_view name, std::size_t from) {
  const std::string key = "\"" + std::string(name) + "\"";
  for (std::size_t at = text.find(key, from); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // The quoted name may also turn up as a value, as in "kind":"entityId"; without a colon after
    // it the search goes on to the next match. A member whose value is not a string is passed over
    // in the same way.
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    std::string out;
    for (++i; i < text.size(); ++i) {
      if (text[i] == '"') return out;
      if (text[i] == '\\') return std::nullopt;  // escaped ids are not read back from a cut reply
      out += text[i];
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The entity of the first change or item of a reply cut at the cap, from the part that came:
// the first entityType and entityId after the list's key.
void name_first_entity(std::string_view prefix, RemoteSyncProblem& p) {
  std::size_t list = prefix.find("\"changes\"");
  if (list == std::string_view::npos) list = prefix.find("\"items\"");
  if (list == std::string_view::npos) return;
  p.entity_type = string_member(prefix, "entityType", list);
  p.entity_id = string_member(prefix, "entityId", list);
  // The name, when the payload was written with it first (as this program writes it).
  const std::size_t payload = prefix.find("\"payload\"", list);
  if (payload == std::string_view::npos) return;
  // 9 is the length of "payload" with its two quotes, so i now stands just past the key.
  std::size_t i = payload + 9;
  auto skip = [&] {
    while (i < prefix.size() && (prefix[i] == ' ' || prefix[i] == '\t' || prefix[i] == '\n' || prefix[i] == '\r')) ++i;
  };
  // Steps over the colon and the opening brace with white space allowed before each. A payload
  // that is null or not an object ends the search here, without a name.
  for (char expected : {':', '{'}) {
    skip();
    if (i >= prefix.size() || prefix[i] != expected) return;
    ++i;
  }
  skip();
  for (std::string_view key : {"name", "key"}) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    // Looks just at the payload's first member, where write_payload() puts "name" or "key".
    // Searching further could pick up a "name" nested deeper in the payload.
    if (prefix.substr(i, quoted.size()) == quoted) {
      p.entity_name = string_member(prefix, key, i);
      return;
    }
  }
}

// Decodes one character at a time, so that white space outside ASCII is found as well as blanks
// and tabs.
bool contains_white_space(std::string_view s) {
  while (!s.empty()) {
    auto d = core::text::decode_front(s);
    if (core::text::is_white_space(d.ch)) return true;
    s.remove_prefix(d.length);
  }
  return false;
}

bool is_loopback(const core::url::Host& host) {
  using core::url::HostKind;
  if (host.kind == HostKind::Ipv4) return (host.ipv4 >> 24) == 127;
  if (host.kind == HostKind::Ipv6) return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return host.kind == HostKind::Domain && host.text == "localhost";
}

// A header value may not hold control bytes other than the tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  return true;
}

// One path segment: everything outside the unreserved set percent-encoded.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 128 up would be negative and the
  // shift below would give an index outside kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes)
    if (code == c) return true;
  return false;
}

TransportError remote(RemoteSyncProblem problem) { return TransportError{TransportError::Remote{std::move(problem)}}; }

TransportError failure(SyncError code) { return TransportError{TransportError::Failure{code}}; }

}  // namespace

// What one exchange brought back.
struct HttpSyncTransport::Reply {
  std::uint16_t status = 0;
  std::string body;
  ReplyHeaders headers;
  // The generation of the session that the request was sent with, which may no longer be the
  // provider's current one by the time the reply is read.
  std::uint64_t generation = 0;
};

// Refuses a token that is blank or has white space anywhere in it, while an account id may contain
// inner white space as long as it is not blank. Control bytes in the token are not looked for here
// but in exchange(), before the header is built.
SyncResult<DesktopSessionCredential> DesktopSessionCredential::create(std::string session_token, std::string account_id,
                                                                      std::uint64_t generation) {
  if (core::text::is_blank(session_token) || contains_white_space(session_token) || core::text::is_blank(account_id))
    return sync_fail(SyncError::Unauthorized);
  return DesktopSessionCredential(std::move(session_token), std::move(account_id), generation);
}

// The pointer leads into this error's own value, so it is valid only while the error lives and is
// neither moved from nor assigned to. A Failure carries no remote problem and gives null.
const RemoteSyncProblem* TransportError::problem() const noexcept {
  if (const auto* r = std::get_if<Remote>(&value)) return &r->problem;
  if (const auto* c = std::get_if<RemoteConflict>(&value)) return &c->problem;
  return nullptr;
}

SyncError TransportError::sync_error() const noexcept {
  if (const auto* f = std::get_if<Failure>(&value)) return f->code;
  if (std::holds_alternative<RemoteConflict>(value)) return SyncError::Conflict;
  // Relies on Remote being the one alternative left. If the variant gained another, std::get would
  // throw here and, inside a noexcept function, end the process.
  return std::get<Remote>(value).problem.sync_error();
}

// Builds the error for an exchange that brought no usable reply. A failed push becomes
// OutcomeUnknown because the server may have applied the operations before the connection broke;
// the other phases become Transient. The status is set when the reply's head had already arrived.
TransportError wire_failure(std::string code, SyncPhase phase, std::optional<std::uint16_t> status) {
  RemoteSyncProblem p;
  p.kind = phase == SyncPhase::Push ? RemoteProblemKind::OutcomeUnknown : RemoteProblemKind::Transient;
  p.code = std::move(code);
  p.http_status = status;
  p.phase = phase;
  return remote(std::move(p));
}

// Accepts both forms of the header, a number of seconds or an HTTP date, and gives a wait from 0
// to kMaxRetryAfterSeconds. With now_unix at 1000, a date that stands for 1060 gives 60 and one
// that stands for 900 gives 0. Empty or unreadable text gives none.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_unix) {
  value = core::text::trim(value);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  bool digits = true;
  for (char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Limited after each digit and not once at the end, so a very long run of digits settles at
    // the maximum instead of overflowing.
    seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  if (!digits) {
    // An HTTP date starts with its day name.
    const char first = value.front();
    // A value such as "-5" or "1.5" has a character that is no digit and does not start with a
    // letter, so it is dropped here before curl_getdate() can try to read it as a date.
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return std::nullopt;
    const std::string text(value);
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    seconds = std::clamp<std::int64_t>(static_cast<std::int64_t>(at) - now_unix, 0, kMaxRetryAfterSeconds);
  }
  return seconds;
}

// Takes the server's own clock when the reply carries a readable Date. A Retry-After date is then
// measured against the clock that wrote it, and a local clock running ten minutes fast does not
// shorten the wait by ten minutes.
std::int64_t reply_now_unix(const std::optional<std::string>& date, std::int64_t local_now_unix) {
  if (!date || date->empty()) return local_now_unix;
  const char first = date->front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return local_now_unix;
  const std::time_t at = curl_getdate(date->c_str(), nullptr);
  return at == -1 ? local_now_unix : static_cast<std::int64_t>(at);
}

// Only a Remote error counts, as that is the form in which exchange() reports a cut reply.
bool reply_too_large(const TransportError& error) noexcept {
  const RemoteSyncProblem* p = error.problem();
  return p != nullptr && std::holds_alternative<TransportError::Remote>(error.value) && p->code == kReplyTooLarge;
}

// Changes the kind and keeps code, status and entity fields, so the problem can still name what
// was too large. An error that is not Remote comes back unchanged.
TransportError reply_too_large_for_one(TransportError error) {
  if (auto* r = std::get_if<TransportError::Remote>(&error.value)) r->problem.kind = RemoteProblemKind::InvalidResponse;
  return error;
}

// Turns a status and, where the body could be read, the server's error detail into one problem.
// Without a detail the status alone decides, so a 503 with an HTML page becomes Transient with
// "server_error". With one, the tests below run from top to bottom and the first match wins, so
// their order is part of the result.
TransportError classify_api_error(std::uint16_t status, SyncPhase phase, const std::optional<ApiErrorDetail>& detail) {
  using K = RemoteProblemKind;
  RemoteSyncProblem p;
  p.http_status = status;
  p.phase = phase;
  if (!detail) {
    if (status == 401) {
      p.kind = K::Unauthorized, p.code = "unauthorized";
    } else if (status == 429) {
      p.kind = K::Transient, p.code = "rate_limited";
    } else if (status >= 500 && status <= 599) {
      p.kind = K::Transient, p.code = "server_error";
    } else {
      p.kind = K::InvalidResponse, p.code = "invalid_api_response";
    }
    return remote(std::move(p));
  }
  if (auto id = core::text::trim(detail->request_id); !id.empty()) p.request_id = std::string(id);
  // A detail without a code cannot be classified, so it counts as an invalid response whatever the
  // status is.
  if (core::text::is_blank(detail->code)) {
    p.kind = K::InvalidResponse, p.code = "invalid_api_response";
    return remote(std::move(p));
  }
  const std::string& code = detail->code;
  p.code = code;
  std::optional<PermanentOperationDetails> operation;
  if (detail->details) operation = find_permanent_operation_details(*detail->details);
  if (operation) {
    p.operation_index = operation->operation_index;
    p.operation_id = operation->operation_id;
    p.entity_type = operation->entity_type;
    p.entity_id = operation->entity_id;
  }
  // The code that belongs to the single failed operation takes the place of the general one where
  // both exist. If the detail's code is "invalid_request" and its operation carries
  // "field_unsupported", the problem becomes CompatibilityWaiting and reports "field_unsupported".
  const std::string operation_code = operation && operation->error_code ? *operation->error_code : code;

  if (status == 401 || code == "unauthorized") {
    p.kind = K::Unauthorized;
  } else if (one_of(operation_code, {"field_unsupported", "feature_unsupported", "entity_type_unsupported",
                                     "protocol_version_unsupported", "payload_schema_version_unsupported"})) {
    p.kind = K::CompatibilityWaiting, p.code = operation_code;
  } else if (code == "snapshot_required") {
    p.kind = K::SnapshotRequired;
  } else if (code == "base_version_conflict") {
    // A conflict is reported as such only when its details can be read, since RemoteConflict has
    // to carry them; otherwise the reply counts as invalid.
    if (auto conflict = detail->conflict_details()) {
      p.kind = K::Conflict;
      return TransportError{TransportError::RemoteConflict{std::move(p), std::move(*conflict)}};
    }
    p.kind = K::InvalidResponse;
  } else if (status == 404 || one_of(code, {"not_found", "sync_workspace_deleted", "sync_workspace_not_found"})) {
    // Tested before the 429 and 5xx branch, so a code that says the workspace is gone is not
    // answered with a retry even if the status is in the 500s.
    p.kind = K::NotFound;
  } else if (status == 429 || (status >= 500 && status <= 599)) {
    p.kind = K::Transient;
  } else if (one_of(operation_code, {"operation_id_reuse", "invalid_sync_entity", "invalid_parent_entity",
                                     "secret_value_not_allowed"}) ||
             (operation && one_of(operation_code, {"request_too_large", "payload_too_large"}))) {
    p.kind = K::OperationRejected, p.code = operation_code;
  } else {
    p.kind = K::RequestRejected;
  }
  return remote(std::move(p));
}

// Validates the base URL before a transport exists, including that it carries no user name or
// password. The provider is used later without a null check, so it must not be null.
SyncResult<std::shared_ptr<HttpSyncTransport>> HttpSyncTransport::create(
    std::string_view base_url, std::shared_ptr<DesktopSessionProvider> provider, HttpSyncTransportOptions options) {
  auto url = core::url::Url::parse(base_url);
  if (!url || url->has_opaque_path() || !url->host() || url->host()->kind == core::url::HostKind::Empty ||
      !url->username().empty() || !url->password().empty())
    return sync_fail(SyncError::InvalidData);
  // https only; plain http only to a loopback host under the test setting. A redirect is
  // never followed, so the session header reaches no other origin.
  const bool https = url->scheme() == "https";
  const bool loopback_http = options.allow_loopback_http && url->scheme() == "http" && is_loopback(*url->host());
  if (!https && !loopback_http) return sync_fail(SyncError::InvalidData);
  // Every request path is resolved directly under the root of the host.
  auto root = core::url::Url::parse("/", &*url);
  if (!root) return sync_fail(SyncError::InvalidData);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return sync_fail(SyncError::TransportFailed);
  return std::make_shared<HttpSyncTransport>(std::move(*root), std::move(provider), std::move(options));
}

// Makes one attempt and gives a Reply for any HTTP status, 4xx and 5xx included; judging the
// status is left to decode(). An error here means that no complete reply came. When no cap is
// given, max_reply_bytes applies.
TransportResult<HttpSyncTransport::Reply> HttpSyncTransport::exchange(const char* method, std::string_view path,
                                                                      const core::url::QueryPairs& query,
                                                                      const std::optional<json::Value>& body,
                                                                      SyncPhase phase, std::optional<std::size_t> cap) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto url = core::url::Url::parse(path, &base_);
  if (!url) return std::unexpected(failure(SyncError::InvalidData));
  if (!query.empty()) url->replace_query_pairs(query);

  // The session is asked for anew on each exchange, so a renewed one is picked up. TransportFailed
  // is passed on as it is, because it does not mean that the session was refused; other errors
  // become Unauthorized.
  auto credential = provider_->session_for_cloud_sync();
  if (!credential)
    return std::unexpected(failure(credential.error() == SyncError::TransportFailed ? SyncError::TransportFailed
                                                                                    : SyncError::Unauthorized));
  Reply reply;
  reply.generation = credential->generation();
  if (!valid_header_value(credential->session_token())) return std::unexpected(wire_failure("request_failed", phase));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(wire_failure("request_failed", phase));
  const std::string session_header = "X-Desktop-Session: " + credential->session_token();
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, session_header.c_str()));
  // A header name with nothing after the colon tells curl not to send that header. Without this
  // line curl could send "Expect: 100-continue" with a larger body and wait for an answer before
  // sending it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::string text;
  if (body) {
    text = encode_wire(*body);
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  }
  const std::string target = url->href();
  CURL* h = easy.get();
  // The sink, the header list, the reply and the text are all used by curl through plain pointers,
  // so they have to stay in place until curl_easy_perform() returns.
  ReplySink sink{&reply.body, cap.value_or(options_.max_reply_bytes), h};
  bool ok =
      headers && curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_loopback_http ? "https,http" : "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers) == CURLE_OK;
  if (ok && body) {
    // CURLOPT_POSTFIELDS does not copy the text, which is why it is declared outside the block
    // that fills it. The size is given so that curl does not measure the text up to a zero byte.
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size())) == CURLE_OK;
  }
  if (ok && !options_.ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(wire_failure("request_failed", phase));

  const CURLcode done = curl_easy_perform(h);
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (done != CURLE_OK) {
    // Has to come before the status test below: a reply cut at the cap also has a status, and
    // would otherwise be reported as interrupted.
    if (sink.over) {
      TransportError error = wire_failure(std::string(kReplyTooLarge), phase,
                                          status > 0 ? std::optional<std::uint16_t>(status) : std::nullopt);
      name_first_entity(reply.body, std::get<TransportError::Remote>(error.value).problem);
      return std::unexpected(std::move(error));
    }
    // Once the reply's head has come, what failed was the reading of its body.
    if (status > 0)
      return std::unexpected(wire_failure("response_body_interrupted", phase, static_cast<std::uint16_t>(status)));
    if (done == CURLE_OPERATION_TIMEDOUT) return std::unexpected(wire_failure("request_timeout", phase));
    if (done == CURLE_COULDNT_CONNECT || done == CURLE_COULDNT_RESOLVE_HOST || done == CURLE_COULDNT_RESOLVE_PROXY)
      return std::unexpected(wire_failure("connection_failed", phase));
    return std::unexpected(wire_failure("request_failed", phase));
  }
  reply.status = static_cast<std::uint16_t>(status);
  return reply;
}

// Shared last step of the request methods. An error from exchange() passes through untouched, a
// 2xx body is read as T, and any other status becomes an error. Redirects are not followed, so a
// 3xx also takes the error path.
template <class T>
TransportResult<T> HttpSyncTransport::decode(TransportResult<Reply> reply, SyncPhase phase) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) {
    // The body's text goes once its value is read: a large change is not held three times.
    auto value = decode_json_body(reply->body);
    // The size is noted before the swap, which leaves the body empty and gives up its buffer;
    // clear() would keep the memory.
    const bool large = reply->body.size() >= kLargeReplyBytes;
    std::string().swap(reply->body);
    if (large) detail::release_free_memory();
    // Starts out as an error, so a body that is not JSON and one that does not fit T end in the
    // same "invalid_api_response".
    json::ReadResult<T> record = std::unexpected(json::Error{});
    if (value) record = json::read_as<T>(*value);
    if (!record) {
      RemoteSyncProblem p;
      p.kind = RemoteProblemKind::InvalidResponse;
      p.code = "invalid_api_response";
      p.http_status = reply->status;
      p.phase = phase;
      return std::unexpected(remote(std::move(p)));
    }
    return std::move(*record);
  }
  std::optional<ApiErrorDetail> detail;
  if (auto envelope = read_api_error_envelope(reply->body)) detail = std::move(envelope->error);
  TransportError error = classify_api_error(reply->status, phase, detail);
  // The requested wait is read for 429 and 503 alone; with another status the header is ignored.
  if (reply->headers.retry_after && (reply->status == 429 || reply->status == 503)) {
    RemoteSyncProblem* asked = nullptr;
    if (auto* r = std::get_if<TransportError::Remote>(&error.value)) asked = &r->problem;
    if (auto* c = std::get_if<TransportError::RemoteConflict>(&error.value)) asked = &c->problem;
    if (asked)
      asked->retry_after_seconds =
          parse_retry_after(*reply->headers.retry_after, reply_now_unix(reply->headers.date, std::time(nullptr)));
  }
  const RemoteSyncProblem* problem = error.problem();
  // Only a refusal of the credential still current retires it.
  if (problem && problem->kind == RemoteProblemKind::Unauthorized && provider_->generation() == reply->generation)
    provider_->invalidate_cloud_sync(reply->generation);
  return std::unexpected(std::move(error));
}

// Asks the provider alone and sends nothing, so success does not show that the server accepts the
// session.
TransportResult<SyncAccountContext> HttpSyncTransport::account_context() {
  auto credential = provider_->session_for_cloud_sync();
  if (!credential)
    return std::unexpected(failure(credential.error() == SyncError::TransportFailed ? SyncError::TransportFailed
                                                                                    : SyncError::Unauthorized));
  return SyncAccountContext{credential->account_id(), credential->generation()};
}

std::uint64_t HttpSyncTransport::account_generation() { return provider_->generation(); }

TransportResult<ProtocolDeclaration> HttpSyncTransport::protocol() {
  return decode<ProtocolDeclaration>(exchange("GET", "v1/sync/protocol", {}, std::nullopt, SyncPhase::Protocol),
                                     SyncPhase::Protocol);
}

TransportResult<std::vector<CloudWorkspace>> HttpSyncTransport::list_workspaces() {
  auto list = decode<WorkspaceListResponse>(
      exchange("GET", "v1/sync/workspaces", {{"protocolVersion", std::to_string(kTransportProtocolVersion)}},
               std::nullopt, SyncPhase::ListWorkspaces),
      SyncPhase::ListWorkspaces);
  if (!list) return std::unexpected(std::move(list.error()));
  // The version is checked again in the reply, so a list written under another protocol version is
  // refused even though it could be read.
  if (list->protocol_version != kTransportProtocolVersion)
    return std::unexpected(failure(SyncError::ProtocolIncompatible));
  return std::move(list->workspaces);
}

TransportResult<CloudWorkspace> HttpSyncTransport::create_workspace(std::string_view root_entity_id) {
  CreateCloudWorkspaceRequest request;
  request.protocol_version = kTransportProtocolVersion;
  request.root_entity_id = std::string(root_entity_id);
  return decode<CloudWorkspace>(
      exchange("POST", "v1/sync/workspaces", {}, to_json(request), SyncPhase::CreateWorkspace),
      SyncPhase::CreateWorkspace);
}

// Sends the request once and never repeats it here. After a broken exchange the caller gets
// OutcomeUnknown and cannot assume that nothing was applied.
TransportResult<PushResponse> HttpSyncTransport::push(std::string_view cloud_workspace_id, const PushRequest& request) {
  const std::string path = "v1/sync/workspaces/" + path_segment(cloud_workspace_id) + "/push";
  return decode<PushResponse>(exchange("POST", path, {}, to_json(request), SyncPhase::Push), SyncPhase::Push);
}

TransportResult<ChangesPage> HttpSyncTransport::changes(std::string_view cloud_workspace_id, std::int64_t after_cursor,
                                                        std::uint64_t limit) {
  const std::string path = "v1/sync/workspaces/" + path_segment(cloud_workspace_id) + "/changes";
  const core::url::QueryPairs query = {{"protocolVersion", std::to_string(kTransportProtocolVersion)},
                                       {"afterCursor", std::to_string(after_cursor)},
                                       {"limit", std::to_string(limit)}};
  auto reply = exchange("GET", path, query, std::nullopt, SyncPhase::Changes);
  // One change asked for and still past the cap: read whole, within the bound on memory.
  if (!reply && limit == 1 && reply_too_large(reply.error()) &&
      options_.max_whole_reply_bytes > options_.max_reply_bytes)
    reply = exchange("GET", path, query, std::nullopt, SyncPhase::Changes, options_.max_whole_reply_bytes);
  return decode<ChangesPage>(std::move(reply), SyncPhase::Changes);
}

// Uses the larger cap from the first attempt, unlike changes(). Optional arguments that are absent
// are left out of the query altogether, not sent empty.
TransportResult<SnapshotPage> HttpSyncTransport::snapshot(std::string_view cloud_workspace_id,
                                                          std::optional<std::int64_t> at_cursor,
                                                          std::optional<std::string_view> page_token,
                                                          std::optional<std::uint64_t> limit) {
  const std::string path = "v1/sync/workspaces/" + path_segment(cloud_workspace_id) + "/snapshot";
  core::url::QueryPairs query = {{"protocolVersion", std::to_string(kTransportProtocolVersion)}};
  if (at_cursor) query.emplace_back("atCursor", std::to_string(*at_cursor));
  if (page_token) query.emplace_back("pageToken", std::string(*page_token));
  if (limit) query.emplace_back("limit", std::to_string(*limit));
  return decode<SnapshotPage>(
      exchange("GET", path, query, std::nullopt, SyncPhase::Snapshot, options_.max_whole_reply_bytes),
      SyncPhase::Snapshot);
}

}  // namespace ostrel::sync
