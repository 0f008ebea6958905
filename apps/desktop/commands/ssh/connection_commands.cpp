/*
 * Forwards the page's commands on SSH connections and host keys to the SSH bus. Each handler
 * builds a short-lived bus::SshCommands over the bus of its call, makes one request and hands the
 * result to `reply`, which turns a value into JSON and a failure into its AppError object. The
 * handlers keep no state between calls and do not inspect their arguments, so an error the bus
 * returns reaches the page unchanged in meaning.
 */
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

using core::models::SshConnectionInput;
using core::models::SshHostKeyInput;
using core::models::SshKnownHostsExportInput;
using core::models::SshKnownHostsImportInput;

ssh_connections_list_reply ssh_connections_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_connections(workspace_id));
}

// The ids go on as received: an empty list or a repeated id is not filtered here.
ssh_connections_of_reply ssh_connections_of(const CommandCall& call, std::string workspace_id,
                                            std::vector<std::string> connection_ids) {
  return reply(bus::SshCommands(command_bus(call)).ssh_connections_of(workspace_id, connection_ids));
}

// An absent `base` stays an empty optional, so the bus can tell "no base given" from a base
// record. Both records are moved because the handler owns them and does not read them again.
ssh_connection_save_reply ssh_connection_save(const CommandCall& call, SshConnectionInput input,
                                              std::optional<SshConnectionInput> base) {
  return reply(bus::SshCommands(command_bus(call)).save_ssh_connection(std::move(input), std::move(base)));
}

ssh_connection_delete_reply ssh_connection_delete(const CommandCall& call, std::string workspace_id,
                                                  std::string connection_id) {
  return reply(bus::SshCommands(command_bus(call)).delete_ssh_connection(workspace_id, connection_id));
}

// Works on the record sent with the call, not on an id, so this handler does not need the
// connection to be saved first.
ssh_connection_test_reply ssh_connection_test(const CommandCall& call, SshConnectionInput input) {
  return reply(bus::SshCommands(command_bus(call)).test_ssh_connection(std::move(input)));
}

// The workspace, host and port together name the key; ssh_host_key_reset passes the same three, so
// both address the same entry.
ssh_host_key_get_reply ssh_host_key_get(const CommandCall& call, SshHostKeyInput input) {
  return reply(
      bus::SshCommands(command_bus(call)).get_ssh_host_fingerprint(input.workspace_id, input.host, input.port));
}

ssh_host_key_list_reply ssh_host_key_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::SshCommands(command_bus(call)).list_all_ssh_fingerprints(workspace_id));
}

ssh_host_keys_of_reply ssh_host_keys_of(const CommandCall& call, std::string workspace_id,
                                        std::vector<std::string> servers) {
  return reply(bus::SshCommands(command_bus(call)).ssh_fingerprints_of(workspace_id, servers));
}

ssh_host_key_reset_reply ssh_host_key_reset(const CommandCall& call, SshHostKeyInput input) {
  return reply(
      bus::SshCommands(command_bus(call)).reset_ssh_host_fingerprint(input.workspace_id, input.host, input.port));
}

ssh_known_hosts_export_reply ssh_known_hosts_export(const CommandCall& call, SshKnownHostsExportInput input) {
  return reply(bus::SshCommands(command_bus(call)).export_ssh_known_hosts(input.workspace_id));
}

// `content` is passed on as it came; the handler itself opens no file.
ssh_known_hosts_import_reply ssh_known_hosts_import(const CommandCall& call, SshKnownHostsImportInput input) {
  return reply(bus::SshCommands(command_bus(call)).import_ssh_known_hosts(input.workspace_id, input.content));
}

}  // namespace ostrel::desktop::ssh_commands
