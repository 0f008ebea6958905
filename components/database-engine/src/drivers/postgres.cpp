// PostgreSQL connections over libpq, driven asynchronously so that every wait honours the
// caller's token.
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drivers/type_names.hpp"
#include "drivers/wait.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

using detail::SocketWaiter;
using detail::WaitResult;
using Clock = std::chrono::steady_clock;

// How long a server gets to acknowledge a cancel request before the connection is closed.
constexpr auto kCancelGrace = std::chrono::seconds(1);

struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed_message(const char* text) {
  return std::string(core::text::trim(text == nullptr ? std::string_view() : std::string_view(text)));
}

DriverError connect_error(PGconn* conn) {
  std::string message = trimmed_message(PQerrorMessage(conn));
  DriverError error{DriverError::Kind::Io, message, {}, 0};
  if (message.find("FATAL:") != std::string::npos) {
    error.kind = DriverError::Kind::Database;
  } else if (message.find("SSL") != std::string::npos || message.find("certificate") != std::string::npos) {
    error.kind = DriverError::Kind::Tls;
  }
  return error;
}

DriverError result_error(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string message = primary != nullptr ? std::string(primary) : trimmed_message(PQresultErrorMessage(r));
  return DriverError{DriverError::Kind::Database, std::move(message), state != nullptr ? state : "", 0};
}

// Sends a cancel request without blocking the caller: libpq's PQcancel has no time limit,
// so it runs on a short-lived thread that owns the cancel object.
void send_cancel_request(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char buffer[256];
    (void)PQcancel(cancel, buffer, sizeof buffer);
    PQfreeCancel(cancel);
  }).detach();
}

