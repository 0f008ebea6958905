/*
 * Keeps a workspace's SSH host keys in the ssh_host_keys table and decides from them whether a
 * server's key is accepted. Plain host names, hashed names starting with "|1|" and revoked keys
 * starting with "@revoked " share that table and are told apart only by the host text, so a query
 * has to choose which kinds it wants. SshClientHandler uses it in two ways: host_key_algorithms
 * turns the stored key types into a preference list, and check_server_key passes the server's key
 * to verify_or_record. That method looks for a revocation first, then compares the key with the
 * host's entries, and records it only when the host has none.
 */
#include "ostrel/ssh/host_key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <set>
#include <type_traits>

#include "engine_names.hpp"
#include "host_key_internal.hpp"
#include "ostrel/core/base64.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/time.hpp"

namespace ostrel::ssh {

namespace host_key {

// Stored and computed fingerprints are compared as text, so a change to this form would make every
// recorded key look like a different one. The 32-byte digest encodes to 44 characters ending in
// one "=", which is dropped, leaving "SHA256:" and 43 characters.
std::string fingerprint_of_blob(std::span<const std::uint8_t> key_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key_blob.data(), key_blob.size(), digest);
  // 4 * ((32 + 2) / 3) + 1 is 45: 44 characters of base64 and the terminating NUL that
  // EVP_EncodeBlock also writes but leaves out of its returned count.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  std::string out = "SHA256:";
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  while (out.back() == '=') out.pop_back();
  return out;
}

namespace {

// The queries below spell this prefix out again in their substr tests, so the texts have to change
// together.
constexpr std::string_view kHashedPrefix = "|1|";

// The salt and hash of a hashed host field.
std::optional<std::pair<std::array<std::uint8_t, SHA_DIGEST_LENGTH>, std::array<std::uint8_t, SHA_DIGEST_LENGTH>>>
hashed_parts(std::string_view field) {
  if (!field.starts_with(kHashedPrefix)) return std::nullopt;
  field.remove_prefix(kHashedPrefix.size());
  const auto bar = field.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::pair<std::array<std::uint8_t, SHA_DIGEST_LENGTH>, std::array<std::uint8_t, SHA_DIGEST_LENGTH>> out;
  const auto decode = [](std::string_view text, std::array<std::uint8_t, SHA_DIGEST_LENGTH>& into) {
    // The size is checked before decoding because the target is a fixed array of 20 bytes. A salt
    // or hash of any other length means the field is not a hashed host.
    return core::base64::decoded_size(text) == std::optional<std::size_t>(into.size()) &&
           core::base64::decode(text, into);
  };
  if (!decode(field.substr(0, bar), out.first) || !decode(field.substr(bar + 1), out.second)) return std::nullopt;
  return out;
}

}  // namespace

// Parses the whole field instead of looking at the prefix alone: "|1|abc" has no second bar and is
// not a hashed host.
bool is_hashed_host(std::string_view field) { return hashed_parts(field).has_value(); }

// A hash cannot be turned back into a name, so the candidate name is hashed with the field's salt
// as the HMAC key and the results are compared. A field that does not parse matches nothing.
bool hashed_host_matches(std::string_view field, std::string_view host, std::uint16_t port) {
  const auto parts = hashed_parts(field);
  if (!parts) return false;
  const auto matches = [&](std::string_view name) {
    // The port is part of the hashed text unless it is 22: "example.com" on port 22 is hashed as
    // it is, on port 2222 as "[example.com]:2222".
    const std::string text = port == 22 ? std::string(name) : fmt::format("[{}]:{}", name, port);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed HMAC counts as no match, as does a digest whose length is not that of the stored
    // hash, so the comparison below never runs past the 20 stored bytes.
    if (HMAC(EVP_sha1(), parts->first.data(), static_cast<int>(parts->first.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length) == nullptr ||
        length != parts->second.size()) {
      return false;
    }
    // CRYPTO_memcmp returns 0 for equal bytes and takes the same time wherever they differ.
    return CRYPTO_memcmp(digest, parts->second.data(), length) == 0;
  };
  std::string lower(host);
  // Only ASCII letters are lowered, so the result does not depend on the process locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  // The name is tried as given and then in lower case, since OpenSSH hashes lower-case names. The
  // second HMAC is skipped when both spellings are equal.
  return matches(host) || (lower != host && matches(lower));
}

}  // namespace host_key

// Pairs each column name with its member for from_row. The queries that build StoredHostKey rows
// select these same seven columns, so a new field belongs in their lists too.
constexpr auto record_description(std::type_identity<StoredHostKey>) {
  using R = StoredHostKey;
  using core::record::field;
  return core::record::describe<R>("StoredHostKey", core::record::Forms::Row, field("workspace_id", &R::workspace_id),
                                   field("host", &R::host), field("port", &R::port),
                                   field("fingerprint", &R::fingerprint), field("key_type", &R::key_type),
                                   field("public_key_data", &R::public_key_data), field("created_at", &R::created_at));
}

Result<StoredHostKey> StoredHostKey::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<StoredHostKey>(row);
}

