// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

/**
 * Calls that wait for the person (a file dialog) or for work that has no bound of its own (a
 * statement, a send, a transfer, an export, a flow, an update): they are never timed out.
 */
export const UNTIMED_COMMANDS: ReadonlySet<string> = new Set([
  "api_collection_export",
  "api_collection_import_preview",
  "api_request_file_pick",
  "api_send_request",
  "api_send_request_v2",
  "database_export_table",
  "database_query_execute",
  "database_script_execute",
  "dialog:open",
  "dialog:save",
  "flow_run",
  "install_update",
  "ssh_sftp_download",
  "ssh_sftp_upload",
  "workspace_bundle_export",
  "workspace_bundle_pick",
  "workspace_environment_export",
  "workspace_environment_import_preview",
]);
