#include <algorithm>
#include <array>

#include "core_names.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain::secrets {

bool sensitive(std::string_view key) {
  if (core::redaction::is_sensitive_key(key)) return true;
  static constexpr std::array<std::string_view, 6> kExtra = {"apikey",     "privatekey",  "licensekey",
                                                             "passphrase", "accesstoken", "refreshtoken"};
  std::string lower = text::ascii_lower(text::trim(key));
  return std::ranges::find(kExtra, lower) != kExtra.end();
}

void collect_json(const json::Value& value, bool is_sensitive, bool auth_mode, std::vector<std::string>& out) {
  switch (value.type()) {
    case json::Type::String:
      if (is_sensitive) out.push_back(value.as_string());
      return;
    case json::Type::Bool:
    case json::Type::Number:
      if (is_sensitive && !auth_mode) out.push_back(json::to_string(value));
      return;
    case json::Type::Null:
      return;
    case json::Type::Array:
      for (const auto& item : value.as_array()) collect_json(item, is_sensitive, auth_mode, out);
      return;
    case json::Type::Object:
      for (const auto& member : value.as_object()) {
        bool member_sensitive = is_sensitive || (auth_mode ? !is_auth_plain_field(member.key) : sensitive(member.key));
        collect_json(member.value, member_sensitive, auth_mode, out);
      }
      return;
  }
}

void collect_pairs(std::string_view pair_text, std::optional<std::string_view> extra_key,
                   std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= pair_text.size()) {
    std::size_t amp = pair_text.find('&', start);
    std::string_view piece =
        pair_text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto decoded = decode_query_component(piece);
        decoded && (sensitive(decoded->first) || (extra_key && decoded->first == *extra_key))) {
      out.push_back(std::move(decoded->second));
      if (std::size_t eq = piece.find('='); eq != std::string_view::npos) out.emplace_back(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

void sort_secret_values(std::vector<std::string>& values) {
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  std::ranges::sort(values, [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

namespace {

struct ApiKeySettings {
  std::optional<std::string> name;
  bool to_query = false;
};

ApiKeySettings api_key_settings(const json::Value& auth) {
  ApiKeySettings settings;
  const json::Value* type = auth.find("type");
  const json::Value* key = auth.find("key");
  if (type && type->is_string() && type->as_string() == "api-key" && key && key->is_string()) {
    settings.name = std::string(text::trim(key->as_string()));
  }
  const json::Value* add_to = auth.find("addTo");
  settings.to_query = add_to && add_to->is_string() && add_to->as_string() == "query";
  return settings;
}

bool is_authorization_header(std::string_view key) {
  std::string lower = text::ascii_lower(text::trim(key));
  return lower == "authorization" || lower == "proxy-authorization";
}

void collect_url_password(std::string_view url, std::vector<std::string>& out) {
  std::optional<std::string> password;
  if (auto parsed = core::url::Url::parse(url); parsed && !parsed->password().empty()) {
    password = parsed->password();
  } else if (auto span = userinfo_password_span(url)) {
    password = std::string(url.substr(span->first, span->second - span->first));
  }
  if (!password) return;
  out.push_back(*password);
  std::string escaped = "password=";
  for (char c : *password) {
    if (c == '+') {
      escaped += "%2B";
    } else if (c == '&') {
      escaped += "%26";
    } else {
      escaped += c;
    }
  }
  if (auto decoded = decode_query_component(escaped)) out.push_back(std::move(decoded->second));
}

void collect_body(const core::models::ApiRequestInput& request, std::vector<std::string>& out) {
  if (!request.body) return;
  const std::string& body = *request.body;
  if (is_form_body_kind(request.body_kind)) {
    if (auto rows = core::models::from_json_text<std::vector<KeyValue>>(body)) {
      for (const auto& row : *rows) {
        if (row.enabled && sensitive(row.key)) out.push_back(row.value);
      }
      return;
    }
    collect_pairs(body, std::nullopt, out);
    return;
  }
  if (auto value = json::parse(body)) collect_json(*value, false, false, out);
}

}  // namespace

core::Result<std::vector<std::string>> runtime_request_secret_values(const core::models::ApiRequestInput& request) {
  auto auth = json::parse(request.auth_json ? std::string_view(*request.auth_json) : std::string_view("{}"));
  if (!auth) return fail(AppError::serialization(auth.error().to_string()));

  std::vector<std::string> out;
  collect_json(*auth, false, true, out);
  ApiKeySettings key = api_key_settings(*auth);

  for (const auto& row : request.headers) {
    if (!row.enabled) continue;
    bool is_key_row = key.name && !key.to_query && text::ascii_iequals(text::trim(row.key), *key.name);
    if (!sensitive(row.key) && !is_key_row) continue;
    out.push_back(row.value);
    if (is_authorization_header(row.key)) {
      if (std::size_t space = row.value.find(' '); space != std::string::npos)
        out.push_back(row.value.substr(space + 1));
    }
  }
  for (const auto& row : request.query) {
    if (!row.enabled) continue;
    bool is_key_row = key.name && key.to_query && row.key == *key.name;
    if (sensitive(row.key) || is_key_row) out.push_back(row.value);
  }

  collect_url_password(request.url, out);
  if (auto parts = split_url_query(request.url)) {
    std::optional<std::string_view> extra;
    if (key.name && key.to_query) extra = *key.name;
    collect_pairs(parts->query, extra, out);
  }
  collect_body(request, out);

  sort_secret_values(out);
  return out;
}

}  // namespace ostrel::http::domain::secrets
