// Reads arbitrary bytes as a plain bundle through the whole parse (sanitizing and the path
// rules included) and previews what reads: neither may crash, and a parsed bundle holds no
// secret reference marker in any scrubbed place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "workspace_bundle/parse.hpp"
#include "workspace_bundle/safety.hpp"

namespace wb = ostrel::bus::workspace_bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bundle = wb::parse(text);
  if (!bundle) return 0;
  for (const auto& saved : bundle->saved_sql) {
    if (saved.sql.find("@ostrel-secret:") != std::string::npos) {
      std::fprintf(stderr, "secret reference kept in saved SQL\n%s\n", saved.sql.c_str());
      std::abort();
    }
  }
  const auto preview = wb::safety::preview(*bundle);
  (void)ostrel::core::json::to_string(wb::to_json(preview));
  return 0;
}
