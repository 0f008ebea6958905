// Step configurations, placeholders, input substitution and secret redaction.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "engine_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh::task {

using core::json::Object;
using core::json::Value;

namespace {

constexpr std::string_view kCommand = "command";
constexpr std::string_view kUpload = "upload";
constexpr std::string_view kDownload = "download";

AppError unsupported_type(std::string_view type) {
  return AppError::validation(fmt::format("unsupported SSH task step type: {}", type));
}

Status check_version(std::string_view type, std::int64_t version) {
  if (version != 1)
    return fail(AppError::validation(fmt::format("unsupported SSH task {} config version: {}", type, version)));
  return {};
}

template <class T>
Result<T> read_config(std::string_view type, std::string_view label, std::int64_t version, const Value& value) {
  OSTREL_TRY(check_version(type, version));
  T out;
  if (auto read = from_json(value, out); !read) {
    return fail(AppError::validation(fmt::format("invalid {} step config: {}", label, read.error().message)));
  }
  return out;
}

bool is_transfer(std::string_view type) { return type == kUpload || type == kDownload; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool has_control(std::string_view s, bool allow_whitespace_controls) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core::text::decode_front(s.substr(i));
    i += d.length;
    const char32_t c = d.ch;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control) continue;
    if (allow_whitespace_controls && (c == U'\t' || c == U'\n' || c == U'\r')) continue;
    return true;
  }
  return false;
}

Result<const Object*> step_object(const SshTaskStep& step) {
  if (!step.config_json.is_object()) {
    return fail(AppError::validation(fmt::format("SSH task step '{}' config must be a JSON object", step.name)));
  }
  return &step.config_json.as_object();
}

AppError not_a_string(const SshTaskStep& step, std::string_view field) {
  return AppError::validation(fmt::format("SSH task step '{}' field '{}' must be a string", step.name, field));
}

}  // namespace

Result<std::vector<std::string_view>> fields_for_type(std::string_view step_type) {
  if (step_type == kCommand) return std::vector<std::string_view>{"command", "workingDirectory"};
  if (step_type == kUpload) return std::vector<std::string_view>{"localPath", "remotePath"};
  if (step_type == kDownload) return std::vector<std::string_view>{"remotePath", "localPath"};
  return fail(unsupported_type(step_type));
}

bool valid_variable_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Result<std::vector<std::string>> scan_placeholders(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) return names;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(AppError::validation("unterminated SSH task placeholder"));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!valid_variable_name(name)) {
      return fail(AppError::validation(fmt::format("invalid SSH task placeholder: {{{{{}}}}}", name)));
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    pos = close + 2;
  }
}

Result<Object> step_config_object(const Value& value) {
  if (!value.is_object()) return fail(AppError::validation("SSH task step config must be a JSON object"));
  const auto& object = value.as_object();
  for (std::string_view key : {"version", "configVersion", "config_version"}) {
    if (object.contains(key)) {
      return fail(
          AppError::validation("SSH task step config version must be stored in config_version, not config_json"));
    }
  }
  return object;
}

Result<SshTaskCommandConfig> parse_command_config(std::int64_t version, const Value& value) {
  return read_config<SshTaskCommandConfig>(kCommand, "Command", version, value);
}
Result<SshTaskUploadConfig> parse_upload_config(std::int64_t version, const Value& value) {
  return read_config<SshTaskUploadConfig>(kUpload, "Upload", version, value);
}
Result<SshTaskDownloadConfig> parse_download_config(std::int64_t version, const Value& value) {
  return read_config<SshTaskDownloadConfig>(kDownload, "Download", version, value);
}

Result<std::string> validate_task_command(std::string_view command) {
  const std::string_view trimmed = core::text::trim(command);
  if (trimmed.empty()) return fail(AppError::validation("Command step requires a command"));
  if (core::text::char_count(trimmed) > 4096) {
    return fail(AppError::validation("ssh task command must be 4096 characters or fewer"));
  }
  if (has_control(trimmed, true)) {
    return fail(
        AppError::validation("ssh task command cannot contain control characters other than newlines and tabs"));
  }
  return std::string(trimmed);
}

Status validate_transfer_paths(std::string_view local_path, std::string_view remote_path) {
  const auto local = core::text::trim(local_path);
  const auto remote = core::text::trim(remote_path);
  if (local.empty() || remote.empty()) return fail(AppError::validation("Upload and Download paths cannot be empty"));
  OSTREL_TRY(scan_placeholders(local));
  OSTREL_TRY(scan_placeholders(remote));
  return {};
}