// Hashed names are listed with their "|1|" text as the host; only revoked rows are left out. Host,
// port and key type break ties, because keys recorded at the same moment would otherwise come in
// no fixed order.
Result<std::vector<StoredHostKey>> HostKeyStore::list_all(std::string_view workspace_id) const {
  return core::sqlite::from_rows<StoredHostKey>(
      pool_.query("SELECT workspace_id, host, port, fingerprint, key_type, public_key_data, created_at FROM "
                  "ssh_host_keys WHERE workspace_id = ?1 AND substr(host, 1, 9) <> '@revoked ' ORDER BY created_at "
                  "DESC, host, port, key_type",
                  {Param(workspace_id)}));
}

// Compares the host text exactly, so a server known only through a hashed name yields no row.
// Several rows can come back for one server, since a host may hold several keys.
Result<std::vector<StoredHostKey>> HostKeyStore::list_of(std::string_view workspace_id,
                                                         const std::vector<std::string>& servers) const {
  // Each "host:port" as [host, port], once; one that is not of that form names no key.
  std::set<std::pair<std::string, std::int64_t>> named;
  for (const std::string& server : servers) {
    // The last colon separates the port, so "::1:22" gives host "::1" and port 22. A colon at
    // position 0 would leave an empty host.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string_view digits = std::string_view(server).substr(colon + 1);
    std::int64_t port = 0;
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // as well: "22x" parses as 22 but leaves "x" over and is skipped.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port < 1 || port > 65535) {
      continue;
    }
    // The port goes in as a number, so "a.com:22" and "a.com:022" become one entry and its rows
    // are not returned twice.
    named.emplace(server.substr(0, colon), port);
  }
  // The servers travel as one JSON parameter such as [["a.com",22],["b.com",2222]], which keeps
  // the statement the same for any number of them. With no usable server it is an empty array and
  // the query returns no rows.
  core::json::Array pairs;
  for (const auto& [host, port] : named) {
    core::json::Array pair;
    pair.push_back(core::json::Value(host));
    pair.push_back(core::json::Value(port));
    pairs.push_back(core::json::Value(std::move(pair)));
  }
  // Each server looked up by the primary key's index (the CROSS JOIN keeps the servers the
  // outer loop): never a pass over the workspace's keys.
  return core::sqlite::from_rows<StoredHostKey>(pool_.query(
      "SELECT k.workspace_id, k.host, k.port, k.fingerprint, k.key_type, k.public_key_data, k.created_at FROM "
      "json_each(?2) AS s CROSS JOIN ssh_host_keys AS k ON k.workspace_id = ?1 AND k.host = s.value ->> 0 "
      "AND k.port = s.value ->> 1 WHERE substr(k.host, 1, 9) <> '@revoked ' "
      "ORDER BY k.created_at DESC, k.host, k.port, k.key_type",
      {Param(workspace_id), Param(core::json::to_string(core::json::Value(std::move(pairs))))}));
}

namespace {
// Nine characters with the trailing space, which is the length the substr(host, 1, 9) tests in the
// queries count on.
constexpr std::string_view kRevokedPrefix = "@revoked ";
}  // namespace

// For example "@revoked SHA256:abc example.com". The fingerprint has no space in it, so
// list_revoked can find where the host begins.
std::string detail::revoked_row_host(std::string_view fingerprint, std::string_view host) {
  return fmt::format("{}{} {}", kRevokedPrefix, fingerprint, host);
}

