// Issued, single-use confirmation texts and the confirmation check.
#include "ostrel/mcp/confirmation.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ostrel::mcp::confirmation {

namespace json = core::json;

// Makes a risky call wait for a text that the caller must send back, and checks that text against
// the action code and payload it was issued for. A first call ends in asked, where the
// process-wide Issuer creates a text that is returned in a ConfirmationRequired. The repeated call
// carries the text in its arguments and ends in check or redeem_at_targets. Payloads are matched
// through their canonical JSON, so both calls must build the same payload. Outstanding texts are
// shared state, and mutex_ is held from the expiry sweep until the entry is no longer needed.
std::string canonical_json(const json::Value& payload) { return json::to_canonical_string(payload); }

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

template <std::size_t N>
void fill_random(std::array<unsigned char, N>& bytes) {
  // The system's secure source; OpenSSL seeds from it and fails only without one.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
}

// Tells three cases apart: nullptr when confirm is not the boolean true, an empty string when it
// is true but no string text came with it, and otherwise the text. Any non-null result is a
// string, so callers use as_string() on it without a further check.
const json::Value* supplied_text(const json::Value& arguments) {
  const json::Value* confirm = arguments.find("confirm");
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool()) return nullptr;
  const json::Value* text = arguments.find("confirmationText");
  // The second spelling is read only when the first key is absent. A confirmationText of another
  // type does not fall back to it and counts as empty.
  if (text == nullptr) text = arguments.find("confirmation_text");
  // Static, so the returned pointer stays valid after the function ends.
  static const json::Value kEmpty = json::Value(std::string());
  return text != nullptr && text->is_string() ? text : &kEmpty;
}

}  // namespace

