#include "ostrel/desktop/commands.hpp"

#include "account/handlers.hpp"
#include "api/handlers.hpp"
#include "db/handlers.hpp"
#include "flows/handlers.hpp"
#include "ssh/handlers.hpp"
#include "sync/handlers.hpp"
#include "system/handlers.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop {

// Every command of the command list, with its handler and the pool of what it waits on (see
// app::Dispatch): reads, writes, keyring calls, long work and stops each queue only behind
// their own kind. The table's handler reads the row's arguments, then calls the command's.
const app::CommandTable& command_table() {
  static const app::CommandTable table({
#define OSTREL_COMMAND(area, name, dispatch, ...) \
  {#name, &command::call<&area##_commands::name, command_types::name##_args>, app::Dispatch::dispatch},
#include "ostrel/desktop/command_list.def"
  });
  return table;
}

}  // namespace ostrel::desktop
