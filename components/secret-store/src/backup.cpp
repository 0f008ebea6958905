/*
 * Both directions share start_gcm, which begins each cipher operation with the same associated
 * data, and update, which pushes the bytes through. encrypt makes fresh random values, wraps the
 * data key with seal, then streams the payload straight into the JSON text. decrypt runs strictly
 * from cheap to costly: size limits, strict parsing, fixed-size fields, key derivation, unwrapping
 * the data key, and only then the payload. The functions keep no state between calls, and keys
 * live in buffers that wipe themselves.
 */
#include "ostrel/secrets/backup.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

#include "ostrel/core/base64.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "secret_names.hpp"

namespace ostrel::secrets::backup {
namespace {

namespace json = core::json;

// 32 key bytes and the 16-byte tag make 48, which is 64 base64 characters without padding.
constexpr std::size_t kWrappedKeyBytes = kKeyBytes + kTagBytes;
// Ciphertext is base64-encoded in pieces of this many bytes (a multiple of 3).
constexpr std::size_t kEncodeChunk = 3 * 16384;

std::unexpected<AppError> unlock_failed() { return fail(AppError::validation(std::string(kUnlockFailedError))); }

// Fixed-size key material, wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { secure_wipe(bytes.data(), bytes.size()); }
  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool fill_random(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// PBKDF2-HMAC-SHA256 of the password's bytes as given.
bool derive(std::string_view password, const std::uint8_t* salt, Secret<kKeyBytes>& kek) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(kSaltBytes),
                           static_cast<int>(kIterations), EVP_sha256(), static_cast<int>(kKeyBytes), kek.data()) == 1;
}

// Starts an AES-256-GCM operation with the associated data already absorbed.
CipherCtx start_gcm(bool encrypt, std::span<const std::uint8_t> key, const std::uint8_t* nonce) {
  // The cipher reads 32 bytes through a bare pointer, so a span of another length has to be
  // refused first.
  if (key.size() != kKeyBytes) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded under that length.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1)
    return nullptr;
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kAssociatedData.data());
  // A null output marks the bytes as associated data. They must go in before any payload, and a
  // tag made with different associated data will not verify.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kAssociatedData.size())) != 1) return nullptr;
  return ctx;
}

// GCM yields as many bytes as it takes, so any other count is a failure. Input and output may be
// the same buffer, as seal and open use it.
bool update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  int len = 0;
  if (n == 0) return true;
  return EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 && static_cast<std::size_t>(len) == n;
}

// Encrypts the buffer in place and appends the tag.
bool seal(std::span<const std::uint8_t> key, const std::uint8_t* nonce, SecureBytes& buffer) {
  CipherCtx ctx = start_gcm(true, key, nonce);
  if (!ctx) return false;
  const std::size_t n = buffer.size();
  if (!update(ctx.get(), buffer.data(), buffer.data(), n)) return false;
  int len = 0;
  std::uint8_t tail[16];
  // GCM has no padding, so finishing computes the tag but writes no bytes; `tail` only gives the
  // call somewhere to point.
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1 || len != 0) return false;
  // The resize may move the storage, so the tag's address is taken from the buffer afterwards,
  // using the old length `n`.
  buffer.resize(n + kTagBytes);
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), buffer.data() + n) == 1;
}

// Decrypts and authenticates the buffer in place (its last 16 bytes are the tag) and cuts
// it to the plaintext.
bool open(std::span<const std::uint8_t> key, const std::uint8_t* nonce, SecureBytes& buffer) {
  // Without this check the subtraction below would wrap around for a buffer shorter than a tag.
  if (buffer.size() < kTagBytes) return false;
  CipherCtx ctx = start_gcm(false, key, nonce);
  if (!ctx) return false;
  const std::size_t n = buffer.size() - kTagBytes;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), buffer.data() + n) != 1)
    return false;
  if (!update(ctx.get(), buffer.data(), buffer.data(), n)) return false;
  int len = 0;
  std::uint8_t tail[16];
  // The plaintext is already in the buffer when the tag is checked here. On a mismatch it is
  // wiped, so the caller never receives unauthenticated bytes.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1 || len != 0) {
    secure_wipe(buffer.data(), n);
    return false;
  }
  buffer.resize(n);
  return true;
}

