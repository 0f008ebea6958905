// Host-key trust per workspace, host and port (table ssh_host_keys): trust on first use,
// lookups, reset, and OpenSSH known_hosts text in and out. A host keeps one key per key
// type, as known_hosts does; a key trusted on first use has no recorded type and is its
// host's only key.
//
// Fingerprint form: "SHA256:" and the unpadded standard base64 of the SHA-256 digest of
// the key blob in SSH wire encoding; always 50 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::ssh {

using core::Result;
using core::Status;

namespace host_key {

std::string fingerprint_of_blob(std::span<const std::uint8_t> key_blob);

// One accepted known_hosts line.
struct ParsedKnownHostsEntry {
  std::string host;  // brackets removed
  std::string key_type;  // second field as written
  std::string key_data;  // third field as written, "=" padding included
  std::string fingerprint;
  std::uint16_t port = 22;

  friend bool operator==(const ParsedKnownHostsEntry&, const ParsedKnownHostsEntry&) = default;
};

// Reads one (already trimmed) known_hosts line: fields split at runs of Unicode white
// space, at least three (further fields ignored); the key type must begin with "ssh-" or
// "ecdsa-" or be one of the two FIDO types; the host is a bare name without "," (port 22)
// or "[host]" optionally followed by ":port" (0..65535, leading "+" and zeros allowed);
// the key data is lenient base64 (trailing "=" dropped, any length, leftover bits
// ignored; "-", "_" and other characters refused). Nothing for any other line.
std::optional<ParsedKnownHostsEntry> parse_known_hosts_line(std::string_view line);

// Whether `field` is a hashed host field in OpenSSH's form (ssh-keygen -H): "|1|", the
// base64 of a 20-byte salt, "|", the base64 of a 20-byte HMAC-SHA1.
bool is_hashed_host(std::string_view field);
// Whether the hashed host field names (host, port): the HMAC-SHA1 keyed with its salt of
// the host text as OpenSSH writes it ("host" on port 22, "[host]:port" on any other), for
// the host as given and in ASCII lower case (OpenSSH lower-cases names before hashing).
bool hashed_host_matches(std::string_view field, std::string_view host, std::uint16_t port);

// The host-key algorithms to offer, in the SSH_OPTIONS_HOSTKEYS form, when keys of
// `key_types` are trusted: those types' algorithms first, in the usual order (RSA keys sign
// with rsa-sha2-512 or -256), then the client's other usual ones, so a server with several
// host keys shows a trusted one. Empty when no type is known: the usual order stands.
std::string host_key_algorithms_for(const std::vector<std::string_view>& key_types);

}  // namespace host_key

// One row of ssh_host_keys.
struct StoredHostKey {
  std::string workspace_id;
  std::string host;
  std::int64_t port = 0;
  std::string fingerprint;
  std::optional<std::string> key_type;
  std::optional<std::string> public_key_data;
  std::string created_at;

  static Result<StoredHostKey> from_row(const core::sqlite::Row& row);
  friend bool operator==(const StoredHostKey&, const StoredHostKey&) = default;
};

// Statements run on the pool, each in its own implicit transaction. Failures are Database
// errors with SQLite's text.
class HostKeyStore {
 public:
  explicit HostKeyStore(ostrel::storage::LocalDb pool) : pool_(std::move(pool)) {}

