#include <string>
#include <utility>

#include "ostrel/core/json_tagged.hpp"
#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {
namespace {

using json::RecordReader;
using json::Value;

constexpr std::string_view kConfigVariants[] = {"ssh", "database"};
constexpr json::tagged::InternallyTagged kConfigEnum{"BundleConnectionConfig", "kind", kConfigVariants};

// A variant read from the members (or elements) the union kept aside. The record reader
// names it "struct variant BundleConnectionConfig::<V>"; an array longer than the variant is
// "invalid length N, expected M elements in sequence".
template <class T, class Fill>
json::ReadStatus read_variant(const Value& body, std::string_view name, std::initializer_list<std::string_view> keys,
                              T& out, Fill&& fill) {
  if (body.is_array() && body.as_array().size() > keys.size())
    return std::unexpected(
        json::invalid_length(body.as_array().size(), std::to_string(keys.size()) + " elements in sequence"));
  return detail::read_strict(body, name, keys, out, std::forward<Fill>(fill));
}

}  // namespace

Value to_json(const BundleConnectionConfig& c) {
  Value out = Value::ordered_object();
  if (const auto* ssh = c.ssh()) {
    out.insert("kind", Value("ssh"));
    out.insert("username", Value(ssh->username));
    out.insert("authMethod", Value(ssh->auth_method));
  } else if (const auto* db = c.database()) {
    out.insert("kind", Value("database"));
    out.insert("driver", Value(db->driver));
    out.insert("databaseName", core::models::json_or_null(db->database_name));
    out.insert("username", core::models::json_or_null(db->username));
    out.insert("sslMode", core::models::json_or_null(db->ssl_mode));
    out.insert("readOnly", Value(db->read_only));
  }
  return out;
}

Value to_json(const ConnectionRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("connectionType", Value(r.connection_type));
  out.insert("name", Value(r.name));
  out.insert("host", core::models::json_or_null(r.host));
  out.insert("port", r.port ? Value(static_cast<unsigned>(*r.port)) : Value(nullptr));
  out.insert("config", to_json(r.config));
  return out;
}

json::ReadStatus from_json(const Value& v, BundleConnectionConfig& out) {
  auto tagged = json::tagged::read_internally_tagged(v, kConfigEnum);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    BundleConnectionConfig::Ssh ssh;
    auto status = read_variant(tagged->body, "variant BundleConnectionConfig::Ssh", {"username", "authMethod"}, ssh,
                               [](BundleConnectionConfig::Ssh& s, RecordReader& r) {
                                 r.required("username", s.username);
                                 r.required("authMethod", s.auth_method);
                               });
    if (!status) return status;
    out.variant = std::move(ssh);
    return {};
  }
  BundleConnectionConfig::Database db;
  auto status = read_variant(tagged->body, "variant BundleConnectionConfig::Database",
                             {"driver", "databaseName", "username", "sslMode", "readOnly"}, db,
                             [](BundleConnectionConfig::Database& s, RecordReader& r) {
                               r.required("driver", s.driver);
                               r.optional("databaseName", s.database_name);
                               r.optional("username", s.username);
                               r.optional("sslMode", s.ssl_mode);
                               r.required("readOnly", s.read_only);
                             });
  if (!status) return status;
  out.variant = std::move(db);
  return {};
}

json::ReadStatus from_json(const Value& v, ConnectionRecord& out) {
  return detail::read_strict(v, "ConnectionRecord", {"id", "connectionType", "name", "host", "port", "config"}, out,
                             [](ConnectionRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("connectionType", s.connection_type);
                               r.required("name", s.name);
                               r.optional("host", s.host);
                               r.optional("port", s.port);
                               r.required("config", s.config);
                             });
}

}  // namespace ostrel::bus::workspace_bundle::schema
