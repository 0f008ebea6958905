// Answers of the account API for the account tests, and the options of a client of it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/account/client.hpp"
#include "scripted_http_server.hpp"

namespace ostrel::account::testing {

using ostrel::testing::Scripted;
using ostrel::testing::ScriptedServer;

// Answers of the account API.
inline const std::string kToken(43, 'T');

inline std::string profile_json(std::string_view avatar = "null") {
  return std::string(R"({"id":"acc-1","email":"a@example.test","avatarUrl":)") + std::string(avatar) +
         R"(,"devices":[{"id":"d1","name":"Laptop","platform":"linux","revoked":false}]})";
}

inline std::string session_json(const std::string& token = kToken,
                                std::string_view expires_at = "2099-01-01T00:00:00Z") {
  return R"({"sessionToken":")" + token + R"(","expiresAt":")" + std::string(expires_at) + R"(","account":)" +
         profile_json() + "}";
}

inline std::string error_json(std::string_view code, bool with_request_id = true) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":"m")" +
         (with_request_id ? R"(,"requestId":"r-1")" : "") + "}}";
}

// Options of a client of the scripted API on loopback: no wait between attempts; each wait
// asked for is noted in `waits` when given.
inline AccountClientOptions loopback_options(std::vector<int>* waits = nullptr) {
  AccountClientOptions options;
  options.allow_loopback_http = true;
  options.sleep = [waits](std::chrono::seconds s) {
    if (waits != nullptr) waits->push_back(static_cast<int>(s.count()));
    return true;
  };
  return options;
}

}  // namespace ostrel::account::testing

namespace ostrel::account {

using testing::error_json;
using testing::kToken;
using testing::loopback_options;
using testing::profile_json;
using testing::Scripted;
using testing::ScriptedServer;
using testing::session_json;

}  // namespace ostrel::account
