// The adapter's operations on API requests, sends and environments.
#include <atomic>
#include <chrono>
#include <thread>

#include "adapter_results.hpp"
#include "api_execution.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/call_control.hpp"

namespace ostrel::mcp {

namespace models = core::models;
using adapter_results::mapped;
using adapter_results::shut_down;

namespace {

// This pair goes out together through unavailable(). Callers can tell an operation this adapter
// does not offer, by its code, from one that was tried and failed, which carries one of the
// messages below.
constexpr const char* kUnavailableCode = "COMMAND_BUS_OPERATION_UNAVAILABLE";
constexpr const char* kUnavailableMessage = "The command-bus operation is not available.";
// The texts below are the outward messages of the operations, chosen per call site. This one
// serves both the unscripted sends and the HTTP_ERROR case of the scripted send, so rewording it
// changes both.
constexpr const char* kSendFailed = "The command-bus API send operation failed.";
constexpr const char* kScriptedSendFailed = "The command-bus scripted API send operation failed.";
constexpr const char* kScriptFailed = "The saved API request pre-request script failed before sending.";
constexpr const char* kRequestSaveFailed = "The command-bus API request save operation failed.";
constexpr const char* kRequestUpdateFailed = "The command-bus API request update operation failed.";
constexpr const char* kRequestDeleteFailed = "The command-bus API request delete operation failed.";
constexpr const char* kEnvironmentCreateFailed = "The command-bus API environment create operation failed.";
constexpr const char* kEnvironmentUpdateFailed = "The command-bus API environment update operation failed.";
constexpr const char* kEnvironmentDeleteFailed = "The command-bus API environment delete operation failed.";
constexpr const char* kEnvironmentReadFailed = "The command-bus workspace environment read operation failed.";
constexpr const char* kVariableCreateFailed = "The command-bus API environment variable create operation failed.";
constexpr const char* kVariableUpdateFailed = "The command-bus API environment variable update operation failed.";
constexpr const char* kVariableDeleteFailed = "The command-bus API environment variable delete operation failed.";

// T appears only in the return type and cannot be deduced, so each default has to name it. The
// result is always in the error state and no T is ever built, which means T needs no default
// constructor.
template <class T>
AdapterResult<T> unavailable() {
  return std::unexpected(CommandBusAdapterError{.code = kUnavailableCode, .message = kUnavailableMessage});
}

// Copies the viewed characters into a string of its own, so the result no longer depends on the
// caller's buffer. Absent and empty stay distinct: nullopt gives nullopt, while a present view of
// length zero gives a present, empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- defaults of the interface

AdapterResult<models::ApiResponse> CommandBusAdapter::execute_saved_api_request_in_workspace(
    std::optional<std::string_view>, std::string_view, std::optional<std::uint64_t>) {
  // Parameters in these defaults are unnamed because none is read: the answer is the same for any
  // input. An adapter that does not override an operation therefore reports it as unavailable and
  // does no work. A new operation needs a default here that returns the same error, and an
  // override in the local adapter.
  return unavailable<models::ApiResponse>();
}
AdapterResult<models::ApiResponse> CommandBusAdapter::execute_saved_api_request(std::string_view,
                                                                                std::optional<std::uint64_t>) {
  return unavailable<models::ApiResponse>();
}
AdapterResult<models::ApiResponse> CommandBusAdapter::execute_saved_api_request_with_scripts_in_workspace(
    std::optional<std::string_view>, std::string_view, std::optional<std::uint64_t>, std::optional<std::string_view>) {
  return unavailable<models::ApiResponse>();
}
AdapterResult<models::ApiResponse> CommandBusAdapter::send_api_request(models::ApiRequestInput) {
  return unavailable<models::ApiResponse>();
}
AdapterResult<models::ApiResponse> CommandBusAdapter::send_api_request_in_environment(models::ApiRequestInput,
                                                                                      std::optional<std::string_view>) {
  return unavailable<models::ApiResponse>();
}
AdapterResult<models::ApiSavedRequest> CommandBusAdapter::save_api_request(models::ApiRequestInput) {
  return unavailable<models::ApiSavedRequest>();
}
AdapterResult<models::ApiSavedRequest> CommandBusAdapter::update_api_request(std::string_view, std::string_view,
                                                                             models::ApiRequestInput) {
  return unavailable<models::ApiSavedRequest>();
}
AdapterResult<std::uint64_t> CommandBusAdapter::delete_api_request(std::string_view, std::string_view) {
  return unavailable<std::uint64_t>();
}
AdapterResult<models::ApiEnvironment> CommandBusAdapter::create_api_environment(std::string_view, std::string_view) {
  return unavailable<models::ApiEnvironment>();
}
AdapterResult<models::ApiEnvironment> CommandBusAdapter::update_api_environment(std::string_view, std::string_view,
                                                                                std::string_view,
                                                                                std::vector<models::KeyValue>) {
  return unavailable<models::ApiEnvironment>();
}
AdapterResult<std::vector<models::ApiEnvironment>> CommandBusAdapter::delete_api_environment(std::string_view,
                                                                                             std::string_view) {
  return unavailable<std::vector<models::ApiEnvironment>>();
}
AdapterResult<std::vector<models::WorkspaceEnvironment>> CommandBusAdapter::list_workspace_environments(
    std::string_view) {
  return unavailable<std::vector<models::WorkspaceEnvironment>>();
}
AdapterResult<models::WorkspaceEnvironmentVariable> CommandBusAdapter::create_api_environment_variable(
    std::string_view, std::string_view, models::WorkspaceVariableInput) {
  return unavailable<models::WorkspaceEnvironmentVariable>();
}
AdapterResult<models::WorkspaceEnvironmentVariable> CommandBusAdapter::update_api_environment_variable(
    std::string_view, std::string_view, std::string_view, models::WorkspaceVariableInput) {
  return unavailable<models::WorkspaceEnvironmentVariable>();
}
AdapterResult<std::vector<models::WorkspaceEnvironmentVariable>> CommandBusAdapter::delete_api_environment_variable(
    std::string_view, std::string_view, std::string_view) {
  return unavailable<std::vector<models::WorkspaceEnvironmentVariable>>();
}

// ---------------------------------------------------------------- sends

AdapterResult<models::ApiResponse> LocalCommandBusAdapter::execute_saved_api_request_in_workspace(
    std::optional<std::string_view> workspace_id, std::string_view request_id,
    std::optional<std::uint64_t> timeout_ms) {
  // The stop check comes before anything touches bus_, so a stopped adapter answers with the
  // shut-down error and starts nothing. The local methods below keep this order, and a new one
  // must do the same. It is a check on entry only: this line does not notice a stop that comes
  // later.
  if (stopped()) return std::unexpected(shut_down());
  // The lambda below refers to these copies and not to the caller's views. They must be declared
  // before the bounded call, as it captures them by reference.
  const auto workspace = owned(workspace_id);
  const std::string id(request_id);
  // bounded supplies the token and yields a core result; mapped then turns that into the adapter's
  // result type, using the given message for a failure. The token has to be handed on to the
  // execution function, because that is how a cancellation reaches a send already under way.
  return mapped(call_control::bounded<models::ApiResponse>([&](const core::CancelToken& token) {
                  return api_execution::execute_saved_api_request_in_workspace(bus_, workspace, id, timeout_ms, token);
                }),
                kSendFailed);
}

// Differs from the variant above only in naming no workspace: the request id alone goes to the
// execution function. Deadline, cancellation and failure message are handled the same way.
AdapterResult<models::ApiResponse> LocalCommandBusAdapter::execute_saved_api_request(
    std::string_view request_id, std::optional<std::uint64_t> timeout_ms) {
  if (stopped()) return std::unexpected(shut_down());
  const std::string id(request_id);
  return mapped(call_control::bounded<models::ApiResponse>([&](const core::CancelToken& token) {
                  return api_execution::execute_saved_api_request(bus_, id, timeout_ms, token);
                }),
                kSendFailed);
}

// Runs the saved request with its scripts under cooperative control, which takes two callables:
// the operation, and a stopper that asks the bus to cancel it. The execution function used here
// receives no token, so the execution id is the only link between the two. The result may hold a
// response, an HTTP error or neither, and the lines after the call turn these three cases into one
// response or one error.
AdapterResult<models::ApiResponse> LocalCommandBusAdapter::execute_saved_api_request_with_scripts_in_workspace(
    std::optional<std::string_view> workspace_id, std::string_view request_id, std::optional<std::uint64_t> timeout_ms,
    std::optional<std::string_view> environment_id) {
  if (stopped()) return std::unexpected(shut_down());
  const auto workspace = owned(workspace_id);
  const auto environment = owned(environment_id);
  const std::string id(request_id);
  // Made fresh for each call and shared by both lambdas. Two concurrent sends of the same saved
  // request thus have different ids, and stopping one does not cancel the other.
  const std::string execution_id = core::id::new_id();
  // Set by the operation and read by the stopper, which may run on different threads, hence the
  // atomic. Both lambdas hold it by reference, so it has to be declared outside them.
  std::atomic<bool> ended{false};
  auto run = call_control::cooperative<models::RequestExecutionResult>(
      [&](const core::CancelToken& token) -> core::Result<models::RequestExecutionResult> {
        // A scope guard rather than a plain store at the end: the flag is set on the early
        // cancelled return, on the normal return and when an exception leaves the lambda. Without
        // it the stopper could go on asking for an operation that is already over.
        struct Ended {
          std::atomic<bool>& flag;
          // Locals are destroyed after the return value has been built, so once the flag reads
          // true the operation's result already exists.
          ~Ended() { flag.store(true); }
        } mark{ended};
        // A call stopped before the send began sends nothing.
        if (token.is_cancelled()) return core::fail(core::AppError::timeout(call_control::kCooperativeMessage));
        // The token was looked at just above for the last time. From here on a stop works only
        // through cancel_api_request with this execution_id, so the id passed here and the one
        // used by the stopper must stay the same.
        return api_execution::execute_saved_api_request_with_scripts_controlled_in_workspace(
            bus_, workspace, id, environment, execution_id, timeout_ms);
      },
      [&] {
        // A send still loading the saved request registers its id a moment later: keep asking
        // for the length of the grace, unless the operation ends first.
        const auto until = std::chrono::steady_clock::now() + call_control::kCooperativeGrace;
        // The cancel is tried before either exit condition is looked at, so at least one request
        // goes out even if the grace has already run out. Were the grace 100 ms, the tries would
        // start at about 0, 10, 20 ms and so on, eleven at the most.
        while (!bus::ApiCommands(bus_).cancel_api_request(execution_id)) {
          // Reached only after a refused cancel. Either the operation has ended and there is
          // nothing left to cancel, or the time is up; both report false, meaning that no cancel
          // was accepted. Testing the flag here spares a finished call the rest of the wait.
          if (ended.load() || std::chrono::steady_clock::now() >= until) return false;
          // The pause keeps the loop from spinning on the bus. It also sets how late a newly
          // registered id may be noticed, and sleep_for may take longer than asked.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // True means the bus accepted the cancel for this id, not that the operation has already
        // returned.
        return true;
      });
  // Covers a failure of the run as a whole, including the timeout error returned above when the
  // token was cancelled before the send. Errors recorded inside a completed result are handled
  // further down.
  if (!run) return std::unexpected(CommandBusAdapterError::from_app_error(kScriptedSendFailed, run.error()));
  // The response is tested first, so it wins even if the result also carries an HTTP error. It is
  // moved out because run is local and not used again.
  if (run->response) return std::move(*run->response);
  // Neither the script output nor the exchange's own error text leaves.
  if (run->http_error) return std::unexpected(CommandBusAdapterError{.code = "HTTP_ERROR", .message = kSendFailed});
  // What is left is a completed run with neither a response nor an HTTP error, and that is
  // reported as a script failure. The order of the tests matters: moved up, this return would hide
  // the other two outcomes.
  return std::unexpected(CommandBusAdapterError{.code = "API_SCRIPT_EXECUTION_FAILED", .message = kScriptFailed});
}

// Has no stop check of its own, because the method it forwards to makes one before using the bus.
// The nullopt says that no environment was named.
AdapterResult<models::ApiResponse> LocalCommandBusAdapter::send_api_request(models::ApiRequestInput input) {
  return send_api_request_in_environment(std::move(input), std::nullopt);
}

AdapterResult<models::ApiResponse> LocalCommandBusAdapter::send_api_request_in_environment(
    models::ApiRequestInput input, std::optional<std::string_view> environment_id) {
  if (stopped()) return std::unexpected(shut_down());
  const auto environment = owned(environment_id);
  // The input is captured by reference and passed as an lvalue, not moved, so the lambda leaves
  // the choice between copying and referring to the execution function.
  return mapped(call_control::bounded<models::ApiResponse>([&](const core::CancelToken& token) {
                  return api_execution::send_api_request_in_environment(bus_, input, environment, token);
                }),
                kSendFailed);
}

// ---------------------------------------------------------------- saved requests

AdapterResult<models::ApiSavedRequest> LocalCommandBusAdapter::save_api_request(models::ApiRequestInput input) {
  if (stopped()) return std::unexpected(shut_down());
  // Saved-request and environment changes call the bus directly, without call_control, so they get
  // neither a deadline nor a token here. The command object is a temporary around bus_ and keeps
  // nothing between calls.
  return mapped(bus::ApiCommands(bus_).save_api_request(std::move(input)), kRequestSaveFailed);
}

AdapterResult<models::ApiSavedRequest> LocalCommandBusAdapter::update_api_request(std::string_view workspace_id,
                                                                                  std::string_view request_id,
                                                                                  models::ApiRequestInput input) {
  if (stopped()) return std::unexpected(shut_down());
  // The workspace id travels along with the request id, and no lookup is made here to compare
  // them. The input can be moved since it is used once.
  return mapped(bus::ApiCommands(bus_).update_api_request(workspace_id, request_id, std::move(input)),
                kRequestUpdateFailed);
}

AdapterResult<std::uint64_t> LocalCommandBusAdapter::delete_api_request(std::string_view workspace_id,
                                                                        std::string_view request_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).delete_api_request(workspace_id, request_id), kRequestDeleteFailed);
}

// ---------------------------------------------------------------- environments

AdapterResult<models::ApiEnvironment> LocalCommandBusAdapter::create_api_environment(std::string_view workspace_id,
                                                                                     std::string_view name) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).api_environment_create(workspace_id, name), kEnvironmentCreateFailed);
}

