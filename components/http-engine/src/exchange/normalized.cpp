// The normalised tree's JSON forms and the native document writer.
#include <string>
#include <utility>

#include "core_names.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::exchange {

// In-memory values: every object in key order.
json::Value to_json(const NormalizedFolder& f) { return core::record::write_json(f).sorted(); }
json::Value to_json(const NormalizedRequest& r) { return core::record::write_json(r).sorted(); }
json::Value to_json(const NormalizedCollection& c) { return core::record::write_json(c).sorted(); }

// The values read go into `out`, and the returned status says how the read went, so a caller has
// to look at the status before using `out`.
json::ReadStatus from_json(const json::Value& v, NormalizedFolder& out) { return core::record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, NormalizedRequest& out) { return core::record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, NormalizedCollection& out) { return core::record::read_json(v, out); }

Result<std::string> write_native_document(const NormalizedCollection& collection) {
  json::Value doc = json::Value::object();
  // The three keys go in alphabetically, which matches the sorted collection inside. A new key
  // belongs at its alphabetical place if the whole document is to stay in key order.
  doc.insert("collection", to_json(collection));
  doc.insert("format", std::string(kNativeFormat));
  doc.insert("version", 1);
  return json::to_pretty_string(doc);
}

}  // namespace ostrel::http::exchange
