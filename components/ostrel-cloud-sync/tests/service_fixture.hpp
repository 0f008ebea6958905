// A sync service over a migrated file with a scripted transport, a scripted exchange, a
// manual clock and numbered ids.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "counting_ids.hpp"
#include "ostrel/sync/service.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {

// Supplies the scripted parts a sync service runs on and the fixture that joins them with a
// migrated store. SetUp opens the store and calls build, which hands the clock, ids, exchange,
// loop timer and transport to a new runtime. Tests keep shared pointers to the same objects, so
// they can change the script or read the counters while the service runs. What build copies into
// the options, such as exchange_ and loop_timer_, must be set before it is called.
class ManualClock final : public Clock {
 public:
  core::time::Instant now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(core::time::Instant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    // The old nanos are added first so that a full second carries over: 900,000,000 ns plus 200 ms
    // gives one more second and 100,000,000 ns. The sum must not be negative, as nanos is
    // unsigned.
    const auto total = std::chrono::nanoseconds(now_.nanos) + d;
    now_.seconds += std::chrono::duration_cast<std::chrono::seconds>(total).count();
    now_.nanos = static_cast<std::uint32_t>((total % std::chrono::seconds(1)).count());
  }

 private:
  mutable std::mutex mu_;
  core::time::Instant now_ = kNow;
};

// The account is acc-a at generation 7 unless told otherwise; the protocol declares [5].
class ScriptedTransport final : public UnconfiguredSyncTransport {
 public:
  std::atomic<std::uint64_t> generation{7};
  std::string account_id = "acc-a";
  // Wins over account_id and stays in force until the test resets it.
  std::optional<SyncError> account_failure;
  std::vector<std::uint32_t> versions{5};
  std::optional<TransportError> protocol_failure;
  std::atomic<int> protocol_calls{0};
  bool new_session_during_protocol = false;

  TransportResult<SyncAccountContext> account_context() override {
    if (account_failure) return std::unexpected(TransportError{TransportError::Failure{*account_failure}});
    return SyncAccountContext{account_id, generation.load()};
  }
  std::uint64_t account_generation() override { return generation.load(); }
  TransportResult<ProtocolDeclaration> protocol() override {
    ++protocol_calls;
    // Raised before the answer is given, so the caller's context is already out of date when it
    // reads the declaration. It happens on every call while the flag is set.
    if (new_session_during_protocol) ++generation;
    if (protocol_failure) return std::unexpected(*protocol_failure);
    return ProtocolDeclaration{versions, {}};
  }
};

// Pull and push as the test scripts them; counts every call per local workspace.
class ScriptedExchange final : public SyncExchange {
 public:
  std::function<SyncResult<void>(const SyncBinding&)> on_pull;
  // call counts from 1 for each workspace. Without a script push returns false, and pull succeeds.
  std::function<SyncResult<bool>(const SyncBinding&, int call)> on_push;

  SyncResult<void> pull(const SyncAccountContext&, const SyncBinding& b) override {
    {
      // The lock ends before the script runs, because a script may call pulls() itself and
      // std::mutex is not recursive. It then sees a count that includes its own call.
      std::lock_guard lock(mu_);
      ++pulls_[b.local_workspace_id];
    }
    return on_pull ? on_pull(b) : SyncResult<void>();
  }
  SyncResult<bool> push_one_batch(const SyncAccountContext&, const SyncBinding& b) override {
    int call = 0;
    {
      std::lock_guard lock(mu_);
      call = ++pushes_[b.local_workspace_id];
    }
    return on_push ? on_push(b, call) : SyncResult<bool>(false);
  }
  int pulls(const std::string& w) {
    std::lock_guard lock(mu_);
    // An unknown workspace gets an entry of 0, so this writes to the map and needs the lock too.
    return pulls_[w];
  }
  int pushes(const std::string& w) {
    std::lock_guard lock(mu_);
    return pushes_[w];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> pulls_;
  std::map<std::string, int> pushes_;
};

class SyncServiceTest : public SyncStoreTest {
 public:
  void SetUp() override {
    SyncStoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from there, and build needs repo_.
    if (HasFatalFailure()) return;
    build();
  }
  void TearDown() override {
    // Detached tasks may still use the store and the scripted parts, so they must end before
    // members are destroyed. runtime_ is empty when SetUp failed.
    if (runtime_) runtime_->service.wait_for_detached_tasks();
  }

