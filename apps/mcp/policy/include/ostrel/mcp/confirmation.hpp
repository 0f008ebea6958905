// Payload-bound confirmation. A tool that deletes, overwrites or runs something asks, on the
// first call, for a repeat with confirm=true and the text "<ACTION_CODE>:<fingerprint>",
// where the fingerprint is taken of a payload the tool builds from the call's target and
// arguments. The text is deterministic and stateless: the same payload gives the same text
// in every call and process, and a text obtained for one payload or action confirms no
// other. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/policy.hpp"

namespace ostrel::mcp::confirmation {

// No white space, object members in ascending byte order of their keys, numbers as their
// kept text, strings escaped (\" \\ \b \t \n \f \r, other controls as \u00xx, the rest raw).
std::string canonical_json(const core::json::Value& payload);

// The low 32 bits of the 64-bit FNV-1a hash of canonical_json(payload), as 8 lower-case
// hexadecimal digits.
std::string payload_fingerprint(const core::json::Value& payload);

// action_code + ":" + payload_fingerprint(payload).
std::string expected_confirmation_text(std::string_view action_code, const core::json::Value& payload);

// True when `arguments` (the call's argument value) has confirm exactly true and its
// confirmationText (or, only when that key is absent, confirmation_text) equals the
// expected text byte for byte. A non-string text counts as empty.
bool is_confirmed(const core::json::Value& arguments, std::string_view action_code, const core::json::Value& payload);

// The record of a confirmation-required answer. JSON (to_json): riskLevel, reason,
// confirmationText, confirmationHint and details ({"dryRun":true,"payloadFingerprint",
// "riskCode"}), always all five.
struct ConfirmationRequired {
  std::string risk_level;  // "high"
  std::string reason;
  std::string confirmation_text;
  std::string confirmation_hint;
  core::json::Value details;
};
core::json::Value to_json(const ConfirmationRequired& record);

// Succeeds when the call is confirmed for this action and payload; otherwise the record to
// answer with (the registry's confirmation-required error). Call it after the argument check
// and before changing anything; on failure return the record at once and change nothing.
// The payload must hold everything the action depends on (target ids and the arguments that
// change what happens), or one confirmation would cover different actions.
std::expected<void, ConfirmationRequired> ensure_confirmed(const core::json::Value& arguments,
                                                           std::string_view action_code, std::string_view reason,
                                                           core::json::Value payload);

// ensure_confirmed only when the evaluation's resolved policy is guarded; under any other
// policy it succeeds without looking at the arguments.
std::expected<void, ConfirmationRequired> ensure_confirmed_if_guarded(const policy::ToolPolicyEvaluation& evaluation,
                                                                      const core::json::Value& arguments,
                                                                      std::string_view action_code,
                                                                      std::string_view reason,
                                                                      core::json::Value payload);

}  // namespace ostrel::mcp::confirmation
