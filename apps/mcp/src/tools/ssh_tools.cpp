// The SSH tool table: connections, diagnostics, remote commands and remote files.
#include "tools/ssh_tools.hpp"
#include "tools/object_tool.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;

namespace {

json::Value str() { return schema::typed("string"); }
json::Value integer() { return schema::typed("integer"); }
json::Value boolean() { return schema::typed("boolean"); }

constexpr ToolAnnotations kReadLocal{.read_only = true, .destructive = false, .idempotent = true, .open_world = false};
constexpr ToolAnnotations kReadRemote{.read_only = true, .destructive = false, .idempotent = true, .open_world = true};
// Runs commands or writes files on the host: what was there can be removed or overwritten.
constexpr ToolAnnotations kChangeRemote{
    .read_only = false, .destructive = true, .idempotent = false, .open_world = true};

}  // namespace

std::vector<RegisteredTool> ssh_tools() {
  std::vector<RegisteredTool> tools;
  tools.push_back(object_tool(
      "ostrel.ssh.create_connection", "Create SSH Connection",
      "Creates a saved SSH connection through the Ostrel command bus. Optional secret input is stored in the OS "
      "credential store by the SSH engine and only a credential reference is persisted; the tool never returns the "
      "secret or credential reference.",
      ssh::create_connection_input_schema(), ToolAnnotations{}, ssh::ssh_create_connection));
  tools.push_back(
      object_tool("ostrel.ssh.list_connections", "List SSH Connections",
                  "Lists saved SSH connections for a workspace through the Ostrel command bus. Returns connection "
                  "id, name, host, port, username, and environment; never returns passwords, private keys, "
                  "passphrases, or credential references.",
                  schema::object({{"workspaceId", str()}}), kReadLocal, ssh::ssh_list_connections));
  tools.push_back(object_tool(
      "ostrel.ssh.run_diagnostic", "Run SSH Diagnostic Command",
      "Runs a single read-only diagnostic command on a saved SSH connection through the Ostrel command bus and "
      "returns captured stdout/stderr. Safe in dev/test/prod for allowlisted diagnostics. For broader command "
      "execution use ostrel.ssh.exec, which applies environment policy and high-risk confirmation. A command still "
      "running at its time limit (timeoutMs) is stopped and the call fails with SSH_COMMAND_TIMEOUT, whose details "
      "hold the output read until then.",
      schema::object({{"connectionId", str()}, {"command", str()}, {"workspaceId", str()}, {"timeoutMs", integer()}},
                     {"connectionId", "command"}),
      kReadRemote, ssh::ssh_run_diagnostic));
  tools.push_back(object_tool(
      "ostrel.ssh.exec", "Execute SSH Command",
      "Executes one non-interactive SSH command on a saved connection. Use for dev/test repair loops after "
      "diagnostics identify a fix. Dev allows ordinary commands; test allows safe diagnostics and guarded commands; "
      "prod only allows read-only diagnostic commands. High-risk commands such as rm -rf, restart/shutdown, kill, "
      "docker/kubectl delete, and curl-pipe-shell require confirm with the returned confirmation_text. A command "
      "still running at its time limit (timeoutMs) is stopped with its process group and the call fails with "
      "SSH_COMMAND_TIMEOUT, whose details hold the output read until then; processes started in a new session may "
      "still run (setsid, start-stop-daemon --background, background jobs of a csh or tcsh login).",
      schema::object({{"connectionId", str()},
                      {"command", str()},
                      {"workspaceId", str()},
                      {"cwd", str()},
                      {"env", schema::typed("object")},
                      {"timeoutMs", integer()},
                      {"confirm", boolean()},
                      {"confirmationText", str()},
                      {"confirmation_text", str()}},
                     {"connectionId", "command"}),
      kChangeRemote, ssh::ssh_exec));
  tools.push_back(
      object_tool("ostrel.ssh.read_file", "Read SSH File",
                  "Reads a bounded remote file slice or tail through SSH. Useful for logs and config inspection. "
                  "Dev/test/prod allow ordinary reads; output is capped and line-redacted by the SSH engine. "
                  "Sensitive paths may still be blocked by connection or OS permissions.",
                  schema::object({{"connectionId", str()},
                                  {"path", str()},
                                  {"workspaceId", str()},
                                  {"offset", integer()},
                                  {"limit", integer()},
                                  {"tailLines", integer()},
                                  {"timeoutMs", integer()}},
                                 {"connectionId", "path"}),
                  kReadRemote, ssh::ssh_read_file));
  tools.push_back(
      object_tool("ostrel.ssh.write_file", "Write SSH File",
                  "Writes or appends a remote file through SSH. Dev allows ordinary project paths; test and "
                  "high-risk paths require confirmation; prod is blocked by policy. The returned result contains "
                  "only path/mode/byte counts and command status, never file content.",
                  schema::object({{"connectionId", str()},
                                  {"path", str()},
                                  {"content", str()},
                                  {"mode", schema::string_enum({"overwrite", "append", "create"})},
                                  {"workspaceId", str()},
                                  {"timeoutMs", integer()},
                                  {"confirm", boolean()},
                                  {"confirmationText", str()},
                                  {"confirmation_text", str()}},
                                 {"connectionId", "path", "content"}),
                  kChangeRemote, ssh::ssh_write_file));
  tools.push_back(
      object_tool("ostrel.ssh.patch_file", "Patch SSH File",
                  "Applies a small search/replace patch to a remote file through SSH and returns a diff summary "
                  "without file content. Dev allows single-match project-file patches; test, system paths, or "
                  "multi-match replacements require confirmation; prod is blocked by policy.",
                  schema::object({{"connectionId", str()},
                                  {"path", str()},
                                  {"search", str()},
                                  {"replace", str()},
                                  {"workspaceId", str()},
                                  {"timeoutMs", integer()},
                                  {"confirm", boolean()},
                                  {"confirmationText", str()},
                                  {"confirmation_text", str()}},
                                 {"connectionId", "path", "search", "replace"}),
                  kChangeRemote, ssh::ssh_patch_file));
  tools.push_back(
      object_tool("ostrel.ssh.list_dir", "List SSH Directory",
                  "Lists a bounded remote directory through SSH and returns structured entry summaries when the "
                  "remote find utility is available. Safe in dev/test/prod.",
                  schema::object({{"connectionId", str()},
                                  {"path", str()},
                                  {"workspaceId", str()},
                                  {"limit", integer()},
                                  {"timeoutMs", integer()}},
                                 {"connectionId", "path"}),
                  kReadRemote, ssh::ssh_list_dir));
  tools.push_back(ssh::ssh_history_tool());
  for (auto& t : ssh::ssh_task_tools()) tools.push_back(std::move(t));
  return tools;
}

}  // namespace ostrel::mcp::tools
