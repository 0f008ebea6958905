// The bundle record of an entity from its domain snapshot (or stored flow / saved SQL row):
// the snapshot is written to a JSON value, the keys that only mean something in the local
// database are dropped from its top level, and the rest is read strictly as the record.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "workspace_bundle/invalid.hpp"

namespace ostrel::bus::workspace_bundle {

// Dropped in this order; absent ones are skipped, nested objects are not searched.
inline constexpr std::array<std::string_view, 8> kLocalKeys = {"workspaceId", "createdAt", "updatedAt",  "revision",
                                                               "mcpPolicy",   "deletedAt", "syncStatus", "remoteId"};

// Consumes the source. Errors: Validation "WORKSPACE_BUNDLE_INVALID" when the source's JSON
// form is not an object; Serialization with the reader's message when what remains is not
// the record (an undeclared key, a missing or mistyped field).
template <class Record, class Source>
core::Result<Record> portable(Source source) {
  core::json::Value value;
  {
    const Source owned = std::move(source);
    value = to_json(owned);
  }
  if (!value.is_object()) return core::fail(invalid());
  auto& object = value.as_object();
  for (std::string_view key : kLocalKeys) (void)object.erase(key);
  return core::from_value<Record>(value);
}

}  // namespace ostrel::bus::workspace_bundle
