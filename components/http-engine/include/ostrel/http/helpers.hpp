// Small shared functions of the HTTP engine: workspace-id and optional-id checks, HTTP
// method parsing, URL building with query pairs, and the row form of a collection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::http::helpers {

// Validation "workspace id cannot be empty" when the id is blank; the id itself is kept.
core::Status validate_workspace_id(std::string_view workspace_id);

// The trimmed id; absent when absent or blank.
std::optional<std::string> normalize_entity_id(std::optional<std::string_view> id);

// Trims, upper-cases (full Unicode mapping) and checks the text as an HTTP method: a standard
// method or any token of RFC 9110 characters. Validation "invalid HTTP method: {text}" (the
// text as passed in) otherwise.
core::Result<std::string> parse_method(std::string_view method);

// Parses the trimmed text as an absolute URL (Validation "API_URL_INVALID" when it is not one)
// and appends every enabled pair with a non-empty key to its query, form-urlencoded and
// joined by "&" to what the query already holds. The URL always comes back with a query,
// empty when there was nothing to add, so a URL without one gains a trailing "?".
core::Result<core::url::Url> build_url(std::string_view url, const std::vector<core::models::KeyValue>& query);

// Full Unicode upper-casing (root locale); "ß" becomes "SS". Ill-formed input is decoded
// lossily first.
std::string to_upper_unicode(std::string_view text);

// The collection of a row that holds its columns, moved out.
template <class R>
core::models::ApiCollection collection_of(R&& row) {
  return core::models::ApiCollection{std::move(row.id),         std::move(row.workspace_id),
                                     std::move(row.name),       std::move(row.description),
                                     std::move(row.created_at), std::move(row.updated_at)};
}

}  // namespace ostrel::http::helpers