Result<std::vector<StoredHostKey>> detail::list_revoked(const ostrel::storage::LocalDb& pool,
                                                        std::string_view workspace_id) {
  // Rows lacking a key type or key data are left out, so both optional fields are set in every
  // returned row.
  OSTREL_TRY_ASSIGN(auto rows, core::sqlite::from_rows<StoredHostKey>(pool.query(
                                   "SELECT workspace_id, host, port, fingerprint, key_type, public_key_data, "
                                   "created_at FROM ssh_host_keys WHERE workspace_id = ?1 AND substr(host, 1, 9) = "
                                   "'@revoked ' AND key_type IS NOT NULL AND public_key_data IS NOT NULL ORDER BY "
                                   "created_at DESC",
                                   {Param(workspace_id)})));
  for (auto& row : rows) {
    // "@revoked {fingerprint} {host}": the host follows the fingerprint's space.
    const auto space = row.host.find(' ', kRevokedPrefix.size());
    // The search began after the prefix, whose own space would otherwise be found first. "@revoked
    // SHA256:abc example.com" becomes "example.com"; a row with no second space gets an empty
    // host.
    row.host = space == std::string::npos ? std::string() : row.host.substr(space + 1);
  }
  return rows;
}

// Returns the oldest key when the host has several, with rowid settling equal times.
// verify_or_record also calls it with a revoked_row_host text as the host, to ask whether such a
// row exists.
Result<std::optional<std::string>> HostKeyStore::get_fingerprint(std::string_view workspace_id, std::string_view host,
                                                                 std::int64_t port) const {
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one("SELECT fingerprint FROM ssh_host_keys WHERE workspace_id = ?1 AND "
                                              "host = ?2 AND port = ?3 ORDER BY created_at, rowid LIMIT 1",
                                              {Param(workspace_id), Param(host), Param(static_cast<long long>(port))}));
  // An unknown host is an empty optional and not an error, which leaves errors to mean that the
  // lookup failed.
  if (!row) return std::optional<std::string>{};
  OSTREL_TRY_ASSIGN(std::string fingerprint, row->text("fingerprint"));
  return std::optional<std::string>(std::move(fingerprint));
}

Result<std::optional<std::pair<std::string, std::string>>> HostKeyStore::get_fingerprint_info(
    std::string_view workspace_id, std::string_view host, std::int64_t port) const {
  using Info = std::optional<std::pair<std::string, std::string>>;
  // Uses the same order as get_fingerprint, so both pick the same row of a host with several keys.
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one("SELECT fingerprint, created_at FROM ssh_host_keys WHERE workspace_id = "
                                              "?1 AND host = ?2 AND port = ?3 ORDER BY created_at, rowid LIMIT 1",
                                              {Param(workspace_id), Param(host), Param(static_cast<long long>(port))}));
  if (!row) return Info{};
  OSTREL_TRY_ASSIGN(std::string fingerprint, row->text("fingerprint"));
  OSTREL_TRY_ASSIGN(std::string created_at, row->text("created_at"));
  return Info(std::pair{std::move(fingerprint), std::move(created_at)});
}

