// PostgreSQL connections over libpq, driven asynchronously so that every wait honours the
// caller's token.
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drivers/postgres_calls.hpp"
#include "drivers/type_names.hpp"
#include "drivers/wait.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

using detail::SocketWaiter;
using detail::WaitResult;
using Clock = std::chrono::steady_clock;

// How long the rollback that ends a read-only call may take; it does not share the
// caller's limit, which may be what ended the call.
constexpr auto kRollbackLimit = std::chrono::seconds(5);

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
  PostgresConnection(PGconn* conn, bool read_only) : conn_(conn), read_only_(read_only) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  DriverKind driver() const noexcept override { return DriverKind::Postgres; }

  SqlSyntax syntax() const noexcept override {
    SqlSyntax syntax(DatabaseDialect::Postgres);
    const char* standard = PQparameterStatus(conn_, "standard_conforming_strings");
    syntax.backslash_in_plain_strings = standard != nullptr && std::string_view(standard) == "off";
    return syntax;
  }
  DriverResult<void> refresh_syntax(const core::CancelToken&) override { return {}; }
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
    return guarded([&] { return run(sql, sink, cancel, false); }, cancel);
  }

  DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    if (!judge_calls_) return guarded([&] { return run(sql, sink, cancel, true); }, cancel);
    const postgres_calls::JudgedText judged = postgres_calls::judged_text(sql, syntax());
    // The server's report of the rewritten tree is switched on for this transaction in the
    // round trip that begins it (a SHOW, which is not judged, sees the session's settings).
    const bool parsed = !judged.show && !judged.text.empty();
    return guarded(
        [&]() -> DriverResult<void> {
          auto held = judge(sql, judged, cancel);
          if (!held) return std::unexpected(std::move(held.error()));
          return run(sql, sink, cancel, true, *held);
        },
        cancel,
        parsed ? std::string_view("; SET LOCAL debug_pretty_print = off; SET LOCAL client_min_messages = log; "
                                  "SET LOCAL debug_print_rewritten = on")
               : std::string_view());
  }

  void judge_calls() noexcept override { judge_calls_ = true; }

  // Keeps the detail of every LOG notice while a statement is judged: the server reports the
  // rewritten parse tree that way.
  static void on_notice(void* self, const PGresult* r) {
    auto* connection = static_cast<PostgresConnection*>(self);
    if (!connection->capturing_) return;
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    if (severity != nullptr && std::string_view(severity) == "LOG" && detail != nullptr)
      connection->trees_.emplace_back(detail);
  }

  DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                    const core::CancelToken& cancel) override {
    return guarded([&] { return run_params(sql, params, sink, cancel); }, cancel);
  }

 private:
  // On a read-only connection every call runs inside a transaction that the server holds
  // read-only and that is always rolled back: a statement that switches the session's
  // read-only default off, or a function that writes, leaves nothing behind. A call that
  // ends that transaction itself, or a rollback that fails, makes the connection unusable.
  // `settings` (statements after a ';') go in the round trip of the BEGIN.
  template <class Run>
  DriverResult<void> guarded(Run run, const core::CancelToken& cancel, std::string_view settings = {}) {
    if (!read_only_) return run();
    auto begun = command("BEGIN TRANSACTION READ ONLY" + std::string(settings), cancel);
    if (!begun) return begun;
    auto ran = run();
    const auto during = PQtransactionStatus(conn_);
    if (during != PQTRANS_INTRANS && during != PQTRANS_INERROR) broken_ = true;
    auto ended = command("ROLLBACK", core::CancelToken::with_timeout(kRollbackLimit));
    if (!ended || PQtransactionStatus(conn_) != PQTRANS_IDLE) broken_ = true;
    if (!ran) return ran;
    return ended;
  }

  static DriverError unknown_call(std::string message) {
    return DriverError{DriverError::Kind::UnknownCall, std::move(message), {}, 0};
  }

  // Parses the statement (the report of its rewritten tree switched on for this transaction
  // when it began), reads the oids of what it calls and judges them: built-ins from the
  // verdicts kept for this server (its version and address), the rest looked up in the catalog. Parsing and
  // rewriting run no function of the statement (planning could: an immutable function with
  // constant arguments is evaluated then, which is why EXPLAIN is not used here). True when
  // the unnamed statement still holds `sql`, parsed and judged, so it can run as it is.
  DriverResult<bool> judge(std::string_view sql, const postgres_calls::JudgedText& judged,
                           const core::CancelToken& cancel) {
    static constexpr std::string_view kCannot =
        "What this statement calls cannot be judged, so it is not known to be free of effects outside the "
        "transaction.";
    auto cannot = [] { return std::unexpected(unknown_call(std::string(kCannot))); };
    if (!read_only_) return cannot();
    if (judged.show) return false;
    if (judged.text.empty()) return cannot();
    const std::string text(judged.text);
    std::vector<ResultPtr> prepared;
    trees_.clear();
    capturing_ = true;
    auto parsed = pump([&] { return PQsendPrepare(conn_, "", text.c_str(), 0, nullptr); },
                       [&](ResultPtr r) { prepared.push_back(std::move(r)); }, cancel, false);
    capturing_ = false;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (const auto& r : prepared)
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    if (*parsed) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
    postgres_calls::TreeCalls calls;
    std::vector<std::string> trees = std::move(trees_);
    trees_.clear();
    if (trees.empty()) return cannot();
    for (const std::string& tree : trees)
      if (!postgres_calls::read_tree(tree, calls)) return cannot();
    if (!calls.queries) return cannot();

    using postgres_calls::BuiltinVerdicts;
    using postgres_calls::Verdict;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    auto given = [](const char* t) { return t != nullptr ? std::string_view(t) : std::string_view(); };
    const std::string server =
        postgres_calls::server_key(given(PQparameterStatus(conn_, "server_version")), given(PQhost(conn_)),
                                   given(PQport(conn_)), given(PQdb(conn_)));
    // The refusal with the lowest oid, so that one statement is always refused alike.
    std::optional<Verdict> refused;
    auto refuse = [&](Verdict v) {
      if (!v.refusal.empty() && (!refused || v.at < refused->at)) refused = std::move(v);
    };
    postgres_calls::TreeCalls rest;
    rest.domains = calls.domains;
    rest.relations = calls.relations;
    for (std::uint32_t oid : calls.functions) {
      if (auto v = kept.find(server, BuiltinVerdicts::Kind::Function, oid)) {
        refuse(std::move(*v));
      } else {
        rest.functions.insert(oid);
      }
    }
    for (std::uint32_t oid : calls.operators) {
      if (auto v = kept.find(server, BuiltinVerdicts::Kind::Operator, oid)) {
        refuse(std::move(*v));
      } else {
        rest.operators.insert(oid);
      }
    }
    const bool held = judged.text.data() == sql.data() && judged.text.size() == sql.size();
    if (rest.functions.empty() && rest.operators.empty() && rest.domains.empty() && rest.relations.empty()) {
      if (refused) return std::unexpected(refusal(*refused));
      return held;
    }
    // The report switched off again in the same round trip as the first lookup.
    OSTREL_TRY(look_up("SET LOCAL debug_print_rewritten = off; SET LOCAL client_min_messages TO DEFAULT; " +
                           postgres_calls::facts_query(rest),
                       3, server, refuse, rest, cancel));
    if (!rest.relations.empty()) {
      OSTREL_TRY(look_up(postgres_calls::reached_query(rest), 1, server, refuse, rest, cancel));
    }
    if (refused) return std::unexpected(refusal(*refused));
    return false;
  }

  static DriverError refusal(const postgres_calls::Verdict& v) {
    return unknown_call("This statement calls " + v.refusal +
                        ", which is not known to be free of effects outside the transaction.");
  }

  // Runs a catalog query of postgres_calls (its rows the last of `results` results), hands
  // the verdict on each function and operator to `refuse` and keeps those on built-ins.
  // Leaves in `relations` only the relations the rows name for a closer look, and empties
  // the other sets.
  template <class Refuse>
  DriverResult<void> look_up(const std::string& sql, std::size_t results, std::string_view server, Refuse& refuse,
                             postgres_calls::TreeCalls& calls, const core::CancelToken& cancel) {
    using postgres_calls::BuiltinVerdicts;
    using postgres_calls::Verdict;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    auto looked_up = collect(sql, cancel);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    for (const auto& result : *looked_up)
      if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(result.get()));
    auto cannot = [] {
      return std::unexpected(unknown_call(
          "What this statement calls cannot be judged, so it is not known to be free of effects outside the "
          "transaction."));
    };
    if (looked_up->size() != results) return cannot();
    PGresult* r = looked_up->back().get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 5) return cannot();
    auto oid_at = [&](int row, int column) -> std::optional<std::uint32_t> {
      if (PQgetisnull(r, row, column) != 0) return std::nullopt;
      char* end = nullptr;
      const char* text = PQgetvalue(r, row, column);
      const unsigned long value = std::strtoul(text, &end, 10);
      if (end == text || *end != '\0' || value > 0xffffffffUL) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    };
    std::map<std::uint32_t, Verdict> functions;
    std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> operators;
    std::set<std::uint32_t> relations;
    for (int row = 0; row < PQntuples(r); ++row) {
      const std::string_view kind = PQgetvalue(r, row, 0);
      const auto oid = oid_at(row, 1);
      if (!oid) return cannot();
      if (kind == "f") {
        if (*oid == 0) continue;
        Verdict v{{}, *oid};
        if (PQgetisnull(r, row, 3) != 0) {
          v.refusal = "function " + std::to_string(*oid);
        } else {
          const std::string_view name = PQgetvalue(r, row, 3);
          const std::string_view volatility = PQgetvalue(r, row, 4);
          if (!postgres_calls::known_free(*oid, name, volatility.size() == 1 ? volatility[0] : '\0'))
            v.refusal = std::string(PQgetvalue(r, row, 2)) + "." + std::string(name);
        }
        functions.insert_or_assign(*oid, std::move(v));
      } else if (kind == "o") {
        operators.emplace_back(*oid, oid_at(row, 2));
      } else if (kind == "r") {
        relations.insert(*oid);
      } else {
        return cannot();
      }
    }
    for (const auto& [oid, v] : functions) {
      refuse(v);
      kept.keep(server, BuiltinVerdicts::Kind::Function, oid, v);
    }
    for (const auto& [oid, code] : operators) {
      Verdict v{{}, oid};
      if (!code) {
        v.refusal = "operator " + std::to_string(oid);
      } else if (*code != 0) {
        auto it = functions.find(*code);
        if (it == functions.end()) return cannot();
        v = it->second;
      }
      refuse(v);
      kept.keep(server, BuiltinVerdicts::Kind::Operator, oid, v);
    }
    calls = {};
    calls.relations = std::move(relations);
    return {};
  }

  // One statement of our own whose results only matter as success or failure.
  DriverResult<void> command(const std::string& sql, const core::CancelToken& cancel) {
    auto results = collect(sql, cancel);
    if (!results) return std::unexpected(std::move(results.error()));
    for (const auto& r : *results) {
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    }
    return {};
  }

  DriverResult<void> run_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                const core::CancelToken& cancel) {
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
    const int n = static_cast<int>(count);
    return describe_then_stream(
        [&](const char* name) { return PQsendPrepare(conn_, name, text.c_str(), n, types.data()); },
        [&] {
          return PQsendQueryParams(conn_, text.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(),
                                   0);
        },
        [&] { return PQsendQueryPrepared(conn_, "", n, values.data(), lengths.data(), formats.data(), 0); }, sink,
        cancel);
  }

  // `parsed`: the unnamed statement already holds `sql` (one statement).
  DriverResult<void> run(std::string_view sql, RowSink& sink, const core::CancelToken& cancel, bool one,
                         bool parsed = false) {
    const std::string text(sql);
    if (one) {
      return describe_then_stream(
          [&](const char* name) { return PQsendPrepare(conn_, name, text.c_str(), 0, nullptr); },
          [&] { return PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0); },
          [&] { return PQsendQueryPrepared(conn_, "", 0, nullptr, nullptr, nullptr, 0); }, sink, cancel, parsed);
    }
    return stream([&] { return PQsendQuery(conn_, text.c_str()); }, sink, cancel);
  }

  // Column type names must be known before a result's first row, and looking up a user
  // type needs the connection idle. A single statement is therefore parsed and described
  // first; unknown types are looked up, and then it runs (re-parsed when a lookup replaced
  // the unnamed statement). Rows then stream without being held. `parsed`: the unnamed
  // statement already holds it.
  template <class Prepare, class Send, class SendPrepared>
  DriverResult<void> describe_then_stream(Prepare prepare, Send send, SendPrepared send_prepared, RowSink& sink,
                                          const core::CancelToken& cancel, bool parsed = false) {
    if (!parsed) {
      std::vector<ResultPtr> prepared;
      auto done =
          pump([&] { return prepare(""); }, [&](ResultPtr r) { prepared.push_back(std::move(r)); }, cancel, false);
      if (!done) return std::unexpected(std::move(done.error()));
      for (const auto& r : prepared) {
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
      }
    }
    std::vector<ResultPtr> described;
    auto got = pump([&] { return PQsendDescribePrepared(conn_, ""); },
                    [&](ResultPtr r) { described.push_back(std::move(r)); }, cancel, false);
    if (!got) return std::unexpected(std::move(got.error()));
    bool looked_up = false;
    for (const auto& r : described) {
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) continue;
      for (int i = 0; i < PQnfields(r.get()); ++i) {
        const std::uint32_t oid = PQftype(r.get(), i);
        if (known_type(oid)) continue;
        (void)type_name(oid, cancel);
        looked_up = true;
      }
    }
    if (looked_up) return stream(send, sink, cancel);
    return stream(send_prepared, sink, cancel);
  }

  bool known_type(std::uint32_t oid) const {
    return postgres_builtin_type_name(oid).has_value() || type_cache_.contains(oid);
  }

  // Sends a query in single-row mode and hands every result to the sink as it arrives.
  // A result whose column types are not all known yet is held, with everything after it,
  // until the server is done; then the types are looked up and the held results follow.
  template <class Send>
  DriverResult<void> stream(Send send, RowSink& sink, const core::CancelToken& cancel) {
    std::vector<ResultPtr> held;
    std::optional<DriverError> failure;
    ResultDelivery delivery{sink, false, true, {}, {}};
    auto handle = [&](ResultPtr r, bool may_look_up) {
      if (!held.empty()) {
        held.push_back(std::move(r));
        return;
      }
      const auto status = PQresultStatus(r.get());
      if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && !delivery.open) {
        if (!may_look_up) {
          for (int i = 0; i < PQnfields(r.get()); ++i) {
            if (!known_type(PQftype(r.get(), i))) {
              held.push_back(std::move(r));
              return;
            }
          }
        }
        begin_rows(r.get(), delivery, cancel);
      }
      switch (status) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          deliver_rows(r.get(), delivery);
          if (status == PGRES_TUPLES_OK) {
            sink.end_result(command_count(r.get()));
            delivery.open = false;
          }
          break;
        case PGRES_COMMAND_OK:
          sink.end_result(command_count(r.get()));
          break;
        case PGRES_EMPTY_QUERY:
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          break;
        default:
          if (!failure) failure = result_error(r.get());
          break;
      }
    };
    auto pumped = pump(
        send, [&](ResultPtr r) { handle(std::move(r), false); }, cancel, true);
    if (!pumped) return std::unexpected(std::move(pumped.error()));
    std::vector<ResultPtr> later = std::move(held);
    held.clear();
    for (auto& r : later) handle(std::move(r), true);
    if (*pumped && failure) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  static std::uint64_t command_count(const PGresult* r) {
    const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
    return tuples != nullptr && *tuples != '\0' ? std::strtoull(tuples, nullptr, 10) : 0;
  }

  // The result set being delivered: its columns and whether the sink still wants rows.
  struct ResultDelivery {
    RowSink& sink;
    bool open = false;
    bool wanted = true;
    std::vector<ColumnInfo> columns;
    FetchedRow row;
  };

  void begin_rows(PGresult* r, ResultDelivery& d, const core::CancelToken& cancel) {
    const int width = PQnfields(r);
    d.columns.assign(static_cast<std::size_t>(width), ColumnInfo{});
    for (int i = 0; i < width; ++i) {
      auto& c = d.columns[static_cast<std::size_t>(i)];
      c.name = PQfname(r, i);
      c.type_id = PQftype(r, i);
      c.data_type = type_name(c.type_id, cancel);
    }
    d.open = true;
    d.wanted = true;
    d.row.driver = DriverKind::Postgres;
    d.row.columns = &d.columns;
    d.sink.begin_result(d.columns);
  }

  static void deliver_rows(PGresult* r, ResultDelivery& d) {
    const int width = PQnfields(r);
    const int height = PQntuples(r);
    for (int t = 0; t < height && d.wanted; ++t) {
      // The cells' strings are reused from row to row.
      d.row.values.resize(static_cast<std::size_t>(width));
      for (int i = 0; i < width; ++i) {
        auto& cell = d.row.values[static_cast<std::size_t>(i)];
        if (PQgetisnull(r, t, i) != 0) {
          cell.reset();
        } else if (cell) {
          cell->assign(PQgetvalue(r, t, i), static_cast<std::size_t>(PQgetlength(r, t, i)));
        } else {
          cell.emplace(PQgetvalue(r, t, i), static_cast<std::size_t>(PQgetlength(r, t, i)));
        }
      }
      d.wanted = d.sink.row(d.row);
    }
  }

  DriverResult<std::vector<ResultPtr>> collect(const std::string& sql, const core::CancelToken& cancel) {
    std::vector<ResultPtr> results;
    auto done = pump([&] { return PQsendQuery(conn_, sql.c_str()); },
                     [&](ResultPtr r) { results.push_back(std::move(r)); }, cancel, false);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) {
      for (const auto& r : results) {
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
          return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
        }
      }
    }
    return results;
  }

  // Sends with `send` (in single-row mode when asked) and passes every result to `take`
  // until the server is done. Returns whether a cancel request was sent.
  template <class Send, class Take>
  DriverResult<bool> pump(Send send, Take take, const core::CancelToken& cancel, bool single_rows) {
    if (broken_) return std::unexpected(DriverError{DriverError::Kind::Io, "connection is closed", {}, 0});
    waiter_.reset();
    auto registration = cancel.on_cancel([this] { waiter_.wake(); });
    const int sent = send();
    if (sent == 0) {
      if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
      return std::unexpected(DriverError{DriverError::Kind::Io, trimmed_message(PQerrorMessage(conn_)), {}, 0});
    }
    if (single_rows) (void)PQsetSingleRowMode(conn_);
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
        take(ResultPtr(r));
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
        grace_end = Clock::now() + detail::kCancelGrace;
      }
    }
    return cancel_sent;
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
                cancel);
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

  static constexpr std::uint32_t kFirstNormalObjectId = postgres_calls::kFirstNormalObjectId;
  static constexpr Oid kByteaOid = 17;

  PGconn* conn_;
  const bool read_only_;
  bool judge_calls_ = false;
  bool capturing_ = false;
  std::vector<std::string> trees_;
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
  // hex bytea; plus the read-only default of a read-only connection (a second line behind
  // the read-only transaction every call of such a connection runs in).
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
  auto owned = std::make_unique<PostgresConnection>(conn, options.read_only);
  // Server notices are not printed on the program's standard error; only a statement being
  // judged keeps some.
  PQsetNoticeReceiver(conn, &PostgresConnection::on_notice, owned.get());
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
