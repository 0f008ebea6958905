// The script that hands one reply to the page, and the wiping of a reply that carries a
// secret: its value's strings and every script text that held it are overwritten before
// their memory goes back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::desktop {

// True for the commands whose reply value is a secret read from the keychain.
bool reply_carries_secret(std::string_view command);

// `window.__ostrelIpc({"id":…,"kind":"reply","ok":…,"value"|"error":…});`, members in key
// order. Written into one buffer reserved for the longest text the value can give, so no
// partial copy of the value is left behind by a buffer that grew.
std::string reply_script(std::int64_t id, bool ok, const core::json::Value& value);

// Overwrites the text's whole buffer with zeros and empties it (the buffer stays allocated).
void wipe_text(std::string& text) noexcept;
// The same for every string inside the value; object keys are left as they are.
void wipe_strings(core::json::Value& value) noexcept;

}  // namespace ostrel::desktop
