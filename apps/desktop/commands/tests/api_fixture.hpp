// The API area's commands through the dispatcher: arguments built as JSON values and a saved
// request input in the active workspace.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "harness.hpp"

namespace ostrel::desktop::testing {

using Json = core::json::Value;

inline Json object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out.insert(std::string(key), value);
  return out;
}

inline Json array(std::initializer_list<Json> items) { return Json(core::json::Array(items)); }

class ApiCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ws = active_workspace();
  }
  Answer run(std::string command, std::initializer_list<std::pair<std::string_view, Json>> members) {
    return call_with(std::move(command), object(members));
  }
  // A request input of the active workspace with no headers, query or body.
  Json input(std::string_view method, std::string_view url,
             std::initializer_list<std::pair<std::string_view, Json>> extra = {}) {
    Json in = object({{"workspaceId", ws},
                      {"method", method},
                      {"url", url},
                      {"headers", Json::array()},
                      {"query", Json::array()},
                      {"bodyKind", "none"}});
    for (const auto& [key, value] : extra) in.insert(std::string(key), value);
    return in;
  }
  std::int64_t activity(std::string_view action) {
    return scalar("SELECT COUNT(*) FROM activity_events WHERE action = '" + std::string(action) + "'");
  }
  // The error code and message of a rejected answer, as "CODE: message".
  static std::string error_of(const Answer& a) {
    if (a.ok) return "ok: " + a.text();
    if (a.value.is_string()) return a.value.as_string();
    return a["code"].as_string() + ": " + a["message"].as_string();
  }

  std::string ws;
};

}  // namespace ostrel::desktop::testing
