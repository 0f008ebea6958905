#include "ostrel/core/models/page_records.hpp"

#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/system.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::models {

std::string page_records_file() {
  std::string out =
      "// Written by ostrel-write-page-records from the records' descriptions in the C++ models;\n"
      "// do not edit. Write it again with: ostrel-write-page-records <this file>\n"
      "\n"
      "// The values some keys take, which the interfaces below name.\n"
      "/** A cell is its value as text, or null for SQL NULL. */\n"
      "export type Cell = string | null;\n"
      "export type CellMode = \"value\" | \"null\" | \"default\";\n"
      "export type DbDriver = \"postgres\" | \"mysql\" | \"sqlite\";\n"
      "export type SslMode = \"disable\" | \"prefer\" | \"require\" | \"verify-ca\" | \"verify-full\";\n"
      "export type ExportFormat = \"sql\" | \"csv\" | \"json\";\n"
      "export type ExportContent = \"structure\" | \"data\" | \"structure-and-data\";\n"
      "export type LayoutTabKind = \"api\" | \"ssh\" | \"database\" | \"flow\";\n"
      "export type FlowCapability = \"api\" | \"ssh\" | \"database\";\n"
      "export type FlowOperator = \"eq\" | \"ne\" | \"gt\" | \"ge\" | \"lt\" | \"le\" | \"in\";\n"
      "export type FlowNodeKind = \"action\" | \"condition\" | \"poll\" | \"waitUntil\" | \"wait\";\n"
      "export type FlowInputType = \"string\" | \"number\" | \"boolean\" | \"json\";\n"
      "export type FlowRunStatus = \"running\" | \"succeeded\" | \"failed\" | \"timedOut\" | \"cancelled\" | "
      "\"interrupted\" | \"validationFailed\";\n"
      "export type FlowStepRunStatus = \"pending\" | \"running\" | \"succeeded\" | \"failed\" | \"timedOut\" | "
      "\"cancelled\" | \"interrupted\" | \"skipped\";\n"
      "export type SshAuthKind = \"password\" | \"private-key\" | \"none\";\n"
      "export type SshSessionStatus = \"connected\" | \"degraded\" | \"reconnecting\" | \"failed\" | "
      "\"disconnected\";\n"
      "export type SftpEntryKind = \"directory\" | \"file\" | \"symlink\" | \"other\";\n"
      "export type SftpTransferDirection = \"upload\" | \"download\";\n"
      "export type SftpTransferStatus = \"pending\" | \"running\" | \"success\" | \"failed\" | \"cancelled\";\n"
      "export type SshTaskStepType = \"command\" | \"upload\" | \"download\";\n"
      "export type SshTaskRunStatus = \"running\" | \"success\" | \"failed\" | \"cancelled\";\n";
  auto add = [&out](std::string text) {
    out += "\n";
    out += text;
  };
  add(record::page_interface<ApiSavedRequest>());
  add(record::page_interface<ApiSavedRequestSummary>());
  add(record::page_interface<ApiCollection>());
  add(record::page_interface<ApiCollectionFolder>());
  add(record::page_interface<CredentialMetadata>());
  add(record::page_interface<DatabaseConnection>());
  add(record::page_interface<DatabaseConnectionInput>());
  add(record::page_interface<DatabaseTestResult>());
  add(record::page_interface<SavedSql>());
  add(record::page_interface<SavedSqlInput>());
  add(record::page_interface<SshConnection>());
  add(record::page_interface<SshConnectionInput>());
  // Terminal sessions, SFTP, SSH tasks and API history.
  add(record::page_interface<ApiHistoryItem>());
  add(record::page_interface<SftpDirectoryListing>());
  add(record::page_interface<SftpFileEntry>());
  add(record::page_interface<SftpOpenResult>());
  add(record::page_interface<SftpTransferState>());
  add(record::page_interface<SshCommandHistoryEntry>());
  add(record::page_interface<SshHostFingerprintInfo>());
  add(record::page_interface<SshKnownHostsExportResult>());
  add(record::page_interface<SshKnownHostsImportResult>());
  add(record::page_interface<SshLogExport>());
  add(record::page_interface<SshSessionEvent>());
  add(record::page_interface<SshSessionSummary>());
  add(record::page_interface<SshTask>());
  add(record::page_interface<SshTaskCleanupResult>());
  add(record::page_interface<SshTaskCommandConfig>());
  add(record::page_interface<SshTaskUploadConfig>());
  add(record::page_interface<SshTaskDetail>());
  add(record::page_interface<SshTaskLocalBinding>());
  add(record::page_interface<SshTaskRun>());
  add(record::page_interface<SshTaskRunEvent>());
  add(record::page_interface<SshTaskSaveInput>());
  add(record::page_interface<SshTaskStep>());
  add(record::page_interface<SshTaskStepInput>());
  add(record::page_interface<SshTestResult>());
  add(record::page_interface<SshCommandHistoryQuery>());
  add(record::page_interface<SftpTransferInput>());
  add(record::page_interface<SshTaskRunInput>());
  add(record::page_interface<KeyValue>());
  add(record::page_interface<ApiHistoryDetail>());
  add(record::page_interface<ApiEnvironment>());
  // Sends and their scripts, collection files, workspaces, variables, environments and the
  // layout, the schema browser and the health summary.
  add(record::page_interface<ApiClientPreferences>());
  add(record::page_interface<ApiResponse>());
  add(record::page_interface<ScriptConsoleEntry>());
  add(record::page_interface<ScriptTestResult>());
  add(record::page_interface<ScriptExecutionResult>());
  add(record::page_interface<RequestExecutionResult>());
  add(record::page_interface<CollectionImportPreview>());
  add(record::page_interface<ApiCollectionImportResult>());
  add(record::page_interface<ApiCollectionExportResult>());
  add(record::page_interface<ApiMultipartRuntimePart>());
  add(record::page_interface<ApiPickedFile>());
  add(record::page_interface<Workspace>());
  add(record::page_interface<WorkspaceState>());
  add(record::page_interface<FileExportResult>());
  add(record::page_interface<WorkspaceVariable>());
  add(record::page_interface<WorkspaceEnvironmentVariable>());
  add(record::page_interface<WorkspaceEnvironment>());
  add(record::page_interface<WorkspaceVariableInput>());
  add(record::page_interface<WorkspaceLayoutTab>());
  add(record::page_interface<WorkspaceSidebarWidths>());
  add(record::page_interface<WorkspaceLayout>());
  add(record::page_interface<DatabaseTableColumn>());
  add(record::page_interface<DatabaseTable>());
  add(record::page_interface<DatabaseSchema>());
  add(record::page_interface<SystemHealth>());
  // Flows: definitions, steps with their node kinds flat beside the tag, and runs.
  add(record::page_interface<flow::FlowAction>());
  add(record::page_interface<flow::FlowPredicate>());
  add(record::page_interface<flow::FlowStep>());
  add(record::page_interface<flow::FlowInputDefinition>());
  add(record::page_interface<flow::FlowDefinition>());
  add(record::page_interface<flow::FlowRunInput>());
  add(record::page_interface<flow::FlowAttempt>());
  add(record::page_interface<flow::FlowStepRun>());
  add(record::page_interface<flow::FlowRun>());
  add(record::page_interface<flow::FlowRunSummary>());
  // The request being edited and the parts of a multipart body.
  add(record::page_interface<ApiRequestInput>());
  add(record::page_interface<ApiMultipartTextPart>());
  add(record::page_interface<ApiMultipartFilePart>());
  // Statements and scripts, table structure and browsing, row edits, exports and history.
  add(record::page_interface<DatabaseResultColumn>());
  add(record::page_interface<DatabaseQuerySafety>());
  add(record::page_interface<DatabaseQueryResult>());
  add(record::page_interface<DatabaseStatementResult>());
  add(record::page_interface<DatabaseScriptResult>());
  add(record::page_interface<DatabaseQueryInput>());
  add(record::page_interface<DatabaseScriptInput>());
  add(record::page_interface<DatabaseTableStructure>());
  add(record::page_interface<DatabaseTableStructureInput>());
  add(record::page_interface<DatabaseBrowseInput>());
  add(record::page_interface<DatabaseBrowseResult>());
  add(record::page_interface<DatabaseCellValue>());
  add(record::page_interface<DatabaseRowMutationInput>());
  add(record::page_interface<DatabaseExportFilter>());
  add(record::page_interface<DatabaseExportTableInput>());
  add(record::page_interface<DatabaseExportTableResult>());
  add(record::page_interface<DbQueryHistoryEntry>());
  return out;
}

}  // namespace ostrel::core::models
