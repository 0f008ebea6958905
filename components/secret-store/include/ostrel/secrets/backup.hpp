// Password-encrypted envelope, format "ostrel-workspace-encrypted" version 1.
//
// A random 32-byte data key seals the payload; a key derived from the password
// (PBKDF2-HMAC-SHA256, 600000 iterations, 16-byte salt) wraps the data key. Both use
// AES-256-GCM with 12-byte nonces, 16-byte tags appended, and kAssociatedData as
// associated data. The envelope is compact JSON with the members format, version, salt,
// keyNonce, wrappedKey, nonce and ciphertext, in this order, binary values in padded
// standard base64.
//
// Failures are Validation "WORKSPACE_BUNDLE_PASSWORD_LENGTH" (sealing with a password of
// fewer than 12 characters or more than 1024 bytes) or "WORKSPACE_BUNDLE_UNLOCK_FAILED"
// (everything else: a wrong password, a damaged or foreign file look the same).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/secrets/secure_bytes.hpp"

namespace ostrel::secrets::backup {

inline constexpr std::string_view kFormat = "ostrel-workspace-encrypted";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kIterations = 600000;
// Associated data of all four AES-GCM operations; part of the format, never stored. It
// names the format, its version, the key derivation with its iteration count, and the cipher.
inline constexpr std::string_view kAssociatedData = "ostrel-workspace-encrypted/v1/pbkdf2-sha256-600000/aes256-gcm";
static_assert(kAssociatedData.size() == 61);

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;

inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMinPasswordChars = 12;
inline constexpr std::size_t kMaxPayloadBytes = 33554432;
inline constexpr std::size_t kMaxEnvelopeBytes = 50331648;
inline constexpr std::size_t kMaxCiphertextBytes = kMaxPayloadBytes + kTagBytes;

inline constexpr std::string_view kPasswordLengthError = "WORKSPACE_BUNDLE_PASSWORD_LENGTH";
inline constexpr std::string_view kUnlockFailedError = "WORKSPACE_BUNDLE_UNLOCK_FAILED";

// Seals a payload; returns the envelope's JSON text.
core::Result<std::string> encrypt(std::span<const std::uint8_t> payload, std::string_view password);
core::Result<std::string> encrypt(std::string_view payload, std::string_view password);

// Opens an envelope; the payload comes back in a buffer wiped on release.
core::Result<SecureBytes> decrypt(std::string_view envelope, std::string_view password);

// Whether a text is a JSON object whose "format" is the envelope's format name. Never fails.
bool is_encrypted(std::string_view text);

}  // namespace ostrel::secrets::backup