class PostgresConnection final : public DriverConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  DriverKind driver() const noexcept override { return DriverKind::Postgres; }
  bool usable() const noexcept override { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

  bool alive() noexcept override {
    if (!usable()) return false;
    const auto tx = PQtransactionStatus(conn_);
    if (tx == PQTRANS_ACTIVE || tx == PQTRANS_UNKNOWN) return false;
    if (SocketWaiter::readable_now(PQsocket(conn_))) {
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        return false;
      }
    }
    return true;
  }

  DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    return run(sql, sink, cancel, false);
  }

  DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    return run(sql, sink, cancel, true);
  }

  DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                    const core::CancelToken& cancel) override {
    const std::string text(sql);
    const auto count = params.size();
    std::vector<Oid> types(count, 0);
    std::vector<const char*> values(count, nullptr);
    std::vector<int> lengths(count, 0);
    std::vector<int> formats(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const SqlParam& p = params[i];
      if (p.type == SqlParam::Type::Null) continue;
      values[i] = p.value.c_str();
      lengths[i] = static_cast<int>(p.value.size());
      if (p.type == SqlParam::Type::Blob) {
        types[i] = kByteaOid;
        formats[i] = 1;
      }
    }
    auto send = [&] {
      return PQsendQueryParams(conn_, text.c_str(), static_cast<int>(count), types.data(), values.data(),
                               lengths.data(), formats.data(), 0);
    };
    auto results = collect(send, cancel);
    if (!results) return std::unexpected(std::move(results.error()));
    return deliver(*results, sink, cancel);
  }

 private:
  DriverResult<void> run(std::string_view sql, RowSink& sink, const core::CancelToken& cancel, bool one) {
    auto results = collect(std::string(sql), cancel, one);
    if (!results) return std::unexpected(std::move(results.error()));
    return deliver(*results, sink, cancel);
  }

  DriverResult<void> deliver(std::vector<ResultPtr>& results, RowSink& sink, const core::CancelToken& cancel) {
    std::optional<DriverError> failure;
    for (auto& r : results) {
      switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
          deliver_rows(r.get(), sink, cancel);
          break;
        case PGRES_COMMAND_OK: {
          const char* tuples = PQcmdTuples(r.get());
          sink.end_result(tuples != nullptr && *tuples != '\0' ? std::strtoull(tuples, nullptr, 10) : 0);
          break;
        }
        case PGRES_EMPTY_QUERY:
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          break;
        default:
          failure = result_error(r.get());
          break;
      }
      if (failure) break;
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  // Sends the text (over the extended protocol when it must be one statement) and reads
  // every result until the server is done.
  DriverResult<std::vector<ResultPtr>> collect(const std::string& sql, const core::CancelToken& cancel, bool one) {
    return collect(
        [&] {
          return one ? PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                     : PQsendQuery(conn_, sql.c_str());
        },
        cancel);
  }

  template <class Send>
  DriverResult<std::vector<ResultPtr>> collect(Send send, const core::CancelToken& cancel) {
    if (broken_) return std::unexpected(DriverError{DriverError::Kind::Io, "connection is closed", {}, 0});
    waiter_.reset();
    auto registration = cancel.on_cancel([this] { waiter_.wake(); });
    const int sent = send();
    if (sent == 0) {
      if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
      return std::unexpected(DriverError{DriverError::Kind::Io, trimmed_message(PQerrorMessage(conn_)), {}, 0});
    }
    std::vector<ResultPtr> results;
    bool cancel_sent = false;
    Clock::time_point grace_end{};
    for (;;) {
      bool done = false;
      while (PQisBusy(conn_) == 0) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) {
          done = true;
          break;
        }
        const auto status = PQresultStatus(r);
        if (status == PGRES_COPY_IN) {
          (void)PQputCopyEnd(conn_, "copying from the client is not supported");
        } else if (status == PGRES_COPY_OUT) {
          char* buffer = nullptr;
          while (PQgetCopyData(conn_, &buffer, 1) > 0) PQfreemem(buffer);
        }
        results.emplace_back(r);
      }
      if (done) break;
      std::optional<Clock::time_point> deadline = cancel_sent ? std::optional(grace_end) : cancel.deadline();
      const WaitResult waited = waiter_.wait(PQsocket(conn_), POLLIN, deadline);
      if (waited == WaitResult::Ready) {
        if (PQconsumeInput(conn_) == 0) {
          broken_ = true;
          return std::unexpected(DriverError{DriverError::Kind::Io, trimmed_message(PQerrorMessage(conn_)), {}, 0});
        }
        continue;
      }
      if (waited == WaitResult::Woken) waiter_.reset();
      if (waited == WaitResult::Failed ||
          (cancel_sent && (waited == WaitResult::TimedOut || Clock::now() >= grace_end))) {
        broken_ = true;
        return std::unexpected(DriverError{DriverError::Kind::Cancelled, "the server did not answer", {}, 0});
      }
      if (!cancel_sent && cancel.stop_requested()) {
        send_cancel_request(conn_);
        cancel_sent = true;
        grace_end = Clock::now() + kCancelGrace;
      }
    }
    if (cancel_sent) {
      for (const auto& r : results) {
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
          return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
        }
      }
    }
    return results;
  }

  void deliver_rows(PGresult* r, RowSink& sink, const core::CancelToken& cancel) {
    const int width = PQnfields(r);
    std::vector<ColumnInfo> columns(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
      auto& c = columns[static_cast<std::size_t>(i)];
      c.name = PQfname(r, i);
      c.type_id = PQftype(r, i);
      c.data_type = type_name(c.type_id, cancel);
    }
    sink.begin_result(columns);
    FetchedRow row;
    row.driver = DriverKind::Postgres;
    row.columns = &columns;
    const int height = PQntuples(r);
    for (int t = 0; t < height; ++t) {
      row.values.assign(static_cast<std::size_t>(width), std::nullopt);
      for (int i = 0; i < width; ++i) {
        if (PQgetisnull(r, t, i) == 0) {
          row.values[static_cast<std::size_t>(i)].emplace(PQgetvalue(r, t, i),
                                                          static_cast<std::size_t>(PQgetlength(r, t, i)));
        }
      }
      if (!sink.row(row)) break;
    }
    const char* tuples = PQcmdTuples(r);
    sink.end_result(tuples != nullptr && *tuples != '\0' ? std::strtoull(tuples, nullptr, 10) : 0);
  }

  // The display name of a type: built-in names from the table, others from pg_type once
  // per connection (upper-case for built-in types, as stored for user types, "[]" after
  // the element of an array type).
  std::string type_name(std::uint32_t oid, const core::CancelToken& cancel) {
    if (auto known = postgres_builtin_type_name(oid)) return std::string(*known);
    if (auto it = type_cache_.find(oid); it != type_cache_.end()) return it->second;
    std::string name = std::to_string(oid);
    auto looked_up =
        collect("SELECT t.typname, e.oid, t.typcategory = 'A' AND t.typelem <> 0 FROM pg_catalog.pg_type t "
                "LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem WHERE t.oid = " +
                    std::to_string(oid),
                cancel, false);
    if (looked_up && looked_up->size() == 1 && PQresultStatus((*looked_up)[0].get()) == PGRES_TUPLES_OK &&
        PQntuples((*looked_up)[0].get()) == 1) {
      PGresult* r = (*looked_up)[0].get();
      const bool is_array = std::string_view(PQgetvalue(r, 0, 2)) == "t";
      if (is_array && PQgetisnull(r, 0, 1) == 0) {
        name = type_name(static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, 0, 1), nullptr, 10)), cancel) + "[]";
      } else {
        name = PQgetvalue(r, 0, 0);
        if (oid < kFirstNormalObjectId) name = core::text::ascii_upper(name);
      }
    }
    type_cache_.emplace(oid, name);
    return name;
  }

  static constexpr std::uint32_t kFirstNormalObjectId = 16384;
  static constexpr Oid kByteaOid = 17;

  PGconn* conn_;
  SocketWaiter waiter_;
  bool broken_ = false;
  std::map<std::uint32_t, std::string> type_cache_;
};