Result<Value> normalized_step_config(std::string_view step_type, std::int64_t version, const Value& value) {
  OSTREL_TRY(step_config_object(value));
  Value out;
  if (step_type == kCommand) {
    OSTREL_TRY_ASSIGN(auto config, parse_command_config(version, value));
    OSTREL_TRY(validate_task_command(config.command));
    if (!config.working_directory.empty() && has_control(config.working_directory, false)) {
      return fail(AppError::validation("Command workingDirectory cannot contain control characters"));
    }
    if (config.timeout_seconds < 1 || config.timeout_seconds > 3600) {
      return fail(AppError::validation("Command timeoutSeconds must be between 1 and 3600"));
    }
    out = to_json(config);
  } else if (step_type == kUpload) {
    OSTREL_TRY_ASSIGN(auto config, parse_upload_config(version, value));
    OSTREL_TRY(validate_transfer_paths(config.local_path, config.remote_path));
    out = to_json(config);
  } else if (step_type == kDownload) {
    OSTREL_TRY_ASSIGN(auto config, parse_download_config(version, value));
    OSTREL_TRY(validate_transfer_paths(config.local_path, config.remote_path));
    out = to_json(config);
  } else {
    return fail(unsupported_type(step_type));
  }
  for (const auto& member : out.as_object()) {
    if (member.value.is_string()) OSTREL_TRY(scan_placeholders(member.value.as_string()));
  }
  return out;
}

Status validate_step_config(std::string_view step_type, std::int64_t version, const Value& value) {
  OSTREL_TRY_ASSIGN(auto object, step_config_object(value));
  std::vector<std::string_view> allowed;
  if (step_type == kCommand) {
    allowed = {"command", "workingDirectory", "timeoutSeconds", "continueOnError"};
  } else if (is_transfer(step_type)) {
    allowed = {"localPath", "remotePath", "overwrite"};
  } else {
    return fail(unsupported_type(step_type));
  }
  std::set<std::string_view> keys;
  for (const auto& member : object) keys.insert(member.key);
  for (std::string_view key : keys) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(AppError::validation(fmt::format("unsupported SSH task {} config field: {}", step_type, key)));
    }
  }
  OSTREL_TRY(normalized_step_config(step_type, version, value));
  return {};
}

std::string canonical_local_path_placeholder(std::string_view step_id) {
  std::string out = "{{local_path_";
  for (unsigned char c : step_id) out += fmt::format("{:02x}", c);
  out += "}}";
  return out;
}

bool is_canonical_local_path_placeholder(std::string_view step_id, std::string_view text) {
  return text == "{{local_path}}" || text == canonical_local_path_placeholder(step_id);
}

Result<Value> canonical_step_config(std::string_view step_id, std::string_view step_type, std::int64_t version,
                                    const Value& value) {
  OSTREL_TRY_ASSIGN(Value n, normalized_step_config(step_type, version, value));
  if (!is_transfer(step_type)) return n;
  Value* local = n.as_object().find("localPath");
  const std::string_view p = core::text::trim(local->as_string());
  bool replace = p.empty() || p.front() == '/' || p.front() == '\\' || (p.size() >= 2 && p[1] == ':');
  if (!replace) {
    OSTREL_TRY_ASSIGN(auto names, scan_placeholders(p));
    replace = names.empty();
  }
  if (replace) *local = Value(canonical_local_path_placeholder(step_id));
  return n;
}

Result<Value> restore_device_local_step_config(std::string_view step_id, std::string_view incoming_type,
                                               std::int64_t incoming_version, const Value& incoming,
                                               std::string_view existing_type, std::int64_t existing_version,
                                               const Value& existing) {
  OSTREL_TRY_ASSIGN(Value n, normalized_step_config(incoming_type, incoming_version, incoming));
  if (!is_transfer(incoming_type) || !is_transfer(existing_type)) return n;
  Value* local = n.as_object().find("localPath");
  if (!is_canonical_local_path_placeholder(step_id, local->as_string())) return n;
  OSTREL_TRY_ASSIGN(Value e, normalized_step_config(existing_type, existing_version, existing));
  const std::string& existing_local = e.as_object().find("localPath")->as_string();
  if (!is_canonical_local_path_placeholder(step_id, existing_local)) *local = Value(existing_local);
  return n;
}

