// Written by ostrel-write-page-records from the records' descriptions in the C++ models;
// do not edit. Write it again with: ostrel-write-page-records <this file>

// The values some keys take, which the interfaces below name.
/** A cell is its value as text, or null for SQL NULL. */
export type Cell = string | null;
export type CellMode = "value" | "null" | "default";
export type DbDriver = "postgres" | "mysql" | "sqlite";
export type SslMode = "disable" | "prefer" | "require" | "verify-ca" | "verify-full";
export type ExportFormat = "sql" | "csv" | "json";
export type ExportContent = "structure" | "data" | "structure-and-data";
export type LayoutTabKind = "api" | "ssh" | "database" | "flow";
export type FlowCapability = "api" | "ssh" | "database";
export type FlowOperator = "eq" | "ne" | "gt" | "ge" | "lt" | "le" | "in";
export type FlowNodeKind = "action" | "condition" | "poll" | "waitUntil" | "wait";
export type FlowInputType = "string" | "number" | "boolean" | "json";
export type FlowRunStatus = "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "validationFailed";
export type FlowStepRunStatus = "pending" | "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "skipped";
export type SshAuthKind = "password" | "private-key" | "none";
export type SshSessionStatus = "connected" | "degraded" | "reconnecting" | "failed" | "disconnected";
export type SftpEntryKind = "directory" | "file" | "symlink" | "other";
export type SftpTransferDirection = "upload" | "download";
export type SftpTransferStatus = "pending" | "running" | "success" | "failed" | "cancelled";
export type SshTaskStepType = "command" | "upload" | "download";
export type SshTaskRunStatus = "running" | "success" | "failed" | "cancelled";

