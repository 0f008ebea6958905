/*
 * Converts between known_hosts text and the rows of the host key store. Import walks the text line
 * by line, settles any leading marker, splits a list of names into one synthetic line per name,
 * and parses each through the host_key helpers. The entries that pass its checks are inserted
 * inside one transaction, so nothing is kept unless the final commit succeeds. Lines and names it
 * turns down are reported with their line number and do not stop the import. Export runs the other
 * way, writing revoked rows first, then trusted ones, in a form that import can read back.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "host_key_internal.hpp"
#include "ostrel/core/glob.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/host_key.hpp"

namespace ostrel::ssh {

namespace host_key {
namespace {

// Fields are views into the caller's text, so that text must outlive them. A start of npos means
// the scan is between fields; runs of white space therefore yield no empty fields, and " a  b"
// gives "a" and "b".
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    auto d = core::text::decode_front(line.substr(i));
    const bool space = core::text::is_white_space(d.ch);
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Advances by a whole decoded character, so a multi-byte one is never split. The loop relies
    // on the length being at least 1.
    i += d.length;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// The ssh- and ecdsa- families pass by prefix, so ssh-ed25519 needs no entry of its own; the two
// sk- names must match in full. Case matters throughout.
bool is_key_type(std::string_view t) {
  return t.starts_with("ssh-") || t.starts_with("ecdsa-") || t == "sk-ecdsa-sha2-nistp256@openssh.com" ||
         t == "sk-ssh-ed25519@openssh.com";
}

// Reads a decimal port, with one leading "+" allowed. Empty text, other characters and values
// above 65535 give nullopt. 0 is let through here and turned down by import_known_hosts, which can
// then name the host in its message.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and the
    // 32-bit sum cannot wrap, however long the text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// (host, port) of the first field.
std::optional<std::pair<std::string_view, std::uint16_t>> parse_host(std::string_view field) {
  if (!field.starts_with('[')) {
    // Lists are split before this is called, so a comma left outside brackets means the field is
    // not a single name.
    if (field.find(',') != std::string_view::npos) return std::nullopt;
    return std::pair{field, std::uint16_t{22}};
  }
  // "[db]:2222" gives ("db", 2222) and "[db]" gives port 22, while "[db]:" fails because its port
  // is empty.
  const auto close = field.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view host = field.substr(1, close - 1);
  if (host.empty()) return std::nullopt;
  const std::string_view rest = field.substr(close + 1);
  if (!rest.starts_with(':')) return std::pair{host, std::uint16_t{22}};
  auto port = parse_port(rest.substr(1));
  if (!port) return std::nullopt;
  return std::pair{host, *port};
}

// Lenient standard base64: trailing "=" removed, any length, leftover bits dropped.
std::optional<std::vector<std::uint8_t>> decode_key_data(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  // acc collects 6 bits per character and bits counts those not yet written out. "TWE" brings 18
  // bits: bytes 0x4D and 0x61 come out and the last 2 bits are dropped. Older bits shifted off the
  // top of acc have been written already.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// The subject has the form a known_hosts file uses: host "DB" on port 2222 is matched as
// "[db]:2222", on port 22 as "db". With no negated patterns the answer is false.
bool excluded_by(std::span<const std::string_view> negated, std::string_view host, std::uint16_t port) {
  // OpenSSH's host patterns: "*" any run of characters, "?" any one, letters in any case.
  const std::string subject =
      core::text::ascii_lower(port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port));
  return std::any_of(negated.begin(), negated.end(), [&](std::string_view pattern) {
    return core::text::glob_match(core::text::ascii_lower(pattern), subject);
  });
}

// Must use the same white-space test as split_fields; otherwise the names cut off here would
// differ from the first field the parser sees. Returns the line's size when there is no white
// space.
std::size_t first_field_end(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto d = core::text::decode_front(line.substr(i));
    if (core::text::is_white_space(d.ch)) break;
    i += d.length;
  }
  return i;
}

// Expects one name and no marker. Fields after the third, such as a key comment, are ignored. The
// key text is kept as written, while the fingerprint comes from the decoded bytes, so trailing "="
// does not change it.
std::optional<ParsedKnownHostsEntry> parse_known_hosts_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() < 3) return std::nullopt;
  if (!is_key_type(fields[1])) return std::nullopt;
  auto host = parse_host(fields[0]);
  if (!host) return std::nullopt;
  auto blob = decode_key_data(fields[2]);
  if (!blob) return std::nullopt;
  ParsedKnownHostsEntry entry;
  entry.host = std::string(host->first);
  entry.port = host->second;
  entry.key_type = std::string(fields[1]);
  entry.key_data = std::string(fields[2]);
  entry.fingerprint = fingerprint_of_blob(*blob);
  return entry;
}

// Why parse_known_hosts_line does not read a line.
std::string unreadable_reason(std::string_view line) {
  // The checks run in the same order as in parse_known_hosts_line. The last message is reached by
  // elimination, so a new check there needs its own message here.
  const auto fields = split_fields(line);
  if (fields.size() < 3) return "the line needs a host name, a key type and a key";
  if (!is_key_type(fields[1])) return fmt::format("{}: the key type {} is not known", fields[0], fields[1]);
  if (!parse_host(fields[0])) return fmt::format("{}: the host name is not readable", fields[0]);
  return fmt::format("{}: the key is not base64", fields[0]);
}

}  // namespace host_key

Result<core::models::SshKnownHostsImportResult> HostKeyStore::import_known_hosts(std::string_view workspace_id,
                                                                                 std::string_view content) const {
  core::models::SshKnownHostsImportResult result;
  // One transaction for the whole file: a row per statement would wait on the disk each time.
  OSTREL_TRY_ASSIGN(ostrel::storage::Transaction tx, pool_.begin_immediate());
  std::size_t line_number = 0;
  // Captures line_number by reference, so each message carries the line being read at that moment.
  const auto not_imported = [&](std::string_view reason) {
    ++result.skipped;
    result.errors.push_back(fmt::format("line {}: not imported: {}", line_number, reason));
  };
  while (!content.empty()) {
    // Counted before blank and comment lines are skipped, so that reported numbers match the file.
    ++line_number;
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    // Lines this store cannot honour are reported, never taken for something else: a
    // revocation or an authority silently dropped would leave the host to trust on first
    // use.
    bool revoked = false;
    if (line.starts_with('@')) {
      // With nothing after the marker, find_first_of returns npos and min makes the marker the
      // whole line.
      const auto marker = line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
      if (marker == "@cert-authority") {
        not_imported("certificate authority lines are not supported");
        continue;
      }
      if (marker != "@revoked") {
        not_imported(fmt::format("unknown marker {}", marker));
        continue;
      }
      revoked = true;
      line = core::text::trim(line.substr(marker.size()));
    }
    // A list of names gives one entry per name, read as a line of its own. A "," inside
    // brackets is part of the name.
    const std::size_t names_end = host_key::first_field_end(line);
    const std::string_view names = line.substr(0, names_end);
    const std::string_view rest = line.substr(names_end);
    std::vector<host_key::ParsedKnownHostsEntry> entries;
    // A name the line negates ("!pattern") is one the line does not apply to, also when the
    // list names it too.
    std::vector<std::string_view> negated;
    bool unparsed = false;
    std::string unread;
    // The bound is <= so that an empty name, as after the comma in "a,", is still visited and
    // reported as unreadable. For "a,b" at takes 0 and 2, then 4 ends the loop.
    for (std::size_t at = 0; at <= names.size();) {
      std::size_t comma = at;
      for (bool bracketed = false; comma < names.size() && (bracketed || names[comma] != ','); ++comma) {
        if (names[comma] == '[') bracketed = true;
        if (names[comma] == ']') bracketed = false;
      }
      // The pattern is stored without its "!". The name still goes through the parser below, so it
      // is also reported as unsupported.
      if (names.substr(at).starts_with('!')) negated.push_back(names.substr(at + 1, comma - at - 1));
      // rest keeps its leading white space, so joining a name to it gives a complete line.
      const std::string one = fmt::format("{}{}", names.substr(at, comma - at), rest);
      auto entry = host_key::parse_known_hosts_line(one);
      if (entry) {
        entries.push_back(std::move(*entry));
      } else {
        unparsed = true;
        if (unread.empty()) unread = host_key::unreadable_reason(one);
      }
      at = comma + 1;
    }
    // A revoked line is taken whole or not at all, and counts as one skip. An ordinary line still
    // imports its readable names when others fail.
    if (revoked && (unparsed || std::any_of(entries.begin(), entries.end(), [](const auto& e) {
                      return e.host.find_first_of("*?!") != std::string::npos;
                    }))) {
      not_imported("the revoked key's host must be host names and its key must be readable");
      continue;
    }
    if (unparsed) not_imported(unread);
    for (const auto& entry : entries) {
      if (entry.port == 0) {
        not_imported(fmt::format("{}: the port must be between 1 and 65535", entry.host));
        continue;
      }
      if (entry.host.starts_with('|') && !host_key::is_hashed_host(entry.host)) {
        not_imported("the hashed host name is not in OpenSSH's form");
        continue;
      }
      // OpenSSH reads these as patterns; stored as a name, such a row would protect nothing.
      if (!revoked && entry.host.find_first_of("*?!") != std::string::npos) {
        not_imported(fmt::format("{}: wildcard and negated host patterns are not supported", entry.host));
        continue;
      }
      if (!negated.empty() && host_key::is_hashed_host(entry.host)) {
        not_imported("a hashed host name beside a negated pattern cannot be told apart from it");
        continue;
      }
      if (host_key::excluded_by(negated, entry.host, entry.port)) {
        not_imported(fmt::format("{}: the line's negated pattern excludes it", entry.host));
        continue;
      }
      const std::string row_host = revoked ? detail::revoked_row_host(entry.fingerprint, entry.host) : entry.host;
      // Never replaces a row: every key a file lists for a host is kept beside the host's
      // keys (also of a type it holds already, and beside a key trusted on first use), as
      // OpenSSH keeps every line; only a key the host holds already is skipped.
      auto inserted = detail::insert_host_key_if_absent_on(tx.connection(), workspace_id, row_host, entry.port,
                                                           entry.fingerprint, entry.key_type, entry.key_data);
      // A failed insert is listed in errors but not counted as skipped, and the loop goes on to
      // the next entry.
      if (!inserted) {
        result.errors.push_back(
            fmt::format("line {}: failed to store {}: {}", line_number, entry.host, inserted.error().message()));
      } else if (*inserted) {
        ++result.imported;
      } else {
        not_imported(fmt::format("{}: this key is trusted already", entry.host));
      }
    }
  }
  OSTREL_TRY(tx.commit());
  return result;
}

Result<core::models::SshKnownHostsExportResult> HostKeyStore::export_known_hosts(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto rows, list_all(workspace_id));
  OSTREL_TRY_ASSIGN(auto revoked, detail::list_revoked(pool_, workspace_id));
  core::models::SshKnownHostsExportResult result;
  // The inverse of parse_host: port 22 is left out, any other is written as "[host]:port".
  const auto label_of = [](std::string_view host, std::int64_t port) {
    return port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
  };
  for (const auto& row : revoked) {
    result.content +=
        fmt::format("@revoked {} {} {}\n", label_of(row.host, row.port), *row.key_type, *row.public_key_data);
    ++result.entry_count;
  }
  for (const auto& row : rows) {
    const std::string label = label_of(row.host, row.port);
    if (row.key_type && row.public_key_data) {
      result.content += fmt::format("{} {} {}\n", label, *row.key_type, *row.public_key_data);
      ++result.entry_count;
    } else {
      // Without key data there is no valid entry to write. The leading "#" makes import pass over
      // the line, and it is left out of entry_count.
      result.content += fmt::format("# {} {} (fingerprint only, no key data)\n", label, row.fingerprint);
    }
  }
  return result;
}

}  // namespace ostrel::ssh
