// The push and the pull over an in-process sync service (no network).
//
// BM_PullPagesIntoALargeWorkspace: 50 pages of 200 changes into a workspace already holding
// 10,000 entities; reports the mean time per page of the first and the last 10 pages and
// their ratio (goal: last_per_first <= 1.2).
// BM_PullHundredThousandChanges: a pull of 100,000 changes (500 pages) into an empty
// workspace; the time is the whole pull, with the first and last 50 pages per page.
// BM_PushPendingIntents: the push of 10,000 pending intents; reports requests, bytes per
// request and the mean time per batch of the first and the last tenth of the batches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/push.hpp"
#include "ostrel/sync/store.hpp"

namespace ostrel::sync {
namespace {

using Clock = std::chrono::steady_clock;
// These two ids are written into the binding rows, returned by the service and passed to pull and
// push, so all sides name the same account and cloud workspace.
constexpr std::string_view kAccount = "bench-account";
constexpr std::string_view kCloud = "bench-cloud";

// Time stands still for the sync code, while the measurements read the steady clock alias above;
// the two clocks never mix.
class FixedClock final : public sync::Clock {
 public:
  core::time::Instant now() const override { return {1'800'000'000, 0}; }
};

class Ids final : public IdGenerator {
 public:
  // Counts up before use, so the first id is "id-1". The counter is mutable because the interface
  // makes this call const, and it has no lock, so one Ids must stay on one thread.
  std::string next_id() const override { return "id-" + std::to_string(++n_); }

 private:
  mutable std::int64_t n_ = 0;
};

// Serves a prepared change log and applies every pushed operation.
class InProcessService final : public SyncTransport {
 public:
  // Entry i must carry cursor i + 1. changes() relies on this to use a cursor directly as an
  // index.
  std::vector<RemoteChange> log;
  // One mark per changes() call, taken on entry. The marks are never cleared, so a caller that
  // pulls twice has to remember how many the first pull left.
  std::vector<Clock::time_point> page_times;
  std::vector<Clock::time_point> push_times;
  std::int64_t push_requests = 0;
  std::int64_t push_bytes = 0;

  TransportResult<SyncAccountContext> account_context() override {
    return SyncAccountContext{std::string(kAccount), 1};
  }
  // Generation 1 is also what account_context() reports, what the binding row stores and what the
  // benchmarks pass to pull and push; change them together.
  std::uint64_t account_generation() override { return 1; }
  TransportResult<ProtocolDeclaration> protocol() override { return ProtocolDeclaration{{5}, {}}; }
  TransportResult<std::vector<CloudWorkspace>> list_workspaces() override { return std::vector<CloudWorkspace>{}; }
  TransportResult<CloudWorkspace> create_workspace(std::string_view) override { return CloudWorkspace{}; }
  TransportResult<PushResponse> push(std::string_view, const PushRequest& request) override {
    ++push_requests;
    push_times.push_back(Clock::now());
    // The request is encoded only to learn its size. This happens inside the timed push, so its
    // cost is part of each batch's time.
    push_bytes += static_cast<std::int64_t>(encode_wire(to_json(request)).size());
    PushResponse r;
    r.protocol_version = 5;
    // Each operation is accepted in request order and takes the next cursor. A first request with
    // three operations gets cursors 1, 2 and 3, and current_cursor is then 3.
    for (const auto& op : request.operations)
      r.results.push_back(PushResult{op.operation_id, op.base_version + 1, ++cursor_, PushResultStatus::Applied});
    r.current_cursor = cursor_;
    return r;
  }
  TransportResult<ChangesPage> changes(std::string_view, std::int64_t after, std::uint64_t limit) override {
    page_times.push_back(Clock::now());
    ChangesPage page;
    page.protocol_version = 5;
    page.cloud_workspace_id = std::string(kCloud);
    // Cursors start at 1 without gaps, so the size of the log is also its highest cursor.
    page.current_cursor = static_cast<std::int64_t>(log.size());
    // When nothing follows `after`, the loop does not run and the caller gets its own cursor back
    // with an empty page.
    page.next_cursor = after;
    // `after` is the last cursor already seen, which is also the index of the first unseen entry.
    // With after = 200 and limit = 200 the page holds indexes 200 to 399, and next_cursor ends at
    // 400.
    for (auto i = static_cast<std::size_t>(after); i < log.size() && page.changes.size() < limit; ++i) {
      page.changes.push_back(log[i]);
      page.next_cursor = log[i].cursor;
    }
    return page;
  }
  TransportResult<SnapshotPage> snapshot(std::string_view, std::optional<std::int64_t>, std::optional<std::string_view>,
                                         std::optional<std::uint64_t> = std::nullopt) override {
    return SnapshotPage{};
  }

 private:
  // Cursor of the pushed operations only. They are not added to the log, so a pull does not return
  // them.
  std::int64_t cursor_ = 0;
};

// A complete local side (database, command bus, repository) bound to the in-process service. It
// has to stay in place while a context from pass() is in use, because that context calls back into
// it.
struct Fixture {
  // The process id keeps parallel runs apart, but every Fixture in one process uses the same path,
  // and the constructor empties it. Only one may live at a time.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ostrel-pass-bench-" + std::to_string(::getpid()));
  std::optional<storage::LocalDb> db;
  std::optional<bus::CommandBus> bus;
  std::optional<SyncRepository> repo;
  FixedClock clock;
  Ids ids;
  InProcessService service;
  std::string workspace;

  Fixture() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Both migrations come before the bus, the workspace and the binding rows, which need the
    // tables they create.
    db.emplace(*storage::LocalDb::connect_path(dir / "ostrel.sqlite"));
    (void)db->migrate();
    (void)migrate_cloud_sync(*db);
    bus.emplace(*bus::CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore::in_memory("ostrel-test"),
                                                                 bus::CommandBusExtensions()));
    // The new id becomes the local side of the binding and the parent of every variable, remote or
    // pending.
    workspace = bus::WorkspaceCommands(*bus).create_workspace_with_options("Bench", std::nullopt, std::nullopt)->id;
    // The link to the cloud workspace is not negotiated with the service: the account is activated
    // here and the binding and ownership rows are inserted by hand, already active.
    repo.emplace(*db);
    (void)repo->activate_account(kAccount, 1, clock.now());
    (void)db->execute(
        "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, state,"
        " generation, created_at, updated_at) VALUES (?1, ?2, ?3, 'active', 1, 't', 't')",
        {kAccount, workspace, kCloud});
    (void)db->execute(
        "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
        " updated_at) VALUES (?1, ?2, ?3, 't', 't')",
        {workspace, kAccount, kCloud});
  }
  ~Fixture() {
    // The repository and the bus are built on the database, so they go first; the directory is
    // deleted once the database object is gone.
    repo.reset();
    bus.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // Builds the context for one or more passes. The first callback hands out this fixture's bus
  // through `this`, and the second accepts any account.
  SyncPassContext pass() {
    return SyncPassContext{*repo,
                           service,
                           clock,
                           ids,
                           "bench-lease",
                           [this]() -> SyncResult<const bus::CommandBus*> { return &*bus; },
                           [](const SyncAccountContext&) -> SyncResult<void> { return {}; },
                           {},
                           {}};
  }
  // Unwraps two layers without a check, which relies on the row inserted by the constructor. It
  // reads the row anew on each call, so a second pull sees what the first one stored there.
  SyncBinding binding() { return **repo->binding(kAccount, workspace); }

  // Adds one change to the log: n selects the variable and version gives both the server version
  // and the value. append_variable(7, 2) yields entity "var-7" with key "KEY_7" and value "value
  // 2".
  void append_variable(std::int64_t n, std::int64_t version) {
    RemoteChange c;
    // Taken before the push_back below, so the first change gets cursor 1. The operation id is
    // built from it and stays unique even when one variable changes many times.
    c.cursor = static_cast<std::int64_t>(service.log.size()) + 1;
    c.operation_id = "remote-" + std::to_string(c.cursor);
    c.entity_type = "workspaceVariable";
    c.entity_id = "var-" + std::to_string(n);
    c.parent_entity_id = workspace;
    c.server_version = version;
    c.payload_schema_version = 1;
    c.payload =
        *decode_json_body(R"({"key":"KEY_)" + std::to_string(n) + R"(","value":"value )" + std::to_string(version) +
                          R"(","isSecret":false,"isEnabled":true,"sortOrder":0,)"
                          R"("createdAt":"2027-01-01T00:00:00+00:00","updatedAt":"2027-01-01T00:00:00+00:00"})");
    service.log.push_back(std::move(c));
  }
};

// The mean time between marks [from, to) and the one after each (one page or batch each).
double mean_ms(const std::vector<Clock::time_point>& t, std::size_t from, std::size_t to) {
  // The intervals between neighbouring marks add up to the last mark minus the first, so no loop
  // is needed. Marks at 0, 10, 30 and 60 ms with from = 1 and to = 3 give (60 - 10) / 2 = 25 ms.
  // Needs from < to < t.size().
  return std::chrono::duration<double, std::milli>(t[to] - t[from]).count() / static_cast<double>(to - from);
}

// The intervals between the marks from `first` on: the mean of the first and the last
// `window` of them and their ratio.
void report_windows(benchmark::State& state, const std::vector<Clock::time_point>& t, std::size_t first,
                    std::size_t window, std::string_view unit) {
  // N marks enclose N - 1 intervals, less those before `first`: 101 marks with first = 51 leave
  // 49. At least two marks from `first` on are needed, as the subtraction is unsigned and the
  // means divide by the window.
  const std::size_t count = t.size() - 1 - first;
  // With fewer intervals than the window, head and tail cover the same ones: 6 intervals and a
  // window of 10 give two means over all 6 and a ratio of 1.
  window = std::min(window, count);
  const double head = mean_ms(t, first, first + window);
  const double tail = mean_ms(t, t.size() - 1 - window, t.size() - 1);
  state.counters["first_" + std::string(unit) + "_ms"] = head;
  state.counters["last_" + std::string(unit) + "_ms"] = tail;
  state.counters["last_per_first"] = tail / head;
  // Counts intervals, not requests. For a pull this is one less than its page requests; for the
  // push the added end mark makes the two equal.
  state.counters[std::string(unit) + "s"] = static_cast<double>(count);
}

void BM_PullPagesIntoALargeWorkspace(benchmark::State& state) {
  const std::int64_t entities = state.range(0), pages = state.range(1), per_page = 200;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    for (std::int64_t i = 0; i < entities; ++i) f.append_variable(i, 1);
    auto pass = f.pass();
    // The workspace is filled by a pull of its own, so the entities and the stored cursor come
    // from the same code as the measured pull.
    if (!pull::pull(pass, {std::string(kAccount), 1}, f.binding())) state.SkipWithError("prefill failed");
    // The number of marks so far is the index of the measured pull's first mark.
    const std::size_t prefill_pages = f.service.page_times.size();
    // Walks over the held entities in turn and raises the version after each full round, starting
    // above the prefill's version 1. With 10,000 entities and 50 pages each one is changed once,
    // to version 2; a 51st page would begin with var-0 at version 3.
    for (std::int64_t i = 0; i < pages * per_page; ++i) f.append_variable(i % entities, 2 + i / entities);
    state.ResumeTiming();
    if (!pull::pull(pass, {std::string(kAccount), 1}, f.binding())) state.SkipWithError("pull failed");
    state.PauseTiming();
    // Page i lasts from its request to the next one; the last page, which also runs the
    // replay stage, is left out of the windows.
    report_windows(state, f.service.page_times, prefill_pages, 10, "page");
    state.ResumeTiming();
  }
}
// Entities already held, pages pulled (of 200 changes to those entities).
BENCHMARK(BM_PullPagesIntoALargeWorkspace)->Args({10'000, 50})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PullHundredThousandChanges(benchmark::State& state) {
  const std::int64_t changes = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    // Each change names a different variable, so the pull only creates entities and never updates
    // one.
    for (std::int64_t i = 0; i < changes; ++i) f.append_variable(i, 1);
    auto pass = f.pass();
    state.ResumeTiming();
    if (!pull::pull(pass, {std::string(kAccount), 1}, f.binding())) state.SkipWithError("pull failed");
    state.PauseTiming();
    report_windows(state, f.service.page_times, 0, 50, "page");
    state.ResumeTiming();
  }
}
// Wall time is reported because time spent waiting for the disk would not show up as CPU time.
BENCHMARK(BM_PullHundredThousandChanges)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PushPendingIntents(benchmark::State& state) {
  const std::int64_t intents = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    {
      // One transaction holds all the intents, so the setup pays for a single commit.
      auto tx = f.db->begin();
      // Lets the enqueue calls share prepared statements on the transaction's connection.
      core::sqlite::StatementCache statements(tx->connection(), true);
      for (std::int64_t i = 0; i < intents; ++i) {
        OutboxIntent in;
        // Operation and entity ids both carry i, so no two intents concern the same variable.
        in.operation_id = "local-" + std::to_string(i);
        in.parent_entity_id = f.workspace;
        in.canonical_payload_json = R"({"key":"KEY_)" + std::to_string(i) +
                                    R"(","value":"a plain value","isSecret":false,"isEnabled":true,"sortOrder":0})";
        (void)SyncRepository::enqueue_intent_on(statements, kAccount, f.workspace, kCloud,
                                                SyncEntityType::WorkspaceVariable, "var-" + std::to_string(i), in, 1,
                                                f.clock.now());
      }
      (void)tx->commit();
    }
    auto pass = f.pass();
    const SyncBinding b = f.binding();
    state.ResumeTiming();
    while (true) {
      // The result has two layers: an error stops the benchmark, while a false value means that
      // there is nothing further to push.
      auto more = push::push_one_batch(pass, {std::string(kAccount), 1}, b);
      if (!more) {
        state.SkipWithError("push failed");
        break;
      }
      if (!*more) break;
    }
    // Read before the timer is paused, so the cost of pausing is not counted in the last batch.
    const auto end = Clock::now();
    state.PauseTiming();
    // Batch i lasts from its request to the next one; the last to the end of the push.
    auto marks = f.service.push_times;
    // Works on a copy of the marks; the extra one closes the last batch, so n requests give n
    // intervals.
    marks.push_back(end);
    // 100 requests make 101 marks and a window of 10. With fewer than ten requests the division
    // gives 0, and the minimum of 1 keeps the means from dividing by zero.
    report_windows(state, marks, 0, std::max<std::size_t>(1, (marks.size() - 1) / 10), "batch");
    state.counters["requests"] = static_cast<double>(f.service.push_requests);
    // The lower bound of 1 covers a push that sent no request.
    state.counters["bytes_per_request"] = static_cast<double>(f.service.push_bytes) /
                                          static_cast<double>(std::max<std::int64_t>(1, f.service.push_requests));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PushPendingIntents)->Arg(10'000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ostrel::sync
