// Small bundles for the bundle module's tests, built from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "test_support.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle::testing {

namespace json = core::json;

// A bundle document with empty lists; `members` (a JSON object text) replaces or adds keys.
inline json::Value bundle_value(std::string_view members = "{}") {
  auto base = json::parse(
      R"({"format":"ostrel-workspace","version":2,"workspace":{"id":"w","name":"W","environmentType":"dev"},)"
      R"("variables":[],"environments":[],"environmentVariables":[],"collections":[],"folders":[],"requests":[],)"
      R"("connections":[],"sshTasks":[],"sshSteps":[],"savedSql":[],"flows":[]})");
  auto extra = json::parse(members);
  EXPECT_TRUE(base && extra) << members;
  if (!base || !extra) return json::Value();
  for (auto& member : extra->as_object()) base->insert(member.key, std::move(member.value));
  return std::move(*base);
}

inline schema::WorkspaceBundle bundle_of(std::string_view members = "{}") {
  auto bundle = schema::read_value<schema::WorkspaceBundle>(bundle_value(members));
  EXPECT_TRUE(bundle) << (bundle ? "" : bundle.error().message);
  return bundle ? std::move(*bundle) : schema::WorkspaceBundle{};
}

inline std::string bundle_text(std::string_view members = "{}") { return json::to_string(bundle_value(members)); }

// Record texts with every key; `rest` adds or replaces keys (a JSON object's members).
inline std::string with(std::string_view record, std::string_view rest) {
  auto base = json::parse(record);
  auto extra = json::parse(rest);
  EXPECT_TRUE(base && extra) << rest;
  if (!base || !extra) return {};
  for (auto& member : extra->as_object()) base->insert(member.key, std::move(member.value));
  return json::to_string(*base);
}

inline constexpr std::string_view kRequest =
    R"({"id":"r1","collectionId":"c1","parentFolderId":null,"name":"R","sortOrder":0,"authJson":"{\"type\":\"none\"}",)"
    R"("method":"GET","url":"https://api.test/a","headers":[],"query":[],"body":null,"bodyKind":"none",)"
    R"("settingsJson":"{\"timeoutMs\":null}","preRequestScript":null,"postResponseScript":null,"scriptSchemaVersion":1})";
inline constexpr std::string_view kSshConnection =
    R"({"id":"k1","connectionType":"ssh","name":"Key box","host":"h.test","port":22,)"
    R"("config":{"kind":"ssh","username":"u","authMethod":"private-key"}})";
inline constexpr std::string_view kSqliteConnection =
    R"({"id":"d1","connectionType":"database","name":"Lite","host":"h.test","port":5432,)"
    R"("config":{"kind":"database","driver":"sqlite","databaseName":"main","username":"u","sslMode":"disable",)"
    R"("readOnly":false}})";
inline constexpr std::string_view kStep =
    R"({"id":"s1","taskId":"t1","name":"Push","stepType":"upload","position":0,"enabled":true,"configVersion":1,)"
    R"("configJson":{"localPath":"/home/u/f","remotePath":"/tmp/f"}})";

inline std::string message_of(const core::Status& s) { return s ? std::string("ok") : s.error().message(); }
template <class T>
std::string message_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace ostrel::bus::workspace_bundle::testing
