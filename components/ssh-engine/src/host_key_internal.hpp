// Host-key statements shared by the trust check and the known_hosts import.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::ssh::host_key {

// The length of the line's first field (up to the first Unicode white space).
std::size_t first_field_end(std::string_view line);

// Whether one of a known_hosts line's negated patterns (given without their "!") matches
// the host as OpenSSH matches it: "host" on port 22, else "[host]:port".
bool excluded_by(std::span<const std::string_view> negated, std::string_view host, std::uint16_t port);

}  // namespace ostrel::ssh::host_key

namespace ostrel::ssh::detail {

// Inserts a trust row unless the host already holds one in its place; true when inserted.
// Without a key type, any row of (workspace, host, port) is in its place; with one, only the
// same key: a host keeps every key it is given, and a row of the same key without a type
// (trusted on first use) takes the type and the key data.
core::Result<bool> insert_host_key_if_absent(const ostrel::storage::LocalDb& pool, std::string_view workspace_id,
                                             std::string_view host, std::int64_t port, std::string_view fingerprint,
                                             std::optional<std::string_view> key_type,
                                             std::optional<std::string_view> key_data);

// The same inside a write transaction under way on `conn`.
core::Result<bool> insert_host_key_if_absent_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                std::string_view host, std::int64_t port, std::string_view fingerprint,
                                                std::optional<std::string_view> key_type,
                                                std::optional<std::string_view> key_data);

// The entries of (host, port): its rows, oldest first, then its hashed_entries.
core::Result<std::vector<StoredHostKey>> host_entries(const ostrel::storage::LocalDb& pool,
                                                      std::string_view workspace_id, std::string_view host,
                                                      std::uint16_t port);

// The hashed rows (host "|1|...", stored on port 22) of the workspace whose hash names
// (host, port), oldest first.
core::Result<std::vector<StoredHostKey>> hashed_entries(const ostrel::storage::LocalDb& pool,
                                                        std::string_view workspace_id, std::string_view host,
                                                        std::uint16_t port);

// Revoked keys live in the same table under a host text no connection can have:
// "@revoked {fingerprint} {host}". Trust lookups never match them; list_all leaves them out.
std::string revoked_row_host(std::string_view fingerprint, std::string_view host);

// The revoked keys of the workspace, newest first, with the host as written in the line.
core::Result<std::vector<StoredHostKey>> list_revoked(const ostrel::storage::LocalDb& pool,
                                                      std::string_view workspace_id);

}  // namespace ostrel::ssh::detail
