// The records of the program's identity and diagnostics commands: the identity answer, the
// bundle answer, the page's own log entry, and the bundle request built from the identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/app/build_metadata.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/diag/bundle.hpp"
#include "ostrel/paths/paths.hpp"

namespace ostrel::app {

// `get_app_info`: name, version, distribution, channel, commit (null when none), in this order.
struct AppInfo {
  std::string name;
  std::string version;
  diag::Distribution distribution = diag::Distribution::Standard;
  diag::Channel channel = diag::Channel::Stable;
  std::optional<std::string> commit;

  static AppInfo from(const OstrelAppConfig& config);
};
// The page's interface only.
constexpr auto record_description(std::type_identity<AppInfo>) {
  using R = AppInfo;
  using core::record::field;
  return core::record::describe<R>("AppInfo", core::record::Forms::None, field("name", &R::name),
                                   field("version", &R::version),
                                   field("distribution", &R::distribution).page("string"),
                                   field("channel", &R::channel).page("string"), field("commit", &R::commit));
}
core::json::Value to_json(const AppInfo& info);

// `export_diagnostics_bundle`: bundleDir, manifestPath, as text (invalid UTF-8 replaced).
struct DiagnosticBundleCommandResult {
  std::filesystem::path bundle_dir;
  std::filesystem::path manifest_path;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<DiagnosticBundleCommandResult>) {
  using R = DiagnosticBundleCommandResult;
  using core::record::field;
  return core::record::describe<R>("DiagnosticBundleCommandResult", core::record::Forms::None,
                                   field("bundleDir", &R::bundle_dir).page("string"),
                                   field("manifestPath", &R::manifest_path).page("string"))
      .page_as("DiagnosticBundle");
}
core::json::Value to_json(const DiagnosticBundleCommandResult& result);

// The argument of `frontend_log`: an object (other keys ignored) or an array of the five in
// this order. All five are required; `fields` takes any value, null included.
struct FrontendLogEntry {
  std::string level;
  std::string event;
  std::string module;
  std::string operation;
  core::json::Value fields;
};
core::json::ReadStatus from_json(const core::json::Value& v, FrontendLogEntry& out);

// The logged status of an entry: "error" for exactly the level "error", else "ok".
std::string_view frontend_log_status(const FrontendLogEntry& entry);

// The exporter's request for this identity and these paths.
diag::DiagnosticBundleRequest diagnostic_bundle_request(const OstrelAppConfig& config, paths::OstrelPaths paths);

}  // namespace ostrel::app
