// Pools of users' databases for saved connections, with the version probe.
#include <mysql.h>

#include <filesystem>
#include <map>

#include "core_names.hpp"
#include "drivers/sqlite_files.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/secrets/secure_bytes.hpp"

namespace ostrel::db {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);

DriverPoolOptions pool_options(std::chrono::milliseconds acquire_timeout) {
  DriverPoolOptions options;
  options.acquire_timeout = acquire_timeout;
  return options;
}

std::string host_or_loopback(const std::optional<std::string>& host) {
  if (host && !core::text::is_blank(*host)) return std::string(core::text::trim(*host));
  return "127.0.0.1";
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value || core::text::is_blank(*value)) return std::nullopt;
  return std::string(core::text::trim(*value));
}

// A server that is starting up is worth another attempt. A refused or unreachable server is
// not: the caller hears of it at once rather than after the acquire limit.
bool postgres_transient(const DriverError& error) {
  return error.message.find("the database system is starting up") != std::string::npos;
}

}  // namespace

std::string DatabaseService::ca_file() const { return ca_file_ ? *ca_file_ : system_ca_file(); }

namespace postgres {

Result<std::optional<std::string>> resolve_database_password(const DatabaseConnection& connection,
                                                             const std::optional<secrets::SecretStore>& store) {
  if (!connection.credential_ref || core::text::is_blank(*connection.credential_ref)) {
    return std::optional<std::string>();
  }
  if (!store) return fail(AppError::config("SecretStore is not available; cannot load database password"));
  auto secret = store->read_secret(connection.workspace_id, std::string(core::text::trim(*connection.credential_ref)));
  if (!secret) return fail(AppError::config("Failed to load database password from SecretStore"));
  return std::optional<std::string>(std::move(*secret));
}

}  // namespace postgres

namespace detail {

// Passwords by workspace and credential reference, server versions by workspace and
// connection id, each with the connection row's updated_at it was read for; a dropped
// password is wiped.
class SessionStartCache {
 public:
  std::optional<std::string> find_version(const DatabaseConnection& connection) {
    core::MutexLock lock(mutex_);
    auto it = versions_.find(version_key(connection));
    if (it == versions_.end() || it->second.first != connection.updated_at) return std::nullopt;
    return it->second.second;
  }
  void keep_version(const DatabaseConnection& connection, const std::string& version) {
    core::MutexLock lock(mutex_);
    versions_.insert_or_assign(version_key(connection), std::pair{connection.updated_at, version});
  }

  std::optional<std::string> find(const DatabaseConnection& connection) {
    core::MutexLock lock(mutex_);
    auto it = entries_.find(key(connection));
    if (it == entries_.end()) return std::nullopt;
    if (it->second.updated_at != connection.updated_at) {
      erase(it);
      return std::nullopt;
    }
    return it->second.password;
  }
  void keep(const DatabaseConnection& connection, const std::string& password) {
    core::MutexLock lock(mutex_);
    if (auto it = entries_.find(key(connection)); it != entries_.end()) erase(it);
    entries_.emplace(key(connection), Entry{connection.updated_at, password});
  }
  void drop(const DatabaseConnection& connection) {
    core::MutexLock lock(mutex_);
    if (auto it = entries_.find(key(connection)); it != entries_.end()) erase(it);
  }
  ~SessionStartCache() {
    core::MutexLock lock(mutex_);
    while (!entries_.empty()) erase(entries_.begin());
  }

 private:
  struct Entry {
    std::string updated_at;
    std::string password;
  };
  static std::string key(const DatabaseConnection& connection) {
    return connection.workspace_id + '\n' + std::string(core::text::trim(connection.credential_ref.value_or("")));
  }
  static std::string version_key(const DatabaseConnection& connection) {
    return connection.workspace_id + '\n' + connection.id;
  }
  void erase(std::map<std::string, Entry>::iterator it) OSTREL_REQUIRES(mutex_) {
    secrets::secure_wipe(it->second.password.data(), it->second.password.size());
    entries_.erase(it);
  }
  core::Mutex mutex_;
  std::map<std::string, Entry> entries_ OSTREL_GUARDED_BY(mutex_);
  std::map<std::string, std::pair<std::string, std::string>> versions_ OSTREL_GUARDED_BY(mutex_);
};

std::shared_ptr<SessionStartCache> new_session_start_cache() { return std::make_shared<SessionStartCache>(); }

}  // namespace detail

