// Payload-bound confirmation texts and the confirmation check.
#include "ostrel/mcp/confirmation.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ostrel::mcp::confirmation {

namespace json = core::json;

std::string canonical_json(const json::Value& payload) { return json::to_canonical_string(payload); }

std::string payload_fingerprint(const json::Value& payload) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : canonical_json(payload)) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash));
}

std::string expected_confirmation_text(std::string_view action_code, const json::Value& payload) {
  return fmt::format("{}:{}", action_code, payload_fingerprint(payload));
}

namespace {

bool matches_expected(const json::Value& arguments, std::string_view expected) {
  const json::Value* confirm = arguments.find("confirm");
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool()) return false;
  const json::Value* text = arguments.find("confirmationText");
  if (text == nullptr) text = arguments.find("confirmation_text");
  std::string_view supplied = text != nullptr && text->is_string() ? std::string_view(text->as_string()) : "";
  return supplied == expected;
}

}  // namespace

bool is_confirmed(const json::Value& arguments, std::string_view action_code, const json::Value& payload) {
  const json::Value* confirm = arguments.find("confirm");
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool()) return false;
  return matches_expected(arguments, expected_confirmation_text(action_code, payload));
}

json::Value to_json(const ConfirmationRequired& record) {
  json::Value out = json::Value::object();
  out.insert("confirmationHint", record.confirmation_hint);
  out.insert("confirmationText", record.confirmation_text);
  out.insert("details", record.details);
  out.insert("reason", record.reason);
  out.insert("riskLevel", record.risk_level);
  return out;
}

std::expected<void, ConfirmationRequired> ensure_confirmed(const json::Value& arguments, std::string_view action_code,
                                                           std::string_view reason, json::Value payload) {
  std::string fingerprint = payload_fingerprint(payload);
  std::string expected = fmt::format("{}:{}", action_code, fingerprint);
  if (matches_expected(arguments, expected)) return {};
  ConfirmationRequired record;
  record.risk_level = "high";
  record.reason = std::string(reason);
  record.confirmation_hint = fmt::format(
      "Re-run with confirm=true and confirmation_text=\"{}\" to execute. The confirmation text is tied to this "
      "exact request payload.",
      expected);
  record.confirmation_text = std::move(expected);
  record.details = json::Value::object();
  record.details.insert("dryRun", true);
  record.details.insert("payloadFingerprint", std::move(fingerprint));
  record.details.insert("riskCode", std::string(action_code));
  return std::unexpected(std::move(record));
}

std::expected<void, ConfirmationRequired> ensure_confirmed_if_guarded(const policy::ToolPolicyEvaluation& evaluation,
                                                                      const json::Value& arguments,
                                                                      std::string_view action_code,
                                                                      std::string_view reason, json::Value payload) {
  if (evaluation.resolved_policy != policy::ResolvedPolicy::Guarded) return {};
  return ensure_confirmed(arguments, action_code, reason, std::move(payload));
}

}  // namespace ostrel::mcp::confirmation
