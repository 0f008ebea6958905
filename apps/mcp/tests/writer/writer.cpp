// A stand-in for the desktop program in the MCP tests: opens (creating it when missing) the
// database file of OSTREL_DATA_DIR as the desktop does, with the same bus extensions, then
// saves `count` database connections one by one (each records an activity event) and
// prints how many it saved.
//
// Usage: ostrel-mcp-test-writer <count>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/paths/paths.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/outbox_hook.hpp"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 0;
  auto paths = ostrel::paths::initialize_ostrel_storage();
  if (!paths) return 2;
  auto db = ostrel::storage::LocalDb::connect_path(paths->database_path);
  if (!db || !db->migrate() || !ostrel::sync::migrate_cloud_sync(*db)) return 3;
  auto extensions = ostrel::bus::CommandBusExtensions(
                        {ostrel::sync::make_sync_outbox_hook(ostrel::sync::SyncDependencies::defaults())})
                        .with_ssh_task_execution_guards({ostrel::sync::make_ssh_task_execution_guard(*db)});
  auto bus = ostrel::bus::CommandBus::from_db_with_extensions(*db, std::move(extensions));
  if (!bus) {
    std::fprintf(stderr, "%s\n", bus.error().message().c_str());
    return 4;
  }
  auto state = ostrel::mcp::read_workspace_state(*bus);
  if (!state) return 5;
  int saved = 0;
  for (int i = 0; i < count; ++i) {
    ostrel::core::models::DatabaseConnectionInput input;
    input.workspace_id = state->active_workspace_id;
    input.name = "writer " + std::to_string(i);
    input.driver = "postgres";
    input.host = "db" + std::to_string(i) + ".internal";
    input.port = 5432;
    if (auto r = ostrel::bus::DatabaseCommands(*bus).save_database_connection(input); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 6;
    }
    ++saved;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("%d\n", saved);
  return 0;
}
