// Command and operation log events, ids, error kinds, path shortening and field cleaning.
#include <algorithm>
#include <string>
#include <vector>

#include "emit.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::diag {

namespace json = core::json;

// The command events share `command_id`, which ties a start line to its end line. The fields only
// view their text; emit copies it into the payload before it returns, so a caller may pass
// temporaries.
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

// The level follows from `status`: "failed" and "error" give Error, any other text gives Info. An
// absent duration is written as 0 and an absent error kind as an empty string, so a reader finds
// the same eight fields on each line.
void log_operation_event(std::string_view event, std::string_view component, std::string_view operation,
                         std::string_view status, std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string_view> error_kind, const json::Value& fields) {
  const LogLevel level = (status == "failed" || status == "error") ? LogLevel::Error : LogLevel::Info;
  // Asked before the fields are cleaned, so a filtered event costs no walk through the JSON. The
  // cleaning runs outside emit and its catch, which is why this function has a try of its own.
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

// An end at or before the start gives 0, which keeps a negative difference from turning into a
// huge unsigned number. Part milliseconds are cut off: 1,999 microseconds count as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

CommandTrace::CommandTrace(std::string_view operation)
    : operation_(operation), command_id_(new_command_id()), start_(std::chrono::steady_clock::now()) {
  log_command_started(operation_, command_id_);
}

// Whichever of completed and failed is called first writes the end line; `done_` makes later calls
// of either do nothing, so a command gets at most one result.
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

// Keeps the last three components, and the root counts as one. "/var/log" has three and stays
// whole; "/home/u/.config/ostrel" has five and becomes "u/.config/ostrel". An empty path gives an
// empty string.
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
    // The pieces were cut at slashes, so "/" can only be the root. Starting the output with it
    // also keeps the next component from getting a second slash.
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

bool is_secret_name(const json::Value& name) { return name.is_string() && redaction::is_secret_name(name.as_string()); }

// A string value: a URL's userinfo and secret query values, then the rules by place (under
// `key`) and by form; JSON text inside is redacted as JSON.
std::string clean_string(std::optional<std::string_view> key, std::string_view text) {
  const bool url = text.find("://") != std::string_view::npos &&
                   std::ranges::none_of(text, [](char c) { return c == ' ' || c == '\n' || c == '"'; });
  std::string out = url ? redaction::redact_url_text(text) : std::string(text);
  // With a key, the text gets the rules for that name and is done. Without one, redact_value works
  // in place on a JSON value, so the text is wrapped first and taken out again after.
  if (key) return redaction::redact_named_value(*key, out);
  json::Value v(std::move(out));
  redaction::redact_value(v);
  return std::move(v.as_string());
}

// A header written as a pair, ["Authorization", "Bearer …"]: what follows a secret's name.
void clean_pair(json::Value& pair) {
  auto& items = pair.as_array();
  if (items.size() < 2 || !items[0].is_string()) return;
  const std::string name = items[0].as_string();
  // Item 0 is the name, so the loop starts at 1: in ["Authorization", "Bearer abc", "x"] both
  // later strings are cleaned under "Authorization".
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].is_string()) items[i] = json::Value(clean_string(name, items[i].as_string()));
  }
}

// A header written as a record, {"key": "Authorization", "value": "Bearer …"} (or "name"):
// the name its value stands under.
std::optional<std::string> record_name(const json::Value& record) {
  if (record.find("value") == nullptr) return std::nullopt;
  // "key" is tried before "name", and one that is not a string is passed over. The name is
  // returned as a copy because sanitize_value moves the record's members out while it still uses
  // it.
  for (std::string_view name_key : {"key", "name"}) {
    if (const json::Value* name = record.find(name_key); name != nullptr && name->is_string()) return name->as_string();
  }
  return std::nullopt;
}

}  // namespace

// Recursive: strings end in clean_string, arrays are rewritten in place and objects are rebuilt
// member by member. `key` is the name the value stands under, or nullopt when it has none.
json::Value sanitize_value(std::optional<std::string_view> key, json::Value value) {
  switch (value.type()) {
    case json::Type::String:
      return json::Value(clean_string(key, value.as_string()));
    case json::Type::Array: {
      // A list under a secret name: each string in it is one.
      const bool secret_list = key && redaction::is_secret_name(*key);
      for (json::Value& item : value.as_array()) {
        // The emptiness test has to come before the look at item 0. The pair is handled here
        // because the recursion would treat its name and its value as unrelated strings.
        if (item.is_array() && !item.as_array().empty() && is_secret_name(item.as_array()[0])) {
          clean_pair(item);
        } else {
          // Passing the key down lets nested lists keep it: under a secret name, both strings of
          // ["a", ["b"]] are cleaned under that name.
          item = sanitize_value(secret_list ? key : std::nullopt, std::move(item));
        }
      }
      return value;
    }
    case json::Type::Object: {
      const std::optional<std::string> row = record_name(value);
      json::Value out = json::Value::object();
      for (json::Member& member : value.as_object()) {
        // For {"key": "Authorization", "value": "Bearer abc"}, `row` is "Authorization", so
        // "Bearer abc" is cleaned under that name and not under "value".
        if (row && member.key == "value") {
          out.insert(member.key, sanitize_value(std::string_view(*row), std::move(member.value)));
        } else if (row && (member.key == "key" || member.key == "name")) {
          // The name is cleaned with no key, so it is not judged as a value standing under "key"
          // or "name".
          out.insert(member.key, sanitize_value(std::nullopt, std::move(member.value)));
        } else {
          out.insert(member.key, sanitize_value(std::string_view(member.key), std::move(member.value)));
        }
      }
      return out;
    }
    default:
      return value;
  }
}

// Writes a line with a single `message` field and no event name. `text` has to live until emit
// returns, since the field only views its string.
void log_warning(std::string_view message) {
  json::Value text{std::string(message)};
  core::redaction::redact_value(text);
  detail::emit(LogLevel::Warn, {{"message", text.as_string()}});
}

}  // namespace ostrel::diag
