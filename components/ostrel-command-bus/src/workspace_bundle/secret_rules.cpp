#include "workspace_bundle/secret_rules.hpp"

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "ostrel/core/json_pointer.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "workspace_bundle/invalid.hpp"

namespace ostrel::bus::workspace_bundle {
namespace {

namespace json = core::json;
using schema::view;

constexpr std::string_view kMarker = "<redacted>";

template <class R>
const R* find_by_id(const std::vector<R>& records, std::string_view id) {
  for (const R& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

// Whether the request holds the marker where field and pointer say.
bool holds_marker(const schema::ApiRequestRecord& request, std::string_view field, std::string_view pointer) {
  if (field == "url") {
    return pointer.empty() && (request.url.find(kMarker) != std::string::npos ||
                               core::text::ascii_lower(request.url).find("%3credacted%3e") != std::string::npos);
  }
  json::Value data;
  if (field == "auth") {
    auto parsed = json::parse(request.auth_json);
    if (!parsed) return false;
    data = std::move(*parsed);
  } else if (field == "headers") {
    data = core::models::to_json_array(request.headers);
  } else if (field == "query") {
    data = core::models::to_json_array(request.query);
  } else {
    return false;
  }
  const json::Value* found = json::resolve_pointer(data, pointer);
  return found != nullptr && found->is_string() && found->as_string() == kMarker;
}

bool fits(const schema::WorkspaceBundle& b, const schema::BackupSecret& s, std::string_view target) {
  using schema::BundleConnectionConfig;
  if (s.kind == schema::kWorkspaceVariableSecret) {
    const auto* v = find_by_id(b.variables, target);
    return v != nullptr && v->is_secret;
  }
  if (s.kind == schema::kEnvironmentVariableSecret) {
    const auto* v = find_by_id(b.environment_variables, target);
    return v != nullptr && v->is_secret;
  }
  if (s.kind == schema::kDatabasePasswordSecret) {
    const auto* c = find_by_id(b.connections, target);
    return c != nullptr && c->config.database() != nullptr && c->config.database()->driver != "sqlite";
  }
  if (s.kind == schema::kSshPasswordSecret || s.kind == schema::kSshKeyPassphraseSecret) {
    const auto* c = find_by_id(b.connections, target);
    const std::string_view method = s.kind == schema::kSshPasswordSecret ? "password" : "private-key";
    return c != nullptr && c->config.ssh() != nullptr && c->config.ssh()->auth_method == method;
  }
  if (s.kind == schema::kApiSecret) {
    const auto* r = find_by_id(b.requests, target);
    return r != nullptr && holds_marker(*r, view(s.field), view(s.pointer));
  }
  return false;
}

}  // namespace

core::Status check_secrets(const schema::BackupPayload& payload) {
  if (payload.bundle.format != schema::kFormat || payload.bundle.version != schema::kVersion)
    return core::fail(invalid());
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> places;
  for (const schema::BackupSecret& s : payload.secrets) {
    if (s.value.empty() || s.value.size() > kMaxSecretBytes) return core::fail(invalid());
    if (s.kind != schema::kApiSecret && (!s.field.empty() || !s.pointer.empty())) return core::fail(invalid());
    if (s.targets.empty()) return core::fail(invalid());
    for (const std::string& target : s.targets) {
      if (!places.emplace(target, view(s.field), view(s.pointer)).second) return core::fail(invalid());
      if (!fits(payload.bundle, s, target)) return core::fail(invalid());
    }
  }
  return {};
}

}  // namespace ostrel::bus::workspace_bundle