const char* libpq_ssl_mode(TlsMode mode) {
  switch (mode) {
    case TlsMode::Disable:
      return "disable";
    case TlsMode::Prefer:
      return "prefer";
    case TlsMode::Require:
      return "require";
    case TlsMode::VerifyCa:
      return "verify-ca";
    case TlsMode::VerifyFull:
      return "verify-full";
  }
  return "prefer";
}

}  // namespace

DriverResult<std::unique_ptr<DriverConnection>> connect_postgres(const ServerConnectOptions& options,
                                                                 const core::CancelToken& cancel) {
  const std::string port = std::to_string(options.port);
  // Session settings the value conversion relies on: ISO dates, shortest exact floats and
  // hex bytea; plus the read-only default of a read-only connection.
  std::string session = "-c DateStyle=ISO -c extra_float_digits=3 -c bytea_output=hex";
  if (options.read_only) session += " -c default_transaction_read_only=on";
  std::vector<const char*> keys = {"host", "port", "user", "client_encoding", "options", "sslmode"};
  std::vector<const char*> values = {
      options.host.c_str(), port.c_str(), options.user.c_str(), "UTF8", session.c_str(), libpq_ssl_mode(options.tls)};
  if (options.database) {
    keys.push_back("dbname");
    values.push_back(options.database->c_str());
  }
  if (options.password) {
    keys.push_back("password");
    values.push_back(options.password->c_str());
  }
  if (options.tls == TlsMode::VerifyCa || options.tls == TlsMode::VerifyFull) {
    keys.push_back("sslrootcert");
    values.push_back(options.ca_file.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return std::unexpected(DriverError{DriverError::Kind::Io, "out of memory", {}, 0});
  auto owned = std::make_unique<PostgresConnection>(conn);
  // Server notices are not printed on the program's standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) return std::unexpected(connect_error(conn));

  SocketWaiter waiter;
  auto registration = cancel.on_cancel([&waiter] { waiter.wake(); });
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(connect_error(conn));
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const WaitResult waited = waiter.wait(PQsocket(conn), events, cancel.deadline());
    if (waited == WaitResult::Woken || waited == WaitResult::TimedOut || waited == WaitResult::Failed) {
      if (waited == WaitResult::Woken && !cancel.stop_requested()) {
        waiter.reset();
        continue;
      }
      return std::unexpected(DriverError{DriverError::Kind::Cancelled, "connecting was stopped", {}, 0});
    }
    state = PQconnectPoll(conn);
  }
  return std::unique_ptr<DriverConnection>(std::move(owned));
}

}  // namespace ostrel::db
