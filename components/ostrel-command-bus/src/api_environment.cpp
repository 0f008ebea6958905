// The environment an API send uses and the expansion of a request's {{variable}}
// placeholders before it is sent. Nothing here writes to the database.
#include "api_send_reads.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

namespace {

// Turns a request with placeholders into one ready to send, in two phases. First the environment
// is chosen and a resolver is built from the workspace, that environment and the request's
// temporary variables; then resolve_request_with runs every expandable field through the resolver
// and materializes the auth. resolve_api_send does both and adds the timeout, while
// resolve_api_environment_id only answers which environment would apply. Temporary variables must
// be copied out before the input is moved into the second phase.
constexpr std::string_view kMultipartBodyKind = "multipart-form-data";

// Expands keys as well as values, whatever the entry's enabled flag says. The first error stops
// the loop with earlier entries already replaced; resolve_request_with owns its input, so that
// half-expanded request is dropped with it.
core::Status resolve_entries(const workspace::WorkspaceVariableResolver& resolver, std::vector<KeyValue>& entries) {
  for (KeyValue& entry : entries) {
    OSTREL_TRY_ASSIGN(entry.key, resolver.resolve(entry.key));
    OSTREL_TRY_ASSIGN(entry.value, resolver.resolve(entry.value));
  }
  return {};
}

// Disabled variables are copied too, with their flag, which leaves it to the resolver to treat
// them differently.
std::vector<core::models::ScriptVariable> temporary_variables(const ApiRequestInput& input) {
  std::vector<core::models::ScriptVariable> temporary;
  temporary.reserve(input.temporary_variables.size());
  for (const KeyValue& v : input.temporary_variables) temporary.push_back({v.key, v.value, v.enabled});
  return temporary;
}

// Returns a view into the caller's text, which must outlive it: " env-1 " gives "env-1". A blank
// id is an error and does not mean "use the active environment"; an absent optional says that.
Result<std::string_view> trimmed_environment_id(std::string_view environment_id) {
  std::string_view trimmed = core::text::trim(environment_id);
  if (trimmed.empty()) return core::fail(AppError::validation("environment id cannot be empty"));
  return trimmed;
}

}  // namespace

Result<ResolvedApiRequest> api_send_reads::resolve_request_with(const CommandBus& bus,
                                                                const workspace::WorkspaceVariableResolver& resolver,
                                                                ApiRequestInput input) {
  OSTREL_TRY_ASSIGN(input.url, resolver.resolve(input.url));
  if (input.auth_json) {
    // The auth text is JSON and goes through resolve_json; the other fields use the plain resolve.
    OSTREL_TRY_ASSIGN(input.auth_json, resolver.resolve_json(*input.auth_json));
  }
  if (input.body_kind == kMultipartBodyKind) {
    std::optional<std::string_view> body;
    if (input.body) body = *input.body;
    OSTREL_TRY_ASSIGN(auto parts, core::models::parse_multipart_definition(body));
    for (auto& part : parts) {
      // A disabled part keeps its placeholders but stays in the list, so it is still present in
      // the definition written back below.
      if (!part.enabled()) continue;
      if (auto* t = part.text()) {
        OSTREL_TRY_ASSIGN(t->key, resolver.resolve(t->key));
        OSTREL_TRY_ASSIGN(t->value, resolver.resolve(t->value));
      } else if (auto* f = part.file()) {
        // For a file part only the key is expanded; its other fields pass through as they were
        // parsed.
        OSTREL_TRY_ASSIGN(f->key, resolver.resolve(f->key));
      }
    }
    // The definition is rebuilt from the parsed parts, so the body is set here even when the
    // request came without one.
    input.body = core::models::multipart_definition_text(parts);
  } else if (input.body) {
    OSTREL_TRY_ASSIGN(input.body, resolver.resolve(*input.body));
  }
  OSTREL_TRY(resolve_entries(resolver, input.headers));
  OSTREL_TRY(resolve_entries(resolver, input.query));

  // Runs after the expansions so that auth is materialized from resolved values, not from
  // placeholders.
  OSTREL_TRY_ASSIGN(auto materialized, bus.api_client().materialize_auth(std::move(input)));
  return ResolvedApiRequest{std::move(materialized), resolver.secret_values()};
}