namespace {

using detail::SessionStartCache;

// The connection's keychain password, from the cache when it holds it; `cached` tells which.
Result<std::optional<std::string>> saved_password(SessionStartCache& cache, const DatabaseConnection& connection,
                                                  const std::optional<secrets::SecretStore>& store, bool& cached) {
  cached = false;
  if (!connection.credential_ref || core::text::is_blank(*connection.credential_ref))
    return std::optional<std::string>();
  if (auto kept = cache.find(connection)) {
    cached = true;
    return std::optional<std::string>(std::move(*kept));
  }
  OSTREL_TRY_ASSIGN(auto read, postgres::resolve_database_password(connection, store));
  if (read) cache.keep(connection, *read);
  return read;
}

// Opens the pool with the given password or the saved one. A login refused with a cached
// password (the server's own error) drops it and tries once more with the keychain's.
template <class Open>
Result<DriverResult<DriverPool>> open_with_password(SessionStartCache& cache, const DatabaseConnection& connection,
                                                    std::optional<std::string> password,
                                                    const std::optional<secrets::SecretStore>& store, Open open) {
  bool cached = false;
  if (!password) {
    OSTREL_TRY_ASSIGN(password, saved_password(cache, connection, store, cached));
  }
  DriverResult<DriverPool> pool = open(std::move(password));
  if (!pool && cached && pool.error().kind == DriverError::Kind::Database) {
    cache.drop(connection);
    OSTREL_TRY_ASSIGN(password, saved_password(cache, connection, store, cached));
    pool = open(std::move(password));
  }
  return Result<DriverResult<DriverPool>>(std::in_place, std::move(pool));
}

}  // namespace

namespace pools {

std::optional<std::string> probe_server_version(const DriverPool& pool, std::string_view sql, std::string_view driver,
                                                const core::CancelToken& cancel) {
  auto token = cancel.child_with_timeout(kProbeLimit);
  auto outcome = [&]() -> DriverResult<std::optional<std::string>> {
    auto conn = pool.acquire(token);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return query_first_text(**conn, sql, token);
  }();
  if (outcome && *outcome) return std::move(**outcome);
  if (!outcome && (outcome.error().kind == DriverError::Kind::Cancelled ||
                   outcome.error().kind == DriverError::Kind::PoolTimedOut)) {
    record_version_probe_timeout(driver);
    return std::nullopt;
  }
  record_version_probe_failure(
      driver, outcome ? DriverError{DriverError::Kind::Protocol, "no version row", {}, 0} : outcome.error());
  return std::nullopt;
}

}  // namespace pools

namespace {

// The server's version: for a saved connection (no password typed) the one kept from its
// last session start, else probed with `sql` and then kept.
std::optional<std::string> server_version(SessionStartCache& cache, const DatabaseConnection& connection, bool saved,
                                          const DriverPool& pool, std::string_view sql, std::string_view driver,
                                          const core::CancelToken& cancel) {
  auto version = saved ? cache.find_version(connection) : std::nullopt;
  if (!version) {
    version = pools::probe_server_version(pool, sql, driver, cancel);
    if (saved && version) cache.keep_version(connection, *version);
  }
  return version;
}

Result<ServerConnectOptions> server_options(const DatabaseConnection& connection, std::optional<std::string> password,
                                            std::uint16_t default_port, std::string ca_file) {
  ServerConnectOptions options;
  options.host = host_or_loopback(connection.host);
  options.port = connection.port.value_or(default_port);
  options.database = trimmed_or_none(connection.database);
  options.user = trimmed_or_none(connection.username).value_or("");
  options.password = std::move(password);
  auto tls = tls_mode_from_text(connection.ssl_mode);
  if (!tls) return fail(postgres::sanitize_pg_error(tls.error()));
  options.tls = *tls;
  options.ca_file = std::move(ca_file);
  options.read_only = connection.read_only;
  return options;
}

}  // namespace

Result<RuntimePool> DatabaseService::postgres_pool_with_secret(const DatabaseConnection& connection,
                                                               std::optional<std::string> password,
                                                               const core::CancelToken& cancel) const {
  if (!trimmed_or_none(connection.database)) {
    return fail(AppError::validation("PostgreSQL database name is required"));
  }
  if (!trimmed_or_none(connection.username)) return fail(AppError::validation("PostgreSQL username is required"));
  // A saved connection's session start: the password and the server version it had before.
  const bool saved = !password && !connection.id.empty();
  OSTREL_TRY_ASSIGN(auto options, server_options(connection, std::nullopt, 5432, ca_file()));
  OSTREL_TRY_ASSIGN(
      auto pool,
      open_with_password(
          *session_cache_, connection, std::move(password), secret_store_, [&](std::optional<std::string> pw) {
            ServerConnectOptions with = options;
            with.password = std::move(pw);
            return DriverPool::open(
                DriverKind::Postgres, [with](const core::CancelToken& token) { return connect_postgres(with, token); },
                postgres_transient, pool_options(std::chrono::seconds(30)), cancel);
          }));
  if (!pool) return fail(postgres::sanitize_pg_error(pool.error()));
  auto version =
      server_version(*session_cache_, connection, saved, *pool, "SELECT pg_catalog.version()", "postgres", cancel);
  auto profile =
      version ? RuntimeDatabaseProfile::postgres(std::move(*version)) : RuntimeDatabaseProfile::postgres_degraded();
  return RuntimePool{std::move(profile), std::move(*pool)};
}

