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

// Every command of the command list, with its handler. The inline commands do very short local
// work on the calling thread. Long commands wait on a peer (a server, the network), a person (a
// file dialog) or a large file; they run on a pool of their own so that short commands are
// never queued behind them, and the stops and cancels of that work run on another.
const app::CommandTable& command_table() {
  static const app::CommandTable table({
#define OSTREL_COMMAND(area, name, dispatch, ...) {#name, area##_commands::name, app::Dispatch::dispatch},
#include "ostrel/desktop/command_list.def"
  });
  return table;
}

}  // namespace ostrel::desktop