  // Calling it again replaces the runtime and its in-memory secrets but keeps the store. A null
  // exchange_ makes the service pull and push over the transport itself.
  void build(std::shared_ptr<SyncTransport> transport = nullptr) {
    SyncRuntimeOptions options;
    options.dependencies = SyncDependencies{clock_, ids_};
    options.secret_store = secrets::SecretStore::in_memory("ostrel-test");
    options.exchange = exchange_;
    options.loop_timer = loop_timer_;
    runtime_.emplace(SyncRuntime::build_with_options(
        repo_->db(), transport ? transport : std::shared_ptr<SyncTransport>(transport_), options));
  }
  const SyncService& service() { return runtime_->service; }

  // An enabled, owned binding of acc-a for w in `state`, the account's switch on, and the
  // workspace entity itself known to the store (so the orphan pass finds nothing).
  void bind_ready(std::string_view w, std::string_view state = "reconciling", std::string_view extra_columns = "",
                  std::string_view extra_values = "") {
    // Extra columns and values are appended as they are, so each must begin with a comma.
    bind("acc-a", w, ", sync_enabled, state" + std::string(extra_columns),
         ", 1, '" + std::string(state) + "'" + std::string(extra_values));
    // A second workspace of the account finds the row there, and its switch is left as it is.
    exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('acc-a', 1, 't')"
         " ON CONFLICT DO NOTHING");
    known(w, "workspace", w);
  }
  // Must give the same id as bind: w1 becomes cloud-w1-acc-a. Once a test moves a binding to
  // another cloud id, known and intent no longer match it.
  std::string cloud(std::string_view w) { return "cloud-" + std::string(w) + "-acc-a"; }
  void known(std::string_view w, std::string_view type, std::string_view id, std::string_view status = "synced") {
    exec("INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
         " server_version, sync_status, updated_at) VALUES ('acc-a', '" +
         cloud(w) + "', '" + std::string(type) + "', '" + std::string(id) + "', 1, '" + std::string(status) +
         "', 't')");
  }
  // An intent of a variable of w.
  void intent(std::string_view w, std::string_view id, std::string_view status,
              std::string_view next_attempt_at = "NULL", std::string_view last_error = "NULL") {
    // next_attempt_at and last_error go in as raw SQL so that NULL is possible; a text value must
    // bring its own quotes. The other arguments are quoted here.
    exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
         " operation_id, operation, canonical_payload_json, content_revision, status, next_attempt_at, last_error,"
         " created_at, updated_at) VALUES ('acc-a', '" +
         std::string(w) + "', '" + cloud(w) + "', 'workspaceVariable', '" + std::string(id) + "', 'op-" +
         std::string(id) + "', 'upsert', '{}', 1, '" + std::string(status) + "', " + std::string(next_attempt_at) +
         ", " + std::string(last_error) + ", 't', 't')");
  }
  // Looks up by workspace alone, so it suits a workspace bound to one account.
  std::string binding_cell(std::string_view w, std::string_view column) {
    return cell("SELECT " + std::string(column) + " FROM cloud_sync_workspace_bindings WHERE local_workspace_id = '" +
                std::string(w) + "'");
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CountingIds> ids_ = std::make_shared<CountingIds>("id-");
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ScriptedExchange> exchange_ = std::make_shared<ScriptedExchange>();
  // Null unless a derived fixture sets it before calling this SetUp.
  std::shared_ptr<LoopTimer> loop_timer_;
  // Declared last so that it is destroyed first, while the objects it was built from still exist.
  std::optional<SyncRuntime> runtime_;
};

}  // namespace ostrel::sync