Result<std::vector<std::string>> detected_inputs(const std::vector<SshTaskStep>& steps) {
  std::vector<std::string> names;
  for (const auto& step : steps) {
    OSTREL_TRY_ASSIGN(auto fields, fields_for_type(step.step_type));
    OSTREL_TRY_ASSIGN(const Object* object, step_object(step));
    for (std::string_view field : fields) {
      const Value* v = object->find(field);
      if (v == nullptr) continue;
      if (!v->is_string()) return fail(not_a_string(step, field));
      OSTREL_TRY_ASSIGN(auto found, scan_placeholders(v->as_string()));
      for (auto& name : found) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
    }
  }
  return names;
}

Result<std::vector<std::string>> detected_task_inputs(const std::vector<SshTaskStep>& steps) {
  std::vector<SshTaskStep> enabled;
  for (const auto& step : steps) {
    if (step.enabled) enabled.push_back(step);
  }
  return detected_inputs(enabled);
}

Result<std::string> replace_placeholders(std::string_view text, const std::map<std::string, std::string>& inputs) {
  OSTREL_TRY_ASSIGN(auto names, scan_placeholders(text));
  for (const auto& name : names) {
    if (!inputs.contains(name)) return fail(AppError::validation(fmt::format("missing SSH task input: {}", name)));
  }
  // One pass over the template: an inserted value is never read again, so a value holding
  // "{{other}}" stays that text.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    out.append(text.substr(pos, open - pos));
    out.append(inputs.find(std::string(text.substr(open + 2, close - open - 2)))->second);
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::vector<SshTaskStep>> resolve_enabled_steps(const std::vector<SshTaskStep>& steps,
                                                       const std::map<std::string, std::string>& inputs,
                                                       InputSubstitution substitution) {
  std::vector<SshTaskStep> kept;
  for (const auto& step : steps) {
    if (step.enabled) kept.push_back(step);
  }
  OSTREL_TRY_ASSIGN(auto names, detected_inputs(kept));
  std::vector<std::string> missing;
  for (const auto& name : names) {
    auto it = inputs.find(name);
    if (it == inputs.end() || core::text::is_blank(it->second)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return fail(AppError::validation(fmt::format("missing SSH task inputs: {}", fmt::join(missing, ", "))));
  }
  std::map<std::string, std::string> quoted;
  if (substitution == InputSubstitution::ShellQuoted) {
    for (const auto& [name, value] : inputs) quoted.emplace(name, shell_quote(value));
  }
  for (auto& step : kept) {
    OSTREL_TRY_ASSIGN(auto fields, fields_for_type(step.step_type));
    OSTREL_TRY(step_object(step));
    for (std::string_view field : fields) {
      Value* v = step.config_json.as_object().find(field);
      if (v == nullptr) continue;
      if (!v->is_string()) return fail(not_a_string(step, field));
      const bool quote =
          substitution == InputSubstitution::ShellQuoted && step.step_type == kCommand && field == "command";
      OSTREL_TRY_ASSIGN(std::string replaced, replace_placeholders(v->as_string(), quote ? quoted : inputs));
      *v = Value(std::move(replaced));
    }
  }
  return kept;
}

Result<std::vector<std::string>> task_secret_values(const std::map<std::string, std::string>& inputs,
                                                    const std::vector<std::string>& names) {
  std::vector<std::string> values;
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) {
      return fail(AppError::validation("SSH task secret input names cannot contain duplicates"));
    }
    auto it = inputs.find(name);
    if (!valid_variable_name(name) || it == inputs.end()) {
      return fail(AppError::validation(fmt::format("SSH task secret input name is not present in inputs: {}", name)));
    }
    if (it->second.empty()) continue;
    // The forms the value takes in a command line too: quoted as one word, and escaped
    // inside a quoted working directory. Without a quote in it both contain the value.
    std::vector<std::string> forms{it->second};
    if (it->second.find('\'') != std::string::npos) {
      std::string quoted = shell_quote(it->second);
      forms.push_back(quoted.substr(1, quoted.size() - 2));
      forms.push_back(std::move(quoted));
    }
    for (auto& form : forms) {
      if (std::find(values.begin(), values.end(), form) == values.end()) values.push_back(std::move(form));
    }
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return values;
}

std::string redact_task_secret_values(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const auto& value : values) {
    if (!value.empty()) replace_all(out, value, "<redacted>");
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace ostrel::ssh::task
