/*
 * Opens the SQLite database behind a connection pool and hands out connections, write turns and
 * transactions. Writes take a turn first and a connection second, while reads take just a
 * connection. The handles are move-only owners that give back what they hold when destroyed, and a
 * transaction still open then is rolled back. After connecting, migrate brings the schema up to
 * date before the tables are used.
 */
#include "ostrel/storage/local_db.hpp"

#include <system_error>

#include "database_file.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/storage/line_ending_checksums.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "pool.hpp"
#include "storage_names.hpp"

namespace ostrel::storage {

using core::json::Value;
using core::sqlite::Connection;

namespace {

constexpr std::string_view kComponent = "local_storage";
constexpr std::string_view kFailureKind = "DATABASE_ERROR";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// BEGIN, COMMIT and ROLLBACK run on every transaction: their statements stay prepared.
Status run_kept(Connection& conn, std::string_view sql) {
  OSTREL_TRY(conn.execute_cached(sql));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept = default;

// Gives back its own connection before taking over the other, so none is lost to the pool.
PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on a second call or on a moved-from object, because both pointers are empty by
// then.
void PooledConnection::release() noexcept {
  if (pool_ && slot_) pool_->release(std::move(slot_));
  slot_.reset();
  pool_.reset();
}

// Needs a held slot: it must not be called after release or on a moved-from object.
Connection& PooledConnection::connection() const { return slot_->conn; }

// ---------------------------------------------------------------- WriteTurn

WriteTurn::WriteTurn(WriteTurn&& o) noexcept : gate_(std::move(o.gate_)) {}

WriteTurn& WriteTurn::operator=(WriteTurn&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

WriteTurn::~WriteTurn() { release(); }

// Clearing the gate makes sure a turn is left once. A default-made turn, as begin_read uses, has
// no gate and leaves nothing.
void WriteTurn::release() noexcept {
  if (gate_) gate_->leave();
  gate_.reset();
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Transaction&& o) noexcept
    : turn_(std::move(o.turn_)), conn_(std::move(o.conn_)), open_(std::exchange(o.open_, false)) {}

// An open transaction on the left side is rolled back before it is replaced. The source is marked
// closed, so its destructor does not roll back the work that has moved here.
Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    if (open_) (void)rollback();
    conn_ = std::move(o.conn_);  // the old connection goes back before the old turn
    turn_ = std::move(o.turn_);
    open_ = std::exchange(o.open_, false);
  }
  return *this;
}

// An early return, for example through OSTREL_TRY, thus undoes whatever was not committed.
Transaction::~Transaction() {
  if (open_) (void)rollback();
}

Status Transaction::commit() {
  if (!open_) return fail(AppError::database("transaction is no longer open"));
  // When COMMIT fails, open_ stays true and the turn is kept, so the caller may try again or let
  // the destructor roll back.
  OSTREL_TRY(run_kept(connection(), "COMMIT"));
  open_ = false;
  // The next writer can go ahead now, even though this object keeps its connection until it is
  // destroyed.
  turn_.release();
  return {};
}

Status Transaction::rollback() {
  if (!open_) return fail(AppError::database("transaction is no longer open"));
  // Cleared before the attempt, so the destructor does not repeat a ROLLBACK that failed.
  open_ = false;
  // SQLite may already have rolled back on its own after some errors.
  Status rolled_back = connection().in_transaction() ? run_kept(connection(), "ROLLBACK") : Status();
  // A failed ROLLBACK keeps the turn until the connection goes back to the pool, which
  // rolls back or closes it.
  if (rolled_back) turn_.release();
  return rolled_back;
}

// ---------------------------------------------------------------- LocalDb

Result<LocalDb> LocalDb::connect_with(ConnectOptions connect, PoolOptions pool) {
  // Has to come before the pool opens the file, so that SQLite finds it already private. For
  // ":memory:" this would leave a real file of that name on disk.
  if (connect.create_if_missing && connect.filename != ":memory:") detail::create_private_file(connect.filename);
  auto state = std::make_shared<detail::PoolState>(std::move(connect), std::move(pool));
  auto owner = std::make_shared<detail::PoolOwner>(state);
  {
    // Open the first connection now and leave it in the pool.
    OSTREL_TRY_ASSIGN(auto first, state->acquire());
    // Runs once per pool, on the first connection. The inner scope then returns that connection
    // before the reaper starts.
    state->set_up_database(*first);
  }
  state->start_reaper();
  return LocalDb(std::move(owner));
}

Result<LocalDb> LocalDb::connect_path(const std::filesystem::path& path) {
  const auto start = std::chrono::steady_clock::now();
  Value fields = Value::object();
  fields.insert("database_path", Value(diag::safe_path_display(path)));
  diag::log_operation_event("sqlite_init_started", kComponent, "connect_path", "started", std::nullopt, std::nullopt,
                            fields);

  // A bare file name has no parent, and creating an empty path would report an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec.message()));
  }

