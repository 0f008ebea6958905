#include "desktop_page_records.hpp"

#include <string>

#include "ostrel/account/records.hpp"
#include "ostrel/app/diagnostics.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/views.hpp"
#include "ostrel/sync/wire.hpp"
#include "ostrel/telemetry/telemetry.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::page_records {

namespace record = core::record;

std::string desktop_page_records_file() {
  std::string out = "// Written by ostrel-write-desktop-page-records from the records' descriptions in the account,\n"
                    "// cloud sync, workspace bundle and program components; do not edit. Write it again with:\n"
                    "// ostrel-write-desktop-page-records <this file>\n"
                    "\n"
                    "// The values some keys take, which the interfaces below name.\n"
                    "export type SyncBindingState =\n"
                    "  | \"preparing\"\n"
                    "  | \"uploading\"\n"
                    "  | \"downloading\"\n"
                    "  | \"reconciling\"\n"
                    "  | \"active\"\n"
                    "  | \"paused\"\n"
                    "  | \"conflict\"\n"
                    "  | \"error\";\n"
                    "export type McpClient = \"codex\" | \"cursor\";\n"
                    "export type McpClientState = \"notConfigured\" | \"configured\" | \"outdated\" | \"error\";\n";
  auto add = [&out](std::string text) {
    out += "\n";
    out += text;
  };
  // The account and cloud sync.
  add(record::page_interface<account::DeviceSummary>());
  add(record::page_interface<account::AccountSummary>());
  add(record::page_interface<sync::SyncBinding>());
  add(record::page_interface<sync::DeadLetterView>());
  add(record::page_interface<sync::HeldRemoteEntity>());
  add(record::page_interface<sync::SyncSecretNotice>());
  add(record::page_interface<sync::SyncStatus>());
  add(record::page_interface<sync::SyncDiagnosticEvent>());
  add(record::page_interface<sync::SyncDiagnostics>());
  add(record::page_interface<sync::DiscardedLocalRecord>());
  add(record::page_interface<sync::BlockedResolution>());
  add(record::page_interface<sync::SyncConflictView>());
  add(record::page_interface<sync::CloudWorkspace>());
  // Workspace bundles.
  add(record::page_interface<bus::workspace_bundle::PathMapping>());
  add(record::page_interface<bus::workspace_bundle::schema::LocalPath>());
  add(record::page_interface<bus::workspace_bundle::WorkspaceBundleOptions>());
  add(record::page_interface<bus::workspace_bundle::WorkspaceBundleIssue>());
  add(record::page_interface<bus::workspace_bundle::WorkspaceBundlePreview>());
  // The program: identity, updates, MCP client setup, diagnostics and telemetry preferences.
  add(record::page_interface<app::AppInfo>());
  add(record::page_interface<app::update::UpdateInfo>());
  add(record::page_interface<app::mcp::McpClientStatusResult>());
  add(record::page_interface<app::mcp::McpBinaryPathResult>());
  add(record::page_interface<app::DiagnosticBundleCommandResult>());
  add(record::page_interface<telemetry::TelemetryPreferences>());
  return out;
}

}  // namespace ostrel::page_records
