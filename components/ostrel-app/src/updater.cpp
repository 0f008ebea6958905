/*
 * Finds, downloads, verifies and installs a new release. check() reads the channel's manifest and
 * returns an Update if its version is newer; download() stores that package beside the install
 * folder and returns it only after its size, signature, signed version and signed file name agree;
 * install() unpacks it into a staging folder and exchanges that with the install folder.
 * UpdateService runs these steps for the commands and keeps the offer found by the last successful
 * check, guarded by a mutex, so a check has to come before an installation.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "ostrel/app/update.hpp"
#include "ostrel/core/base64.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/url.hpp"

// Passed on to tar, which therefore runs with this process's environment.
extern char** environ;

namespace ostrel::app::update {

namespace fs = std::filesystem;

namespace {

// The deleters let unique_ptr release the C handles of curl and OpenSSL on every return path, of
// which the functions below have many.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The output is sized before decoding; malformed text gives none at either step.
std::optional<std::string> decode_base64(std::string_view text) {
  auto size = core::base64::decoded_size(text);
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  if (!core::base64::decode(text, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))) {
    return std::nullopt;
  }
  return out;
}

// Splits at '\n' and drops one '\r' before it: "a\r\nb\n" gives "a" and "b", with no empty line
// for the final break. The lines are views into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

DownloadFailure signature_failure(std::string text) { return {DownloadFailure::Kind::Signature, std::move(text)}; }

// Anything but a successful match is false, including a key that OpenSSL does not accept.
bool ed25519_verify(const std::string& public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes internally; it also takes the message in one call,
  // so the callers hold it whole in memory.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// Hashes the file in blocks of 64 KiB, so its size does not matter for memory. The result is the
// 64 raw bytes, not hex.
std::optional<std::string> blake2b512_of_file(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the end flag, yet still delivers bytes; hence
    // the count decides, not the stream's state.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  std::string digest(64, '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &n) != 1 || n != 64) {
    return std::nullopt;
  }
  return digest;
}

// Common settings of every request: https only, the system's or the given trust anchors.
bool base_options(CURL* h, const std::string& url, const UpdaterSettings& s, std::chrono::milliseconds timeout) {
  // The protocol limit is set for redirects as well, so a redirect cannot lead to plain http; at
  // most five are followed. NOSIGNAL keeps curl's timeouts from using signals, which matters in a
  // process with threads. Curl copies string options, so the temporary user agent may go away.
  return curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_USERAGENT, ("ostrel-updater/" + s.current_version).c_str()) == CURLE_OK &&
         (s.ca_file.empty() || curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str()) == CURLE_OK);
}

// Taking fewer bytes than offered makes curl abort the transfer with a write error. The limit is 4
// MiB.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A release manifest is small; a feed that sends more is refused.
  if (body->size() + size * count > (std::size_t{4} << 20)) return 0;
  body->append(data, size * count);
  return size * count;
}

// What write_package shares with download(). The pointers are borrowed and must stay valid until
// the transfer ends; the flags tell afterwards why it was cut short, which curl's own code would
// not.
struct DownloadState {
  int fd = -1;
  const ChunkCallback* on_chunk = nullptr;
  CURL* easy = nullptr;
  std::uint64_t limit = 0;  // the feed's size of the package
  std::uint64_t written = 0;
  bool write_failed = false;
  bool too_long = false;
  bool body_started = false;
};

// Curl's write callback: stores one chunk, then reports its length. Returning 0 for a chunk that
// has bytes ends the transfer.
std::size_t write_package(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const std::size_t n = size * count;
  st->body_started = true;
  // A body that runs past the feed's size ends the transfer here, before it is stored.
  if (n > st->limit - st->written) {
    st->too_long = true;
    return 0;
  }
  // `written` never passes `limit`, which keeps the subtraction in the test above from wrapping.
  st->written += n;
  std::size_t done = 0;
  // A write may take only part of the data; the loop goes on from there, and an interrupted call
  // is repeated.
  while (done < n) {
    const ssize_t w = ::write(st->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      st->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Curl leaves -1 here when the server declared no length, and the callback then gets no total.
  curl_off_t total = -1;
  curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  (*st->on_chunk)(n, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  return n;
}

// A new name beside the install tree.
fs::path beside(const fs::path& install_dir, std::string_view what) {
  // The parent folder is used because renaming works only within one file system. With
  // "/opt/ostrel" and "new" the name is "/opt/.ostrel-new-" and a UUID, so attempts do not
  // collide.
  std::string id = core::id::new_uuid_v4();
  return install_dir.parent_path() / ("." + install_dir.filename().string() + "-" + std::string(what) + "-" + id);
}

// The last segment of the URL's path: the package's file name.
std::string file_name_of(std::string_view url) {
  auto parsed = core::url::Url::parse(url);
  // Taking the path leaves out a query. A URL that cannot be parsed gives an empty name.
  const std::string path = parsed ? parsed->pathname() : std::string();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// AT_EACCESS asks for the effective user, the one whose rights apply to the later file operations.
bool writable(const fs::path& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0; }

// Whether `dir` holds the file `ostrel` and the file `ostrel-mcp`, and the first (in byte
// order) of its names that is not one of the install files as a regular file (links are not
// followed), if any.
struct TreeCheck {
  bool has_program = false;
  bool has_server = false;
  std::optional<std::string> foreign;
};
// Looks at the direct entries only. A folder that cannot be read, or fails halfway through, is an
// error rather than a partial result.
std::expected<TreeCheck, std::string> check_tree(const fs::path& dir) {
  TreeCheck out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool known = std::find(std::begin(kInstallFiles), std::end(kInstallFiles), name) != std::end(kInstallFiles);
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (!known || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) {
      // The smallest name is kept because directories are listed in no fixed order; the message
      // thus names the same file each time.
      if (!out.foreign || name < *out.foreign) out.foreign = name;
      continue;
    }
    if (name == "ostrel") out.has_program = true;
    if (name == "ostrel-mcp") out.has_server = true;
  }
  if (ec) return std::unexpected(ec.message());
  return out;
}

}  // namespace

// Gives the reason why this folder cannot be updated, or none when it can. It runs before the feed
// is asked and again right before installing, as the folder may have changed in between.
std::optional<std::string> install_folder_problem(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    return std::string("updates are not installed here: the folder of the running program cannot be found");
  }
  auto tree = check_tree(dir);
  if (!tree) return "updates are not installed here: " + quoted(dir) + " cannot be read: " + tree.error();
  if (tree->foreign) {
    return "updates are not installed here: " + quoted(dir) + " holds other files than Ostrel's (such as \"" +
           *tree->foreign +
           "\"), and an update replaces that whole folder. Install Ostrel into a folder of its own "
           "(cmake --install puts it into <prefix>/lib/ostrel) or update it the way it was installed";
  }
  if (!tree->has_program) return "updates are not installed here: " + quoted(dir) + " does not hold the program";
  // The parent counts too: the package and the staging folder are created there, and the exchange
  // renames entries in it. The folder itself must be writable so that its old files can be removed
  // afterwards.
  for (const fs::path& folder : {dir, dir.parent_path()}) {
    if (!writable(folder)) {
      return "updates are not installed here: you cannot write to " + quoted(folder) +
             ". If a package manager installed Ostrel, updates come from that package manager";
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The length is compared first so that the colon's index exists. Requiring the colon right
    // after the key keeps "version" from matching "versions:1".
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Checks the package against a minisign signature and returns the trusted comment, which is
// covered by a second signature. The public key arrives as base64 of the whole key file, whose own
// key line is base64 again, hence the two decodings. A package that cannot be read is reported as
// Other, not as a bad signature.
std::expected<std::string, DownloadFailure> verify_minisign(const fs::path& package, std::string_view signature_text,
                                                            std::string_view public_key_b64) {
  auto key_file = decode_base64(public_key_b64);
  if (!key_file) return std::unexpected(signature_failure("the public key is not valid base64"));
  auto key_lines = lines_of(*key_file);
  std::optional<std::string> key;
  for (auto line : key_lines) {
    // Only the first line that is neither empty nor a comment is taken as the key.
    if (line.starts_with("untrusted comment:") || line.empty()) continue;
    key = decode_base64(line);
    break;
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return std::unexpected(signature_failure("the public key is not a minisign Ed25519 key"));
  }

  auto lines = lines_of(signature_text);
  // The four lines are a comment, the signature, the trusted comment and the global signature. The
  // space after "trusted comment:" is part of the match because the text is later cut at 17, the
  // length of that prefix.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(signature_failure("the signature is not a minisign signature"));
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!sig || !global) return std::unexpected(signature_failure("the signature is not valid base64"));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the
  // bare 64.
  if (sig->size() != 74 || global->size() != 64) {
    return std::unexpected(signature_failure("the signature has the wrong length"));
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return std::unexpected(signature_failure("the signature algorithm is not supported"));
  }
  // Comparing the ids first tells a signature by another key apart from a damaged package.
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected(signature_failure("the signature was made with another key"));
  }
  const std::string public_key = key->substr(10, 32);
  const std::string_view signature = std::string_view(*sig).substr(10, 64);

  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself, which then has to be read
  // whole.
  std::optional<std::string> message = algorithm == "ED" ? blake2b512_of_file(package) : read_file(package);
  if (!message) return std::unexpected(DownloadFailure{DownloadFailure::Kind::Other, "the package cannot be read"});
  if (!ed25519_verify(public_key, signature, *message)) {
    return std::unexpected(signature_failure("the package signature does not match"));
  }
  // The global signature covers the package signature followed by the comment, so a comment taken
  // from another signature does not pass.
  const std::string trusted = std::string(signature) + std::string(lines[2].substr(17));
  if (!ed25519_verify(public_key, *global, trusted)) {
    return std::unexpected(signature_failure("the trusted comment signature does not match"));
  }
  return std::string(lines[2].substr(17));
}

// An error means the check could not be completed; an empty optional means there is nothing newer.
// Settings and folder are examined before the network, so an installation that cannot be updated
// sends no request.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  if (settings_.release_url.empty()) return std::unexpected(std::string(kNoReleaseFeed));
  if (settings_.public_key.empty()) return std::unexpected(std::string(kNoReleaseKey));
  if (auto problem = install_folder_problem(settings_.install_dir)) return std::unexpected(std::move(*problem));
  const std::string endpoint = settings_.release_url + "/" + settings_.channel + "/latest.json";
  if (!core::url::Url::parse(endpoint)) return std::unexpected("the release feed URL is invalid: " + endpoint);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the HTTP client cannot be created"));
  std::string body;
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  if (!base_options(easy.get(), endpoint, settings_, settings_.check_timeout) ||
      curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append_body) != CURLE_OK ||
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body) != CURLE_OK) {
    return std::unexpected(std::string("the HTTP client cannot be set up"));
  }
  if (CURLcode rc = curl_easy_perform(easy.get()); rc != CURLE_OK) {
    return std::unexpected(std::string("the release feed could not be fetched: ") + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Curl is not told to fail on HTTP errors here, so an error page arrives as a normal body and is
  // turned away by its status.
  if (status < 200 || status > 299) {
    return std::unexpected("the release feed answered with status " + std::to_string(status));
  }

  auto manifest = core::json::parse(body);
  if (!manifest || !manifest->is_object()) return std::unexpected(std::string("the release feed is not a JSON object"));
  auto text = [&](const core::json::Value& obj, std::string_view key) -> std::optional<std::string> {
    const core::json::Value* v = obj.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto version = text(*manifest, "version");
  if (!version) return std::unexpected(std::string("the release feed has no version"));
  // Decided before the package is looked at: a manifest for the running version is no error even
  // if it lists nothing for this platform.
  if (!is_newer_version(*version, settings_.current_version)) return std::optional<Update>{};
  const core::json::Value* platforms = manifest->find("platforms");
  const core::json::Value* target = platforms != nullptr && platforms->is_object() ? platforms->find(kTarget) : nullptr;
  if (target == nullptr || !target->is_object()) {
    return std::unexpected("the release has no package for " + std::string(kTarget));
  }
  auto url = text(*target, "url");
  auto signature = text(*target, "signature");
  const core::json::Value* size_value = target->find("size");
  const std::optional<std::uint64_t> size =
      size_value != nullptr && size_value->is_number() ? size_value->as_u64() : std::nullopt;
  // The size is required because download() uses it as the limit and as the exact length expected.
  if (!url || !signature || !size || *size == 0)
    return std::unexpected("the release's package for " + std::string(kTarget) + " is incomplete");
  auto parsed = core::url::Url::parse(*url);
  if (!parsed || parsed->scheme() != "https") return std::unexpected("the package URL is not an https URL: " + *url);
  // Date and notes may be missing; they are only shown.
  return std::optional<Update>(Update{*version, settings_.current_version, text(*manifest, "pub_date"),
                                      text(*manifest, "notes"), *url, *signature, *size});
}

// Returns the package only when the transfer and all checks on it have succeeded. `on_chunk` is
// called during the transfer, before anything is verified.
std::expected<Package, DownloadFailure> Updater::download(const Update& update, const ChunkCallback& on_chunk) const {
  auto fail = [](std::string text) {
    return std::unexpected(DownloadFailure{DownloadFailure::Kind::Other, std::move(text)});
  };
  // Repeats the test of check(), since the Update is handed in by the caller.
  if (!is_newer_version(update.version, settings_.current_version)) {
    return fail("version " + update.version + " is not newer than the running " + settings_.current_version);
  }
  const std::string too_long =
      "the package is longer than the release feed's " + std::to_string(update.size) + " bytes";
  const fs::path path = beside(settings_.install_dir, "package");
  auto created = core::working_file::WorkingFile::create(path, 0600);
  if (!created) return fail("the package file cannot be created: " + std::string(std::strerror(created.error())));
  // The descriptor now belongs to this function, which closes it by hand on both ways out.
  const int fd = created->release_fd();
  Package package(std::move(*created));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    ::close(fd);
    return fail("the HTTP client cannot be created");
  }
  DownloadState state{fd, &on_chunk, easy.get(), update.size};
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/octet-stream"));
  // FAILONERROR turns statuses of 400 and above into an error instead of storing the error page.
  // MAXFILESIZE refuses a declared length that is too large before the body starts; write_package
  // covers a length that was not declared.
  const bool set =
      base_options(easy.get(), update.url, settings_, settings_.download_timeout) &&
      curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(update.size)) == CURLE_OK &&
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &write_package) == CURLE_OK &&
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &state) == CURLE_OK;
  // A failed setup is given a curl code too, so it passes through the same close and the same
  // error handling below.
  const CURLcode rc = set ? curl_easy_perform(easy.get()) : CURLE_FAILED_INIT;
  const bool closed = ::close(fd) == 0;
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return fail("Download request failed with status: " + std::to_string(status));
  }
  // This and the write failure are tested before the general case, because when write_package
  // stops the transfer curl itself reports only a write error.
  if (state.too_long || rc == CURLE_FILESIZE_EXCEEDED) return fail(too_long);
  if (state.write_failed) return fail("the package file cannot be written: " + std::string(std::strerror(errno)));
  if (rc != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Once a success status and its headers are in, a failure is one of reading the body.
    const bool in_body = state.body_started || (status >= 200 && status <= 299);
    return std::unexpected(DownloadFailure{in_body ? DownloadFailure::Kind::BodyRead : DownloadFailure::Kind::Other,
                                           curl_easy_strerror(rc)});
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (!closed) return fail("the package file cannot be written: " + std::string(std::strerror(errno)));
  // Without a declared length, curl can take a connection that ends early for a complete body.
  if (state.written != update.size) {
    return fail("the package is shorter than the release feed's " + std::to_string(update.size) + " bytes");
  }

  // The feed holds the signature file as base64; this restores its text, whose lines are then
  // decoded one by one in verify_minisign.
  auto signature = [&]() -> std::optional<std::string> {
    auto decoded = decode_base64(update.signature);
    if (!decoded) return std::nullopt;
    return decoded;
  }();
  if (!signature) return std::unexpected(signature_failure("the signature is not valid base64"));
  auto comment = verify_minisign(package.path(), *signature, settings_.public_key);
  if (!comment) return std::unexpected(comment.error());
  // The feed is not signed; the trusted comment is, and must name this very release.
  const auto signed_version = trusted_comment_field(*comment, "version");
  if (!signed_version) return std::unexpected(signature_failure("the signature does not name the package's version"));
  if (*signed_version != update.version) {
    return std::unexpected(signature_failure("the package is signed as version " + std::string(*signed_version) +
                                             ", not the offered " + update.version));
  }
  const auto signed_file = trusted_comment_field(*comment, "file");
  const std::string file = file_name_of(update.url);
  // Keeps a package validly signed under the same version but for another file from being taken
  // for this one.
  if (!signed_file || *signed_file != file) {
    return std::unexpected(signature_failure("the signature does not name the package file " + file));
  }
  return package;
}

// Expects a package that download() has returned, as the signature is not examined again here.
// Until the exchange the install folder is untouched, and a failure after the staging folder was
// made removes that folder.
std::expected<void, std::string> Updater::install(const Package& package) const {
  const fs::path& target = settings_.install_dir;
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return std::unexpected("the install folder does not exist: " + target.string());
  if (auto problem = install_folder_problem(target)) return std::unexpected(std::move(*problem));
  const fs::path staging = beside(target, "new");
  // mkdir fails on an existing name, so the archive is unpacked into a folder that starts out
  // empty.
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return std::unexpected("the new install folder cannot be created: " + std::string(std::strerror(errno)));
  }
  // Errors of the removal are ignored so that the caller gets the reason the installation failed.
  auto discard = [&](const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };

  // Unpacked by the system's tar, which refuses member names that climb out with "..".
  const std::string archive = package.path().string();
  const std::string into = staging.string();
  // The arguments go to tar directly, not through a shell, so blanks in the paths need no quoting.
  // With --no-same-owner the files belong to the user running the update, even when that is root.
  std::vector<const char*> argv = {"tar", "-xzf", archive.c_str(), "-C", into.c_str(), "--no-same-owner", nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself, so `err` is used and not errno.
  const int err = ::posix_spawnp(&pid, "tar", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    discard(staging);
    return std::unexpected("tar cannot be started: " + std::string(std::strerror(err)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A tar ended by a signal has no exit status and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    discard(staging);
    return std::unexpected(std::string("the package could not be unpacked"));
  }
  // The unpacked tree must pass the same test as the install folder, or the next update would
  // refuse it for holding other files.
  auto tree = check_tree(staging);
  // Both programs: the folder is replaced whole, so a package without one would delete it.
  if (!tree || tree->foreign || !tree->has_program || !tree->has_server) {
    discard(staging);
    return std::unexpected(std::string("the package is not an install folder of Ostrel: it must hold both programs ") +
                           "(ostrel and ostrel-mcp) and nothing but Ostrel's files" +
                           (tree && tree->foreign ? " (it holds \"" + *tree->foreign + "\")" : ""));
  }
  // One step: the new tree takes the install folder's name and the old one the staging name.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // The text is taken before the cleanup, whose own calls may change errno.
    const std::string reason = std::strerror(errno);
    discard(staging);
    return std::unexpected("the new install could not be switched in: " + reason);
  }
  // The old folder, now under the staging name: only the install files go, the folder itself
  // only when nothing else has appeared in it since the check.
  for (std::string_view name : kInstallFiles) {
    (void)::unlink((staging / name).c_str());
  }
  (void)::rmdir(staging.c_str());
  // Leftovers of the old tree do not make this a failure, as the new one is already in place.
  return {};
}

// A failed check leaves the earlier offer standing, while one that finds nothing newer clears it.
std::expected<std::optional<UpdateInfo>, UpdateCommandError> UpdateService::check_for_update() {
  auto found = updater_.check();
  if (!found) return std::unexpected(UpdateCommandError{ErrorCode::CheckFailed, found.error()});
  std::optional<UpdateInfo> info;
  if (*found) {
    const Update& u = **found;
    // A date that cannot be rewritten is dropped and the update is still offered. The info is
    // built before the move below empties `found`.
    info = UpdateInfo{u.version, u.current_version, u.pub_date ? format_publication_date(*u.pub_date) : std::nullopt,
                      u.notes};
  }
  // Locked only now, so has_pending() does not wait for the network.
  core::MutexLock lock(mu_);
  pending_ = std::move(*found);
  return info;
}

// Downloads and installs the offer of the last check, sending progress through `send`. The offer
// is cleared only on success, so a failed attempt can be repeated without another check.
std::expected<void, UpdateCommandError> UpdateService::install_update(
    const std::function<void(const DownloadEvent&)>& send) {
  std::optional<Update> update;
  {
    // The offer is copied and the lock released, so the download and installation run without
    // holding it.
    core::MutexLock lock(mu_);
    update = pending_;
  }
  if (!update) return std::unexpected(UpdateCommandError{ErrorCode::CheckFailed, std::string(kCheckFirst)});

  ProgressCoalescer progress(send, ProgressCoalescer::Clock::now());
  auto package = updater_.download(*update, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    progress.chunk(n, total, ProgressCoalescer::Clock::now());
  });
  if (!package) return std::unexpected(update_download_error(package.error()));
  // Called once the package is verified, so Downloaded and Installing are not sent for one that
  // was rejected.
  progress.finish(ProgressCoalescer::Clock::now());
  if (auto installed = updater_.install(*package); !installed) {
    // Any failure of install() is reported under this one code, with its reason in the message.
    return std::unexpected(installer_start_error(installed.error()));
  }
  core::MutexLock lock(mu_);
  pending_.reset();
  return {};
}

bool UpdateService::has_pending() {
  core::MutexLock lock(mu_);
  return pending_.has_value();
}

}  // namespace ostrel::app::update