namespace {

// A host keeps every key it is given (one row per fingerprint); a key without a type (trusted
// on first use) is its host's only untyped one.
constexpr std::string_view kInsertKey =
    "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The positions are those of ?1 to ?7 in the insert statements, and replace_host_key passes on
// only the first five. A reordering here has to be carried into all of these statements. The last
// value is the current time, so it becomes the created_at of a new row.
std::vector<Param> key_params(std::string_view workspace_id, std::string_view host, std::int64_t port,
                              std::string_view fingerprint, std::optional<std::string_view> key_type,
                              std::optional<std::string_view> key_data) {
  return {Param(workspace_id), Param(host),     Param(static_cast<long long>(port)), Param(fingerprint),
          Param(key_type),     Param(key_data), Param(core::time::now_rfc3339())};
}

// Replaces the host's keys of that type (or its untyped key) with this one.
Result<std::int64_t> replace_host_key(const ostrel::storage::LocalDb& pool, std::string_view workspace_id,
                                      std::string_view host, std::int64_t port, std::string_view fingerprint,
                                      std::optional<std::string_view> key_type,
                                      std::optional<std::string_view> key_data) {
  const auto params = key_params(workspace_id, host, port, fingerprint, key_type, key_data);
  // The delete and the insert share one write transaction, so no other connection sees the host
  // without its key in between and takes it for a new one.
  OSTREL_TRY_ASSIGN(ostrel::storage::Transaction tx, pool.begin_immediate());
  // IS also matches NULL with NULL, which "=" would not, so an untyped key replaces the untyped
  // one. The fingerprint test removes the same key stored under another type, which would
  // otherwise collide with the insert on the table's unique key.
  OSTREL_TRY(tx.connection().execute("DELETE FROM ssh_host_keys WHERE workspace_id = ?1 AND host = ?2 AND port = ?3 "
                                     "AND (key_type IS ?5 OR fingerprint = ?4)",
                                     {params.begin(), params.begin() + 5}));
  OSTREL_TRY_ASSIGN(std::int64_t changed, tx.connection().execute(std::string(kInsertKey), params));
  OSTREL_TRY(tx.commit());
  return changed;
}

// Absent means: for a key without a type, no key of the host at all; for a typed key, not
// this key (a row of the same fingerprint without a type takes the type and the key data).
template <class Db>
Result<std::int64_t> add_host_key(Db& db, std::string_view workspace_id, std::string_view host, std::int64_t port,
                                  std::string_view fingerprint, std::optional<std::string_view> key_type,
                                  std::optional<std::string_view> key_data) {
  const auto params = key_params(workspace_id, host, port, fingerprint, key_type, key_data);
  // The test for an existing key and the insert are a single statement, so two connections that
  // meet a new host together cannot both add a first key. The later one changes 0 rows.
  if (!key_type) {
    return db.execute("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, "
                      "created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM ssh_host_keys "
                      "WHERE workspace_id = ?1 AND host = ?2 AND port = ?3)",
                      params);
  }
  // On a conflict the WHERE looks at the row already stored: an untyped row is completed and
  // counts as 1 change, a typed one stays as it is and counts as 0. A completed row keeps its
  // first created_at.
  static constexpr std::string_view kAddTyped =
      "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (workspace_id, host, port, fingerprint) DO UPDATE SET "
      "key_type = excluded.key_type, public_key_data = excluded.public_key_data WHERE key_type IS NULL";
  // An import runs it once a line: kept prepared on the import's connection.
  if constexpr (std::is_same_v<Db, core::sqlite::Connection>) {
    return db.execute_cached(kAddTyped, params);
  } else {
    return db.execute(std::string(kAddTyped), params);
  }
}

}  // namespace

Status HostKeyStore::record_fingerprint_full(std::string_view workspace_id, std::string_view host, std::int64_t port,
                                             std::string_view fingerprint, std::optional<std::string_view> key_type,
                                             std::optional<std::string_view> key_data) const {
  // Stores the key without comparing it with the ones already held; that comparison belongs to
  // verify_or_record.
  OSTREL_TRY(replace_host_key(pool_, workspace_id, host, port, fingerprint, key_type, key_data));
  return {};
}

Status HostKeyStore::record_fingerprint(std::string_view workspace_id, std::string_view host, std::int64_t port,
                                        std::string_view fingerprint) const {
  // Without a type, the replacement removes the host's untyped row and any row of the same
  // fingerprint. Its other typed keys stay and are still accepted.
  return record_fingerprint_full(workspace_id, host, port, fingerprint, std::nullopt, std::nullopt);
}

Result<bool> detail::insert_host_key_if_absent(const ostrel::storage::LocalDb& pool, std::string_view workspace_id,
                                               std::string_view host, std::int64_t port, std::string_view fingerprint,
                                               std::optional<std::string_view> key_type,
                                               std::optional<std::string_view> key_data) {
  OSTREL_TRY_ASSIGN(std::int64_t changed,
                    add_host_key(pool, workspace_id, host, port, fingerprint, key_type, key_data));
  // Also true when an untyped row only gained its type and key data, since that update counts as a
  // change.
  return changed > 0;
}

Result<bool> detail::insert_host_key_if_absent_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                  std::string_view host, std::int64_t port,
                                                  std::string_view fingerprint,
                                                  std::optional<std::string_view> key_type,
                                                  std::optional<std::string_view> key_data) {
  // Passing the connection itself keeps the write inside the caller's transaction and selects the
  // cached statement in add_host_key.
  OSTREL_TRY_ASSIGN(std::int64_t changed,
                    add_host_key(conn, workspace_id, host, port, fingerprint, key_type, key_data));
  return changed > 0;
}

