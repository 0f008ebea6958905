// Feeds arbitrary text to the window's reading of a page call message, and its result to the
// reply writer: every message reads or gives a rejection text, and every reply script is
// valid UTF-8, whatever bytes the message's strings hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "shell/call_message.hpp"
#include "shell/reply_script.hpp"

namespace json = ostrel::core::json;

namespace {

void require(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = ostrel::desktop::read_call_message(text);
  if (call.error.empty()) {
    require(!call.cmd.empty() && call.args.is_object(), "a message that reads names a command", text);
  }
  require(ostrel::core::text::is_valid_utf8(call.error) || !ostrel::core::text::is_valid_utf8(text),
          "the rejection of a UTF-8 message is UTF-8", text);
  // The raw bytes as a string and as a key, beside what the message held.
  auto value = json::Value::object();
  value[std::string(text)] = std::string(text);
  value["args"] = call.args;
  value["error"] = call.error;
  const std::string script = ostrel::desktop::reply_script(call.id.value_or(1), call.error.empty(), value);
  require(ostrel::core::text::is_valid_utf8(script), "a reply script is UTF-8", script);
  require(ostrel::core::text::is_valid_utf8(ostrel::desktop::message_script(value)), "a message script is UTF-8", text);
  return 0;
}
