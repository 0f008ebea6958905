// Writes the page's interfaces of the records of the components above ostrel-core (the
// account, cloud sync, workspace bundles and the program's own services), walked from their
// descriptions as ostrel-write-page-records walks core's, into one file:
//
//   ostrel-write-desktop-page-records <file>          writes the file
//   ostrel-write-desktop-page-records --check <file>  fails when the file is not what it writes
//
// The file is ui/src/native/records/generated-desktop.ts.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ostrel/account/records.hpp"
#include "ostrel/app/diagnostics.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/views.hpp"
#include "ostrel/sync/wire.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"

namespace {

namespace record = ostrel::core::record;

std::string file_text() {
  std::string out = "// Written by ostrel-write-desktop-page-records from the records' descriptions in the account,\n"
                    "// cloud sync, workspace bundle and program components; do not edit. Write it again with:\n"
                    "// ostrel-write-desktop-page-records <this file>\n"
                    "\n"
                    "import type { SyncBindingState } from \"../commands/cloud\";\n"
                    "import type { McpClient, McpClientState } from \"../commands/system\";\n";
  auto add = [&out](std::string text) {
    out += "\n";
    out += text;
  };
  // The account and cloud sync.
  add(record::page_interface<ostrel::account::DeviceSummary>());
  add(record::page_interface<ostrel::account::AccountSummary>());
  add(record::page_interface<ostrel::sync::SyncBinding>());
  add(record::page_interface<ostrel::sync::DeadLetterView>());
  add(record::page_interface<ostrel::sync::HeldRemoteEntity>());
  add(record::page_interface<ostrel::sync::SyncStatus>());
  add(record::page_interface<ostrel::sync::SyncDiagnosticEvent>());
  add(record::page_interface<ostrel::sync::SyncDiagnostics>());
  add(record::page_interface<ostrel::sync::DiscardedLocalRecord>());
  add(record::page_interface<ostrel::sync::SyncConflictView>());
  add(record::page_interface<ostrel::sync::CloudWorkspace>());
  // Workspace bundles.
  add(record::page_interface<ostrel::bus::workspace_bundle::PathMapping>());
  add(record::page_interface<ostrel::bus::workspace_bundle::schema::LocalPath>());
  add(record::page_interface<ostrel::bus::workspace_bundle::WorkspaceBundleOptions>());
  add(record::page_interface<ostrel::bus::workspace_bundle::WorkspaceBundleIssue>());
  add(record::page_interface<ostrel::bus::workspace_bundle::WorkspaceBundlePreview>());
  // The program: identity, updates, MCP client setup and diagnostics.
  add(record::page_interface<ostrel::app::AppInfo>());
  add(record::page_interface<ostrel::app::update::UpdateInfo>());
  add(record::page_interface<ostrel::app::mcp::McpClientStatusResult>());
  add(record::page_interface<ostrel::app::mcp::McpBinaryPathResult>());
  add(record::page_interface<ostrel::app::DiagnosticBundleCommandResult>());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != (check ? 3 : 2)) {
    std::fprintf(stderr, "usage: ostrel-write-desktop-page-records [--check] <file>\n");
    return 2;
  }
  const char* path = argv[check ? 2 : 1];
  const std::string text = file_text();
  if (check) {
    std::ifstream in(path, std::ios::binary);
    const std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || current != text) {
      std::fprintf(stderr,
                   "%s is not what the descriptions give: write it again with "
                   "ostrel-write-desktop-page-records %s\n",
                   path, path);
      return 1;
    }
    return 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", path);
    return 1;
  }
  return 0;
}
