// Reads arbitrary bytes as a plain bundle text and as decrypted backup payload bytes, and
// checks the bundle and secret rules over what reads.
// Whatever reads must write back, in both layouts, to text that reads to an equal bundle;
// a payload must write back to bytes that decode to an equal payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/plain_bundle.hpp"
#include "workspace_bundle/rules.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle/secret_rules.hpp"

namespace schema = ostrel::bus::workspace_bundle::schema;

namespace {

void check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bundle = ostrel::bus::workspace_bundle::read_plain_bundle(text)) {
    (void)ostrel::bus::workspace_bundle::check_bundle_rules(*bundle);
    for (const std::string& written : {schema::to_pretty_text(*bundle), schema::to_compact_text(*bundle)}) {
      auto back = schema::read_text<schema::WorkspaceBundle>(written);
      check(back.has_value(), "written bundle does not read", written);
      check(*back == *bundle, "written bundle reads differently", written);
    }
  }
  if (auto payload = ostrel::bus::workspace_bundle::decode_backup_payload(std::span(data, size))) {
    (void)ostrel::bus::workspace_bundle::check_secrets(*payload);
    const auto bytes = schema::write_backup_payload(*payload);
    auto back = ostrel::bus::workspace_bundle::decode_backup_payload(bytes);
    const std::string written(bytes.begin(), bytes.end());
    check(back.has_value(), "written payload does not read", written);
    check(*back == *payload, "written payload reads differently", written);
  }
  return 0;
}
