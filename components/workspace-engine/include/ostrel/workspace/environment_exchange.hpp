// Environment files: the native form ("ostrel.environment", version 1) and the Postman
// environment form. Secret values never leave through a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::workspace {
class WorkspaceService;
}

namespace ostrel::workspace::environment_exchange {

inline constexpr std::size_t kMaxFileBytes = 10'485'760;
inline constexpr std::size_t kMaxVariables = 10'000;
inline constexpr std::string_view kNativeFormat = "ostrel.environment";
inline constexpr std::string_view kMediaType = "application/json";

struct DecodedEnvironment {
  std::string format;  // "ostrel" or "postman"
  std::string name;  // normalised
  std::vector<core::models::WorkspaceVariableInput> variables;

  friend bool operator==(const DecodedEnvironment&, const DecodedEnvironment&) = default;
};

// Reads either form. Pure.
core::Result<DecodedEnvironment> decode(std::string_view text);
// Whether a variable key names a secret by is_secret_rule_name of
// ostrel/core/secret_rules.hpp (an imported variable with it becomes secret). A file leaves
// out the value of such a variable, of a secret one, and a value of a secret form.
bool sensitive(std::string_view key);

// Reads an environment file for import, refusing one over the size limit before its content
// is read.
core::Result<std::string> read_file(const std::filesystem::path& path);

struct ExportedEnvironment {
  std::string content;
  std::string file_name;  // "environment.<format>.json"
  std::string media_type;
  // Each variable whose value the file leaves out (a value was there), as
  // "<environment name> › <key>", in the environment's order.
  std::vector<std::string> blanked = {};
};

// The document of one environment in the form "ostrel" or "postman" (matched exactly).
core::Result<ExportedEnvironment> write_environment(const core::models::WorkspaceEnvironment& environment,
                                                    std::string_view format);
// Finds the environment among the workspace's live environments by its exact id and writes it.
core::Result<ExportedEnvironment> export_environment(const WorkspaceService& service, std::string_view workspace_id,
                                                     std::string_view environment_id, std::string_view format);

// {"content": text, "preview": {"conflict", "format", "name", "variables", "warnings"}}.
// conflict: a live environment has the decoded name ignoring ASCII case.
core::json::Value preview_value(std::string content, const DecodedEnvironment& decoded,
                                const std::vector<core::models::WorkspaceEnvironment>& live_environments);
// Decodes the text and builds the preview against the workspace's live environments.
core::Result<core::json::Value> import_preview(const WorkspaceService& service, std::string_view workspace_id,
                                               std::string content);

}  // namespace ostrel::workspace::environment_exchange