Result<ResolvedApiRequest> ApiCommands::resolve_api_send(ApiRequestInput input,
                                                         std::optional<std::string_view> environment_id) const {
  // A view only: it points into the caller's environment_id or into active below. That is why
  // active is declared outside the if, where it lives until the resolver has been built.
  std::optional<std::string_view> given;
  if (environment_id) {
    OSTREL_TRY_ASSIGN(given, trimmed_environment_id(*environment_id));
  }
  // Everything the send reads, in one read transaction: the workspace, the environment, the
  // variables and the timeout preference.
  OSTREL_TRY_ASSIGN(storage::Transaction tx, pool().begin_read());
  // The workspace itself is not used; the call is here so that a failed lookup ends the send.
  OSTREL_TRY(workspace::get_workspace_on(*tx, input.workspace_id, false));
  std::optional<std::string> active;
  if (!given) {
    OSTREL_TRY_ASSIGN(active, workspace::variables::active_environment_id_on(*tx, input.workspace_id));
    // With no environment named and none active, given stays empty and the resolver is built
    // without an environment.
    if (active) given = *active;
  }
  OSTREL_TRY_ASSIGN(auto resolver,
                    workspace::variable_resolver_on(*tx, input.workspace_id, given, temporary_variables(input)));
  OSTREL_TRY_ASSIGN(auto timeout_setting, api_send_reads::timeout_setting_on(*tx));
  // Nothing was written, so a rollback is enough to end the read. The resolver and the timeout
  // text are kept, and the expansion runs outside the transaction.
  OSTREL_TRY(tx.rollback());

  OSTREL_TRY_ASSIGN(ResolvedApiRequest resolved,
                    api_send_reads::resolve_request_with(*this, resolver, std::move(input)));
  OSTREL_TRY_ASSIGN(resolved.input, api_send_reads::apply_timeout_setting(std::move(resolved.input), timeout_setting));
  return resolved;
}

// A named environment is trimmed and must pass require_environment_on for this workspace. Without
// a name the result is the active environment's id, which may be none.
Result<std::optional<std::string>> ApiCommands::resolve_api_environment_id(
    std::string_view workspace_id, std::optional<std::string_view> environment_id) const {
  if (environment_id) {
    OSTREL_TRY_ASSIGN(std::string_view trimmed, trimmed_environment_id(*environment_id));
    // One read transaction makes both checks see the same state of the database.
    OSTREL_TRY_ASSIGN(storage::Transaction tx, pool().begin_read());
    OSTREL_TRY(workspace::get_workspace_on(*tx, workspace_id, false));
    OSTREL_TRY(workspace::variables::require_environment_on(*tx, workspace_id, trimmed));
    OSTREL_TRY(tx.rollback());
    return std::optional<std::string>(std::string(trimmed));
  }
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  OSTREL_TRY(workspace::get_workspace_on(*conn, workspace_id, false));
  return workspace::variables::active_environment_id_on(*conn, workspace_id);
}

// Unlike resolve_api_send, this passes environment_id on untrimmed, does not look up the active
// environment itself and leaves the timeout alone.
Result<ResolvedApiRequest> ApiCommands::resolve_api_request_input_for_environment(
    std::optional<std::string_view> environment_id, ApiRequestInput input) const {
  OSTREL_TRY_ASSIGN(auto resolver,
                    workspaces().variable_resolver(input.workspace_id, environment_id, temporary_variables(input)));
  return api_send_reads::resolve_request_with(*this, resolver, std::move(input));
}

namespace workspace_variable_commands {

// Takes the environment by value and moves its strings out. A variable keeps only key, value and
// enabled flag; its id, secret flag and description have no place in the flat list, which is why
// api_environment_update has to look them up again.
core::models::ApiEnvironment legacy_api_environment(core::models::WorkspaceEnvironment environment) {
  std::vector<KeyValue> variables;
  variables.reserve(environment.variables.size());
  for (auto& v : environment.variables) {
    variables.push_back(KeyValue{std::move(v.key), std::move(v.value), v.is_enabled});
  }
  return core::models::ApiEnvironment{.id = std::move(environment.id),
                                      .workspace_id = std::move(environment.workspace_id),
                                      .name = std::move(environment.name),
                                      .variables = std::move(variables),
                                      .is_active = environment.is_active,
                                      .created_at = std::move(environment.created_at),
                                      .updated_at = std::move(environment.updated_at)};
}

}  // namespace workspace_variable_commands

}  // namespace ostrel::bus
