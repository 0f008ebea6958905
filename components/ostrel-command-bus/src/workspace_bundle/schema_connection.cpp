#include <string>
#include <utility>

#include "bus_names.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {
namespace {

constexpr std::string_view kConfigVariants[] = {"ssh", "database"};
constexpr json::tagged::InternallyTagged kConfigEnum{"BundleConnectionConfig", "kind", kConfigVariants};

// A variant read from the members (or elements) the union kept aside. The record reader
// names it "struct variant BundleConnectionConfig::<V>"; an array longer than the variant's
// array form is "invalid length N, expected M elements in sequence".
template <class T>
json::ReadStatus read_variant(const Value& body, T& out) {
  const std::size_t size = core::record::array_keys<T>().size();
  if (body.is_array() && body.as_array().size() > size)
    return std::unexpected(
        json::invalid_length(body.as_array().size(), std::to_string(size) + " elements in sequence"));
  return core::record::read_json(body, out);
}

// The tag, then the variant's own keys.
Value tagged(std::string_view kind, Value members) {
  Value out = Value::ordered_object();
  out.insert("kind", Value(kind));
  for (auto& member : members.as_object()) out.insert(member.key, std::move(member.value));
  return out;
}

}  // namespace

Value to_json(const BundleConnectionConfig& c) {
  if (const auto* ssh = c.ssh()) return tagged(kConfigVariants[0], core::record::write_json(*ssh));
  if (const auto* db = c.database()) return tagged(kConfigVariants[1], core::record::write_json(*db));
  return Value::ordered_object();
}

json::ReadStatus from_json(const Value& v, BundleConnectionConfig& out) {
  auto tagged = json::tagged::read_internally_tagged(v, kConfigEnum);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    BundleConnectionConfig::Ssh ssh;
    if (auto status = read_variant(tagged->body, ssh); !status) return status;
    out.variant = std::move(ssh);
    return {};
  }
  BundleConnectionConfig::Database db;
  if (auto status = read_variant(tagged->body, db); !status) return status;
  out.variant = std::move(db);
  return {};
}

}  // namespace ostrel::bus::workspace_bundle::schema
