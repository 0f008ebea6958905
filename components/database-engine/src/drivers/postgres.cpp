// PostgreSQL connections over libpq, driven asynchronously so that every wait honours the
// caller's token.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // An idle connection is sent nothing unasked but a notice, a setting's new value or the
    // error of a server ending the session, whose close may not have arrived yet: not handed
    // out again.
    if (SocketWaiter::readable_now(PQsocket(conn_))) {
      (void)PQconsumeInput(conn_);
      broken_ = true;
      return false;
    }
    return true;
  }

  DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    return guarded([&] { return run(sql, sink, cancel, false); }, cancel);
  }

  DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    if (!judge_calls_) return guarded([&] { return run(sql, sink, cancel, true); }, cancel);
    const postgres_calls::JudgedText judged = postgres_calls::judged_text(sql, syntax());
    // A SHOW calls nothing.
    if (judged.show) return guarded([&] { return run(sql, sink, cancel, true); }, cancel);
    return judged_again(sql, judged, {}, sink, cancel);
  }

  void judge_calls() noexcept override { judge_calls_ = true; }

  DriverResult<void> set_search_path(std::string_view schema, const core::CancelToken& cancel) override {
    // A setting of the session would be rolled back with the first call's transaction.
    if (read_only_) {
      search_path_ = "; SET LOCAL search_path TO " + std::string(schema);
      return {};
    }
    return command("SET search_path TO " + std::string(schema), cancel);
  }

  void reset_call_state() noexcept override {
    search_path_.clear();
    type_cache_.clear();
    literal_types_.clear();
  }

  DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                    const core::CancelToken& cancel) override {
    if (!judge_calls_) return guarded([&] { return run_params(sql, params, sink, cancel); }, cancel);
    // Judged as execute_one judges, the values given as text: they are the text arguments of
    // the function the statement is parsed as, and are sent typed as text.
    for (const SqlParam& p : params)
      if (p.type != SqlParam::Type::Text) return std::unexpected(cannot_judge());
    const postgres_calls::JudgedText judged = postgres_calls::judged_text(sql, syntax());
    if (judged.show || judged.text.size() != sql.size()) return std::unexpected(cannot_judge());
    return judged_again(sql, judged, params, sink, cancel);
  }

  DriverResult<void> execute_catalog(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                     const core::CancelToken& cancel) override {
    auto ran = [&] { return params.empty() ? run(sql, sink, cancel, true) : run_params(sql, params, sink, cancel); };
    const std::string pin = "; SELECT pg_catalog.set_config('ostrel.current_schema'::pg_catalog.text,"
                            " COALESCE(pg_catalog.current_schema()::pg_catalog.text, ''::pg_catalog.text), true); " +
                            std::string(kPinnedPath);
    const auto status = PQtransactionStatus(conn_);
    if (status == PQTRANS_INTRANS) {
      OSTREL_TRY(command("SAVEPOINT ostrel_catalog" + pin, cancel));
      auto done = ran();
      auto ended = command("ROLLBACK TO SAVEPOINT ostrel_catalog; RELEASE SAVEPOINT ostrel_catalog",
                           core::CancelToken::with_timeout(kRollbackLimit));
      if (!done) return done;
      return ended;
    }
    if (status != PQTRANS_IDLE) return ran();
    auto begun = command("BEGIN TRANSACTION READ ONLY" + search_path_ + pin, cancel);
    if (!begun) {
      if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return begun;
      return rolled_back(std::move(begun));
    }
    return rolled_back(ran());
  }

 private:
  // On a read-only connection every call runs inside a transaction that the server holds
  // read-only and that is always rolled back: a statement that switches the session's
  // read-only default off, or a function that writes, leaves nothing behind. A call that
  // ends that transaction itself, or a rollback that fails, makes the connection unusable.
  // The search path given for the call is set inside that transaction.
  template <class Run>
  DriverResult<void> guarded(Run run, const core::CancelToken& cancel) {
    if (!read_only_) return run();
    auto begun = command("BEGIN TRANSACTION READ ONLY" + search_path_, cancel);
    if (!begun) return begun;
    return rolled_back(run());
  }

  // Ends the transaction a call began, whatever the call did, with the call's outcome.
  DriverResult<void> rolled_back(DriverResult<void> ran) {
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

  static constexpr std::string_view kCannot =
      "What this statement calls cannot be judged, so it is not known to be free of effects outside the "
      "transaction.";
  static DriverError cannot_judge() { return unknown_call(std::string(kCannot)); }

  // The search path of the judge's own statements: only the server's catalog is searched
  // (the temporary schema after it, for relations and types only), so that nothing the
  // connected role or another created can take the place of an operator, function or type
  // they name. They also name each of those in pg_catalog and type their constants.
  static constexpr std::string_view kPinnedPath = "SET LOCAL search_path TO pg_catalog, pg_temp";

  // judged_run, once more when a verdict kept on a built-in turned out to be of a row that
  // changed since (it is forgotten then, and the built-in judged as it is now).
  DriverResult<void> judged_again(std::string_view sql, const postgres_calls::JudgedText& judged,
                                  std::span<const SqlParam> params, RowSink& sink, const core::CancelToken& cancel) {
    stale_ = false;
    auto done = judged_run(sql, judged, params, sink, cancel);
    if (!done && stale_) {
      stale_ = false;
      done = judged_run(sql, judged, params, sink, cancel);
    }
    renamed_.clear();
    // An object the statement's parse found, dropped by another session before the server
    // looked it up again.
    if (!done && done.error().sqlstate == "XX000" && done.error().message.starts_with("cache lookup failed"))
      return std::unexpected(dropped());
    return done;
  }

  // Judges the statement, then runs it. The catalog checks that must come before the server
  // parses anything of the statement run first, in a read-only transaction of their own:
  // whether a literal of the statement can reach code not known to be free (a literal's
  // input function runs while the server parses it: see judge_parse), and whether an event
  // trigger would fire on the judge's own statement. Then, in a second transaction that is
  // always rolled back, the statement is stored, judged and run (judge_and_run). A
  // row-locking clause is refused as a write. The judge leaves no literal of the statement in
  // the server's log or statistics beyond what the statement itself leaves (see
  // kept_settings). For an EXPLAIN, the explained statement is judged, and the EXPLAIN runs
  // over what was judged.
  DriverResult<void> judged_run(std::string_view sql, const postgres_calls::JudgedText& judged,
                                std::span<const SqlParam> params, RowSink& sink, const core::CancelToken& cancel) {
    if (!read_only_) return std::unexpected(cannot_judge());
    // SQL function bodies stored parse-analysed came with PostgreSQL 14.
    if (PQserverVersion(conn_) < 140000) {
      return std::unexpected(unknown_call(
          "What this statement calls cannot be judged on a server older than PostgreSQL 14, so it is not known to be "
          "free of effects outside the transaction."));
    }
    // A server in recovery has no read-write transactions.
    const char* standby = PQparameterStatus(conn_, "in_hot_standby");
    if (standby != nullptr && std::string_view(standby) == "on") {
      return std::unexpected(unknown_call(
          "What this statement calls cannot be judged on a server in recovery, so it is not known to be free of "
          "effects outside the transaction."));
    }
    const std::string_view text = postgres_calls::body_text(judged.text, syntax());
    if (text.empty()) return std::unexpected(cannot_judge());
    // The statement's parameters, given as text, are read from settings of the transaction.
    auto replaced = postgres_calls::parameters_as_settings(text, syntax(), params.size());
    if (!replaced) return std::unexpected(cannot_judge());
    const std::string body = std::move(*replaced);
    // The checks, in a read-only transaction of their own: only a literal reaches a type's
    // input while the server parses the statement, and only user types, domains and ranges
    // have input of user code (most databases have none, and then the catalog is not
    // searched for them); an event trigger fires on the judge's own statement whatever the
    // statement is.
    auto begun = collect("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY; " + std::string(kPinnedPath) +
                             "; SET LOCAL jit = off; SELECT pg_catalog.has_database_privilege("
                             "pg_catalog.current_database(), 'TEMPORARY'::pg_catalog.text), (" +
                             postgres_calls::user_input_query(postgres_calls::has_literal(body, syntax())) + "), (" +
                             postgres_calls::event_triggers_exist_query() + "), " +
                             postgres_calls::kept_settings_columns(PQserverVersion(conn_)),
                         cancel);
    if (!begun) {
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return rolled_back(std::unexpected(std::move(begun.error())));
      return std::unexpected(std::move(begun.error()));
    }
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      for (const auto& r : *begun)
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
      return std::unexpected(cannot_judge());
    }
    return rolled_back([&]() -> DriverResult<void> {
      for (const auto& r : *begun)
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
      if (begun->size() != 4) return std::unexpected(cannot_judge());
      // (may create temporary objects, what user types' input may run, whether an event
      // trigger is enabled, then the settings that decide what the log and statistics keep,
      // and whether the role may set each of kept_settings)
      const auto kept = postgres_calls::kept_settings();
      PGresult* facts = begun->back().get();
      constexpr int kSettings = 3;
      constexpr int kMay = kSettings + static_cast<int>(postgres_calls::kReadSettings.size());
      if (PQresultStatus(facts) != PGRES_TUPLES_OK || PQntuples(facts) != 1 ||
          PQnfields(facts) != kSettings + static_cast<int>(postgres_calls::kKeptSettingsColumns))
        return std::unexpected(cannot_judge());
      postgres_calls::SettingValues settings;
      for (std::size_t i = 0; i < settings.values.size(); ++i) {
        const int column = kSettings + static_cast<int>(i);
        if (PQgetisnull(facts, 0, column) == 0) settings.values[i] = PQgetvalue(facts, 0, column);
      }
      if (std::string_view(PQgetvalue(facts, 0, 0)) != "t") {
        return std::unexpected(unknown_call(
            "What this statement calls cannot be judged without the privilege to create temporary objects in this "
            "database, so it is not known to be free of effects outside the transaction."));
      }
      // An event trigger that the judge's own statement would fire.
      if (std::string_view(PQgetvalue(facts, 0, 2)) != "f") {
        auto looked_up =
            catalog("SELECT e.s FROM (" + postgres_calls::event_triggers_query() + ") e(o, s) LIMIT 1", cancel);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        PGresult* r = looked_up->get();
        if (PQresultStatus(r) != PGRES_TUPLES_OK) return std::unexpected(cannot_judge());
        if (PQntuples(r) > 0) return std::unexpected(unknown_call(PQgetvalue(r, 0, 0)));
      }
      // Where the server would keep the judge's own statements in its log or statistics, they
      // are kept out by setting those settings for them where the role may; where the role may
      // not, and what would be kept holds the statement's constants (see KeptSetting::needed),
      // the statement is not sent. `logged`: some of the judge's statements may be logged,
      // with the values of their parameters.
      std::vector<const postgres_calls::KeptSetting*> keeping;
      bool logged = false;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i].keeps(settings)) continue;
        if (std::string_view(PQgetvalue(facts, 0, kMay + static_cast<int>(i))) != "t") {
          logged = logged || kept[i].name.starts_with("log_");
          if (!kept[i].needed || !postgres_calls::has_constant(text, syntax())) continue;
          return std::unexpected(unknown_call("What this statement calls cannot be judged without leaving its text " +
                                              std::string(kept[i].where) +
                                              ", so it is not known to be free of effects outside the "
                                              "transaction."));
        }
        keeping.push_back(&kept[i]);
      }
      // Set for the judge's statements after the statement's text has reached the server,
      // which it does under the server's own settings (see begin_judged).
      const std::string quiet = keeping.empty() ? "" : "; " + postgres_calls::quiet_statement(keeping);
      OSTREL_TRY(judge_parse(sql, body, 0, facts, quiet, logged, cancel));
      const bool direct = postgres_calls::utility_text_unkept(settings);
      return judge_and_run(sql, judged, body, params, quiet, direct, sink, cancel);
    }());
  }

  // The second transaction, read-write until the statement is stored: the statement becomes
  // a temporary view, which the server stores parse-analysed, its names bound to what they
  // named then (nothing it calls runs); the view's tree is read from the catalog and the
  // transaction made read-only; what the tree reaches is judged from the catalog (each
  // relation beyond what the parse locked is locked before it is read). Then the view itself
  // runs, in the same transaction: what runs is what was judged, whatever another session
  // creates meanwhile in the statement's way. What the planner and the executor read of the
  // catalog beyond the tree (indexes, statistics, checks, children, domain constraints, casts,
  // the rows of the functions and operators judged) is read again before the statement is
  // planned and once it is planned and its executor started, before any row is read; a row
  // changed since the verdict refuses the call.
  // The statement's text reaches the server once, as a parameter of a setting, and the view is
  // created by a block that reads that setting: no statement whose text a server keeps in its
  // log or statistics (a utility statement, a DDL) holds it. Where no setting keeps a utility
  // statement's text (`direct`), the view is created with the text itself, which spares the
  // block's language its start in the session. The text is put in brackets, so that a text
  // that would be more than one statement is none.
  DriverResult<void> judge_and_run(std::string_view sql, const postgres_calls::JudgedText& judged,
                                   const std::string& body, std::span<const SqlParam> params, const std::string& quiet,
                                   bool direct, RowSink& sink, const core::CancelToken& cancel) {
    if (auto write = postgres_calls::write_command(body, syntax())) {
      return std::unexpected(DriverError{DriverError::Kind::Database,
                                         "cannot execute " + *write + " in a read-only transaction", "25006", 0});
    }
    // The form of the view is chosen from the statement's columns as the server describes
    // them: columns of one name, or of a pseudo-type (record, void, anyarray), make the view
    // name them by their position, and the result gives them their names again; a
    // pseudo-type's value is read as its text, as it would be sent. So the view is stored at
    // the first attempt, and no failed attempt leaves the statement's text in the log with its
    // error. Another failure of those kinds (or an undescribed one) has the next form tried.
    ViewForm first;
    OSTREL_TRY(begin_judged(body, params, quiet, direct, cancel, &first));
    renamed_ = std::move(first.names);
    auto store_form = [&](int form, const std::string* text) {
      if (form == 0) return store_view("CREATE TEMPORARY VIEW ostrel_judged AS (", ")", text, cancel);
      std::string names;
      std::string texts;
      for (std::size_t i = 0; i < renamed_.size(); ++i) {
        names += fmt::format("{}c{}", i == 0 ? "" : ", ", i + 1);
        texts += fmt::format("{}s.c{}::pg_catalog.text AS c{}", i == 0 ? "" : ", ", i + 1, i + 1);
      }
      if (form == 1) return store_view("CREATE TEMPORARY VIEW ostrel_judged(" + names + ") AS (", ")", text, cancel);
      return store_view("CREATE TEMPORARY VIEW ostrel_judged AS SELECT " + texts + " FROM (", ") s(" + names + ")",
                        text, cancel);
    };
    auto stored = store_form(first.form, direct ? &body : nullptr);
    for (int form = first.form + 1;
         form <= 2 && !stored && (stored.error().sqlstate == "42701" || stored.error().sqlstate == "42P16"); ++form) {
      OSTREL_TRY(command("ROLLBACK", core::CancelToken::with_timeout(kRollbackLimit)));
      OSTREL_TRY(begin_judged(body, params, quiet, false, cancel));
      if (renamed_.empty()) {
        OSTREL_TRY_ASSIGN(renamed_, column_names(cancel));
        if (renamed_.empty()) return std::unexpected(cannot_judge());
      }
      if (form == 1 && stored.error().sqlstate != "42701") form = 2;
      stored = store_form(form, nullptr);
    }
    if (!stored) return std::unexpected(std::move(stored.error()));
    const auto [view, tree_text] = *stored;
    postgres_calls::TreeCalls calls;
    if (!postgres_calls::read_tree(tree_text, calls, true)) return std::unexpected(cannot_judge());
    if (calls.locks_rows) return std::unexpected(locking_read());
    // (The view's rule names the view itself.)
    calls.relations.erase(view);
    std::set<std::uint32_t> relations;
    std::set<std::uint32_t> functions;
    std::set<std::uint32_t> operators;
    std::string lock;
    // What the verdict holds: the relations, functions and operators whose rows are read
    // again. An index another session creates is folded by the planner (its expressions,
    // where it calls functions with constants): the tables are held against new indexes
    // (CREATE INDEX waits for this lock; a concurrently built index is marked valid only once
    // this transaction ends) before their catalog rows are read again, where the role may.
    auto holding = [&] {
      relations.clear();
      functions.clear();
      operators.clear();
      for (const auto& [oid, versions] : held_.versions) relations.insert(oid);
      for (const auto& [key, version] : code_versions_) (key.first == 'f' ? functions : operators).insert(key.second);
      lock.clear();
      if (held_.tables.empty()) return;
      std::string names;
      for (const std::string& table : held_.tables) names += (names.empty() ? "" : ", ") + table;
      lock = "SAVEPOINT ostrel_tables; LOCK TABLE " + names + " IN ROW EXCLUSIVE MODE; RELEASE SAVEPOINT ostrel_tables";
    };
    auto read = [&](std::string_view then, std::size_t results) {
      return read_versions(relations, held_.parts, judged_types_, functions, operators, cancel, then, results);
    };
    // The rows read again, after the tables' lock (sent with the read, which a refused lock
    // leaves to be sent again).
    auto read_held = [&]() -> DriverResult<Versions> {
      auto now = read(lock, lock.empty() ? 0 : 3);
      if (!now && !lock.empty() && now.error().sqlstate == "42501") {
        OSTREL_TRY(command("ROLLBACK TO SAVEPOINT ostrel_tables; RELEASE SAVEPOINT ostrel_tables", cancel));
        now = read({}, 0);
      }
      return now;
    };
    // A tree judged before (this statement bound to the same objects) is held as it was, and
    // its verdict stands when every catalog row read again is the version it was made from;
    // else the tree is judged afresh.
    const std::string key = judged_tree_key(tree_text, view);
    std::optional<Versions> now;
    if (auto kept = JudgedTrees::process().find(key)) {
      held_ = std::move(kept->held);
      code_versions_ = std::move(kept->code);
      judged_types_ = std::move(kept->types);
      json_types_ = kept->json_types;
      holding();
      if (!held_.shared.empty()) OSTREL_TRY(lock_shared(held_.shared, cancel));
      OSTREL_TRY_ASSIGN(auto again, read_held());
      if (again.rows == kept->now.rows && again.code == kept->now.code) {
        now = std::move(again);
      } else {
        JudgedTrees::process().forget(key);
      }
    }
    if (!now) {
      held_ = {};
      code_versions_.clear();
      judged_types_.clear();
      keepable_ = true;
      // The types the tree names, as they are before they are judged.
      OSTREL_TRY_ASSIGN(auto before, read_versions({}, {}, calls.types, {}, {}, cancel));
      OSTREL_TRY(judge(std::move(calls), cancel));
      holding();
      OSTREL_TRY_ASSIGN(now, read_held());
      OSTREL_TRY(unchanged(*now, before));
      if (keepable_) JudgedTrees::process().keep(key, {held_, code_versions_, judged_types_, json_types_, *now});
    }
    const std::string prefix(sql.substr(0, static_cast<std::size_t>(judged.text.data() - sql.data())));
    if (!prefix.empty()) {
      renamed_.clear();
      return run(prefix + "SELECT * FROM pg_temp.ostrel_judged", sink, cancel, true);
    }
    const std::string lookups = json_lookups();
    OSTREL_TRY_ASSIGN(auto started,
                      read("DECLARE ostrel_run NO SCROLL CURSOR FOR SELECT * FROM pg_temp.ostrel_judged" + lookups,
                           lookups.empty() ? 1 : 3));
    if (started.rows != now->rows || started.code != now->code) return std::unexpected(changed());
    return stream([&] { return PQsendQuery(conn_, "FETCH ALL FROM ostrel_run"); }, sink, cancel);
  }

  // Where the statement turns values into json, the server looks up the cast to json of each
  // user type of those values (json_types_) it meets while the rows are read, and keeps what
  // it found (or that there is none) until it next reads another session's catalog changes:
  // each such type is looked up here, before the catalog is read again (a cast created before that read refuses the
  // call; one created after it is not the one the run finds). The look-up is of an array holding a null, which converts
  // nothing; a domain's is of its base type, as the server's is.
  std::string json_lookups() const {
    std::set<std::uint32_t> user;
    for (std::uint32_t oid : json_types_)
      if (oid >= kFirstNormalObjectId) user.insert(oid);
    if (user.empty()) return {};
    std::string list;
    for (std::uint32_t oid : user) list += (list.empty() ? "" : ",") + std::to_string(oid);
    return "; " + std::string(kPinnedPath) +
           "; DO $ostrel$ DECLARE t pg_catalog.regtype; BEGIN FOR t IN WITH RECURSIVE b(o) AS (SELECT"
           " pg_catalog.unnest('{" +
           list +
           "}'::pg_catalog.oid[]) UNION SELECT d.typbasetype FROM pg_catalog.pg_type d JOIN b ON d.oid"
           " OPERATOR(pg_catalog.=) b.o WHERE d.typtype OPERATOR(pg_catalog.=) 'd'::pg_catalog.\"char\") SELECT"
           " y.oid::pg_catalog.regtype FROM pg_catalog.pg_type y JOIN b ON y.oid OPERATOR(pg_catalog.=) b.o WHERE"
           " y.typtype OPERATOR(pg_catalog.=) ANY ('{b,e,r,m}'::pg_catalog.\"char\"[]) AND y.oid"
           " OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid AND y.typarray OPERATOR(pg_catalog.<>) 0::pg_catalog.oid"
           " LOOP EXECUTE pg_catalog.format('SELECT pg_catalog.array_to_json(ARRAY[NULL::%s])', t); END LOOP; END"
           " $ostrel$";
  }

  // The form of the statement's view (see judge_and_run): 0 as it is, 1 with its columns
  // named by their position, 2 with those columns read as text; `names`, for 1 and 2, the
  // names of its columns.
  struct ViewForm {
    int form = 0;
    std::vector<std::string> names;
  };

  // Begins the second transaction with the caller's search path, where `form` is asked for
  // describes the statement (see view_form), and hands the statement's text (unless it is
  // sent `direct`, see judge_and_run) and the values of its parameters to the server as
  // settings of the transaction, under the server's own log and statistics settings (the text
  // is logged as the statement itself would be); then sets `quiet`. The transaction reads
  // committed whatever the server's default: each catalog read again must see what the
  // planner will, which reads the catalog as it is now, not as of the transaction's start.
  DriverResult<void> begin_judged(const std::string& body, std::span<const SqlParam> params, const std::string& quiet,
                                  bool direct, const core::CancelToken& cancel, ViewForm* form = nullptr) {
    OSTREL_TRY(command("ROLLBACK; BEGIN TRANSACTION ISOLATION LEVEL READ COMMITTED READ WRITE" + search_path_, cancel));
    if (form != nullptr) {
      OSTREL_TRY_ASSIGN(*form, view_form(body, cancel));
    }
    std::string sql;
    std::vector<const char*> values;
    if (!direct) {
      sql = "pg_catalog.set_config('ostrel.judged'::pg_catalog.text, $1::pg_catalog.text, true)";
      values.push_back(body.c_str());
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sql += fmt::format("{}pg_catalog.set_config('ostrel.parameter_{}'::pg_catalog.text, ${}::pg_catalog.text, true)",
                         sql.empty() ? "" : ", ", i + 1, values.size() + 1);
      values.push_back(params[i].value.c_str());
    }
    if (!values.empty()) OSTREL_TRY(send_text_values("SELECT " + sql, values, cancel));
    // The settings that keep the judge's own statements out of the log and statistics, set on
    // their own: a text of several statements is logged whole as it arrives.
    if (!quiet.empty()) return command(quiet.substr(2), cancel);
    return {};
  }

  // The statement parsed as the unnamed statement, as a read is before it runs (parsed, not
  // planned), and described: the form of its view. A statement the server cannot parse fails
  // here, before its text is sent as a setting.
  DriverResult<ViewForm> view_form(const std::string& body, const core::CancelToken& cancel) {
    std::vector<ResultPtr> set;
    auto take = [&](ResultPtr r) { set.push_back(std::move(r)); };
    for (const bool describe : {false, true}) {
      set.clear();
      auto sent = pump(
          [&] {
            return describe ? PQsendDescribePrepared(conn_, "") : PQsendPrepare(conn_, "", body.c_str(), 0, nullptr);
          },
          take, cancel, false);
      if (!sent) return std::unexpected(std::move(sent.error()));
      for (const auto& r : set)
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
      if (*sent) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
    }
    ViewForm out;
    if (set.size() != 1 || PQresultStatus(set.front().get()) != PGRES_COMMAND_OK) return out;
    const PGresult* r = set.front().get();
    std::set<std::string_view> seen;
    bool twice = false;
    bool pseudo = false;
    for (int i = 0; i < PQnfields(r); ++i) {
      twice = !seen.insert(PQfname(r, i)).second || twice;
      pseudo = postgres_calls::pseudo_type(PQftype(r, i)) || pseudo;
    }
    if (!twice && !pseudo) return out;
    out.form = pseudo ? 2 : 1;
    for (int i = 0; i < PQnfields(r); ++i) out.names.emplace_back(PQfname(r, i));
    return out;
  }

  // Runs the one statement `sql` with `values` as its parameters, typed as text, for its
  // success alone.
  DriverResult<void> send_text_values(const std::string& sql, const std::vector<const char*>& values,
                                      const core::CancelToken& cancel) {
    const std::vector<Oid> types(values.size(), kTextOid);
    std::vector<ResultPtr> set;
    auto sent = pump(
        [&] {
          return PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                                   nullptr, nullptr, 0);
        },
        [&](ResultPtr r) { set.push_back(std::move(r)); }, cancel, false);
    if (!sent) return std::unexpected(std::move(sent.error()));
    for (const auto& r : set)
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    if (*sent) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, "57014", 0});
    return {};
  }

  // Creates the view of the statement (`before` it and `after` it in the view's statement)
  // from the setting begin_judged made, or from `direct`, the statement's text, sent alone as
  // one statement of the extended protocol (which the server refuses to read as several);
  // reads its oid and its rule's tree, and makes the transaction read-only (a SET
  // TRANSACTION outside any savepoint holds until the transaction ends).
  DriverResult<std::pair<std::uint32_t, std::string>> store_view(const std::string& before, const std::string& after,
                                                                 const std::string* direct,
                                                                 const core::CancelToken& cancel) {
    std::string create = "SET LOCAL jit = off; DO $ostrel$ BEGIN EXECUTE '" + before +
                         "' OPERATOR(pg_catalog.||) pg_catalog.current_setting('ostrel.judged'::pg_catalog.text)"
                         " OPERATOR(pg_catalog.||) pg_catalog.chr(10) OPERATOR(pg_catalog.||) '" +
                         after + "'; END $ostrel$; ";
    if (direct != nullptr) {
      OSTREL_TRY(send_text_values(before + *direct + "\n" + after, {}, cancel));
      create = "SET LOCAL jit = off; ";
    }
    auto read = collect(
        create + std::string(kPinnedPath) +
            "; SELECT c.oid, w.ev_action::pg_catalog.text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_rewrite w ON"
            " w.ev_class OPERATOR(pg_catalog.=) c.oid WHERE c.relname OPERATOR(pg_catalog.=)"
            " 'ostrel_judged'::pg_catalog.name AND c.relnamespace OPERATOR(pg_catalog.=) "
            "pg_catalog.pg_my_temp_schema();"
            " SET TRANSACTION READ ONLY; SET LOCAL jit TO DEFAULT",
        cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& r : *read)
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    const std::size_t at = read->size() >= 3 ? read->size() - 3 : 0;
    if (read->size() < 5) return std::unexpected(cannot_judge());
    PGresult* tree = (*read)[at].get();
    if (PQresultStatus(tree) != PGRES_TUPLES_OK || PQntuples(tree) != 1 || PQgetisnull(tree, 0, 1) != 0)
      return std::unexpected(cannot_judge());
    return std::pair(static_cast<std::uint32_t>(std::strtoul(PQgetvalue(tree, 0, 0), nullptr, 10)),
                     std::string(PQgetvalue(tree, 0, 1)));
  }

  // The names of the statement's columns, from the tree of a temporary SQL function whose
  // body it is, created and dropped again inside a savepoint (empty: none could be read).
  DriverResult<std::vector<std::string>> column_names(const core::CancelToken& cancel) {
    auto read = collect(
        "SAVEPOINT ostrel_columns"
        "; DO $ostrel$ BEGIN EXECUTE 'CREATE FUNCTION pg_temp.ostrel_columns() RETURNS pg_catalog.void LANGUAGE sql"
        " BEGIN ATOMIC (' OPERATOR(pg_catalog.||) pg_catalog.current_setting('ostrel.judged'::pg_catalog.text)"
        " OPERATOR(pg_catalog.||) pg_catalog.chr(10) OPERATOR(pg_catalog.||) '); END'; END $ostrel$; " +
            std::string(kPinnedPath) +
            "; SELECT p.prosqlbody::pg_catalog.text FROM pg_catalog.pg_proc p WHERE p.proname OPERATOR(pg_catalog.=)"
            " 'ostrel_columns'::pg_catalog.name AND p.pronamespace OPERATOR(pg_catalog.=) "
            "pg_catalog.pg_my_temp_schema();"
            " ROLLBACK TO SAVEPOINT ostrel_columns; RELEASE SAVEPOINT ostrel_columns",
        cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& r : *read)
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    if (read->size() < 5) return std::unexpected(cannot_judge());
    PGresult* tree = (*read)[read->size() - 3].get();
    if (PQresultStatus(tree) != PGRES_TUPLES_OK || PQntuples(tree) != 1 || PQgetisnull(tree, 0, 0) != 0)
      return std::unexpected(cannot_judge());
    auto names = postgres_calls::column_names(PQgetvalue(tree, 0, 0));
    if (!names) return std::unexpected(cannot_judge());
    return std::move(*names);
  }

  // The versions of the catalog rows the run depends on (postgres_calls::held_versions_query
  // for `relations`, type_versions_query for `types`, code_versions_query), read with the
  // server's catalog as the search path after `then` (a statement of the run) ran with the
  // caller's.
  struct Versions {
    std::map<std::uint32_t, std::set<std::string>> rows;
    std::map<std::pair<char, std::uint32_t>, std::string> code;
  };
  DriverResult<Versions> read_versions(const std::set<std::uint32_t>& relations,
                                       const postgres_calls::RelationParts& parts, const std::set<std::uint32_t>& types,
                                       const std::set<std::uint32_t>& functions,
                                       const std::set<std::uint32_t>& operators, const core::CancelToken& cancel,
                                       std::string_view then = {}, std::size_t then_results = 0) {
    std::string rows = relations.empty() ? std::string() : postgres_calls::held_versions_query(relations, parts);
    if (const std::string typed = postgres_calls::type_versions_query(types); !typed.empty())
      rows += (rows.empty() ? "" : " UNION ALL ") + typed;
    const std::string code = postgres_calls::code_versions_query(functions, operators);
    Versions out;
    if (rows.empty() && code.empty() && then.empty()) return out;
    std::string sql;
    if (!then.empty()) sql += std::string(then) + "; ";
    sql += std::string(kPinnedPath) + "; SET LOCAL jit = off";
    if (!rows.empty()) sql += "; " + rows;
    if (!code.empty()) sql += "; " + code;
    sql += "; SET LOCAL jit TO DEFAULT; SET LOCAL search_path TO DEFAULT" + search_path_;
    auto read = collect(sql, cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& r : *read) {
      if (PQresultStatus(r.get()) != PGRES_FATAL_ERROR) continue;
      return std::unexpected(result_error(r.get()));
    }
    std::size_t at = then_results + 2;
    auto take = [&]() -> PGresult* {
      if (at >= read->size()) return nullptr;
      PGresult* r = (*read)[at++].get();
      return PQresultStatus(r) == PGRES_TUPLES_OK ? r : nullptr;
    };
    if (!rows.empty()) {
      PGresult* r = take();
      if (r == nullptr || PQnfields(r) != 6) return std::unexpected(cannot_judge());
      for (int row = 0; row < PQntuples(r); ++row)
        out.rows[static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 1), nullptr, 10))].insert(version(r, row));
    }
    if (!code.empty()) {
      PGresult* r = take();
      if (r == nullptr || PQnfields(r) != 3) return std::unexpected(cannot_judge());
      for (int row = 0; row < PQntuples(r); ++row)
        out.code[{PQgetvalue(r, row, 0)[0],
                  static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 1), nullptr, 10))}] =
            PQgetvalue(r, row, 2);
    }
    return out;
  }

  // Whether the catalog rows read `now` are those the verdict was made from: the relations'
  // rows the judge read, the types' rows as they were `before` it judged them (types it found
  // on its way are taken as first read now), and the functions' and operators' rows its
  // verdicts came from. A verdict kept on a built-in whose row changed is forgotten.
  DriverResult<void> unchanged(const Versions& now, const Versions& before) {
    for (const auto& [key, version] : code_versions_) {
      auto it = now.code.find(key);
      if (it == now.code.end() || it->second != version) {
        postgres_calls::BuiltinVerdicts::process().forget(server_key());
        stale_ = true;
        return std::unexpected(changed());
      }
    }
    for (const auto& [oid, versions] : held_.versions) {
      auto it = now.rows.find(oid);
      if (it == now.rows.end() || it->second != versions) return std::unexpected(changed());
    }
    for (const auto& [oid, versions] : before.rows) {
      auto it = now.rows.find(oid);
      if (it == now.rows.end() || it->second != versions) return std::unexpected(changed());
    }
    return {};
  }

  static DriverError changed() {
    return unknown_call(
        "What this statement reads changed while it was judged, so it is not known to be free of effects outside "
        "the transaction.");
  }

  static DriverError dropped() {
    return unknown_call(
        "What this statement reads or calls was dropped while it was judged, so it is not known to be free of effects "
        "outside the transaction.");
  }

  // What the judge held of the relations it judged: the versions of the catalog rows it read
  // of each (postgres_calls::held_versions_query, with the parts it found them to have).
  struct Held {
    std::map<std::uint32_t, std::set<std::string>> versions;
    postgres_calls::RelationParts parts;
    std::set<std::string> tables;  // the tables and partitioned tables, quoted and qualified
    std::vector<std::string> shared;  // the lists of relations it locked (see relation_parts)
  };

  // The verdicts on trees that passed the judge, for every connection of the process: what
  // was held for a tree (by its text, the view's own oid left out, and the server, database
  // and role), and the versions of the catalog rows read again before it ran. Only a verdict
  // whose every input those rows give is kept (no user type, user operator class, foreign
  // table or table access method reached, no value typed only when the statement runs).
  struct JudgedTree {
    Held held;
    std::map<std::pair<char, std::uint32_t>, std::string> code;
    std::set<std::uint32_t> types;
    std::set<std::uint32_t> json_types;
    Versions now;
  };
  class JudgedTrees {
   public:
    std::optional<JudgedTree> find(const std::string& key) const {
      std::lock_guard lock(mutex_);
      auto it = trees_.find(key);
      if (it == trees_.end()) return std::nullopt;
      return it->second;
    }
    void keep(const std::string& key, JudgedTree tree) {
      std::lock_guard lock(mutex_);
      // A bound on what is kept: all is dropped when it is reached.
      if (trees_.size() >= 256) trees_.clear();
      trees_.insert_or_assign(key, std::move(tree));
    }
    void forget(const std::string& key) {
      std::lock_guard lock(mutex_);
      trees_.erase(key);
    }
    static JudgedTrees& process() {
      static JudgedTrees trees;
      return trees;
    }

   private:
    mutable std::mutex mutex_;
    std::map<std::string, JudgedTree> trees_;
  };

  // What a tree is kept under: the server's key, the role and the tree, with the view's own
  // oid (of this call's view) as 0.
  std::string judged_tree_key(std::string_view tree, std::uint32_t view) const {
    const std::string own = ":relid " + std::to_string(view);
    const char* user = PQuser(conn_);
    std::string key = server_key() + '\n' + (user != nullptr ? user : "") + '\n';
    for (std::size_t at = 0;;) {
      const std::size_t found = tree.find(own, at);
      const bool whole =
          found != std::string_view::npos &&
          (found + own.size() == tree.size() || !std::isdigit(static_cast<unsigned char>(tree[found + own.size()])));
      if (found == std::string_view::npos) {
        key += tree.substr(at);
        return key;
      }
      key += tree.substr(at, found - at);
      key += whole ? std::string_view(":relid 0") : std::string_view(own);
      at = found + own.size();
    }
  }

  // Locks the lists of relations a kept verdict's judge locked (see relation_parts).
  DriverResult<void> lock_shared(const std::vector<std::string>& lists, const core::CancelToken& cancel) {
    std::string names;
    for (const std::string& list : lists) names += (names.empty() ? "" : ", ") + list;
    auto locked = command("LOCK TABLE " + names + " IN ACCESS SHARE MODE", cancel);
    if (!locked && locked.error().sqlstate != "42501") return std::unexpected(std::move(locked.error()));
    if (!locked) return std::unexpected(unheld_relation());
    return {};
  }

  // A row of postgres_calls::held_versions_query as one text.
  static std::string version(const PGresult* r, int row) {
    return std::string(PQgetvalue(r, row, 3)) + PQgetvalue(r, row, 4) + ":" + PQgetvalue(r, row, 2);
  }

  static DriverError unheld_relation() {
    return unknown_call(
        "What this statement reads cannot be held while it is judged (a relation it reaches may not be locked by "
        "this role), so it is not known to be free of effects outside the transaction.");
  }

  // A row-locking clause writes: it takes row locks that other sessions' writes wait for.
  static DriverError locking_read() {
    return unknown_call(
        "This statement locks the rows it reads (FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE or FOR KEY SHARE), which "
        "only a statement that may write does.");
  }

  // What the server runs while it parses the statement: a literal's input (of the type the
  // literal takes) and a type modifier's input (of a type named with a modifier). Only user
  // types, domains and ranges have input of code not known to be free (most databases have
  // none, or only those of extensions vouched for, whose verdicts are kept by the version of
  // their functions); where there are some, the statement is parsed with its literals as
  // parameters, which runs no input, and the type the server gives each is judged. Where it
  // cannot be parsed so, the literals are judged by the names of the types they may take.
  // `facts`: the row of judged_run's checks; in its read-only transaction; `quiet` as there.
  // Where the judge's statements may be `logged`, the statement with its literals as
  // parameters is sent only when it holds no other constant (a number, a bit string), which
  // the log would hold once more than the statement's own run leaves it.
  DriverResult<void> judge_parse(std::string_view sql, std::string_view body, std::size_t params, PGresult* facts,
                                 const std::string& quiet, bool logged, const core::CancelToken& cancel) {
    using postgres_calls::BuiltinVerdicts;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    const std::string server = server_key();
    const bool literal = postgres_calls::has_literal(body, syntax());
    bool some = false;
    if (PQgetisnull(facts, 0, 1) == 0) {
      std::set<std::uint32_t> unknown;
      // The functions user_input_functions_query names, read where the first list holds "*"
      // (a user domain or range, or a cast of a built-in function): most are built-ins.
      std::optional<ResultPtr> functions;
      std::string_view list = PQgetvalue(facts, 0, 1);
      while (!list.empty() && !some) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const bool modifier = item.starts_with('m');
        if (modifier) item.remove_prefix(1);
        if (!literal && !modifier) continue;
        if (item == "*") {
          if (functions) {
            some = true;
            break;
          }
          auto looked_up = catalog(postgres_calls::user_input_functions_query(), cancel);
          if (!looked_up) return std::unexpected(std::move(looked_up.error()));
          PGresult* r = looked_up->get();
          if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1 || PQnfields(r) != 1)
            return std::unexpected(cannot_judge());
          functions = std::move(*looked_up);
          // (The second list holds every item of the first.)
          if (PQgetisnull(functions->get(), 0, 0) == 0) list = PQgetvalue(functions->get(), 0, 0);
          continue;
        }
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) return std::unexpected(cannot_judge());
        const auto oid =
            static_cast<std::uint32_t>(std::strtoul(std::string(item.substr(0, colon)).c_str(), nullptr, 10));
        const auto free = kept.find_free(server, oid, item.substr(colon + 1));
        if (!free) unknown.insert(oid);
        some = some || (free && !*free);
      }
      if (!some && !unknown.empty()) {
        auto looked_up = catalog(postgres_calls::free_functions_query(unknown), cancel);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        PGresult* r = looked_up->get();
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 3) return std::unexpected(cannot_judge());
        for (int row = 0; row < PQntuples(r); ++row) {
          const bool free = std::string_view(PQgetvalue(r, row, 2)) == "t";
          kept.keep_free(server, static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)),
                         PQgetvalue(r, row, 1), free);
          some = some || !free;
        }
      }
    }
    if (!some) return {};
    // root type -> sentence, for what a literal reaches and what a modifier reaches
    std::map<std::uint32_t, std::string> literal_roots;
    std::map<std::uint32_t, std::string> modifier_roots;
    {
      auto looked_up = catalog(postgres_calls::tainted_roots_query(), cancel);
      if (!looked_up) return std::unexpected(std::move(looked_up.error()));
      PGresult* roots = looked_up->get();
      if (PQresultStatus(roots) != PGRES_TUPLES_OK || PQnfields(roots) != 3) return std::unexpected(cannot_judge());
      for (int row = 0; row < PQntuples(roots); ++row) {
        const auto oid = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(roots, row, 0), nullptr, 10));
        auto& into = std::string_view(PQgetvalue(roots, row, 2)) == "t" ? modifier_roots : literal_roots;
        into.emplace(oid, std::string(PQgetvalue(roots, row, 1)) +
                              ", which is not known to be free of effects outside the transaction.");
      }
    }
    // A type modifier's input runs wherever the type is named with one, literal or not.
    if (!modifier_roots.empty()) {
      OSTREL_TRY_ASSIGN(auto tainted, tainted_names(modifier_roots, true, cancel));
      if (auto reached = postgres_calls::tainted_reach(sql, syntax(), tainted))
        return std::unexpected(unknown_call(std::move(*reached)));
    }
    if (literal_roots.empty() || !literal) return {};
    std::size_t count = 0;
    const auto parametrised = postgres_calls::literals_as_parameters(body, syntax(), params, count);
    if (parametrised && count == 0) return {};
    if (parametrised && (!logged || !postgres_calls::has_constant(*parametrised, syntax()))) {
      OSTREL_TRY_ASSIGN(auto types, literal_types(*parametrised, params, count, quiet, cancel));
      if (types) {
        std::set<std::uint32_t> oids;
        for (const auto& [oid, sentence] : literal_roots) oids.insert(oid);
        auto looked_up = catalog(postgres_calls::tainted_types_query(oids), cancel);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        PGresult* r = looked_up->get();
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 2) return std::unexpected(cannot_judge());
        std::map<std::uint32_t, std::uint32_t> root_of;
        for (int row = 0; row < PQntuples(r); ++row)
          root_of.emplace(static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)),
                          static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 1), nullptr, 10)));
        for (std::uint32_t type : *types) {
          auto it = root_of.find(type);
          if (it == root_of.end()) continue;
          auto sentence = literal_roots.find(it->second);
          if (sentence == literal_roots.end()) return std::unexpected(cannot_judge());
          return std::unexpected(unknown_call(sentence->second));
        }
        return {};
      }
    }
    OSTREL_TRY_ASSIGN(auto tainted, tainted_names(literal_roots, false, cancel));
    if (auto reached = postgres_calls::tainted_reach(sql, syntax(), tainted))
      return std::unexpected(unknown_call(std::move(*reached)));
    return {};
  }

  // The names through which a literal (or, with `modifier`, a type's name) may reach one of
  // `roots` (postgres_calls::tainted_names_query), with the roots' sentences.
  DriverResult<std::vector<postgres_calls::Tainted>> tainted_names(const std::map<std::uint32_t, std::string>& roots,
                                                                   bool modifier, const core::CancelToken& cancel) {
    std::set<std::uint32_t> oids;
    for (const auto& [oid, sentence] : roots) oids.insert(oid);
    auto named = catalog(postgres_calls::tainted_names_query(oids), cancel);
    if (!named) return std::unexpected(std::move(named.error()));
    PGresult* names = named->get();
    if (PQresultStatus(names) != PGRES_TUPLES_OK || PQnfields(names) != 3) return std::unexpected(cannot_judge());
    std::vector<postgres_calls::Tainted> tainted;
    for (int row = 0; row < PQntuples(names); ++row) {
      const auto root = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(names, row, 2), nullptr, 10));
      auto it = roots.find(root);
      if (it == roots.end()) return std::unexpected(cannot_judge());
      tainted.push_back(
          {PQgetvalue(names, row, 0), std::string_view(PQgetvalue(names, row, 1)) == "t", it->second, modifier});
    }
    return tainted;
  }

  // The types the server gives the `count` parameters after the first `params` (typed as
  // text) of `text`, prepared with the caller's search path inside a savepoint that is rolled
  // back; none when it cannot be prepared so. The text reaches the server as a parameter of
  // a setting, which a block of our own reads and prepares, catching its failure, so that a
  // text the server would not take leaves no error, and so nothing of the statement, in the
  // server's log; `quiet` keeps the judge's statements out of the log and statistics as for
  // its other statements. It is prepared as a subquery: a text the
  // server would read as more than one statement leaves brackets open, and then none of it
  // is run.
  DriverResult<std::optional<std::vector<std::uint32_t>>> literal_types(const std::string& text, std::size_t params,
                                                                        std::size_t count, const std::string& quiet,
                                                                        const core::CancelToken& cancel) {
    const std::string outer = "$ostrel$";
    std::string declared;
    for (std::size_t i = 0; i < params; ++i) declared += i == 0 ? " (pg_catalog.text" : ", pg_catalog.text";
    if (!declared.empty()) declared += ")";
    const std::string block =
        "DO " + outer + " BEGIN EXECUTE 'PREPARE ostrel_literals" + declared +
        " AS SELECT FROM (' OPERATOR(pg_catalog.||) pg_catalog.current_setting('ostrel.literals'::pg_catalog.text)"
        " OPERATOR(pg_catalog.||) pg_catalog.chr(10) OPERATOR(pg_catalog.||) ') ostrel_literals'"
        "; PERFORM pg_catalog.set_config('ostrel.literal_types', (SELECT p.parameter_types::pg_catalog.oid[]"
        "::pg_catalog.text FROM pg_catalog.pg_prepared_statements p WHERE p.name OPERATOR(pg_catalog.=) "
        "'ostrel_literals'), true); DEALLOCATE ostrel_literals; EXCEPTION WHEN OTHERS THEN PERFORM "
        "pg_catalog.set_config('ostrel.literal_types', '', true); END " +
        outer;
    OSTREL_TRY(command("SAVEPOINT ostrel_literals" + quiet, cancel));
    {
      // The text reaches the server as a parameter: no statement's text holds it.
      const char* values[] = {text.c_str()};
      const Oid types[] = {kTextOid};
      std::vector<ResultPtr> set;
      auto sent = pump(
          [&] {
            return PQsendQueryParams(conn_,
                                     "SELECT pg_catalog.set_config('ostrel.literals'::pg_catalog.text,"
                                     " $1::pg_catalog.text, true)",
                                     1, types, values, nullptr, nullptr, 0);
          },
          [&](ResultPtr r) { set.push_back(std::move(r)); }, cancel, false);
      if (!sent) return std::unexpected(std::move(sent.error()));
      for (const auto& r : set)
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    }
    auto ran = collect("SET LOCAL search_path TO DEFAULT" + search_path_ + "; " + block +
                           "; SELECT pg_catalog.current_setting('ostrel.literal_types'); ROLLBACK TO SAVEPOINT "
                           "ostrel_literals; RELEASE SAVEPOINT ostrel_literals",
                       cancel);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // (A server without the block's language, say: the names decide.)
    for (const auto& r : *ran) {
      if (PQresultStatus(r.get()) != PGRES_FATAL_ERROR) continue;
      OSTREL_TRY(command("ROLLBACK TO SAVEPOINT ostrel_literals; RELEASE SAVEPOINT ostrel_literals", cancel));
      return std::optional<std::vector<std::uint32_t>>();
    }
    const std::size_t at = ran->size() - 3;
    if (ran->size() < 3 || PQresultStatus((*ran)[at].get()) != PGRES_TUPLES_OK || PQntuples((*ran)[at].get()) != 1)
      return std::unexpected(cannot_judge());
    // "{25,114,...}", one for each parameter; empty when it could not be prepared.
    std::string_view list = PQgetvalue((*ran)[at].get(), 0, 0);
    if (list.size() < 2 || list.front() != '{' || list.back() != '}')
      return std::optional<std::vector<std::uint32_t>>();
    list = list.substr(1, list.size() - 2);
    std::vector<std::uint32_t> types;
    while (!list.empty()) {
      const auto comma = list.find(',');
      types.push_back(
          static_cast<std::uint32_t>(std::strtoul(std::string(list.substr(0, comma)).c_str(), nullptr, 10)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (types.size() != params + count) return std::optional<std::vector<std::uint32_t>>();
    return std::optional<std::vector<std::uint32_t>>(
        std::vector<std::uint32_t>(types.begin() + static_cast<long>(params), types.end()));
  }

  // What the verdicts on this server's built-ins are kept under.
  std::string server_key() const {
    auto given = [](const char* t) { return t != nullptr ? std::string_view(t) : std::string_view(); };
    return postgres_calls::server_key(given(PQparameterStatus(conn_, "server_version")), given(PQhost(conn_)),
                                      given(PQport(conn_)), given(PQdb(conn_)));
  }

  // Judges what `calls` names and what the catalog leads from it to, one round of catalog
  // look-ups for each layer of trees found (view rules, policies, index expressions and the
  // like): built-ins from the verdicts kept for this server (its version and address), the
  // rest looked up. Fails with the refusal of the lowest oid, so that one statement is
  // always refused alike.
  DriverResult<void> judge(postgres_calls::TreeCalls calls, const core::CancelToken& cancel) {
    using postgres_calls::BuiltinVerdicts;
    using postgres_calls::Verdict;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    const std::string server = server_key();
    std::optional<Verdict> refused;
    // Built-ins that run the code of an object given by value, refused where a node calls
    // them (checked once every verdict is in).
    std::set<std::uint32_t> called;
    std::map<std::uint32_t, std::string> dispatching;
    // The types those given a type as a constant read: judged like any type a statement names.
    std::map<std::uint32_t, std::set<std::uint32_t>> given_types;
    // The json built-ins reached (functions 'f' and operators 'o'), and whether every type's
    // casts to json are judged: the values they are given cannot all be told (see
    // postgres_calls::TreeCalls::arguments). Else the casts judged are those of the types
    // their values hold (json_types, reached from the types in json_seeded).
    std::set<std::pair<char, std::uint32_t>> json_calls;
    bool json_all = false;
    std::set<std::uint32_t> json_seeded;
    std::set<std::uint32_t> json_types;
    auto refuse = [&](Verdict v, std::pair<char, std::uint32_t> of = {}) {
      if (v.json) json_calls.insert(of);
      if (!v.dispatch.empty()) dispatching.emplace(v.at, v.dispatch);
      if (!v.refusal.empty() && (!refused || v.at < refused->at)) refused = std::move(v);
    };
    postgres_calls::TreeCalls seen;
    // Trees nested deeper than this are not judged.
    constexpr int kRounds = 16;
    for (int round = 0;; ++round) {
      postgres_calls::TreeCalls rest;
      rest.writes = seen.writes = seen.writes || calls.writes;
      seen.values.insert(calls.values.begin(), calls.values.end());
      called.insert(calls.called.begin(), calls.called.end());
      for (const auto& [oid, types] : calls.given_types) given_types[oid].insert(types.begin(), types.end());
      for (const auto& [of, types] : calls.arguments) seen.arguments[of].insert(types.begin(), types.end());
      seen.loose.insert(calls.loose.begin(), calls.loose.end());
      for (std::uint32_t oid : calls.functions) {
        if (!seen.functions.insert(oid).second) continue;
        if (auto v = kept.find(server, BuiltinVerdicts::Kind::Function, oid)) {
          code_versions_[{'f', oid}] = v->version;
          refuse(std::move(*v), {'f', oid});
        } else {
          rest.functions.insert(oid);
        }
      }
      for (std::uint32_t oid : calls.operators) {
        if (!seen.operators.insert(oid).second) continue;
        if (auto v = kept.find(server, BuiltinVerdicts::Kind::Operator, oid)) {
          code_versions_[{'o', oid}] = v->version;
          refuse(std::move(*v), {'o', oid});
        } else {
          rest.operators.insert(oid);
        }
      }
      // Built-in types and system catalogs (numbered by the sources) reach only built-ins.
      for (std::uint32_t oid : calls.types)
        if (oid >= postgres_calls::kFirstInitdbObjectId && seen.types.insert(oid).second) rest.types.insert(oid);
      for (std::uint32_t oid : calls.linked)
        if (oid >= postgres_calls::kFirstInitdbObjectId && !seen.types.contains(oid) && seen.linked.insert(oid).second)
          rest.linked.insert(oid);
      for (std::uint32_t oid : calls.relations)
        if (oid >= postgres_calls::kFirstInitdbObjectId && seen.relations.insert(oid).second)
          rest.relations.insert(oid);
      for (std::uint32_t oid : calls.classes)
        if (seen.classes.insert(oid).second) rest.classes.insert(oid);
      // A json built-in given a value of a type the trees do not give, or reached other than by
      // a call node (so given values of types no tree tells): every type's casts to json are
      // judged, and the types judged before are judged again for them.
      for (const auto& of : json_calls) {
        auto it = seen.arguments.find(of);
        if (seen.loose.contains(of) || it == seen.arguments.end() || it->second.contains(0)) json_all = true;
      }
      auto judge_all_json = [&] {
        if (!json_all || seen.json) return;
        seen.json = true;
        for (std::uint32_t oid : seen.types)
          if (oid >= postgres_calls::kFirstInitdbObjectId) rest.types.insert(oid);
        for (std::uint32_t oid : seen.linked) rest.types.insert(oid);
      };
      judge_all_json();
      if (rest.empty()) {
        // Once every verdict is in: the types that built-ins reading a type named by a
        // constant were given, not judged yet, make one more round.
        for (const auto& [oid, types] : given_types) {
          auto it = dispatching.find(oid);
          if (it == dispatching.end()) continue;
          if (!postgres_calls::reads_given_type(it->second)) {
            called.insert(oid);
            continue;
          }
          for (std::uint32_t type : types)
            if (type >= postgres_calls::kFirstInitdbObjectId && seen.types.insert(type).second) rest.types.insert(type);
        }
        // Once every tree is read and every relation reached is held: the casts to json of the
        // types the values given to json built-ins hold.
        if (rest.empty() && !json_all) {
          std::set<std::uint32_t> seed;
          for (const auto& of : json_calls)
            for (std::uint32_t type : seen.arguments[of])
              if (!json_seeded.contains(type)) seed.insert(type);
          if (!seed.empty()) {
            auto looked_up = catalog(postgres_calls::json_reach_query(seed), cancel);
            if (!looked_up) return std::unexpected(std::move(looked_up.error()));
            PGresult* r = looked_up->get();
            if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 2) return std::unexpected(cannot_judge());
            // A type the walk has not reached (none should be): judged, and its relation held,
            // before the seeds are taken as read.
            bool walked = true;
            for (int row = 0; row < PQntuples(r); ++row) {
              const std::string_view kind = PQgetvalue(r, row, 0);
              const auto oid = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 1), nullptr, 10));
              if (kind == "p") {
                json_all = true;
              } else if (kind == "t") {
                if (oid >= kFirstNormalObjectId) json_types.insert(oid);
                if (oid >= postgres_calls::kFirstInitdbObjectId && !seen.types.contains(oid) &&
                    seen.linked.insert(oid).second) {
                  rest.linked.insert(oid);
                  walked = false;
                }
              } else if (kind == "F") {
                // (A cast's function is given values of types no tree tells.)
                seen.loose.insert({'f', oid});
                if (seen.functions.insert(oid).second) {
                  rest.functions.insert(oid);
                } else if (json_calls.contains({'f', oid})) {
                  json_all = true;
                }
              } else {
                return std::unexpected(cannot_judge());
              }
            }
            if (walked) json_seeded.insert(seed.begin(), seed.end());
          }
          judge_all_json();
        }
        if (rest.empty()) break;
      }
      if (round == kRounds) return std::unexpected(cannot_judge());
      calls = {};
      if (!rest.functions.empty() || !rest.operators.empty()) {
        OSTREL_TRY(look_up(postgres_calls::facts_query(rest.functions, rest.operators), server, refuse, calls, cancel));
      }
      if (rest.relations.empty() && rest.types.empty() && rest.linked.empty() && rest.classes.empty()) continue;
      postgres_calls::RelationParts parts;
      if (!rest.classes.empty()) keepable_ = false;
      if (!rest.relations.empty()) {
        OSTREL_TRY_ASSIGN(parts, relation_parts(rest.relations, round == 0, cancel));
        if (!parts.foreign.empty() || !parts.other_method.empty()) keepable_ = false;
        held_.parts.indexed.insert(parts.indexed.begin(), parts.indexed.end());
        held_.parts.secured.insert(parts.secured.begin(), parts.secured.end());
        held_.parts.ruled.insert(parts.ruled.begin(), parts.ruled.end());
        held_.parts.parents.insert(parts.parents.begin(), parts.parents.end());
        held_.parts.checked.insert(parts.checked.begin(), parts.checked.end());
      }
      rest.json = json_all;
      OSTREL_TRY(look_up(postgres_calls::walk_query(rest, parts), server, refuse, calls, cancel));
    }
    judged_types_ = seen.types;
    judged_types_.insert(seen.linked.begin(), seen.linked.end());
    json_types_ = json_all ? judged_types_ : std::move(json_types);
    // What the executor looks up of a user type as it starts (a domain's constraints, a cast
    // to json) can come and go between two reads of the catalog: a verdict reaching one is
    // made afresh each time, as the first.
    if (std::ranges::any_of(judged_types_, [](std::uint32_t oid) { return oid >= kFirstNormalObjectId; }))
      keepable_ = false;
    for (std::uint32_t oid : called)
      if (auto it = dispatching.find(oid); it != dispatching.end()) refuse(Verdict{it->second, oid, {}, {}});
    if (refused) return std::unexpected(refusal(*refused));
    return judge_runtime_values(seen.values, server, cancel);
  }

  // A value whose type is known only when the statement runs (a column of anyarray of the
  // statistics, a row holding one) reaches the output, casts and comparisons of whatever
  // type it then holds: where the statement converts or hands on one, no user type may have
  // such code not known to be free.
  DriverResult<void> judge_runtime_values(const std::set<std::uint32_t>& values, std::string_view server,
                                          const core::CancelToken& cancel) {
    if (values.empty()) return {};
    using postgres_calls::BuiltinVerdicts;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    auto runtime = kept.find_runtime_types(server);
    if (!runtime) {
      auto looked_up = catalog(postgres_calls::runtime_types_query(), cancel);
      if (!looked_up) return std::unexpected(std::move(looked_up.error()));
      PGresult* r = looked_up->get();
      if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 1) return std::unexpected(cannot_judge());
      runtime.emplace();
      for (int row = 0; row < PQntuples(r); ++row)
        runtime->insert(static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)));
      kept.keep_runtime_types(server, *runtime);
    }
    if (std::ranges::none_of(values, [&](std::uint32_t type) { return runtime->contains(type); })) return {};
    keepable_ = false;
    auto looked_up = catalog(postgres_calls::runtime_reach_query(), cancel);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    PGresult* r = looked_up->get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 2) return std::unexpected(cannot_judge());
    if (PQntuples(r) == 0) return {};
    return std::unexpected(unknown_call(
        "This statement converts or compares values whose type is known only when it runs (anyarray, as the "
        "statistics hold them, or a row holding one), which may call " +
        std::string(PQgetvalue(r, 0, 1)) + ", which is not known to be free of effects outside the transaction."));
  }

  // The result of one of the judge's catalog queries. Their estimates are large: compiling
  // them would cost more than running them, so JIT is off for them alone.
  DriverResult<ResultPtr> catalog(const std::string& sql, const core::CancelToken& cancel) {
    auto results = collect("SET LOCAL jit = off; " + sql + "; SET LOCAL jit TO DEFAULT", cancel);
    if (!results) return std::unexpected(std::move(results.error()));
    for (const auto& r : *results)
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return std::unexpected(result_error(r.get()));
    if (results->size() != 3) return std::unexpected(cannot_judge());
    return std::move((*results)[1]);
  }

  // Which parts of the catalog the relations' walk needs (pg_class's flags), read once they
  // are held: what the statement names is locked by the judge's parse, and what the walk
  // reaches beyond it is locked here first, until the transaction ends, so that no view,
  // policy, rule or column judged can change before the statement has run (another session
  // that would change one waits for the end of the call).
  // `named`: the relations are those the statement names, which its parse holds.
  DriverResult<postgres_calls::RelationParts> relation_parts(const std::set<std::uint32_t>& relations, bool named,
                                                             const core::CancelToken& cancel) {
    auto looked_up = catalog(postgres_calls::relation_flags_query(relations, named), cancel);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    PGresult* r = looked_up->get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 9) return std::unexpected(cannot_judge());
    // Views and relations with children are locked whether held or not: a lock of them
    // reaches what they lead to (a view's relations, as its owner reads them; the children).
    std::string unheld;
    bool new_locks = false;
    for (int row = 0; row < PQntuples(r); ++row) {
      if (PQgetisnull(r, row, 7) != 0) continue;
      const bool held = std::string_view(PQgetvalue(r, row, 8)) == "t";
      const std::string_view kind = PQgetvalue(r, row, 1);
      if (held && kind == "r" && std::string_view(PQgetvalue(r, row, 4)) != "t") continue;
      if (!unheld.empty()) unheld += ", ";
      unheld += PQgetvalue(r, row, 7);
      new_locks = new_locks || !held;
    }
    if (!unheld.empty()) {
      auto locked = command("LOCK TABLE " + unheld + " IN ACCESS SHARE MODE", cancel);
      if (!locked && locked.error().sqlstate != "42501") return std::unexpected(std::move(locked.error()));
      if (!locked) return std::unexpected(unheld_relation());
      held_.shared.push_back(unheld);
      // Flags read before their relation was held are read again.
      if (new_locks) {
        looked_up = catalog(postgres_calls::relation_flags_query(relations, named), cancel);
        if (!looked_up) return std::unexpected(std::move(looked_up.error()));
        r = looked_up->get();
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 9) return std::unexpected(cannot_judge());
      }
    }
    postgres_calls::RelationParts parts;
    for (int row = 0; row < PQntuples(r); ++row) {
      const auto oid = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10));
      const std::string_view kind = PQgetvalue(r, row, 1);
      auto flag = [&](int column) { return std::string_view(PQgetvalue(r, row, column)) == "t"; };
      // Indexes and children are looked for whatever the flags say: another session adds
      // either while this one holds the relation (an index sets its flag in place, with no new
      // version of the row; a child takes a lock this one's does not hold off), so the flags
      // read here may be older than the walk's catalog rows.
      if (kind == "r" || kind == "p" || kind == "m") parts.indexed.insert(oid);
      if (flag(2)) parts.secured.insert(oid);
      if (flag(3)) parts.ruled.insert(oid);
      if (kind == "r" || kind == "p" || kind == "f") parts.parents.insert(oid);
      if (flag(5)) parts.checked.insert(oid);
      if (kind == "p") parts.partitioned.insert(oid);
      if ((kind == "r" || kind == "p") && PQgetisnull(r, row, 7) == 0) held_.tables.insert(PQgetvalue(r, row, 7));
      if (kind == "f") parts.foreign.insert(oid);
      if (flag(6)) parts.other_method.insert(oid);
    }
    return parts;
  }

  static DriverError refusal(const postgres_calls::Verdict& v) {
    return unknown_call("This statement calls " + v.refusal +
                        ", which is not known to be free of effects outside the transaction.");
  }

  // Runs postgres_calls::facts_query or walk_query, hands the verdict on each function and
  // operator to `refuse` and keeps those on built-ins, and reads the functions, operators,
  // operator classes, relations, types and trees it returns into `next`.
  template <class Refuse>
  DriverResult<void> look_up(const std::string& sql, std::string_view server, Refuse& refuse,
                             postgres_calls::TreeCalls& next, const core::CancelToken& cancel) {
    using postgres_calls::BuiltinVerdicts;
    using postgres_calls::Verdict;
    BuiltinVerdicts& kept = BuiltinVerdicts::process();
    auto looked_up = catalog(sql, cancel);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    auto cannot = [] { return std::unexpected(cannot_judge()); };
    PGresult* r = looked_up->get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 6) return cannot();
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
    std::map<std::uint32_t, std::string> operator_versions;
    for (int row = 0; row < PQntuples(r); ++row) {
      const std::string_view kind = PQgetvalue(r, row, 0);
      const auto oid = oid_at(row, 1);
      if (!oid) return cannot();
      if (kind == "f") {
        if (*oid == 0) continue;
        Verdict v{{}, *oid, {}, {}};
        if (PQgetisnull(r, row, 3) != 0) {
          // The statement's parse found it: dropped since.
          return std::unexpected(dropped());
        } else {
          const std::string_view name = PQgetvalue(r, row, 3);
          const std::string_view volatility = PQgetvalue(r, row, 4);
          // "mark:version"
          std::string_view mark = PQgetvalue(r, row, 5);
          const auto colon = mark.find(':');
          if (colon == std::string_view::npos) return cannot();
          v.version = std::string(mark.substr(colon + 1));
          mark = mark.substr(0, colon);
          const std::string qualified = std::string(PQgetvalue(r, row, 2)) + "." + std::string(name);
          if (!postgres_calls::known_free(*oid, name, volatility.size() == 1 ? volatility[0] : '\0', mark == "v"))
            v.refusal = qualified;
          v.json = *oid < postgres_calls::kFirstInitdbObjectId &&
                   std::string_view(PQgetvalue(r, row, 2)) == "pg_catalog" && postgres_calls::json_builtin(name);
          if (mark == "d") v.dispatch = qualified;
        }
        functions.insert_or_assign(*oid, std::move(v));
      } else if (kind == "o") {
        operators.emplace_back(*oid, oid_at(row, 2));
        if (PQgetisnull(r, row, 3) == 0) operator_versions[*oid] = PQgetvalue(r, row, 3);
      } else if (kind == "F") {
        next.functions.insert(*oid);
        next.loose.insert({'f', *oid});
      } else if (kind == "O") {
        next.operators.insert(*oid);
        next.loose.insert({'o', *oid});
      } else if (kind == "C") {
        next.classes.insert(*oid);
      } else if (kind == "r") {
        next.relations.insert(*oid);
      } else if (kind == "t") {
        next.linked.insert(*oid);
      } else if (kind == "v") {
        if (PQgetisnull(r, row, 2) != 0 || PQgetisnull(r, row, 3) != 0) return cannot();
        held_.versions[*oid].insert(version(r, row));
        // A column's type not of the server's own, to look at next.
        if (auto type = oid_at(row, 5)) next.linked.insert(*type);
      } else if (kind == "x" || kind == "b") {
        if (PQgetisnull(r, row, 2) != 0 || !postgres_calls::read_tree(PQgetvalue(r, row, 2), next, false, kind == "b"))
          return cannot();
      } else {
        return cannot();
      }
    }
    for (const auto& [oid, v] : functions) {
      code_versions_[{'f', oid}] = v.version;
      refuse(v, {'f', oid});
      kept.keep(server, BuiltinVerdicts::Kind::Function, oid, v);
    }
    for (const auto& [oid, code] : operators) {
      Verdict v{{}, oid, {}, {}};
      if (!code) {
        v.refusal = "operator " + std::to_string(oid);
      } else if (*code != 0) {
        auto it = functions.find(*code);
        if (it == functions.end()) return cannot();
        v = it->second;
      }
      v.version = operator_versions[oid];
      code_versions_[{'o', oid}] = v.version;
      refuse(v, {'o', oid});
      kept.keep(server, BuiltinVerdicts::Kind::Operator, oid, v);
    }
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

  // `text_type`: the type text values are sent as (0: the server infers it).
  DriverResult<void> run_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                const core::CancelToken& cancel, Oid text_type = 0) {
    const std::string text(sql);
    const auto count = params.size();
    std::vector<Oid> types(count, 0);
    for (std::size_t i = 0; i < count; ++i)
      if (params[i].type == SqlParam::Type::Text) types[i] = text_type;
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
      c.name = static_cast<std::size_t>(i) < renamed_.size() ? renamed_[static_cast<std::size_t>(i)] : PQfname(r, i);
      c.type_id = PQftype(r, i);
      c.data_type = type_name(c.type_id, cancel);
      if (literal_types_.contains(c.type_id)) c.flags |= kPostgresLiteralFlag;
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
    if (auto known = postgres_builtin_type_name(oid)) {
      if (known->ends_with("[]") || known->ends_with("RANGE")) literal_types_.insert(oid);
      return std::string(*known);
    }
    if (auto it = type_cache_.find(oid); it != type_cache_.end()) return it->second;
    std::string name = std::to_string(oid);
    auto looked_up = collect(postgres_calls::type_name_query(oid), cancel);
    if (looked_up && looked_up->size() == 1 && PQresultStatus((*looked_up)[0].get()) == PGRES_TUPLES_OK &&
        PQntuples((*looked_up)[0].get()) == 1) {
      PGresult* r = (*looked_up)[0].get();
      const bool is_array = std::string_view(PQgetvalue(r, 0, 2)) == "t";
      if (is_array && PQgetisnull(r, 0, 1) == 0) {
        const auto element = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, 0, 1), nullptr, 10));
        name = type_name(element, cancel) + "[]";
        literal_types_.insert(oid);
      } else {
        name = PQgetvalue(r, 0, 0);
        if (oid < kFirstNormalObjectId) name = core::text::ascii_upper(name);
      }
      if (std::string_view(PQgetvalue(r, 0, 3)) == "t") literal_types_.insert(oid);
    }
    type_cache_.emplace(oid, name);
    return name;
  }

  static constexpr std::uint32_t kFirstNormalObjectId = postgres_calls::kFirstNormalObjectId;
  static constexpr Oid kByteaOid = 17;
  static constexpr Oid kTextOid = 25;

  PGconn* conn_;
  const bool read_only_;
  bool judge_calls_ = false;
  // "; SET LOCAL search_path TO ..." for every transaction of a read-only connection.
  std::string search_path_;
  SocketWaiter waiter_;
  bool broken_ = false;
  std::map<std::uint32_t, std::string> type_cache_;
  Held held_;  // of the judged statement being run
  // The versions of the rows of the functions and operators ('f', 'o') whose verdicts the
  // judge used, and the types it judged: see read_versions.
  std::map<std::pair<char, std::uint32_t>, std::string> code_versions_;
  std::set<std::uint32_t> judged_types_;
  bool stale_ = false;  // a kept verdict's row changed: see judged_again
  bool keepable_ = false;  // the verdict being made may be kept (see JudgedTrees)
  std::set<std::uint32_t> json_types_;  // the types whose values the run may turn into json (see json_lookups)
  // The names of the judged statement's columns, when its view names them by position.
  std::vector<std::string> renamed_;
  std::set<std::uint32_t> literal_types_;  // enums, arrays, ranges and multiranges met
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
  // Server notices are not printed on the program's standard error.
  PQsetNoticeReceiver(
      conn, [](void*, const PGresult*) {}, nullptr);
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