// Base64 text that must decode to exactly N bytes.
template <std::size_t N>
bool decode_exact(std::string_view text, std::uint8_t* out) {
  // The size is compared before decoding because `out` has room for just N bytes.
  const auto size = core::base64::decoded_size(text);
  return size && *size == N && core::base64::decode(text, std::span<std::uint8_t>(out, N));
}

// These are views, not copies: the parsed JSON value must outlive them, as `parsed` does in
// decrypt.
struct Envelope {
  std::string_view salt, key_nonce, wrapped_key, nonce, ciphertext;
};

// read_envelope addresses these by position, with 1 as the version, so the order here and the
// indexes there must change together.
constexpr std::string_view kMembers[] = {"format", "version", "salt", "keyNonce", "wrappedKey", "nonce", "ciphertext"};

// Strict reading: an object with exactly the seven members, each once, of their types,
// for format "ostrel-workspace-encrypted" version 1.
std::optional<Envelope> read_envelope(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Object& object = v.as_object();
  const std::vector<std::string>* order = object.source_order();
  // Seven members in total, together with finding all seven distinct names below, leaves no room
  // for an unknown one.
  if (object.size() != std::size(kMembers) || (order != nullptr && order->size() != std::size(kMembers)))
    return std::nullopt;
  const json::Value* members[std::size(kMembers)];
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    members[i] = object.find(kMembers[i]);
    if (members[i] == nullptr) return std::nullopt;
    if (i != 1 && !members[i]->is_string()) return std::nullopt;
  }
  if (!members[1]->is_number()) return std::nullopt;
  const auto version = members[1]->as_u64();
  // The range is checked at 64 bits, so 4294967297 is refused and cannot be narrowed to 1.
  if (!version || *version > 0xFFFFFFFFu) return std::nullopt;
  if (members[0]->as_string() != kFormat || *version != kVersion) return std::nullopt;
  return Envelope{members[2]->as_string(), members[3]->as_string(), members[4]->as_string(), members[5]->as_string(),
                  members[6]->as_string()};
}

// Starts with a comma, so it can only follow an earlier member. The keys and base64 text need no
// JSON escaping.
void append_member(std::string& out, std::string_view key, std::span<const std::uint8_t> bytes) {
  out += ",\"";
  out += key;
  out += "\":\"";
  core::base64::encode(bytes, out);
  out += '"';
}

}  // namespace

core::Result<std::string> encrypt(std::string_view payload, std::string_view password) {
  return encrypt(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                 password);
}