namespace {

// The stored keys of a workspace that a condition on the row picks, oldest first.
Result<std::vector<StoredHostKey>> stored_keys_where(const ostrel::storage::LocalDb& pool, std::string_view where,
                                                     const std::vector<Param>& params) {
  // The condition becomes part of the SQL text, so it may hold only fixed text, with values passed
  // as parameters from ?2 on. It also carries the ORDER BY.
  return core::sqlite::from_rows<StoredHostKey>(
      pool.query("SELECT workspace_id, host, port, fingerprint, key_type, public_key_data, created_at "
                 "FROM ssh_host_keys WHERE workspace_id = ?1 AND " +
                     std::string(where),
                 params));
}

}  // namespace

// SQL cannot search by a salted hash, so the workspace's hashed rows are all read and each is
// tested against the host. The cost grows with the number of hashed rows, not with the number that
// match.
Result<std::vector<StoredHostKey>> detail::hashed_entries(const ostrel::storage::LocalDb& pool,
                                                          std::string_view workspace_id, std::string_view host,
                                                          std::uint16_t port) {
  OSTREL_TRY_ASSIGN(auto rows,
                    stored_keys_where(pool, "substr(host, 1, 3) = '|1|' AND port = 22 ORDER BY created_at, host",
                                      {Param(workspace_id)}));
  // The row's port column is 22 whatever port the name was hashed with. The real port is tested
  // here: for port 2222 the hash has to be that of "[host]:2222". Erasing keeps the remaining rows
  // in their order.
  std::erase_if(rows, [&](const StoredHostKey& row) { return !host_key::hashed_host_matches(row.host, host, port); });
  return rows;
}

// Plain rows are found by exact host text and port; the hashed rows are appended after them, even
// when they are older.
Result<std::vector<StoredHostKey>> detail::host_entries(const ostrel::storage::LocalDb& pool,
                                                        std::string_view workspace_id, std::string_view host,
                                                        std::uint16_t port) {
  OSTREL_TRY_ASSIGN(auto rows,
                    stored_keys_where(pool, "host = ?2 AND port = ?3 ORDER BY created_at, rowid",
                                      {Param(workspace_id), Param(host), Param(static_cast<long long>(port))}));
  OSTREL_TRY_ASSIGN(auto hashed, hashed_entries(pool, workspace_id, host, port));
  std::move(hashed.begin(), hashed.end(), std::back_inserter(rows));
  return rows;
}

namespace {

// Whether the key is imported as revoked for a hashed name of (host, port).
Result<bool> revoked_by_hash(const ostrel::storage::LocalDb& pool, std::string_view workspace_id,
                             std::string_view fingerprint, std::string_view host, std::uint16_t port) {
  constexpr std::string_view kHashed = "|1|";
  // Builds the start of the row's host, for example "@revoked SHA256:abc |1|", so the query
  // returns only hashed revocations of this one key.
  const std::string prefix = detail::revoked_row_host(fingerprint, kHashed);
  OSTREL_TRY_ASSIGN(auto rows, pool.query("SELECT host FROM ssh_host_keys WHERE workspace_id = ?1 AND "
                                          "substr(host, 1, length(?2)) = ?2 AND port = 22",
                                          {Param(workspace_id), Param(prefix)}));
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string stored, row.text("host"));
    // Steps back over the three characters of "|1|", which belong to the hashed field:
    // hashed_host_matches needs the full "|1|salt|hash" text.
    const std::string_view hashed = std::string_view(stored).substr(prefix.size() - kHashed.size());
    if (host_key::hashed_host_matches(hashed, host, port)) return true;
  }
  return false;
}

}  // namespace

