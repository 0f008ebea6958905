// Identifier remapping: a parsed bundle becomes an import plan in which every record, flow
// step and multipart part has a fresh UUID v7 id and every reference between records is
// checked and rewritten. Pure: no database, keychain or file is read.
//
// Refusals travel as validation messages: "WORKSPACE_BUNDLE_DUPLICATE_ID" (an id that is
// empty, blank, over 128 bytes or used twice in the whole bundle),
// "WORKSPACE_BUNDLE_MISSING_REFERENCE" (a reference to an id the bundle lacks or holds under
// another kind), "WORKSPACE_BUNDLE_FOLDER_CYCLE", "WORKSPACE_BUNDLE_FOLDER_DEPTH" (a folder
// with more than 128 ancestors) and "WORKSPACE_BUNDLE_INVALID" (everything else). A record
// that does not read as its upsert is a serialization error; flow validation, argument
// checks and multipart parsing pass their own errors on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/string_hash.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// The id kinds, named after the bundle list that holds the record.
namespace id_kind {
inline constexpr std::string_view kWorkspace = "workspace";
inline constexpr std::string_view kVariable = "variable";
inline constexpr std::string_view kEnvironment = "environment";
inline constexpr std::string_view kEnvironmentVariable = "environmentVariable";
inline constexpr std::string_view kCollection = "collection";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kSshConnection = "sshConnection";
inline constexpr std::string_view kDbConnection = "dbConnection";
inline constexpr std::string_view kTask = "task";
inline constexpr std::string_view kTaskStep = "taskStep";
inline constexpr std::string_view kSql = "sql";
inline constexpr std::string_view kFlow = "flow";
}  // namespace id_kind

// Bounds of one bundle: ids in all, bytes per id, ancestors of a folder or request.
inline constexpr std::size_t kMaxIds = 50000;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxFolderAncestors = 128;

// Old id (exactly as the bundle wrote it) to its new id and kind.
using IdMap = core::StringMap<std::pair<std::string, std::string>>;

// Old step id to new step id, one per flow.
using StepMap = core::StringMap<std::string>;

struct ImportPlan {
  std::string workspace_id;
  // Upserts only: one workspace, then one per record of the other kinds.
  core::domain::ExternalApplyPage page;
  // New id and input per saved SQL record, in bundle order; the inputs carry no id.
  std::vector<std::pair<std::string, core::models::SavedSqlInput>> saved_sql;
  // In bundle order, revision 1, fresh step ids.
  std::vector<core::models::flow::FlowDefinition> flows;
  IdMap id_map;
  // As the bundle gave them: their entity ids are still the old ones.
  std::vector<schema::LocalPath> local_paths;
  std::vector<schema::ApiTemplate> api_templates;
};

namespace remap {

// The plan of a bundle. The workspace takes `mcp_policy`, or "disabled" when none is given.
// Every upsert carries one timestamp as createdAt and updatedAt. The first failure ends the
// call.
core::Result<ImportPlan> prepare(schema::WorkspaceBundle bundle, std::optional<std::string_view> mcp_policy);

// The new id of an old id registered under exactly `kind`; else
// "WORKSPACE_BUNDLE_MISSING_REFERENCE".
core::Result<std::string> reference(const IdMap& id_map, std::string_view old_id, std::string_view kind);

// "$end" unchanged; a step of the flow its new id; anything else "WORKSPACE_BUNDLE_INVALID".
core::Result<std::string> map_step_reference(const StepMap& steps, std::string_view step_id);

// A pointer "/steps/<id>[/tail]" with <id> (raw text, no unescaping) mapped to its new id;
// an empty text and any text not starting with "/steps/" unchanged. An empty or unknown
// step id is "WORKSPACE_BUNDLE_INVALID".
core::Result<std::string> pointer(std::string_view text, const StepMap& steps);

// Rewrites, in place, the pointer of every "${…}" in every string (up to the first "}") and
// the string of every "$ref" member, at any depth. Keys and other text are unchanged. A "${"
// without a later "}" or a "$ref" that is not a string is "WORKSPACE_BUNDLE_INVALID"; the
// value may be partly rewritten after a failure.
core::Status rewrite_expressions(core::json::Value& value, const StepMap& steps);

// A bundle flow as a definition of the new workspace: validated before and after, new flow
// and step ids, step targets, resources and connections rewritten. `drivers` maps old ids of
// database connections to their driver.
core::Result<core::models::flow::FlowDefinition> convert_flow_record(const schema::FlowRecord& record,
                                                                     std::string_view workspace_id, const IdMap& id_map,
                                                                     const core::StringMap<std::string>& drivers);

}  // namespace remap
}  // namespace ostrel::bus::workspace_bundle
