// Two processes on one database file: one builds buses (seeding check, start-up recovery
// under the credential lock) and runs commands from several threads while the other writes
// through its own bus. Every command of both commits.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kChildWrites = 150;
// Writers of this process that run beside the bus builds, each through the first bus.
constexpr int kParentThreads = 3;
constexpr int kThreadWrites = 40;

// The child side: variable creates through a bus of its own.
TEST(BusChild, DISABLED_Writer) {
  const std::string file = env_or_empty("OSTREL_BUS_CHILD_DB");
  if (file.empty()) GTEST_SKIP() << "runs only as a child process";
  auto db = storage::LocalDb::connect_path(file);
  ASSERT_TRUE(db) << db.error().message();
  auto bus = CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore::in_memory("ostrel"),
                                                        CommandBusExtensions());
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string workspace_id = env_or_empty("OSTREL_BUS_CHILD_WORKSPACE");
  for (int i = 0; i < kChildWrites; ++i) {
    auto created =
        bus::WorkspaceCommands(*bus).workspace_variable_create(workspace_id, input("CHILD_" + std::to_string(i), "v"));
    ASSERT_TRUE(created) << i << ": " << created.error().message();
    if (i == 0) std::ofstream(env_or_empty("OSTREL_BUS_CHILD_STARTED")) << "started";
  }
}

TEST(BusProcesses, BuildingTheBusWhileAnotherProcessWrites) {
  TempDir dir;
  const fs::path file = dir.path() / "ostrel.sqlite";
  auto db = open_migrated(file);
  auto store = secrets::SecretStore::in_memory("ostrel");
  ASSERT_OK_AND_ASSIGN(CommandBus first,
                       CommandBus::from_db_with_secret_store_and_extensions(db, store, CommandBusExtensions()));
  const std::string workspace_id = first.workspaces().state().value().active_workspace_id;

  const fs::path started = dir.path() / "started";
  const int pid = spawn_self("BusChild.DISABLED_Writer",
                             {{"OSTREL_BUS_CHILD_DB", file.string()},
                              {"OSTREL_BUS_CHILD_WORKSPACE", workspace_id},
                              {"OSTREL_BUS_CHILD_STARTED", started.string()}},
                             dir.path() / "child.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_file(started, 60s));

  // While the child writes: threads of this process writing too (one writer at a time
  // here; none of them, nor the child, may fail on the other's write lock)...
  std::vector<std::thread> writers;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_all{writers};  // also when an assertion below ends the test early
  std::vector<std::string> thread_failures(kParentThreads);
  for (int t = 0; t < kParentThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kThreadWrites && thread_failures[t].empty(); ++i) {
        auto made = bus::WorkspaceCommands(first).workspace_variable_create(
            workspace_id, input("THREAD_" + std::to_string(t) + "_" + std::to_string(i), "v"));
        if (!made) thread_failures[t] = made.error().message();
      }
    });
  }
  // ...and full buses (seeding check and recovery) with commands.
  int built = 0;
  int created = 0;
  for (int i = 0; i < 10; ++i) {
    // A staged row left behind by a "stopped" save: recovery collects it.
    const std::string ref = store.make_ref(workspace_id, "ssh-password", "orphan-" + std::to_string(i));
    ASSERT_OK(store.write_secret(ref, "s"));
    ASSERT_OK(first.workspaces().journal_bundle_credential(workspace_id, ref));
    ASSERT_OK_AND_ASSIGN(CommandBus bus,
                         CommandBus::from_db_with_secret_store_and_extensions(db, store, CommandBusExtensions()));
    ++built;
    ASSERT_OK(
        bus::WorkspaceCommands(bus).workspace_variable_create(workspace_id, input("PARENT_" + std::to_string(i), "v")));
    ++created;
    EXPECT_FALSE(store.load_secret(ref)) << i;
  }
  for (auto& w : writers) w.join();
  for (const auto& failure : thread_failures) EXPECT_EQ(failure, "");
  const int status = wait_child(pid);
  std::ifstream log(dir.path() / "child.log");
  std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << log_text;
  EXPECT_EQ(built, 10);

  auto count = [&](const char* sql) { return (*(*db.query_one(sql))).i64(std::size_t{0}).value(); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_variables WHERE key LIKE 'CHILD_%'"), kChildWrites);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_variables WHERE key LIKE 'PARENT_%'"), created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_variables WHERE key LIKE 'THREAD_%'"),
            kParentThreads * kThreadWrites);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE action = 'workspace.variable.create'"),
            kChildWrites + created + kParentThreads * kThreadWrites);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_bundle_credential_journal"), 0);
}

}  // namespace
}  // namespace ostrel::bus::testing
