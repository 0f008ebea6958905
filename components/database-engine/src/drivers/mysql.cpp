// MySQL and MariaDB connections over MariaDB Connector/C, driven through its non-blocking
// API so that every wait honours the caller's token.
#include <mysql.h>
#include <mysqld_error.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/type_names.hpp"
#include "drivers/wait.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

using detail::SocketWaiter;
using detail::WaitResult;
using Clock = std::chrono::steady_clock;

constexpr auto kCancelGrace = std::chrono::seconds(1);

// Client-side TLS settings for one ssl mode:
//   disable      no TLS
//   prefer       TLS when the server offers it, certificate not checked
//   require      TLS enforced, certificate not checked
//   verify-ca    TLS enforced, certificate chain and host name checked against the CA file
//   verify-full  the same as verify-ca
// Connector/C has no check of the chain without the host name, so verify-ca is as strict
// as verify-full.
void apply_tls(MYSQL* m, TlsMode mode, const std::string& ca_file) {
  my_bool on = 1;
  my_bool off = 0;
  switch (mode) {
    case TlsMode::Disable:
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
      return;
    case TlsMode::Prefer:
      // Any TLS option makes the client ask for TLS when the server supports it.
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_CIPHER, nullptr);
      (void)mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      return;
    case TlsMode::Require:
      (void)mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      return;
    case TlsMode::VerifyCa:
    case TlsMode::VerifyFull:
      (void)mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca_file.c_str());
      (void)mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      return;
  }
}

DriverError mysql_error_of(MYSQL* m) {
  const unsigned code = mysql_errno(m);
  DriverError error{DriverError::Kind::Database, mysql_error(m), mysql_sqlstate(m), static_cast<int>(code)};
  if (error.sqlstate == "00000" || error.sqlstate == "HY000") {
    if (code >= 2000 && code < 3000) error.sqlstate.clear();
  }
  if (code >= 2000 && code < 3000) {
    // Client-side errors (CR_*): lost connections, refused connects, TLS failures.
    const bool tls =
        std::strstr(mysql_error(m), "TLS") != nullptr || std::strstr(mysql_error(m), "SSL") != nullptr || code == 2026;
    error.kind = tls ? DriverError::Kind::Tls : DriverError::Kind::Io;
  }
  return error;
}

short poll_events(int status) {
  short events = 0;
  if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
  if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
  if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
  return events;
}

int ready_status(int waited_for, WaitResult result) {
  if (result == WaitResult::Ready) return waited_for & ~MYSQL_WAIT_TIMEOUT;
  return MYSQL_WAIT_TIMEOUT;
}

class MysqlConnection final : public DriverConnection {
 public:
  MysqlConnection(MYSQL* m, ServerConnectOptions options) : m_(m), options_(std::move(options)) {}
  ~MysqlConnection() override {
    if (m_ != nullptr) mysql_close(m_);
  }

  DriverKind driver() const noexcept override { return DriverKind::Mysql; }
  bool usable() const noexcept override { return !broken_; }

  bool alive() noexcept override {
    if (broken_) return false;
    // The server never speaks unasked: anything readable is a close or an error.
    if (SocketWaiter::readable_now(mysql_get_socket(m_))) {
      broken_ = true;
      return false;
    }
    return true;
  }

