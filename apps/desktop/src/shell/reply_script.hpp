// The scripts that hand one message to the page, and the wiping of a reply that carries a
// secret: its value's strings and every script text that held it are overwritten before
// their memory goes back.
//
// Every script is valid UTF-8 (bytes that are not become U+FFFD, in strings and keys alike:
// a script WebKit cannot decode runs not at all) and its own statement that catches what the
// page's handler throws, so that scripts joined into one evaluation never stop each other.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::desktop {

// True for the commands whose reply value is a secret read from the keychain.
bool reply_carries_secret(std::string_view command);

// `try{window.__ostrelIpc({"id":…,"kind":"reply","ok":…,"value"|"error":…});}catch(e){…}`,
// members in key order. Written into one buffer reserved for the longest text the value can
// give, so no partial copy of the value is left behind by a buffer that grew; a value that
// is not valid UTF-8 is written from a mended copy, wiped afterwards.
std::string reply_script(std::int64_t id, bool ok, const core::json::Value& value);

// The same statement for a channel message or an event: `message` is the whole object.
std::string message_script(const core::json::Value& message);

// True when every string and key inside the value is valid UTF-8.
bool is_valid_utf8_value(const core::json::Value& value) noexcept;
// Replaces each ill-formed part of every string and key with U+FFFD; the texts replaced are
// wiped first.
void mend_utf8(core::json::Value& value);

// Overwrites the text's whole buffer with zeros and empties it (the buffer stays allocated).
void wipe_text(std::string& text) noexcept;
// The same for every string inside the value; object keys are left as they are.
void wipe_strings(core::json::Value& value) noexcept;

}  // namespace ostrel::desktop
