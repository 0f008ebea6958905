#include "shell/reply_script.hpp"

#include <cstring>

namespace ostrel::desktop {

namespace json = core::json;

namespace {

// The longest compact text of the value: a string byte escapes to at most six bytes.
std::size_t written_bound(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
    case json::Type::Bool:
      return 5;
    case json::Type::Number:
      return v.number_text().size();
    case json::Type::String:
      return 2 + 6 * v.as_string().size();
    case json::Type::Array: {
      std::size_t n = 2;
      for (const json::Value& item : v.as_array()) n += written_bound(item) + 1;
      return n;
    }
    case json::Type::Object: {
      std::size_t n = 2;
      for (const json::Member& m : v.as_object())
        n += 2 + 6 * std::string_view(m.key).size() + written_bound(m.value) + 2;
      return n;
    }
  }
  return 0;
}

}  // namespace

bool reply_carries_secret(std::string_view command) { return command == "connection_secret_reveal"; }

std::string reply_script(std::int64_t id, bool ok, const json::Value& value) {
  const std::string number = std::to_string(id);
  std::string out;
  out.reserve(96 + number.size() + written_bound(value));
  out += "window.__ostrelIpc({";
  if (!ok) {
    out += "\"error\":";
    json::write(out, value);
    out += ',';
  }
  out += "\"id\":";
  out += number;
  out += ok ? ",\"kind\":\"reply\",\"ok\":true,\"value\":" : ",\"kind\":\"reply\",\"ok\":false";
  if (ok) json::write(out, value);
  out += "});";
  return out;
}

void wipe_text(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

void wipe_strings(json::Value& value) noexcept {
  switch (value.type()) {
    case json::Type::String:
      wipe_text(value.as_string());
      break;
    case json::Type::Array:
      for (json::Value& item : value.as_array()) wipe_strings(item);
      break;
    case json::Type::Object:
      for (json::Member& m : value.as_object()) wipe_strings(m.value);
      break;
    default:
      break;
  }
}

}  // namespace ostrel::desktop