core::Result<std::string> encrypt(std::span<const std::uint8_t> payload, std::string_view password) {
  // The upper limit counts bytes and the lower one characters: six two-byte characters fill 12
  // bytes but are still too short.
  if (password.size() > kMaxPasswordBytes || core::text::char_count(password) < kMinPasswordChars)
    return fail(AppError::validation(std::string(kPasswordLengthError)));
  if (payload.size() > kMaxPayloadBytes) return unlock_failed();

  std::array<std::uint8_t, kSaltBytes> salt{};
  std::array<std::uint8_t, kNonceBytes> key_nonce{};
  std::array<std::uint8_t, kNonceBytes> nonce{};
  Secret<kKeyBytes> data_key;
  if (!fill_random(salt.data(), salt.size()) || !fill_random(key_nonce.data(), key_nonce.size()) ||
      !fill_random(nonce.data(), nonce.size()) || !fill_random(data_key.data(), data_key.size()))
    return unlock_failed();

  Secret<kKeyBytes> kek;
  if (!derive(password, salt.data(), kek)) return unlock_failed();

  SecureBytes wrapped;
  // Room for the tag is reserved now, so seal can append it without moving the key.
  wrapped.reserve(kWrappedKeyBytes);
  wrapped.assign(data_key.bytes.begin(), data_key.bytes.end());
  if (!seal(kek.bytes, key_nonce.data(), wrapped)) return unlock_failed();

  std::string out;
  // The fixed text and short fields take 238 characters, so 256 covers everything besides the
  // ciphertext.
  out.reserve(256 + core::base64::encoded_size(payload.size() + kTagBytes));
  out += "{\"format\":\"";
  out += kFormat;
  // The version is written as a literal and has to stay equal to kVersion, which read_envelope
  // compares against.
  out += "\",\"version\":1";
  append_member(out, "salt", salt);
  append_member(out, "keyNonce", key_nonce);
  append_member(out, "wrappedKey", wrapped);
  append_member(out, "nonce", nonce);
  out += ",\"ciphertext\":\"";

  // The payload is sealed piece by piece into a small buffer and encoded as it goes, so
  // no whole copy of the plaintext or the ciphertext is made.
  CipherCtx ctx = start_gcm(true, data_key.bytes, nonce.data());
  if (!ctx) return unlock_failed();
  SecureBytes chunk(kEncodeChunk);
  std::size_t pending = 0;  // ciphertext bytes in `chunk` not yet encoded
  for (std::size_t offset = 0; offset < payload.size();) {
    const std::size_t n = std::min(kEncodeChunk - pending, payload.size() - offset);
    if (!update(ctx.get(), payload.data() + offset, chunk.data() + pending, n)) return unlock_failed();
    offset += n;
    pending += n;
    // Only full chunks are encoded here, since padding may appear only at the end of the text. For
    // 100000 bytes, two chunks of 49152 go out and 1696 bytes stay pending.
    if (pending == kEncodeChunk) {
      core::base64::encode(std::span<const std::uint8_t>(chunk.data(), pending), out);
      pending = 0;
    }
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), chunk.data() + pending, &len) != 1 || len != 0) return unlock_failed();
  std::uint8_t tag[kTagBytes];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1)
    return unlock_failed();
  // The tail and the tag form the last (possibly padded) group.
  SecureBytes tail(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(pending));
  // In that example 1696 + 16 = 1712 bytes end in one padding character. An empty payload leaves
  // the tag alone.
  tail.insert(tail.end(), tag, tag + kTagBytes);
  core::base64::encode(tail, out);
  out += "\"}";
  return out;
}

core::Result<SecureBytes> decrypt(std::string_view envelope_text, std::string_view password) {
  // No minimum password length applies here; a short password simply fails to unwrap the key.
  if (envelope_text.size() > kMaxEnvelopeBytes || password.size() > kMaxPasswordBytes) return unlock_failed();
  json::ParseOptions options;
  options.keep_source_order = true;
  auto parsed = json::parse(envelope_text, options);
  if (!parsed) return unlock_failed();
  const std::optional<Envelope> envelope = read_envelope(*parsed);
  if (!envelope) return unlock_failed();

  std::array<std::uint8_t, kSaltBytes> salt{};
  std::array<std::uint8_t, kNonceBytes> key_nonce{};
  std::array<std::uint8_t, kNonceBytes> nonce{};
  SecureBytes key(kWrappedKeyBytes);
  if (!decode_exact<kSaltBytes>(envelope->salt, salt.data()) ||
      !decode_exact<kNonceBytes>(envelope->key_nonce, key_nonce.data()) ||
      !decode_exact<kNonceBytes>(envelope->nonce, nonce.data()) ||
      !decode_exact<kWrappedKeyBytes>(envelope->wrapped_key, key.data()))
    return unlock_failed();

  Secret<kKeyBytes> kek;
  if (!derive(password, salt.data(), kek)) return unlock_failed();
  // A wrong password shows up here as a tag mismatch, before the ciphertext is decoded. On success
  // open has cut `key` from 48 to 32 bytes.
  if (!open(kek.bytes, key_nonce.data(), key) || key.size() != kKeyBytes) return unlock_failed();

  const auto size = core::base64::decoded_size(envelope->ciphertext);
  // The limit is checked before the buffer is allocated.
  if (!size || *size > kMaxCiphertextBytes) return unlock_failed();
  SecureBytes payload(*size);
  if (!core::base64::decode(envelope->ciphertext, payload)) return unlock_failed();
  if (!open(key, nonce.data(), payload)) return unlock_failed();
  return payload;
}

// Looks at the format name only, so a true result does not mean decrypt will accept the version or
// the other members.
bool is_encrypted(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* format = parsed->find("format");
  return format != nullptr && format->is_string() && format->as_string() == kFormat;
}

}  // namespace ostrel::secrets::backup