AdapterResult<models::ApiEnvironment> LocalCommandBusAdapter::update_api_environment(
    std::string_view workspace_id, std::string_view environment_id, std::string_view name,
    std::vector<models::KeyValue> variables) {
  if (stopped()) return std::unexpected(shut_down());
  // Name and variables go to the bus in a single call. To change one variable without sending the
  // list, there is update_api_environment_variable below.
  return mapped(bus::ApiCommands(bus_).api_environment_update(workspace_id, environment_id, name, std::move(variables)),
                kEnvironmentUpdateFailed);
}

AdapterResult<std::vector<models::ApiEnvironment>> LocalCommandBusAdapter::delete_api_environment(
    std::string_view workspace_id, std::string_view environment_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).api_environment_delete(workspace_id, environment_id), kEnvironmentDeleteFailed);
}

AdapterResult<std::vector<models::WorkspaceEnvironment>> LocalCommandBusAdapter::list_workspace_environments(
    std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  // Environments are read, and their variables changed, through WorkspaceCommands, while the
  // environments themselves are created, updated and deleted through ApiCommands. The returned
  // models differ accordingly: WorkspaceEnvironment here, ApiEnvironment there.
  return mapped(bus::WorkspaceCommands(bus_).workspace_environments_list(workspace_id), kEnvironmentReadFailed);
}

