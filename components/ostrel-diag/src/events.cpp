// Command and operation log events, ids, error kinds, path shortening and field cleaning.
#include <string>
#include <vector>

#include "emit.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::diag {

namespace json = core::json;

void log_command_started(std::string_view operation, std::string_view command_id) {
  detail::emit(LogLevel::Info, {
                                   {"event", "command_started"},
                                   {"module", "command_bus"},
                                   {"operation", operation},
                                   {"command_id", command_id},
                                   {"status", "started"},
                                   {"distribution", detail::current_distribution()},
                               });
}

void log_command_completed(std::string_view operation, std::string_view command_id, std::uint64_t duration_ms) {
  detail::emit(LogLevel::Info, {
                                   {"event", "command_completed"},
                                   {"module", "command_bus"},
                                   {"operation", operation},
                                   {"command_id", command_id},
                                   {"duration_ms", duration_ms},
                                   {"status", "ok"},
                                   {"distribution", detail::current_distribution()},
                               });
}

void log_command_failed(std::string_view operation, std::string_view command_id, std::uint64_t duration_ms,
                        std::string_view error_kind) {
  detail::emit(LogLevel::Error, {
                                    {"event", "command_failed"},
                                    {"module", "command_bus"},
                                    {"operation", operation},
                                    {"command_id", command_id},
                                    {"duration_ms", duration_ms},
                                    {"status", "error"},
                                    {"error_kind", error_kind},
                                    {"distribution", detail::current_distribution()},
                                });
}

void log_operation_event(std::string_view event, std::string_view component, std::string_view operation,
                         std::string_view status, std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string_view> error_kind, const json::Value& fields) {
  const LogLevel level = (status == "failed" || status == "error") ? LogLevel::Error : LogLevel::Info;
  if (!detail::enabled(level)) return;
  try {
    std::string cleaned = json::to_string(sanitize_value(fields));
    detail::emit(level, {
                            {"event", event},
                            {"module", component},
                            {"operation", operation},
                            {"duration_ms", duration_ms.value_or(0)},
                            {"status", status},
                            {"error_kind", error_kind.value_or("")},
                            {"distribution", detail::current_distribution()},
                            {"fields", cleaned},
                        });
  } catch (...) {
    // An event that cannot be written is lost.
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

CommandTrace::CommandTrace(std::string_view operation)
    : operation_(operation), command_id_(new_command_id()), start_(std::chrono::steady_clock::now()) {
  log_command_started(operation_, command_id_);
}

void CommandTrace::completed() {
  if (done_) return;
  done_ = true;
  log_command_completed(operation_, command_id_, elapsed_ms(start_, std::chrono::steady_clock::now()));
}

void CommandTrace::failed(const core::AppError& error) {
  if (done_) return;
  done_ = true;
  log_command_failed(operation_, command_id_, elapsed_ms(start_, std::chrono::steady_clock::now()),
                     app_error_kind(error));
}

std::string new_command_id() { return "cmd_" + core::id::new_uuid_v4(); }

std::string new_request_id() { return "req_" + core::id::new_uuid_v4(); }

std::string app_error_kind(const core::AppError& error) { return std::string(error.code()); }

std::string safe_path_display(const std::filesystem::path& path) {
  // Components as a path walker sees them: a root, a leading ".", names and ".."; other
  // "." components, repeated slashes and a trailing slash vanish.
  const std::string& s = path.native();
  std::vector<std::string> components;
  if (!s.empty() && s.front() == '/') components.emplace_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    std::string_view piece(s.data() + start, slash - start);
    if (!piece.empty()) {
      if (piece != ".")
        components.push_back(core::text::to_utf8_lossy(piece));
      else if (start == 0)
        components.emplace_back(".");
    }
    start = slash + 1;
  }
  std::size_t from = components.size() > 3 ? components.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < components.size(); ++i) {
    if (components[i] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += components[i];
  }
  return out;
}

json::Value sanitize_value(const json::Value& value) { return sanitize_value(std::nullopt, value); }

namespace {

namespace redaction = core::redaction;

bool is_secret_name(const json::Value& name) {
  return name.is_string() && redaction::is_sensitive_log_field(name.as_string());
}

// A header written as a pair, ["Authorization", "Bearer …"]: what follows a secret's name.
void hide_pair_value(json::Value& pair) {
  auto& items = pair.as_array();
  if (items.size() < 2 || !is_secret_name(items[0])) return;
  for (std::size_t i = 1; i < items.size(); ++i) items[i] = json::Value(std::string(redaction::kRedacted));
}

// A header written as a record, {"key": "Authorization", "value": "Bearer …"} (or "name"):
// the value of a secret's name.
bool names_a_secret(const json::Value& record) {
  for (std::string_view name_key : {"key", "name"}) {
    if (const json::Value* name = record.find(name_key); name != nullptr && is_secret_name(*name)) return true;
  }
  return false;
}

}  // namespace

json::Value sanitize_value(std::optional<std::string_view> key, json::Value value) {
  if (key && redaction::is_sensitive_log_field(*key)) return json::Value(std::string(redaction::kRedacted));
  switch (value.type()) {
    case json::Type::String:
      return json::Value(redaction::redact_secrets_in_text(
          redaction::redact_connection_string(redaction::redact_url_query(value.as_string()))));
    case json::Type::Array:
      for (json::Value& item : value.as_array()) {
        if (item.is_array()) hide_pair_value(item);
        item = sanitize_value(std::nullopt, std::move(item));
      }
      return value;
    case json::Type::Object: {
      const bool secret_record = names_a_secret(value);
      json::Value out = json::Value::object();
      for (json::Member& member : value.as_object()) {
        if (secret_record && member.key == "value")
          out.insert(member.key, json::Value(std::string(redaction::kRedacted)));
        else
          out.insert(member.key, sanitize_value(std::string_view(member.key), std::move(member.value)));
      }
      return out;
    }
    default:
      return value;
  }
}

void log_warning(std::string_view message) {
  detail::emit(LogLevel::Warn, {{"message", core::redaction::redact_secrets_in_text(message)}});
}

}  // namespace ostrel::diag