std::string content_digest(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char b : digest) {
    // High half first: the byte 0x3f gives '3' and then 'f', so 32 bytes make 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Each Issuer draws its own key, so tags from two issuers do not match and a text is of no use
// once its issuer is gone.
Issuer::Issuer() { fill_random(key_); }

Issuer::Tag Issuer::mac(const std::array<unsigned char, 16>& nonce, std::string_view action_code,
                        const std::string& canonical) const {
  // nonce, the action code and a NUL (a code holds none), then the canonical payload.
  std::string message(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  message.append(action_code);
  // Without this separator, code "ab" with payload "c" and code "a" with payload "bc" would give
  // the same message and so the same tag.
  message.push_back('\0');
  message.append(canonical);
  Tag tag{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), tag.data(), &length);
  return tag;
}

// The caller must hold mutex_. An entry whose expiry equals now is dropped too, so a text issued
// at t is accepted strictly before t + kLifetime.
void Issuer::forget_expired(Clock::time_point now) {
  std::erase_if(outstanding_, [&](const auto& item) { return item.second.expires <= now; });
}

std::string Issuer::issue(std::string_view action_code, const json::Value& payload, Clock::time_point now,
                          const json::Value& targets) {
  // Both values are serialised before the lock is taken, which keeps that work out of the time
  // other threads wait.
  const std::string canonical = canonical_json(payload);
  const std::string canonical_targets = canonical_json(targets);
  core::MutexLock lock(mutex_);
  forget_expired(now);
  // Expired entries are already gone here, so a live text is given up only when the live ones
  // alone fill the capacity. The one nearest its expiry goes, and its holder has to ask again.
  if (outstanding_.size() >= kCapacity) {
    auto first = std::min_element(outstanding_.begin(), outstanding_.end(),
                                  [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    outstanding_.erase(first);
  }
  for (;;) {
    Entry entry{};
    // A new nonce on each pass gives the same action and payload another tag. Without it the
    // redraw after a collision would produce the same text again and never end.
    fill_random(entry.nonce);
    entry.tag = mac(entry.nonce, action_code, canonical);
    entry.expires = now + kLifetime;
    entry.targets = canonical_targets;
    std::string text(action_code);
    text.push_back(':');
    // The text shows just the first 4 bytes of the tag: 3f a2 07 c1 under the code "x.y" gives
    // "x.y:3fa207c1". The entry keeps the whole tag, and check compares all of it.
    for (std::size_t i = 0; i < 4; ++i) {
      text.push_back(kHex[entry.tag[i] >> 4]);
      text.push_back(kHex[entry.tag[i] & 0x0f]);
    }
    // Another outstanding text with the same digits: draw again.
    if (outstanding_.emplace(text, entry).second) return text;
  }
}

// Leaves a matching text outstanding, so it can confirm the same payload again until it expires.
// The call still sweeps expired entries and therefore changes the issuer.
bool Issuer::holds(std::string_view text, std::string_view action_code, const json::Value& payload,
                   Clock::time_point now) {
  return check(text, action_code, payload, now, false);
}

// The text is found and removed under one lock, so when two threads redeem the same text only one
// of them gets true.
bool Issuer::redeem(std::string_view text, std::string_view action_code, const json::Value& payload,
                    Clock::time_point now) {
  return check(text, action_code, payload, now, true);
}

// Finds the entry by its text, then recomputes the tag from the stored nonce and this call's
// action and payload. A mismatch returns false but keeps the entry, so the text still works for
// the payload it was issued for. Stored targets are not compared here.
bool Issuer::check(std::string_view text, std::string_view action_code, const json::Value& payload,
                   Clock::time_point now, bool use_up) {
  const std::string canonical = canonical_json(payload);
  core::MutexLock lock(mutex_);
  forget_expired(now);
  auto found = outstanding_.find(text);
  if (found == outstanding_.end()) return false;
  const Tag tag = mac(found->second.nonce, action_code, canonical);
  // CRYPTO_memcmp takes the same time wherever the tags differ, unlike a plain comparison that
  // stops at the first difference.
  if (CRYPTO_memcmp(tag.data(), found->second.tag.data(), tag.size()) != 0) return false;
  if (use_up) outstanding_.erase(found);
  return true;
}

// Works like redeem, but also compares the targets recorded at issue. NotHeld covers an unknown or
// expired text and a different action or payload, and in the mismatch case the entry stays.
Issuer::Outcome Issuer::redeem_at_targets(std::string_view text, std::string_view action_code,
                                          const json::Value& payload, const json::Value& targets,
                                          Clock::time_point now) {
  const std::string canonical = canonical_json(payload);
  const std::string canonical_targets = canonical_json(targets);
  core::MutexLock lock(mutex_);
  forget_expired(now);
  auto found = outstanding_.find(text);
  if (found == outstanding_.end()) return Outcome::NotHeld;
  const Tag tag = mac(found->second.nonce, action_code, canonical);
  if (CRYPTO_memcmp(tag.data(), found->second.tag.data(), tag.size()) != 0) return Outcome::NotHeld;
  // Must be read before the erase, which destroys the entry. The text is spent even when the
  // targets differ, so it cannot be tried again once they change back.
  const bool same = found->second.targets == canonical_targets;
  outstanding_.erase(found);
  return same ? Outcome::Redeemed : Outcome::TargetsChanged;
}

// Issuing and redeeming happen in separate calls, which find each other's texts only because they
// share this object. It is created on first use, and the language makes that creation thread-safe.
Issuer& process_issuer() {
  static Issuer issuer;
  return issuer;
}

// A true answer spends the text, so asking twice with the same arguments gives true and then
// false.
bool is_confirmed(const json::Value& arguments, std::string_view action_code, const json::Value& payload) {
  const json::Value* text = supplied_text(arguments);
  if (text == nullptr || text->as_string().empty()) return false;
  return process_issuer().redeem(text->as_string(), action_code, payload, Issuer::Clock::now());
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

namespace {

// Every call issues another text and takes up a place in the issuer. With the default null
// targets, the text suits the checks that ignore targets; redeem_at_targets would compare against
// that null.
ConfirmationRequired asked(std::string_view action_code, std::string_view reason, const json::Value& payload,
                           const json::Value& targets = json::Value(nullptr)) {
  std::string expected = process_issuer().issue(action_code, payload, Issuer::Clock::now(), targets);
  ConfirmationRequired record;
  record.risk_level = "high";
  record.reason = std::string(reason);
  record.confirmation_hint = fmt::format(
      "Re-run with confirm=true and confirmation_text=\"{}\" to execute. The confirmation text is tied to this "
      "exact request payload.",
      expected);
  record.details = json::Value::object();
  record.details.insert("dryRun", true);
  // The last 8 characters are the tag digits: "x.y:3fa207c1" gives "3fa207c1". They come from a
  // keyed tag over a random nonce, so the same payload shows another value each time.
  record.details.insert("payloadFingerprint", expected.substr(expected.size() - 8));
  record.details.insert("riskCode", std::string(action_code));
  // Moved last, because the hint and the fingerprint above still read it.
  record.confirmation_text = std::move(expected);
  return record;
}

// With spend the text is used up on success; without it the text stays valid. A missing, empty,
// expired or mismatched text all lead to the same answer, a newly issued one.
std::expected<void, ConfirmationRequired> confirmed_or_asked(const json::Value& arguments, std::string_view action_code,
                                                             std::string_view reason, json::Value payload, bool spend) {
  const json::Value* supplied = supplied_text(arguments);
  if (supplied != nullptr && !supplied->as_string().empty()) {
    Issuer& issuer = process_issuer();
    const auto now = Issuer::Clock::now();
    if (spend ? issuer.redeem(supplied->as_string(), action_code, payload, now)
              : issuer.holds(supplied->as_string(), action_code, payload, now))
      return {};
  }
  return std::unexpected(asked(action_code, reason, payload));
}

}  // namespace

// Success requires the payload and the targets both to match those the text was issued for. The
// targets are kept apart from the payload so that a change in them can be reported as its own
// outcome.
std::expected<void, std::variant<ConfirmationRequired, TargetsChanged>> ensure_confirmed_at_targets(
    const json::Value& arguments, std::string_view action_code, std::string_view reason, json::Value payload,
    const json::Value& targets) {
  const json::Value* supplied = supplied_text(arguments);
  if (supplied != nullptr && !supplied->as_string().empty()) {
    switch (process_issuer().redeem_at_targets(supplied->as_string(), action_code, payload, targets,
                                               Issuer::Clock::now())) {
      case Issuer::Outcome::Redeemed:
        return {};
      case Issuer::Outcome::TargetsChanged:
        // No new text is issued here. The old one is already spent, so repeating the call gives
        // NotHeld and then a fresh text tied to the current targets.
        return std::unexpected(TargetsChanged{});
      case Issuer::Outcome::NotHeld:
        break;
    }
  }
  return std::unexpected(asked(action_code, reason, payload, targets));
}

std::expected<void, ConfirmationRequired> ensure_confirmed(const json::Value& arguments, std::string_view action_code,
                                                           std::string_view reason, json::Value payload) {
  return confirmed_or_asked(arguments, action_code, reason, std::move(payload), true);
}

// For a call that checks the same confirmation more than once: the text survives success and ends
// by expiry, by eviction or by a later redeem.
std::expected<void, ConfirmationRequired> ensure_confirmed_keeping_text(const json::Value& arguments,
                                                                        std::string_view action_code,
                                                                        std::string_view reason, json::Value payload) {
  return confirmed_or_asked(arguments, action_code, reason, std::move(payload), false);
}

// Policies other than Guarded pass without a look at the arguments, so this relies on an
// evaluation that already refused what the workspace forbids.
std::expected<void, ConfirmationRequired> ensure_confirmed_if_guarded(const policy::ToolPolicyEvaluation& evaluation,
                                                                      const json::Value& arguments,
                                                                      std::string_view action_code,
                                                                      std::string_view reason, json::Value payload) {
  if (evaluation.resolved_policy != policy::ResolvedPolicy::Guarded) return {};
  return ensure_confirmed(arguments, action_code, reason, std::move(payload));
}

}  // namespace ostrel::mcp::confirmation
