// Pools of users' databases for saved connections, with the version probe.
#include <mysql.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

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
// The connections of a kept pool of judged reads.
constexpr std::size_t kKeptReadConnections = 4;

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

// The pools of judged reads by workspace, connection and database, each with what it was
// opened for: the connection row, a digest of the password and the CA bundle. A pool unused
// for kReadPoolIdle is closed by a thread that runs from the first pool kept until the last
// copy of the service goes.
class KeptReadPools {
 public:
  using Clock = std::chrono::steady_clock;

  KeptReadPools() = default;
  KeptReadPools(const KeptReadPools&) = delete;
  KeptReadPools& operator=(const KeptReadPools&) = delete;
  ~KeptReadPools() {
    std::thread reaper;
    std::map<std::string, Entry> closing;
    {
      core::MutexLock lock(mutex_);
      stopping_ = true;
      reaper = std::move(reaper_);
      closing.swap(entries_);
    }
    wake_.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  std::optional<RuntimePool> find(const DatabaseConnection& connection, const std::string& password_digest,
                                  const std::string& ca_file) {
    core::MutexLock lock(mutex_);
    auto it = entries_.find(key(connection));
    if (it == entries_.end()) return std::nullopt;
    Entry& kept = it->second;
    const auto now = Clock::now();
    if (kept.connection != connection || kept.password_digest != password_digest || kept.ca_file != ca_file ||
        now - kept.used >= kReadPoolIdle)
      return std::nullopt;
    kept.used = now;
    return kept.pool;
  }

  // Keeps the pool in place of the connection's previous one (closed once its calls end).
  void keep(const DatabaseConnection& connection, std::string password_digest, std::string ca_file,
            const RuntimePool& pool) {
    std::vector<Entry> closing;  // closed outside the lock
    {
      core::MutexLock lock(mutex_);
      if (stopping_) return;
      Entry entry{connection, std::move(password_digest), std::move(ca_file), pool, Clock::now()};
      auto it = entries_.find(key(connection));
      if (it != entries_.end()) {
        closing.push_back(std::move(it->second));
        it->second = std::move(entry);
      } else {
        entries_.emplace(key(connection), std::move(entry));
      }
      if (!reaper_.joinable()) {
        try {
          reaper_ = std::thread([this] { reap(); });
        } catch (const std::system_error&) {
          // No thread to close it: not kept.
          auto kept = entries_.find(key(connection));
          closing.push_back(std::move(kept->second));
          entries_.erase(kept);
        }
      }
    }
    wake_.notify_all();
  }

  // The kept pools are closed when unused this long.
  static constexpr auto kReadPoolIdle = std::chrono::seconds(60);

 private:
  struct Entry {
    DatabaseConnection connection;
    std::string password_digest;
    std::string ca_file;
    RuntimePool pool;
    Clock::time_point used;
  };

  static std::string key(const DatabaseConnection& connection) {
    return connection.workspace_id + '\n' + connection.id + '\n' + connection.database.value_or("");
  }

  void reap() {
    core::MutexLock lock(mutex_);
    while (!stopping_) {
      std::vector<Entry> expired;
      const auto now = Clock::now();
      auto next = now + kReadPoolIdle;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.used >= kReadPoolIdle) {
          expired.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          next = std::min(next, it->second.used + kReadPoolIdle);
          ++it;
        }
      }
      if (!expired.empty()) {
        // Their idle connections close here, outside the lock.
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      (void)wake_.wait_until(mutex_, next);
    }
  }

  core::Mutex mutex_;
  core::CondVar wake_;
  std::map<std::string, Entry> entries_ OSTREL_GUARDED_BY(mutex_);
  std::thread reaper_ OSTREL_GUARDED_BY(mutex_);
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
};

std::shared_ptr<KeptReadPools> new_kept_read_pools() { return std::make_shared<KeptReadPools>(); }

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
  return open_postgres_pool(connection, std::move(password), pool_options(std::chrono::seconds(30)), cancel);
}

Result<RuntimePool> DatabaseService::open_postgres_pool(const DatabaseConnection& connection,
                                                        std::optional<std::string> password,
                                                        const DriverPoolOptions& pool_limits,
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
                postgres_transient, pool_limits, cancel);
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

namespace {

// What a kept read pool is compared by instead of the password a new session of the
// connection would start with (the one kept from the last start: no keychain read): a
// SHA-256 digest of it, empty when there is none.
std::string password_digest(SessionStartCache& cache, const DatabaseConnection& connection) {
  if (!connection.credential_ref || core::text::is_blank(*connection.credential_ref)) return {};
  auto password = cache.find(connection);
  if (!password) return "unknown";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool done = EVP_Digest(password->data(), password->size(), digest, &size, EVP_sha256(), nullptr) == 1;
  secrets::secure_wipe(password->data(), password->size());
  if (!done) return "unknown";
  return "sha256:" + std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

Result<RuntimePool> DatabaseService::kept_read_pool(const DatabaseConnection& connection,
                                                    const core::CancelToken& cancel) const {
  if (!connection.read_only) return postgres_pool(connection, cancel);
  const std::string ca = ca_file();
  const std::string before = password_digest(*session_cache_, connection);
  if (before != "unknown") {
    if (auto kept = kept_reads_->find(connection, before, ca)) {
      // A pool whose connections are all in use: the call has one of its own rather than wait.
      if (kept->pool.num_idle() > 0 || kept->pool.size() < kKeptReadConnections) return std::move(*kept);
      return postgres_pool(connection, cancel);
    }
  }
  DriverPoolOptions limits = pool_options(std::chrono::seconds(30));
  limits.max_connections = kKeptReadConnections;
  limits.idle_timeout = detail::KeptReadPools::kReadPoolIdle;
  // A session keeps the role's and the database's settings it started with: a kept one is
  // replaced after a few minutes however busy.
  limits.max_lifetime = std::chrono::minutes(5);
  OSTREL_TRY_ASSIGN(auto pool, open_postgres_pool(connection, std::nullopt, limits, cancel));
  // Kept with the password that opened it, which the session cache holds now.
  const std::string opened = password_digest(*session_cache_, connection);
  if (opened != "unknown") kept_reads_->keep(connection, opened, ca, pool);
  return pool;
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
