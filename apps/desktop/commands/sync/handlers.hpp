// Handlers of cloud sync: enablement and the account's switch, status and runs, diagnostics,
// conflicts and their two resolutions, dead letters, and the cloud workspace list and
// download. Every failure answers {"code", "message"} of its sync error.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::sync_commands {

using app::CommandCall;
using app::Reply;

Reply cloud_sync_enable(const CommandCall& call);
Reply cloud_sync_disable(const CommandCall& call);
Reply cloud_sync_set_global_enabled(const CommandCall& call);
Reply cloud_sync_global_status(const CommandCall& call);

Reply cloud_sync_status(const CommandCall& call);
Reply cloud_sync_now(const CommandCall& call);
Reply cloud_sync_all(const CommandCall& call);

Reply cloud_sync_diagnostics(const CommandCall& call);
Reply cloud_sync_conflicts(const CommandCall& call);
Reply cloud_sync_keep_local(const CommandCall& call);
Reply cloud_sync_use_remote(const CommandCall& call);
Reply cloud_sync_retry_dead_letter_current_local(const CommandCall& call);
Reply cloud_sync_use_remote_dead_letter(const CommandCall& call);

Reply cloud_sync_list_workspaces(const CommandCall& call);
Reply cloud_sync_download(const CommandCall& call);

}  // namespace ostrel::desktop::sync_commands