AdapterResult<models::WorkspaceEnvironmentVariable> LocalCommandBusAdapter::create_api_environment_variable(
    std::string_view workspace_id, std::string_view environment_id, models::WorkspaceVariableInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::WorkspaceCommands(bus_).workspace_environment_variable_create(workspace_id, environment_id,
                                                                                   std::move(input)),
                kVariableCreateFailed);
}

AdapterResult<models::WorkspaceEnvironmentVariable> LocalCommandBusAdapter::update_api_environment_variable(
    std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
    models::WorkspaceVariableInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::WorkspaceCommands(bus_).workspace_environment_variable_update(workspace_id, environment_id,
                                                                                   variable_id, std::move(input)),
                kVariableUpdateFailed);
}

AdapterResult<std::vector<models::WorkspaceEnvironmentVariable>>
LocalCommandBusAdapter::delete_api_environment_variable(std::string_view workspace_id, std::string_view environment_id,
                                                        std::string_view variable_id) {
  if (stopped()) return std::unexpected(shut_down());
  // All three ids are passed on, and the list the bus answers with is returned unchanged. A
  // failure gives the variable's own message and not that of the environment delete.
  return mapped(
      bus::WorkspaceCommands(bus_).workspace_environment_variable_delete(workspace_id, environment_id, variable_id),
      kVariableDeleteFailed);
}

}  // namespace ostrel::mcp
