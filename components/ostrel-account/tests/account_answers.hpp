// Answers of the account API for the account tests.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ostrel::account::testing
