// Payload-bound confirmation. A tool that deletes, overwrites or runs something asks, on the
// first call, for a repeat with confirm=true and the text "<ACTION_CODE>:<8 hex digits>". The
// server issues the text: the digits are a keyed MAC (HMAC-SHA256 under a random key that
// lives only in this process) of a fresh nonce, the action code and the canonical payload the
// tool builds from the call's target and arguments. A text confirms one call only, of the same
// action and payload, within 10 minutes of being issued; a client cannot compute one, and one
// text never confirms a second call. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/thread_annotations.hpp"
#include "ostrel/mcp/policy.hpp"

namespace ostrel::mcp::confirmation {

// No white space, object members in ascending byte order of their keys, numbers as their
// kept text, strings escaped (\" \\ \b \t \n \f \r, other controls as \u00xx, the rest raw).
std::string canonical_json(const core::json::Value& payload);

// The SHA-256 digest of `bytes` as 64 lower-case hex digits: what a payload holds of content
// that the call writes, so a confirmation covers those exact bytes.
std::string content_digest(std::string_view bytes);

// The issued, not yet used confirmation texts of one process and the key they are made with.
class Issuer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(10);
  // Texts kept at most; issuing one more forgets the one that expires first.
  static constexpr std::size_t kCapacity = 1024;

  // A new random key.
  Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // A new text for this action and payload, valid until now + kLifetime: action_code + ":" +
  // 8 lower-case hex digits, different from every other outstanding text. `targets` (what the
  // call will reach) is kept with the text, here only.
  std::string issue(std::string_view action_code, const core::json::Value& payload, Clock::time_point now,
                    const core::json::Value& targets = core::json::Value(nullptr));

  // True when `text` was issued for this action and payload, has not expired and was not used;
  // the text is then used up. A text presented with another action or payload stays as it was.
  // As redeem, but a valid text stays valid (not used up).
  bool holds(std::string_view text, std::string_view action_code, const core::json::Value& payload,
             Clock::time_point now);

  bool redeem(std::string_view text, std::string_view action_code, const core::json::Value& payload,
              Clock::time_point now);

  // As redeem, for a text issued with targets: Redeemed when they equal `targets`;
  // TargetsChanged when the text holds for this action and payload but was issued with other
  // targets (it is then used up as well); NotHeld otherwise (the text stays as it was).
  enum class Outcome : std::uint8_t { NotHeld, Redeemed, TargetsChanged };
  Outcome redeem_at_targets(std::string_view text, std::string_view action_code, const core::json::Value& payload,
                            const core::json::Value& targets, Clock::time_point now);

 private:
  using Tag = std::array<unsigned char, 32>;
  struct Entry {
    std::array<unsigned char, 16> nonce;
    Tag tag;
    Clock::time_point expires;
    std::string targets;  // canonical JSON of the targets it was issued with
  };
  Tag mac(const std::array<unsigned char, 16>& nonce, std::string_view action_code, const std::string& canonical) const;
  void forget_expired(Clock::time_point now) OSTREL_REQUIRES(mutex_);
  // Whether the text is outstanding for this action and payload; `use_up` ends it when so.
  bool check(std::string_view text, std::string_view action_code, const core::json::Value& payload,
             Clock::time_point now, bool use_up);

  std::array<unsigned char, 32> key_{};
  core::Mutex mutex_;
  std::map<std::string, Entry, std::less<>> outstanding_ OSTREL_GUARDED_BY(mutex_);
};

// The issuer of this process (its key is made on first use).
Issuer& process_issuer();

// True when `arguments` (the call's argument value) has confirm exactly true and its
// confirmationText (or, only when that key is absent, confirmation_text) is a text the
// process issued for this action and payload, unused and not expired; the text is then used
// up. A non-string text counts as empty.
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

// Succeeds when the call is confirmed for this action and payload (is_confirmed, so the text
// is used up); otherwise the record to answer with (the registry's confirmation-required
// error), holding a newly issued text. Call it after the argument check and before changing
// anything; on failure return the record at once and change nothing.
// The payload must hold everything the action depends on (target ids and the arguments that
// change what happens), or one confirmation would cover different actions.
std::expected<void, ConfirmationRequired> ensure_confirmed(const core::json::Value& arguments,
                                                           std::string_view action_code, std::string_view reason,
                                                           core::json::Value payload);

// As ensure_confirmed, but a valid text is not used up: for a dry run, whose text then also
// serves the real run of the same request.
std::expected<void, ConfirmationRequired> ensure_confirmed_keeping_text(const core::json::Value& arguments,
                                                                        std::string_view action_code,
                                                                        std::string_view reason,
                                                                        core::json::Value payload);

// A call confirmed for this action and payload was asked while the things it reaches
// (`targets`) were others: the confirmed text is used up and the call must be refused.
struct TargetsChanged {};

// As ensure_confirmed, for a call that reaches saved connections: `targets` (what each of
// them reaches now: connection id -> connection_target, null for one not found) is kept with
// the issued text rather than put in the payload. A valid text for this action and payload
// confirms the call when the targets are what they were at the question, and gives
// TargetsChanged when they changed since (a row changed by the desktop or sync, or by the
// agent itself); otherwise the record to answer with. On success the targets are those the
// question was asked for: the run is then held to them.
std::expected<void, std::variant<ConfirmationRequired, TargetsChanged>> ensure_confirmed_at_targets(
    const core::json::Value& arguments, std::string_view action_code, std::string_view reason,
    core::json::Value payload, const core::json::Value& targets);

// ensure_confirmed only when the evaluation's resolved policy is guarded; under any other
// policy it succeeds without looking at the arguments.
std::expected<void, ConfirmationRequired> ensure_confirmed_if_guarded(const policy::ToolPolicyEvaluation& evaluation,
                                                                      const core::json::Value& arguments,
                                                                      std::string_view action_code,
                                                                      std::string_view reason,
                                                                      core::json::Value payload);

}  // namespace ostrel::mcp::confirmation
