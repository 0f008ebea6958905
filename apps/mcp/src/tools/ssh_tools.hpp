// The SSH tools' handlers, by family file.
#pragma once

#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools::ssh {

using Handler = ToolResult<core::json::Value>(CommandBusAdapter&, const CallPolicy&, core::json::Value);

// ssh_connection.cpp
Handler ssh_create_connection;
Handler ssh_list_connections;
Handler ssh_run_diagnostic;
core::json::Value create_connection_input_schema();
// ssh_operations.cpp
Handler ssh_exec;
Handler ssh_read_file;
Handler ssh_list_dir;
Handler ssh_write_file;
Handler ssh_patch_file;
// ssh_history.cpp
Handler ssh_list_history;
RegisteredTool ssh_history_tool();
// ssh_tasks.cpp: the eleven saved-task tools, in their served order.
std::vector<RegisteredTool> ssh_task_tools();

}  // namespace ostrel::mcp::tools::ssh

namespace ostrel::mcp::tools {
// ssh_diagnostics.cpp: ssh.test_connection and ssh.get_host_key, served with the connection
// management family.
std::vector<RegisteredTool> ssh_diagnostic_tools();
}  // namespace ostrel::mcp::tools