export interface ApiSavedRequest {
  id: string;
  workspaceId: string;
  name: string;
  collectionId: string;
  parentFolderId: string | null;
  sortOrder: number;
  authJson: string;
  method: string;
  url: string;
  headersJson: string;
  queryJson: string;
  body: string | null;
  bodyKind: string;
  settingsJson: string;
  preRequestScript: string | null;
  postResponseScript: string | null;
  scriptSchemaVersion: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface ApiSavedRequestSummary {
  id: string;
  workspaceId: string;
  name: string;
  collectionId: string;
  parentFolderId: string | null;
  sortOrder: number;
  method: string;
}

export interface ApiCollection {
  id: string;
  workspaceId: string;
  name: string;
  description: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ApiCollectionFolder {
  id: string;
  workspaceId: string;
  collectionId: string;
  parentFolderId: string | null;
  name: string;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface CredentialMetadata {
  workspaceId: string;
  kind: string;
  label: string;
  credentialRef: string;
}

export interface DatabaseConnection {
  id: string;
  workspaceId: string;
  name: string;
  driver: DbDriver;
  host: string | null;
  port: number | null;
  database: string | null;
  username: string | null;
  sslMode: SslMode | null;
  sqlitePath: string | null;
  credentialRef: string | null;
  readOnly: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface DatabaseConnectionInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  driver: DbDriver;
  host?: string | null;
  port?: number | null;
  database?: string | null;
  username?: string | null;
  sslMode?: SslMode | null;
  sqlitePath?: string | null;
  credentialRef?: string | null;
  readOnly: boolean;
}

export interface DatabaseTestResult {
  ok: boolean;
  message: string;
  serverVersion: string | null;
  protocol?: string;
  detectedServer?: string;
}

export interface SavedSql {
  id: string;
  workspaceId: string;
  connectionId: string | null;
  catalog: string | null;
  schema: string | null;
  name: string;
  sql: string;
  createdAt: string;
  updatedAt: string;
}

export interface SavedSqlInput {
  id?: string | null;
  workspaceId: string;
  connectionId?: string | null;
  catalog?: string | null;
  schema?: string | null;
  name: string;
  sql: string;
}

export interface SshConnection {
  id: string;
  workspaceId: string;
  name: string;
  host: string;
  port: number;
  username: string;
  authKind: SshAuthKind | (string & {});
  keyPath: string | null;
  credentialRef: string | null;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
  syncStatus: string;
  remoteId: string | null;
}

export interface SshConnectionInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  host: string;
  port?: number | null;
  username: string;
  authKind: SshAuthKind | (string & {});
  keyPath?: string | null;
  credentialRef?: string | null;
  secret?: string | null;
}

export interface ApiHistoryItem {
  id: string;
  workspaceId: string;
  name: string | null;
  method: string;
  url: string;
  status: number | null;
  durationMs: number | null;
  createdAt: string;
  updatedAt: string;
}

export interface SftpDirectoryListing {
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  path: string;
  entries: SftpFileEntry[];
}

export interface SftpFileEntry {
  name: string;
  path: string;
  kind: SftpEntryKind | (string & {});
  size: number;
  modifiedAt: string | null;
  permissions: string | null;
  linkTarget: string | null;
}

export interface SftpOpenResult {
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  homePath: string;
}

export interface SftpTransferState {
  transferId: string;
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  direction: SftpTransferDirection;
  localPath: string;
  remotePath: string;
  transferredBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  status: SftpTransferStatus;
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
}

export interface SshCommandHistoryEntry {
  id: string;
  workspaceId: string;
  connectionId: string;
  sessionId: string | null;
  command: string;
  cwd: string | null;
  exitCode: number | null;
  durationMs: number | null;
  redacted: boolean;
  executedAt: string;
}

export interface SshHostFingerprintInfo {
  workspaceId: string;
  host: string;
  port: number;
  fingerprint: string;
  createdAt: string;
}

export interface SshKnownHostsExportResult {
  content: string;
  entryCount: number;
}

export interface SshKnownHostsImportResult {
  imported: number;
  skipped: number;
  errors: string[];
}

export interface SshLogExport {
  sessionId: string;
  filename: string;
  content: string;
  lineCount: number;
  redacted: boolean;
}

export interface SshSessionEvent {
  sessionId: string;
  kind: string;
  data: string;
  createdAt: string;
}

export interface SshSessionSummary {
  sessionId: string;
  workspaceId: string;
  connectionId: string;
  status: SshSessionStatus | (string & {});
  reconnectAttempt: number;
  authKind: string;
  host: string;
  username: string;
  cols: number;
  rows: number;
  createdAt: string;
  updatedAt: string;
}

export interface SshTask {
  id: string;
  workspaceId: string;
  name: string;
  description: string;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}

export interface SshTaskCleanupResult {
  deletedRuns: number;
  deletedLogs: number;
}

export interface SshTaskCommandConfig {
  command: string;
  workingDirectory?: string;
  timeoutSeconds?: number;
  continueOnError?: boolean;
}

export interface SshTaskTransferConfig {
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}

export interface SshTaskDetail {
  task: SshTask;
  steps: SshTaskStep[];
  localBinding: SshTaskLocalBinding | null;
  detectedInputs: string[];
}

export interface SshTaskLocalBinding {
  taskId: string;
  workspaceId: string;
  defaultConnectionId: string | null;
  lastUsedConnectionId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface SshTaskRun {
  id: string;
  workspaceId: string;
  taskId: string;
  connectionId: string | null;
  status: SshTaskRunStatus;
  startedAt: string;
  finishedAt: string | null;
  errorMessage: string | null;
  logPath: string;
}

export interface SshTaskRunEvent {
  runId: string;
  taskId: string;
  kind: string;
  stepId: string | null;
  stepName: string | null;
  stepType: string | null;
  position: number | null;
  status: string | null;
  stream: "stdout" | "stderr" | null;
  data: string | null;
  exitCode: number | null;
  durationMs: number | null;
  direction: SftpTransferDirection | null;
  transferredBytes: number | null;
  totalBytes: number | null;
  bytesPerSecond: number | null;
  error: string | null;
  createdAt: string;
}

export interface SshTaskSaveInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  description?: string;
  defaultConnectionId?: string | null;
  steps: SshTaskStepInput[];
}

export interface SshTaskStep {
  id: string;
  workspaceId: string;
  taskId: string;
  name: string;
  stepType: SshTaskStepType | (string & {});
  position: number;
  enabled: boolean;
  configVersion: number;
  configJson: SshTaskCommandConfig | SshTaskTransferConfig;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}

export interface SshTaskStepInput {
  id?: string | null;
  name: string;
  stepType: SshTaskStepType;
  position: number;
  enabled: boolean;
  configVersion?: number | null;
  configJson: SshTaskCommandConfig | SshTaskTransferConfig;
}

export interface SshTestResult {
  ok: boolean;
  message: string;
}

export interface SshCommandHistoryQuery {
  workspaceId: string;
  connectionId?: string | null;
  search?: string | null;
  limit?: number | null;
  includeRedacted?: boolean;
  /** RFC 3339 texts. */
  since?: string | null;
  until?: string | null;
}

export interface SftpTransferInput {
  workspaceId: string;
  sessionId: string;
  /** The file on this computer: the source of an upload, the target of a download. */
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}

export interface SshTaskRunInput {
  workspaceId: string;
  taskId: string;
  connectionId?: string | null;
  inputs?: Record<string, string>;
  secretInputNames?: string[];
}

export interface KeyValue {
  key: string;
  value: string;
  enabled: boolean;
}

export interface ApiHistoryDetail extends ApiHistoryItem {
  requestHeadersJson: string;
  requestQueryJson: string;
  requestBody: string | null;
  requestBodyKind: string;
  responseHeadersJson: string;
  responseBodyPreview: string | null;
}

export interface ApiEnvironment {
  id: string;
  workspaceId: string;
  name: string;
  variables: KeyValue[];
  isActive: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface ApiClientPreferences {
  requestTimeoutMs: number;
}

export interface ApiResponse {
  historyId: string;
  status: number;
  statusText: string;
  headers: KeyValue[];
  body: string;
  durationMs: number;
  /** The body's bytes in base64, present when the content type names an image. */
  bodyBase64?: string;
}

export interface ScriptConsoleEntry {
  level: "log" | "warn" | "error";
  message: string;
  sequence: number;
}

export interface ScriptTestResult {
  name: string;
  passed: boolean;
  errorMessage: string | null;
  durationMs: number;
}

export interface ScriptExecutionResult {
  status: "skipped" | "success" | "failed" | "timeout";
  durationMs: number;
  console: ScriptConsoleEntry[];
  tests: ScriptTestResult[];
  error: { kind: string; code: string; message: string } | null;
}

export interface RequestExecutionResult {
  response: ApiResponse | null;
  httpError: string | null;
  httpErrorCode: string | null;
  preRequest: ScriptExecutionResult;
  postResponse: ScriptExecutionResult;
}

export interface CollectionImportPreview {
  conflict: boolean;
  targetName: string;
  format: string;
  name: string;
  folderCount: number;
  requestCount: number;
  scriptCount: number;
  variables: string[];
  warnings: string[];
}

export interface ApiCollectionImportResult {
  imported: boolean;
  collection: ApiCollection | null;
  folderCount: number;
  requestCount: number;
}

export interface ApiCollectionExportResult {
  saved: boolean;
  blanked: string[];
  warnings: string[];
}

export interface MultipartRuntimePart {
  id: string;
  filePath: string;
}

export interface ApiPickedFile {
  path: string;
  name: string;
}

export interface Workspace {
  id: string;
  name: string;
  isDefault: boolean;
  lastOpenedAt: string | null;
  environmentType: string;
  mcpPolicy: string;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export interface WorkspaceState {
  activeWorkspaceId: string;
  workspaces: Workspace[];
}

export interface FileExportResult {
  saved: boolean;
  blanked: string[];
}

export interface WorkspaceVariable {
  id: string;
  workspaceId: string;
  key: string;
  value: string;
  isSecret: boolean;
  isEnabled: boolean;
  description: string | null;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export interface WorkspaceEnvironmentVariable extends WorkspaceVariable {
  environmentId: string;
}

export interface WorkspaceEnvironment {
  id: string;
  workspaceId: string;
  name: string;
  sortOrder: number;
  isActive: boolean;
  variables: WorkspaceEnvironmentVariable[];
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export interface WorkspaceVariableInput {
  id?: string | null;
  key: string;
  value: string;
  isSecret?: boolean;
  isEnabled?: boolean;
  description?: string | null;
  sortOrder?: number;
}

export interface WorkspaceLayoutTab {
  id: string;
  title: string;
  kind: LayoutTabKind | (string & {});
}

export interface WorkspaceSidebarWidths {
  api: number;
  ssh: number;
  database: number;
  flow: number;
}

export interface WorkspaceLayout {
  workspaceId: string;
  sidebarCollapsed: boolean;
  activeTabId: string;
  tabs: WorkspaceLayoutTab[];
  selectedApiRequestId: string | null;
  selectedDatabaseConnectionId: string | null;
  selectedSshConnectionId: string | null;
  sidebarWidths: WorkspaceSidebarWidths;
  bottomPanelHeight: number;
  rightInspectorWidth: number;
  updatedAt: string;
}

export interface TableColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  primaryKey: boolean;
  defaultValue: string | null;
  generated: boolean;
  autoIncrement: boolean;
}

export interface DatabaseTable {
  catalog: string | null;
  schema: string | null;
  name: string;
  kind: "table" | "view";
  columns: TableColumn[];
}

export interface DatabaseSchema {
  connectionId: string;
  tables: DatabaseTable[];
}

export interface SystemHealth {
  appName: string;
  storageReady: boolean;
  commandBusReady: boolean;
  aiReservedCapabilities: string[];
}

export interface FlowAction {
  capability: FlowCapability | (string & {});
  resourceId: string;
  connectionId: string | null;
  arguments: unknown;
}

export interface FlowPredicate {
  left: unknown;
  op: FlowOperator | (string & {});
  right: unknown;
}

export interface FlowStep {
  id: string;
  name: string;
  timeoutMs: number;
  next?: string | null;
  kind: FlowNodeKind | (string & {});
  action?: FlowAction;
  predicate?: FlowPredicate;
  ifTrue?: string;
  ifFalse?: string;
  probe?: FlowAction;
  intervalMs?: number;
  maxAttempts?: number | null;
  successWhen?: FlowPredicate;
  failureWhen?: FlowPredicate | null;
  probeErrorPolicy?: string;
  intervalStrategy?: string;
  durationMs?: number;
}

export interface FlowInputDefinition {
  name: string;
  type: FlowInputType | (string & {});
  required?: boolean;
  /** Absent: no default; null is a default of null. */
  default?: unknown;
  secret?: boolean;
  description?: string | null;
}

export interface FlowDefinition {
  id: string;
  workspaceId: string;
  name: string;
  revision: number;
  /** A bare name stands for a required input of type json. */
  inputs: (FlowInputDefinition | string)[];
  steps: FlowStep[];
}

export interface FlowRunInput {
  workspaceId: string;
  flowId: string;
  environmentId?: string | null;
  inputs: Record<string, unknown>;
  secretInputNames: string[];
  initiator: "human" | "mcp";
  confirmEffects: boolean;
}

export interface FlowAttempt {
  number: number;
  input: unknown;
  output?: unknown;
  error?: string | null;
  durationMs: number;
}

export interface FlowStepRun {
  stepId: string;
  status: FlowStepRunStatus | (string & {});
  durationMs: number;
  attempts: FlowAttempt[];
  error?: string | null;
  startedAt?: string | null;
  nextCheckAt?: string | null;
  output?: unknown;
}

export interface FlowRun {
  id: string;
  workspaceId: string;
  flowId: string;
  definition: FlowDefinition;
  context: FlowRunInput;
  resources: Record<string, unknown>;
  status: FlowRunStatus | (string & {});
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
  steps: FlowStepRun[];
}

export interface FlowRunSummary {
  id: string;
  flowId: string;
  status: FlowRunStatus | (string & {});
  startedAt: string;
  finishedAt: string | null;
}

export interface ApiRequestInput {
  workspaceId: string;
  name?: string | null;
  collectionId?: string | null;
  parentFolderId?: string | null;
  authJson?: string | null;
  method: string;
  url: string;
  headers: KeyValue[];
  query: KeyValue[];
  body?: string | null;
  bodyKind: string;
  timeoutMs?: number | null;
  preRequestScript?: string | null;
  postResponseScript?: string | null;
  scriptSchemaVersion?: number;
  temporaryVariables?: KeyValue[];
  multipartParts?: MultipartRuntimePart[];
}

export interface MultipartTextPart {
  type: "text";
  id: string;
  enabled: boolean;
  key: string;
  value: string;
}

export interface MultipartFilePart {
  type: "file";
  id: string;
  enabled: boolean;
  key: string;
  fileName: string | null;
}

export interface ResultColumn {
  name: string;
  dataType: string;
}

export interface QuerySafety {
  classification: string;
  requiresConfirmation: boolean;
  confirmed: boolean;
  message?: string | null;
}

export interface QueryResult {
  columns: ResultColumn[];
  rows: Cell[][];
  affectedRows: number;
  durationMs: number;
  safety: QuerySafety;
}

export interface StatementResult {
  catalog: string | null;
  index: number;
  start: number;
  end: number;
  sql: string;
  status: "success" | "failed" | "skipped";
  result: QueryResult | null;
  error: { code: string; message: string } | null;
}

export interface ScriptResult {
  statements: StatementResult[];
  stopped: boolean;
  warnings: string[];
}

export interface QueryInput {
  workspaceId: string;
  connectionId: string;
  sql: string;
  limit?: number;
  confirmMutation?: boolean;
  catalog?: string | null;
  schema?: string | null;
  timeoutMs?: number;
}

export interface ScriptInput extends QueryInput {
  runId: string;
  cursorOffset?: number;
  explain?: boolean;
}

export interface TableStructure {
  catalog: string | null;
  schema: string | null;
  name: string;
  kind: string;
  columns: TableColumn[];
  indexes: { name: string; columns: string[]; unique: boolean; primary: boolean }[];
  foreignKeys: { name: string; columns: string[]; referencedTable: string; referencedColumns: string[] }[];
  ddl: string | null;
  capabilities: { indexes: boolean; foreignKeys: boolean; ddl: boolean };
}

export interface TableRef {
  workspaceId: string;
  connectionId: string;
  catalog?: string | null;
  schema?: string | null;
  tableName: string;
}

export interface BrowseInput extends TableRef {
  includeTotal?: boolean;
  limit?: number;
  offset?: number;
  orderBy?: string | null;
  orderDescending: boolean;
  filter?: string | null;
}

export interface BrowseResult {
  totalRowsExact: boolean;
  hasMore: boolean;
  tableName: string;
  sql: string;
  limit: number;
  offset: number;
  totalRows: number;
  readOnly: boolean;
  result: QueryResult;
}

export interface CellValue {
  column: string;
  mode: CellMode;
  value?: string | null;
}

export interface RowMutationInput extends TableRef {
  operation: "insert" | "update" | "delete";
  values: CellValue[];
  primaryKey: CellValue[];
  originalValues: CellValue[];
  confirmMutation: boolean;
}

export interface ExportFilter {
  column: string;
  op: "eq" | "in";
  values: Cell[];
}

export interface ExportInput extends TableRef {
  content: ExportContent;
  format: ExportFormat;
  destinationPath: string;
  columns?: string[] | null;
  filters: ExportFilter[];
  limit?: number | null;
}

export interface ExportResult {
  path: string;
  rowCount: number;
  bytesWritten: number;
  format: ExportFormat;
}

export interface QueryHistoryEntry {
  id: string;
  workspaceId: string;
  connectionId: string | null;
  catalog: string | null;
  schema: string | null;
  connectionName: string;
  sql: string;
  status: "success" | "failed";
  classification: string | null;
  rowCount: number | null;
  affectedRows: number | null;
  durationMs: number | null;
  error: string | null;
  executedAt: string;
}