// Success means the key is accepted. A failed database call is returned as an error too, so a key
// is never accepted because its host could not be looked up.
Status HostKeyStore::verify_or_record(std::string_view workspace_id, std::string_view host, std::uint16_t port,
                                      std::span<const std::uint8_t> key_blob) const {
  const std::string fingerprint = host_key::fingerprint_of_blob(key_blob);
  // Revocation is tested before the entries, because the same key may also be recorded as the
  // host's own and would then be accepted below. Plain and hashed revocations need separate
  // lookups.
  OSTREL_TRY_ASSIGN(auto revoked, get_fingerprint(workspace_id, detail::revoked_row_host(fingerprint, host), port));
  OSTREL_TRY_ASSIGN(bool revoked_hashed, revoked_by_hash(pool_, workspace_id, fingerprint, host, port));
  if (revoked || revoked_hashed) {
    return fail(AppError::config(
        fmt::format("SSH host key verification failed for {}:{}: the server's key {} is marked as revoked.", host, port,
                    fingerprint)));
  }
  // The host's entries: its rows and the hashed rows that name it. A host with entries is
  // never trusted on first use.
  OSTREL_TRY_ASSIGN(auto entries, detail::host_entries(pool_, workspace_id, host, port));
  // Revoked rows are not entries, so a host with nothing but a revoked key still records a
  // different key on first use.
  if (entries.empty()) {
    // Recorded without a type or key data, since only the fingerprint is at hand here. The insert
    // does nothing if any row for this host and port has appeared since the entries were read.
    OSTREL_TRY_ASSIGN(bool inserted, detail::insert_host_key_if_absent(pool_, workspace_id, host, port, fingerprint,
                                                                       std::nullopt, std::nullopt));
    if (inserted) return {};
    // Another connection recorded a key first: only that key is trusted.
    OSTREL_TRY_ASSIGN(entries, detail::host_entries(pool_, workspace_id, host, port));
  }
  // As OpenSSH: a key any entry holds is trusted; any other entry, whatever its key type,
  // makes the server's key a changed one.
  if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.fingerprint == fingerprint; })) {
    return {};
  }
  return fail(AppError::config(
      fmt::format("SSH host key verification failed for {}:{}: server key fingerprint does not match the "
                  "previously recorded fingerprint. This could indicate a man-in-the-middle attack.",
                  host, port)));
}

namespace host_key {

// A server with several keys presents the one for the first algorithm in the client's list that it
// supports. Putting the stored types first makes it show a key that can be compared; otherwise it
// could offer an unrecorded key of another type, which verify_or_record refuses. For "ssh-rsa" the
// result starts with "rsa-sha2-512,rsa-sha2-256", followed by the rest in their usual order.
std::string host_key_algorithms_for(const std::vector<std::string_view>& key_types) {
  // libssh's own order of host-key algorithms.
  static constexpr std::string_view kUsual[] = {
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "rsa-sha2-256-cert-v01@openssh.com",
      "ssh-ed25519",
      "ecdsa-sha2-nistp521",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp256",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "rsa-sha2-512",
      "rsa-sha2-256",
  };
  // The algorithms of a key type.
  const auto of_type = [&](std::string_view name, std::string_view key_type) {
    // An RSA key has one type but two signature algorithms, and neither bears the type's name.
    // Without this case a stored RSA key would match nothing in kUsual.
    if (key_type == "ssh-rsa") return name == "rsa-sha2-512" || name == "rsa-sha2-256";
    if (key_type == "ssh-rsa-cert-v01@openssh.com") {
      return name == "rsa-sha2-512-cert-v01@openssh.com" || name == "rsa-sha2-256-cert-v01@openssh.com";
    }
    return name == key_type;
  };
  std::vector<std::string_view> first;
  // Going through kUsual and not through key_types keeps the usual order and adds each algorithm
  // once, even if a type is given twice.
  for (std::string_view name : kUsual) {
    if (std::any_of(key_types.begin(), key_types.end(), [&](std::string_view t) { return of_type(name, t); })) {
      first.push_back(name);
    }
  }
  // With no types, or only types that match no algorithm here, there is nothing to prefer and the
  // result is empty.
  if (first.empty()) return {};
  std::string out;
  for (std::string_view name : first) out.append(out.empty() ? "" : ",").append(name);
  // The other algorithms stay available after the preferred ones, so a server without a key of a
  // stored type can still negotiate and its key reaches the check.
  for (std::string_view name : kUsual) {
    if (std::find(first.begin(), first.end(), name) == first.end()) out.append(",").append(name);
  }
  return out;
}

}  // namespace host_key

std::string SshClientHandler::host_key_algorithms() const {
  auto entries = detail::host_entries(pool, workspace_id, host, port);
  // A failed read only costs the preference. The check of the key reads the entries again and
  // returns its own error.
  if (!entries) return {};
  // These views point into the strings of `entries`, which has to outlive the call below.
  std::vector<std::string_view> types;
  for (const auto& e : *entries) {
    // Keys trusted on first use have no type and add nothing, so a host known only by such a key
    // gets an empty list.
    if (e.key_type) types.push_back(*e.key_type);
  }
  return host_key::host_key_algorithms_for(types);
}

// Any error status means the key is not accepted, whether it was refused or the database could not
// be read.
Status SshClientHandler::check_server_key(std::span<const std::uint8_t> key_blob) const {
  return HostKeyStore(pool).verify_or_record(workspace_id, host, port, key_blob);
}

}  // namespace ostrel::ssh