  // Newest created_at first, then by host, port and key type; revoked keys are not listed.
  Result<std::vector<StoredHostKey>> list_all(std::string_view workspace_id) const;
  // The keys of the servers named "host:port", in list_all's order; a name of none is left out.
  Result<std::vector<StoredHostKey>> list_of(std::string_view workspace_id,
                                             const std::vector<std::string>& servers) const;
  // Of the host's oldest key.
  Result<std::optional<std::string>> get_fingerprint(std::string_view workspace_id, std::string_view host,
                                                     std::int64_t port) const;
  // (fingerprint, created_at) of the host's oldest key.
  Result<std::optional<std::pair<std::string, std::string>>> get_fingerprint_info(std::string_view workspace_id,
                                                                                  std::string_view host,
                                                                                  std::int64_t port) const;
  // Replaces the host's row of the same key type (or without a type) whole (created_at = now).
  Status record_fingerprint_full(std::string_view workspace_id, std::string_view host, std::int64_t port,
                                 std::string_view fingerprint, std::optional<std::string_view> key_type,
                                 std::optional<std::string_view> key_data) const;
  Status record_fingerprint(std::string_view workspace_id, std::string_view host, std::int64_t port,
                            std::string_view fingerprint) const;

  // Trust on first use of the server key blob. A key imported as revoked for (workspace,
  // host, port), by name or by a hashed name, is refused first: Config "SSH host key
  // verification failed for {host}:{port}: the server's key {fingerprint} is marked as
  // revoked.". The entries of (host, port) are its row and the imported hashed rows
  // (host "|1|...") whose hash names it. None: the fingerprint is inserted (without a key
  // type) unless a row appeared meanwhile, then the stored rows are read back, so of two first
  // connections at once only the key that was stored passes. One with an equal fingerprint:
  // nothing written. Only others, of any key type (as OpenSSH, which asks for the trusted
  // types first): Config "SSH host key verification failed for {host}:{port}: server key
  // fingerprint does not match the previously recorded fingerprint. This could indicate a
  // man-in-the-middle attack."
  Status verify_or_record(std::string_view workspace_id, std::string_view host, std::uint16_t port,
                          std::span<const std::uint8_t> key_blob) const;

  // Line by line ("\n", a "\r" before it removed): blank and "#" lines ignored. Every key a
  // line lists is kept beside the keys its (host, port) holds, of any type, as OpenSSH keeps
  // every line (a trusted key is never replaced; a key trusted on first use with the same
  // fingerprint takes the line's key type and data); others are recorded with their key type
  // and data, and a failed insert adds "line {n}: failed to store {host}: {error}". One
  // transaction and one kept statement for the whole file.
  // A list of names ("a.example,10.1.1.1 ...") gives one entry per name, each counted on its
  // own. A hashed name is stored as written, on port 22 (its port is inside the hash), and
  // matched when a connection is checked. "@revoked" lines record that key as revoked for
  // each name. Every skipped line is reported as "line {n}: not imported: {reason}": a line
  // that does not read (too few fields, an unknown key type, a host or key that does not
  // read), a key the host holds already, port 0, a hashed name not in OpenSSH's form,
  // "@cert-authority", another marker, or a revoked line with a host pattern or an
  // unreadable key.
  Result<core::models::SshKnownHostsImportResult> import_known_hosts(std::string_view workspace_id,
                                                                     std::string_view content) const;
  // Revoked keys first, as "@revoked" lines. Then newest first: "host" (port 22) or
  // "[host]:port", key type and key data per row with
  // key data; "# {label} {fingerprint} (fingerprint only, no key data)" for the others,
  // which are not counted. Each line ends with "\n"; no rows: empty text.
  Result<core::models::SshKnownHostsExportResult> export_known_hosts(std::string_view workspace_id) const;

 private:
  ostrel::storage::LocalDb pool_;
};

// The host-key check of one connection attempt. The trust key is (workspace_id, host as
// stored, port).
struct SshClientHandler {
  std::string workspace_id;
  std::string host;
  ostrel::storage::LocalDb pool;
  std::uint16_t port = 22;

  // Accepts the key or fails with the AppError of verify_or_record.
  Status check_server_key(std::span<const std::uint8_t> key_blob) const;
  // host_key_algorithms_for the types of the host's trusted keys (its rows and the hashed
  // rows that name it); empty when none is recorded with its type (a key trusted on first
  // use) or the lookup fails.
  std::string host_key_algorithms() const;
};

}  // namespace ostrel::ssh
