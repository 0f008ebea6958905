// Expansion of {{name}} placeholders with the merged variables of a workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/string_hash.hpp"

namespace ostrel::workspace {

using VariableValues = core::StringMap<std::string>;

// Built by WorkspaceService::variable_resolver; immutable afterwards.
class WorkspaceVariableResolver {
 public:
  WorkspaceVariableResolver() = default;
  WorkspaceVariableResolver(VariableValues values, std::vector<std::string> secret_values)
      : values_(std::move(values)), secret_values_(std::move(secret_values)) {}

  // Key (exact bytes) to value.
  const VariableValues& values() const noexcept { return values_; }
  // Values to scrub from anything recorded; unordered, may repeat.
  const std::vector<std::string>& secret_values() const noexcept { return secret_values_; }

  // One left-to-right pass: {{ name }} (name trimmed of Unicode white space) becomes its
  // value; {{}} and blank names stay "{{}}"; an unclosed "{{" and the rest are copied; an
  // unknown name fails with Validation "unresolved variable: {name}". Values are not
  // expanded again.
  core::Result<std::string> resolve(std::string_view input) const;
  // Expands every string value of one JSON document (member names untouched) and writes it
  // back compact with sorted keys and number text kept.
  core::Result<std::string> resolve_json(std::string_view document) const;

 private:
  VariableValues values_;
  std::vector<std::string> secret_values_;
};

}  // namespace ostrel::workspace
