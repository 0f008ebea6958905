// The registry's policy gate over the workspace MCP policy rules.
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp {

namespace {

// The policy's reads through the adapter; a failed read keeps the adapter's code and message.
class AdapterPolicyReader final : public policy::PolicyReader {
 public:
  // Keeps a reference only, so the adapter has to outlive the reader. In default_policy_gate both
  // the reader and its use end before the function returns.
  explicit AdapterPolicyReader(CommandBusAdapter& adapter) : adapter_(adapter) {}

  std::expected<policy::WorkspacePolicyRecord, policy::PolicyFailure> current_workspace() override {
    auto read = adapter_.execute_read(read::CurrentWorkspace{});
    if (!read) return std::unexpected(failure_of(read.error()));
    const auto* current = std::get_if<CurrentWorkspaceResult>(&*read);
    // The read succeeded but holds another result type. It becomes a policy failure here, so that
    // the pointer is not dereferenced as null below.
    if (current == nullptr) return std::unexpected(policy::result_mismatch_failure());
    return policy::WorkspacePolicyRecord{.id = current->workspace_id,
                                         .name = current->workspace_name,
                                         .environment_type = current->environment_type,
                                         .mcp_policy = current->mcp_policy};
  }

  std::expected<std::vector<policy::WorkspacePolicyRecord>, policy::PolicyFailure> list_workspaces() override {
    auto read = adapter_.execute_read(read::ListWorkspaces{});
    if (!read) return std::unexpected(failure_of(read.error()));
    const auto* list = std::get_if<WorkspaceListResult>(&*read);
    if (list == nullptr) return std::unexpected(policy::result_mismatch_failure());
    // Records keep the adapter's order. A list without workspaces gives an empty vector, which is
    // a success and not a failure.
    std::vector<policy::WorkspacePolicyRecord> records;
    for (const auto& w : list->workspaces)
      records.push_back(
          {.id = w.id, .name = w.name, .environment_type = w.environment_type, .mcp_policy = w.mcp_policy});
    return records;
  }

  std::expected<policy::SavedRequestPolicyRecord, policy::PolicyFailure> saved_request(
      std::string_view request_id) override {
    auto read = adapter_.execute_read(read::ApiRequest{.request_id = std::string(request_id)});
    if (!read) return std::unexpected(failure_of(read.error()));
    // Taken as a non-const pointer so that the strings can be moved out of `read`, which is
    // dropped on return. Of the saved request only the workspace, the method and the two scripts
    // go on to the policy.
    auto* found = std::get_if<ApiRequestResult>(&*read);
    if (found == nullptr) return std::unexpected(policy::result_mismatch_failure());
    auto& r = found->request;
    return policy::SavedRequestPolicyRecord{.workspace_id = std::move(r.workspace_id),
                                            .method = std::move(r.method),
                                            .pre_request_script = std::move(r.pre_request_script),
                                            .post_response_script = std::move(r.post_response_script)};
  }

 private:
  static policy::PolicyFailure failure_of(const CommandBusAdapterError& error) { return {error.code, error.message}; }
  CommandBusAdapter& adapter_;
};

}  // namespace

// Evaluates the call and sorts the outcome in three: a denial by the rules becomes PolicyDenied
// with its JSON as payload, a read that failed becomes a Coded error, and a permitted call yields
// a CallPolicy. ToolRegistry::call answers the first two differently, so a failed read must not be
// reported as a denial.
ToolResult<CallPolicy> default_policy_gate(CommandBusAdapter& adapter, std::string_view tool,
                                           const core::json::Value& arguments) {
  AdapterPolicyReader reader(adapter);
  auto evaluation = policy::evaluate_tool_policy(reader, tool, arguments);
  if (!evaluation) {
    if (const auto* denial = std::get_if<policy::McpPolicyDenial>(&evaluation.error()))
      return std::unexpected(ToolCallError::policy_denied(policy::to_json(*denial)));
    // The denial was tested first, so the error has to be a PolicyFailure here; `std::get` throws
    // if the variant ever gains a third alternative that is not handled above.
    const auto& failure = std::get<policy::PolicyFailure>(evaluation.error());
    return std::unexpected(ToolCallError::coded(failure.code, failure.message));
  }
  // The text fields label the response, while the complete evaluation goes along for the tool's
  // handler.
  return CallPolicy{.environment = evaluation->context.environment_type,
                    .risk_level = std::string(policy::risk_level(evaluation->risk)),
                    .resolved_policy = std::string(policy::to_text(evaluation->resolved_policy)),
                    .evaluation = *evaluation};
}

}  // namespace ostrel::mcp