Result<RuntimePool> DatabaseService::postgres_pool(const DatabaseConnection& connection,
                                                   const core::CancelToken& cancel) const {
  return postgres_pool_with_secret(connection, std::nullopt, cancel);
}

Result<RuntimePool> DatabaseService::mysql_pool_with_secret(const DatabaseConnection& connection,
                                                            std::optional<std::string> password,
                                                            const core::CancelToken& cancel,
                                                            bool count_matched_rows) const {
  if (!trimmed_or_none(connection.username)) return fail(AppError::validation("MySQL username is required"));
  const bool saved = !password && !connection.id.empty();
  OSTREL_TRY_ASSIGN(auto options, server_options(connection, std::nullopt, 3306, ca_file()));
  options.found_rows = count_matched_rows;
  OSTREL_TRY_ASSIGN(
      auto pool, open_with_password(*session_cache_, connection, std::move(password), secret_store_,
                                    [&](std::optional<std::string> pw) {
                                      ServerConnectOptions with = options;
                                      with.password = std::move(pw);
                                      return DriverPool::open(
                                          DriverKind::Mysql,
                                          [with](const core::CancelToken& token) { return connect_mysql(with, token); },
                                          nullptr, pool_options(std::chrono::seconds(5)), cancel);
                                    }));
  if (!pool) return fail(postgres::sanitize_pg_error(pool.error()));
  auto version = server_version(*session_cache_, connection, saved, *pool, "SELECT VERSION()", "mysql", cancel);
  return RuntimePool{RuntimeDatabaseProfile::mysql(std::move(version)), std::move(*pool)};
}

Result<RuntimePool> DatabaseService::mysql_pool(const DatabaseConnection& connection,
                                                const core::CancelToken& cancel) const {
  return mysql_pool_with_secret(connection, std::nullopt, cancel);
}

DatabaseConnection DatabaseService::effective_connection(const DatabaseConnection& connection,
                                                         const std::optional<std::string>& catalog) {
  DatabaseConnection copy = connection;
  if (catalog && connection.database != catalog) copy.database = *catalog;
  return copy;
}

namespace sqlite {

Result<RuntimePool> sqlite_pool(const DatabaseConnection& connection, const core::CancelToken& cancel) {
  auto path = trimmed_or_none(connection.sqlite_path);
  if (!path) return fail(AppError::validation("SQLite path is required"));
  if (sqlite_names_uri(*path)) return fail(AppError::validation(std::string(kSqliteUriRefused)));
  if (*path != ":memory:") {
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(std::filesystem::status(*path, ec))) {
      return fail(AppError::validation("SQLite file does not exist: " + *path));
    }
    // A device, a FIFO or a socket (/dev/zero, /proc/self/fd/0) is no database file: refused as
    // the program's readers of files refuse them, never handed to SQLite to read from.
    if (auto refused = sqlite_not_a_regular_file(*path)) return fail(AppError::validation(std::move(*refused)));
  }
  SqliteConnectOptions options{*path, connection.read_only};
  auto pool = DriverPool::open(
      DriverKind::Sqlite, [options](const core::CancelToken& token) { return connect_sqlite(options, token); }, nullptr,
      pool_options(std::chrono::seconds(30)), cancel);
  if (!pool) return fail(to_app_error(pool.error()));
  auto version = [&]() -> DriverResult<std::optional<std::string>> {
    auto conn = pool->acquire(cancel);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return query_first_text(**conn, "SELECT sqlite_version()", cancel);
  }();
  if (!version) return fail(to_app_error(version.error()));
  if (!*version) return fail(to_app_error(DriverError{DriverError::Kind::Protocol, "no version row", {}, 0}));
  return RuntimePool{RuntimeDatabaseProfile::sqlite(std::move(**version)), std::move(*pool)};
}

}  // namespace sqlite
}  // namespace ostrel::db
