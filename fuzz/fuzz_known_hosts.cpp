// Reads arbitrary bytes as one known_hosts line and as a hashed host field. An accepted line
// has a well-formed fingerprint and, written back as the export writes it, reads to the
// same entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/ssh/host_key.hpp"

namespace host_key = ostrel::ssh::host_key;

namespace {

void check(bool ok, const char* what, std::string_view line) {
  if (ok) return;
  std::fprintf(stderr, "%s\n--- line\n%.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A hashed host field is read whole; only one in OpenSSH's form is matched.
  if (host_key::hashed_host_matches(line, "h", 2222)) check(host_key::is_hashed_host(line), "hashed form", line);
  auto entry = host_key::parse_known_hosts_line(line);
  if (!entry) return 0;
  check(entry->fingerprint.size() == 50 && entry->fingerprint.starts_with("SHA256:"), "fingerprint form", line);
  // The export writes a bare host for port 22, which the parser refuses for a list and
  // reads differently for a host that itself begins with "[".
  if (entry->port == 22 && (entry->host.find(',') != std::string::npos || entry->host.starts_with('['))) return 0;
  const std::string label = entry->port == 22 ? entry->host : "[" + entry->host + "]:" + std::to_string(entry->port);
  const std::string written = label + " " + entry->key_type + " " + entry->key_data;
  auto again = host_key::parse_known_hosts_line(written);
  check(again.has_value(), "written line does not read", written);
  check(*again == *entry, "written line reads differently", written);
  return 0;
}