  ConnectOptions connect;
  connect.filename = path.string();
  connect.create_if_missing = true;
  auto db = connect_with(std::move(connect), PoolOptions{});
  if (!db) {
    diag::log_operation_event("sqlite_init_failed", kComponent, "connect_path", "error", elapsed_ms(start),
                              kFailureKind, fields);
    return fail(std::move(db).error());
  }
  diag::log_operation_event("sqlite_init_completed", kComponent, "connect_path", "ok", elapsed_ms(start), std::nullopt,
                            fields);
  return db;
}

// Creates the data directory if needed but does not ask for the database file to be created.
Result<LocalDb> LocalDb::connect_existing_default(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  ConnectOptions connect;
  connect.filename = (data_dir / kDatabaseFileName).string();
  connect.create_if_missing = false;
  return connect_with(std::move(connect), PoolOptions{});
}

Result<LocalDb> LocalDb::connect_ephemeral() {
  ConnectOptions connect;
  connect.filename = ":memory:";
  connect.create_if_missing = true;
  // Every connection to ":memory:" is a database of its own, so the one connection must
  // never be closed for being idle or old: that would drop the whole database.
  PoolOptions pool;
  // Code that holds this connection, say in an open transaction, cannot get a second one from the
  // same LocalDb; it has to run its statements on the one it holds.
  pool.max_connections = 1;
  pool.test_before_acquire = false;
  pool.idle_timeout.reset();
  pool.max_lifetime.reset();
  return connect_with(std::move(connect), pool);
}

Status LocalDb::migrate() const {
  const auto start = std::chrono::steady_clock::now();
  const Value no_fields = Value::object();
  diag::log_operation_event("migration_started", kComponent, "migrate", "started", std::nullopt, std::nullopt,
                            no_fields);
  const Migrator& migrator = core_migrator();
  // The order matters: checksums are reconciled before the migrator runs, and the journal is
  // tended only once the schema is current. The first failure skips the later steps and is the one
  // returned.
  Status result = line_ending_checksums::reconcile_line_ending_checksums(*this, migrator);
  if (result) result = run_migrator(*this, migrator);
  if (result) result = journal::tend_journal(*this);
  if (!result) {
    diag::log_operation_event("migration_failed", kComponent, "migrate", "error", elapsed_ms(start), kFailureKind,
                              no_fields);
    return result;
  }
  diag::log_operation_event("migration_completed", kComponent, "migrate", "ok", elapsed_ms(start), std::nullopt,
                            no_fields);
  return {};
}

Result<PooledConnection> LocalDb::acquire() const { return pool_->state().acquire(); }

// The turn first, then the connection: a writer waiting for its turn holds no connection
// that readers could use.
Result<Transaction> LocalDb::begin_write(std::string_view begin_sql) const {
  OSTREL_TRY_ASSIGN(WriteTurn turn, write_turn());
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  {
    // Covers only the BEGIN and ends before the transaction is handed out.
    detail::WriteLockWait wait(pool_->state());
    OSTREL_TRY(run_kept(*conn, begin_sql));
  }
  return Transaction(std::move(turn), std::move(conn));
}

Result<Transaction> LocalDb::begin() const {
  // Plain BEGIN takes SQLite's write lock at the first write, BEGIN IMMEDIATE right away.
  return begin_write(pool_->state().legacy() ? "BEGIN" : "BEGIN IMMEDIATE");
}

// Takes the write lock at once in either pool mode, so what the transaction reads cannot be
// changed by another connection before it writes.
Result<Transaction> LocalDb::begin_immediate() const { return begin_write("BEGIN IMMEDIATE"); }

// Holds an empty turn, so it neither waits for writers nor makes them wait for a turn. Use it for
// reading only: a write here would bypass the turn order. Its view of the data is fixed at the
// first read, not at BEGIN.
Result<Transaction> LocalDb::begin_read() const {
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  OSTREL_TRY(run_kept(*conn, "BEGIN"));
  return Transaction(WriteTurn(), std::move(conn));
}

Result<WriteTurn> LocalDb::write_turn() const { return pool_->state().write_turn(); }

// Uses a turn and connection of its own, so the statement is not part of a transaction the caller
// has open. Locals end in reverse order: the connection goes back before the turn passes on.
Result<std::int64_t> LocalDb::execute(std::string_view sql, const std::vector<Param>& params) const {
  OSTREL_TRY_ASSIGN(WriteTurn turn, write_turn());
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  detail::WriteLockWait wait(pool_->state());
  return conn->execute(sql, params);
}

// Takes no write turn, so statements that change data belong in execute or a transaction.
Result<std::vector<Row>> LocalDb::query(std::string_view sql, const std::vector<Param>& params) const {
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  return conn->query(sql, params);
}

Result<std::optional<Row>> LocalDb::query_one(std::string_view sql, const std::vector<Param>& params) const {
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  return conn->query_one(sql, params);
}

// One turn spans the whole script, so no other holder of a turn writes between its statements.
Status LocalDb::exec_script(std::string_view sql) const {
  OSTREL_TRY_ASSIGN(WriteTurn turn, write_turn());
  OSTREL_TRY_ASSIGN(auto conn, acquire());
  detail::WriteLockWait wait(pool_->state());
  return conn->exec_script(sql);
}

std::size_t LocalDb::size() const { return pool_->state().size(); }
std::size_t LocalDb::num_idle() const { return pool_->state().num_idle(); }
const PoolOptions& LocalDb::pool_options() const { return pool_->state().options(); }
const ConnectOptions& LocalDb::connect_options() const { return pool_->state().connect_options(); }

}  // namespace ostrel::storage
