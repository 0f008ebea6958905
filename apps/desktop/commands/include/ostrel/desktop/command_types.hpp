// The types the command list's rows name (command_list.def): the records and values the
// commands read and answer, named as the rows write them. The rows are read in
// ostrel::desktop::command_types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/app/diagnostics.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/system.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/desktop/command_params.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/views.hpp"
#include "ostrel/telemetry/telemetry.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"

namespace ostrel::desktop::command_types {

using command::Arg;
using command::Channel;
using command::Inline;
using command::Json;
using command::PageCall;
using command::Spread;

namespace bundle = bus::workspace_bundle;
namespace flow = core::models::flow;
namespace mcp = app::mcp;

using core::models::ApiClientPreferences;
using core::models::ApiCollection;
using core::models::ApiCollectionExportFormat;
using core::models::ApiCollectionExportResult;
using core::models::ApiCollectionFolder;
using core::models::ApiCollectionImportResult;
using core::models::ApiEnvironment;
using core::models::ApiHistoryDetail;
using core::models::ApiHistoryItem;
using core::models::ApiPickedFile;
using core::models::ApiRequestInput;
using core::models::ApiResponse;
using core::models::ApiSavedRequest;
using core::models::ApiSavedRequestSummary;
using core::models::CredentialCreateInput;
using core::models::CredentialDeleteInput;
using core::models::CredentialInspectInput;
using core::models::CredentialMetadata;
using core::models::CredentialRotateInput;
using core::models::DatabaseBrowseInput;
using core::models::DatabaseBrowseResult;
using core::models::DatabaseConnection;
using core::models::DatabaseConnectionInput;
using core::models::DatabaseExportTableInput;
using core::models::DatabaseExportTableResult;
using core::models::DatabaseQueryInput;
using core::models::DatabaseQueryResult;
using core::models::DatabaseRowMutationInput;
using core::models::DatabaseSchema;
using core::models::DatabaseScriptInput;
using core::models::DatabaseScriptResult;
using core::models::DatabaseTableStructure;
using core::models::DatabaseTableStructureInput;
using core::models::DatabaseTestResult;
using core::models::DbQueryHistoryEntry;
using core::models::DbQueryHistoryRecordInput;
using core::models::FileExportResult;
using core::models::KeyValue;
using core::models::RequestExecutionResult;
using core::models::SavedSql;
using core::models::SavedSqlInput;
using core::models::SftpCancelTransferInput;
using core::models::SftpDeleteInput;
using core::models::SftpDirectoryListing;
using core::models::SftpFileEntry;
using core::models::SftpOpenResult;
using core::models::SftpPathInput;
using core::models::SftpRenameInput;
using core::models::SftpSessionInput;
using core::models::SftpTransferInput;
using core::models::SftpTransferState;
using core::models::SshCloseInput;
using core::models::SshCommandHistoryEntry;
using core::models::SshCommandHistoryQuery;
using core::models::SshConnectInput;
using core::models::SshConnection;
using core::models::SshConnectionInput;
using core::models::SshHostFingerprintInfo;
using core::models::SshHostKeyInput;
using core::models::SshKnownHostsExportInput;
using core::models::SshKnownHostsExportResult;
using core::models::SshKnownHostsImportInput;
using core::models::SshKnownHostsImportResult;
using core::models::SshLogExport;
using core::models::SshLogExportInput;
using core::models::SshReconnectCancelInput;
using core::models::SshResizeInput;
using core::models::SshSessionEvent;
using core::models::SshSessionInput;
using core::models::SshSessionSummary;
using core::models::SshTask;
using core::models::SshTaskCancelInput;
using core::models::SshTaskCleanupInput;
using core::models::SshTaskCleanupResult;
using core::models::SshTaskDetail;
using core::models::SshTaskRun;
using core::models::SshTaskRunInput;
using core::models::SshTaskSaveInput;
using core::models::SshTasksReorderInput;
using core::models::SshTestResult;
using core::models::SystemHealth;
using core::models::Workspace;
using core::models::WorkspaceEnvironment;
using core::models::WorkspaceEnvironmentVariable;
using core::models::WorkspaceLayout;
using core::models::WorkspaceState;
using core::models::WorkspaceVariable;
using core::models::WorkspaceVariableInput;

}  // namespace ostrel::desktop::command_types
