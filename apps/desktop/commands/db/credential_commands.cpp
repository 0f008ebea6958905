#include <cstring>
#include <string>

#include "db/handlers.hpp"
#include "ostrel/bus/credential_commands.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::CredentialCreateInput;
using core::models::CredentialDeleteInput;
using core::models::CredentialInspectInput;
using core::models::CredentialRotateInput;

namespace {

void wipe(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace

credential_create_reply credential_create(const CommandCall& call, CredentialCreateInput input) {
  return reply(traced(call.command,
                      [&] { return bus::CredentialCommands(command_bus(call)).create_credential(std::move(input)); }));
}

credential_rotate_reply credential_rotate(const CommandCall& call, CredentialRotateInput input) {
  return reply(traced(call.command,
                      [&] { return bus::CredentialCommands(command_bus(call)).rotate_credential(std::move(input)); }));
}

credential_delete_reply credential_delete(const CommandCall& call, CredentialDeleteInput input) {
  return reply(traced(call.command,
                      [&] { return bus::CredentialCommands(command_bus(call)).delete_credential(std::move(input)); }));
}

credential_inspect_reply credential_inspect(const CommandCall& call, CredentialInspectInput input) {
  return reply(traced(call.command,
                      [&] { return bus::CredentialCommands(command_bus(call)).inspect_credential(std::move(input)); }));
}

// Not traced: nothing about the call is logged. The secret leaves only in the reply value.
connection_secret_reveal_reply connection_secret_reveal(const CommandCall& call, std::string workspace_id,
                                                        std::string connection_id, std::string connection_type,
                                                        std::string credential_ref) {
  auto secret = bus::CredentialCommands(command_bus(call))
                    .reveal_connection_secret(workspace_id, connection_id, connection_type, credential_ref);
  if (!secret) return app::reject(std::move(secret).error());
  // Built in place and returned as it is: the secret is copied once, into the reply, which
  // the shell wipes once it has written it to the page.
  Reply out{std::in_place, core::json::Value(*secret)};
  wipe(*secret);
  return out;
}

}  // namespace ostrel::desktop::db_commands
