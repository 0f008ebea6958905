/*
 * Converts the backup payload between its structs and compact JSON, limiting where secret texts
 * are copied. Reading parses a document tree, fills the structs through the from_json overloads
 * and then blanks the tree's strings, after which decode_backup_payload checks format and version.
 * Writing is done by hand in two passes: the first builds the plain pieces and adds up a size
 * bound, the second joins them with the escaped secrets in one buffer.
 */
#include "workspace_bundle/backup_payload.hpp"
#include "bus_names.hpp"

#include <string>
#include <utility>

#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle::schema {
namespace {

using json::RecordReader;

// A secret text straight from the parsed string, with no plain copy in between.
json::ReadStatus read_secret(const Value& v, SecretText& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  const std::string& s = v.as_string();
  out.assign(s.begin(), s.end());
  return {};
}

// Appends a secret as a JSON string; the escaped text goes through a scratch buffer large
// enough never to grow (6 bytes per input byte at most), wiped after use.
void append_secret(SecretText& out, const SecretText& secret) {
  std::string scratch;
  scratch.reserve(secret.size() * 6 + 2);
  json::write_string(scratch, view(secret));
  out.insert(out.end(), scratch.begin(), scratch.end());
  secrets::secure_wipe(scratch.data(), scratch.capacity());
}

void append(SecretText& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

SecretText secret_text(std::string_view text) { return SecretText(text.begin(), text.end()); }

// Checks shape only: an unknown kind or an empty target list reads without error here and is
// refused later by validate_secrets.
json::ReadStatus from_json(const Value& v, BackupSecret& out) {
  return detail::read_strict(
      v, "BackupSecret", {"kind", "targets", "field", "pointer", "value"}, out, [](BackupSecret& s, RecordReader& r) {
        r.required("kind", s.kind);
        r.required("targets", s.targets);
        r.custom("field", RecordReader::Presence::Defaulted, [&](const Value& x) { return read_secret(x, s.field); });
        r.custom("pointer", RecordReader::Presence::Defaulted,
                 [&](const Value& x) { return read_secret(x, s.pointer); });
        r.custom("value", RecordReader::Presence::Required, [&](const Value& x) { return read_secret(x, s.value); });
      });
}

json::ReadStatus from_json(const Value& v, BackupPayload& out) {
  return detail::read_strict(v, "BackupPayload", {"bundle", "secrets"}, out, [](BackupPayload& s, RecordReader& r) {
    r.required("bundle", s.bundle);
    r.required("secrets", s.secrets);
  });
}

secrets::SecureBytes write_backup_payload(const BackupPayload& payload) {
  std::string head = "{\"bundle\":";
  write_bundle(head, payload.bundle, Layout::Compact);
  head += ",\"secrets\":[";
  // Everything but the secret texts is plain; size the buffer once so it never moves.
  std::vector<std::string> plain;
  // The two extra bytes are for the closing "]}".
  std::size_t bound = head.size() + 2;
  for (const BackupSecret& s : payload.secrets) {
    std::string p = "{\"kind\":";
    json::write_string(p, s.kind);
    p += ",\"targets\":";
    Value targets = Value::array();
    for (const std::string& t : s.targets) targets.push_back(Value(t));
    json::write(p, targets);
    // The 40 covers the fixed text around one secret: a comma, the three keys with their
    // punctuation (9 + 11 + 9), three pairs of quotes and the closing brace, 37 bytes in all. A
    // longer key or a new member needs a larger number, or the buffer may move while it holds
    // secrets.
    bound += p.size() + 40 + (s.field.size() + s.pointer.size() + s.value.size()) * 6;
    plain.push_back(std::move(p));
  }
  secrets::SecureBytes out;
  out.reserve(bound);
  append(out, head);
  for (std::size_t i = 0; i < payload.secrets.size(); ++i) {
    const BackupSecret& s = payload.secrets[i];
    if (i > 0) out.push_back(',');
    append(out, plain[i]);
    append(out, ",\"field\":");
    append_secret(out, s.field);
    append(out, ",\"pointer\":");
    append_secret(out, s.pointer);
    append(out, ",\"value\":");
    append_secret(out, s.value);
    out.push_back('}');
  }
  append(out, "]}");
  return out;
}

// Recurses as deep as the value is nested. Strings keep their length, so the tree stays valid but
// its texts are no longer usable.
void wipe_strings(Value& v) noexcept {
  switch (v.type()) {
    case json::Type::String: {
      std::string& s = v.as_string();
      secrets::secure_wipe(s.data(), s.capacity());
      break;
    }
    case json::Type::Array:
      for (Value& item : v.as_array()) wipe_strings(item);
      break;
    case json::Type::Object:
      for (json::Member& m : v.as_object()) wipe_strings(m.value);
      break;
    default:
      break;
  }
}

json::ReadResult<BackupPayload> read_backup_payload(std::span<const std::uint8_t> bytes) {
  auto parsed = parse_document(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto payload = json::read_as<BackupPayload>(*parsed);
  // Must come after read_as has copied the texts out, and before the return, so that a document
  // which parses but does not read as a payload is wiped as well.
  wipe_strings(*parsed);
  return payload;
}

}  // namespace ostrel::bus::workspace_bundle::schema

namespace ostrel::bus::workspace_bundle {

core::Result<schema::BackupPayload> decode_backup_payload(std::span<const std::uint8_t> bytes) {
  auto payload = schema::read_backup_payload(bytes);
  if (!payload) return core::fail(invalid());
  // A well-formed payload of another format or version gets the same error as unreadable bytes, so
  // callers cannot tell the two apart.
  if (payload->bundle.format != schema::kFormat || payload->bundle.version != schema::kVersion)
    return core::fail(invalid());
  return std::move(*payload);
}

}  // namespace ostrel::bus::workspace_bundle
