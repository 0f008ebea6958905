// The types the command list's rows name (command_list.def): the records and values the
// commands read, named as the rows write them. The rows are read in
// ostrel::desktop::command_types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/app/diagnostics.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/desktop/command_params.hpp"
#include "ostrel/sync/views.hpp"
#include "workspace_bundle/local.hpp"

namespace ostrel::desktop::command_types {

using command::Arg;
using command::Channel;
using command::Inline;
using command::PageCall;
using command::Spread;

namespace bundle = bus::workspace_bundle;
namespace flow = core::models::flow;
namespace mcp = app::mcp;

using core::models::ApiClientPreferences;
using core::models::ApiCollectionExportFormat;
using core::models::ApiRequestInput;
using core::models::CredentialCreateInput;
using core::models::CredentialDeleteInput;
using core::models::CredentialInspectInput;
using core::models::CredentialRotateInput;
using core::models::DatabaseBrowseInput;
using core::models::DatabaseConnectionInput;
using core::models::DatabaseExportTableInput;
using core::models::DatabaseQueryInput;
using core::models::DatabaseRowMutationInput;
using core::models::DatabaseScriptInput;
using core::models::DatabaseTableStructureInput;
using core::models::DbQueryHistoryRecordInput;
using core::models::KeyValue;
using core::models::SavedSqlInput;
using core::models::SftpCancelTransferInput;
using core::models::SftpDeleteInput;
using core::models::SftpPathInput;
using core::models::SftpRenameInput;
using core::models::SftpSessionInput;
using core::models::SftpTransferInput;
using core::models::SshCloseInput;
using core::models::SshCommandHistoryQuery;
using core::models::SshConnectInput;
using core::models::SshConnectionInput;
using core::models::SshHostKeyInput;
using core::models::SshKnownHostsExportInput;
using core::models::SshKnownHostsImportInput;
using core::models::SshLogExportInput;
using core::models::SshReconnectCancelInput;
using core::models::SshResizeInput;
using core::models::SshSessionInput;
using core::models::SshTaskCancelInput;
using core::models::SshTaskCleanupInput;
using core::models::SshTaskRunInput;
using core::models::SshTaskSaveInput;
using core::models::SshTasksReorderInput;
using core::models::WorkspaceVariableInput;

}  // namespace ostrel::desktop::command_types
