// Fixtures of the command-bus tests: a migrated database file in a fresh folder, a bus over
// it, rows of every kind a workspace holds, recording and failing hooks, captured warnings,
// and child processes.
#pragma once

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_names.hpp"
#include "log.hpp"
#include "loopback_services.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus::testing {

namespace fs = std::filesystem;

// The storage test helpers (temporary folders, child processes, variable inputs).
using namespace storage::testing;

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_text(const std::string& name);

// Without the loopback OpenSSH server of scripts/with-services.sh the test fails under
// CI=true and is skipped elsewhere.
#define OSTREL_REQUIRE_SSH_SERVER()                                                \
  OSTREL_REQUIRE_SERVICE(::ostrel::bus::testing::env_text("OSTREL_TEST_SSH_PORT"), \
                         "the loopback OpenSSH server (OSTREL_TEST_SSH_PORT)")

// Opens (creating) and migrates a database file.
storage::LocalDb open_migrated(const fs::path& file);

// Records every call; fails when told to.
class RecordingHook : public TransactionalCommandHook {
 public:
  explicit RecordingHook(std::string name = "hook") : name_(std::move(name)) {}
  Status on_mutations(core::sqlite::Connection& conn, const CommandContext& context,
                      std::span<const DomainMutation> mutations) override;

  // Inserts an app_settings row "hook.<name>" on the command's transaction.
  bool write_row = false;
  std::optional<std::string> fail_with;
  std::atomic<int> calls{0};
  std::vector<DomainMutation> last_mutations() const;
  std::optional<CommandContext> last_context() const;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<DomainMutation> last_;
  std::optional<CommandContext> context_;
};

// Collects the bus's warnings logged on this thread while alive.
class WarningCapture : public detail::LogObserver {
 public:
  WarningCapture() { previous_ = detail::set_log_observer(this); }
  ~WarningCapture() override { detail::set_log_observer(previous_); }
  void on_warning(std::string_view target, std::string_view message) override {
    warnings.emplace_back(std::string(target), std::string(message));
  }
  std::size_t count(std::string_view message) const;
  std::vector<std::pair<std::string, std::string>> warnings;

 private:
  detail::LogObserver* previous_ = nullptr;
};

// An in-memory keychain whose removals can be made to fail.
class ControlledKeychain : public secrets::Keychain {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  bool has(std::string_view account) const;
  std::size_t size() const;
  std::atomic<bool> fail_removals{false};
  std::atomic<bool> fail_writes{false};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// Whether the tests may use the Secret Service of scripts/with-services.sh.
using ::ostrel::testing::keyring_available;
// `secret-tool lookup service <service> account <account>`: the secret, or none.
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account);

struct ConnectionRow {
  std::string type = "ssh";  // or "database"
  std::optional<std::string> credential_ref{};
  std::string config_json = "{}";
  std::optional<std::string> id{};
};

// One migrated database file with a live workspace "Main" (made by the seeding bus) and a
// bus whose secrets live in a controlled in-memory keychain.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A bus over the fixture's database with the given hooks and secret store.
  CommandBus make_bus(std::vector<HookHandle> hooks = {}, std::optional<secrets::SecretStore> store = {});

  void exec(const std::string& sql, const std::vector<Param>& params = {});
  std::int64_t scalar(const std::string& sql, const std::vector<Param>& params = {});
  std::optional<std::string> text(const std::string& sql, const std::vector<Param>& params = {});
  std::int64_t activity_count(const std::string& action);

  std::string add_workspace(const std::string& name);
  std::string add_connection(const std::string& workspace_id, ConnectionRow row);
  // A journal row with the given state.
  void add_journal(const std::string& workspace_id, const std::string& credential_ref, const std::string& state);
  std::optional<std::string> journal_state(const std::string& credential_ref);
  // A credential reference of the store, with its secret written.
  std::string add_secret(const std::string& workspace_id, const std::string& kind = "ssh-password");
  // A private-key connection of the workspace to the loopback OpenSSH server (its variables
  // must be set).
  std::string add_ssh_connection(const std::string& workspace_id);
  // The connection "srv" of the main workspace to the loopback OpenSSH server with the test
  // key (placeholders where the variables are not set).
  std::string add_server_connection();

  TempDir dir;
  fs::path db_file;
  std::optional<storage::LocalDb> db;
  std::shared_ptr<ControlledKeychain> keychain = std::make_shared<ControlledKeychain>();
  std::optional<secrets::SecretStore> store;
  std::optional<CommandBus> bus;
  std::string main_id;
};

// A BusTest whose bus `b` runs one recording hook.
class HookedBusTest : public BusTest {
 protected:
  void SetUp() override;

  // "<workspace>|<target>|<details>" of the latest activity row with the action, or "(none)".
  std::string activity(const std::string& action);

  std::shared_ptr<RecordingHook> hook;
  std::optional<CommandBus> b;
};

// A program with a pipe to its standard input and one from its standard output.
struct Child {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};
Child spawn_program(const std::vector<std::string>& argv);
// Reads one line from the child's standard output (without the newline); none at EOF.
std::optional<std::string> read_line(int fd);

// `secret-tool search --all service <service>`: the accounts of the service's items, sorted.
std::vector<std::string> secret_tool_accounts(const std::string& service);

// Starts flock(1) holding the credential lock of the database file `db_file` and returns once
// it holds it.
void hold_credential_lock(const fs::path& db_file, Child& holder);
// Lets the holder of hold_credential_lock go and waits for it to exit cleanly.
void release_credential_lock(Child& holder);

}  // namespace ostrel::bus::testing
