// Handlers of flows: their definitions and runs.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::flow_commands {

using app::CommandCall;
using app::Reply;

Reply flow_list(const CommandCall& call);
Reply flow_get(const CommandCall& call);
Reply flow_save(const CommandCall& call);
Reply flow_delete(const CommandCall& call);

Reply flow_run(const CommandCall& call);
Reply flow_runs_list(const CommandCall& call);
Reply flow_run_get(const CommandCall& call);
Reply flow_run_cancel(const CommandCall& call);

}  // namespace ostrel::desktop::flow_commands