  // Runs one step of the non-blocking API until it completes, the token stops it or the
  // connection breaks. `start` and `cont` are the _start/_cont pair of one call.
  template <class Start, class Cont>
  DriverResult<void> drive(Start start, Cont cont, const core::CancelToken& cancel) {
    int status = start();
    bool kill_sent = false;
    Clock::time_point grace_end{};
    while (status != 0) {
      std::optional<Clock::time_point> deadline = kill_sent ? std::optional(grace_end) : cancel.deadline();
      if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
        const auto timeout = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
        if (!deadline || timeout < *deadline) deadline = timeout;
      }
      const WaitResult waited = waiter_.wait(mysql_get_socket(m_), poll_events(status), deadline);
      if (waited == WaitResult::Woken) waiter_.reset();
      if (waited == WaitResult::Ready || (waited == WaitResult::TimedOut && (status & MYSQL_WAIT_TIMEOUT) != 0 &&
                                          !cancel.stop_requested() && !kill_sent)) {
        status = cont(ready_status(status, waited));
        continue;
      }
      if (waited == WaitResult::Failed || (kill_sent && Clock::now() >= grace_end)) {
        broken_ = true;
        return std::unexpected(DriverError{DriverError::Kind::Cancelled, "the server did not answer", {}, 0});
      }
      if (!kill_sent && cancel.stop_requested()) {
        if (!connected_) {
          broken_ = true;
          return std::unexpected(DriverError{DriverError::Kind::Cancelled, "connecting was stopped", {}, 0});
        }
        kill_query();
        kill_sent = true;
        cancelled_ = true;
        grace_end = Clock::now() + kCancelGrace;
      }
    }
    return {};
  }

  DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    if (broken_) return std::unexpected(DriverError{DriverError::Kind::Io, "connection is closed", {}, 0});
    waiter_.reset();
    cancelled_ = false;
    auto registration = cancel.on_cancel([this] { waiter_.wake(); });
    int query_ret = 0;
    auto sent = drive([&] { return mysql_real_query_start(&query_ret, m_, sql.data(), sql.size()); },
                      [&](int s) { return mysql_real_query_cont(&query_ret, m_, s); }, cancel);
    if (!sent) return sent;
    if (query_ret != 0) return failure();
    for (;;) {
      if (mysql_field_count(m_) > 0) {
        MYSQL_RES* res = mysql_use_result(m_);
        if (res == nullptr) return failure();
        auto streamed = stream(res, sink, cancel);
        mysql_free_result(res);
        if (!streamed) return streamed;
      } else {
        sink.end_result(mysql_affected_rows(m_));
      }
      int next = 0;
      auto moved = drive([&] { return mysql_next_result_start(&next, m_); },
                         [&](int s) { return mysql_next_result_cont(&next, m_, s); }, cancel);
      if (!moved) return moved;
      if (next < 0) break;
      if (next > 0) return failure();
    }
    return {};
  }

 private:
  DriverResult<void> failure() {
    DriverError error = mysql_error_of(m_);
    if (error.kind == DriverError::Kind::Io) broken_ = true;
    if (cancelled_ && error.code == ER_QUERY_INTERRUPTED) {
      return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, error.sqlstate, error.code});
    }
    return std::unexpected(std::move(error));
  }

  DriverResult<void> stream(MYSQL_RES* res, RowSink& sink, const core::CancelToken& cancel) {
    const unsigned width = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<ColumnInfo> columns(width);
    for (unsigned i = 0; i < width; ++i) {
      auto& c = columns[i];
      c.name.assign(fields[i].name, fields[i].name_length);
      c.type_id = static_cast<std::uint32_t>(fields[i].type);
      c.flags = fields[i].flags;
      c.charset = fields[i].charsetnr;
      c.length = fields[i].length;
      c.data_type = mysql_type_name(c.type_id, c.flags, c.charset, c.length);
    }
    sink.begin_result(columns);
    FetchedRow row;
    row.driver = DriverKind::Mysql;
    row.columns = &columns;
    bool wanted = true;
    for (;;) {
      MYSQL_ROW values = nullptr;
      auto fetched = drive([&] { return mysql_fetch_row_start(&values, res); },
                           [&](int s) { return mysql_fetch_row_cont(&values, res, s); }, cancel);
      if (!fetched) return fetched;
      if (values == nullptr) {
        if (mysql_errno(m_) != 0) return failure();
        break;
      }
      if (!wanted) continue;
      unsigned long* lengths = mysql_fetch_lengths(res);
      row.values.assign(width, std::nullopt);
      for (unsigned i = 0; i < width; ++i) {
        if (values[i] != nullptr) row.values[i].emplace(values[i], lengths[i]);
      }
      wanted = sink.row(row);
    }
    sink.end_result(0);
    return {};
  }

  // KILL QUERY on a second connection, on a short-lived thread with its own time limits,
  // so that a server that does not answer never blocks the caller.
  void kill_query() {
    const unsigned long id = mysql_thread_id(m_);
    std::thread([options = options_, id] {
      MYSQL* k = mysql_init(nullptr);
      if (k == nullptr) return;
      unsigned timeout = 2;
      unsigned protocol = MYSQL_PROTOCOL_TCP;
      (void)mysql_optionsv(k, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      (void)mysql_optionsv(k, MYSQL_OPT_READ_TIMEOUT, &timeout);
      (void)mysql_optionsv(k, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
      (void)mysql_optionsv(k, MYSQL_OPT_PROTOCOL, &protocol);
      apply_tls(k, options.tls, options.ca_file);
      if (mysql_real_connect(k, options.host.c_str(), options.user.c_str(),
                             options.password ? options.password->c_str() : nullptr, nullptr, options.port, nullptr,
                             0) != nullptr) {
        const std::string sql = "KILL QUERY " + std::to_string(id);
        (void)mysql_real_query(k, sql.data(), sql.size());
      }
      mysql_close(k);
    }).detach();
  }

  MYSQL* m_;
  ServerConnectOptions options_;
  SocketWaiter waiter_;
  bool broken_ = false;
  bool cancelled_ = false;

 public:
  bool connected_ = false;
};

}  // namespace

DriverResult<std::unique_ptr<DriverConnection>> connect_mysql(const ServerConnectOptions& options,
                                                              const core::CancelToken& cancel) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return std::unexpected(DriverError{DriverError::Kind::Io, "out of memory", {}, 0});
  auto conn = std::make_unique<MysqlConnection>(m, options);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  (void)mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  (void)mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  (void)mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A server must never make the client send a local file.
  (void)mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  apply_tls(m, options.tls, options.ca_file);

  MYSQL* connected = nullptr;
  const char* db = options.database ? options.database->c_str() : nullptr;
  const char* password = options.password ? options.password->c_str() : nullptr;
  auto done = conn->drive(
      [&] {
        return mysql_real_connect_start(&connected, m, options.host.c_str(), options.user.c_str(), password, db,
                                        options.port, nullptr, CLIENT_MULTI_RESULTS);
      },
      [&](int s) { return mysql_real_connect_cont(&connected, m, s); }, cancel);
  if (!done) return std::unexpected(DriverError{DriverError::Kind::Cancelled, "connecting was stopped", {}, 0});
  if (connected == nullptr) return std::unexpected(mysql_error_of(m));
  conn->connected_ = true;
  // Whatever the library negotiated, the enforcing modes never go on without TLS.
  if (options.tls != TlsMode::Disable && options.tls != TlsMode::Prefer && mysql_get_ssl_cipher(m) == nullptr) {
    return std::unexpected(DriverError{DriverError::Kind::Tls, "the server does not support TLS", {}, 0});
  }
  if (options.read_only) {
    class Discard final : public RowSink {
      void begin_result(const std::vector<ColumnInfo>&) override {}
      bool row(const FetchedRow&) override { return false; }
      void end_result(std::uint64_t) override {}
    } discard;
    auto set = conn->execute("SET SESSION TRANSACTION READ ONLY", discard, cancel);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return std::unique_ptr<DriverConnection>(std::move(conn));
}

}  // namespace ostrel::db
