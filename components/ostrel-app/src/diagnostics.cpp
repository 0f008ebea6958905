/*
 * Converts the application's configuration and paths into the records that diagnostics take,
 * writes results as JSON with a fixed member order, and reads log entries sent by the frontend.
 */
#include "ostrel/app/diagnostics.hpp"

#include "ostrel/core/text.hpp"

namespace ostrel::app {

AppInfo AppInfo::from(const OstrelAppConfig& config) {
  // The values are matched by position, so their order must follow the member order of AppInfo.
  return {config.name, config.version, config.distribution, config.channel, config.commit};
}

core::json::Value to_json(const AppInfo& info) {
  core::json::Value out = core::json::Value::ordered_object();
  out.insert("name", info.name);
  out.insert("version", info.version);
  out.insert("distribution", std::string(diag::to_string(info.distribution)));
  out.insert("channel", std::string(diag::to_string(info.channel)));
  // An absent commit is written as null, so the key is present either way.
  out.insert("commit", info.commit ? core::json::Value(*info.commit) : core::json::Value(nullptr));
  return out;
}

core::json::Value to_json(const DiagnosticBundleCommandResult& result) {
  core::json::Value out = core::json::Value::ordered_object();
  // A native path need not be UTF-8; the lossy text may then differ from the real path.
  out.insert("bundleDir", core::text::to_utf8_lossy(result.bundle_dir.native()));
  out.insert("manifestPath", core::text::to_utf8_lossy(result.manifest_path.native()));
  return out;
}

core::json::ReadStatus from_json(const core::json::Value& v, FrontendLogEntry& out) {
  core::json::RecordReader r(v, "FrontendLogEntry", {"level", "event", "module", "operation", "fields"});
  r.required("level", out.level);
  r.required("event", out.event);
  r.required("module", out.module);
  r.required("operation", out.operation);
  r.required("fields", out.fields);
  return r.finish();
}

// Only the exact text "error" counts: "warn" and "Error" both give "ok".
std::string_view frontend_log_status(const FrontendLogEntry& entry) { return entry.level == "error" ? "error" : "ok"; }

diag::DiagnosticBundleRequest diagnostic_bundle_request(const OstrelAppConfig& config, paths::OstrelPaths paths) {
  // The six paths are also matched by position. They can be moved because `paths` is this
  // function's own copy.
  auto request = diag::DiagnosticBundleRequest::unified_dev(
      config.version, {std::move(paths.data_dir), std::move(paths.database_path), std::move(paths.config_dir),
                       std::move(paths.cache_dir), std::move(paths.logs_dir), std::move(paths.diagnostics_dir)});
  request.app_name = config.name;
  request.channel = config.channel;
  request.distribution = config.distribution;
  request.commit = config.commit;
  return request;
}

}  // namespace ostrel::app
