// MySQL and MariaDB connections over MariaDB Connector/C, driven through its non-blocking
// API so that every wait honours the caller's token.
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "drivers/wait.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

using detail::SocketWaiter;
using detail::WaitResult;
using Clock = std::chrono::steady_clock;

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

// What the first packet of a server says about TLS, read without taking it off the socket.
enum class Greeting : std::uint8_t {
  Incomplete,  // not all there yet
  Tls,  // a handshake that offers TLS
  NoTls,  // a handshake without TLS, or one that cannot be read
  Unreadable,  // nothing to read: the connect failed or the server hung up or sent an error
};

Greeting peek_greeting(int socket) {
  constexpr std::uint32_t kClientSsl = 0x800;
  unsigned char b[1024];
  const ssize_t n = ::recv(socket, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Greeting::Incomplete : Greeting::Unreadable;
  if (n == 0) return Greeting::Unreadable;
  const auto got = static_cast<std::size_t>(n);
  if (got < 5) return Greeting::Incomplete;
  // The library reports an error packet itself; nothing is sent after one.
  if (b[4] == 0xff) return Greeting::Unreadable;
  if (b[4] != 10) return Greeting::NoTls;
  const std::size_t packet_end = 4 + (b[0] | (b[1] << 8) | (b[2] << 16));
  // Protocol 10: the server version up to a NUL, the connection id (4), the first part of
  // the scramble (8), a filler (1), then the low two bytes of the capability flags.
  std::size_t i = 5;
  while (i < got && i < packet_end && b[i] != 0) ++i;
  const std::size_t flags_end = i + 1 + 4 + 8 + 1 + 2;
  if (flags_end <= got && flags_end <= packet_end) {
    const std::uint32_t flags = b[flags_end - 2] | (b[flags_end - 1] << 8);
    return (flags & kClientSsl) != 0 ? Greeting::Tls : Greeting::NoTls;
  }
  if (got >= packet_end || got == sizeof b) return Greeting::NoTls;
  return Greeting::Incomplete;
}

// The column's type name. MariaDB's JSON is a LONGTEXT that the server marks with the
// format "json" in the column's extended metadata: named JSON, as MySQL's JSON type is.
std::string field_type_name(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING format{nullptr, 0};
  if (mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.str != nullptr &&
      core::text::ascii_lower(std::string_view(format.str, format.length)) == "json") {
    return "JSON";
  }
  return mysql_type_name(static_cast<std::uint32_t>(field.type), field.flags, field.charsetnr, field.length);
}

// The column a result field describes.
ColumnInfo column_info(const MYSQL_FIELD& field) {
  ColumnInfo c;
  c.name.assign(field.name, field.name_length);
  c.type_id = static_cast<std::uint32_t>(field.type);
  c.flags = field.flags;
  c.charset = field.charsetnr;
  c.length = field.length;
  c.data_type = field_type_name(field);
  return c;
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

  SqlSyntax syntax() const noexcept override { return syntax_; }

  DriverResult<void> refresh_syntax(const core::CancelToken& cancel) override {
    auto mode = query_first_text(*this, "SELECT @@SESSION.sql_mode", cancel);
    if (!mode) {
      broken_ = true;
      return std::unexpected(std::move(mode.error()));
    }
    syntax_ = mysql_syntax(mode->value_or(""));
    return {};
  }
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
        grace_end = Clock::now() + detail::kCancelGrace;
      }
    }
    return {};
  }

  // Waits for the server's first packet and reads it in place, before the library reads it
  // and answers with the login.
  DriverResult<Greeting> await_greeting(const core::CancelToken& cancel) {
    const int socket = mysql_get_socket(m_);
    for (;;) {
      const Greeting greeting = peek_greeting(socket);
      if (greeting != Greeting::Incomplete) return greeting;
      const WaitResult waited = waiter_.wait(socket, POLLIN, cancel.deadline());
      if (waited == WaitResult::Woken) waiter_.reset();
      if (cancel.stop_requested() || waited == WaitResult::TimedOut || waited == WaitResult::Failed) {
        broken_ = true;
        return std::unexpected(DriverError{DriverError::Kind::Cancelled, "connecting was stopped", {}, 0});
      }
      // Readable but still short: the rest of the packet is on its way.
      if (waited == WaitResult::Ready && peek_greeting(socket) == Greeting::Incomplete) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // The session was opened without CLIENT_MULTI_STATEMENTS: the server refuses a second
  // statement in any text.
  DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    return execute(sql, sink, cancel);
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

  DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                    const core::CancelToken& cancel) override {
    if (broken_) return std::unexpected(DriverError{DriverError::Kind::Io, "connection is closed", {}, 0});
    waiter_.reset();
    cancelled_ = false;
    auto registration = cancel.on_cancel([this] { waiter_.wake(); });
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return failure();
    auto ran = run_statement(stmt, sql, params, sink, cancel);
    my_bool closed = 0;
    auto close = drive([&] { return mysql_stmt_close_start(&closed, stmt); },
                       [&](int s) { return mysql_stmt_close_cont(&closed, stmt, s); }, cancel);
    if (!close) broken_ = true;
    return ran;
  }

 private:
  DriverResult<void> stmt_failure(MYSQL_STMT* stmt) {
    // The non-blocking calls leave some errors on the connection only.
    if (mysql_stmt_errno(stmt) == 0) return failure();
    const unsigned code = mysql_stmt_errno(stmt);
    DriverError error{DriverError::Kind::Database, mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt),
                      static_cast<int>(code)};
    if (code >= 2000 && code < 3000) {
      error.sqlstate.clear();
      error.kind = DriverError::Kind::Io;
      broken_ = true;
    }
    if (cancelled_ && code == ER_QUERY_INTERRUPTED) {
      return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, error.sqlstate, error.code});
    }
    return std::unexpected(std::move(error));
  }

  DriverResult<void> run_statement(MYSQL_STMT* stmt, std::string_view sql, std::span<const SqlParam> params,
                                   RowSink& sink, const core::CancelToken& cancel) {
    int ret = 0;
    auto prepared = drive([&] { return mysql_stmt_prepare_start(&ret, stmt, sql.data(), sql.size()); },
                          [&](int s) { return mysql_stmt_prepare_cont(&ret, stmt, s); }, cancel);
    if (!prepared) return prepared;
    if (ret != 0) return stmt_failure(stmt);
    const unsigned long expected = mysql_stmt_param_count(stmt);
    if (expected != params.size()) {
      return std::unexpected(DriverError{DriverError::Kind::Database,
                                         "the statement takes " + std::to_string(expected) + " parameters, " +
                                             std::to_string(params.size()) + " were given",
                                         {},
                                         0});
    }
    BoundParams bound(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      auto filled = bound.fill(i, params[i]);
      if (!filled) return filled;
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) return stmt_failure(stmt);
    auto executed = drive([&] { return mysql_stmt_execute_start(&ret, stmt); },
                          [&](int s) { return mysql_stmt_execute_cont(&ret, stmt, s); }, cancel);
    if (!executed) return executed;
    if (ret != 0) return stmt_failure(stmt);
    for (;;) {
      if (mysql_stmt_field_count(stmt) > 0) {
        auto streamed = stream_statement(stmt, sink, cancel);
        if (!streamed) return streamed;
      } else {
        sink.end_result(mysql_stmt_affected_rows(stmt));
      }
      if (mysql_more_results(m_) == 0) break;
      auto moved = drive([&] { return mysql_stmt_next_result_start(&ret, stmt); },
                         [&](int s) { return mysql_stmt_next_result_cont(&ret, stmt, s); }, cancel);
      if (!moved) return moved;
      if (ret < 0) break;
      if (ret > 0) return stmt_failure(stmt);
    }
    return {};
  }

  // Parameter buffers of one prepared statement; the binds point into the params and into
  // the numbers kept here.
  struct BoundParams {
    explicit BoundParams(std::size_t n) : binds(n), lengths(n), integers(n), reals(n), flags(n) {}

    DriverResult<void> fill(std::size_t i, const SqlParam& p) {
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      lengths[i] = p.value.size();
      switch (p.type) {
        case SqlParam::Type::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          return {};
        case SqlParam::Type::Text:
        case SqlParam::Type::Blob:
          b.buffer_type = p.type == SqlParam::Type::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(p.value.data());
          b.buffer_length = p.value.size();
          b.length = &lengths[i];
          return {};
        case SqlParam::Type::Bool:
          flags[i] = p.value == "true" ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &flags[i];
          return {};
        case SqlParam::Type::Integer: {
          const char* end = p.value.data() + p.value.size();
          std::int64_t value = 0;
          auto parsed = std::from_chars(p.value.data(), end, value);
          if (parsed.ec == std::errc() && parsed.ptr == end) {
            integers[i] = static_cast<std::uint64_t>(value);
          } else {
            std::uint64_t unsigned_value = 0;
            parsed = std::from_chars(p.value.data(), end, unsigned_value);
            if (parsed.ec != std::errc() || parsed.ptr != end) return std::unexpected(bad_number(i, p.value));
            integers[i] = unsigned_value;
            b.is_unsigned = 1;
          }
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &integers[i];
          return {};
        }
        case SqlParam::Type::Real:
          // Plain decimals travel exactly; exponents and non-finite values as doubles.
          if (plain_decimal(p.value)) {
            b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
            b.buffer = const_cast<char*>(p.value.data());
            b.buffer_length = p.value.size();
            b.length = &lengths[i];
            return {};
          }
          if (auto value = parse_f64(p.value)) {
            reals[i] = *value;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[i];
            return {};
          }
          return std::unexpected(bad_number(i, p.value));
      }
      return {};
    }

    static bool plain_decimal(std::string_view text) {
      if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
      bool digits = false;
      bool point = false;
      for (char c : text) {
        if (c >= '0' && c <= '9') {
          digits = true;
        } else if (c == '.' && !point) {
          point = true;
        } else {
          return false;
        }
      }
      return digits;
    }

    static DriverError bad_number(std::size_t i, const std::string& text) {
      return DriverError{
          DriverError::Kind::Configuration, "parameter " + std::to_string(i + 1) + " is not a number: " + text, {}, 0};
    }

    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    std::vector<std::uint64_t> integers;
    std::vector<double> reals;
    std::vector<signed char> flags;
  };

  // How one result column of a prepared statement is fetched and written as text.
  enum class Fetch : std::uint8_t { Integer, Year, Float, Double, Date, DateTime, Time, Null, Bytes };

  // The fetch of each type that is not fetched as bytes.
  static constexpr std::pair<enum_field_types, Fetch> kFetchKinds[] = {
      {MYSQL_TYPE_TINY, Fetch::Integer},       {MYSQL_TYPE_SHORT, Fetch::Integer},
      {MYSQL_TYPE_INT24, Fetch::Integer},      {MYSQL_TYPE_LONG, Fetch::Integer},
      {MYSQL_TYPE_LONGLONG, Fetch::Integer},   {MYSQL_TYPE_YEAR, Fetch::Year},
      {MYSQL_TYPE_FLOAT, Fetch::Float},        {MYSQL_TYPE_DOUBLE, Fetch::Double},
      {MYSQL_TYPE_DATE, Fetch::Date},          {MYSQL_TYPE_NEWDATE, Fetch::Date},
      {MYSQL_TYPE_DATETIME, Fetch::DateTime},  {MYSQL_TYPE_DATETIME2, Fetch::DateTime},
      {MYSQL_TYPE_TIMESTAMP, Fetch::DateTime}, {MYSQL_TYPE_TIMESTAMP2, Fetch::DateTime},
      {MYSQL_TYPE_TIME, Fetch::Time},          {MYSQL_TYPE_TIME2, Fetch::Time},
      {MYSQL_TYPE_NULL, Fetch::Null},
  };

  static Fetch fetch_kind(const MYSQL_FIELD& f) {
    for (const auto& [type, kind] : kFetchKinds)
      if (type == f.type) return kind;
    return Fetch::Bytes;
  }

  // The text protocol's form of a temporal value: fraction digits as the column declares.
  static std::string time_text(const MYSQL_TIME& t, Fetch kind, unsigned decimals) {
    std::string out;
    if (kind != Fetch::Time) {
      out = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
      if (kind == Fetch::Date) return out;
      out += ' ';
    } else if (t.neg != 0) {
      out += '-';
    }
    const unsigned long hours = kind == Fetch::Time ? t.hour + 24UL * t.day : t.hour;
    out += fmt::format("{:02}:{:02}:{:02}", hours, t.minute, t.second);
    if (decimals > 0 && decimals <= 6) {
      std::string fraction = fmt::format("{:06}", t.second_part);
      out += '.';
      out += fraction.substr(0, decimals);
    }
    return out;
  }

  // Hands the sink a result's columns; the row its values are read into.
  static FetchedRow begin_rows(RowSink& sink, const std::vector<ColumnInfo>& columns) {
    sink.begin_result(columns);
    FetchedRow row;
    row.driver = DriverKind::Mysql;
    row.columns = &columns;
    return row;
  }

  DriverResult<void> stream_statement(MYSQL_STMT* stmt, RowSink& sink, const core::CancelToken& cancel) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) return stmt_failure(stmt);
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned_meta(meta, mysql_free_result);
    const unsigned width = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<ColumnInfo> columns(width);
    std::vector<Fetch> kinds(width);
    std::vector<MYSQL_BIND> binds(width);
    std::vector<unsigned long> lengths(width);
    std::vector<my_bool> nulls(width);
    std::vector<my_bool> errors(width);
    std::vector<std::int64_t> integers(width);
    std::vector<float> floats(width);
    std::vector<double> doubles(width);
    std::vector<MYSQL_TIME> times(width);
    std::vector<std::string> buffers(width);
    for (unsigned i = 0; i < width; ++i) {
      columns[i] = column_info(fields[i]);
      kinds[i] = fetch_kind(fields[i]);
      MYSQL_BIND& b = binds[i];
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
      switch (kinds[i]) {
        case Fetch::Integer:
        case Fetch::Year:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &integers[i];
          break;
        case Fetch::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[i];
          break;
        case Fetch::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Fetch::Date:
        case Fetch::DateTime:
        case Fetch::Time:
          b.buffer_type = fields[i].type;
          b.buffer = &times[i];
          break;
        case Fetch::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Fetch::Bytes:
          buffers[i].resize(256);
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = buffers[i].data();
          b.buffer_length = buffers[i].size();
          break;
      }
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmt_failure(stmt);
    FetchedRow row = begin_rows(sink, columns);
    bool wanted = true;
    for (;;) {
      int ret = 0;
      auto fetched = drive([&] { return mysql_stmt_fetch_start(&ret, stmt); },
                           [&](int s) { return mysql_stmt_fetch_cont(&ret, stmt, s); }, cancel);
      if (!fetched) return fetched;
      if (ret == MYSQL_NO_DATA) break;
      if (ret != 0 && ret != MYSQL_DATA_TRUNCATED) return stmt_failure(stmt);
      if (!wanted) continue;
      bool rebind = false;
      row.values.assign(width, std::nullopt);
      for (unsigned i = 0; i < width; ++i) {
        if (nulls[i] != 0 || kinds[i] == Fetch::Null) continue;
        auto& value = row.values[i];
        const bool is_unsigned = binds[i].is_unsigned != 0;
        switch (kinds[i]) {
          case Fetch::Integer:
            value = is_unsigned ? std::to_string(static_cast<std::uint64_t>(integers[i])) : std::to_string(integers[i]);
            break;
          case Fetch::Year:
            value = fmt::format("{:04}", integers[i]);
            break;
          case Fetch::Float:
            value = format_f32(floats[i]);
            break;
          case Fetch::Double:
            value = format_f64(doubles[i]);
            break;
          case Fetch::Date:
          case Fetch::DateTime:
          case Fetch::Time:
            value = time_text(times[i], kinds[i], fields[i].decimals);
            break;
          case Fetch::Null:
            break;
          case Fetch::Bytes:
            if (lengths[i] > buffers[i].size()) {
              // Longer than the buffer: read the whole value, and fetch into a larger buffer
              // from the next row on.
              buffers[i].resize(lengths[i]);
              MYSQL_BIND whole{};
              whole.buffer_type = MYSQL_TYPE_BLOB;
              whole.buffer = buffers[i].data();
              whole.buffer_length = buffers[i].size();
              unsigned long length = 0;
              whole.length = &length;
              if (mysql_stmt_fetch_column(stmt, &whole, i, 0) != 0) return stmt_failure(stmt);
              binds[i].buffer = buffers[i].data();
              binds[i].buffer_length = buffers[i].size();
              rebind = true;
            }
            value.emplace(buffers[i].data(), lengths[i]);
            break;
        }
      }
      wanted = sink.row(row);
      if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmt_failure(stmt);
    }
    sink.end_result(0);
    return {};
  }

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
    for (unsigned i = 0; i < width; ++i) columns[i] = column_info(fields[i]);
    FetchedRow row = begin_rows(sink, columns);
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

  // KILL QUERY on a second connection (opened as this one was, TLS rules included), on a
  // short-lived thread with its own time limit, so that a server that does not answer
  // never blocks the caller.
  void kill_query() {
    const unsigned long id = mysql_thread_id(m_);
    std::thread([options = options_, id] {
      const auto limit = core::CancelToken::with_timeout(std::chrono::seconds(2));
      auto k = connect_mysql(options, limit);
      if (!k) return;
      (void)query_first_text(**k, "KILL QUERY " + std::to_string(id), limit);
    }).detach();
  }

  MYSQL* m_;
  ServerConnectOptions options_;
  SocketWaiter waiter_;
  bool broken_ = false;
  bool cancelled_ = false;
  SqlSyntax syntax_{DatabaseDialect::Mysql};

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
  // Connector/C sends the login (with a clear-text plugin, the password itself) before it
  // checks that a server offers TLS. In the enforcing modes the greeting is therefore read
  // here first, before the library takes it, and a server without TLS is left with nothing
  // sent: the socket is shut, so the library's own attempt fails without a byte leaving.
  const bool enforce_tls = options.tls != TlsMode::Disable && options.tls != TlsMode::Prefer;
  bool greeting_checked = !enforce_tls;
  bool no_tls = false;
  std::optional<DriverError> stopped;
  auto done = conn->drive(
      [&] {
        return mysql_real_connect_start(&connected, m, options.host.c_str(), options.user.c_str(), password, db,
                                        options.port, nullptr,
                                        CLIENT_MULTI_RESULTS | (options.found_rows ? CLIENT_FOUND_ROWS : 0));
      },
      [&](int s) {
        if (!greeting_checked) {
          greeting_checked = true;
          // A greeting the library already took would show as its server version.
          if (mysql_get_server_info(m) == nullptr) {
            auto greeting = conn->await_greeting(cancel);
            if (!greeting) stopped = std::move(greeting.error());
            no_tls = greeting && *greeting == Greeting::NoTls;
            if (stopped || no_tls) (void)::shutdown(mysql_get_socket(m), SHUT_RDWR);
          }
        }
        return mysql_real_connect_cont(&connected, m, s);
      },
      cancel);
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!done) return std::unexpected(DriverError{DriverError::Kind::Cancelled, "connecting was stopped", {}, 0});
  if (no_tls) return std::unexpected(DriverError{DriverError::Kind::Tls, "the server does not support TLS", {}, 0});
  if (connected == nullptr) return std::unexpected(mysql_error_of(m));
  conn->connected_ = true;
  // Whatever the library negotiated, the enforcing modes never go on without TLS.
  if (options.tls != TlsMode::Disable && options.tls != TlsMode::Prefer && mysql_get_ssl_cipher(m) == nullptr) {
    return std::unexpected(DriverError{DriverError::Kind::Tls, "the server does not support TLS", {}, 0});
  }
  auto read = conn->refresh_syntax(cancel);
  if (!read) return std::unexpected(std::move(read.error()));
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
